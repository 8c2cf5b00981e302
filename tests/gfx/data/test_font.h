// A small bitmap font for the tests: capitals, digits, a few signs and two
// triangles (U+25B6, U+25C3); line height 7, base line 1, glyphs 5 pixels high.
#pragma once

#include "pixa.h"

const PxFont* test_font();
