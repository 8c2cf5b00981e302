#pragma once
// Image: shows an image file (through the file-system driver) or a built-in image
// descriptor; a source that cannot be loaded shows the load-error icon.
#include "services/gui/modules/widget.h"

typedef struct Image Image;

// The built-in 9 x 9 load-error icon (a magenta frame with a diagonal cross).
extern const PxImageDsc widget_load_error_icon;

Image* image_alloc(Widget* parent);
Widget* image_get_base(Image* instance);
// A file path or a pointer to a constant image descriptor. False when nothing could
// be loaded (the load-error icon is shown then).
bool image_set_source(Image* instance, const char* file_path);
