/*
 * Shows the front display's draw buffer, described in place as an RGB888 image and stretched by
 * DISPLAY_MIRROR_SCALE without antialiasing. The constructor opens the GUI record to find the
 * front display and registers a refresh-ready callback on that display. The destructor removes the
 * callback and closes the record, so the two must stay paired.
 */
#include "services/gui/modules/display_mirror.h"

#include "kivo/core/check.h"
#include "kivo/core/record.h"
#include "services/gui/gui_i.h"
#include "services/gui/modules/module_classes.h"

struct DisplayMirror {
    Widget base;
    PxDisplay* display;
    PxObj* mirror_image;
    PxImageDsc mirror_image_dsc;
    // Counts refresh-ready events. Its parity decides which refreshes redraw the mirror.
    uint32_t refresh_count;
};

static void display_mirror_refresh_ready(PxEvent* event) {
    DisplayMirror* instance = static_cast<DisplayMirror*>(px_event_get_user_data(event));
    // The mirror redraws when the count before the increment is even. Events 1, 3 and 5 (counts 0,
    // 2, 4) invalidate it, while events 2 and 4 are skipped. On wrap the count goes from
    // 4294967295 (odd) to 0 (even), so the alternation carries on.
    const uint32_t before = instance->refresh_count++;
    if((before % 2U) == 0) px_obj_invalidate(instance->mirror_image);
}

static void display_mirror_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    DisplayMirror* instance = reinterpret_cast<DisplayMirror*>(obj);
    instance->mirror_image = px_image_create(obj);

    Gui* gui = static_cast<Gui*>(kivo_record_open(RECORD_GUI));
    GuiDisplay* front = &gui->displays[GuiDisplayIdFront];
    instance->display = front->display;
    instance->mirror_image_dsc.header.magic = PX_IMAGE_MAGIC;
    instance->mirror_image_dsc.header.cf = PxColorFormatRgb888;
    instance->mirror_image_dsc.header.w = GUI_FRONT_WIDTH;
    instance->mirror_image_dsc.header.h = GUI_FRONT_HEIGHT;
    // Three bytes per pixel, so a row is the width times 3 bytes. The data pointer is the front
    // display's draw buffer itself.
    instance->mirror_image_dsc.header.stride = GUI_FRONT_WIDTH * 3;
    instance->mirror_image_dsc.data_size = GUI_FRONT_BUFFER_SIZE;
    instance->mirror_image_dsc.data = front->draw_buffer;

    px_image_set_src(instance->mirror_image, &instance->mirror_image_dsc);
    px_obj_set_size(
        instance->mirror_image, GUI_FRONT_WIDTH * DISPLAY_MIRROR_SCALE, GUI_FRONT_HEIGHT * DISPLAY_MIRROR_SCALE);
    px_obj_center(instance->mirror_image);
    px_image_set_inner_align(instance->mirror_image, PxImageAlignStretch);
    // With antialiasing off, each source pixel is drawn as a sharp square of DISPLAY_MIRROR_SCALE
    // by DISPLAY_MIRROR_SCALE pixels.
    px_image_set_antialias(instance->mirror_image, false);

    px_display_add_event_cb(instance->display, display_mirror_refresh_ready, PxEventRefreshReady, instance);
}

static void display_mirror_destructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    DisplayMirror* instance = reinterpret_cast<DisplayMirror*>(obj);
    // Removed before the record is closed, so no refresh event reaches a mirror that is being
    // destroyed.
    px_display_remove_event_cb_with_user_data(instance->display, display_mirror_refresh_ready, instance);
    kivo_record_close(RECORD_GUI);
}

const PxClass display_mirror_class = {
    "widget-display-mirror", &widget_class, sizeof(DisplayMirror), PX_PCT(100), PX_PCT(100), false,
    display_mirror_constructor, display_mirror_destructor, NULL, NULL, NULL,
};

DisplayMirror* display_mirror_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<DisplayMirror*>(px_obj_create_of(&display_mirror_class, &parent->base));
}

Widget* display_mirror_get_base(DisplayMirror* instance) {
    kivo_assert(instance);
    return &instance->base;
}
