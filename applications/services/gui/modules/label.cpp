/*
 * Keeps the shown text in the label's own KivoString and hands its C buffer to an inner library
 * label after every change. Both text setters compare against the stored text first and skip an
 * equal one. A size-change handler keeps the inner label either content-sized or filling the outer
 * widget, matching the outer widget's own sizing. Font, colour and alignment styles go on the
 * outer widget, while the long-content mode and its duration go on the inner label.
 */
#include "services/gui/modules/label.h"

#include <stdarg.h>

#include "kivo/core/check.h"
#include "fonts/fonts.h"
#include "services/gui/modules/module_classes.h"

struct Label {
    Widget base;
    PxObj* label;
    // Owned string whose buffer is passed to the inner label. It is freed by the destructor.
    KivoString* text;
    // The font chosen through label_set_font. It stays GuiFontMax until a call to it succeeds.
    GuiFont font;
};

static void label_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    Label* instance = reinterpret_cast<Label*>(obj);
    // The outer widget does not scroll; long text is handled by the inner label's long-content
    // mode.
    px_obj_remove_flag(obj, PxObjFlagScrollable);
    instance->label = px_label_create(obj);
    instance->text = kivo_string_alloc();
    instance->font = GuiFontMax;
    px_label_set_text_static(instance->label, kivo_string_get_cstr(instance->text));
}

static void label_destructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    Label* instance = reinterpret_cast<Label*>(obj);
    kivo_string_free(instance->text);
    instance->text = NULL;
}

static void label_event(const PxClass* cls, PxEvent* event) {
    px_event_base(cls, event);
    if(px_event_get_code(event) != PxEventSizeChanged) return;
    PxObj* obj = px_event_get_target(event);
    Label* instance = reinterpret_cast<Label*>(obj);
    const bool width_content = px_obj_get_style_width(obj, PxPartMain) == PX_SIZE_CONTENT;
    const bool height_content = px_obj_get_style_height(obj, PxPartMain) == PX_SIZE_CONTENT;
    // Each axis follows the outer one. A content-sized width stays content-sized inside, while any
    // other width, such as 80 px, makes the inner label 100 % wide. Styles are written only when
    // they differ, so repeated size events change nothing.
    const int32_t width = width_content ? PX_SIZE_CONTENT : PX_PCT(100);
    const int32_t height = height_content ? PX_SIZE_CONTENT : PX_PCT(100);
    if(px_obj_get_style_width(instance->label, PxPartMain) != width) px_obj_set_width(instance->label, width);
    if(px_obj_get_style_height(instance->label, PxPartMain) != height) px_obj_set_height(instance->label, height);
}

const PxClass label_class = {
    "widget-label", &widget_class, sizeof(Label), PX_SIZE_CONTENT, PX_SIZE_CONTENT, true,
    label_constructor, label_destructor, label_event, NULL, NULL,
};

Label* label_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<Label*>(px_obj_create_of(&label_class, &parent->base));
}

Widget* label_get_base(Label* instance) {
    kivo_assert(instance);
    return &instance->base;
}

// A text equal to the shown one changes nothing (and costs no redraw).
void label_set_text(Label* instance, const char* text) {
    kivo_assert(instance);
    kivo_assert(text);
    if(kivo_string_cmp_str(instance->text, text) == 0) return;
    kivo_string_set_str(instance->text, text);
    // The string's buffer is handed to the inner label again after every change, not just once at
    // construction.
    px_label_set_text_static(instance->label, kivo_string_get_cstr(instance->text));
}

void label_set_text_fmt(Label* instance, const char* fmt, ...) {
    kivo_assert(instance);
    kivo_assert(fmt);
    KivoString* text = kivo_string_alloc();
    va_list args;
    va_start(args, fmt);
    kivo_string_vprintf(text, fmt, args);
    va_end(args);
    // Formats into a fresh string and compares whole strings. An equal result is freed and nothing
    // changes.
    if(kivo_string_cmp(instance->text, text) == 0) {
        kivo_string_free(text);
        return;
    }
    // The new string is given to the inner label before the old one is freed, so the label is
    // never left pointing at a released buffer.
    KivoString* shown = instance->text;
    instance->text = text;
    px_label_set_text_static(instance->label, kivo_string_get_cstr(instance->text));
    kivo_string_free(shown);
}

void label_set_text_color(Label* instance, Color color) {
    kivo_assert(instance);
    PxObj* obj = &instance->base.base;
    // The three colour channels set the text colour and the alpha sets the text opacity.
    // 0xFFFFFFFF, as the title card uses it, gives opaque white.
    px_obj_set_style_text_color(obj, PxColor{COLOR_RED(color), COLOR_GREEN(color), COLOR_BLUE(color)}, 0);
    px_obj_set_style_text_opa(obj, COLOR_ALPHA(color), 0);
}

void label_set_text_font_size(Label* instance, LabelFontSize size) {
    kivo_assert(instance);
    PxObj* obj = &instance->base.base;
    const PxFont* font = NULL;
    switch(size) {
    case LabelFontSizeSmall:
        font = px_theme_get_font_small(obj);
        break;
    case LabelFontSizeNormal:
        font = px_theme_get_font_normal(obj);
        break;
    case LabelFontSizeLarge:
        font = px_theme_get_font_large(obj);
        break;
    default:
        kivo_assert(false);
    }
    px_obj_set_style_text_font(obj, font, 0);
}

void label_set_long_content_mode(Label* instance, LabelLongContentMode mode, uint32_t duration) {
    kivo_assert(instance);
    kivo_assert(mode <= LabelLongContentModeClip);
    px_obj_set_style_anim_duration(instance->label, duration, 0);
    // The cast maps by number, so LabelLongContentMode's order must match the library's long
    // modes.
    px_label_set_long_mode(instance->label, static_cast<PxLabelLongMode>(mode));
}

// Maps the five carried fonts. Every other GuiFont gives null, which makes label_set_font return
// false without changing anything.
static const PxFont* label_font_of(GuiFont font) {
    switch(font) {
    case GuiFontArkNumeralsRegular10:
        return &lv_font_ark_numerals_regular_10;
    case GuiFontArkRegular10:
        return &lv_font_ark_regular_10;
    case GuiFontArkRegular20:
        return &lv_font_ark_regular_20;
    case GuiFontTiny6:
        return &lv_font_tiny_6;
    case GuiFontTiny5_8:
        return &lv_font_tiny5_8;
    default:
        return NULL;
    }
}

bool label_set_font(Label* instance, GuiFont font) {
    kivo_assert(instance);
    kivo_assert(font < GuiFontMax);
    const PxFont* px_font = label_font_of(font);
    if(px_font == NULL) return false;
    instance->font = font;
    px_obj_set_style_text_font(&instance->base.base, px_font, 0);
    return true;
}

void label_set_text_align(Label* instance, TextAlign align) {
    kivo_assert(instance);
    kivo_assert(align < TextAlignMax);
    px_obj_set_style_text_align(&instance->base.base, static_cast<PxTextAlign>(align), 0);
}
