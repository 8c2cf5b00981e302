// The LED driver chain's serial format and tables: gamma entries, index table,
// word bytes, frame and register-write encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "services/front_display/led_driver.h"

namespace {

// Returns the 256-entry table by value, so each test holds its own copy and whole tables can be
// compared with ==, as the brightness clamp checks do.
std::vector<uint16_t> gamma_table(uint8_t brightness) {
    std::vector<uint16_t> lut(256);
    front_display_gamma_lut_generate(lut.data(), FRONT_DISPLAY_GAMMA, brightness);
    return lut;
}

// Each 16-bit word becomes four bytes of four clocks each, and word_data and word_latch below read
// back what the encoder wrote.
std::vector<uint8_t> word_bytes(uint16_t word, LedDriverCommand cmd) {
    std::vector<uint8_t> out(4);
    led_driver_encode_cmd_16(out.data(), word, cmd);
    return out;
}

// The data bits of a 4-byte word (even positions, first clock at bit 6).
uint16_t word_data(const uint8_t* p) {
    // Clock c of byte b lands in bit 15 - (4b + c), so the first clock is the highest. For 0x8001
    // the first byte is 0x40, whose bit 6 gives bit 15, and the last byte is 0x03, whose bit 0
    // gives bit 0.
    uint16_t w = 0;
    for(int b = 0; b < 4; b++)
        for(int c = 0; c < 4; c++) w = static_cast<uint16_t>((w << 1) | ((p[b] >> (6 - 2 * c)) & 1));
    return w;
}

// The latch bits of a 4-byte word as a 16-bit clock mask.
uint16_t word_latch(const uint8_t* p) {
    // This walks the odd bits the same way, so a command of N latch clocks reads back as (1 << N)
    // - 1. For example, the last byte 0x03 of a data-latch word gives 0x0001, and the last byte
    // 0x2A of a vsync word gives 0x0007.
    uint16_t w = 0;
    for(int b = 0; b < 4; b++)
        for(int c = 0; c < 4; c++) w = static_cast<uint16_t>((w << 1) | ((p[b] >> (7 - 2 * c)) & 1));
    return w;
}

// The fixed entries pin the shape of the curve, and is_sorted checks that no larger input maps to
// a smaller value.
TEST(LedDriverGamma, EntriesAtFullBrightness) {
    const auto lut = gamma_table(100);
    struct {
        int index;
        uint16_t value;
    } const cases[] = {{0, 0}, {16, 24}, {64, 1262}, {128, 9146}, {200, 32735}, {255, 65535}};
    for(const auto& c : cases) EXPECT_EQ(lut[c.index], c.value) << "entry " << c.index;
    EXPECT_TRUE(std::is_sorted(lut.begin(), lut.end()));
}

TEST(LedDriverGamma, BrightnessScalesTheTopAndIsLimitedTo100) {
    for(int b : {0, 1, 4, 50, 92, 99, 100}) {
        const auto lut = gamma_table(static_cast<uint8_t>(b));
        EXPECT_EQ(lut[0], 0) << b;
        // The top entry is the integer share b * 65535 / 100, which is 32767 at 50, and entry 0
        // stays 0 at every brightness.
        EXPECT_EQ(lut[255], static_cast<uint16_t>(b * 65535 / 100)) << b;
    }
    // Any value above 100 gives exactly the table for 100.
    EXPECT_EQ(gamma_table(150), gamma_table(100));
    EXPECT_EQ(gamma_table(255), gamma_table(100));
}

TEST(LedDriverWords, SerialBytesOfWordsAndCommands) {
    // Read through the latch masks, these bytes mean the data latch holds the latch for 1 clock,
    // enable-operation for 12, vsync for 3 and no command for 0. An all-ones word with no latch is
    // 0x55 in every byte.
    EXPECT_EQ(word_bytes(0x8001, LedDriverCmdDataLatch), (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x03}));
    EXPECT_EQ(word_bytes(0x0000, LedDriverCmdEnOp), (std::vector<uint8_t>{0x00, 0xAA, 0xAA, 0xAA}));
    EXPECT_EQ(word_bytes(0xFFFF, LedDriverCmdNone), (std::vector<uint8_t>{0x55, 0x55, 0x55, 0x55}));
    EXPECT_EQ(word_bytes(0x0000, LedDriverCmdVsync), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x2A}));
    // Every command keeps the latch high for exactly its last N clocks, the data intact.
    for(int cmd = 0; cmd <= 15; cmd++) {
        const auto bytes = word_bytes(0xA5C3, static_cast<LedDriverCommand>(cmd));
        EXPECT_EQ(word_data(bytes.data()), 0xA5C3) << cmd;
        EXPECT_EQ(word_latch(bytes.data()), (1u << cmd) - 1) << cmd;
    }
}

TEST(LedDriverWords, NibbleSpreading) {
    for(int n = 0; n < 16; n++) {
        // The table spreads the bits of a nibble over bits 6, 4, 2 and 0 and leaves the latch
        // positions clear, so 15 becomes 0x55.
        const uint8_t b = interleave_lut[n];
        EXPECT_EQ(b & 0xAA, 0) << n;
        EXPECT_EQ(((b >> 6) & 1) << 3 | ((b >> 4) & 1) << 2 | ((b >> 2) & 1) << 1 | (b & 1), n);
    }
}

