/*
 * Serialises a RawAnim into the file layout the decoder reads: a 36-byte header, a sections chunk
 * whose first record is an added "default" section over all display frames, then the frames chunk,
 * every multi-byte number little-endian. Tests change single fields afterwards with put_u32 and
 * read them back with get_u32.
 */
#include "anim_builder.h"

namespace {

void push32(std::vector<uint8_t>* v, uint32_t x) {
    for(int i = 0; i < 4; i++) v->push_back((uint8_t)(x >> (8 * i)));
}

} // namespace

void put_u32(std::vector<uint8_t>* file, size_t offset, uint32_t value) {
    for(int i = 0; i < 4; i++) (*file)[offset + i] = (uint8_t)(value >> (8 * i));
}

uint32_t get_u32(const std::vector<uint8_t>& f, size_t o) {
    // The top byte is widened before the 24-bit shift so a byte of 0x80 or more does not overflow
    // int.
    return f[o] | (f[o + 1] << 8) | (f[o + 2] << 16) | ((uint32_t)f[o + 3] << 24);
}

uint32_t RawAnim::frame_offset(size_t n) const {
    // A section record is 13 bytes of fields plus its name and a terminating 0, so "default" adds
    // 14 + 7. With six_frames' "a" and "b" the chunk is 51 bytes, and frame 3 starts at 36 + 51 +
    // 3 × (4 + 6) = 117.
    size_t sections_length = 14 + 7;
    for(const RawSection& s : sections) sections_length += 14 + s.name.size();
    uint32_t offset = (uint32_t)(36 + sections_length);
    for(size_t i = 0; i < n; i++) offset += 4 + (uint32_t)frames[i].data.size();
    return offset;
}

std::vector<uint8_t> RawAnim::bytes() const {
    uint32_t display = 0;
    int largest = 0;
    for(const RawFrame& f : frames) {
        display += f.duration;
        // Only run-length frames (encoding 1) count toward the largest encoded length written to
        // the header.
        if(f.encoding == 1 && (int)f.data.size() > largest) largest = (int)f.data.size();
    }
    if(display_frames >= 0) display = (uint32_t)display_frames;
    std::vector<uint8_t> chunk;
    // The default section ends at display - 1, so zero display frames wrap its end to 0xFFFFFFFF.
    std::vector<RawSection> all = {{"default", 0, display - 1, 0, 0}};
    all.insert(all.end(), sections.begin(), sections.end());
    for(const RawSection& s : all) {
        push32(&chunk, s.start);
        push32(&chunk, s.end);
        push32(&chunk, frame_offset((size_t)s.frame));
        chunk.push_back(s.override);
        chunk.insert(chunk.end(), s.name.begin(), s.name.end());
        chunk.push_back(0);
    }
    std::vector<uint8_t> frame_bytes;
    for(const RawFrame& f : frames) {
        frame_bytes.push_back(f.encoding);
        frame_bytes.push_back(f.duration);
        // The stored length is 16 bits; a larger length or data size is truncated.
        const uint32_t length = f.length >= 0 ? (uint32_t)f.length : (uint32_t)f.data.size();
        frame_bytes.push_back((uint8_t)length);
        frame_bytes.push_back((uint8_t)(length >> 8));
        frame_bytes.insert(frame_bytes.end(), f.data.begin(), f.data.end());
    }
    std::vector<uint8_t> out = {'b', 'i', 'c', 'y', 'c', 'l', 'e', '0', 0, width, height, color_format, fps};
    const uint16_t max = (uint16_t)(max_encoded >= 0 ? max_encoded : largest);
    out.push_back((uint8_t)max);
    out.push_back((uint8_t)(max >> 8));
    out.push_back(0);
    push32(&out, (uint32_t)chunk.size());
    push32(&out, (uint32_t)frame_bytes.size());
    push32(&out, (uint32_t)all.size());
    push32(&out, (uint32_t)frames.size());
    push32(&out, display);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), frame_bytes.begin(), frame_bytes.end());
    return out;
}
