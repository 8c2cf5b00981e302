// Theme queries.
#include "px_internal.h"

// All three getters reach the theme through obj->display, so the object needs a display. With no
// theme they return null, unlike the style default, which falls back to the global font.
static const PxTheme* theme_of(const PxObj* obj) {
    px_check(obj != nullptr);
    return obj->display->theme;
}

const PxFont* px_theme_get_font_small(const PxObj* obj) {
    const PxTheme* t = theme_of(obj);
    return t != nullptr ? t->font_small : nullptr;
}

const PxFont* px_theme_get_font_normal(const PxObj* obj) {
    const PxTheme* t = theme_of(obj);
    return t != nullptr ? t->font_normal : nullptr;
}

const PxFont* px_theme_get_font_large(const PxObj* obj) {
    const PxTheme* t = theme_of(obj);
    return t != nullptr ? t->font_large : nullptr;
}
