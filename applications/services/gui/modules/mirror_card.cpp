/*
 * Builds a card stacked as a column: a header row with an indicator image on each side of a small
 * title, then the display mirror in a rounded black frame, then a footer row with a primary and a
 * small secondary text. The constructor builds all children once, in that order, and the column
 * layout shows them top to bottom in the same order. Every label gets the same black text colour.
 * The two setters only replace label texts, so layout and styling never change after construction.
 */
#include "services/gui/modules/mirror_card.h"

#include "kivo/core/check.h"
#include "services/gui/modules/display_mirror.h"
#include "services/gui/modules/image.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/module_classes.h"

struct MirrorCard {
    Widget base;
    Image* header_left_image;
    Image* header_right_image;
    Label* header_label;
    DisplayMirror* display_mirror;
    Label* footer_primary_label;
    Label* footer_secondary_label;
};

// Text colour given to the header label and both footer labels as each is built.
#define MIRROR_CARD_BLACK 0xFF000000U

// Creates a plain widget inside the parent, sized to its content and laid out as a horizontal row,
// so the header's and footer's children sit side by side. The cast works because a Widget begins
// with its graphics object.
static PxObj* mirror_card_row(PxObj* parent) {
    Widget* row = widget_alloc(reinterpret_cast<Widget*>(parent));
    widget_set_size_content(row);
    px_obj_set_flex_flow(&row->base, PxFlexFlowRow);
    return &row->base;
}

// Main-axis start places the rows from the top of the card, and cross-axis centre centres each row
// across the card's width.
static void mirror_card_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    MirrorCard* instance = reinterpret_cast<MirrorCard*>(obj);
    px_obj_set_flex_flow(obj, PxFlexFlowColumn);
    px_obj_set_flex_align(obj, PxFlexAlignStart, PxFlexAlignCenter, PxFlexAlignCenter);

    // The 4 px column gap separates the two images from the title, and the 10 px bottom margin
    // separates the header from the mirror.
    PxObj* header = mirror_card_row(obj);
    px_obj_set_style_pad_column(header, 4, 0);
    px_obj_set_style_margin_bottom(header, 10, 0);
    Widget* header_widget = reinterpret_cast<Widget*>(header);
    instance->header_left_image = image_alloc(header_widget);
    image_set_source(instance->header_left_image, MIRROR_CARD_INDICATOR_LEFT);
    instance->header_label = label_alloc(header_widget);
    label_set_text_font_size(instance->header_label, LabelFontSizeSmall);
    label_set_text_color(instance->header_label, MIRROR_CARD_BLACK);
    instance->header_right_image = image_alloc(header_widget);
    image_set_source(instance->header_right_image, MIRROR_CARD_INDICATOR_RIGHT);

    // The mirror is a direct child of the card, between the two rows. The 6 px radius with corner
    // clipping rounds the picture's corners. The 1 px side and 2 px top and bottom padding on an
    // opaque black background leave a thin black frame around it.
    instance->display_mirror = display_mirror_alloc(&instance->base);
    PxObj* mirror = &display_mirror_get_base(instance->display_mirror)->base;
    widget_set_size_content(display_mirror_get_base(instance->display_mirror));
    px_obj_set_style_radius(mirror, 6, 0);
    px_obj_set_style_clip_corner(mirror, true, 0);
    px_obj_set_style_pad_hor(mirror, 1, 0);
    px_obj_set_style_pad_ver(mirror, 2, 0);
    px_obj_set_style_bg_color(mirror, px_color_black(), 0);
    px_obj_set_style_bg_opa(mirror, 255, 0);

    // Cross-axis end aligns both footer labels on the row's bottom edge, even though they use
    // different font sizes.
    PxObj* footer = mirror_card_row(obj);
    px_obj_set_style_bg_opa(footer, 0, 0);
    px_obj_set_flex_align(footer, PxFlexAlignStart, PxFlexAlignEnd, PxFlexAlignEnd);
    px_obj_set_style_pad_column(footer, 2, 0);
    px_obj_set_style_margin_top(footer, 8, 0);
    // The negative bottom margin pulls the footer 3 px closer to whatever follows it.
    px_obj_set_style_margin_bottom(footer, -3, 0);
    Widget* footer_widget = reinterpret_cast<Widget*>(footer);
    instance->footer_primary_label = label_alloc(footer_widget);
    label_set_text_color(instance->footer_primary_label, MIRROR_CARD_BLACK);
    instance->footer_secondary_label = label_alloc(footer_widget);
    label_set_text_font_size(instance->footer_secondary_label, LabelFontSizeSmall);
    label_set_text_color(instance->footer_secondary_label, MIRROR_CARD_BLACK);
    // Translation moves only how the small label is drawn, 2 px up, without changing the row's
    // layout.
    px_obj_set_style_translate_y(&label_get_base(instance->footer_secondary_label)->base, -2, 0);
}

// The instance size makes the library allocate room for the fields above. The card takes the
// parent's full width, and its height follows its content.
const PxClass mirror_card_class = {
    "widget-mirror-card", &widget_class, sizeof(MirrorCard), PX_PCT(100), PX_SIZE_CONTENT, false,
    mirror_card_constructor, NULL, NULL, NULL, NULL,
};

// The constructor runs inside this create call, so every child and field is set before the card is
// returned.
MirrorCard* mirror_card_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<MirrorCard*>(px_obj_create_of(&mirror_card_class, &parent->base));
}

Widget* mirror_card_get_base(MirrorCard* instance) {
    kivo_assert(instance);
    return &instance->base;
}

void mirror_card_set_header(MirrorCard* instance, const char* text) {
    kivo_assert(instance);
    label_set_text(instance->header_label, text);
}

void mirror_card_set_footer(MirrorCard* instance, const char* primary, const char* secondary) {
    kivo_assert(instance);
    label_set_text(instance->footer_primary_label, primary);
    label_set_text(instance->footer_secondary_label, secondary);
}
