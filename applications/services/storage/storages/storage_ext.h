#pragma once
// The card back-end: fills a storage's FS_Api and back-end state, and prepares,
// mounts and partitions the card. Both storages live on the one card.
#include "services/storage/storage_glue.h"

#ifdef __cplusplus
extern "C" {
#endif

void storage_ext_init(StorageData* storage, uint8_t logical_unit);
// 0 when the card is ready.
int storage_ext_init_bsp(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
// Repartitions the whole card into the backup and external partitions and formats both.
FS_Error storage_ext_mk_partititons(void);

#ifdef __cplusplus
}
#endif
