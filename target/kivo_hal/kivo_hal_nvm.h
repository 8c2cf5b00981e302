#pragma once
// The non-volatile record at the start of the backup memory: boot mode and flags.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_HAL_NVM_MAGIC 0xB00B0005U
#define KIVO_HAL_NVM_VERSION 1U

typedef enum : uint8_t {
    KivoHalNvmFlagDebug = 0,
    KivoHalNvmFlagDetailedFilename = 1,
    KivoHalNvmFlagStorageFormatInternal = 2,
    KivoHalNvmFlagRebootIntoShippingMode = 3,
} KivoHalNvmFlag;

typedef enum : uint32_t {
    KivoHalNvmBootModeNormal = 0,
    KivoHalNvmBootModeUpdate = 1,
} KivoHalNvmBootMode;

typedef struct {
    uint32_t magic;
    uint32_t version;
} NvmHeader;

typedef struct {
    NvmHeader header;
    uint32_t flags;
    uint32_t boot_mode;
    uint32_t fault_data;
    uint32_t switch_pos;
} NvmData;

static_assert(sizeof(NvmData) == 24, "NvmData is 24 bytes of backup memory");

// Validates the record (resets it when the magic or version differ); the debug flag
// selects the debug port and the log level.
void kivo_hal_nvm_init_early(void);
// Full start-up step; logs "Init OK".
void kivo_hal_nvm_init(void);

KivoHalNvmBootMode kivo_hal_nvm_get_boot_mode(void);
void kivo_hal_nvm_set_boot_mode(KivoHalNvmBootMode mode);
// Flags at or above 32 read as clear.
bool kivo_hal_nvm_is_flag_set(uint32_t flag);
void kivo_hal_nvm_set_flag(uint32_t flag);
void kivo_hal_nvm_clear_flag(uint32_t flag);

#ifdef __cplusplus
}
#endif
