#pragma once
// The GUI service ("Gui", record "gui"): owns the graphics library and both
// displays, gives other threads the library lock, four layers per display whose
// roots parent every view, and input routing through the layers.
#include <stdbool.h>
#include <stdint.h>

#include "services/gui/input.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

typedef enum : uint8_t {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

typedef enum : uint8_t {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

// Returns true when the event is consumed.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

// Every thread but the GUI thread holds this lock around every use of the graphics
// library and the view modules. Not recursive.
void gui_lock(Gui* instance);
void gui_unlock(Gui* instance);

GuiLayer* gui_get_layer(Gui* instance, GuiLayerId layer_id);
// The layer's root on a display, usable only as a parent of views.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);

// User input callbacks of a layer, called in the order they were added.
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
// Removes the first registration of the callback; false when there is none.
bool gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

// The display's full-frame buffer (RGB888 front, L8 back); read it under the lock.
const uint8_t* gui_display_get_frame_buffer(Gui* instance, GuiDisplayId display_id);

int32_t gui_srv(void* arg);

#ifdef __cplusplus
}
#endif
