// Animation files: the play sequence and frame decoding.
#include <string.h>

#include "anim_file/anim_file_i.h"
#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "toolbox/rle_encode.h"

// Loads a range into the sequence and collects `flag`. The range's first frame is
// always read anew, even when the same frame is on the output: otherwise a range
// that starts with the frame being shown (a re-requested section, a loop of one
// frame) would wait for ever for a frame change that never comes.
static void anim_file_seq_new_active(AnimFile* anim, const AnimFileRange* range, AnimFileFrameFlag flag) {
    if(range != NULL) {
        anim->seq.disp_frame_idx = range->start;
        anim->seq.last_disp_frame = range->end;
        anim->seq.requested_file_frame = range->start_offset;
        anim->seq.remaining_duration = range->start_duration_override;
        anim->seq.loaded_file_frame = 0; // no frame lives at offset 0 (the header does)
    }
    anim->seq.flags |= flag;
}

void anim_file_start_set_requested(AnimFile* anim, const AnimFileRange* range) {
    if((range->flags & AnimFilePlayFlagFinishCurrent) && anim->seq.disp_frame_idx != anim->start.active.end) {
        anim->start.pending = *range;
        anim->start.is_pending = true;
        return;
    }
    anim->start.active = *range;
    anim->start.is_pending = false;
    anim_file_seq_new_active(anim, &anim->start.active, AnimFileFrameFlagSwitchToRequested);
}

// The active range has reached its last display frame. True when playback goes on
// (a pending range took over, or the range loops).
static bool anim_file_start_last_frame(AnimFile* anim) {
    if(anim->start.is_pending) {
        anim->start.active = anim->start.pending;
        anim->start.is_pending = false;
        anim_file_seq_new_active(anim, &anim->start.active, AnimFileFrameFlagSwitchToRequested);
        return true;
    }
    if(anim->start.active.flags & AnimFilePlayFlagLoop) {
        anim_file_seq_new_active(anim, &anim->start.active, AnimFileFrameFlagLooping);
        return true;
    }
    // Finished: the last frame stays, and nothing more happens until another range is
    // requested (so "finished" is reported once, not collected again on every call).
    anim->seq.flags |= AnimFileFrameFlagFinished;
    anim->seq.remaining_duration = 0;
    return false;
}

static uint8_t anim_file_seq_take_flags(AnimFile* anim) {
    const uint8_t flags = anim->seq.flags;
    anim->seq.flags = AnimFileFrameFlagNone;
    return flags;
}

// Each 4-bit value v becomes v x 16 in the three channels of its pixel, two pixels
// per packed byte, high nibble first.
static void anim_file_img_expand_gray4(const uint8_t* packed, size_t packed_size, uint8_t* out) {
    for(size_t i = 0; i < packed_size; i++) {
        const uint8_t hi = (uint8_t)(packed[i] & 0xF0);
        const uint8_t lo = (uint8_t)((packed[i] & 0x0F) << 4);
        uint8_t* px = out + i * 6;
        px[0] = px[1] = px[2] = hi;
        px[3] = px[4] = px[5] = lo;
    }
}

static bool anim_file_img_full_decode(AnimFile* anim) {
    const size_t packed_size = anim_file_packed_size(anim);
    const bool gray = anim->meta.color_format == AnimFileColorFormatGray4;
    uint8_t* packed = gray ? anim->img.packed_buffer : anim->img.color_buffer;
    if(anim->seq.frame_hdr.encoding == AnimFileFrameEncodingRle) {
        size_t decoded = 0;
        if(!rle_decompress(anim->img.encoded_buffer, anim->seq.frame_hdr.encoded_length, packed, packed_size,
                           gray ? 1 : 3, &decoded) ||
           decoded != packed_size) {
            ANIM_FILE_LOAD_ERROR();
            return false;
        }
    }
    if(gray) anim_file_img_expand_gray4(packed, packed_size, anim->img.color_buffer);
    return true;
}

// Reads the frame at requested_file_frame into its buffer and decodes it.
static bool anim_file_seq_load_frame(AnimFile* anim) {
    uint8_t raw[ANIM_FILE_FRAME_HEADER_SIZE];
    const size_t offset = anim->seq.requested_file_frame;
    if(!anim_file_read_at(anim, offset, raw, sizeof raw)) return false;
    AnimFileFrameHeader* fh = &anim->seq.frame_hdr;
    fh->encoding = raw[0];
    fh->duration = raw[1];
    fh->encoded_length = anim_file_get_u16(raw + 2);

    uint8_t* dest;
    if(fh->encoding == AnimFileFrameEncodingRaw) {
        // Raw data is the packed image itself: never more than it.
        if(fh->encoded_length > anim_file_packed_size(anim)) {
            ANIM_FILE_LOAD_ERROR();
            return false;
        }
        dest = anim->meta.color_format == AnimFileColorFormatGray4 ? anim->img.packed_buffer : anim->img.color_buffer;
    } else if(fh->encoding == AnimFileFrameEncodingRle) {
        if(anim->img.encoded_buffer == NULL || fh->encoded_length > anim->meta.header.max_encoded_length ||
           fh->duration == 0) {
            ANIM_FILE_LOAD_ERROR();
            return false;
        }
        dest = anim->img.encoded_buffer;
    } else {
        // An unknown encoding is a fault of the file, not of the system.
        ANIM_FILE_LOAD_ERROR();
        return false;
    }
    kivo_check(dest != NULL || fh->encoded_length == 0);
    if(!anim_file_read_at(anim, (uint64_t)offset + ANIM_FILE_FRAME_HEADER_SIZE, dest, fh->encoded_length)) return false;

    anim->seq.loaded_file_frame = offset;
    if(anim->seq.remaining_duration == 0) anim->seq.remaining_duration = fh->duration;
    return anim_file_img_full_decode(anim);
}

static uint8_t anim_file_seq_load_current_frame(AnimFile* anim) {
    AnimFileSeq* seq = &anim->seq;
    if(seq->loaded_file_frame == seq->requested_file_frame) {
        if(seq->remaining_duration == 0) return AnimFileFrameFlagNoChange;
        if(seq->disp_frame_idx == seq->last_disp_frame) {
            // The range ran out while its last frame was already shown.
            if(!anim_file_start_last_frame(anim)) {
                return AnimFileFrameFlagNoChange | anim_file_seq_take_flags(anim);
            }
            // It restarts or a pending range took over: show that range's first frame
            // now, with the collected flags.
        } else {
            seq->disp_frame_idx++;
            seq->remaining_duration--;
            if(seq->remaining_duration != 0) return AnimFileFrameFlagNoChange;
            seq->requested_file_frame += ANIM_FILE_FRAME_HEADER_SIZE + seq->frame_hdr.encoded_length;
        }
    }
    if(!anim_file_seq_load_frame(anim)) return AnimFileFrameFlagError;
    uint8_t flags = AnimFileFrameFlagNone;
    if(seq->disp_frame_idx == seq->last_disp_frame) {
        anim_file_start_last_frame(anim);
        flags = AnimFileFrameFlagLast;
    }
    return flags | anim_file_seq_take_flags(anim);
}

AnimFileFrameInfo anim_file_frame(AnimFile* anim) {
    kivo_assert(anim);
    kivo_assert(anim->img.color_buffer); // the output buffer comes first
    AnimFileFrameInfo info;
    info.index = anim->seq.disp_frame_idx;
    info.flags = (AnimFileFrameFlag)anim_file_seq_load_current_frame(anim);
    return info;
}
