#pragma once
// Client interface of the storage service. Every call blocks its caller until the
// service thread has performed the request. Paths begin with "/ext" or "/bkp", or
// with one of the aliases "/data" and "/assets" (the calling thread's own folders).
#include <stdbool.h>
#include <stdint.h>

#include "kivo/core/string.h"
#include "kivo/core/pubsub.h"
#include "services/storage/filesystem_api_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_BKP_PATH_PREFIX "/bkp"
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

typedef struct Storage Storage;
typedef struct File File;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

// ---- Handles ----
File* storage_file_alloc(Storage* storage);
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
// The back-end's own code of the last operation on the handle.
int32_t storage_file_get_internal_error(File* file);
const char* storage_file_get_error_desc(File* file);
const char* storage_error_get_desc(FS_Error error_id);
KivoPubSub* storage_get_pubsub(Storage* storage);

// ---- Files ----
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
uint32_t storage_file_read(File* file, void* buff, uint32_t bytes_to_read);
uint32_t storage_file_write(File* file, const void* buff, uint32_t bytes_to_write);
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
bool storage_file_exists(Storage* storage, const char* path);

// ---- Directories ----
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);
bool storage_dir_exists(Storage* storage, const char* path);

// ---- Paths ----
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
bool storage_simply_mkdir(Storage* storage, const char* path);
// is_read_only is required; total_space and free_space may be null.
FS_Error storage_common_fs_info(
    Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only);
// Rewrites path in place: aliases resolved for the calling thread (folders created).
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, KivoString* path);
// Whether both paths name the same entry (check_subdir: whether path2 lies inside path1).
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir);
// Picks a name that does not exist yet in dirname: filename, else filename1, filename2, ...
void storage_get_next_filename(
    Storage* storage,
    const char* dirname,
    const char* filename,
    const char* fileextension,
    KivoString* nextfilename,
    uint8_t max_len);

// ---- Card and service control ----
FS_Error storage_sd_format(Storage* storage, const char* path);
FS_Error storage_sd_mk_partitions(Storage* storage, const char* path);
FS_Error storage_sd_unmount(Storage* storage, const char* path);
FS_Error storage_sd_mount(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
bool storage_backup_set_read_only(Storage* storage, bool read_only);
// Flushes every file open for writing and stops the service for good.
void storage_common_shutdown(Storage* storage);

#ifdef __cplusplus
}
#endif
