// The animation file decoder over files in memory: files it must refuse, frames it
// must reject, the play sequence (sections, loops, pending switches, durations) and
// round trips through the encoder of pendrix-anim.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "anim_builder.h"
#include "anim_encode.h"
#include "anim_file/anim_file.h"
#include "kivo/core/log.h"

namespace {

// The decoder's log lines, captured in this process.
std::string& log_text() {
    // Initialised on first use, so every test shares one log handler and one buffer in this
    // process.
    static std::string text;
    static bool ready = false;
    if(!ready) {
        ready = true;
        kivo_log_init();
        kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) { text.append((const char*)data, size); }, nullptr});
    }
    return text;
}

size_t load_errors() {
    // Counts the exact decoder line and then clears the buffer, so each call reports only errors
    // since the previous call; calling it first discards older lines.
    const std::string line = "[E][AnimFile] \x1b[0mLoad error\r\n";
    size_t n = 0;
    // Searching again from at + 1 counts each occurrence once.
    for(size_t at = log_text().find(line); at != std::string::npos; at = log_text().find(line, at + 1)) n++;
    log_text().clear();
    return n;
}

// Width 2 × height 1 × 3 bytes per pixel gives the six equal bytes.
std::vector<uint8_t> px(uint8_t v) { return {v, v, v, v, v, v}; } // a 2 x 1 RGB888 frame

struct Player {
    std::vector<uint8_t> file;
    AnimFile* anim = nullptr;
    std::vector<uint8_t> out;

    // file is declared before anim, so the bytes exist before the decoder is given a pointer to
    // them and outlive it.
    explicit Player(std::vector<uint8_t> bytes) : file(std::move(bytes)) {
        anim = anim_file_alloc_memory(file.data(), file.size());
        if(anim) {
            // One byte more than the decoder needs, all 0xEE; the last byte is a guard that tests
            // check is never written.
            out.assign(anim_file_info(anim).out_buffer_size + 1, 0xEE);
            anim_file_set_out_buf(anim, out.data());
        }
    }
    ~Player() {
        // Refused files leave anim null and nothing to free.
        if(anim) anim_file_free(anim);
    }
    AnimFileFrameInfo step() { return anim_file_frame(anim); }
};

// Six frames of one display frame each, pixels 10, 20, ... 60; sections "a" (0-2) and
// "b" (3-5).
RawAnim six_frames() {
    RawAnim a;
    // Raw frames (encoding 0) of one display frame each, so display frame n shows frame n.
    for(int i = 0; i < 6; i++) a.frames.push_back({0, 1, px((uint8_t)(10 * (i + 1)))});
    // Section "b" starts at display frame 3, which falls in frame 3.
    a.sections = {{"a", 0, 2, 0, 0}, {"b", 3, 5, 3, 0}};
    return a;
}

TEST(AnimFileRefuses, MalformedFiles) {
    const RawAnim base = six_frames();
    ASSERT_NE(Player(base.bytes()).anim, nullptr) << "the unchanged file opens";
    // The header is 36 bytes, so the "default" record starts here.
    const size_t s0 = 36; // the first section record
    // The sections chunk length stored at offset 16.
    const uint32_t scl = get_u32(base.bytes(), 16);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>*)> change;
    } cases[] = {
        {"one byte more than the chunks", [](auto* f) { f->push_back(0); }},
        {"one byte less than the chunks", [](auto* f) { f->pop_back(); }},
        {"an empty file", [](auto* f) { f->clear(); }},
        {"a cut header", [](auto* f) { f->resize(35); }},
        {"another signature", [](auto* f) { (*f)[7] = '1'; }},
        {"a flag set", [](auto* f) { (*f)[8] = 1; }},
        {"colour format 2", [](auto* f) { (*f)[11] = 2; }},
        {"no sections", [](auto* f) { put_u32(f, 24, 0); }},
        {"no display frames", [](auto* f) { put_u32(f, 32, 0); }},
        {"fewer sections counted than stored", [](auto* f) { put_u32(f, 24, 2); }},
        {"sections chunk without its final 0", [&](auto* f) { (*f)[36 + scl - 1] = 'b'; }},
        {"first section not \"default\"",
         [&](auto* f) { (*f)[s0 + 13] = 'x'; /* "xefault" */ }},
        {"default section starting at 1", [&](auto* f) { put_u32(f, s0, 1); }},
        {"default section ending early", [&](auto* f) { put_u32(f, s0 + 4, 4); }},
        {"default section ending late", [&](auto* f) { put_u32(f, s0 + 4, 6); }},
        {"default section not at the frames", [&](auto* f) { put_u32(f, s0 + 8, get_u32(*f, s0 + 8) + 4); }},
        {"chunk lengths that overflow 32 bits",
         [&](auto* f) {
             // 36 + both lengths wraps to exactly the file size in 32-bit arithmetic.
             put_u32(f, 16, 0xFFFFFFF0u);
             // 0xFFFFFFF0 plus (size - 36 + 0x10) is size - 36 + 2^32, so adding the 36-byte
             // header lands on the file size modulo 2^32.
             put_u32(f, 20, (uint32_t)f->size() - 36u + 0x10u);
         }},
    };
    for(const Case& c : cases) {
        std::vector<uint8_t> f = base.bytes();
        c.change(&f);
        // Clears lines left by earlier cases before this file is opened.
        load_errors();
        Player p(f);
        EXPECT_EQ(p.anim, nullptr) << c.what;
        // At least one, since a refusal may log more than one line.
        EXPECT_GE(load_errors(), 1u) << c.what << ": logs \"Load error\"";
    }
}

