#pragma once
// Widget: the base class of every view module. A Widget* is usable wherever a
// graphics-library object is. All module calls are made with the GUI lock held.
#include <stdbool.h>
#include <stdint.h>

#include "pixa.h"
#include "services/gui/gui.h"

typedef bool (*WidgetInputFeedCallback)(Widget* instance, const InputEvent* event);

struct Widget {
    PxObj base;
    WidgetInputFeedCallback input_feed_callback;
};

typedef enum : uint8_t {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum : uint8_t {
    WidgetBlendModeNormal = 0,
    WidgetBlendModeAdditive = 1,
} WidgetBlendMode;

// Colour as 0xAARRGGBB.
typedef uint32_t Color;
#define COLOR_ALPHA(c) ((uint8_t)((c) >> 24))
#define COLOR_RED(c) ((uint8_t)((c) >> 16))
#define COLOR_GREEN(c) ((uint8_t)((c) >> 8))
#define COLOR_BLUE(c) ((uint8_t)(c))

Widget* widget_alloc(Widget* parent);
void widget_free(Widget* instance);

void widget_set_height(Widget* instance, int32_t height);
void widget_set_width(Widget* instance, int32_t width);
void widget_set_size_content(Widget* instance);
void widget_set_height_content(Widget* instance);
void widget_set_width_content(Widget* instance);
void widget_set_max_width(Widget* instance, int32_t width);
void widget_set_max_height(Widget* instance, int32_t height);
void widget_set_pos(Widget* instance, int32_t x, int32_t y);
void widget_set_align(Widget* instance, Align align);
void widget_set_padding(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_margin(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_background_color(Widget* instance, Color color);
void widget_set_blend_mode(Widget* instance, WidgetBlendMode mode);
void widget_set_scrollbar_enabled(Widget* instance, bool enabled);
void widget_set_visible(Widget* instance, bool visible);
bool widget_is_visible(const Widget* instance);
void widget_move_to_front(Widget* instance);
void widget_move_to_back(Widget* instance);
void widget_set_input_feed_callback(Widget* instance, WidgetInputFeedCallback callback);

// Input dispatch through the widget, its widget children and its default handling
// (scrolling by an eighth of the display on short up/down presses).
bool widget_input(Widget* instance, const InputEvent* event);
