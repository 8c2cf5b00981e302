#pragma once
// Animation files ("bicycle0"): a 36-byte header, a chunk of named sections and a
// chunk of frames, each frame raw or run-length encoded, in RGB888 (blue, green, red
// bytes) or 4-bit grey (two pixels a byte, high nibble first). All integers are
// little-endian.
//
// The decoder keeps the file open and produces one display frame per call of
// anim_file_frame into the caller's RGB888 buffer, following the active play range
// (a section). A range can loop, finish, or be followed by a pending one that starts
// when the active range reaches its last display frame.
//
// Files come from the card through the storage client (anim_file_alloc) or from any
// other byte source (anim_file_alloc_source, anim_file_alloc_memory). Every malformed
// or unreadable part of a file logs "Load error" (tag "AnimFile"): opening then
// fails (null), playing returns AnimFileFrameFlagError. The decoder never reads or
// writes outside its buffers and never allocates more than a bounded amount for a
// file: the sections chunk (at most ANIM_FILE_SECTIONS_MAX_LENGTH bytes), one
// encoded frame (at most 65535 bytes) and, for Gray4, one packed image.
//
// Misuse (null arguments, a second output buffer, a frame call before the output
// buffer is set) stops the system.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "services/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_FILE_SIGNATURE "bicycle0"
#define ANIM_FILE_SIGNATURE_LENGTH 8
#define ANIM_FILE_HEADER_SIZE 36
#define ANIM_FILE_SECTION_RECORD_MIN 14 // a record with an empty name
#define ANIM_FILE_FRAME_HEADER_SIZE 4
// The largest sections chunk the decoder accepts (a longer one is a load error).
#define ANIM_FILE_SECTIONS_MAX_LENGTH 8192

typedef enum : uint8_t {
    AnimFileFlagMAX = 1, // no flag is defined: the header's flags must be 0
} AnimFileFlag;

typedef enum : uint8_t {
    AnimFileColorFormatRgb888 = 0,
    AnimFileColorFormatGray4 = 1,
} AnimFileColorFormat;

typedef enum : uint8_t {
    AnimFileFrameEncodingRaw = 0,
    AnimFileFrameEncodingRle = 1,
} AnimFileFrameEncoding;

// The header as stored (36 bytes, no padding).
typedef struct __attribute__((packed)) {
    char signature[ANIM_FILE_SIGNATURE_LENGTH];
    uint8_t flags;
    uint8_t width;
    uint8_t height;
    uint8_t color_format;
    uint8_t fps;
    uint16_t max_encoded_length;
    uint8_t _unused;
    uint32_t sections_chunk_length;
    uint32_t frames_chunk_length;
    uint32_t section_count;
    uint32_t file_frame_count;
    uint32_t display_frame_count;
} AnimFileHeader;

// The fixed part of a section record; the zero-terminated name follows at offset 13.
typedef struct __attribute__((packed)) {
    uint32_t start;
    uint32_t end;
    uint32_t frame_offs;
    uint8_t duration_override;
    char name[1];
} AnimFileSection;

typedef struct __attribute__((packed)) {
    uint8_t encoding;
    uint8_t duration;
    uint16_t encoded_length;
} AnimFileFrameHeader;

typedef enum : uint8_t {
    AnimFilePlayFlagNone = 0,
    AnimFilePlayFlagFinishCurrent = 1,
    AnimFilePlayFlagLoop = 2,
} AnimFilePlayFlag;

typedef enum : uint8_t {
    AnimFileFrameFlagNone = 0,
    AnimFileFrameFlagError = 1,
    AnimFileFrameFlagLast = 2,
    AnimFileFrameFlagFinished = 4,
    AnimFileFrameFlagLooping = 8,
    AnimFileFrameFlagSwitchToRequested = 16,
    AnimFileFrameFlagNoChange = 32,
} AnimFileFrameFlag;

typedef struct {
    size_t width;
    size_t height;
    size_t fps;
    size_t frames; // display frames of the whole animation
    size_t out_buffer_size; // width x height x 3
} AnimFileInfo;

typedef struct {
    AnimFileFrameFlag flags;
    size_t index; // the display frame index before the step
} AnimFileFrameInfo;

// A byte source the decoder reads from: a positioned read of up to `size` bytes at
// absolute `offset` (returns the bytes read; fewer at the end of the source or on a
// failure), the source's size, and its release when the decoder is freed.
typedef struct {
    size_t (*read_at)(void* context, uint64_t offset, void* buffer, size_t size);
    uint64_t (*size)(void* context);
    void (*release)(void* context);
} AnimFileSourceApi;

typedef struct AnimFile AnimFile;

// Opens the file at `path` through the storage client and validates it; null on any
// load error. The file stays open until anim_file_free.
AnimFile* anim_file_alloc(Storage* storage, const char* path);
// The same over any byte source; `api->release(context)` runs when opening fails
// and at anim_file_free.
AnimFile* anim_file_alloc_source(const AnimFileSourceApi* api, void* context);
// The same over `size` bytes in memory, which must outlive the decoder (not copied).
AnimFile* anim_file_alloc_memory(const uint8_t* data, size_t size);
void anim_file_free(AnimFile* anim);

AnimFileInfo anim_file_info(const AnimFile* anim);
// The output buffer (at least out_buffer_size bytes, RGB888); once per object.
void anim_file_set_out_buf(AnimFile* anim, void* buffer);
// Requests the section `name` (the last record of that name); false when there is
// none or the sections are malformed.
bool anim_file_set_section(AnimFile* anim, AnimFilePlayFlag flags, const char* name);
// Advances one display frame; decodes into the output buffer when the frame changes.
AnimFileFrameInfo anim_file_frame(AnimFile* anim);

#ifdef __cplusplus
}
#endif
