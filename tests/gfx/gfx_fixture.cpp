/*
 * Gives each graphics test a fresh library run by a virtual clock, displays that render straight
 * into buffers the test owns, and a check against reference PNG pictures. SetUp sets the tick
 * callback, starts the library and installs the test font. TearDown shuts the library down before
 * it frees the displays, then expects the library to hold no memory. add_display links each
 * TestDisplay to the library through user data, and the flush callback uses that pointer to count
 * flushes and record the flushed area.
 */
#include "gfx_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "png_io.h"

// Every test shares this value through the static tick callback; SetUp resets it so each test
// starts at the same time.
uint32_t GfxTest::now_ms = 0;

namespace {

uint32_t tick() { return GfxTest::now_ms; }

// When auto_ready is cleared, the flush stays pending until the test calls px_display_flush_ready
// itself.
void flush(PxDisplay* display, const PxArea* area, uint8_t* px_map) {
    TestDisplay* d = (TestDisplay*)px_display_get_user_data(display);
    EXPECT_EQ(px_map, d->buf.data());
    d->flushes++;
    d->last_area = *area;
    if (d->auto_ready) px_display_flush_ready(display);
}

}  // namespace

void GfxTest::SetUp() {
    now_ms = 1000;
    px_tick_set_cb(tick);
    px_init(nullptr);
    px_set_default_font(test_font());
}

void GfxTest::TearDown() {
    px_deinit();
    displays_.clear();
    EXPECT_EQ(px_mem_used(), 0u) << "the library still holds memory";
}

TestDisplay* GfxTest::add_display(int width, int height, PxColorFormat cf) {
    auto d = std::make_unique<TestDisplay>();
    d->cf = cf;
    d->width = width;
    d->height = height;
    d->buf.assign((size_t)width * height * (cf == PxColorFormatRgb888 ? 3 : 1), 0);
    d->display = px_display_create(width, height);
    px_display_set_color_format(d->display, cf);
    px_display_set_buffers(d->display, d->buf.data(), nullptr, (uint32_t)d->buf.size(), PxRenderModeDirect);
    px_display_set_user_data(d->display, d.get());
    px_display_set_flush_cb(d->display, flush);
    displays_.push_back(std::move(d));
    return displays_.back().get();
}

void GfxTest::advance(uint32_t ms) { now_ms += ms; }

void GfxTest::expect_picture(TestDisplay* d, const std::string& name) {
    Picture actual = picture_from_buffer(d->buf.data(), d->width, d->height, d->cf == PxColorFormatRgb888);
    std::string ref = std::string(PIXA_TEST_DATA_DIR) + "/" + name + ".png";
    const char* update = getenv("PIXA_UPDATE_REFERENCES");
    // Only a value that starts with '1' switches to writing references, and then nothing is
    // compared.
    if (update != nullptr && update[0] == '1') {
        ASSERT_TRUE(png_write(ref, actual)) << ref;
        return;
    }
    Picture expected;
    ASSERT_TRUE(png_read(ref, &expected)) << "no reference picture " << ref;
    Picture diff;
    int differing = picture_compare(expected, actual, &diff);
    if (differing != 0) {
        mkdir("gfx_out", 0777);
        std::string base = "gfx_out/" + name;
        png_write(base + ".actual.png", actual);
        png_write(base + ".diff.png", diff);
        ADD_FAILURE() << name << ": " << differing << " pixels differ from " << ref << "; see " << base
                      << ".actual.png and " << base << ".diff.png";
    }
}
