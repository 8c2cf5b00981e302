#pragma once
// The disk under the card's file systems: 512-byte sectors moved by the SD/MMC driver
// (kivo_hal_sdmmc), as a fatvol block device, with the card's start-up and its
// identification for the SD back-end.
#include "fatvol/fatvol_block.h"
#include "services/storage/filesystem_api_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sector transfers give up after this long.
#define SD_DISK_TIMEOUT_MS 10000U

// The card as a block device (one instance; lives for the whole run).
FatVolBlockDevice* sd_disk_device(void);
// 0 when the card started (kivo_hal_sdmmc_init_card), 1 otherwise.
int sd_disk_init_card(void);
// Copies the card's identification into the card fields of `info`; always true.
bool sd_disk_card_info(SDInfo* info);

#ifdef __cplusplus
}
#endif
