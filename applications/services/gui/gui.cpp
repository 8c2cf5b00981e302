// The GUI service: start-up, the lock and the layers.
#include "services/gui/gui_i.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/event_loop_tick.h"
#include "kivo/core/kernel.h"
#include "kivo/core/record.h"
#include "pixa_addons/fs/pixa_storage_fs.h"
#include "pixa_addons/osal/pixa_osal.h"
#include "services/power/power_service/power.h"

// Set in gui_alloc as the event loop's tick, every GUI_TICK_PERIOD, so the library's timers run on
// the GUI thread.
static void gui_tick_callback(void* context) {
    (void)context;
    px_timer_handler();
}

// These three hooks hand every library allocation to the C heap that the rest of the service also
// uses.
static void* gui_px_malloc(size_t size) {
    return malloc(size);
}

static void* gui_px_realloc(void* block, size_t size) {
    return realloc(block, size);
}

static void gui_px_free(void* block) {
    free(block);
}

// Every failed library check ends in kivo_check(false). The file, line and expression are
// discarded.
static void gui_px_check_failed(const char* file, int line, const char* expression) {
    (void)file;
    (void)line;
    (void)expression;
    kivo_check(false);
}

Gui* gui_alloc(void) {
    // calloc leaves every layer root NULL, which gui_init_layers checks before filling them.
    Gui* instance = static_cast<Gui*>(calloc(1, sizeof(Gui)));
    // The power record is opened here and kept in the instance.
    instance->power = static_cast<Power*>(kivo_record_open(RECORD_POWER));

    instance->event_loop = kivo_event_loop_alloc();
    instance->input_queue = kivo_message_queue_alloc(GUI_INPUT_QUEUE_LENGTH, sizeof(InputEvent));
    // Input events posted to the queue are handled on the loop's thread by
    // gui_input_queue_callback.
    kivo_event_loop_subscribe_message_queue(
        instance->event_loop, instance->input_queue, KivoEventLoopEventIn, gui_input_queue_callback, instance);
    kivo_event_loop_tick_set(instance->event_loop, GUI_TICK_PERIOD, gui_tick_callback, instance);

    // The library takes its memory from the device heap and stops the system on misuse.
    px_set_mem_hooks(gui_px_malloc, gui_px_realloc, gui_px_free);
    px_set_check_handler(gui_px_check_failed);
    px_init(pixa_osal_get());
    pixa_storage_driver_init();
    px_tick_set_cb(kivo_get_tick);
    px_delay_set_cb(kivo_delay_ms);
    px_log_register_print_cb(gui_log_callback);

    // Both displays must exist before gui_init_layers, which reads each display's library handle.
    gui_init_front(&instance->displays[GuiDisplayIdFront]);
    gui_init_back(&instance->displays[GuiDisplayIdBack]);
    gui_init_layers(instance);

    // The record is published only after displays and layers are built.
    kivo_record_create(RECORD_GUI, instance);
    return instance;
}

// Thread entry: it builds the instance and then runs the event loop on this thread, returning 0
// only if the loop returns.
int32_t gui_srv(void* arg) {
    (void)arg;
    Gui* instance = gui_alloc();
    kivo_event_loop_run(instance->event_loop);
    return 0;
}

// This takes the library's own lock. The GUI thread holds the same lock while it routes input, so
// input callbacks must not call gui_lock.
void gui_lock(Gui* instance) {
    kivo_assert(instance);
    px_lock();
}

void gui_unlock(Gui* instance) {
    kivo_assert(instance);
    px_unlock();
}

// The system, top and bottom layers map to the library's display layers, and the main layer maps
// to the active screen. An unknown layer id crashes.
PxObj* gui_get_layer_root(GuiDisplay* display, GuiLayerId layer_id, GuiDisplayId display_id) {
    PxObj* root = NULL;
    switch(layer_id) {
    case GuiLayerIdSystem:
        root = px_display_get_layer_sys(display->display);
        break;
    case GuiLayerIdTop:
        root = px_display_get_layer_top(display->display);
        break;
    case GuiLayerIdMain:
        root = px_display_get_screen_active(display->display);
        if(display_id == GuiDisplayIdBack) {
            PxObj* screen = root;
            // On the back display the main root is a child of the active screen, full height and
            // GUI_BACK_MAIN_INSET columns narrower. For example, a width of W leaves W - 12.
            root = px_obj_create(screen);
            px_obj_set_size(
                root,
                px_display_get_horizontal_resolution(display->display) - GUI_BACK_MAIN_INSET,
                px_display_get_vertical_resolution(display->display));
        }
        break;
    case GuiLayerIdBottom:
        root = px_display_get_layer_bottom(display->display);
        break;
    default:
        kivo_crash(NULL);
    }
    // Scrolling is removed from every root.
    px_obj_remove_flag(root, PxObjFlagScrollable);
    return root;
}

void gui_init_layers(Gui* instance) {
    // Layers 0 to 3 and both displays each get a root. A second call stops at the check because
    // the slots are already filled.
    for(uint32_t layer_id = GuiLayerIdSystem; layer_id <= GuiLayerIdBottom; layer_id++) {
        GuiLayer* layer = &instance->layers[layer_id];
        for(uint32_t display_id = GuiDisplayIdFront; display_id < GuiDisplayIdMax; display_id++) {
            kivo_check(layer->root_objs[display_id] == NULL);
            layer->root_objs[display_id] = gui_get_layer_root(
                &instance->displays[display_id],
                static_cast<GuiLayerId>(layer_id),
                static_cast<GuiDisplayId>(display_id));
        }
        layer->input_list = NULL;
    }
}

GuiLayer* gui_get_layer(Gui* instance, GuiLayerId layer_id) {
    kivo_assert(instance);
    kivo_assert(layer_id <= GuiLayerIdBottom);
    return &instance->layers[layer_id];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    kivo_assert(layer);
    kivo_assert(display_id <= GuiDisplayIdBack);
    // The root is a plain library object cast for use as a parent. gui_layer_feed_input looks only
    // at its widget children.
    return reinterpret_cast<Widget*>(layer->root_objs[display_id]);
}

const uint8_t* gui_display_get_frame_buffer(Gui* instance, GuiDisplayId display_id) {
    kivo_assert(instance);
    kivo_assert(display_id <= GuiDisplayIdBack);
    // The library renders straight into this buffer, so it holds the whole current frame.
    return instance->displays[display_id].draw_buffer;
}
