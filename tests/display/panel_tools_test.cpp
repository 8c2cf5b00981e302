// Pictures of panel models: PNG files with a pixel grid, the --screens recorder and
// the terminal view's half-block drawing, on a panel filled by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "panel/sim_panel.h"
#include "panel/sim_png.h"
#include "panel/sim_screens.h"
#include "panel/sim_view.h"

namespace fs = std::filesystem;

namespace {

// All pixels start black, and the pixel count is computed in size_t.
SimPanel make_panel(const char* name, unsigned width, unsigned height) {
    SimPanel panel;
    panel.name = name;
    panel.width = width;
    panel.height = height;
    panel.pixels.assign(size_t(width) * height, 0);
    return panel;
}

// Removes whatever an earlier run left in the directory but does not recreate it. Each test
// creates it itself or leaves that to SimScreens.
fs::path fresh_dir(const char* name) {
    fs::path dir = fs::path(::testing::TempDir()) / name;
    fs::remove_all(dir);
    return dir;
}

TEST(PanelTools, PngShowsEveryPixelAsACellInsideTheGrid) {
    SimPanel panel = make_panel("front", 72, 16);
    panel.pixels[0] = 0xFF0000;
    panel.pixels[71] = 0x00FF00;
    panel.pixels[15 * 72 + 5] = 0x0000FF;
    // For a panel 72 pixels wide, each pixel becomes an 8 × 8 cell.
    const unsigned scale = sim_png_scale_for(panel.width);
    EXPECT_EQ(scale, 8u);
    SimImage image = sim_png_magnify(panel.width, panel.height, panel.pixels, scale, 0x282828);
    fs::path dir = fresh_dir("png");
    fs::create_directories(dir);
    std::string error;
    ASSERT_TRUE(sim_png_write((dir / "p.png").string(), image, error)) << error;
    SimImage back;
    ASSERT_TRUE(sim_png_read((dir / "p.png").string(), back));
    // Each cell is scale pixels wide with one grid line to its left, plus one closing line at the
    // far edge: 72 × 8 + 1 = 577.
    ASSERT_EQ(back.width, 72u * scale + 1);
    ASSERT_EQ(back.height, 16u * scale + 1);
    auto at = [&](unsigned x, unsigned y) { return back.pixels[size_t(y) * back.width + x]; };
    // Samples the middle of a cell, away from the grid lines on its edges.
    auto cell = [&](unsigned px, unsigned py) { return at(px * scale + scale / 2, py * scale + scale / 2); };
    EXPECT_EQ(cell(0, 0), 0xFF0000u);
    EXPECT_EQ(cell(71, 0), 0x00FF00u);
    EXPECT_EQ(cell(5, 15), 0x0000FFu);
    EXPECT_EQ(cell(1, 0), 0u);
    // x = 0, x = scale and y = scale all fall on grid lines in the grid colour 0x282828.
    EXPECT_EQ(at(0, 5), 0x282828u); // grid lines around every cell
    EXPECT_EQ(at(scale, 5), 0x282828u);
    EXPECT_EQ(at(5, scale), 0x282828u);
    // Writing into a directory that does not exist must fail rather than create it.
    EXPECT_FALSE(sim_png_write((dir / "missing" / "p.png").string(), image, error));
}

TEST(PanelTools, PngWrittenRowByRowIsTheMagnifiedPicture) {
    // Every pixel its own colour, so a cell shifted, repeated or missed shows.
    const struct {
        unsigned width, height, scale;
    } cases[] = {{72, 16, 8}, {160, 80, 4}, {5, 3, 2}, {7, 2, 3}, {1, 1, 1}};
    fs::path dir = fresh_dir("png-rows");
    fs::create_directories(dir);
    for(const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " scale " + std::to_string(c.scale));
        SimPanel panel = make_panel("p", c.width, c.height);
        // Multiplying the index by a large odd constant and keeping 24 bits gives neighbouring
        // pixels different colours.
        for(size_t i = 0; i < panel.pixels.size(); i++) panel.pixels[i] = uint32_t(i * 2654435761u) & 0xFFFFFF;
        std::string error;
        const std::string path = (dir / "p.png").string();
        // The row-by-row writer must give exactly what sim_png_magnify builds in memory, grid
        // colour included.
        ASSERT_TRUE(sim_png_write_magnified(path, c.width, c.height, panel.pixels, c.scale, error, 0x123456)) << error;
        SimImage written;
        ASSERT_TRUE(sim_png_read(path, written));
        const SimImage expected = sim_png_magnify(c.width, c.height, panel.pixels, c.scale, 0x123456);
        EXPECT_EQ(written.width, expected.width);
        EXPECT_EQ(written.height, expected.height);
        EXPECT_TRUE(written.pixels == expected.pixels);
    }
    std::string error;
    EXPECT_FALSE(sim_png_write_magnified((dir / "missing" / "p.png").string(), 2, 2, {0, 0, 0, 0}, 4, error));
    EXPECT_FALSE(error.empty());
}

