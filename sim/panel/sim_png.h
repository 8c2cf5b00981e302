#pragma once
// PNG pictures of panels, scaled up with a visible pixel grid so that single
// pixels can be told apart. Host code (libpng).
#include <cstdint>
#include <string>
#include <vector>

#include "panel/sim_panel.h"

// An RGB picture (0xRRGGBB, row by row).
struct SimImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint32_t> pixels;
};

// Scale factor for a panel picture: every panel pixel becomes a scale x scale cell,
// about 640 pixels across, at least 4.
unsigned sim_png_scale_for(unsigned width);

// The panel's pixels as cells of scale x scale with a one-pixel grid line (scale >= 4;
// no grid below that) in `grid` colour.
SimImage sim_png_magnify(
    unsigned width,
    unsigned height,
    const std::vector<uint32_t>& pixels,
    unsigned scale,
    uint32_t grid = 0x282828);

// Copies `src` into `dst` at (x, y), clipped.
void sim_image_blit(SimImage& dst, const SimImage& src, unsigned x, unsigned y);

// Writes an 8-bit RGB PNG; false with `error` when the file cannot be written.
bool sim_png_write(const std::string& path, const SimImage& image, std::string& error);
// The same picture as sim_png_write of sim_png_magnify(width, height, pixels, scale,
// grid), made row by row without the magnified image in memory (each panel row is
// converted once and repeated).
bool sim_png_write_magnified(
    const std::string& path,
    unsigned width,
    unsigned height,
    const std::vector<uint32_t>& pixels,
    unsigned scale,
    std::string& error,
    uint32_t grid = 0x282828);
// Reads an 8-bit RGB or RGBA PNG (for tests and tools); false when it is not one.
bool sim_png_read(const std::string& path, SimImage& image);
