// Animation files: opening and validation, sections, play ranges and buffers.
#include "anim_file/anim_file.h"

#include <string.h>

#include "anim_file/anim_file_i.h"
#include "kivo/core/check.h"
#include "kivo/core/log.h"

// Ties the structs to the on-file sizes of the constants. The header is read into a raw array of
// ANIM_FILE_HEADER_SIZE bytes, and each section record takes up at least
// ANIM_FILE_SECTION_RECORD_MIN bytes.
static_assert(sizeof(AnimFileHeader) == ANIM_FILE_HEADER_SIZE, "the header is 36 bytes");
static_assert(sizeof(AnimFileSection) == ANIM_FILE_SECTION_RECORD_MIN, "a record is 14 bytes and the name");
static_assert(sizeof(AnimFileFrameHeader) == ANIM_FILE_FRAME_HEADER_SIZE, "a frame header is 4 bytes");

#define ANIM_FILE_DEFAULT_SECTION "default"

// Little-endian, whatever the host byte order: the bytes 0x34 0x12 give 0x1234.
uint16_t anim_file_get_u16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t anim_file_get_u32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The failure path always logs a load error. Writing the bound as file_size - offset, after offset
// has been checked, keeps offset + size from wrapping. With file_size 100, offset 90 and size 20,
// the read is refused. A read of 0 bytes passes the bounds check and never calls the source.
bool anim_file_read_at(AnimFile* anim, uint64_t offset, void* buffer, size_t size) {
    // Nothing past the size the header promised is read, so an offset from the
    // file can never move a read beyond the file.
    if(offset > anim->meta.file_size || size > anim->meta.file_size - offset) {
        ANIM_FILE_LOAD_ERROR();
        return false;
    }
    if(size == 0) return true;
    if(anim->api->read_at(anim->source, offset, buffer, size) != size) {
        ANIM_FILE_LOAD_ERROR();
        return false;
    }
    return true;
}

// Rgb888 takes 3 bytes per pixel and Gray4 takes two pixels per byte, so a 4x2 Gray4 image packs
// into 4 bytes. Any other format crashes, but anim_file_load_header only accepts formats up to
// Gray4.
size_t anim_file_packed_size(const AnimFile* anim) {
    const size_t pixels = anim->meta.info.width * anim->meta.info.height;
    switch(anim->meta.color_format) {
    case AnimFileColorFormatRgb888:
        return pixels * 3;
    case AnimFileColorFormatGray4:
        return pixels / 2;
    }
    kivo_crash(NULL);
}

// Each field comes from a fixed little-endian offset. The last one fills bytes 32 to 35 of the
// 36-byte header.
static void anim_file_parse_header(const uint8_t* raw, AnimFileHeader* h) {
    memcpy(h->signature, raw, ANIM_FILE_SIGNATURE_LENGTH);
    h->flags = raw[8];
    h->width = raw[9];
    h->height = raw[10];
    h->color_format = raw[11];
    h->fps = raw[12];
    h->max_encoded_length = anim_file_get_u16(raw + 13);
    h->_unused = raw[15];
    h->sections_chunk_length = anim_file_get_u32(raw + 16);
    h->frames_chunk_length = anim_file_get_u32(raw + 20);
    h->section_count = anim_file_get_u32(raw + 24);
    h->file_frame_count = anim_file_get_u32(raw + 28);
    h->display_frame_count = anim_file_get_u32(raw + 32);
}

// The name is not copied: it points into the sections buffer and stays valid only while that
// buffer lives.
static void anim_file_parse_section(const uint8_t* record, AnimFileSectionRecord* out) {
    out->start = anim_file_get_u32(record);
    out->end = anim_file_get_u32(record + 4);
    out->frame_offs = anim_file_get_u32(record + 8);
    out->duration_override = record[12];
    out->name = (const char*)record + 13;
}

