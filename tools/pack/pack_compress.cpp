/*
 * Turns a resource tar into the archive bytes a package carries, and back. archive_compress picks
 * gzip (zlib at best compression with a gzip wrapper), heatshrink (a 7-byte header, then a bare
 * stream from heatshrink_encode) or the tar unchanged. archive_decompress picks the decoder from
 * the leading bytes rather than from the file name, so each kind round-trips through it.
 * parse_compression maps the option text to a kind, and resources_file_name maps a kind to the
 * package file name.
 */
#include "pack_compress.h"

#include <zlib.h>

#include <cstring>

#include "heatshrink/heatshrink_decoder.h"
#include "heatshrink/heatshrink_encoder.h"

namespace pack {

// Sinking and draining alternate: sink may accept only part of the input, so `at` advances by the
// count it took. Once all input is sunk, finish is called on each round until it reports Done,
// with a drain in between to flush the remaining output.
std::vector<uint8_t> heatshrink_encode(const std::vector<uint8_t>& data, uint8_t window, uint8_t lookahead) {
    HeatshrinkEncoder* enc = heatshrink_encoder_alloc(window, lookahead);
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    size_t at = 0, n = 0;
    while(true) {
        if(at < data.size()) {
            heatshrink_encoder_sink(enc, data.data() + at, data.size() - at, &n);
            at += n;
        } else if(heatshrink_encoder_finish(enc) == HeatshrinkFinishDone) {
            break;
        }
        HeatshrinkPollResult r;
        // Drains until poll stops reporting More, so the encoder's output buffer is empty before
        // the next sink.
        do {
            r = heatshrink_encoder_poll(enc, buf, sizeof(buf), &n);
            out.insert(out.end(), buf, buf + n);
        } while(r == HeatshrinkPollMore);
    }
    heatshrink_encoder_free(enc);
    return out;
}

namespace {

// The window and lookahead the tool writes: an 8 KiB window keeps the device's
// decoder small.
constexpr uint8_t kHeatshrinkWindow = 13;
constexpr uint8_t kHeatshrinkLookahead = 5;
constexpr uint8_t kHeatshrinkHeaderVersion = 1;
constexpr size_t kHeatshrinkHeaderSize = 7;

std::vector<uint8_t> gzip_compress(const std::vector<uint8_t>& data) {
    z_stream z = {};
    // A windowBits of 31 is a 15-bit window plus 16, which asks zlib for a gzip header and trailer
    // instead of a zlib one.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives an upper bound on the output size, so a single deflate with Z_FINISH
    // completes the stream, and total_out then trims the vector to what was written.
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<uint8_t> heatshrink_compress(const std::vector<uint8_t>& data) {
    // Layout: four magic bytes, the version, the window bits, then the lookahead bits;
    // heatshrink_decompress reads the last two back from bytes 5 and 6.
    std::vector<uint8_t> out = {'H', 'S', 'D', 'S', kHeatshrinkHeaderVersion, kHeatshrinkWindow, kHeatshrinkLookahead};
    std::vector<uint8_t> stream = heatshrink_encode(data, kHeatshrinkWindow, kHeatshrinkLookahead);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

bool gzip_decompress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::string& error) {
    z_stream z = {};
    // 31 selects gzip decoding with a 15-bit window.
    inflateInit2(&z, 31);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    uint8_t buf[16384];
    bool ok = true;
    while(true) {
        z.next_out = buf;
        z.avail_out = sizeof(buf);
        int r = inflate(&z, Z_NO_FLUSH);
        // Keeps whatever this round wrote, even on a round that ends in an error.
        out.insert(out.end(), buf, buf + (sizeof(buf) - z.avail_out));
        if(r == Z_STREAM_END) {
            // Another member may follow; what does not start like one is not data.
            if(z.avail_in == 0 || z.next_in[0] != 0x1F) break;
            // The reset keeps next_in and avail_in, so the next member is decoded from where the
            // last one ended and appended to the same output.
            inflateReset(&z);
            continue;
        }
        // Input that ends before the stream end leaves inflate unable to make progress, and it
        // returns Z_BUF_ERROR; empty input ends here the same way.
        if(r != Z_OK) {
            error = std::string("the gzip data is damaged or ends early") + (z.msg ? std::string(": ") + z.msg : "");
            ok = false;
            break;
        }
    }
    inflateEnd(&z);
    return ok;
}

bool heatshrink_decompress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::string& error) {
    if(in.size() < kHeatshrinkHeaderSize) {
        error = "the heatshrink header is cut short";
        return false;
    }
    // 16384 is the decoder's input buffer size; the window and lookahead come from the file's own
    // header.
    HeatshrinkDecoder* dec = heatshrink_decoder_alloc(16384, in[5], in[6]);
    if(!dec) {
        error = "the heatshrink header gives window " + std::to_string(in[5]) + " and lookahead " +
                std::to_string(in[6]) + ", which the decoder cannot use";
        return false;
    }
    uint8_t buf[4096];
    size_t at = kHeatshrinkHeaderSize, n = 0;
    while(true) {
        if(at < in.size()) {
            heatshrink_decoder_sink(dec, in.data() + at, in.size() - at, &n);
            at += n;
        }
        HeatshrinkPollResult r;
        size_t produced = 0;
        do {
            r = heatshrink_decoder_poll(dec, buf, sizeof(buf), &n);
            out.insert(out.end(), buf, buf + n);
            produced += n;
        } while(r == HeatshrinkPollMore);
        // The loop ends once all input is sunk and either finish reports Done or the drain
        // produced nothing, so trailing bits that never complete a symbol cannot keep it spinning.
        if(at >= in.size() && (heatshrink_decoder_finish(dec) == HeatshrinkFinishDone || produced == 0)) break;
    }
    heatshrink_decoder_free(dec);
    return true;
}

} // namespace

// Only the exact lowercase words match; for any other text `kind` is left untouched.
bool parse_compression(const std::string& text, ArchiveCompression& kind) {
    if(text == "none") kind = ArchiveCompression::None;
    else if(text == "gzip") kind = ArchiveCompression::Gzip;
    else if(text == "heatshrink") kind = ArchiveCompression::Heatshrink;
    else return false;
    return true;
}

const char* resources_file_name(ArchiveCompression kind) {
    switch(kind) {
    case ArchiveCompression::Gzip: return "resources.tar.gz";
    case ArchiveCompression::Heatshrink: return "resources.tar.hs";
    default: return "resources.tar";
    }
}

std::vector<uint8_t> archive_compress(ArchiveCompression kind, const std::vector<uint8_t>& tar) {
    switch(kind) {
    case ArchiveCompression::Gzip: return gzip_compress(tar);
    case ArchiveCompression::Heatshrink: return heatshrink_compress(tar);
    default: return tar;
    }
}

// "HSDS" is tested first; gzip is recognised by 1F 8B followed by method 8 (deflate). Anything
// else, such as a 2-byte file, is copied through as the tar.
bool archive_decompress(const std::vector<uint8_t>& archive, std::vector<uint8_t>& tar, std::string& error) {
    tar.clear();
    if(archive.size() >= 4 && memcmp(archive.data(), "HSDS", 4) == 0) return heatshrink_decompress(archive, tar, error);
    if(archive.size() >= 3 && archive[0] == 0x1F && archive[1] == 0x8B && archive[2] == 0x08) {
        return gzip_decompress(archive, tar, error);
    }
    tar = archive;
    return true;
}

} // namespace pack
