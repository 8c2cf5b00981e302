#pragma once
// Dialog: a main text, an optional sub text and two options to choose from.
#include "services/gui/modules/widget.h"

typedef struct Dialog Dialog;

// Called with the chosen option (0 or 1) when Ok is pressed.
typedef void (*DialogCallback)(uint32_t option, void* context);

#define DIALOG_OPTION_COUNT 2

Dialog* dialog_alloc(Widget* parent);
Widget* dialog_get_base(Dialog* instance);
// A null sub text hides it.
void dialog_set_text(Dialog* instance, const char* main, const char* sub);
void dialog_set_option(Dialog* instance, uint32_t option, const char* text);
void dialog_set_callback(Dialog* instance, DialogCallback callback, void* context);
// The focused option.
uint32_t dialog_get_selected(Dialog* instance);
