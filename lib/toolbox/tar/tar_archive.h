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

typedef enum : uint8_t {
    TarEntryTypeFile,
    TarEntryTypeDirectory,
    TarEntryTypeOther, // links, devices and the like: never extracted
} TarEntryType;

typedef struct {
    const char* name; // as the archive stores it
    // Where unpacking puts the entry, relative to the destination: no leading "/", no
    // empty or "." components ("" for the destination itself). Null when unpacking
    // refuses the name (a ".." component, or a file entry with an empty name).
    const char* path;
    TarEntryType type;
    uint64_t size; // data bytes of a file entry
} TarArchiveEntry;

// Called for each entry of a scan; false stops the scan.
typedef bool (*TarArchiveScanCallback)(const TarArchiveEntry* entry, void* context);

// Reads the whole archive without writing anything: every header and, for a compressed
// archive, every byte up to the end of the compressed data, whose integrity check
// (gzip) must pass. Names are judged as unpacking without a converter judges them.
// True when the archive reads through to its end and the callback never answered false.
bool tar_archive_scan(TarArchive* archive, TarArchiveScanCallback callback, void* context);

// Extracts every entry under `destination`. Member names lose a leading "/"; a member
// whose name has a ".." component is not extracted and makes the answer false once the
// walk is over. Missing parent directories of an entry are created. True when the walk
// reached the end of the archive without a failure.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

#ifdef __cplusplus
}
#endif