// The header is read straight from the source, so a file shorter than the header fails on the
// short read. The file size must equal the header plus both chunks exactly, summed in 64 bits so
// that two large lengths cannot wrap. For example, 30 bytes of sections and 1000 of frames need a
// file of 1066 bytes.
static bool anim_file_load_header(AnimFile* anim) {
    uint8_t raw[ANIM_FILE_HEADER_SIZE];
    AnimFileHeader* h = &anim->meta.header;
    if(anim->api->read_at(anim->source, 0, raw, sizeof raw) != sizeof raw) {
        ANIM_FILE_LOAD_ERROR();
        return false;
    }
    anim_file_parse_header(raw, h);
    const bool ok = memcmp(h->signature, ANIM_FILE_SIGNATURE, ANIM_FILE_SIGNATURE_LENGTH) == 0 &&
                    h->color_format <= AnimFileColorFormatGray4 && h->flags == 0 && h->section_count != 0 &&
                    h->display_frame_count != 0 &&
                    anim->meta.file_size ==
                        (uint64_t)ANIM_FILE_HEADER_SIZE + h->sections_chunk_length + h->frames_chunk_length;
    if(!ok) ANIM_FILE_LOAD_ERROR();
    return ok;
}

static bool anim_file_load_sections(AnimFile* anim) {
    const uint32_t length = anim->meta.header.sections_chunk_length;
    // At least the record of the default section, and a bounded amount of memory.
    if(length < ANIM_FILE_SECTION_RECORD_MIN || length > ANIM_FILE_SECTIONS_MAX_LENGTH) {
        ANIM_FILE_LOAD_ERROR();
        return false;
    }
    // The buffer belongs to meta.sections from here on, so anim_file_free_parts frees it on every
    // later failure too.
    anim->meta.sections = (uint8_t*)malloc(length);
    if(!anim_file_read_at(anim, ANIM_FILE_HEADER_SIZE, anim->meta.sections, length)) return false;
    // A 0 in the last byte guarantees that strlen on any name in the chunk stops inside the
    // buffer.
    if(anim->meta.sections[length - 1] != 0) {
        ANIM_FILE_LOAD_ERROR();
        return false;
    }
    return true;
}

// The first record must be "default", cover every displayed frame and point at the start of the
// frames chunk. display_frame_count was checked to be nonzero, so the -1 cannot wrap: with 10
// frames, end must be 9.
static bool anim_file_load_validate_section_0(AnimFile* anim) {
    const AnimFileHeader* h = &anim->meta.header;
    AnimFileSectionRecord s;
    anim_file_parse_section(anim->meta.sections, &s);
    const bool ok = strcmp(s.name, ANIM_FILE_DEFAULT_SECTION) == 0 && s.start == 0 &&
                    s.end == h->display_frame_count - 1 &&
                    s.frame_offs == (uint64_t)ANIM_FILE_HEADER_SIZE + h->sections_chunk_length;
    if(!ok) ANIM_FILE_LOAD_ERROR();
    return ok;
}

bool anim_file_load_iterate_sections(
    const AnimFileHeader* header, const uint8_t* sections, AnimFileSectionCallback callback, void* context) {
    // The chunk ends in a 0 byte, so every name found in it ends inside it.
    const size_t length = header->sections_chunk_length;
    size_t position = 0;
    size_t index = 0;
    // Tail bytes too short to hold a record are ignored.
    while(position < length && length - position >= ANIM_FILE_SECTION_RECORD_MIN) {
        // More records than the header declares is an error, while fewer is accepted.
        if(index >= header->section_count) {
            ANIM_FILE_LOAD_ERROR();
            return false;
        }
        AnimFileSectionRecord record;
        anim_file_parse_section(sections + position, &record);
        callback(index, &record, context);
        // A record is 13 bytes of fields plus the name and its terminator, so a record named
        // "default" takes 21 bytes.
        position += ANIM_FILE_SECTION_RECORD_MIN + strlen(record.name);
        index++;
    }
    return true;
}

// This works on a partly loaded file because calloc leaves every unset buffer NULL. It also
// releases the source, so once anim_file_alloc_source has been called, the caller must not release
// the context, even when allocation fails.
static void anim_file_free_parts(AnimFile* anim) {
    free(anim->img.encoded_buffer);
    free(anim->img.packed_buffer);
    free(anim->meta.sections);
    anim->api->release(anim->source);
    free(anim);
}

