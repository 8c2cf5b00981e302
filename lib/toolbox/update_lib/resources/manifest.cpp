#include "toolbox/update_lib/resources/manifest.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"
#include "toolbox/hex.h"
#include "toolbox/strint.h"

#define TAG "ResManifest"

#define MANIFEST_HASH_CHARS 32
// Longest line kept: a path as long as an archive member name may be (1023 characters)
// with the type, hash and size in front. A longer line is damage, and keeping it whole
// would let one line of the card take the heap.
#define MANIFEST_LINE_MAX 1088
// The reader keeps this much of the file and finds lines in it, forwards and backwards,
// so that a request to the storage service moves a block of lines, not a few bytes.
#define MANIFEST_WINDOW_SIZE 4096

struct ResourceManifestReader {
    Storage* storage; // null for a reader of the caller's stream
    File* file; // read in windows (a reader of a file)
    Stream* stream; // read in windows (a reader of the caller's stream)
    KivoString* linebuf;
    ResourceManifestEntry entry;
    uint8_t* window;
    size_t window_start; // file offset of window[0]
    size_t window_length;
    size_t file_position; // where the file stands, as left by the last window read
    size_t position; // where forward reading goes on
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
    reader->file = storage_file_alloc(storage);
    reader->window = (uint8_t*)malloc(MANIFEST_WINDOW_SIZE);
    reader->linebuf = kivo_string_alloc();
    reader->entry.name = kivo_string_alloc();
    return reader;
}

ResourceManifestReader* resource_manifest_reader_alloc_stream(Stream* stream) {
    kivo_check(stream);
    ResourceManifestReader* reader = (ResourceManifestReader*)calloc(1, sizeof(ResourceManifestReader));
    reader->stream = stream;
    reader->window = (uint8_t*)malloc(MANIFEST_WINDOW_SIZE);
    reader->linebuf = kivo_string_alloc();
    reader->entry.name = kivo_string_alloc();
    reader->file_position = SIZE_MAX; // the first window seeks to the start
    return reader;
}

void resource_manifest_reader_free(ResourceManifestReader* reader) {
    kivo_check(reader);
    kivo_string_free(reader->linebuf);
    kivo_string_free(reader->entry.name);
    if(reader->file) storage_file_free(reader->file); // closes an open file
    free(reader->window);
    free(reader);
}

bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* filename) {
    kivo_check(reader && filename && reader->file);
    reader->entry_start = 0;
    reader->position = 0;
    reader->file_position = 0;
    reader->window_start = 0;
    reader->window_length = 0;
    reader->damaged = false;
    if(storage_file_is_open(reader->file)) storage_file_close(reader->file);
    return storage_file_open(reader->file, filename, FSAM_READ, FSOM_OPEN_EXISTING);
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

// Loads the window that holds `offset`: starting there when reading forwards. When
// reading backwards it starts below `offset` and still holds the longest line that
// may follow, so the line found last is read from the same window.
static bool manifest_load_window(ResourceManifestReader* reader, size_t offset, bool backward) {
    size_t start = offset;
    if(backward) {
        const size_t end = offset + 1 + MANIFEST_LINE_MAX + 2;
        start = end > MANIFEST_WINDOW_SIZE ? end - MANIFEST_WINDOW_SIZE : 0;
    }
    reader->window_length = 0;
    if(start != reader->file_position) {
        const bool moved = reader->file ? start <= UINT32_MAX && storage_file_seek(reader->file, (uint32_t)start, true)
                                        : start <= INT32_MAX &&
                                              stream_seek(reader->stream, (int32_t)start, StreamOffsetFromStart) &&
                                              stream_tell(reader->stream) == start;
        if(!moved) {
            reader->file_position = SIZE_MAX; // unknown: the next load seeks again
            return false;
        }
        reader->file_position = start;
    }
    size_t got = reader->file ? storage_file_read(reader->file, reader->window, MANIFEST_WINDOW_SIZE)
                              : stream_read(reader->stream, reader->window, MANIFEST_WINDOW_SIZE);
    reader->window_start = start;
    reader->window_length = got;
    reader->file_position = start + got;
    return offset < start + got;
}

// The byte at `offset`; false past the end of the file.
static inline bool manifest_byte(ResourceManifestReader* reader, size_t offset, bool backward, char* byte) {
    if(offset < reader->window_start || offset >= reader->window_start + reader->window_length) {
        if(!manifest_load_window(reader, offset, backward)) return false;
    }
    *byte = (char)reader->window[offset - reader->window_start];
    return true;
}

// Reads the line that starts at `line_start` into linebuf (its line feed kept, carriage
// returns dropped) and answers where the next line starts; false at the end of the file
// and at a line too long to keep (logged, the reader counts as damaged).
static bool manifest_read_line(ResourceManifestReader* reader, size_t line_start, size_t* next_line) {
    KivoString* line = reader->linebuf;
    kivo_string_reset(line);
    size_t offset = line_start;
    size_t length = 0;
    bool too_long = false;
    char byte;
    while(manifest_byte(reader, offset, false, &byte)) {
        offset++;
        if(byte == '\r') continue;
        if(byte == '\n') {
            if(!too_long) kivo_string_push_back(line, '\n');
            break;
        }
        if(length == MANIFEST_LINE_MAX) {
            too_long = true;
            continue;
        }
        kivo_string_push_back(line, byte);
        length++;
    }
    *next_line = offset;
    if(too_long) {
        KIVO_LOG_E(TAG, "Line at offset %lu is longer than %u bytes: refused", (unsigned long)line_start,
                   (unsigned)MANIFEST_LINE_MAX);
        kivo_string_reset(line);
        reader->damaged = true;
        return false;
    }
    return !kivo_string_empty(line);
}

ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader) {
    kivo_check(reader);
    manifest_clear_entry(&reader->entry);
    while(true) {
        size_t line_start = reader->position;
        size_t next_line = line_start;
        bool read = manifest_read_line(reader, line_start, &next_line);
        reader->position = next_line;
        if(!read) {
            reader->entry_start = reader->damaged ? line_start : next_line;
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
    char byte = 0;
    if(manifest_byte(reader, offset - 1, true, &byte) && byte == '\n') search_from = offset - 1;
    for(size_t at = search_from; at-- > 0;) {
        if(!manifest_byte(reader, at, true, &byte)) return 0; // the file changed under the reader
        if(byte == '\n') return at + 1;
    }
    return 0;
}

ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader) {
    kivo_check(reader);
    size_t offset = reader->entry_start;
    // Every step moves to an earlier line start, so the walk always ends.
    while(offset > 0) {
        size_t line_start = manifest_previous_line_start(reader, offset);
        if(line_start >= offset) break; // cannot happen with a consistent file
        size_t next_line = line_start;
        if(manifest_read_line(reader, line_start, &next_line)) {
            if(manifest_parse_line(reader) == ManifestLineEntry) {
                reader->entry_start = line_start;
                reader->position = next_line;
                return &reader->entry;
            }
        } else if(reader->damaged) {
            break;
        }
        offset = line_start;
    }
    manifest_clear_entry(&reader->entry);
    return nullptr;
}

bool resource_manifest_reader_is_damaged(ResourceManifestReader* reader) {
    kivo_check(reader);
    return reader->damaged;
}

bool resource_manifest_rewind(ResourceManifestReader* reader) {
    kivo_check(reader);
    reader->entry_start = 0;
    reader->position = 0;
    return true;
}
