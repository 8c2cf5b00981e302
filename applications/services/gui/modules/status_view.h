#pragma once
// Status view: an icon (still or animated) over a header and an additional text.
#include "services/gui/modules/widget.h"

typedef struct StatusView StatusView;

StatusView* status_view_alloc(Widget* parent);
Widget* status_view_get_base(StatusView* instance);
// A file path or a constant image descriptor; hides the animated icon.
bool status_view_set_icon(StatusView* instance, const void* source);
// An animation file; hides the still icon.
bool status_view_set_icon_animation(StatusView* instance, const char* anim_path);
void status_view_set_header(StatusView* instance, const char* text);
void status_view_set_additional_text(StatusView* instance, const char* text);
