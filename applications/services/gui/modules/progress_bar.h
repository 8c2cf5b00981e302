#pragma once
// Progress bar: a track (the widget) and a fill whose width is the value in percent
// of the track.
#include "services/gui/modules/widget.h"

typedef struct ProgressBar ProgressBar;

ProgressBar* progress_bar_alloc(Widget* parent);
Widget* progress_bar_get_base(ProgressBar* instance);
// Percent, 0 to 100.
void progress_bar_set_value(ProgressBar* instance, int32_t value);
