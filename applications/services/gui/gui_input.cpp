// Input routing: each event goes through the layers from the system layer down,
// first to the widgets under the layer's roots, then to the layer's callbacks,
// until a layer consumes it.
#include <stdlib.h>

#include "kivo/core/check.h"
#include "services/gui/gui_i.h"
#include "services/gui/modules/module_classes.h"
#include "services/gui/modules/widget.h"

// Every widget child of the layer's roots on both displays gets the event, even after one consumes
// it. The result is true if any of them did, and non-widget children are skipped.
bool gui_layer_feed_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(uint32_t display_id = GuiDisplayIdFront; display_id < GuiDisplayIdMax; display_id++) {
        PxObj* root = layer->root_objs[display_id];
        const uint32_t count = px_obj_get_child_count(root);
        for(uint32_t i = 0; i < count; i++) {
            PxObj* child = px_obj_get_child(root, static_cast<int32_t>(i));
            if(!px_obj_has_class(child, &widget_class)) continue;
            if(widget_input(reinterpret_cast<Widget*>(child), event)) consumed = true;
        }
    }
    return consumed;
}

// Every callback runs in list order, even after one consumes the event.
bool gui_layer_feed_user_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(GuiInputItem* item = layer->input_list; item != NULL; item = item->next) {
        if(item->callback(event, item->context)) consumed = true;
    }
    return consumed;
}

void gui_input_queue_callback(KivoEventLoopObject* object, void* context) {
    kivo_check(context);
    Gui* instance = static_cast<Gui*>(context);
    kivo_check(object == reinterpret_cast<KivoEventLoopObject*>(instance->input_queue));

    // The lock covers the whole batch, so callbacks and widgets run with it held.
    px_lock();
    InputEvent event;
    // The queue is drained without waiting. Each event visits layers from system (0) down to
    // bottom (3), widgets before callbacks, and the first layer that consumes it stops the rest.
    while(kivo_message_queue_get(instance->input_queue, &event, 0) == KivoStatusOk) {
        for(uint32_t layer_id = GuiLayerIdSystem; layer_id <= GuiLayerIdBottom; layer_id++) {
            GuiLayer* layer = &instance->layers[layer_id];
            if(gui_layer_feed_input(layer, &event)) break;
            if(gui_layer_feed_user_input(layer, &event)) break;
        }
    }
    px_unlock();
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    kivo_assert(layer);
    kivo_assert(callback);
    GuiInputItem* item = static_cast<GuiInputItem*>(malloc(sizeof(GuiInputItem)));
    item->callback = callback;
    item->context = context;
    // The item is appended at the tail, so calls follow the order of addition. Duplicates are
    // kept.
    GuiInputItem** link = &layer->input_list;
    while(*link != NULL) link = &(*link)->next;
    *link = item;
}

bool gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    kivo_assert(layer);
    for(GuiInputItem** link = &layer->input_list; *link != NULL; link = &(*link)->next) {
        // Only the callback is compared, not the context, so the first item with that function is
        // removed whatever its context.
        if((*link)->callback == callback) {
            GuiInputItem* item = *link;
            *link = item->next;
            free(item);
            return true;
        }
    }
    return false;
}
