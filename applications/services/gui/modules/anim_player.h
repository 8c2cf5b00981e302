#pragma once
// Animation player: plays an animation file on a canvas, one frame per period of
// its frame timer (1000 / fps ms), decoding straight into the canvas buffer.
#include "anim_file/anim_file.h"
#include "services/gui/modules/widget.h"

typedef struct AnimPlayer AnimPlayer;

// Called after each frame with the decoder's frame information.
typedef void (*AnimPlayerFrameCallback)(AnimPlayer* player, const AnimFileFrameInfo* info, void* context);

AnimPlayer* anim_player_alloc(Widget* parent);
Widget* anim_player_get_base(AnimPlayer* instance);
// Loads the file and plays its "default" section in a loop; the same path again
// changes nothing; null stops and releases the file, keeping the last frame. False
// when no file is loaded (a file that cannot be opened shows the load-error icon).
bool anim_player_set_source(AnimPlayer* instance, const char* file_path);
bool anim_player_set_section(AnimPlayer* instance, AnimFilePlayFlag flags, const char* name);
bool anim_player_start(AnimPlayer* instance);
bool anim_player_pause(AnimPlayer* instance);
void anim_player_set_frame_callback(AnimPlayer* instance, AnimPlayerFrameCallback callback, void* context);
