#pragma once
// Reader of the resource manifest "/ext/Manifest": one entry per line, forwards and
// backwards.
//   V:<version>   T:<timestamp>   D:<directory>   F:<32 hex digits of MD5>:<size>:<path>
#include <stdbool.h>
#include <stdint.h>

#include "kivo/core/string.h"
#include "services/storage/storage.h"
#include "toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    ResourceManifestEntryTypeUnknown = 0,
    ResourceManifestEntryTypeVersion = 1,
    ResourceManifestEntryTypeTimestamp = 2,
    ResourceManifestEntryTypeDirectory = 3,
    ResourceManifestEntryTypeFile = 4,
} ResourceManifestEntryType;

typedef struct {
    ResourceManifestEntryType type;
    KivoString* name;
    uint32_t size;
    uint8_t hash[16];
} ResourceManifestEntry;

typedef struct ResourceManifestReader ResourceManifestReader;

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage);
// A reader of a stream the caller owns and keeps open while the reader lives (for
// example a memory stream); it starts at the stream's beginning, needs no open and
// leaves the stream to the caller on free.
ResourceManifestReader* resource_manifest_reader_alloc_stream(Stream* stream);
void resource_manifest_reader_free(ResourceManifestReader* reader);

// Opens an existing file read-only.
bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* filename);

// The next entry, or null at the end of the file (or at a File line without a
// readable size, or at a line too long to be a manifest line, which is logged and
// makes the reader count as damaged). The entry is overwritten by the next call.
ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader);

// The entry before the one returned last (the last entry once `next` has reached the
// end); null, with the position unchanged, when there is none.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader);

bool resource_manifest_rewind(ResourceManifestReader* reader);

// Whether a line too long to be a manifest line was met: the reading ended there, and
// the file cannot be trusted to list the whole installed set.
bool resource_manifest_reader_is_damaged(ResourceManifestReader* reader);

#ifdef __cplusplus
}
#endif
