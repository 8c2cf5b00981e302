/*
 * Builds a row of an animated icon and a white title, plus a hidden background wave player that is
 * kept out of the row's layout. The constructor loads the wave and pauses it.
 * anim_title_card_play_wave later selects the wave's default section without looping, shows it and
 * starts it. For each decoded frame, anim_title_card_frame shifts the icon and title vertically by
 * the table entry for that frame index. Once the decoder reports the wave finished, it hides the
 * wave and pauses it again.
 */
#include "services/gui/modules/anim_title_card.h"

#include "kivo/core/check.h"
#include "services/gui/modules/anim_player.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/module_classes.h"

struct AnimTitleCard {
    Widget base;
    AnimPlayer* background_anim;
    AnimPlayer* icon_anim;
    Label* title_label;
};

// Vertical offset of the row per frame of the wave.
static const int8_t card_offset_animation[30] = {
    0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
};

const PxClass anim_title_card_label_class = {
    "anim-title-card-label", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};

static void anim_title_card_frame(AnimPlayer* player, const AnimFileFrameInfo* info, void* context) {
    AnimTitleCard* instance = static_cast<AnimTitleCard*>(context);
    if(info->flags & AnimFileFrameFlagError) return;
    // Frame indices past the table's 30 entries get offset 0, so frame 35, for example, leaves the
    // row at rest. Error frames return earlier, so a bad frame moves nothing.
    const int32_t offset =
        info->index < sizeof(card_offset_animation) ? card_offset_animation[info->index] : 0;
    px_obj_set_style_translate_y(&label_get_base(instance->title_label)->base, offset, 0);
    px_obj_set_style_translate_y(&anim_player_get_base(instance->icon_anim)->base, offset, 0);
    // After the last frame the wave is hidden and paused. It stays still until the next play_wave
    // call selects the section again.
    if(info->flags & AnimFileFrameFlagFinished) {
        widget_set_visible(anim_player_get_base(player), false);
        anim_player_pause(player);
    }
}

static void anim_title_card_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    AnimTitleCard* instance = reinterpret_cast<AnimTitleCard*>(obj);
    px_obj_set_flex_flow(obj, PxFlexFlowRow);
    px_obj_set_flex_align(obj, PxFlexAlignCenter, PxFlexAlignCenter, PxFlexAlignCenter);
    Widget* base = &instance->base;
    // The icon is created before the label, so in the row the icon comes first and the title after
    // it.
    instance->icon_anim = anim_player_alloc(base);
    instance->title_label = reinterpret_cast<Label*>(px_obj_create_of(&anim_title_card_label_class, obj));
    label_set_text_color(instance->title_label, 0xFFFFFFFF);

    instance->background_anim = anim_player_alloc(base);
    Widget* background = anim_player_get_base(instance->background_anim);
    // Ignoring layout keeps the wave from taking a slot in the row. Its additive blend adds its
    // colours to what lies under it.
    px_obj_add_flag(&background->base, PxObjFlagIgnoreLayout);
    widget_set_visible(background, false);
    widget_set_blend_mode(background, WidgetBlendModeAdditive);
    anim_player_set_frame_callback(instance->background_anim, anim_title_card_frame, instance);
    // Paused at once so the wave does not run while hidden. When the file fails to load, nothing
    // is paused.
    if(anim_player_set_source(instance->background_anim, ANIM_TITLE_CARD_WAVE_PATH)) {
        anim_player_pause(instance->background_anim);
    }
}

const PxClass anim_title_card_class = {
    "widget-anim-title-card", &widget_class, sizeof(AnimTitleCard), PX_PCT(100), PX_PCT(100), false,
    anim_title_card_constructor, NULL, NULL, NULL, NULL,
};

AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<AnimTitleCard*>(px_obj_create_of(&anim_title_card_class, &parent->base));
}

Widget* anim_title_card_get_base(AnimTitleCard* instance) {
    kivo_assert(instance);
    return &instance->base;
}

bool anim_title_card_set_icon(AnimTitleCard* instance, const char* anim_path) {
    kivo_assert(instance);
    return anim_player_set_source(instance->icon_anim, anim_path);
}

void anim_title_card_set_title(AnimTitleCard* instance, const char* text) {
    kivo_assert(instance);
    label_set_text(instance->title_label, text);
}

void anim_title_card_play_wave(AnimTitleCard* instance) {
    kivo_assert(instance);
    // With no loop flag the section plays once. If the section cannot be set, the wave stays
    // hidden and stopped.
    if(!anim_player_set_section(instance->background_anim, AnimFilePlayFlagNone, "default")) return;
    widget_set_visible(anim_player_get_base(instance->background_anim), true);
    anim_player_start(instance->background_anim);
}
