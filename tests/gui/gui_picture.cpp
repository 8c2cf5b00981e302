/*
 * Builds a Picture from the raw frame and locates its reference under GUI_TEST_DATA_DIR. Then it
 * either rewrites that reference or compares against it. On a mismatch it leaves the actual and
 * diff images on disk for inspection.
 */
#include "gui_picture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "png_io.h"

void expect_gui_picture(const uint8_t* frame, int width, int height, bool rgb888, const std::string& name) {
    Picture actual = picture_from_buffer(frame, width, height, rgb888);
    const std::string ref = std::string(GUI_TEST_DATA_DIR) + "/" + name + ".png";
    const char* update = getenv("PIXA_UPDATE_REFERENCES");
    // Only a value whose first character is '1' switches to update mode, so "1" and "10" do but
    // "true" does not.
    if(update != nullptr && update[0] == '1') {
        ASSERT_TRUE(png_write(ref, actual)) << ref;
        return;
    }
    Picture expected;
    ASSERT_TRUE(png_read(ref, &expected)) << "no reference picture " << ref;
    Picture diff;
    const int differing = picture_compare(expected, actual, &diff);
    if(differing != 0) {
        // Failure of mkdir, such as when gui_out already exists, is ignored.
        mkdir("gui_out", 0777);
        const std::string base = "gui_out/" + name;
        png_write(base + ".actual.png", actual);
        png_write(base + ".diff.png", diff);
        // ADD_FAILURE is non-fatal, so the test keeps running after a mismatch.
        ADD_FAILURE() << name << ": " << differing << " pixels differ from " << ref << "; see " << base
                      << ".actual.png and " << base << ".diff.png";
    }
}
