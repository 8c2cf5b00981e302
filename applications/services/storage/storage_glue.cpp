/*
 * Keeps the state of one storage (status, read-only flag, last timestamp) and a singly linked list
 * of the handles it has open. Each list record is keyed by a file_id drawn from one counter shared
 * by every storage. Records are pushed at the head when a handle opens and unlinked when it
 * closes. Every lookup walks the list comparing file_id, not the File pointer.
 * storage_path_already_open lets two read-mode opens of one path coexist and treats any other
 * pairing as taken. A back-end's per-handle state hangs off the record's file_data.
 */
#include "services/storage/storage_glue.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo_hal/kivo_hal_rtc.h"

// Handle identities: unique among the open handles of both storages. Only the
// service thread assigns them.
static uint32_t storage_file_id_counter = 0;

static uint32_t storage_next_file_id(void) {
    storage_file_id_counter++;
    // Skips 0 on wraparound: after 0xFFFFFFFF the increment yields 0, which becomes 1. Freshly
    // allocated handles carry file_id 0, so 0 never names a registered handle.
    if(storage_file_id_counter == 0) storage_file_id_counter = 1;
    return storage_file_id_counter;
}

void storage_data_init(StorageData* storage) {
    // fs_api, data and timestamp are left as they are.
    kivo_check(storage);
    storage->status = StorageStatusNotReady;
    storage->files = NULL;
    storage->api.tick = NULL;
    storage->read_only = false;
}

StorageStatus storage_data_status(StorageData* storage) {
    kivo_check(storage);
    return storage->status;
}

const char* storage_status_text(StorageStatus status) {
    switch(status) {
    case StorageStatusOK:
        return "ok";
    case StorageStatusNotReady:
        return "not ready";
    case StorageStatusNotMounted:
        return "not mounted";
    case StorageStatusNoFS:
        return "no filesystem";
    case StorageStatusNotAccessible:
        return "not accessible";
    case StorageStatusErrorInternal:
        return "internal";
    }
    // Reached for a value outside the enum.
    return "unknown";
}

const char* storage_data_status_text(StorageData* storage) {
    return storage_status_text(storage_data_status(storage));
}

void storage_data_timestamp(StorageData* storage) {
    kivo_check(storage);
    storage->timestamp = kivo_hal_rtc_get_timestamp();
}

uint32_t storage_data_get_timestamp(StorageData* storage) {
    kivo_check(storage);
    return storage->timestamp;
}

void storage_set_read_only(StorageData* storage, bool read_only) {
    kivo_check(storage);
    storage->read_only = read_only;
}

bool storage_is_read_only(StorageData* storage) {
    kivo_check(storage);
    return storage->read_only;
}

void storage_push_storage_file(File* file, KivoString* path, FS_AccessMode access_mode, StorageData* storage) {
    kivo_check(file && path && storage);
    StorageFile* record = (StorageFile*)malloc(sizeof(StorageFile));
    file->file_id = storage_next_file_id();
    record->file = file;
    record->file_data = NULL;
    // The record owns a copy of the path, freed when the record is popped.
    record->path = kivo_string_alloc_set_str(kivo_string_get_cstr(path));
    record->access_mode = access_mode;
    // Pushed at the head, so the newest handle is found first.
    record->next = storage->files;
    storage->files = record;
}

bool storage_pop_storage_file(File* file, StorageData* storage) {
    kivo_check(file && storage);
    // Walking a pointer to the link lets the same code unlink the head or an inner record. An
    // unregistered handle gives false and frees nothing.
    for(StorageFile** link = &storage->files; *link; link = &(*link)->next) {
        StorageFile* record = *link;
        if(record->file->file_id == file->file_id) {
            *link = record->next;
            kivo_string_free(record->path);
            free(record);
            return true;
        }
    }
    return false;
}

StorageFile* storage_get_file(File* file, StorageData* storage) {
    kivo_check(file && storage);
    for(StorageFile* record = storage->files; record; record = record->next) {
        // Matched by file_id, so a handle is found through its assigned id, not through its
        // address.
        if(record->file->file_id == file->file_id) return record;
    }
    return NULL;
}

bool storage_has_file(File* file, StorageData* storage) {
    return storage_get_file(file, storage) != NULL;
}

bool storage_path_already_open(KivoString* path, FS_AccessMode access_mode, StorageData* storage) {
    kivo_check(path && storage);
    for(StorageFile* record = storage->files; record; record = record->next) {
        if(kivo_string_cmp(record->path, path) != 0) continue;
        // Only two read-mode opens may share a path; a read meeting a write, or two writes, counts
        // as taken.
        if(record->access_mode == FSAM_READ && access_mode == FSAM_READ) continue;
        return true;
    }
    return false;
}

void storage_set_storage_file_data(File* file, void* file_data, StorageData* storage) {
    StorageFile* record = storage_get_file(file, storage);
    // A handle with no record stops here instead of returning a null pointer.
    kivo_check(record);
    record->file_data = file_data;
}

void* storage_get_storage_file_data(File* file, StorageData* storage) {
    StorageFile* record = storage_get_file(file, storage);
    kivo_check(record);
    return record->file_data;
}