TEST(AnimFileRefuses, FirstSectionMustBeDefaultEvenIfOneFollows) {
    RawAnim a = six_frames();
    a.sections = {{"default", 0, 5, 0, 0}};
    std::vector<uint8_t> f = a.bytes();
    // Offset 36 + 13 is the first name byte of the first record, past its 13 bytes of fields.
    f[36 + 13] = 'D'; // the first record is now "Default", the second "default"
    EXPECT_EQ(Player(f).anim, nullptr);
}

TEST(AnimFileRefuses, SectionsChunksOutsideTheBounds) {
    // A chunk shorter than one record: header lengths consistent, 13 bytes ending in 0.
    std::vector<uint8_t> f = six_frames().bytes();
    std::vector<uint8_t> small(f.begin(), f.begin() + 36);
    // Sections chunk of 13 bytes and an empty frames chunk, so the file size still matches the
    // header.
    put_u32(&small, 16, 13);
    put_u32(&small, 20, 0);
    small.resize(36 + 13, 0);
    EXPECT_EQ(Player(small).anim, nullptr);
    // Sections chunks above the decoder's bound are refused; just below it they open.
    RawAnim big = six_frames();
    // The chunk is 21 + 14 + (MAX - 60) = MAX - 25 bytes, under the bound.
    big.sections = {{std::string(ANIM_FILE_SECTIONS_MAX_LENGTH - 60, 'x'), 0, 1, 0, 0}};
    EXPECT_NE(Player(big.bytes()).anim, nullptr);
    // Here the chunk is MAX + 35 bytes, above the bound.
    big.sections = {{std::string(ANIM_FILE_SECTIONS_MAX_LENGTH, 'x'), 0, 1, 0, 0}};
    EXPECT_EQ(Player(big.bytes()).anim, nullptr);
}

// Files that open, but whose first frame cannot be shown.
TEST(AnimFileFrames, BadFramesAreErrors) {
    // Width 4, height 1 at 4 bits per pixel: two packed bytes per picture, the lengths the run
    // counts below are measured against.
    auto gray = [](std::vector<uint8_t> rle, int max = -1) {
        RawAnim a;
        a.width = 4; // packed: 2 bytes
        a.color_format = 1;
        a.frames = {{1, 1, std::move(rle)}};
        // -1 lets the builder store the largest run-length frame; the cases pass 0 or 3 to set a
        // limit the frame breaks.
        a.max_encoded = max;
        return a;
    };
    auto rgb = [](RawFrame frame, int max = -1, int display_frames = -1) {
        RawAnim a;
        a.frames = {frame};
        a.max_encoded = max;
        a.display_frames = display_frames;
        return a;
    };
    struct Case {
        const char* what;
        RawAnim anim;
    } cases[] = {
        {"runs one byte short of the picture", gray({0x01, 0xA5})},
        {"runs past the picture", gray({0x03, 0xA5})},
        {"a literal run past the frame's data", gray({0x82, 0x11})},
        {"a repeated block past the frame's data", rgb({1, 1, {0x02, 1, 2}})},
        {"an encoded frame in a file without encoded frames", gray({0x02, 0xA5}, 0)},
        {"an encoded frame above the largest length", gray({0x01, 0xA5, 0x01, 0x5A}, 3)},
        {"an encoded frame of no duration", rgb({1, 0, {0x02, 1, 2, 3}}, -1, 1)},
        {"raw data longer than the picture", rgb({0, 1, {1, 2, 3, 4, 5, 6, 7}})},
        {"an unknown encoding", rgb({2, 1, px(1)})},
        {"a length running past the file", rgb({0, 1, px(1), 200})},
    };
    for(Case& c : cases) {
        Player p(c.anim.bytes());
        ASSERT_NE(p.anim, nullptr) << c.what;
        // Clears the log after opening, so only the frame call's errors are counted.
        load_errors();
        EXPECT_TRUE(p.step().flags & AnimFileFrameFlagError) << c.what;
        // Exactly once: a bad frame must not log twice.
        EXPECT_EQ(load_errors(), 1u) << c.what << ": logs \"Load error\" once";
        // The guard byte after the output must still be 0xEE.
        EXPECT_EQ(p.out.back(), 0xEE) << "wrote past the output";
    }
}

