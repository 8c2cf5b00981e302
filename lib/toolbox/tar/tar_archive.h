#pragma once
// Tar archives on a storage: plain ustar, or gzip- or heatshrink-compressed, unpacked
// into a destination directory with an optional entry filter and name converter.
#include <stdbool.h>
#include <stdint.h>

#include "kivo/core/string.h"
#include "services/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarArchive TarArchive;

typedef enum : uint8_t {
    TarOpenModeRead = 'r', // plain tar
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a', // detected from the content
} TarOpenMode;

// Entry filter: true to extract the entry.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
// Rewrites a file entry's name in place before the destination path is built.
typedef void (*TarArchiveNameConverter)(KivoString* name);

TarArchive* tar_archive_alloc(Storage* storage);
// Closes the archive if it is open, then releases it.
void tar_archive_free(TarArchive* archive);

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);

// Bytes of the archive file read so far and its size (compressed bytes for compressed
// archives). False for an archive opened for writing.
bool tar_archive_get_read_progress(TarArchive* archive, uint64_t* processed, uint64_t* total);

// Extracts every entry under `destination`. Member names lose a leading "/"; a member
// whose name has a ".." component is not extracted and makes the answer false once the
// walk is over. True when the walk reached the end of the archive without a failure.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

#ifdef __cplusplus
}
#endif
