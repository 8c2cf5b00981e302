// Host time of one decoded display frame of the two spinner sizes: a 16 x 16 Gray4 and
// an 8 x 8 RGB888 animation, run-length encoded, and a full back-display-sized Gray4
// frame (160 x 80) raw and encoded.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "anim_encode.h"
#include "anim_file/anim_file.h"

namespace {

// Builds eight frames of vertical gray stripes, each four columns wide and shifted three columns
// per frame, so runs are long and run-length encoding has something to compress.
std::vector<uint8_t> make_file(int w, int h, anim_tool::ColorFormat format, anim_tool::RleMode rle) {
    anim_tool::Animation a;
    a.width = w;
    a.height = h;
    a.format = format;
    a.rle = rle;
    for(int n = 0; n < 8; n++) {
        anim_tool::Frame f;
        for(int i = 0; i < w * h; i++) {
            // For example, in frame 0 columns 0 to 3 give (0..3)/4 = 0, so 20, and columns 4 to 7
            // give 1, so 200; in frame 1 column 1 gives (1+3)/4 = 1, so 200.
            const uint8_t v = (uint8_t)(((i % w) + n * 3) / 4 % 2 ? 200 : 20); // stripes: runs
            f.rgb.insert(f.rgb.end(), {v, v, v});
        }
        a.frames.push_back(f);
    }
    std::vector<uint8_t> file;
    std::string error;
    anim_tool::encode(a, &file, &error);
    return file;
}

void decode(benchmark::State& state, int w, int h, anim_tool::ColorFormat format, anim_tool::RleMode rle) {
    std::vector<uint8_t> file = make_file(w, h, format, rle);
    AnimFile* anim = anim_file_alloc_memory(file.data(), file.size());
    // The output buffer is sized from the file's own info and handed to the decoder before any
    // frame is read.
    std::vector<uint8_t> out(anim_file_info(anim).out_buffer_size);
    anim_file_set_out_buf(anim, out.data());
    anim_file_set_section(anim, AnimFilePlayFlagLoop, "default");
    // Setup stays outside the timed loop, so each iteration measures a single anim_file_frame
    // call.
    for(auto _ : state) {
        AnimFileFrameInfo info = anim_file_frame(anim);
        benchmark::DoNotOptimize(info);
    }
    anim_file_free(anim);
}

void BM_Spinner16Gray4(benchmark::State& s) { decode(s, 16, 16, anim_tool::ColorFormat::Gray4, anim_tool::RleMode::Auto); }
void BM_Spinner8Rgb888(benchmark::State& s) { decode(s, 8, 8, anim_tool::ColorFormat::Rgb888, anim_tool::RleMode::Auto); }
// Same frames and format as the next case, so the pair isolates the cost of decoding run-length
// data.
void BM_Back160x80Gray4Raw(benchmark::State& s) { decode(s, 160, 80, anim_tool::ColorFormat::Gray4, anim_tool::RleMode::Never); }
void BM_Back160x80Gray4Rle(benchmark::State& s) { decode(s, 160, 80, anim_tool::ColorFormat::Gray4, anim_tool::RleMode::Always); }

BENCHMARK(BM_Spinner16Gray4);
BENCHMARK(BM_Spinner8Rgb888);
BENCHMARK(BM_Back160x80Gray4Raw);
BENCHMARK(BM_Back160x80Gray4Rle);

} // namespace

BENCHMARK_MAIN();