TEST(PanelTools, ScreensWriteAPictureForEachChangeAndASheetAtTheEnd) {
    sim_panel_reset();
    SimPanel panel = make_panel("back", 160, 80);
    sim_panel_register(&panel);
    fs::path dir = fresh_dir("screens");
    SimScreens screens;
    std::string error;
    ASSERT_TRUE(screens.start(dir.string(), error)) << error;

    const struct {
        uint64_t time_us;
        uint32_t colour;
    } frames[] = {{1000, 0x101010}, {2000, 0x101010}, {12345678, 0xFFFFFF}, {13000000, 0x000000}};
    for(const auto& f : frames) {
        std::fill(panel.pixels.begin(), panel.pixels.end(), f.colour);
        sim_panel_changed(&panel, f.time_us);
    }
    screens.finish();
    sim_panel_reset();

    EXPECT_TRUE(screens.errors().empty());
    // Each picture is named after its panel and its time in seconds with six decimals. For
    // example, 12345678 µs gives 000012.345678s.
    EXPECT_TRUE(fs::exists(dir / "back-000000.001000s.png"));
    EXPECT_FALSE(fs::exists(dir / "back-000000.002000s.png")); // the same picture again
    EXPECT_TRUE(fs::exists(dir / "back-000012.345678s.png"));
    EXPECT_TRUE(fs::exists(dir / "back-000013.000000s.png"));
    ASSERT_EQ(screens.results().size(), 1u);
    const auto& r = screens.results()[0];
    EXPECT_EQ(r.frames, 4u);
    // Four frames arrive but only three of them differ from the frame before.
    EXPECT_EQ(r.pictures_written, 3u);
    SimImage final_picture, sheet;
    ASSERT_TRUE(sim_png_read(r.final_picture, final_picture));
    // A panel 160 pixels wide is magnified four times plus the closing grid line: 641.
    EXPECT_EQ(final_picture.width, 160u * 4 + 1);
    ASSERT_TRUE(sim_png_read(r.sheet, sheet));
    EXPECT_GT(sheet.width, 3 * 320u); // three pictures side by side
}

TEST(PanelTools, SheetKeepsPicturesSpreadOverTheWholeRun) {
    sim_panel_reset();
    SimPanel panel = make_panel("front", 72, 16);
    sim_panel_register(&panel);
    fs::path dir = fresh_dir("sheet");
    SimScreens screens;
    std::string error;
    ASSERT_TRUE(screens.start(dir.string(), error));
    // Each of the 140 frames fills the panel with its own number as its colour, so a sheet cell
    // shows which frame it came from.
    for(uint32_t n = 0; n < 140; n++) {
        std::fill(panel.pixels.begin(), panel.pixels.end(), n);
        sim_panel_changed(&panel, n * 1000);
    }
    screens.finish();
    sim_panel_reset();
    SimImage sheet;
    ASSERT_TRUE(sim_png_read(screens.results()[0].sheet, sheet));
    // Fewer than 64 cells in 4 columns, spread over the run: the first picture and the
    // last are there, every other step of four.
    const unsigned cell_w = 72 * 4 + 1 + 8, cell_h = 16 * 4 + 1 + 8;
    // The height, less the 8-pixel top margin, divided by the cell height gives the number of
    // sheet rows.
    const unsigned rows = (sheet.height - 8) / cell_h;
    EXPECT_LE(rows, 16u);
    EXPECT_GE(rows, 8u);
    auto cell = [&](unsigned i) {
        // Steps 2 pixels past the cell origin to land inside the picture rather than on its border
        // line.
        unsigned x = 8 + (i % 4) * cell_w + 2, y = 8 + (i / 4) * cell_h + 2;
        return sheet.pixels[size_t(y) * sheet.width + x];
    };
    // Colours 0, 4 and 8 in the first three cells show the sheet kept every fourth frame, starting
    // from the first.
    EXPECT_EQ(cell(0), 0u);
    EXPECT_EQ(cell(1), 4u);
    EXPECT_EQ(cell(2), 8u);
    EXPECT_TRUE(fs::exists(dir / "front-000000.139000s.png"));
}

TEST(PanelTools, ViewDrawsTwoPanelRowsPerLineInTrueColour) {
    SimPanel panel = make_panel("front", 4, 4);
    panel.pixels[0] = 0x102030; // upper half of the first cell
    panel.pixels[4] = 0x405060; // lower half
    std::string text = SimView::render(panel, 1, 3);
    EXPECT_NE(text.find("\033[3;1H"), std::string::npos); // title line
    // The upper pixel is the foreground and the lower pixel the background of an upper half block,
    // so one text line shows two panel rows.
    EXPECT_NE(text.find("\033[38;2;16;32;48m\033[48;2;64;80;96m\u2580"), std::string::npos);
    size_t blocks = 0;
    for(size_t at = text.find("\u2580"); at != std::string::npos; at = text.find("\u2580", at + 1)) blocks++;
    // A 4 × 4 panel gives 4 columns on 2 lines, which is 8 blocks.
    EXPECT_EQ(blocks, 4u * 2u);
    // Reduced by two: the average of each 2 x 2 square.
    SimPanel big = make_panel("back", 4, 4);
    big.pixels[0] = 0xFFFFFF;
    big.pixels[1] = 0xFFFFFF;
    std::string reduced = SimView::render(big, 2, 1);
    // The 2 × 2 square at the top left holds two white pixels and two black ones. 255 × 2 / 4 =
    // 127 in integer arithmetic.
    EXPECT_NE(reduced.find("\033[38;2;127;127;127m"), std::string::npos);
}

} // namespace
