// Compressed stream decoders over an in-memory source: gzip made by gzip(1) and
// heatshrink made by the encoder; short, truncated and corrupted input.
#include <gtest/gtest.h>

#include <cstring>

#include "device_fixture.h"
#include "heatshrink_encode.h"
#include "toolbox/compress/compress.h"

using namespace archive_test;
using test_support::heatshrink_encode;

namespace {

// Serves `data` from `pos` onwards. `piece` caps each answer to force short reads, `calls` counts
// reads, and `fail` makes every read return -1.
struct Source {
    Bytes data;
    size_t pos = 0;
    size_t piece = 1 << 20; // largest answer per call
    int calls = 0;
    bool fail = false;
};

// Returns the smallest of the request, `piece` and the bytes left, and 0 at the end. For example,
// with piece 3 and 10 bytes left, a request for 100 gets 3.
int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    auto* s = (Source*)context;
    s->calls++;
    if(s->fail) return -1;
    size_t n = std::min({size, s->piece, s->data.size() - s->pos});
    if(n) memcpy(buffer, s->data.data() + s->pos, n);
    s->pos += n;
    return (int32_t)n;
}

Bytes gzip_of(const Bytes& data) {
    TempDir dir;
    write_file(dir.path() / "in", data);
    // Uses -9 for best compression and -c to write to stdout. The -n flag leaves the name and
    // timestamp out, so the output depends only on the data.
    shell("gzip -9 -n -c " + dir.str() + "/in > " + dir.str() + "/in.gz");
    return read_file(dir.path() / "in.gz");
}

// gzip(1) output of each part, one member after the other, as `cat a.gz b.gz` makes.
Bytes gzip_members(const Bytes& data, std::initializer_list<size_t> cuts) {
    Bytes out;
    size_t from = 0;
    // The cuts are end offsets. For example, cuts {1000, 200000} with 300000 bytes give the
    // members [0,1000), [1000,200000) and [200000,300000). Repeated cuts make empty members.
    std::vector<size_t> ends(cuts);
    ends.push_back(data.size());
    for(size_t end : ends) {
        Bytes member = gzip_of(Bytes(data.begin() + (long)from, data.begin() + (long)end));
        out.insert(out.end(), member.begin(), member.end());
        from = end;
    }
    return out;
}

// `w` and `l` are the window and lookahead sizes, and `input` is the decoder's input buffer size.
CompressStreamDecoder* heatshrink_decoder(Source* source, uint8_t w, uint8_t l, uint16_t input = 16384) {
    CompressConfigHeatshrink config = {w, l, input};
    return compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, source);
}

// DeviceTest supplies run(), which runs code with a Storage and returns its status, and log_has()
// for checking the log.
class CompressTest : public DeviceTest {};

} // namespace

