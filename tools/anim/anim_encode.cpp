/*
 * Encodes an Animation into the "bicycle0" file and prints a text summary of such a file. encode
 * checks the limits, then packs each frame (BGR or 4-bit grey) and keeps either the raw or the
 * run-length form, recording for each frame its record offset and the display frame where it
 * starts. From those it builds a "default" section plus the named ones, then writes a 36-byte
 * header, the sections chunk and the frames chunk. describe reads the same layout back, checking
 * lengths and terminators before each read.
 */
#include "anim_encode.h"

#include <cstdio>
#include <cstring>

namespace anim_tool {

namespace {

// Little-endian, like every multi-byte field in this file format.
void put16(std::vector<uint8_t>* v, uint32_t x) {
    v->push_back((uint8_t)x);
    v->push_back((uint8_t)(x >> 8));
}

void put32(std::vector<uint8_t>* v, uint32_t x) {
    for(int i = 0; i < 4; i++) v->push_back((uint8_t)(x >> (8 * i)));
}

uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The packed image of one frame: BGR bytes, or two 4-bit greys a byte.
std::vector<uint8_t> pack(const Animation& a, const Frame& f) {
    const size_t pixels = (size_t)a.width * a.height;
    std::vector<uint8_t> out;
    if(a.format == ColorFormat::Rgb888) {
        out.resize(pixels * 3);
        for(size_t i = 0; i < pixels; i++) {
            // The first and third bytes of each pixel trade places, turning RGB into BGR.
            out[i * 3] = f.rgb[i * 3 + 2];
            out[i * 3 + 1] = f.rgb[i * 3 + 1];
            out[i * 3 + 2] = f.rgb[i * 3];
        }
    } else {
        out.assign(pixels / 2, 0);
        for(size_t i = 0; i < pixels && i / 2 < out.size(); i++) {
            const uint8_t* p = &f.rgb[i * 3];
            // The weights sum to 256, so luma stays within 0..255 (white gives 255), and >> 4
            // keeps its top four bits, 0..15.
            const unsigned luma = (77u * p[0] + 150u * p[1] + 29u * p[2]) / 256u;
            const uint8_t v = (uint8_t)(luma >> 4);
            // Even pixels fill the high nibble, odd pixels the low one.
            out[i / 2] |= (i % 2 == 0) ? (uint8_t)(v << 4) : v;
        }
    }
    return out;
}

} // namespace

// Output is a sequence of packets: a count 2..127 followed by one block repeated that many times,
// or 0x80 | n followed by n literal blocks (1..127). Only whole blocks are encoded, and empty
// input gives empty output.
std::vector<uint8_t> rle_encode(const uint8_t* data, size_t size, size_t block) {
    std::vector<uint8_t> out;
    const size_t blocks = size / block;
    auto same = [&](size_t a, size_t b) { return memcmp(data + a * block, data + b * block, block) == 0; };
    size_t i = 0;
    while(i < blocks) {
        size_t run = 1;
        while(i + run < blocks && run < 127 && same(i, i + run)) run++;
        if(run >= 2) {
            out.push_back((uint8_t)run);
            out.insert(out.end(), data + i * block, data + (i + 1) * block);
            i += run;
            continue;
        }
        // A literal run up to the next pair of equal blocks.
        size_t lit = 1;
        while(i + lit < blocks && lit < 127 && !(i + lit + 1 < blocks && same(i + lit, i + lit + 1))) lit++;
        out.push_back((uint8_t)(0x80 | lit));
        out.insert(out.end(), data + i * block, data + (i + lit) * block);
        i += lit;
    }
    return out;
}

bool encode(const Animation& a, std::vector<uint8_t>* out, std::string* error) {
    // Each dimension has to fit in a single header byte.
    if(a.width < 0 || a.width > 255 || a.height < 0 || a.height > 255) {
        *error = "width and height must be 0 to 255 pixels";
        return false;
    }
    if(a.fps < 1 || a.fps > 255) {
        *error = "the frame rate must be 1 to 255 frames per second";
        return false;
    }
    if(a.frames.empty()) {
        *error = "no frames";
        return false;
    }
    const size_t pixels = (size_t)a.width * a.height;
    // Frames chunk, and the display frame at which each frame starts.
    std::vector<uint8_t> frames;
    std::vector<uint32_t> frame_start, frame_pos;
    uint32_t display = 0;
    size_t max_encoded = 0;
    for(size_t n = 0; n < a.frames.size(); n++) {
        const Frame& f = a.frames[n];
        if(f.rgb.size() != pixels * 3) {
            *error = "frame " + std::to_string(n + 1) + " does not have the animation's size";
            return false;
        }
        if(f.duration < 1 || f.duration > 255) {
            *error = "frame durations must be 1 to 255 display frames";
            return false;
        }
        const std::vector<uint8_t> packed = pack(a, f);
        // Runs are found over whole pixels: 3-byte BGR blocks, or single bytes holding two grey
        // pixels.
        const size_t block = a.format == ColorFormat::Rgb888 ? 3 : 1;
        std::vector<uint8_t> rle = rle_encode(packed.data(), packed.size(), block);
        bool use_rle = a.rle == RleMode::Always || (a.rle == RleMode::Auto && rle.size() < packed.size());
        // A raw frame too large for the 16-bit length switches to run-length when that fits, in
        // any mode except Never.
        if(!use_rle && packed.size() > 0xFFFF && rle.size() <= 0xFFFF && a.rle != RleMode::Never) use_rle = true;
        const std::vector<uint8_t>& data = use_rle ? rle : packed;
        if(data.size() > 0xFFFF) {
            *error = "frame " + std::to_string(n + 1) + " needs " + std::to_string(data.size()) +
                     " bytes; a frame holds at most 65535";
            return false;
        }
        // max_encoded counts only run-length payloads; raw frames do not raise it.
        if(use_rle && data.size() > max_encoded) max_encoded = data.size();
        frame_start.push_back(display);
        // Offset of this frame's 4-byte record (encoding, duration, 16-bit length) within the
        // frames chunk.
        frame_pos.push_back((uint32_t)frames.size());
        frames.push_back(use_rle ? 1 : 0);
        frames.push_back((uint8_t)f.duration);
        put16(&frames, (uint32_t)data.size());
        frames.insert(frames.end(), data.begin(), data.end());
        display += (uint32_t)f.duration;
    }
    // Sections chunk: "default" first, then the named ones.
    std::vector<Section> sections = {{"default", 0, display - 1}};
    for(const Section& s : a.sections) {
        if(s.name.empty() || s.name == "default") {
            *error = "a section needs a name other than \"default\"";
            return false;
        }
        if(s.start > s.end || s.end >= display) {
            *error = "section \"" + s.name + "\" must lie within display frames 0 to " + std::to_string(display - 1);
            return false;
        }
        sections.push_back(s);
    }
    size_t sections_length = 0;
    // Each entry takes 14 fixed bytes (start, end, offset, override byte and the name's
    // terminating 0) plus the name.
    for(const Section& s : sections) sections_length += 14 + s.name.size();
    // 36 is the header length written below, so first-frame offsets are counted from the start of
    // the file.
    const uint32_t frames_base = (uint32_t)(36 + sections_length);
    std::vector<uint8_t> chunk;
    for(const Section& s : sections) {
        size_t n = 0;
        while(n + 1 < frame_start.size() && frame_start[n + 1] <= s.start) n++;
        // Display frames left in that frame: with durations 3 and 2, frame_start is {0, 3}, and a
        // section starting at 4 gets n = 1 and left = 3 + 2 - 4 = 1.
        const uint32_t left = frame_start[n] + (uint32_t)a.frames[n].duration - s.start;
        put32(&chunk, s.start);
        put32(&chunk, s.end);
        put32(&chunk, frames_base + frame_pos[n]);
        // A section starting exactly on a frame boundary stores 0; durations of at most 255 keep
        // left within a byte.
        chunk.push_back(s.start == frame_start[n] ? 0 : (uint8_t)left);
        chunk.insert(chunk.end(), s.name.begin(), s.name.end());
        chunk.push_back(0);
    }
    out->clear();
    const char* sig = "bicycle0";
    for(int i = 0; i < 8; i++) out->push_back((uint8_t)sig[i]);
    out->push_back(0); // flags
    out->push_back((uint8_t)a.width);
    out->push_back((uint8_t)a.height);
    out->push_back((uint8_t)a.format);
    out->push_back((uint8_t)a.fps);
    // The largest run-length payload, followed by a 0 byte that brings the fixed header fields to
    // offset 16.
    put16(out, (uint32_t)max_encoded);
    out->push_back(0);
    put32(out, (uint32_t)chunk.size());
    put32(out, (uint32_t)frames.size());
    put32(out, (uint32_t)sections.size());
    put32(out, (uint32_t)a.frames.size());
    put32(out, display);
    out->insert(out->end(), chunk.begin(), chunk.end());
    out->insert(out->end(), frames.begin(), frames.end());
    return true;
}

bool describe(const std::vector<uint8_t>& f, std::string* text, std::string* error) {
    char line[256];
    if(f.size() < 36 || memcmp(f.data(), "bicycle0", 8) != 0) {
        *error = "not an animation file (no \"bicycle0\" header)";
        return false;
    }
    const uint32_t sections_length = get32(&f[16]), frames_length = get32(&f[20]);
    const uint32_t section_count = get32(&f[24]), file_frames = get32(&f[28]), display = get32(&f[32]);
    const unsigned max_encoded = f[13] | (f[14] << 8);
    // The size must match the two chunk lengths exactly before any offset in the chunks is
    // trusted.
    if(f.size() != 36ull + sections_length + frames_length) {
        *error = "the file has " + std::to_string(f.size()) + " bytes; its header says " +
                 std::to_string(36ull + sections_length + frames_length);
        return false;
    }
    if(f[11] > 1) {
        *error = "unknown colour format " + std::to_string(f[11]);
        return false;
    }
    // An fps of 0 prints 0.00 s instead of dividing by zero.
    snprintf(line, sizeof line,
             "size %u x %u, %s, %u fps, flags %u\n%u display frames (%.2f s), %u frames stored, largest encoded frame "
             "%u bytes\n",
             f[9], f[10], f[11] ? "Gray4" : "RGB888", f[12], f[8], display, f[12] ? (double)display / f[12] : 0.0,
             file_frames, max_encoded);
    *text = line;
    snprintf(line, sizeof line, "%u sections:\n", section_count);
    *text += line;
    size_t pos = 36;
    const size_t sections_end = 36 + (size_t)sections_length;
    // A final 0 byte guarantees that strlen on every name stops inside the sections chunk; an
    // empty chunk is refused before f[35] would be read.
    if(sections_length == 0 || f[sections_end - 1] != 0) {
        *error = "the sections chunk does not end in a 0 byte";
        return false;
    }
    // Entries are walked by their own lengths; section_count is only printed.
    while(pos + 14 <= sections_end) {
        const char* name = (const char*)&f[pos + 13];
        snprintf(line, sizeof line, "  %-16s display frames %u to %u, first frame at %u, override %u\n", name,
                 get32(&f[pos]), get32(&f[pos + 4]), get32(&f[pos + 8]), f[pos + 12]);
        *text += line;
        pos += 14 + strlen(name);
    }
    *text += "frames:\n";
    pos = sections_end;
    size_t n = 0;
    // Each frame record is checked to have its 4-byte header and its full length before it is
    // printed.
    while(pos < f.size()) {
        if(f.size() - pos < 4) {
            *error = "a frame header is cut off at offset " + std::to_string(pos);
            return false;
        }
        const unsigned length = f[pos + 2] | (f[pos + 3] << 8);
        if(f.size() - pos - 4 < length) {
            *error = "frame " + std::to_string(n) + " at offset " + std::to_string(pos) + " runs past the end";
            return false;
        }
        snprintf(line, sizeof line, "  %4zu at %7zu: %s, %u display frames, %u bytes\n", n, pos,
                 f[pos] == 0 ? "raw" : (f[pos] == 1 ? "run-length" : "unknown encoding"), f[pos + 1], length);
        *text += line;
        pos += 4 + length;
        n++;
    }
    return true;
}

} // namespace anim_tool