TEST(LedDriverIndex, TableEntriesAndPermutation) {
    std::vector<uint16_t> lut(FRONT_DISPLAY_PIXELS);
    front_display_index_lut_generate(lut.data());
    // The cases are pixel numbers x + 72y and trace the order. Positions 0, 1 and 2 are x 48, 24
    // and 0 on row 15, and each next three positions move to the row above, reaching row 8 at
    // position 21. Positions 24 to 45 walk rows 0 to 7, position 48 starts again in column 49, and
    // the last position is pixel 527.
    auto at = [](int x, int y) { return static_cast<uint16_t>(x + 72 * y); };
    struct {
        int position;
        uint16_t pixel;
    } const cases[] = {
        {0, 1128}, {1, 1104}, {2, 1080}, {0, at(48, 15)}, {3, at(48, 14)}, {21, at(48, 8)},
        {24, at(48, 0)}, {45, at(48, 7)}, {48, at(49, 15)}, {1151, 527}, {1151, at(23, 7)},
    };
    for(const auto& c : cases) EXPECT_EQ(lut[c.position], c.pixel) << "position " << c.position;
    // Sorting and comparing with 0..N-1 shows that every pixel appears exactly once, so the
    // encoder neither drops nor repeats a pixel.
    std::vector<uint16_t> sorted = lut;
    std::sort(sorted.begin(), sorted.end());
    for(unsigned i = 0; i < FRONT_DISPLAY_PIXELS; i++) ASSERT_EQ(sorted[i], i);
}

TEST(LedDriverFrame, EncodingFollowsTheIndexAndGammaTables) {
    std::vector<uint16_t> index(FRONT_DISPLAY_PIXELS);
    front_display_index_lut_generate(index.data());
    const auto gamma = gamma_table(100);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>((i * 7 + i / 3) % 256);
    // A few black pixels, one of them the last of a transfer.
    for(unsigned p : {index[5], index[6], index[100]}) std::fill_n(frame.begin() + 3 * p, 3, 0);
    // The 0xEE fill makes any byte the encoder skips fail the data check.
    std::vector<uint8_t> out(LED_DRIVER_FRAME_BYTES, 0xEE);
    led_driver_encode_buffer(out.data(), frame.data(), index.data(), gamma.data());

    for(unsigned t = 0; t < FRONT_DISPLAY_PIXELS; t++) {
        for(unsigned ch = 0; ch < 3; ch++) {
            // Position t takes 12 bytes, one 4-byte word per channel in the frame's byte order.
            // Only the third channel of every third position carries a one-clock latch, so a
            // transfer is three pixels.
            const uint8_t* w = out.data() + 12 * t + 4 * ch;
            ASSERT_EQ(word_data(w), gamma[frame[3 * index[t] + ch]]) << "position " << t << " channel " << ch;
            const bool last = t % 3 == 2 && ch == 2;
            ASSERT_EQ(word_latch(w), last ? 1 : 0) << "position " << t << " channel " << ch;
        }
    }
    // Black pixels are zero words (with the transfer's latch where it falls).
    EXPECT_TRUE(std::all_of(out.begin() + 12 * 6, out.begin() + 12 * 7, [](uint8_t b) { return b == 0; }));
    // Position 5 is black but ends a transfer, so its last byte holds only the latch bit of the
    // final clock.
    EXPECT_EQ(out[12 * 5 + 11], 0x02);

    std::vector<uint8_t> blank(LED_DRIVER_FRAME_BYTES, 0xEE);
    // The blank buffer must equal an encoded all-black frame, which relies on gamma entry 0 being
    // 0, and it carries one 0x02 byte per transfer.
    led_driver_encode_empty_buffer(blank.data());
    std::vector<uint8_t> black(FRONT_DISPLAY_FRAME_SIZE, 0);
    led_driver_encode_buffer(out.data(), black.data(), index.data(), gamma.data());
    EXPECT_EQ(blank, out);
    EXPECT_EQ(std::count(blank.begin(), blank.end(), 0x02), LED_DRIVER_TRANSFERS);
}

TEST(LedDriverRegister, WriteIsPreactiveThenThreeGroupsWithTheCommandAtTheEnd) {
    const uint16_t data[3] = {0x7FFF, 0x73FF, 0x5FFF};
    for(LedDriverCommand cmd : {LedDriverCmdWriteCfg1, LedDriverCmdWriteCfg2, LedDriverCmdEnOp}) {
        std::vector<uint8_t> out(LED_DRIVER_REG_WRITE_BYTES, 0xEE);
        led_driver_encode_reg_write(out.data(), cmd, data);
        // The first word is the preactive command with zero data. The nine words after it repeat
        // data[2], data[1], data[0] three times, and only the ninth carries the register's command
        // latch.
        EXPECT_EQ(word_data(out.data()), 0);
        EXPECT_EQ(word_latch(out.data()), (1u << LedDriverCmdPreactive) - 1);
        for(unsigned w = 0; w < 9; w++) {
            const uint8_t* p = out.data() + 4 * (w + 1);
            EXPECT_EQ(word_data(p), data[2 - w % 3]) << "word " << w;
            EXPECT_EQ(word_latch(p), w == 8 ? (1u << cmd) - 1 : 0) << "word " << w;
        }
    }
}

} // namespace
