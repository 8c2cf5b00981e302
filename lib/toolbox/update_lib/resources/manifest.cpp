#include "toolbox/update_lib/resources/manifest.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"
#include "toolbox/hex.h"
#include "toolbox/stream/buffered_file_stream.h"
#include "toolbox/strint.h"

#define TAG "ResManifest"

#define MANIFEST_HASH_CHARS 32
// Longest line kept: a path as long as an archive member name may be (1023 characters)
// with the type, hash and size in front. A longer line is damage, and keeping it whole
// would let one line of the card take the heap.
#define MANIFEST_LINE_MAX 1088

struct ResourceManifestReader {
    Storage* storage; // null for a reader of the caller's stream
    Stream* stream;
    KivoString* linebuf;
    ResourceManifestEntry entry;
    // Start of the line of the entry returned last; where forward reading stopped
    // after a null answer. The backward walk searches before this offset.
    size_t entry_start;
    bool damaged; // a line over MANIFEST_LINE_MAX was met
};

typedef enum : uint8_t {
    ManifestLineEntry,
    ManifestLineSkip,
    ManifestLineStop, // a File line without a readable size ends forward reading
} ManifestLine;

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage) {
    kivo_check(storage);
    ResourceManifestReader* reader = (ResourceManifestReader*)calloc(1, sizeof(ResourceManifestReader));
    reader->storage = storage;
    reader->stream = buffered_file_stream_alloc(storage);
    reader->linebuf = kivo_string_alloc();
    reader->entry.name = kivo_string_alloc();
    return reader;
}

ResourceManifestReader* resource_manifest_reader_alloc_stream(Stream* stream) {
    kivo_check(stream);
    ResourceManifestReader* reader = (ResourceManifestReader*)calloc(1, sizeof(ResourceManifestReader));
    reader->stream = stream;
    reader->linebuf = kivo_string_alloc();
    reader->entry.name = kivo_string_alloc();
    stream_rewind(stream);
    return reader;
}

void resource_manifest_reader_free(ResourceManifestReader* reader) {
    kivo_check(reader);
    kivo_string_free(reader->linebuf);
    kivo_string_free(reader->entry.name);
    if(reader->storage) {
        buffered_file_stream_close(reader->stream);
        stream_free(reader->stream);
    }
    free(reader);
}

bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* filename) {
    kivo_check(reader && filename && reader->storage);
    reader->entry_start = 0;
    reader->damaged = false;
    return buffered_file_stream_open(reader->stream, filename, FSAM_READ, FSOM_OPEN_EXISTING);
}

static void manifest_clear_entry(ResourceManifestEntry* entry) {
    kivo_string_reset(entry->name);
    entry->type = ResourceManifestEntryTypeUnknown;
    entry->size = 0;
    memset(entry->hash, 0, sizeof(entry->hash));
}

// Parses the line in linebuf into the entry.
static ManifestLine manifest_parse_line(ResourceManifestReader* reader) {
    ResourceManifestEntry* entry = &reader->entry;
    manifest_clear_entry(entry);
    kivo_string_trim(reader->linebuf, " \t\r\n");
    size_t length = kivo_string_size(reader->linebuf);
    if(length == 0) return ManifestLineSkip;
    const char* line = kivo_string_get_cstr(reader->linebuf);
    const char* rest = length >= 2 ? line + 2 : "";

    switch(line[0]) {
    case 'V':
        entry->type = ResourceManifestEntryTypeVersion;
        break;
    case 'T':
        entry->type = ResourceManifestEntryTypeTimestamp;
        break;
    case 'D':
        entry->type = ResourceManifestEntryTypeDirectory;
        break;
    case 'F':
        entry->type = ResourceManifestEntryTypeFile;
        break;
    default:
        return ManifestLineSkip;
    }
    if(entry->type != ResourceManifestEntryTypeFile) {
        kivo_string_set_str(entry->name, rest);
        return ManifestLineEntry;
    }

    const char* colon = strchr(rest, ':');
    if(!colon || colon - rest != MANIFEST_HASH_CHARS) {
        entry->type = ResourceManifestEntryTypeUnknown;
        return ManifestLineSkip;
    }
    char hash_text[MANIFEST_HASH_CHARS + 1];
    memcpy(hash_text, rest, MANIFEST_HASH_CHARS);
    hash_text[MANIFEST_HASH_CHARS] = '\0';
    hex_chars_to_uint8(hash_text, entry->hash);

    const char* size_text = rest + MANIFEST_HASH_CHARS + 1;
    if(strint_to_uint32(size_text, nullptr, &entry->size, 10) != StrintParseNoError) {
        manifest_clear_entry(entry);
        return ManifestLineStop;
    }
    const char* name = strchr(size_text, ':');
    kivo_string_set_str(entry->name, name ? name + 1 : "");
    return ManifestLineEntry;
}

