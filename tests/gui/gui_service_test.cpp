// The GUI service on the simulated device: layer roots, input routing through the
// layers and widget children, the library's log lines, the themes' scrollbars.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_run.h"
#include "kivo/core/message_queue.h"
#include "pixa_addons/osal/pixa_osal.h"
#include "services/gui/modules/module_classes.h"
#include "services/gui/modules/widget.h"

namespace {

// Each test gets a fresh TestDir, and gui_run creates the card's ext/ and bkp/ under dir/card, so
// no test sees another's files.
class GuiServiceTest : public ::testing::Test {
protected:
    TestDir dir;
};

// The main layer's two roots differ. The back root is a 148 by 80 child placed at the origin of
// the back display's active screen. The front root is the front display's active screen itself, 72
// by 16. The other three layers use each display's own sys, top and bottom layers.
TEST_F(GuiServiceTest, LayerRootsAndTheBackMainRoot) {
    const auto run = gui_run(dir.path() / "card", [](Gui* gui) {
        gui_locked(gui, [&] {
            GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
            PxObj* back = &gui_layer_get_root_widget(main, GuiDisplayIdBack)->base;
            PxObj* front = &gui_layer_get_root_widget(main, GuiDisplayIdFront)->base;
            // The layout is updated before the sizes are read, so the getters return computed
            // values and not pending ones.
            px_obj_update_layout(back);
            EXPECT_EQ(px_obj_get_width(back), 148);
            EXPECT_EQ(px_obj_get_height(back), 80);
            EXPECT_EQ(px_obj_get_x(back), 0);
            EXPECT_EQ(px_obj_get_y(back), 0);
            PxDisplay* back_display = gui->displays[GuiDisplayIdBack].display;
            // On the back display the root's parent is the active screen. On the front display
            // (next check) the root and the screen are the same object.
            EXPECT_EQ(px_obj_get_parent(back), px_display_get_screen_active(back_display));
            EXPECT_EQ(front, px_display_get_screen_active(gui->displays[GuiDisplayIdFront].display));
            px_obj_update_layout(front);
            EXPECT_EQ(px_obj_get_width(front), 72);
            EXPECT_EQ(px_obj_get_height(front), 16);

            // This table is indexed by layer, then display. Only the main-layer entries are not
            // taken from the display, so they are filled in after the loop.
            const PxObj* expected[GuiLayerIdMax][GuiDisplayIdMax];
            for(int d = 0; d < GuiDisplayIdMax; d++) {
                PxDisplay* display = gui->displays[d].display;
                expected[GuiLayerIdSystem][d] = px_display_get_layer_sys(display);
                expected[GuiLayerIdTop][d] = px_display_get_layer_top(display);
                expected[GuiLayerIdBottom][d] = px_display_get_layer_bottom(display);
            }
            expected[GuiLayerIdMain][GuiDisplayIdFront] = front;
            expected[GuiLayerIdMain][GuiDisplayIdBack] = back;
            for(int l = 0; l < GuiLayerIdMax; l++) {
                for(int d = 0; d < GuiDisplayIdMax; d++) {
                    PxObj* root = &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerId(l)), GuiDisplayId(d))->base;
                    EXPECT_EQ(root, expected[l][d]) << l << " " << d;
                    // No layer root may be scrollable, whichever layer or display it belongs to.
                    EXPECT_FALSE(px_obj_has_flag(root, PxObjFlagScrollable)) << l << " " << d;
                }
            }
            // The formats match what the panels receive: colour on the front matrix and grey
            // levels on the back glass.
            EXPECT_EQ(px_display_get_color_format(gui->displays[GuiDisplayIdFront].display), PxColorFormatRgb888);
            EXPECT_EQ(px_display_get_color_format(back_display), PxColorFormatL8);
        });
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// A record of who saw an event, in order.
std::vector<std::string>* seen_log;

// The name is what a callback appends to the seen log. The consume flag is what that callback
// returns.
struct Consumer {
    const char* name;
    bool consume;
};

// The widget's Consumer comes from its user data, which the test sets when it allocates the
// widget. The callback writes through the global seen_log, so each test points seen_log at its own
// vector before any event arrives.
bool widget_feed(Widget* widget, const InputEvent*) {
    const Consumer* c = static_cast<const Consumer*>(px_obj_get_user_data(&widget->base));
    seen_log->push_back(c->name);
    return c->consume;
}

// Same as widget_feed, except that the Consumer comes from the context passed to
// gui_layer_add_input_callback.
bool layer_feed(const InputEvent*, void* context) {
    const Consumer* c = static_cast<const Consumer*>(context);
    seen_log->push_back(c->name);
    return c->consume;
}

// The expected field holds the callback names in the order they must be reached.
struct RoutingCase {
    const char* name;
    // Widgets: layer, display, consumes. Layer callbacks: layer, consumes.
    std::vector<std::tuple<GuiLayerId, GuiDisplayId, Consumer>> widgets;
    std::vector<std::tuple<GuiLayerId, Consumer>> callbacks;
    std::vector<std::string> expected;
};

TEST_F(GuiServiceTest, InputRoutingThroughLayersAndWidgets) {
    // Read together, the cases give the routing. Layers are tried in order: system, top, main,
    // bottom. In each layer, every child of the front root is offered the event, then every child
    // of the back root, even after one consumes. If a widget consumed, the layer's callbacks and
    // all lower layers are skipped. Otherwise every callback of the layer runs, and if any
    // consumed, the lower layers are skipped. For example, case three stops after "back" because
    // "first" consumed, so main-cb never runs.
    const std::vector<RoutingCase> cases = {
        {"system widget consumes",
         {{GuiLayerIdSystem, GuiDisplayIdBack, {"sys-w", true}}, {GuiLayerIdMain, GuiDisplayIdBack, {"main-w", true}}},
         {{GuiLayerIdSystem, {"sys-cb", true}}, {GuiLayerIdTop, {"top-cb", true}}},
         {"sys-w"}},
        {"nobody consumes: four layers, then dropped",
         {{GuiLayerIdTop, GuiDisplayIdFront, {"top-w", false}}},
         {{GuiLayerIdSystem, {"sys-cb", false}},
          {GuiLayerIdTop, {"top-cb", false}},
          {GuiLayerIdMain, {"main-cb", false}},
          {GuiLayerIdBottom, {"bottom-cb", false}}},
         {"sys-cb", "top-w", "top-cb", "main-cb", "bottom-cb"}},
        {"both children of a root are offered",
         {{GuiLayerIdMain, GuiDisplayIdFront, {"first", true}},
          {GuiLayerIdMain, GuiDisplayIdFront, {"second", false}},
          {GuiLayerIdMain, GuiDisplayIdBack, {"back", false}}},
         {{GuiLayerIdMain, {"main-cb", true}}, {GuiLayerIdBottom, {"bottom-cb", true}}},
         {"first", "second", "back"}},
        {"front root before back root; all callbacks of a layer",
         {{GuiLayerIdBottom, GuiDisplayIdBack, {"back-w", false}}, {GuiLayerIdBottom, GuiDisplayIdFront, {"front-w", false}}},
         {{GuiLayerIdBottom, {"cb1", true}}, {GuiLayerIdBottom, {"cb2", false}}},
         {"front-w", "back-w", "cb1", "cb2"}},
    };
    // Each case boots a fresh run on the same card. The Consumers live in cases, which outlives
    // every run.
    for(const RoutingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        seen_log = &seen;
        const auto run = gui_run(dir.path() / "card", [&](Gui* gui) {
            gui_locked(gui, [&] {
                for(const auto& [layer, display, consumer] : c.widgets) {
                    Widget* w = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, layer), display));
                    // The const_cast is needed because user data is a plain void pointer. The
                    // callbacks only read through it.
                    px_obj_set_user_data(&w->base, const_cast<Consumer*>(&consumer));
                    widget_set_input_feed_callback(w, widget_feed);
                }
                for(const auto& [layer, consumer] : c.callbacks) {
                    gui_layer_add_input_callback(gui_get_layer(gui, layer), layer_feed, const_cast<Consumer*>(&consumer));
                }
            });
            // The event is queued after the lock is released, so the GUI thread can take it from
            // the input queue. gui_settle then gives it 20 ms of virtual time before the run ends
            // and seen is compared.
            const InputEvent event = {InputKeyOk, InputTypeShort, 0, 1};
            ASSERT_EQ(kivo_message_queue_put(gui->input_queue, &event, 0), KivoStatusOk);
            gui_settle(20);
        });
        EXPECT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(seen, c.expected);
    }
}

