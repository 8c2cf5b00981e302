// heatshrink encoder and decoder: the bit format, round trips in pieces of any size,
// and decoding of hostile input that must stay inside its buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "heatshrink/heatshrink_decoder.h"
#include "heatshrink/heatshrink_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes& input, uint8_t w, uint8_t l, size_t in_piece, size_t out_piece) {
    HeatshrinkEncoder* enc = heatshrink_encoder_alloc(w, l);
    EXPECT_NE(enc, nullptr);
    Bytes out;
    Bytes buf(out_piece);
    size_t at = 0;
    auto drain = [&] {
        HeatshrinkPollResult r;
        do {
            size_t produced = 0;
            r = heatshrink_encoder_poll(enc, buf.data(), buf.size(), &produced);
            out.insert(out.end(), buf.begin(), buf.begin() + produced);
        } while(r == HeatshrinkPollMore);
    };
    while(at < input.size()) {
        size_t taken = 0;
        size_t piece = std::min(in_piece, input.size() - at);
        heatshrink_encoder_sink(enc, input.data() + at, piece, &taken);
        at += taken;
        drain();
    }
    while(heatshrink_encoder_finish(enc) == HeatshrinkFinishMore) drain();
    heatshrink_encoder_free(enc);
    return out;
}

// Decodes everything; returns false when the decoder does not finish cleanly.
bool decode(const Bytes& input, uint8_t w, uint8_t l, size_t in_piece, size_t out_piece, Bytes* out,
            uint16_t input_buffer = 64) {
    HeatshrinkDecoder* dec = heatshrink_decoder_alloc(input_buffer, w, l);
    EXPECT_NE(dec, nullptr);
    // Guard bytes around the output piece catch writes outside it.
    Bytes buf(out_piece + 32, 0xA5);
    uint8_t* piece_start = buf.data() + 16;
    size_t at = 0;
    auto drain = [&] {
        HeatshrinkPollResult r;
        do {
            size_t produced = 0;
            r = heatshrink_decoder_poll(dec, piece_start, out_piece, &produced);
            EXPECT_LE(produced, out_piece);
            out->insert(out->end(), piece_start, piece_start + produced);
        } while(r == HeatshrinkPollMore);
    };
    while(at < input.size()) {
        size_t taken = 0;
        size_t piece = std::min(in_piece, input.size() - at);
        heatshrink_decoder_sink(dec, input.data() + at, piece, &taken);
        at += taken;
        drain();
    }
    bool done = false;
    for(int i = 0; i < 4 && !done; i++) {
        done = heatshrink_decoder_finish(dec) == HeatshrinkFinishDone;
        if(!done) drain();
    }
    heatshrink_decoder_free(dec);
    for(size_t i = 0; i < 16; i++) {
        EXPECT_EQ(buf[i], 0xA5);
        EXPECT_EQ(buf[16 + out_piece + i], 0xA5);
    }
    return done;
}

Bytes sample_data(size_t size, uint32_t seed) {
    // Text-like data with repeats at every distance, plus random stretches.
    std::mt19937 rng(seed);
    Bytes data;
    const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "/ext/apps/", "0123456789", "zz"};
    while(data.size() < size) {
        uint32_t pick = rng() % 10;
        if(pick < 6) {
            const char* w = words[rng() % 7];
            data.insert(data.end(), w, w + strlen(w));
        } else if(pick < 8 && data.size() > 10) {
            size_t dist = 1 + rng() % std::min<size_t>(data.size(), 40000);
            size_t len = 1 + rng() % 300;
            for(size_t i = 0; i < len; i++) data.push_back(data[data.size() - dist]);
        } else {
            for(int i = 0; i < 20; i++) data.push_back((uint8_t)rng());
        }
    }
    data.resize(size);
    return data;
}

} // namespace

