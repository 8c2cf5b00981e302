#pragma once
// Internals of the animation file decoder, shared by its source files.
#include "anim_file/anim_file.h"

#define ANIM_FILE_TAG "AnimFile"
#define ANIM_FILE_LOAD_ERROR() KIVO_LOG_E(ANIM_FILE_TAG, "Load error")

typedef struct {
    size_t start;
    size_t end;
    size_t start_offset;
    size_t start_duration_override;
    AnimFilePlayFlag flags;
} AnimFileRange;

typedef struct {
    AnimFileHeader header;
    AnimFileInfo info;
    uint8_t* sections;
    AnimFileColorFormat color_format;
    uint64_t file_size;
} AnimFileMeta;

typedef struct {
    uint8_t* encoded_buffer;
    uint8_t* packed_buffer;
    uint8_t* color_buffer;
} AnimFileImg;

typedef struct {
    size_t requested_file_frame;
    size_t loaded_file_frame;
    AnimFileFrameHeader frame_hdr;
    size_t disp_frame_idx;
    size_t last_disp_frame;
    size_t remaining_duration;
    uint8_t flags; // AnimFileFrameFlag bits
} AnimFileSeq;

typedef struct {
    AnimFileRange active;
    AnimFileRange pending;
    bool is_pending;
} AnimFileStart;

struct AnimFile {
    const AnimFileSourceApi* api; // the byte source: the storage file or another
    void* source;
    AnimFileMeta meta;
    AnimFileImg img;
    AnimFileSeq seq;
    AnimFileStart start;
};

// One section record as read from the chunk (the name points into the chunk).
typedef struct {
    uint32_t start;
    uint32_t end;
    uint32_t frame_offs;
    uint8_t duration_override;
    const char* name;
} AnimFileSectionRecord;

typedef void (*AnimFileSectionCallback)(size_t index, const AnimFileSectionRecord* record, void* context);

uint16_t anim_file_get_u16(const uint8_t* p);
uint32_t anim_file_get_u32(const uint8_t* p);
// Reads exactly `size` bytes at `offset`; false (and "Load error") otherwise.
bool anim_file_read_at(AnimFile* anim, uint64_t offset, void* buffer, size_t size);

bool anim_file_load_iterate_sections(
    const AnimFileHeader* header, const uint8_t* sections, AnimFileSectionCallback callback, void* context);
void anim_file_start_set_requested(AnimFile* anim, const AnimFileRange* range);
// Bytes of the packed image of the file's colour format.
size_t anim_file_packed_size(const AnimFile* anim);
