/*
 * Stores boot mode and flags in a 24-byte record at the start of the backup memory.
 * kivo_hal_nvm_init_early must run first: it rebuilds the record with defaults when the magic or
 * version does not match, then applies the debug flag. Every setter changes the record in place
 * and calls board_backup_save; getters read it directly.
 */
#include "kivo_hal_nvm.h"

#include <string.h>

#include "kivo/core/log.h"
#include "kivo_hal_debug.h"
#include "kivo_hal/board/board_backup.h"

#define TAG "KivoHalNvm"

// The record lives at the start of the backup memory, which keeps its content across
// resets.
static NvmData* nvm_data(void) {
    // The backup memory must hold at least sizeof(NvmData) bytes from its start.
    return reinterpret_cast<NvmData*>(board_backup_sram());
}

static void nvm_commit(void) {
    board_backup_save();
}

void kivo_hal_nvm_init_early(void) {
    NvmData* data = nvm_data();
    // A mismatch in either field clears the whole record, including fault_data and switch_pos.
    if(data->header.magic != KIVO_HAL_NVM_MAGIC || data->header.version != KIVO_HAL_NVM_VERSION) {
        memset(data, 0, sizeof(NvmData));
        data->header.magic = KIVO_HAL_NVM_MAGIC;
        data->header.version = KIVO_HAL_NVM_VERSION;
        data->flags = 0;
        data->boot_mode = KivoHalNvmBootModeNormal;
        nvm_commit();
    }
    // Runs on every boot, whether the record was rebuilt or not; a rebuilt record has no flags, so
    // it selects the default level.
    if(kivo_hal_nvm_is_flag_set(KivoHalNvmFlagDebug)) {
        kivo_hal_debug_enable();
        kivo_log_set_level(KivoLogLevelDebug);
    } else {
        kivo_hal_debug_disable();
        kivo_log_set_level(KivoLogLevelDefault);
    }
}

void kivo_hal_nvm_init(void) {
    KIVO_LOG_I(TAG, "Init OK");
}

KivoHalNvmBootMode kivo_hal_nvm_get_boot_mode(void) {
    return static_cast<KivoHalNvmBootMode>(nvm_data()->boot_mode);
}

void kivo_hal_nvm_set_boot_mode(KivoHalNvmBootMode mode) {
    nvm_data()->boot_mode = mode;
    nvm_commit();
}

bool kivo_hal_nvm_is_flag_set(uint32_t flag) {
    // Shifting 1U by 32 or more is undefined, so such flags read clear and the setters ignore
    // them.
    if(flag >= 32) return false;
    return nvm_data()->flags & (1U << flag);
}

void kivo_hal_nvm_set_flag(uint32_t flag) {
    if(flag >= 32) return;
    nvm_data()->flags |= 1U << flag;
    nvm_commit();
}

void kivo_hal_nvm_clear_flag(uint32_t flag) {
    if(flag >= 32) return;
    nvm_data()->flags &= ~(1U << flag);
    nvm_commit();
}
