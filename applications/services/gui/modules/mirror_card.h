#pragma once
// Mirror card: a white card with a header (indicator images around a title), the
// front display's picture and a footer of two texts.
#include "services/gui/modules/widget.h"

typedef struct MirrorCard MirrorCard;

#define MIRROR_CARD_INDICATOR_LEFT "/ext/apps_assets/shared/images/active_indicator_left_28x7.bin"
#define MIRROR_CARD_INDICATOR_RIGHT "/ext/apps_assets/shared/images/active_indicator_right_28x7.bin"

MirrorCard* mirror_card_alloc(Widget* parent);
Widget* mirror_card_get_base(MirrorCard* instance);
void mirror_card_set_header(MirrorCard* instance, const char* text);
void mirror_card_set_footer(MirrorCard* instance, const char* primary, const char* secondary);
