// The decoder over the storage service on the simulated device: files on the card,
// and the "Load error" line for every kind of failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anim_builder.h"
#include "anim_file/anim_file.h"
#include "storage_device.h"

using storage_test::DeviceRun;
using storage_test::run_on_device;

namespace {

// The whole logged line is matched, so the count at the end also checks the level and the tag, not
// only the words.
const char* kLoadError = "[E][AnimFile] \x1b[0mLoad error\r\n";

// Counts every match, overlapping ones included, because each new search starts one character
// after the previous match rather than after its end.
size_t count(const std::string& log, const std::string& what) {
    size_t n = 0;
    for(size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
}

std::string as_text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Each frame fills all six output bytes with one value: 10, then 20, then 30. Reading any output
// byte therefore tells which frame is showing.
RawAnim three_frames() {
    RawAnim a;
    for(uint8_t v : {10, 20, 30}) a.frames.push_back({0, 1, {v, v, v, v, v, v}});
    return a;
}

TEST(AnimFileStorage, PlaysAFileFromTheCard) {
    TempCard card;
    // The card's ext folder on the host is what the device code opens under "/ext/", so this is
    // the file opened below.
    TempCard::write_host_file(card.ext("spin.anim"), as_text(three_frames().bytes()));
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        AnimFile* anim = anim_file_alloc(storage, "/ext/spin.anim");
        ASSERT_NE(anim, nullptr);
        uint8_t out[6] = {};
        anim_file_set_out_buf(anim, out);
        ASSERT_TRUE(anim_file_set_section(anim, AnimFilePlayFlagLoop, "default"));
        // There are five reads from a three-frame looping section. They give 10, 20 and 30, then
        // wrap to 10 and 20, which shows the loop flag restarts at the first frame.
        const uint8_t expected[] = {10, 20, 30, 10, 20};
        for(uint8_t v : expected) {
            AnimFileFrameInfo info = anim_file_frame(anim);
            EXPECT_FALSE(info.flags & AnimFileFrameFlagError);
            EXPECT_EQ(out[0], v);
            EXPECT_EQ(out[5], v);
        }
        anim_file_free(anim);
    });
    // The device run must finish with status 0, and on failure the message shows the whole device
    // log.
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(count(run.log, "Load error"), 0u) << run.log;
}

// Each failure logs "Load error" once, at error level with the tag "AnimFile".
TEST(AnimFileStorage, EveryFailureLogsLoadError) {
    TempCard card;
    std::vector<uint8_t> good = three_frames().bytes();
    std::vector<uint8_t> longer = good;
    // This file is one byte longer than a valid file, and opening it must fail.
    longer.push_back(0);
    std::vector<uint8_t> bad_frame = good;
    // Only the second frame is damaged, so opening the file succeeds and the first frame still
    // decodes.
    bad_frame[three_frames().frame_offset(1)] = 7; // the second frame's encoding
    TempCard::write_host_file(card.ext("longer.anim"), as_text(longer));
    TempCard::write_host_file(card.ext("bad_frame.anim"), as_text(bad_frame));
    TempCard::write_host_file(card.ext("empty.anim"), "");
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        EXPECT_EQ(anim_file_alloc(storage, "/ext/missing.anim"), nullptr);
        EXPECT_EQ(anim_file_alloc(storage, "/ext/longer.anim"), nullptr);
        EXPECT_EQ(anim_file_alloc(storage, "/ext/empty.anim"), nullptr);
        AnimFile* anim = anim_file_alloc(storage, "/ext/bad_frame.anim");
        ASSERT_NE(anim, nullptr);
        uint8_t out[6] = {};
        anim_file_set_out_buf(anim, out);
        EXPECT_FALSE(anim_file_frame(anim).flags & AnimFileFrameFlagError);
        EXPECT_TRUE(anim_file_frame(anim).flags & AnimFileFrameFlagError);
        EXPECT_EQ(out[0], 10) << "the previous frame stays";
        anim_file_free(anim);
        // The files were closed: they can be removed.
        EXPECT_EQ(storage_common_remove(storage, "/ext/longer.anim"), FSE_OK);
        EXPECT_EQ(storage_common_remove(storage, "/ext/bad_frame.anim"), FSE_OK);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    // There are four failures: the missing, longer and empty files fail to open, and the damaged
    // frame fails once. Each of these must log exactly one full line.
    EXPECT_EQ(count(run.log, kLoadError), 4u) << run.log;
}

} // namespace
