// Runs the device's decoder over a file in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace anim_tool {

// True when the decoder opens the file and plays every display frame of its default
// section without an error; otherwise false with the first failure.
bool decoder_accepts(const std::vector<uint8_t>& file, std::string* error);

} // namespace anim_tool
