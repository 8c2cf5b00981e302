/*
 * Selector macros pairing the main, indicator or scrollbar part with a state. Two helpers set an
 * opaque-or-given background colour and a fully opaque text colour from a 0xRRGGBB value.
 */
#pragma once
// Helpers shared by the two themes.
#include "pixa.h"

#define PIXA_THEME_MAIN px_selector(PxPartMain, PxStateDefault)
#define PIXA_THEME_FOCUSED px_selector(PxPartMain, PxStateFocused)
#define PIXA_THEME_EDITED px_selector(PxPartMain, PxStateEdited)
#define PIXA_THEME_DISABLED px_selector(PxPartMain, PxStateDisabled)
#define PIXA_THEME_INDICATOR px_selector(PxPartIndicator, PxStateDefault)
#define PIXA_THEME_SCROLLBAR px_selector(PxPartScrollbar, PxStateDefault)

static inline void pixa_theme_bg(PxStyle* style, uint32_t rgb, uint8_t opa) {
    px_style_set_bg_color(style, px_color_hex(rgb));
    px_style_set_bg_opa(style, opa);
}

static inline void pixa_theme_text(PxStyle* style, uint32_t rgb) {
    px_style_set_text_opa(style, 255);
    px_style_set_text_color(style, px_color_hex(rgb));
}