// widget_input is called on p directly, so the event goes to p's own hook first and then down its
// subtree. Because p returns false, the event goes on to c. Because c returns true, g is never
// asked and the call reports the event as consumed.
TEST_F(GuiServiceTest, HiddenWidgetsAndWidgetChildren) {
    std::vector<std::string> seen;
    seen_log = &seen;
    // These are static, so their addresses stay valid while the widgets hold them as user data.
    static const Consumer hidden{"hidden", true}, parent{"parent", false}, child{"child", true}, grandchild{"grandchild", false};
    const auto run = gui_run(dir.path() / "card", [&](Gui* gui) {
        bool consumed_by_child = false;
        gui_locked(gui, [&] {
            Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack);
            Widget* h = widget_alloc(root);
            px_obj_set_user_data(&h->base, const_cast<Consumer*>(&hidden));
            widget_set_input_feed_callback(h, widget_feed);
            widget_set_visible(h, false);
            Widget* p = widget_alloc(root);
            px_obj_set_user_data(&p->base, const_cast<Consumer*>(&parent));
            widget_set_input_feed_callback(p, widget_feed);
            Widget* c = widget_alloc(p);
            px_obj_set_user_data(&c->base, const_cast<Consumer*>(&child));
            widget_set_input_feed_callback(c, widget_feed);
            Widget* g = widget_alloc(c);
            px_obj_set_user_data(&g->base, const_cast<Consumer*>(&grandchild));
            widget_set_input_feed_callback(g, widget_feed);
            const InputEvent event = {InputKeyDown, InputTypeShort, 0, 7};
            consumed_by_child = widget_input(p, &event);
        });
        EXPECT_TRUE(consumed_by_child);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    // The child consumed in its own hook, so its children were not asked.
    EXPECT_EQ(seen, (std::vector<std::string>{"parent", "child"}));
}

// A short Up or Down moves a scrollbar-enabled widget by 10 px. A long press or Ok is not consumed
// and does not move it. Traced through the steps, scroll_y goes 10, 10, 10, 20, 10, 0, 0. An Up at
// 0 is still consumed but stays at 0.
TEST_F(GuiServiceTest, ShortUpAndDownScrollAWidgetWithAScrollbarByAnEighth) {
    const auto run = gui_run(dir.path() / "card", [&](Gui* gui) {
        gui_locked(gui, [&] {
            Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack);
            Widget* list = widget_alloc(root);
            px_obj_set_flex_flow(&list->base, PxFlexFlowColumn);
            // Four 40 px rows stacked in a column give the list 160 px of content to scroll
            // through.
            for(int i = 0; i < 4; i++) widget_set_height(widget_alloc(list), 40);
            // The layout is run before any input, so the children's sizes are known when the first
            // scroll happens.
            px_obj_update_layout(&list->base);
            struct Step {
                InputKey key;
                InputType type;
                bool consumed;
                int32_t scroll_y;
            };
            // Scrollbar off (the widget's default): nothing is consumed.
            const InputEvent down = {InputKeyDown, InputTypeShort, 0, 0};
            // While the scrollbar is disabled, widget_input returns false and leaves the scroll
            // untouched.
            EXPECT_FALSE(widget_input(list, &down));
            widget_set_scrollbar_enabled(list, true);
            const Step steps[] = {
                {InputKeyDown, InputTypeShort, true, 10},
                {InputKeyDown, InputTypeLong, false, 10},
                {InputKeyOk, InputTypeShort, false, 10},
                {InputKeyDown, InputTypeShort, true, 20},
                {InputKeyUp, InputTypeShort, true, 10},
                {InputKeyUp, InputTypeShort, true, 0},
                {InputKeyUp, InputTypeShort, true, 0},
            };
            for(const Step& s : steps) {
                const InputEvent e = {s.key, s.type, 0, 0};
                EXPECT_EQ(widget_input(list, &e), s.consumed);
                EXPECT_EQ(px_obj_get_scroll_y(&list->base), s.scroll_y);
            }
        });
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// Both px_log, which formats printf-style, and direct calls to gui_log_callback end up as log
// lines tagged Gui. A trailing newline from the library is dropped and the logger adds its own
// CRLF, so no line ends twice (last check). The User level comes out as D, which is why the run
// uses the debug log level.
TEST_F(GuiServiceTest, LibraryLogLinesLoseTheirLineEnd) {
    GuiRunOptions options;
    options.log_level = KivoLogLevelDebug;
    const auto run = gui_run(dir.path() / "card", [&](Gui* gui) {
        gui_locked(gui, [&] {
            px_log(PxLogLevelWarn, "image %s not decodable", "x.bin");
            gui_log_callback(PxLogLevelError, "broken\n");
            gui_log_callback(PxLogLevelUser, "user line\n");
            // An empty message still gives one empty tagged line, as the fourth check shows.
            gui_log_callback(PxLogLevelWarn, "");
        });
    }, options);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.log.find("[W][Gui] \x1b[0mimage x.bin not decodable\r\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("[E][Gui] \x1b[0mbroken\r\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("[D][Gui] \x1b[0muser line\r\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("[W][Gui] \x1b[0m\r\n"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("not decodable\n\r\n"), std::string::npos);
}

// Scrollbar styles depend on the theme. A back widget gets a 3 px opaque bar. A front widget keeps
// the part's defaults: transparent and 100% wide. A plain library object made on the front root
// gets an opaque bar of width 0.
TEST_F(GuiServiceTest, ScrollbarStylePerTheme) {
    const auto run = gui_run(dir.path() / "card", [&](Gui* gui) {
        gui_locked(gui, [&] {
            GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
            Widget* front = widget_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
            Widget* back = widget_alloc(gui_layer_get_root_widget(main, GuiDisplayIdBack));
            // The front widget has no scrollbar style: the part keeps the defaults.
            EXPECT_EQ(px_obj_get_style_bg_opa(&front->base, PxPartScrollbar), 0);
            EXPECT_EQ(px_obj_get_style_width(&front->base, PxPartScrollbar), PX_PCT(100));
            EXPECT_EQ(px_obj_get_style_width(&back->base, PxPartScrollbar), 3);
            EXPECT_EQ(px_obj_get_style_bg_opa(&back->base, PxPartScrollbar), 255);
            // A plain library object gets the scrollbar style on both displays (width 0 on the front).
            PxObj* plain = px_obj_create(&gui_layer_get_root_widget(main, GuiDisplayIdFront)->base);
            EXPECT_EQ(px_obj_get_style_bg_opa(plain, PxPartScrollbar), 255);
            EXPECT_EQ(px_obj_get_style_width(plain, PxPartScrollbar), 0);
        });
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// After 40 ms of warm-up, refreshes of the back display are counted over 160 ms. At one refresh
// per 16 ms that gives 10, and the range 9 to 11 allows for where the counting window falls
// against the 8 ms tick.
TEST_F(GuiServiceTest, TheRenderThreadRunsAboveTheServicesAndTheTickDrivesTheRefresh) {
    const auto run = gui_run(dir.path() / "card", [&](Gui* gui) {
        PxDisplay* back = gui->displays[GuiDisplayIdBack].display;
        gui_settle(40);
        // The stats are read under the GUI lock because the render thread updates them.
        gui_lock(gui);
        const uint32_t before = px_display_get_refresh_stats(back)->refreshes;
        gui_unlock(gui);
        gui_settle(160);
        gui_lock(gui);
        const uint32_t after = px_display_get_refresh_stats(back)->refreshes;
        gui_unlock(gui);
        // One refresh per 16 ms, run from the 8 ms tick.
        EXPECT_GE(after - before, 9u);
        EXPECT_LE(after - before, 11u);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    // The priority map is a global table, so it can still be checked after the run has ended.
    EXPECT_EQ(pixa_osal_prio_map[PxThreadPrioHigh], KivoThreadPriorityHigh);
}

} // namespace