// The bit format, written by hand: literal 'a' (1 01100001), then a back-reference of
// distance 1, length 4 with a 4-bit window and 3-bit lookahead (0 0000 011), then the
// literal 'b' (1 01100010), padded with zeros.
TEST(Heatshrink, DecodesHandWrittenBitStream) {
    // bits: 101100001 00000011 101100010 -> 1011 0000 | 1000 0001 | 1101 1000 | 10(000000)
    Bytes stream = {0xB0, 0x81, 0xD8, 0x80};
    Bytes out;
    ASSERT_TRUE(decode(stream, 4, 3, 1, 1, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "aaaaab");
}

TEST(Heatshrink, EncoderWritesTheSameBitFormat) {
    // "aaaaab" with window 4 / lookahead 3 must come out as the stream above: one
    // literal, one run of four, one literal.
    Bytes input = {'a', 'a', 'a', 'a', 'a', 'b'};
    Bytes expected = {0xB0, 0x81, 0xD8, 0x80};
    EXPECT_EQ(encode(input, 4, 3, 64, 64), expected);
}

TEST(Heatshrink, RoundTripsAtSeveralWindowAndLookaheadSizes) {
    struct Case {
        uint8_t w, l;
        size_t size, in_piece, out_piece;
    } cases[] = {
        {4, 3, 5000, 1, 1},
        {8, 4, 70000, 7, 3},
        {10, 5, 70000, 100, 1000},
        {11, 4, 100000, 4096, 512},
        {13, 6, 100000, 1, 4096},
        {14, 13, 150000, 65536, 17},
        {15, 8, 200000, 3000, 65536},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << (int)c.w << " lookahead " << (int)c.l);
        Bytes data = sample_data(c.size, c.w * 31 + c.l);
        Bytes packed = encode(data, c.w, c.l, c.in_piece, c.out_piece);
        EXPECT_LT(packed.size(), data.size()); // the sample repeats itself a lot
        Bytes out;
        EXPECT_TRUE(decode(packed, c.w, c.l, c.out_piece, c.in_piece, &out));
        EXPECT_TRUE(out == data);
    }
}

TEST(Heatshrink, RoundTripsEdgeInputs) {
    std::mt19937 rng(7);
    Bytes random(40000);
    for(auto& b : random) b = (uint8_t)rng();
    const Bytes inputs[] = {{}, {0}, Bytes(1, 'x'), Bytes(100000, 0), random};
    for(const Bytes& data : inputs) {
        for(uint8_t w : {4, 9, 15}) {
            SCOPED_TRACE(testing::Message() << "size " << data.size() << " window " << (int)w);
            Bytes packed = encode(data, w, 3, 999, 333);
            Bytes out;
            EXPECT_TRUE(decode(packed, w, 3, 5, 77, &out));
            EXPECT_TRUE(out == data);
        }
    }
}

TEST(Heatshrink, RefusesSizesOutsideTheFormat) {
    const uint8_t bad[][2] = {{3, 2}, {16, 8}, {8, 8}, {8, 2}, {255, 4}, {0, 0}};
    for(auto& p : bad) {
        EXPECT_EQ(heatshrink_decoder_alloc(64, p[0], p[1]), nullptr);
        EXPECT_EQ(heatshrink_encoder_alloc(p[0], p[1]), nullptr);
    }
    EXPECT_EQ(heatshrink_decoder_alloc(0, 8, 4), nullptr);
}

// Random and damaged streams decode to something or nothing, but always end, and
// never touch memory outside the output piece (the guard bytes in decode()).
TEST(Heatshrink, HostileInputStaysInsideBuffers) {
    std::mt19937 rng(99);
    Bytes good = encode(sample_data(20000, 3), 8, 4, 512, 512);
    for(int round = 0; round < 200; round++) {
        Bytes input;
        if(round % 2) {
            input.resize(1 + rng() % 3000);
            for(auto& b : input) b = (uint8_t)rng();
        } else {
            input = good;
            for(int flips = 0; flips < 5; flips++) input[rng() % input.size()] ^= (uint8_t)(1 << (rng() % 8));
            input.resize(rng() % input.size());
        }
        uint8_t w = (uint8_t)(4 + rng() % 12);
        uint8_t l = (uint8_t)(3 + rng() % (w - 3));
        Bytes out;
        decode(input, w, l, 1 + rng() % 100, 1 + rng() % 100, &out, 32);
        // Each input bit yields at most one output run of 2^l bytes per 1 + w + l bits.
        EXPECT_LE(out.size(), (input.size() * 8 / (1 + w + l) + 1) * (1u << l));
    }
}

TEST(Heatshrink, ResetForgetsTheWindow) {
    Bytes data = sample_data(3000, 5);
    Bytes packed = encode(data, 8, 4, 3000, 3000);
    HeatshrinkDecoder* dec = heatshrink_decoder_alloc(4096, 8, 4);
    Bytes out(5000);
    for(int pass = 0; pass < 2; pass++) {
        size_t taken = 0, produced = 0;
        heatshrink_decoder_sink(dec, packed.data(), packed.size(), &taken);
        ASSERT_EQ(taken, packed.size());
        heatshrink_decoder_poll(dec, out.data(), out.size(), &produced);
        ASSERT_EQ(produced, data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        EXPECT_EQ(heatshrink_decoder_finish(dec), HeatshrinkFinishDone);
        heatshrink_decoder_reset(dec);
    }
    heatshrink_decoder_free(dec);
}
