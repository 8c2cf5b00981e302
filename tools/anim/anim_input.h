// Frames for pendrix-anim: a folder of PNG pictures or an animated GIF.
#pragma once

#include <string>
#include <vector>

#include "anim_encode.h"

namespace anim_tool {

// The PNG files of `dir` in name order, one frame each (transparent pixels over
// black). All must have the same size.
bool load_png_frames(const std::string& dir, Animation* anim, std::string* error);

// The frames of an animated GIF with their delays turned into display frames at the
// animation's frame rate (at least 1 each).
bool load_gif_frames(const std::string& path, Animation* anim, std::string* error);

} // namespace anim_tool
