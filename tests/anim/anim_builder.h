// Animation files built byte by byte for the decoder's tests, including malformed ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RawFrame {
    uint8_t encoding = 0;
    uint8_t duration = 1;
    std::vector<uint8_t> data;
    int length = -1; // encoded_length as stored; -1: data.size()
};

struct RawSection {
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;
    int frame = 0;        // index of the frame shown at start (its offset is filled in)
    uint8_t override = 0; // duration_override
};

struct RawAnim {
    uint8_t width = 2;
    uint8_t height = 1;
    uint8_t color_format = 0;
    uint8_t fps = 10;
    int max_encoded = -1;      // -1: the largest run-length frame
    int display_frames = -1;   // -1: the sum of the durations
    std::vector<RawFrame> frames;
    std::vector<RawSection> sections; // after "default"

    std::vector<uint8_t> bytes() const;
    // File offset of frame `n` in bytes().
    uint32_t frame_offset(size_t n) const;
};

void put_u32(std::vector<uint8_t>* file, size_t offset, uint32_t value);
uint32_t get_u32(const std::vector<uint8_t>& file, size_t offset);
