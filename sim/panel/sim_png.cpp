/*
 * Turns panel pictures into magnified PNG files with libpng and reads PNG files back.
 * sim_png_magnify builds the enlarged picture in memory. sim_png_write_magnified makes the same
 * rows one at a time through write_rows, which asks a callback for each row in order. put_rgb
 * packs each 0xRRGGBB value into the three bytes the encoder takes.
 */
#include "panel/sim_png.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

unsigned sim_png_scale_for(unsigned width) {
    // Width 64 gives 10, 128 gives 5 and 200 gives 4. Width 0 would divide by zero, so it gets the
    // minimum.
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
    // With a grid, each cell's first row and column keep the grid colour, and one extra row and
    // column close the far edges. For example, width 2 at scale 4 gives 9 columns, with grid at 0,
    // 4 and 8.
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
    // Rows stop at dst's bottom and each row is cut at dst's right edge. An x at or past dst's
    // width copies nothing.
    for(unsigned sy = 0; sy < src.height && y + sy < dst.height; sy++) {
        const unsigned count = x < dst.width ? std::min(src.width, dst.width - x) : 0;
        std::copy_n(&src.pixels[size_t(sy) * src.width], count, &dst.pixels[size_t(y + sy) * dst.width + x]);
    }
}

namespace {

// Writes an 8-bit RGB PNG of width x height whose rows `row_of(y)` gives (3 bytes
// per pixel, valid until the next call).
template<typename RowOf>
bool write_rows(const std::string& path, unsigned width, unsigned height, RowOf row_of, std::string& error) {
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
    // libpng jumps back here on any later encoder error. The unique_ptr still closes the file on
    // return.
    if(setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "cannot write " + path;
        return false;
    }
    png_init_io(png, file.get());
    // Panel pictures are large flat areas: fast compression does well.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for(unsigned y = 0; y < height; y++) png_write_row(png, row_of(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // stdio holds the last bytes in its buffer, so a full disk may only show up at this flush.
    if(std::fflush(file.get()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void put_rgb(uint8_t* out, uint32_t colour) {
    out[0] = uint8_t(colour >> 16);
    out[1] = uint8_t(colour >> 8);
    out[2] = uint8_t(colour);
}

} // namespace

bool sim_png_write(const std::string& path, const SimImage& image, std::string& error) {
    std::vector<uint8_t> row(size_t(image.width) * 3);
    return write_rows(
        path, image.width, image.height,
        [&](unsigned y) {
            const uint32_t* src = &image.pixels[size_t(y) * image.width];
            for(unsigned x = 0; x < image.width; x++) put_rgb(&row[x * 3], src[x]);
            return row.data();
        },
        error);
}

bool sim_png_write_magnified(
    const std::string& path,
    unsigned width,
    unsigned height,
    const std::vector<uint32_t>& pixels,
    unsigned scale,
    std::string& error,
    uint32_t grid) {
    const bool with_grid = scale >= 4;
    const unsigned gap = with_grid ? 1 : 0;
    const unsigned out_width = width * scale + gap;
    const unsigned out_height = height * scale + gap;
    // grid_row serves every grid line and the bottom border. cells starts as a copy of it, so the
    // grid columns and right border keep the grid colour and only cell interiors get overwritten.
    std::vector<uint8_t> grid_row(size_t(out_width) * 3);
    for(unsigned x = 0; x < out_width; x++) put_rgb(&grid_row[x * 3], grid);
    std::vector<uint8_t> cells(grid_row); // the current panel row's cells between grid columns
    // Holds the panel row currently converted in cells, with ~0u meaning none yet. Because rows
    // are requested in order, each panel row is converted once and returned for all of its scale -
    // gap output rows.
    unsigned cells_of = ~0u;
    return write_rows(
        path, out_width, out_height,
        [&](unsigned y) -> uint8_t* {
            const unsigned panel_y = y / scale;
            // At scale 5, output row 0 is grid, rows 1 to 4 show panel row 0, row 5 is grid again,
            // and row height * 5 is the bottom border.
            if(panel_y >= height || y % scale < gap) return grid_row.data();
            if(cells_of != panel_y) {
                cells_of = panel_y;
                for(unsigned x = 0; x < width; x++) {
                    const uint32_t colour = pixels[size_t(panel_y) * width + x];
                    for(unsigned dx = gap; dx < scale; dx++) put_rgb(&cells[(size_t(x) * scale + dx) * 3], colour);
                }
            }
            return cells.data();
        },
        error);
}

bool sim_png_read(const std::string& path, SimImage& image) {
    png_image reader;
    std::memset(&reader, 0, sizeof(reader));
    reader.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&reader, path.c_str())) return false;
    // Asking for RGB makes libpng convert an RGBA file, so the buffer always holds 3 bytes per
    // pixel.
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
