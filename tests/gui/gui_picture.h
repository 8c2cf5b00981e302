#pragma once
// Comparison of the GUI's frames with the reference pictures in data/.
#include <cstdint>
#include <string>

// Compares a frame (RGB888 or L8) with data/<name>.png. With
// PIXA_UPDATE_REFERENCES=1 in the environment the reference is written instead. A
// mismatch writes gui_out/<name>.actual.png and gui_out/<name>.diff.png and fails.
void expect_gui_picture(const uint8_t* frame, int width, int height, bool rgb888, const std::string& name);