// Reads the line at the stream's position into linebuf; false at the end of the file
// and at a line too long to keep (logged, the reader counts as damaged).
static bool manifest_read_line(ResourceManifestReader* reader, size_t line_start) {
    bool too_long = false;
    if(!stream_read_line_limited(reader->stream, reader->linebuf, MANIFEST_LINE_MAX, &too_long)) return false;
    if(too_long) {
        KIVO_LOG_E(TAG, "Line at offset %lu is longer than %u bytes: refused", (unsigned long)line_start,
                   (unsigned)MANIFEST_LINE_MAX);
        kivo_string_reset(reader->linebuf);
        reader->damaged = true;
        return false;
    }
    return true;
}

ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader) {
    kivo_check(reader);
    manifest_clear_entry(&reader->entry);
    while(true) {
        size_t line_start = stream_tell(reader->stream);
        if(!manifest_read_line(reader, line_start)) {
            reader->entry_start = reader->damaged ? line_start : stream_tell(reader->stream);
            return nullptr;
        }
        switch(manifest_parse_line(reader)) {
        case ManifestLineEntry:
            reader->entry_start = line_start;
            return &reader->entry;
        case ManifestLineStop:
            reader->entry_start = line_start;
            return nullptr;
        case ManifestLineSkip:
            break;
        }
    }
}

// Start of the line that ends just before `offset` (a line start, or the end of a file
// whose last line has no line feed).
static size_t manifest_previous_line_start(ResourceManifestReader* reader, size_t offset) {
    size_t search_from = offset;
    char before = 0;
    if(stream_seek(reader->stream, (int32_t)(offset - 1), StreamOffsetFromStart) &&
       stream_read(reader->stream, &before, 1) == 1 && before == '\n') {
        search_from = offset - 1;
    }
    stream_seek(reader->stream, (int32_t)search_from, StreamOffsetFromStart);
    if(stream_seek_to_char(reader->stream, '\n', StreamDirectionBackward)) {
        return stream_tell(reader->stream) + 1;
    }
    return 0;
}

ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader) {
    kivo_check(reader);
    size_t position = stream_tell(reader->stream);
    size_t offset = reader->entry_start;
    // Every step moves to an earlier line start, so the walk always ends.
    while(offset > 0) {
        size_t line_start = manifest_previous_line_start(reader, offset);
        if(line_start >= offset) break; // cannot happen with a consistent stream
        stream_seek(reader->stream, (int32_t)line_start, StreamOffsetFromStart);
        if(manifest_read_line(reader, line_start)) {
            if(manifest_parse_line(reader) == ManifestLineEntry) {
                reader->entry_start = line_start;
                return &reader->entry;
            }
        } else if(reader->damaged) {
            break;
        }
        offset = line_start;
    }
    manifest_clear_entry(&reader->entry);
    stream_seek(reader->stream, (int32_t)position, StreamOffsetFromStart);
    return nullptr;
}

bool resource_manifest_reader_is_damaged(ResourceManifestReader* reader) {
    kivo_check(reader);
    return reader->damaged;
}

bool resource_manifest_rewind(ResourceManifestReader* reader) {
    kivo_check(reader);
    reader->entry_start = 0;
    return stream_rewind(reader->stream);
}