TEST(AnimFileFrames, MissingFrameAfterTheLastIsAnError) {
    RawAnim a;
    a.frames = {{0, 1, px(1)}, {0, 1, px(2)}};
    // The two frames cover only two display frames, so the third call asks for a frame past the
    // last.
    a.display_frames = 3;
    Player p(a.bytes());
    ASSERT_NE(p.anim, nullptr);
    EXPECT_FALSE(p.step().flags & AnimFileFrameFlagError);
    EXPECT_FALSE(p.step().flags & AnimFileFrameFlagError);
    EXPECT_TRUE(p.step().flags & AnimFileFrameFlagError);
}

TEST(AnimFileFrames, Gray4Expansion) {
    RawAnim a;
    // Three 4-bit pixels take one whole byte; the odd third pixel is not decoded and keeps 0xEE.
    a.width = 3; // three pixels: one packed byte, the third pixel is left alone
    a.color_format = 1;
    a.frames = {{0, 1, {0xA5}}};
    Player p(a.bytes());
    ASSERT_NE(p.anim, nullptr);
    p.step();
    // The high nibble A gives 0xA0 on all three channels for the first pixel, the low nibble 5
    // gives 0x50 for the second.
    EXPECT_EQ(std::vector<uint8_t>(p.out.begin(), p.out.begin() + 9),
              (std::vector<uint8_t>{0xA0, 0xA0, 0xA0, 0x50, 0x50, 0x50, 0xEE, 0xEE, 0xEE}));
    // The same picture run-length encoded.
    a.width = 4;
    // A run of 2 bytes of 0xA5 unpacks to four pixels alternating 0xA0 and 0x50.
    a.frames = {{1, 1, {0x02, 0xA5}}};
    Player q(a.bytes());
    ASSERT_NE(q.anim, nullptr);
    EXPECT_EQ(q.step().flags & AnimFileFrameFlagError, 0);
    EXPECT_EQ(std::vector<uint8_t>(q.out.begin(), q.out.begin() + 12),
              (std::vector<uint8_t>{0xA0, 0xA0, 0xA0, 0x50, 0x50, 0x50, 0xA0, 0xA0, 0xA0, 0x50, 0x50, 0x50}));
}

// Short names for the frame flags used in the expected steps below.
const uint8_t kNoChange = AnimFileFrameFlagNoChange;
const uint8_t kLast = AnimFileFrameFlagLast;
const uint8_t kLoop = AnimFileFrameFlagLooping;
const uint8_t kSwitch = AnimFileFrameFlagSwitchToRequested;
const uint8_t kFinished = AnimFileFrameFlagFinished;

// One call of the frame function: the index, flags and first output byte expected.
struct Step {
    size_t index;
    uint8_t flags;
    // A value of 0 or more is compared with out[0] after the call.
    int pixel; // -1: not checked
};

void expect_steps(Player* p, const std::vector<Step>& steps, const char* what) {
    for(size_t n = 0; n < steps.size(); n++) {
        AnimFileFrameInfo info = p->step();
        EXPECT_EQ(info.index, steps[n].index) << what << ", call " << n + 1;
        // Flags must match exactly, so an unexpected extra flag also fails; calls are numbered
        // from 1 in the messages.
        EXPECT_EQ((unsigned)info.flags, (unsigned)steps[n].flags) << what << ", call " << n + 1;
        if(steps[n].pixel >= 0) {
            EXPECT_EQ(p->out[0], steps[n].pixel) << what << ", call " << n + 1;
        }
    }
}

