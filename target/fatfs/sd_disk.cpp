/*
 * Adapts the SD/MMC driver to the fatvol block-device interface: five static callbacks fill one
 * constant table, and the single static device built on it is what sd_disk_device hands out. Reads
 * and writes first check that the card answers, then that the sector range fits on the card, and
 * only then call the driver with SD_DISK_TIMEOUT_MS. Card start-up and identification are
 * pass-throughs to the driver.
 */
#include "fatfs/sd_disk.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo_hal/kivo_hal_sdmmc.h"

static FatVolBlockResult sd_disk_status(FatVolBlockDevice* device) {
    (void)device;
    // The device argument is ignored, so any device pointer reports the state of the one card.
    return kivo_hal_sd_alive() ? FatVolBlockOk : FatVolBlockNotReady;
}

static FatVolBlockResult sd_disk_sector_count(FatVolBlockDevice* device, uint32_t* count) {
    // When the card is not ready, *count is left unwritten.
    if(sd_disk_status(device) != FatVolBlockOk) return FatVolBlockNotReady;
    KivoHalSdInfo info;
    kivo_hal_sdmmc_get_card_info(&info);
    *count = info.logical_block_count;
    return FatVolBlockOk;
}

static bool sd_disk_in_range(uint32_t sector, uint32_t count) {
    KivoHalSdInfo info;
    kivo_hal_sdmmc_get_card_info(&info);
    // Widening to 64 bits stops wrap-around: sector 0xFFFFFFF0 with count 0x20 would sum to 0x10
    // in 32 bits and pass. A count of zero is rejected.
    return count > 0 && uint64_t(sector) + count <= info.logical_block_count;
}

static FatVolBlockResult sd_disk_read(FatVolBlockDevice* device, uint8_t* buffer, uint32_t sector, uint32_t count) {
    if(sd_disk_status(device) != FatVolBlockOk) return FatVolBlockNotReady;
    if(!sd_disk_in_range(sector, count)) return FatVolBlockParameter;
    // A driver failure maps to FatVolBlockError, kept apart from not-ready and bad-range results.
    return kivo_hal_sdmmc_read_blocks(buffer, sector, count, SD_DISK_TIMEOUT_MS) ? FatVolBlockOk : FatVolBlockError;
}

static FatVolBlockResult sd_disk_write(
    FatVolBlockDevice* device, const uint8_t* buffer, uint32_t sector, uint32_t count) {
    if(sd_disk_status(device) != FatVolBlockOk) return FatVolBlockNotReady;
    if(!sd_disk_in_range(sector, count)) return FatVolBlockParameter;
    return kivo_hal_sdmmc_write_blocks(buffer, sector, count, SD_DISK_TIMEOUT_MS) ? FatVolBlockOk : FatVolBlockError;
}

// Every write has ended in the card's transfer state (programming done) before the
// driver answers, so there is nothing left to flush.
static FatVolBlockResult sd_disk_sync(FatVolBlockDevice* device) {
    return sd_disk_status(device);
}

static const FatVolBlockDeviceApi sd_disk_api = {
    .status = sd_disk_status,
    .sector_count = sd_disk_sector_count,
    .read = sd_disk_read,
    .write = sd_disk_write,
    .sync = sd_disk_sync,
};

static FatVolBlockDevice sd_disk = {&sd_disk_api, nullptr};

FatVolBlockDevice* sd_disk_device(void) {
    return &sd_disk;
}

int sd_disk_init_card(void) {
    return kivo_hal_sdmmc_init_card() ? 0 : 1;
}

bool sd_disk_card_info(SDInfo* info) {
    kivo_check(info);
    KivoHalSdInfo card;
    kivo_hal_sdmmc_get_card_info(&card);
    info->manufacturer_id = card.manufacturer_id;
    memcpy(info->oem_id, card.oem_id, sizeof(card.oem_id));
    memcpy(info->product_name, card.product_name, sizeof(card.product_name));
    info->product_revision_major = card.product_revision_major;
    info->product_revision_minor = card.product_revision_minor;
    info->product_serial_number = card.product_serial_number;
    info->manufacturing_month = card.manufacturing_month;
    info->manufacturing_year = card.manufacturing_year;
    return true;
}
