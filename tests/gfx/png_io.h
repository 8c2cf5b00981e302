// PNG pictures for the rendering tests: reading, writing and comparing.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;  // 1 grey, 3 red-green-blue
    std::vector<uint8_t> pixels;
};

bool png_read(const std::string& path, Picture* picture);
bool png_write(const std::string& path, const Picture& picture);
// A picture of a display buffer: L8 as grey, RGB888 (blue, green, red bytes) as RGB.
Picture picture_from_buffer(const uint8_t* buf, int width, int height, bool rgb888);
// Number of differing pixels; diff shows them in red over a dimmed copy of actual.
int picture_compare(const Picture& expected, const Picture& actual, Picture* diff);
