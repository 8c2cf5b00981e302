#pragma once
// Display mirror: shows the front display's frame at twice its size, redrawn on
// every second front refresh.
#include "services/gui/modules/widget.h"

typedef struct DisplayMirror DisplayMirror;

#define DISPLAY_MIRROR_SCALE 2

DisplayMirror* display_mirror_alloc(Widget* parent);
Widget* display_mirror_get_base(DisplayMirror* instance);
