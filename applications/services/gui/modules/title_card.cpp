/*
 * Lays out an icon image and a title label in one row, centred on both axes, with white title
 * text. The setters change the image source or the label text. The icon setter reports whether the
 * image accepted its source.
 */
#include "services/gui/modules/title_card.h"

#include "kivo/core/check.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/module_classes.h"

struct TitleCard {
    Widget base;
    PxObj* icon_image;
    Label* title_label;
};

const PxClass title_card_label_class = {
    "title-card-label", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};

static void title_card_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    TitleCard* instance = reinterpret_cast<TitleCard*>(obj);
    // Centring on the main, cross and track axes keeps the icon and title together in the middle
    // of the card.
    px_obj_set_flex_flow(obj, PxFlexFlowRow);
    px_obj_set_flex_align(obj, PxFlexAlignCenter, PxFlexAlignCenter, PxFlexAlignCenter);
    instance->icon_image = px_image_create(obj);
    // Created from title_card_label_class rather than with label_alloc, so the title carries its
    // own class.
    instance->title_label = reinterpret_cast<Label*>(px_obj_create_of(&title_card_label_class, obj));
    // The title text is set to white.
    label_set_text_color(instance->title_label, 0xFFFFFFFF);
}

const PxClass title_card_class = {
    "widget-title-card", &widget_class, sizeof(TitleCard), PX_PCT(100), PX_PCT(100), false,
    title_card_constructor, NULL, NULL, NULL, NULL,
};

TitleCard* title_card_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<TitleCard*>(px_obj_create_of(&title_card_class, &parent->base));
}

Widget* title_card_get_base(TitleCard* instance) {
    kivo_assert(instance);
    return &instance->base;
}

bool title_card_set_icon(TitleCard* instance, const void* source) {
    kivo_assert(instance);
    kivo_assert(source);
    // Reading the source back gives false when the image did not accept it.
    px_image_set_src(instance->icon_image, source);
    return px_image_get_src(instance->icon_image) != NULL;
}

void title_card_set_title(TitleCard* instance, const char* text) {
    kivo_assert(instance);
    label_set_text(instance->title_label, text);
}
