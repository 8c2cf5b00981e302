// The two displays: a full-frame buffer each, direct rendering, the themes, and the
// flushes that hand whole frames to the display services.
#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/record.h"
#include "pixa_addons/themes/pixa_themes.h"
#include "services/back_display/back_display.h"
#include "services/front_display/front_display.h"
#include "services/gui/gui_i.h"

// The GuiDisplay comes from the user data set at init. The library must flush the single buffer it
// was given, which the assert enforces.
static GuiDisplay* gui_display_of(PxDisplay* display, uint8_t* px_map) {
    GuiDisplay* gui_display = static_cast<GuiDisplay*>(px_display_get_user_data(display));
    kivo_assert(gui_display);
    kivo_assert(px_map == gui_display->draw_buffer);
    return gui_display;
}

// The area is ignored: in direct mode the buffer holds the whole frame, so all of it goes to the
// front display service before the library is told the flush is done.
void gui_flush_front_callback(PxDisplay* display, const PxArea* area, uint8_t* px_map) {
    (void)area;
    GuiDisplay* gui_display = gui_display_of(display, px_map);
    front_display_draw(static_cast<FrontDisplaySrv*>(gui_display->driver), gui_display->draw_buffer);
    px_display_flush_ready(display);
}

// This works like the front flush, but hands the full L8 frame to the back display service.
void gui_flush_back_callback(PxDisplay* display, const PxArea* area, uint8_t* px_map) {
    (void)area;
    GuiDisplay* gui_display = gui_display_of(display, px_map);
    back_display_draw(static_cast<BackDisplaySrv*>(gui_display->driver), gui_display->draw_buffer);
    px_display_flush_ready(display);
}

void gui_init_front(GuiDisplay* gui_display) {
    // 72 * 16 * 3 = 3456 bytes of RGB888, with no second buffer.
    gui_display->draw_buffer = static_cast<uint8_t*>(malloc(GUI_FRONT_BUFFER_SIZE));
    gui_display->display = px_display_create(GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT);
    // The front display record is opened and stored as this display's driver.
    gui_display->driver = kivo_record_open(RECORD_FRONT_DISPLAY);
    px_display_set_user_data(gui_display->display, gui_display);
    px_display_set_flush_cb(gui_display->display, gui_flush_front_callback);
    px_display_set_color_format(gui_display->display, PxColorFormatRgb888);
    px_display_set_buffers(
        gui_display->display, gui_display->draw_buffer, NULL, GUI_FRONT_BUFFER_SIZE, PxRenderModeDirect);
    px_display_set_theme(gui_display->display, pixa_theme_front_alloc(gui_display->display));
}

void gui_init_back(GuiDisplay* gui_display) {
    const int32_t width = static_cast<int32_t>(back_display_get_width());
    const int32_t height = static_cast<int32_t>(back_display_get_height());
    // One byte per pixel for L8, so the buffer holds width * height bytes.
    const uint32_t size = static_cast<uint32_t>(width * height);
    gui_display->draw_buffer = static_cast<uint8_t*>(malloc(size));
    gui_display->display = px_display_create(width, height);
    gui_display->driver = kivo_record_open(RECORD_BACK_DISPLAY);
    px_display_set_user_data(gui_display->display, gui_display);
    px_display_set_flush_cb(gui_display->display, gui_flush_back_callback);
    px_display_set_color_format(gui_display->display, PxColorFormatL8);
    px_display_set_buffers(gui_display->display, gui_display->draw_buffer, NULL, size, PxRenderModeDirect);
    px_display_set_theme(gui_display->display, pixa_theme_back_alloc(gui_display->display));
}
