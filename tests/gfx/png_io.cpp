/*
 * Reads and writes 8-bit grey or RGB PNG files through libpng's simplified png_image interface,
 * builds a Picture from a raw display buffer and counts the pixels in which two Pictures differ.
 * The Picture keeps rows packed with no padding, channels bytes per pixel, which is what the zero
 * row strides passed to libpng ask for. picture_compare's diff is a new RGB Picture the size of
 * actual.
 */
#include "png_io.h"

#include <png.h>
#include <stdio.h>

bool png_read(const std::string& path, Picture* picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Grey files stay one channel and everything else is read as three; asking for a format
    // without an alpha flag gets no alpha channel back.
    bool grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    picture->width = (int)image.width;
    picture->height = (int)image.height;
    picture->channels = grey ? 1 : 3;
    // PNG_IMAGE_SIZE is computed from the format chosen above, so it must come after that
    // assignment.
    picture->pixels.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, picture->pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

bool png_write(const std::string& path, const Picture& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)picture.width;
    image.height = (png_uint_32)picture.height;
    // Any channel count other than 1 is written as RGB, so pixels must then hold width * height *
    // 3 bytes.
    image.format = picture.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, picture.pixels.data(), 0, nullptr) != 0;
}

Picture picture_from_buffer(const uint8_t* buf, int width, int height, bool rgb888) {
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = rgb888 ? 3 : 1;
    // The product is taken in size_t so large sides do not overflow int.
    p.pixels.resize((size_t)width * height * p.channels);
    for (int i = 0; i < width * height; i++) {
        if (rgb888) {
            // Buffer bytes {10, 20, 30} (blue, green, red) become picture bytes {30, 20, 10}.
            p.pixels[i * 3 + 0] = buf[i * 3 + 2];
            p.pixels[i * 3 + 1] = buf[i * 3 + 1];
            p.pixels[i * 3 + 2] = buf[i * 3 + 0];
        } else {
            p.pixels[i] = buf[i];
        }
    }
    return p;
}

int picture_compare(const Picture& expected, const Picture& actual, Picture* diff) {
    diff->width = actual.width;
    diff->height = actual.height;
    diff->channels = 3;
    diff->pixels.assign((size_t)actual.width * actual.height * 3, 0);
    // When the shapes differ every pixel counts as differing, and expected's pixels are never
    // indexed.
    bool same_shape = expected.width == actual.width && expected.height == actual.height &&
                      expected.channels == actual.channels;
    int count = 0;
    for (int i = 0; i < actual.width * actual.height; i++) {
        bool differs = !same_shape;
        uint8_t grey = 0;
        for (int c = 0; c < actual.channels; c++) {
            uint8_t a = actual.pixels[i * actual.channels + c];
            if (same_shape && expected.pixels[i * actual.channels + c] != a) differs = true;
            // grey is the brightest channel of actual, later quartered: RGB (200, 100, 40)
            // unchanged gives a grey of 50.
            if (a > grey) grey = a;
        }
        if (differs) {
            count++;
            // Green and blue stay 0 from the assign above, so differing pixels are pure red.
            diff->pixels[i * 3 + 0] = 255;
        } else {
            diff->pixels[i * 3 + 0] = diff->pixels[i * 3 + 1] = diff->pixels[i * 3 + 2] = grey / 4;
        }
    }
    return count;
}