TEST(AnimFileSequence, OneFrameOfThreeDisplayFramesInALoop) {
    RawAnim a;
    a.frames = {{0, 3, px(7)}};
    Player p(a.bytes());
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "default"));
    expect_steps(&p, {{0, kSwitch, 7}}, "first");
    // Zeroing out[0] shows whether a later call decodes again: the no-change calls keep 0, and the
    // loop call writes 7.
    p.out[0] = 0; // decoded once: the next two calls leave the output alone
    expect_steps(&p, {{0, kNoChange, 0}, {1, kNoChange, 0}, {2, kLoop, 7}}, "loop");
}

TEST(AnimFileSequence, RangesLoopFinishAndSwitch) {
    struct Case {
        const char* what;
        std::function<void(Player*)> run;
    } cases[] = {
        {"the last frame of a loop reports last and looping",
         [](Player* p) {
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagLoop, "a"));
             // The reported index lags one call behind the frame decoded, except the switching
             // call, which reports the section's start: frames 0, 1, 2 show as indices 0, 0, 1.
             expect_steps(p, {{0, kSwitch, 10}, {0, 0, 20}, {1, kLast | kLoop, 30}, {0, 0, 10}, {0, 0, 20}}, "a");
         }},
        {"a range without loop finishes on its last frame and stays",
         [](Player* p) {
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagNone, "b"));
             // Without loop, play ends on frame 5 (pixel 60); later calls repeat it with no-change
             // and "finished" is not reported again.
             expect_steps(p, {{3, kSwitch, 40}, {3, 0, 50}, {4, kLast | kFinished, 60}, {5, kNoChange, 60},
                              {5, kNoChange, 60}},
                          "b");
         }},
        {"finish-current waits for the end of the range",
         [](Player* p) {
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagLoop, "a"));
             expect_steps(p, {{0, kSwitch, 10}}, "a");
             ASSERT_TRUE(
                 anim_file_set_section(p->anim, (AnimFilePlayFlag)(AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop), "b"));
             // The pending "b" waits until "a" reaches its last frame; that call reports last and
             // switch instead of looping, then "b" plays with the loop flag it was requested with.
             expect_steps(p, {{0, 0, 20}, {1, kLast | kSwitch, 30}, {3, 0, 40}, {3, 0, 50}, {4, kLast | kLoop, 60}, {3, 0, 40}},
                          "then b");
         }},
        {"finish-current at the range's last frame switches at once",
         [](Player* p) {
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagNone, "a"));
             expect_steps(p, {{0, kSwitch, 10}, {0, 0, 20}, {1, kLast | kFinished, 30}}, "a");
             // "a" has already finished, so the finish-current request switches on the very next
             // call.
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagFinishCurrent, "b"));
             expect_steps(p, {{3, kSwitch, 40}, {3, 0, 50}}, "b");
         }},
        {"a request without finish-current switches at once and drops a pending one",
         [](Player* p) {
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagLoop, "a"));
             expect_steps(p, {{0, kSwitch, 10}}, "a");
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagFinishCurrent, "b"));
             // The plain request replaces the pending "b", which is never shown: "a" restarts and
             // loops.
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagLoop, "a"));
             expect_steps(p, {{0, kSwitch, 10}, {0, 0, 20}, {1, kLast | kLoop, 30}, {0, 0, 10}}, "a again");
         }},
        {"re-requesting the shown section restarts it",
         [](Player* p) {
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagLoop, "a"));
             expect_steps(p, {{0, kSwitch, 10}}, "a");
             p->out[0] = 0;
             ASSERT_TRUE(anim_file_set_section(p->anim, AnimFilePlayFlagLoop, "a"));
             // The pixel of 10 shows the first frame was decoded again even though "a" was already
             // playing.
             expect_steps(p, {{0, kSwitch, 10}, {0, 0, 20}}, "a again");
         }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a freshly opened file.
        Player p(six_frames().bytes());
        ASSERT_NE(p.anim, nullptr);
        c.run(&p);
    }
}

