#pragma once
// Animated title card: an animated icon and a title in a row, over a background
// wave played once (additively) that makes the row bounce while it runs.
#include "services/gui/modules/widget.h"

typedef struct AnimTitleCard AnimTitleCard;

#define ANIM_TITLE_CARD_WAVE_PATH "/ext/apps_assets/shared/animations/wave_invitation_72x16.anim"

AnimTitleCard* anim_title_card_alloc(Widget* parent);
Widget* anim_title_card_get_base(AnimTitleCard* instance);
bool anim_title_card_set_icon(AnimTitleCard* instance, const char* anim_path);
void anim_title_card_set_title(AnimTitleCard* instance, const char* text);
// Shows the background wave and plays it once from the start.
void anim_title_card_play_wave(AnimTitleCard* instance);
