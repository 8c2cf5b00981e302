// Client side of batched requests: the messages are those of the blocking calls, each
// with its own lock; the caller waits for the last lock, then collects the others.
#include "services/storage/storage_batch.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "services/storage/storage_i.h"

#define TAG "StorageApi"

typedef enum : uint8_t {
    BatchResultError, // FS_Error from error_value
    BatchResultBool, // bool from bool_value
    BatchResultCount, // uint16 from uint16_value
} BatchResultKind;

typedef struct {
    KivoApiLock lock; // allocated once, reused by every request of the slot
    SAData data;
    SAReturn ret;
    BatchResultKind kind;
    void* result; // where the answer goes when the batch is waited for
} StorageBatchSlot;

struct StorageBatch {
    Storage* storage;
    uint32_t pending;
    StorageBatchSlot slots[STORAGE_BATCH_SIZE];
};

StorageBatch* storage_batch_alloc(Storage* storage) {
    kivo_check(storage);
    StorageBatch* batch = (StorageBatch*)calloc(1, sizeof(StorageBatch));
    batch->storage = storage;
    for(StorageBatchSlot& slot : batch->slots) slot.lock = kivo_event_flag_alloc();
    return batch;
}

void storage_batch_free(StorageBatch* batch) {
    kivo_check(batch);
    storage_batch_wait(batch);
    for(StorageBatchSlot& slot : batch->slots) kivo_event_flag_free(slot.lock);
    free(batch);
}

uint32_t storage_batch_pending(const StorageBatch* batch) {
    kivo_check(batch);
    return batch->pending;
}

void storage_batch_wait(StorageBatch* batch) {
    kivo_check(batch);
    // The service answers in the order sent, so once the last request is answered all
    // are. Waiting for the last one first keeps this thread blocked until then: woken
    // by each earlier answer, it would take the processor from the service (a turn at
    // every tick while the card works) only to wait again.
    if(batch->pending > 0) {
        kivo_event_flag_wait(
            batch->slots[batch->pending - 1].lock, STORAGE_API_LOCK_DONE, KivoFlagWaitAny, KivoWaitForever);
    }
    for(uint32_t i = 0; i < batch->pending; i++) {
        StorageBatchSlot* slot = &batch->slots[i];
        // Set already: clears it for the slot's next request (the last one was cleared above).
        if(i + 1 < batch->pending) {
            kivo_event_flag_wait(slot->lock, STORAGE_API_LOCK_DONE, KivoFlagWaitAny, KivoWaitForever);
        }
        switch(slot->kind) {
        case BatchResultError:
            if(slot->result) *(FS_Error*)slot->result = slot->ret.error_value;
            break;
        case BatchResultBool:
            if(slot->result) *(bool*)slot->result = slot->ret.bool_value;
            break;
        case BatchResultCount:
            if(slot->result) *(uint16_t*)slot->result = slot->ret.uint16_value;
            break;
        }
    }
    batch->pending = 0;
}

// A free slot, its argument record zeroed; waits for the batch when every slot is taken.
static StorageBatchSlot* storage_batch_slot(StorageBatch* batch, BatchResultKind kind, void* result) {
    if(batch->pending == STORAGE_BATCH_SIZE) storage_batch_wait(batch);
    StorageBatchSlot* slot = &batch->slots[batch->pending];
    memset(&slot->data, 0, sizeof(slot->data));
    memset(&slot->ret, 0, sizeof(slot->ret));
    slot->kind = kind;
    slot->result = result;
    return slot;
}

static void storage_batch_send(StorageBatch* batch, StorageBatchSlot* slot, StorageCommand command) {
    StorageMessage message = {
        .lock = slot->lock,
        .command = command,
        .data = &slot->data,
        .return_data = &slot->ret,
    };
    batch->pending++;
    kivo_check(kivo_message_queue_put(batch->storage->message_queue, &message, KivoWaitForever) == KivoStatusOk);
}

void storage_batch_common_stat(StorageBatch* batch, const char* path, FileInfo* fileinfo, FS_Error* result) {
    kivo_check(batch);
    StorageBatchSlot* slot = storage_batch_slot(batch, BatchResultError, result);
    slot->data.cstat.path = path;
    slot->data.cstat.fileinfo = fileinfo;
    slot->data.cstat.thread_id = kivo_thread_get_current_id();
    storage_batch_send(batch, slot, StorageCommandCommonStat);
}

static void storage_batch_path(
    StorageBatch* batch, StorageCommand command, const char* path, FS_Error* result) {
    kivo_check(batch);
    StorageBatchSlot* slot = storage_batch_slot(batch, BatchResultError, result);
    slot->data.path.path = path;
    slot->data.path.thread_id = kivo_thread_get_current_id();
    storage_batch_send(batch, slot, command);
}

void storage_batch_common_remove(StorageBatch* batch, const char* path, FS_Error* result) {
    storage_batch_path(batch, StorageCommandCommonRemove, path, result);
}

void storage_batch_common_mkdir(StorageBatch* batch, const char* path, FS_Error* result) {
    storage_batch_path(batch, StorageCommandCommonMkDir, path, result);
}

void storage_batch_file_open(
    StorageBatch* batch, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode,
    bool* result) {
    kivo_check(batch && file && file->storage == batch->storage);
    StorageBatchSlot* slot = storage_batch_slot(batch, BatchResultBool, result);
    slot->data.fopen.file = file;
    slot->data.fopen.path = path;
    slot->data.fopen.access_mode = access_mode;
    slot->data.fopen.open_mode = open_mode;
    slot->data.fopen.thread_id = kivo_thread_get_current_id();
    file->type = FileTypeOpenFile;
    KIVO_LOG_T(TAG, "File %p open sent (%s)", (void*)file, path);
    storage_batch_send(batch, slot, StorageCommandFileOpen);
}

void storage_batch_file_write(StorageBatch* batch, File* file, const void* buff, uint16_t size, uint16_t* written) {
    kivo_check(batch && file && file->storage == batch->storage);
    if(size == 0) {
        // As for storage_file_write: nothing to send.
        if(written) *written = 0;
        return;
    }
    StorageBatchSlot* slot = storage_batch_slot(batch, BatchResultCount, written);
    slot->data.fwrite.file = file;
    slot->data.fwrite.buff = buff;
    slot->data.fwrite.bytes_to_write = size;
    storage_batch_send(batch, slot, StorageCommandFileWrite);
}

void storage_batch_file_close(StorageBatch* batch, File* file, bool* result) {
    kivo_check(batch && file && file->storage == batch->storage);
    StorageBatchSlot* slot = storage_batch_slot(batch, BatchResultBool, result);
    slot->data.file.file = file;
    KIVO_LOG_T(TAG, "File %p close sent", (void*)file);
    storage_batch_send(batch, slot, StorageCommandFileClose);
}