TEST(AnimFileSequence, Durations) {
    // A range whose last frame began before its last display frame: the end is seen
    // on a call without a new frame, and "finished" is still reported, once.
    RawAnim a;
    a.frames = {{0, 1, px(1)}, {0, 2, px(2)}};
    Player p(a.bytes());
    // No section is requested, yet the first call switches: opening starts "default". Frame 1
    // spans display frames 1 and 2, so the end shows up on a no-change call.
    expect_steps(&p, {{0, kSwitch, 1}, {0, 0, 2}, {1, kNoChange, 2}, {2, kNoChange | kFinished, 2}, {2, kNoChange, 2}},
                 "finish");

    // A section that starts inside a frame shows that frame for the override.
    RawAnim b;
    b.frames = {{0, 3, px(1)}, {0, 1, px(2)}};
    // Frame 0 spans display frames 0 to 2; "mid" starts at 1 with an override of 2 display frames,
    // so calls 1 and 2 show frame 0 and call 3 frame 1.
    b.sections = {{"mid", 1, 3, 0, 2}};
    Player q(b.bytes());
    ASSERT_TRUE(anim_file_set_section(q.anim, AnimFilePlayFlagLoop, "mid"));
    expect_steps(&q, {{1, kSwitch, 1}, {1, kNoChange, 1}, {2, kLast | kLoop, 2}, {1, 0, 1}},
                 "override");

    // The same section looping in a range whose last frame is long.
    RawAnim c;
    c.frames = {{0, 1, px(1)}, {0, 3, px(2)}};
    Player r(c.bytes());
    ASSERT_TRUE(anim_file_set_section(r.anim, AnimFilePlayFlagLoop, "default"));
    // Frame 1 spans display frames 1 to 3, so the loop back to frame 0 comes at index 3.
    expect_steps(&r, {{0, kSwitch, 1}, {0, 0, 2}, {1, kNoChange, 2}, {2, kNoChange, 2}, {3, kLoop, 1}, {0, 0, 2}},
                 "long last frame");

    // A raw frame of no duration stays until another section is requested.
    RawAnim d;
    d.frames = {{0, 0, px(9)}, {0, 1, px(8)}};
    // The durations sum to 1, so two display frames are set explicitly to leave a frame after the
    // zero-duration one.
    d.display_frames = 2;
    Player s(d.bytes());
    expect_steps(&s, {{0, kSwitch, 9}, {0, kNoChange, 9}, {0, kNoChange, 9}}, "zero duration");
}

TEST(AnimFileSequence, SectionLookup) {
    RawAnim a = six_frames();
    // Two sections share the name "x"; "back" ends before it starts; "long" ends at 6 while the
    // display frames are 0 to 5.
    a.sections = {{"x", 0, 1, 0, 0}, {"x", 4, 5, 4, 0}, {"back", 3, 1, 3, 0}, {"long", 3, 6, 3, 0}};
    Player p(a.bytes());
    ASSERT_NE(p.anim, nullptr);
    EXPECT_FALSE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "y"));
    EXPECT_FALSE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "back")) << "ends before it starts";
    EXPECT_FALSE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "long")) << "ends after the animation";
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "x"));
    // The second "x" (display frames 4 to 5, frame 4) is used: pixels 50 then 60.
    expect_steps(&p, {{4, kSwitch, 50}, {4, kLast | kFinished, 60}}, "the last \"x\" wins");

    AnimFileInfo info = anim_file_info(p.anim);
    EXPECT_EQ(info.width, 2u);
    EXPECT_EQ(info.height, 1u);
    EXPECT_EQ(info.fps, 10u);
    EXPECT_EQ(info.frames, 6u);
    // 2 × 1 pixels × 3 bytes.
    EXPECT_EQ(info.out_buffer_size, 6u);
}

