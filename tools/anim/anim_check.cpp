/*
 * Opens an in-memory animation with the device's decoder and decodes one frame per display frame,
 * stopping at the first frame flagged as an error.
 */
#include "anim_check.h"

#include "anim_file/anim_file.h"

namespace anim_tool {

bool decoder_accepts(const std::vector<uint8_t>& file, std::string* error) {
    AnimFile* anim = anim_file_alloc_memory(file.data(), file.size());
    if(anim == nullptr) {
        *error = "the decoder refuses the file";
        return false;
    }
    const AnimFileInfo info = anim_file_info(anim);
    // The buffer has at least one byte even when the decoder reports a zero output size, so data()
    // points at real storage.
    std::vector<uint8_t> out(info.out_buffer_size ? info.out_buffer_size : 1);
    anim_file_set_out_buf(anim, out.data());
    bool ok = true;
    for(size_t n = 0; n < info.frames && ok; n++) {
        const AnimFileFrameInfo frame = anim_file_frame(anim);
        if(frame.flags & AnimFileFrameFlagError) {
            *error = "the decoder fails at display frame " + std::to_string(frame.index);
            ok = false;
        }
    }
    anim_file_free(anim);
    return ok;
}

} // namespace anim_tool
