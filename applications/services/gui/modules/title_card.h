#pragma once
// Title card: an icon and a title, centred in a row.
#include "services/gui/modules/widget.h"

typedef struct TitleCard TitleCard;

TitleCard* title_card_alloc(Widget* parent);
Widget* title_card_get_base(TitleCard* instance);
// A file path or a constant image descriptor; false when it could not be loaded.
bool title_card_set_icon(TitleCard* instance, const void* source);
void title_card_set_title(TitleCard* instance, const char* text);
