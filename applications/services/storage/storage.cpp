// The "StorageSrv" service thread: start-up of both storages and the request loop.
#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "services/storage/storage_i.h"
#include "services/storage/storage_posix.h"
#include "services/storage/storages/storage_ext.h"

#define TAG "Storage"

// 513 MiB and above means an old partition table with a far bigger first partition.
#define STORAGE_BACKUP_MAX_TOTAL 537919487ULL

// Backup uses index 0 and external index 1, and both stay writable during the checks. Inside the
// do-while(false), each failure breaks out and skips the later steps. So external is mounted only
// after backup has mounted and passed its size check, and backup becomes read-only only then. The
// POSIX layer is set up in every case.
Storage* storage_app_alloc(void) {
    Storage* app = (Storage*)calloc(1, sizeof(Storage));
    app->message_queue = kivo_message_queue_alloc(STORAGE_QUEUE_LENGTH, sizeof(StorageMessage));
    app->shutdown_gate = kivo_event_flag_alloc();
    kivo_event_flag_set(app->shutdown_gate, STORAGE_GATE_OPEN);
    app->pubsub = kivo_pubsub_alloc();
    app->path_aliased = kivo_string_alloc();
    kivo_string_reserve(app->path_aliased, STORAGE_PATH_RESERVE);
    app->path_storage = kivo_string_alloc();
    kivo_string_reserve(app->path_storage, STORAGE_PATH_RESERVE);

    for(uint8_t type = 0; type < ST_MAX; type++) {
        storage_data_init(&app->storage[type]);
        storage_data_timestamp(&app->storage[type]);
    }

    StorageData* backup = &app->storage[ST_BKP];
    StorageData* external = &app->storage[ST_EXT];
    storage_ext_init(backup, 0);
    storage_ext_init(external, 1);
    storage_set_read_only(backup, false);
    storage_set_read_only(external, false);

    do {
        int bsp_result = storage_ext_init_bsp();
        if(bsp_result != 0) {
            KIVO_LOG_E(TAG, "Storage bsp init failed: %d", bsp_result);
            break;
        }
        if(storage_ext_mount(backup) != FSE_OK) {
            KIVO_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(backup));
            break;
        }
        uint64_t total = 0;
        uint64_t free_space = 0;
        if(storage_process_common_fs_info(app, STORAGE_BKP_PATH_PREFIX, &total, &free_space) != FSE_OK) {
            KIVO_LOG_E(TAG, "Backup check failed: %s", storage_data_status_text(backup));
            // A backup that fails its checks is unmounted, not left mounted and writable.
            storage_ext_unmount(backup);
            break;
        }
        if(total > STORAGE_BACKUP_MAX_TOTAL) {
            KIVO_LOG_E(
                TAG,
                "Backup partition is too big, probably old partition table, size: %lluMiB",
                (unsigned long long)(total >> 20));
            storage_ext_unmount(backup);
            break;
        }
        storage_set_read_only(backup, true);
        if(storage_ext_mount(external) != FSE_OK) {
            KIVO_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(external));
        }
    } while(false);

    storage_posix_api_init(app);
    return app;
}

// The record is published only after allocation, so clients find a ready service.
int32_t storage_srv(void* context) {
    (void)context;
    Storage* app = storage_app_alloc();
    kivo_record_create(RECORD_STORAGE, app);

    StorageMessage message;
    while(true) {
        // Because the flag is not cleared, each pass goes through while the gate is open. Once
        // STORAGE_GATE_OPEN is cleared, the loop blocks here before taking another message, and
        // queued requests wait.
        kivo_event_flag_wait(app->shutdown_gate, STORAGE_GATE_OPEN, KivoFlagWaitAll | KivoFlagNoClear, KivoWaitForever);
        if(kivo_message_queue_get(app->message_queue, &message, KivoWaitForever) == KivoStatusOk) {
            storage_process_message(app, &message);
        }
    }
    return 0;
}
