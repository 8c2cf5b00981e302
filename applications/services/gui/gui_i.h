#pragma once
// The GUI's records (for the service's own files, the display mirror and tests).
#include "kivo/core/event_loop.h"
#include "kivo/core/message_queue.h"
#include "pixa.h"
#include "services/gui/gui.h"

typedef struct Power Power;

#define GUI_INPUT_QUEUE_LENGTH 16
#define GUI_TICK_PERIOD 8
#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16
#define GUI_FRONT_BUFFER_SIZE (GUI_FRONT_WIDTH * GUI_FRONT_HEIGHT * 3)
// The back main root leaves this many columns of the screen free on the right.
#define GUI_BACK_MAIN_INSET 12

typedef struct {
    PxDisplay* display;
    uint8_t* draw_buffer;
    void* driver; // FrontDisplaySrv* or BackDisplaySrv*
} GuiDisplay;

typedef struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    struct GuiInputItem* next;
} GuiInputItem;

struct GuiLayer {
    GuiInputItem* input_list;
    PxObj* root_objs[GuiDisplayIdMax];
};

struct Gui {
    Power* power;
    KivoEventLoop* event_loop;
    KivoMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

Gui* gui_alloc(void);

// Parts of the start-up and of the loop, in their own files.
void gui_init_front(GuiDisplay* display);
void gui_init_back(GuiDisplay* display);
void gui_init_layers(Gui* instance);
PxObj* gui_get_layer_root(GuiDisplay* display, GuiLayerId layer_id, GuiDisplayId display_id);
void gui_input_queue_callback(KivoEventLoopObject* object, void* context);
bool gui_layer_feed_input(GuiLayer* layer, const InputEvent* event);
bool gui_layer_feed_user_input(GuiLayer* layer, const InputEvent* event);
void gui_log_callback(PxLogLevel level, const char* line);
void gui_flush_front_callback(PxDisplay* display, const PxArea* area, uint8_t* px_map);
void gui_flush_back_callback(PxDisplay* display, const PxArea* area, uint8_t* px_map);
