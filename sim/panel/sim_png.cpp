#include "panel/sim_png.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

unsigned sim_png_scale_for(unsigned width) {
    if(width == 0) return 4;
    return std::max(4u, 640u / width);
}

SimImage sim_png_magnify(
    unsigned width,
    unsigned height,
    const std::vector<uint32_t>& pixels,
    unsigned scale,
    uint32_t grid) {
    SimImage out;
    const bool with_grid = scale >= 4;
    out.width = width * scale + (with_grid ? 1 : 0);
    out.height = height * scale + (with_grid ? 1 : 0);
    out.pixels.assign(size_t(out.width) * out.height, grid);
    const unsigned gap = with_grid ? 1 : 0;
    for(unsigned y = 0; y < height; y++) {
        for(unsigned x = 0; x < width; x++) {
            const uint32_t colour = pixels[size_t(y) * width + x];
            for(unsigned dy = gap; dy < scale; dy++) {
                uint32_t* row = &out.pixels[size_t(y * scale + dy) * out.width + x * scale];
                std::fill(row + gap, row + scale, colour);
            }
        }
    }
    return out;
}

void sim_image_blit(SimImage& dst, const SimImage& src, unsigned x, unsigned y) {
    for(unsigned sy = 0; sy < src.height && y + sy < dst.height; sy++) {
        const unsigned count = x < dst.width ? std::min(src.width, dst.width - x) : 0;
        std::copy_n(&src.pixels[size_t(sy) * src.width], count, &dst.pixels[size_t(y + sy) * dst.width + x]);
    }
}

bool sim_png_write(const std::string& path, const SimImage& image, std::string& error) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if(!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if(!png || !info) {
        png_destroy_write_struct(&png, &info);
        error = "cannot create a PNG writer";
        return false;
    }
    std::vector<uint8_t> row(size_t(image.width) * 3);
    if(setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "cannot write " + path;
        return false;
    }
    png_init_io(png, file.get());
    // Panel pictures are large flat areas: fast compression does well.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for(unsigned y = 0; y < image.height; y++) {
        const uint32_t* src = &image.pixels[size_t(y) * image.width];
        for(unsigned x = 0; x < image.width; x++) {
            row[x * 3] = uint8_t(src[x] >> 16);
            row[x * 3 + 1] = uint8_t(src[x] >> 8);
            row[x * 3 + 2] = uint8_t(src[x]);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if(std::fflush(file.get()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool sim_png_read(const std::string& path, SimImage& image) {
    png_image reader;
    std::memset(&reader, 0, sizeof(reader));
    reader.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&reader, path.c_str())) return false;
    reader.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(reader));
    if(!png_image_finish_read(&reader, nullptr, buffer.data(), 0, nullptr)) {
        png_image_free(&reader);
        return false;
    }
    image.width = reader.width;
    image.height = reader.height;
    image.pixels.resize(size_t(image.width) * image.height);
    for(size_t i = 0; i < image.pixels.size(); i++)
        image.pixels[i] = uint32_t(buffer[i * 3]) << 16 | uint32_t(buffer[i * 3 + 1]) << 8 | buffer[i * 3 + 2];
    return true;
}
