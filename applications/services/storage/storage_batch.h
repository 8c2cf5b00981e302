#pragma once
// Requests sent to the storage service without waiting for each answer.
//
// A caller that has several requests to make (removing the files of a list, creating
// a file, writing it and closing it) puts them into the service's queue one after the
// other and waits once: the service performs them in the order sent, one at a time,
// and the caller's thread gives the processor to the service once per batch instead
// of once per request. Every request is the one the blocking call would send, with
// the same results.
//
// What a request points at (paths, data, FileInfo, the result slot) must stay valid
// and untouched until storage_batch_wait returns. At most STORAGE_BATCH_SIZE requests
// are outstanding: adding one more first waits for those. An open in a batch is sent
// once: a path held by another handle answers FSE_ALREADY_OPEN (storage_file_open
// waits and tries again instead), and the requests behind it still run, on a handle
// the service does not hold.
#include <stdbool.h>
#include <stdint.h>

#include "services/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_BATCH_SIZE 8

typedef struct StorageBatch StorageBatch;

StorageBatch* storage_batch_alloc(Storage* storage);
// Waits for what is outstanding first.
void storage_batch_free(StorageBatch* batch);

// Returns when the service has answered every request added so far; their results
// are then in place.
void storage_batch_wait(StorageBatch* batch);
// Requests added and not yet waited for.
uint32_t storage_batch_pending(const StorageBatch* batch);

void storage_batch_common_stat(StorageBatch* batch, const char* path, FileInfo* fileinfo, FS_Error* result);
void storage_batch_common_remove(StorageBatch* batch, const char* path, FS_Error* result);
void storage_batch_common_mkdir(StorageBatch* batch, const char* path, FS_Error* result);

// Marks the handle open, as storage_file_open does.
void storage_batch_file_open(
    StorageBatch* batch, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode,
    bool* result);
// One request of at most 65,535 bytes; none for 0 bytes (0 written).
void storage_batch_file_write(StorageBatch* batch, File* file, const void* buff, uint16_t size, uint16_t* written);
void storage_batch_file_close(StorageBatch* batch, File* file, bool* result);

#ifdef __cplusplus
}
#endif
