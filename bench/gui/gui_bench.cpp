// Host cost of the GUI's frames on the simulated device, with both display services
// and panel models: a whole back frame (160 x 80 L8) and a whole front frame (72 x 16
// RGB888) rendered and flushed, and a typical partial update (a label and a progress
// bar change on both displays). Counters: host microseconds per frame, and the
// device heap the updater-like screens take (the library's objects and all of it).
#include <benchmark/benchmark.h>

#include <chrono>

#include "../../tests/gui/gui_run.h"
#include "kivo/core/memmgr.h"
#include "services/gui/modules/flex_layout.h"
#include "services/gui/modules/image.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/progress_bar.h"

namespace {

// Handles to the four widgets that set_progress changes: a status label and a bar on the back
// display, a percent label and a bar on the front display.
struct Screens {
    Label* back_status;
    ProgressBar* back_bar;
    Label* front_percent;
    ProgressBar* front_bar;
};

// Both screen trees hang from the main layer's root widget of their display.
Widget* root_of(Gui* gui, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display);
}

// Builds a centred column on the back display (icon, title, small status label, 6-pixel bar) and a
// row on the front display (percent label, 4-pixel bar); run_frames calls it with the GUI locked.
Screens build_screens(Gui* gui) {
    Screens s{};
    FlexLayout* column = flex_layout_alloc(root_of(gui, GuiDisplayIdBack), FlexLayoutTypeColumn);
    flex_layout_set_spacing(column, 4);
    flex_layout_set_align(column, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    widget_set_padding(flex_layout_get_base(column), 8, 8, 0, 0);
    Image* icon = image_alloc(flex_layout_get_base(column));
    widget_set_size_content(image_get_base(icon));
    image_set_source(icon, "/ext/apps_assets/shared/images/missing.bin");
    Label* title = label_alloc(flex_layout_get_base(column));
    widget_set_size_content(label_get_base(title));
    label_set_text(title, "Installing");
    s.back_status = label_alloc(flex_layout_get_base(column));
    widget_set_size_content(label_get_base(s.back_status));
    label_set_text_font_size(s.back_status, LabelFontSizeSmall);
    s.back_bar = progress_bar_alloc(flex_layout_get_base(column));
    widget_set_height(progress_bar_get_base(s.back_bar), 6);

    FlexLayout* row = flex_layout_alloc(root_of(gui, GuiDisplayIdFront), FlexLayoutTypeRow);
    flex_layout_set_spacing(row, 2);
    flex_layout_set_align(row, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    s.front_percent = label_alloc(flex_layout_get_base(row));
    widget_set_size_content(label_get_base(s.front_percent));
    s.front_bar = progress_bar_alloc(flex_layout_get_base(row));
    widget_set_height(progress_bar_get_base(s.front_bar), 4);
    // A grow factor of 1 gives the front bar whatever width the percent label leaves in the row.
    px_obj_set_flex_grow(&progress_bar_get_base(s.front_bar)->base, 1);
    return s;
}

// "%%" prints a literal percent sign, so 42 becomes "Firmware 42%" on the back display and "42%"
// on the front one.
void set_progress(const Screens& s, int percent) {
    label_set_text_fmt(s.back_status, "Firmware %d%%", percent);
    progress_bar_set_value(s.back_bar, percent);
    label_set_text_fmt(s.front_percent, "%d%%", percent);
    progress_bar_set_value(s.front_bar, percent);
}

enum Kind { FullBack, FullFront, Partial };

// Each benchmark iteration starts the GUI on a card folder, builds the screens, records their heap
// use, then times `frames` frames of the chosen kind; range(0) is the frame count.
void run_frames(benchmark::State& state, Kind kind) {
    const int frames = static_cast<int>(state.range(0));
    TestDir dir;
    double host_s = 0;
    size_t library_bytes = 0;
    size_t screen_heap_bytes = 0;
    for(auto _ : state) {
        gui_run(dir.path() / "card", [&](Gui* gui) {
            gui_settle(50);
            // The lock is held through building the screens, the first refresh and the whole timed
            // loop.
            gui_lock(gui);
            const size_t px_before = px_mem_used();
            // Taken before the screens exist, so screen_heap_bytes is the drop in free device heap
            // across building them and drawing them once.
            const size_t heap_before = memmgr_get_free_heap();
            const Screens screens = build_screens(gui);
            set_progress(screens, 0);
            PxDisplay* back = gui->displays[GuiDisplayIdBack].display;
            PxDisplay* front = gui->displays[GuiDisplayIdFront].display;
            // The first full draw happens here, outside the timed loop, and its allocations count
            // toward both heap counters.
            px_display_refresh_now(back);
            px_display_refresh_now(front);
            // All the library memory in use at this point, including what the GUI held before the
            // screens were built.
            library_bytes = px_mem_used();
            screen_heap_bytes = heap_before - memmgr_get_free_heap();
            (void)px_before;
            // The corners cover 160 x 80 pixels on the back display and 72 x 16 on the front.
            const PxArea back_all{0, 0, 159, 79};
            const PxArea front_all{0, 0, 71, 15};
            const auto start = std::chrono::steady_clock::now();
            for(int n = 0; n < frames; n++) {
                switch(kind) {
                case FullBack:
                    // Invalidating the whole area makes the refresh redraw every pixel even though
                    // nothing changed.
                    px_display_invalidate_area(back, &back_all);
                    px_display_refresh_now(back);
                    break;
                case FullFront:
                    px_display_invalidate_area(front, &front_all);
                    px_display_refresh_now(front);
                    break;
                case Partial:
                    // n % 101 cycles through 0..100; n = 150 gives 49. At n = 0 the value equals
                    // the one set during setup.
                    set_progress(screens, n % 101);
                    px_display_refresh_now(back);
                    px_display_refresh_now(front);
                    break;
                }
            }
            // The start time is taken after setup, so only the frames count; the total accumulates
            // across iterations.
            host_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            gui_unlock(gui);
        });
    }
    // Averaged over every timed frame: 200 frames times 3 iterations gives 600.
    state.counters["host_us_per_frame"] = host_s * 1e6 / (double(frames) * double(state.iterations()));
    // The heap counters keep the last iteration's values, because each run overwrites them.
    state.counters["library_heap_bytes"] = double(library_bytes);
    state.counters["screens_heap_bytes"] = double(screen_heap_bytes);
}

void BM_GuiFullBackFrame(benchmark::State& state) {
    run_frames(state, FullBack);
}
void BM_GuiFullFrontFrame(benchmark::State& state) {
    run_frames(state, FullFront);
}
void BM_GuiPartialUpdate(benchmark::State& state) {
    run_frames(state, Partial);
}

// Each case runs 200 frames per iteration, for three iterations.
BENCHMARK(BM_GuiFullBackFrame)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiFullFrontFrame)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiPartialUpdate)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