// Encoder and decoder agree: every display frame decodes to the picture it was made
// from (greys to their upper four bits), in both formats and every encoding choice.
TEST(AnimFileRoundTrip, EncoderAndDecoderAgree) {
    uint32_t seed = 12345;
    // A fixed-seed linear congruential generator; the comma expression updates seed and returns
    // bits 16 to 23 of it, so every run sees the same pictures.
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0xFF; };
    for(auto format : {anim_tool::ColorFormat::Rgb888, anim_tool::ColorFormat::Gray4}) {
        for(auto rle : {anim_tool::RleMode::Auto, anim_tool::RleMode::Never, anim_tool::RleMode::Always}) {
            SCOPED_TRACE(testing::Message() << "format " << (int)format << " rle " << (int)rle);
            anim_tool::Animation a;
            a.width = 13;
            // 65 pixels, so a Gray4 picture ends with a half-filled byte.
            a.height = 5; // an odd pixel count
            a.format = format;
            a.rle = rle;
            for(int n = 0; n < 5; n++) {
                anim_tool::Frame f;
                // Durations 1, 2, 3, 1, 2: nine display frames, so "tail" (4 to 8) ends on the
                // last.
                f.duration = 1 + n % 3;
                for(int i = 0; i < a.width * a.height; i++) {
                    // Flat areas and noise, so that both run kinds occur.
                    const uint8_t v = (i / 7 + n) % 2 ? (uint8_t)rnd() : (uint8_t)(40 * n);
                    f.rgb.insert(f.rgb.end(), {v, (uint8_t)(255 - v), (uint8_t)(v / 2)});
                }
                a.frames.push_back(f);
            }
            a.sections = {{"tail", 4, 8}};
            std::vector<uint8_t> file;
            std::string error;
            ASSERT_TRUE(anim_tool::encode(a, &file, &error)) << error;
            Player p(file);
            ASSERT_NE(p.anim, nullptr);
            size_t display = 0;
            for(size_t n = 0; n < a.frames.size(); n++) {
                for(int d = 0; d < a.frames[n].duration; d++, display++) {
                    AnimFileFrameInfo info = p.step();
                    ASSERT_EQ(info.index, display == 0 ? 0 : display - 1) << "the index before the step";
                    ASSERT_FALSE(info.flags & AnimFileFrameFlagError);
                    // A frame's first display frame decodes it; each later display frame of the
                    // same frame reports no-change.
                    ASSERT_EQ(info.flags & AnimFileFrameFlagNoChange ? 1 : 0, d == 0 ? 0 : 1);
                    // For Gray4 only the first 64 pixels, an even count, are compared; the odd
                    // last pixel is skipped.
                    const size_t shown = format == anim_tool::ColorFormat::Gray4 ? (size_t)(a.width * a.height / 2 * 2)
                                                                               : (size_t)(a.width * a.height);
                    for(size_t i = 0; i < shown; i++) {
                        const uint8_t* rgb = &a.frames[n].rgb[i * 3];
                        if(format == anim_tool::ColorFormat::Rgb888) {
                            // The output holds the channels in reverse order of the input's rgb
                            // triple.
                            ASSERT_EQ(p.out[i * 3], rgb[2]);
                            ASSERT_EQ(p.out[i * 3 + 1], rgb[1]);
                            ASSERT_EQ(p.out[i * 3 + 2], rgb[0]);
                        } else {
                            // The weights sum to 256, so this is a weighted mean cut to its upper
                            // four bits: rgb (100, 155, 50) gives 32400 / 256 = 126, and 126 &
                            // 0xF0 = 112.
                            const uint8_t g = (uint8_t)(((77u * rgb[0] + 150u * rgb[1] + 29u * rgb[2]) / 256u) & 0xF0);
                            ASSERT_EQ(p.out[i * 3], g);
                            ASSERT_EQ(p.out[i * 3 + 2], g);
                        }
                    }
                }
            }
            // The section "tail" starts at display frame 4, inside frame 2 (frames 3 to 5).
            ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "tail"));
            AnimFileFrameInfo info = p.step();
            // The switching call reports the section's start, display frame 4.
            EXPECT_EQ(info.index, 4u);
            EXPECT_EQ(info.flags, AnimFileFrameFlagSwitchToRequested);
            info = p.step();
            EXPECT_EQ(info.index, 4u);
            EXPECT_EQ(info.flags, AnimFileFrameFlagNoChange) << "frame 2 lasts until display frame 5";
            info = p.step();
            EXPECT_EQ(info.index, 5u);
            EXPECT_EQ(info.flags & AnimFileFrameFlagNoChange, 0) << "frame 3 begins at display frame 6";
        }
    }
}

