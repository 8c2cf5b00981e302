// Making and reading animation files ("bicycle0") on the host: the encoder behind
// pendrix-anim and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace anim_tool {

enum class ColorFormat { Rgb888 = 0, Gray4 = 1 };
enum class RleMode { Auto, Never, Always };

struct Frame {
    std::vector<uint8_t> rgb; // width x height pixels, red, green, blue
    int duration = 1;         // display frames, 1..255
};

// A named range of display frames (inclusive). The file records the frame shown at
// `start` and, when `start` falls inside a frame, the display frames left of it.
struct Section {
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;
};

struct Animation {
    int width = 0; // 0..255
    int height = 0;
    int fps = 10;
    ColorFormat format = ColorFormat::Rgb888;
    RleMode rle = RleMode::Auto; // Auto: encoded where that is smaller
    std::vector<Frame> frames;
    std::vector<Section> sections; // besides "default", which is always first
};

// Encodes the animation; false with a reason when it cannot be stored.
bool encode(const Animation& anim, std::vector<uint8_t>* out, std::string* error);

// Run-length encoding of `data` in blocks of `block` bytes, as the decoder reads it.
std::vector<uint8_t> rle_encode(const uint8_t* data, size_t size, size_t block);

// A text description of a file (header, sections, frames); false with a reason when
// the file is not a well-formed animation.
bool describe(const std::vector<uint8_t>& file, std::string* text, std::string* error);

} // namespace anim_tool