AnimFile* anim_file_alloc_source(const AnimFileSourceApi* api, void* context) {
    kivo_assert(api && api->read_at && api->size && api->release);
    AnimFile* anim = (AnimFile*)calloc(1, sizeof(AnimFile));
    anim->api = api;
    anim->source = context;
    anim->meta.file_size = api->size(context);
    // The order matters: the sections need the validated chunk length, and checking section 0
    // needs the loaded sections.
    if(!anim_file_load_header(anim) || !anim_file_load_sections(anim) || !anim_file_load_validate_section_0(anim)) {
        anim_file_free_parts(anim);
        return NULL;
    }
    const AnimFileHeader* h = &anim->meta.header;
    anim->meta.info.width = h->width;
    anim->meta.info.height = h->height;
    anim->meta.info.fps = h->fps;
    anim->meta.info.frames = h->display_frame_count;
    // The output is 3 bytes per pixel whatever the color format.
    anim->meta.info.out_buffer_size = (size_t)h->width * h->height * 3;
    anim->meta.color_format = (AnimFileColorFormat)h->color_format;
    if(!anim_file_set_section(anim, AnimFilePlayFlagNone, ANIM_FILE_DEFAULT_SECTION)) {
        ANIM_FILE_LOAD_ERROR();
        anim_file_free_parts(anim);
        return NULL;
    }
    return anim;
}

void anim_file_free(AnimFile* anim) {
    kivo_assert(anim);
    anim_file_free_parts(anim);
}

AnimFileInfo anim_file_info(const AnimFile* anim) {
    kivo_assert(anim);
    return anim->meta.info;
}

void anim_file_set_out_buf(AnimFile* anim, void* buffer) {
    kivo_assert(anim);
    kivo_assert(buffer);
    kivo_assert(anim->img.color_buffer == NULL);
    anim->img.color_buffer = (uint8_t*)buffer;
    // An encoded buffer is made only when the header gives a nonzero maximum length.
    if(anim->meta.header.max_encoded_length != 0) {
        anim->img.encoded_buffer = (uint8_t*)malloc(anim->meta.header.max_encoded_length);
    }
    if(anim->meta.color_format == AnimFileColorFormatGray4) {
        const size_t packed = anim_file_packed_size(anim);
        // Allocating at least 1 byte avoids asking malloc for 0 bytes.
        anim->img.packed_buffer = (uint8_t*)malloc(packed ? packed : 1);
    }
}

typedef struct {
    const char* name;
    bool found;
    AnimFileSectionRecord record;
} AnimFileSectionLookup;

static void anim_file_section_match(size_t index, const AnimFileSectionRecord* record, void* context) {
    (void)index;
    AnimFileSectionLookup* lookup = (AnimFileSectionLookup*)context;
    // The stored copy's name still points into the sections buffer.
    if(strcmp(record->name, lookup->name) == 0) { // the last record of the name wins
        lookup->found = true;
        lookup->record = *record;
    }
}

bool anim_file_set_section(AnimFile* anim, AnimFilePlayFlag flags, const char* name) {
    kivo_assert(anim);
    kivo_assert(name);
    AnimFileSectionLookup lookup = {name, false, {}};
    if(!anim_file_load_iterate_sections(&anim->meta.header, anim->meta.sections, anim_file_section_match, &lookup))
        return false;
    // A missing name fails without logging a load error, unlike a malformed range.
    if(!lookup.found) return false;
    // A range must run forwards inside the animation: otherwise its end would never
    // be reached and playback would walk off the frames.
    if(lookup.record.start > lookup.record.end || lookup.record.end >= anim->meta.header.display_frame_count) {
        ANIM_FILE_LOAD_ERROR();
        return false;
    }
    AnimFileRange range = {
        .start = lookup.record.start,
        .end = lookup.record.end,
        .start_offset = lookup.record.frame_offs,
        .start_duration_override = lookup.record.duration_override,
        .flags = flags,
    };
    // Only a range that passed the checks above reaches the playback start.
    anim_file_start_set_requested(anim, &range);
    return true;
}
