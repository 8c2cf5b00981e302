#pragma once
// The service object, owned by the "StorageSrv" thread for the life of the system.
#include "kivo/core/event_flag.h"
#include "kivo/core/message_queue.h"
#include "kivo/core/pubsub.h"
#include "kivo/core/string.h"
#include "services/storage/storage_glue.h"
#include "services/storage/storage_message.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_QUEUE_LENGTH 8
#define STORAGE_PATH_RESERVE 256
// Set on the shutdown gate while the service accepts requests.
#define STORAGE_GATE_OPEN 1u
// Set on a request's lock when the service has answered it.
#define STORAGE_API_LOCK_DONE 1u

typedef enum : uint8_t {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef struct StoragePosix StoragePosix;

struct Storage {
    KivoMessageQueue* message_queue;
    KivoEventFlag* shutdown_gate;
    StorageData storage[ST_MAX];
    KivoPubSub* pubsub;
    KivoString* path_aliased;
    KivoString* path_storage;
    StoragePosix* posix;
    uint32_t next_file_id;
};

int32_t storage_srv(void* context);
Storage* storage_app_alloc(void);
void storage_process_message(Storage* app, StorageMessage* message);

StorageType storage_get_type_by_path(const char* path);
void storage_process_alias(Storage* app, KivoString* path, KivoThreadId thread_id, bool create_folders);
void storage_path_trim_trailing_slashes(KivoString* path);
FS_Error storage_get_data(Storage* app, StorageType type, StorageData** storage);
FS_Error storage_process_common_fs_info(
    Storage* app, const char* path, uint64_t* total_space, uint64_t* free_space);

void storage_posix_api_init(Storage* app);

#ifdef __cplusplus
}
#endif
