#pragma once
// The SD card back-end over the card's sectors: both storages ("/bkp" the first and
// "/ext" the second partition of the card) on the fatvol FAT/exFAT library, with
// card start-up, mounting, formatting, card and volume information and the
// partitioning of a whole card. Same calls as storages/storage_ext.h under their
// own names, so that a build can carry both this and the host directory back-end.
//
// The card is handed in before the storage service starts: the block device the
// volumes live on (the SD/MMC driver's sectors on the device, an image file on a
// host) and, optionally, the driver's card start-up and identification.
#include "fatvol/fatvol_block.h"
#include "services/storage/storage_glue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    FatVolBlockDevice* device; // the whole card, 512-byte sectors
    int (*init_card)(void); // 0 when the card is ready; null: ready when the device answers
    bool (*card_info)(SDInfo* info); // fills the card identification fields; may be null
} StorageExtSdmmcCard;

// Copies the description; the device must outlive the storage service.
void storage_ext_sdmmc_set_card(const StorageExtSdmmcCard* card);

void storage_ext_sdmmc_init(StorageData* storage, uint8_t logical_unit);
// 0 when the card is ready.
int storage_ext_sdmmc_init_bsp(void);
FS_Error storage_ext_sdmmc_mount(StorageData* storage);
FS_Error storage_ext_sdmmc_unmount(StorageData* storage);
// Repartitions the whole card into the backup and external partitions and formats
// both exFAT (no labels).
FS_Error storage_ext_sdmmc_mk_partititons(void);
// The file system result (raw code) as a storage result.
FS_Error storage_ext_sdmmc_parse_error(int32_t result);

#ifdef __cplusplus
}
#endif