TEST_F(CompressTest, GzipShortStreamThenEnd) {
    Source source{gzip_of(Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'})};
    ASSERT_EQ(run([&](Storage*) {
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, source_read, &source);
        ASSERT_NE(d, nullptr);
        uint8_t out[16] = {};
        // Asking for 16 bytes of a 10-byte stream still succeeds, and tell reports the 10 bytes
        // actually given.
        EXPECT_TRUE(compress_stream_decoder_read(d, out, sizeof(out)));
        EXPECT_EQ(compress_stream_decoder_tell(d), 10u);
        EXPECT_EQ(memcmp(out, "0123456789", 10), 0);
        // Once the stream has ended, further reads fail.
        EXPECT_FALSE(compress_stream_decoder_read(d, out, sizeof(out)));
        compress_stream_decoder_free(d);
    }), 0);
}

TEST_F(CompressTest, DecodersDeliverTheDataInAnyPieces) {
    Bytes data = pseudo_random(300000, 11);
    struct Case {
        const char* what;
        CompressType type;
        Bytes packed;
        uint8_t w, l;
        size_t source_piece;
        uint16_t input_buffer;
    } cases[] = {
        {"gzip", CompressTypeGzip, gzip_of(data), 0, 0, 1 << 20, 0},
        {"gzip, source in 3-byte pieces", CompressTypeGzip, gzip_of(data), 0, 0, 3, 0},
        {"gzip, three members", CompressTypeGzip, gzip_members(data, {1000, 200000}), 0, 0, 1 << 20, 0},
        {"gzip, empty members between, 7-byte pieces", CompressTypeGzip, gzip_members(data, {0, 5, 5, 70000}), 0, 0,
         7, 0},
        {"heatshrink 13/6", CompressTypeHeatshrink, heatshrink_encode(data, 13, 6), 13, 6, 1 << 20, 16384},
        {"heatshrink 8/4, small buffer", CompressTypeHeatshrink, heatshrink_encode(data, 8, 4), 8, 4, 5, 7},
    };
    ASSERT_EQ(run([&](Storage*) {
        for(Case& c : cases) {
            SCOPED_TRACE(c.what);
            Source source{c.packed};
            source.piece = c.source_piece;
            // The heatshrink config is passed for every type; the gzip cases carry zeros in it.
            CompressConfigHeatshrink config = {c.w, c.l, c.input_buffer};
            CompressStreamDecoder* d = compress_stream_decoder_alloc(c.type, &config, source_read, &source);
            ASSERT_NE(d, nullptr);
            Bytes out(data.size());
            // Read sizes grow as 1, 4, 13, 40 and so on (piece * 3 + 1). Reads therefore end at
            // many different offsets against the source pieces and the decoder's buffers.
            size_t at = 0, piece = 1;
            while(at < data.size()) {
                size_t n = std::min(piece, data.size() - at);
                ASSERT_TRUE(compress_stream_decoder_read(d, out.data() + at, n)) << "at " << at;
                at += n;
                piece = piece * 3 + 1;
            }
            EXPECT_TRUE(out == data);
            EXPECT_EQ(compress_stream_decoder_tell(d), data.size());
            compress_stream_decoder_free(d);
        }
    }), 0);
}

TEST_F(CompressTest, SeekSkipsForwardAndResetStartsOver) {
    Bytes data = pseudo_random(50000, 12);
    for(CompressType type : {CompressTypeGzip, CompressTypeHeatshrink}) {
        SCOPED_TRACE(type);
        Source source{type == CompressTypeGzip ? gzip_of(data) : heatshrink_encode(data, 10, 4)};
        ASSERT_EQ(run([&](Storage*) {
            CompressConfigHeatshrink config = {10, 4, 4096};
            CompressStreamDecoder* d = compress_stream_decoder_alloc(type, &config, source_read, &source);
            int calls = source.calls;
            // At the start, position 0 is the current position, so the source must not be read.
            EXPECT_TRUE(compress_stream_decoder_seek(d, 0)); // the current position: no reading
            EXPECT_EQ(source.calls, calls);
            ASSERT_TRUE(compress_stream_decoder_seek(d, 40000));
            EXPECT_EQ(compress_stream_decoder_tell(d), 40000u);
            uint8_t out[100];
            ASSERT_TRUE(compress_stream_decoder_read(d, out, sizeof(out)));
            EXPECT_EQ(memcmp(out, data.data() + 40000, sizeof(out)), 0);
            // Reset with the source rewound: the same bytes from position 0.
            source.pos = 0;
            ASSERT_TRUE(compress_stream_decoder_reset(d));
            EXPECT_EQ(compress_stream_decoder_tell(d), 0u);
            ASSERT_TRUE(compress_stream_decoder_read(d, out, sizeof(out)));
            EXPECT_EQ(memcmp(out, data.data(), sizeof(out)), 0);
            compress_stream_decoder_free(d);
        }), 0);
    }
}

TEST_F(CompressTest, BrokenInputFailsWithoutHanging) {
    Bytes data = pseudo_random(100000, 13);
    Bytes gz = gzip_of(data);
    Bytes hs = heatshrink_encode(data, 11, 5);
    Bytes gz_corrupt = gz;
    // Flips bits every 997 bytes from offset 100 onward, damaging the data throughout the stream.
    for(size_t i = 100; i < gz_corrupt.size(); i += 997) gz_corrupt[i] ^= 0x5A;
    Bytes gz_bad_crc = gz;
    // The gzip trailer is a 4-byte CRC-32 followed by a 4-byte length, so size - 6 falls inside
    // the CRC.
    if(gz_bad_crc.size() > 8) gz_bad_crc[gz_bad_crc.size() - 6] ^= 1; // the CRC-32 of the trailer
    struct Case {
        const char* what;
        CompressType type;
        Bytes input;
        bool source_fails;
    } cases[] = {
        {"gzip truncated", CompressTypeGzip, Bytes(gz.begin(), gz.begin() + (long)gz.size() / 2), false},
        {"gzip corrupted", CompressTypeGzip, gz_corrupt, false},
        {"gzip wrong CRC", CompressTypeGzip, gz_bad_crc, false},
        {"gzip empty", CompressTypeGzip, Bytes(), false},
        {"gzip of random bytes", CompressTypeGzip, pseudo_random(5000, 3), false},
        {"gzip source error", CompressTypeGzip, gz, true},
        {"heatshrink truncated", CompressTypeHeatshrink, Bytes(hs.begin(), hs.begin() + (long)hs.size() / 2), false},
        {"heatshrink source error", CompressTypeHeatshrink, hs, true},
        {"heatshrink empty", CompressTypeHeatshrink, Bytes(), false},
    };
    ASSERT_EQ(run([&](Storage*) {
        for(Case& c : cases) {
            SCOPED_TRACE(c.what);
            Source source{c.input};
            source.fail = c.source_fails;
            CompressConfigHeatshrink config = {11, 5, 1024};
            CompressStreamDecoder* d = compress_stream_decoder_alloc(c.type, &config, source_read, &source);
            ASSERT_NE(d, nullptr);
            // Read the whole original size: some piece must fail, and the loop must end.
            Bytes out(data.size() + 1);
            bool all_ok = true;
            size_t at = 0;
            // The cap of 10000 reads ends the loop even if a decoder keeps reporting success
            // without moving forward.
            for(int reads = 0; at < out.size() && reads < 10000; reads++) {
                size_t before = compress_stream_decoder_tell(d);
                size_t n = std::min<size_t>(4096, out.size() - at);
                if(!compress_stream_decoder_read(d, out.data() + at, n)) {
                    all_ok = false;
                    break;
                }
                // `at` advances by the change in tell, which is the amount the decoder says it
                // actually delivered.
                at += compress_stream_decoder_tell(d) - before;
            }
            EXPECT_FALSE(all_ok);
            compress_stream_decoder_free(d);
        }
    }), 0);
    // At least one gzip case must report its failure with this log text.
    EXPECT_TRUE(log_has("gz_read: inflate returned"));
}

TEST_F(CompressTest, HeatshrinkReadBeyondTheEndFails) {
    Bytes data = pseudo_random(1000, 14);
    Source source{heatshrink_encode(data, 8, 4)};
    ASSERT_EQ(run([&](Storage*) {
        CompressStreamDecoder* d = heatshrink_decoder(&source, 8, 4);
        Bytes out(1500);
        // Asking for 1500 bytes of a 1000-byte stream fails.
        EXPECT_FALSE(compress_stream_decoder_read(d, out.data(), out.size()));
        compress_stream_decoder_free(d);
        // Window and lookahead sizes from a damaged header give no decoder.
        Source other{Bytes(10)};
        // A 30-bit window, and a lookahead equal to the window (8/8), must both be refused.
        EXPECT_EQ(heatshrink_decoder(&other, 30, 4), nullptr);
        EXPECT_EQ(heatshrink_decoder(&other, 8, 8), nullptr);
    }), 0);
}

// Reading to the end: a complete stream (one or several gzip members) ends cleanly;
// a gzip stream cut inside its trailer, or whose check fails after the last data byte,
// does not, although every data byte came out.
TEST_F(CompressTest, FinishTellsWhetherTheDataEndedCleanly) {
    Bytes data = pseudo_random(20000, 15);
    Bytes gz = gzip_of(data);
    Bytes two = gzip_members(data, {7000});
    Bytes bad_check = two;
    bad_check[bad_check.size() - 5] ^= 1; // the last member's CRC-32
    Bytes trailing = gz;
    trailing.insert(trailing.end(), 600, 0); // zeros after the member are not data
    struct Case {
        const char* what;
        CompressType type;
        Bytes input;
        size_t read_first;
        bool clean;
    } cases[] = {
        {"gzip", CompressTypeGzip, gz, data.size(), true},
        {"gzip, nothing read before", CompressTypeGzip, gz, 0, true},
        {"gzip, two members, stopped inside the first", CompressTypeGzip, two, 3000, true},
        {"gzip, zeros after the member", CompressTypeGzip, trailing, data.size(), true},
        {"gzip, trailer cut short", CompressTypeGzip, Bytes(gz.begin(), gz.end() - 3), data.size(), false},
        {"gzip, check of the last member fails", CompressTypeGzip, bad_check, 7000, false},
        {"heatshrink", CompressTypeHeatshrink, heatshrink_encode(data, 10, 4), 100, true},
    };
    ASSERT_EQ(run([&](Storage*) {
        for(Case& c : cases) {
            SCOPED_TRACE(c.what);
            Source source{c.input};
            CompressConfigHeatshrink config = {10, 4, 4096};
            CompressStreamDecoder* d = compress_stream_decoder_alloc(c.type, &config, source_read, &source);
            ASSERT_NE(d, nullptr);
            // read_first is how much is read before finish is called. When it is smaller than the
            // data, finish itself must look at the rest to tell whether the stream ends cleanly.
            Bytes out(c.read_first);
            if(!out.empty()) {
                ASSERT_TRUE(compress_stream_decoder_read(d, out.data(), out.size()));
                EXPECT_EQ(compress_stream_decoder_tell(d), out.size());
            }
            // finish reports true only for a stream that ended cleanly. Every case in the table
            // expects its own result here.
            EXPECT_EQ(compress_stream_decoder_finish(d), c.clean);
            uint8_t more[16];
            // After finish, every further read fails, whatever finish returned.
            EXPECT_FALSE(compress_stream_decoder_read(d, more, sizeof(more))); // nothing after the end
            compress_stream_decoder_free(d);
        }
    }), 0);
}