// Misuse stops the system with the crash report.
TEST(AnimFileMisuse, StopsTheSystem) {
    // The threadsafe style runs each death statement in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static so the capture-less lambda can reach it and it outlives the animations the dying
    // children open.
    static std::vector<uint8_t> file = six_frames().bytes();
    auto open = [] {
        // Sets up logging to stderr in the child, where EXPECT_DEATH looks for "kivo_assert
        // failed".
        kivo_log_init();
        kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); }, nullptr});
        return anim_file_alloc_memory(file.data(), file.size());
    };
    static uint8_t out[6];
    // The comma expression opens a file first, so logging is in place when the null call stops the
    // process.
    EXPECT_DEATH((open(), anim_file_frame(nullptr)), "kivo_assert failed");
    EXPECT_DEATH((open(), anim_file_info(nullptr)), "kivo_assert failed");
    EXPECT_DEATH((open(), anim_file_free(nullptr)), "kivo_assert failed");
    EXPECT_DEATH((open(), anim_file_alloc(nullptr, "/ext/a.anim")), "kivo_assert failed");
    // The file is opened but no output buffer set before the frame call.
    EXPECT_DEATH(anim_file_frame(open()), "kivo_assert failed") << "a frame before the output buffer";
    EXPECT_DEATH(anim_file_set_out_buf(open(), nullptr), "kivo_assert failed");
    EXPECT_DEATH(anim_file_set_section(open(), AnimFilePlayFlagNone, nullptr), "kivo_assert failed");
    auto twice = [&] {
        AnimFile* anim = open();
        anim_file_set_out_buf(anim, out);
        anim_file_set_out_buf(anim, out);
    };
    // Setting the output buffer a second time must stop the process.
    EXPECT_DEATH(twice(), "kivo_assert failed") << "a second output buffer";
}

// Damaged files: random bytes changed, or the file cut. Whatever the decoder makes of
// them, it stays inside its buffers (the sanitizer build checks every access, the
// guard byte after the output checks the rest) and every frame call returns.
TEST(AnimFileDamaged, NeverLeavesItsBuffers) {
    std::vector<std::vector<uint8_t>> originals;
    for(auto format : {anim_tool::ColorFormat::Rgb888, anim_tool::ColorFormat::Gray4}) {
        anim_tool::Animation a;
        a.width = 7;
        a.height = 3;
        a.format = format;
        for(int n = 0; n < 4; n++) {
            anim_tool::Frame f;
            f.duration = 1 + n % 2;
            for(int i = 0; i < a.width * a.height; i++) {
                const uint8_t v = (uint8_t)((i / 3 + n) % 2 ? 30 * n : 200);
                f.rgb.insert(f.rgb.end(), {v, v, (uint8_t)(v ^ i)});
            }
            a.frames.push_back(f);
        }
        a.sections = {{"b", 1, 4}, {"c", 3, 5}};
        std::vector<uint8_t> file;
        std::string error;
        ASSERT_TRUE(anim_tool::encode(a, &file, &error)) << error;
        originals.push_back(file);
    }
    uint32_t seed = 99;
    // Uses bits 8 and up of the new seed, reduced modulo below.
    auto rnd = [&](uint32_t below) { return (seed = seed * 1103515245u + 12345u, (seed >> 8) % below); };
    const char* names[] = {"default", "b", "c"};
    size_t opened = 0;
    // Rounds alternate between the Rgb888 and Gray4 files.
    for(int round = 0; round < 3000; round++) {
        std::vector<uint8_t> f = originals[(size_t)round % originals.size()];
        // Between one and four random bytes get random values.
        const uint32_t changes = 1 + rnd(4);
        for(uint32_t c = 0; c < changes; c++) f[rnd((uint32_t)f.size())] = (uint8_t)rnd(256);
        // In about one round in eight the file is also cut to a random shorter length.
        if(rnd(8) == 0) f.resize(rnd((uint32_t)f.size()));
        Player p(f);
        // Refused files are fine; only files that open are stepped.
        if(p.anim == nullptr) continue;
        opened++;
        for(int n = 0; n < 40; n++) {
            // About one call in six requests a random section with a random flag value 0 to 3; the
            // result is ignored, since a damaged file may not have it.
            if(rnd(6) == 0) anim_file_set_section(p.anim, (AnimFilePlayFlag)rnd(4), names[rnd(3)]);
            p.step();
            ASSERT_EQ(p.out.back(), 0xEE) << "round " << round << ": wrote past the output";
        }
    }
    // More than 300 of the 3000 damaged files must open, so the frame paths are exercised and not
    // just the header checks.
    EXPECT_GT(opened, 300u) << "most damage must reach the frames, not only the header";
}

} // namespace
