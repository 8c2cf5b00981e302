#pragma once
// Per-storage state and its table of open files and directories.
#include "kivo/core/string.h"
#include "services/storage/filesystem_api_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef struct StorageFile StorageFile;
struct StorageFile {
    File* file;
    void* file_data;
    KivoString* path;
    FS_AccessMode access_mode; // 0 for a directory
    StorageFile* next;
};

typedef struct {
    void (*tick)(StorageData* storage); // kept for the table's shape; never set or called
} StorageApi;

struct StorageData {
    const FS_Api* fs_api;
    StorageApi api;
    void* data; // owned by the back-end
    StorageStatus status;
    StorageFile* files;
    uint32_t timestamp;
    bool read_only;
};

void storage_data_init(StorageData* storage);
StorageStatus storage_data_status(StorageData* storage);
const char* storage_data_status_text(StorageData* storage);
const char* storage_status_text(StorageStatus status);
void storage_data_timestamp(StorageData* storage);
uint32_t storage_data_get_timestamp(StorageData* storage);
void storage_set_read_only(StorageData* storage, bool read_only);
bool storage_is_read_only(StorageData* storage);

// Registers the handle (assigning its file_id) with the path and access mode.
void storage_push_storage_file(File* file, KivoString* path, FS_AccessMode access_mode, StorageData* storage);
bool storage_pop_storage_file(File* file, StorageData* storage);
StorageFile* storage_get_file(File* file, StorageData* storage);
bool storage_has_file(File* file, StorageData* storage);
bool storage_path_already_open(KivoString* path, FS_AccessMode access_mode, StorageData* storage);
// Back-end per-handle state; a handle without a record stops the system.
void storage_set_storage_file_data(File* file, void* file_data, StorageData* storage);
void* storage_get_storage_file_data(File* file, StorageData* storage);

#ifdef __cplusplus
}
#endif
