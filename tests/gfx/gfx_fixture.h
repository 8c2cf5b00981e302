// Test fixture of the graphics library: a fresh library per test, displays with
// buffers, a virtual tick, and comparison with reference pictures.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/test_font.h"
#include "pixa.h"

struct TestDisplay {
    PxDisplay* display = nullptr;
    std::vector<uint8_t> buf;
    int flushes = 0;
    PxArea last_area{};
    bool auto_ready = true;
    PxColorFormat cf = PxColorFormatL8;
    int width = 0;
    int height = 0;
};

class GfxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A display of the given size and format with a buffer and a flush callback.
    TestDisplay* add_display(int width, int height, PxColorFormat cf);
    void refresh(TestDisplay* d) { px_display_refresh_now(d->display); }
    void advance(uint32_t ms);
    // Compares the display's buffer with data/<name>.png. With PIXA_UPDATE_REFERENCES=1
    // in the environment the reference is written instead. A mismatch writes
    // gfx_out/<name>.actual.png and gfx_out/<name>.diff.png.
    void expect_picture(TestDisplay* d, const std::string& name);
    uint8_t l8_at(TestDisplay* d, int x, int y) const { return d->buf[(size_t)y * d->width + x]; }

public:
    static uint32_t now_ms;  // the virtual tick

private:
    std::vector<std::unique_ptr<TestDisplay>> displays_;
};
