// Host time to render and flush a full 160 x 80 L8 frame, a full 72 x 16 RGB888
// frame, and a partial update (a label and a bar change), with screens laid out like
// the updater's install screen.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "data/test_font.h"
#include "pixa.h"

namespace {

struct Sink {
    std::vector<uint8_t> frame;
};

// Copies the whole frame whatever area is passed, since the direct render mode set in make_screen
// keeps the full picture in the draw buffer, then reports the flush finished; the copy stands in
// for a display driver's transfer.
void flush(PxDisplay* d, const PxArea*, uint8_t* px_map) {
    Sink* sink = (Sink*)px_display_get_user_data(d);
    memcpy(sink->frame.data(), px_map, sink->frame.size());
    px_display_flush_ready(d);
}

const uint8_t kChipData[] = {0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x2a, 0x80, 0x7f, 0xc0,
                             0xc0, 0x60, 0x4e, 0x40, 0xce, 0x60, 0x4e, 0x40, 0xce, 0x60, 0x40, 0x40,
                             0x7f, 0xc0, 0x2a, 0x80, 0x00, 0x00, 0x00, 0x00};
const PxImageDsc kChip = {{PX_IMAGE_MAGIC, PxColorFormatI1, 0, 12, 12, 2, 0}, sizeof(kChipData), kChipData};

// Holds a display with its draw buffer and sink, plus the objects the partial update changes;
// status is nullptr on front screens.
struct Screen {
    PxDisplay* display;
    Sink sink;
    std::vector<uint8_t> buf;
    PxObj* percent;
    PxObj* bar;
    PxObj* status;
};

// The gap goes into row padding for a column and column padding for a row, so it always spaces
// children along the flow direction.
PxObj* flex(PxObj* parent, PxFlexFlow flow, int32_t gap) {
    PxObj* obj = px_obj_create(parent);
    px_obj_set_flex_flow(obj, flow);
    if (flow == PxFlexFlowColumn) {
        px_obj_set_style_pad_row(obj, gap, 0);
    } else {
        px_obj_set_style_pad_column(obj, gap, 0);
    }
    return obj;
}

PxObj* label(PxObj* parent, const char* text) {
    PxObj* l = px_label_create(parent);
    px_label_set_text(l, text);
    return l;
}

// Buffer bytes are one per pixel for L8 and three otherwise: 160 x 80 L8 gives 12,800, 72 x 16
// RGB888 gives 3,456. The sink frame gets the same size, which the memcpy in flush relies on.
void make_screen(Screen* s, int w, int h, PxColorFormat cf, bool back) {
    s->buf.assign((size_t)w * h * (cf == PxColorFormatL8 ? 1 : 3), 0);
    s->sink.frame.assign(s->buf.size(), 0);
    s->display = px_display_create(w, h);
    px_display_set_color_format(s->display, cf);
    px_display_set_buffers(s->display, s->buf.data(), nullptr, (uint32_t)s->buf.size(), PxRenderModeDirect);
    px_display_set_user_data(s->display, &s->sink);
    px_display_set_flush_cb(s->display, flush);
    PxObj* scr = px_display_get_screen_active(s->display);
    px_obj_set_style_bg_opa(scr, 255, 0);
    px_obj_set_style_bg_color(scr, px_color_black(), 0);
    px_obj_set_style_text_color(scr, px_color_white(), 0);
    PxObj* root = px_obj_create(scr);
    // On the back layout the root is 12 pixels narrower than the screen and gets wider gaps, side
    // padding, the image and a status label.
    px_obj_set_size(root, back ? w - 12 : w, h);
    PxObj* column = flex(root, PxFlexFlowColumn, back ? 6 : 2);
    px_obj_set_size(column, PX_PCT(100), PX_PCT(100));
    px_obj_set_flex_align(column, PxFlexAlignCenter, PxFlexAlignStart, PxFlexAlignStart);
    px_obj_set_style_pad_hor(column, back ? 4 : 0, 0);
    PxObj* row = flex(column, PxFlexFlowRow, 5);
    px_obj_set_size(row, PX_PCT(100), PX_SIZE_CONTENT);
    px_obj_set_flex_align(row, PxFlexAlignStart, PxFlexAlignCenter, PxFlexAlignStart);
    if (back) px_image_set_src(px_image_create(row), &kChip);
    label(row, "INSTALLING");
    s->percent = label(row, "(0%)");
    PxObj* track = px_bar_create(column);
    px_obj_set_size(track, PX_PCT(100), back ? 8 : 4);
    // The back track is white at opacity 51 of 255; the front one is opaque grey with a green
    // horizontal gradient on the indicator.
    px_obj_set_style_bg_opa(track, back ? 51 : 255, 0);
    px_obj_set_style_bg_color(track, back ? px_color_white() : px_color_hex(0x333333), 0);
    px_obj_set_style_radius(track, 3, 0);
    px_obj_set_style_bg_opa(track, 255, PX_PART_INDICATOR);
    px_obj_set_style_radius(track, 3, PX_PART_INDICATOR);
    if (!back) {
        px_obj_set_style_bg_color(track, px_color_hex(0x104224), PX_PART_INDICATOR);
        px_obj_set_style_bg_grad_color(track, px_color_hex(0x16a34a), PX_PART_INDICATOR);
        px_obj_set_style_bg_grad_dir(track, PxGradDirHor, PX_PART_INDICATOR);
    }
    s->bar = track;
    s->status = back ? label(column, "FIRMWARE WRITE") : nullptr;
    if (s->status != nullptr) px_obj_set_style_text_color(s->status, px_color_hex(0x777777), 0);
    // One refresh draws the whole screen before any timing, so the loops start from a drawn state.
    px_display_refresh_now(s->display);
}

void full_frame(benchmark::State& state, int w, int h, PxColorFormat cf, bool back) {
    px_init(nullptr);
    px_set_default_font(test_font());
    Screen s;
    make_screen(&s, w, h, cf, back);
    // Area corners are inclusive, hence w - 1 and h - 1.
    PxArea all{0, 0, w - 1, h - 1};
    for (auto _ : state) {
        // Invalidating every pixel makes each refresh redraw the full frame instead of finding
        // nothing changed.
        px_display_invalidate_area(s.display, &all);
        px_display_refresh_now(s.display);
        benchmark::DoNotOptimize(s.sink.frame.data());
    }
    // Read before px_deinit, while the library still holds both the screen and its objects.
    state.counters["library_bytes"] = (double)px_mem_used();
    px_deinit();
}

void BM_FullFrameBack160x80L8(benchmark::State& state) { full_frame(state, 160, 80, PxColorFormatL8, true); }
void BM_FullFrameFront72x16Rgb888(benchmark::State& state) {
    full_frame(state, 72, 16, PxColorFormatRgb888, false);
}

// A progress report: the percentage label and the bar change on both displays.
void BM_PartialUpdateLabelAndBar(benchmark::State& state) {
    px_init(nullptr);
    px_set_default_font(test_font());
    Screen back, front;
    make_screen(&back, 160, 80, PxColorFormatL8, true);
    make_screen(&front, 72, 16, PxColorFormatRgb888, false);
    uint32_t percent = 0;
    uint32_t pixels = 0;
    for (auto _ : state) {
        // Cycles 1 to 100 and then back to 0, so each iteration changes both the label text and
        // the bar value.
        percent = (percent + 1) % 101;
        char text[16];
        // Sixteen bytes hold the longest text, "(100%)", with room to spare.
        snprintf(text, sizeof(text), "(%u%%)", percent);
        for (Screen* s : {&back, &front}) {
            px_label_set_text(s->percent, text);
            px_bar_set_value(s->bar, (int32_t)percent);
            px_display_refresh_now(s->display);
            // Adds the pixels drawn on both displays. The kAvgIterations counter below divides
            // this total by the iteration count, giving pixels per update for the two screens
            // together.
            pixels += px_display_get_refresh_stats(s->display)->pixels_drawn;
        }
    }
    state.counters["pixels_per_update"] = benchmark::Counter((double)pixels, benchmark::Counter::kAvgIterations);
    px_deinit();
}

BENCHMARK(BM_FullFrameBack160x80L8);
BENCHMARK(BM_FullFrameFront72x16Rgb888);
BENCHMARK(BM_PartialUpdateLabelAndBar);

}  // namespace

BENCHMARK_MAIN();
