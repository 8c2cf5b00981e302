#pragma once
// Label: a widget showing its own copy of a text through an inner library label.
// Sized to its content by default; given a size, the text fills it.
#include "kivo/core/string.h"
#include "services/gui/modules/widget.h"

typedef struct Label Label;

typedef enum : uint8_t {
    LabelFontSizeSmall = 0,
    LabelFontSizeNormal = 1,
    LabelFontSizeLarge = 2,
} LabelFontSize;

typedef enum : uint8_t {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
    LabelLongContentModeCount = 5,
} LabelLongContentMode;

// The bitmap fonts a label may name; this system carries the five marked below.
typedef enum : uint8_t {
    GuiFontArkNumeralsCondensed10 = 0,
    GuiFontArkNumeralsRegular10 = 1, // carried
    GuiFontArkBold10 = 2,
    GuiFontArkBold20 = 3,
    GuiFontArkRegular10 = 4, // carried
    GuiFontArkRegular12 = 5,
    GuiFontArkRegular16 = 6,
    GuiFontArkRegular20 = 7, // carried
    GuiFontTiny4_6 = 8,
    GuiFontTiny5_6 = 9,
    GuiFontTiny6 = 10, // carried
    GuiFontTiny5_7 = 11,
    GuiFontTiny5_8 = 12, // carried
    GuiFontMax = 13,
} GuiFont;

typedef enum : uint8_t {
    TextAlignAuto = 0,
    TextAlignLeft = 1,
    TextAlignCenter = 2,
    TextAlignRight = 3,
    TextAlignMax = 4,
} TextAlign;

Label* label_alloc(Widget* parent);
Widget* label_get_base(Label* instance);
void label_set_text(Label* instance, const char* text);
void label_set_text_fmt(Label* instance, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void label_set_text_color(Label* instance, Color color);
// The small, normal or large font of the theme of the label's display.
void label_set_text_font_size(Label* instance, LabelFontSize size);
// Duration (ms) of the scrolling modes' movement.
void label_set_long_content_mode(Label* instance, LabelLongContentMode mode, uint32_t duration);
// An explicit font; false (and no change) for a font this system does not carry.
bool label_set_font(Label* instance, GuiFont font);
void label_set_text_align(Label* instance, TextAlign align);
