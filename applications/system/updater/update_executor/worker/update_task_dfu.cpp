// Firmware stages: check the DFU image (CRC, headers, then every element against the
// flash before the first erase), write its elements into the internal flash page by
// page, then read the flash back and compare it with the file.
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo_hal/kivo_hal_flash.h"
#include "system/updater/update_executor/update_task_i.h"
#include "toolbox/update_lib/dfu_file.h"

#define TAG "UpdExecTask"

namespace {

constexpr DfuValidationParams device_dfu_params = {
    .vendor = 0x0483,
    .product = 0xDF11,
    .device = 0xFFFF,
};

uint32_t page_address(uint16_t page) {
    return kivo_hal_flash_get_base() + static_cast<uint32_t>(page) * kivo_hal_flash_get_page_size();
}

} // namespace

void update_task_file_progress(uint8_t progress, void* context) {
    UpdateExecutorTask* task = static_cast<UpdateExecutorTask*>(context);
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, progress);
}

bool update_task_flash_program_page(uint16_t page, const uint8_t* data, uint16_t length) {
    KIVO_LOG_D(
        TAG,
        "Programming flash page %u at address 0x%08X with update block of length %u",
        (unsigned)page,
        (unsigned)page_address(page),
        (unsigned)length);
    kivo_hal_flash_program_page(page, data, length);
    return true;
}

bool update_task_compare_flash(uint16_t page, const uint8_t* data, uint16_t length) {
    const uint32_t address = page_address(page);
    KIVO_LOG_D(
        TAG,
        "Comparing flash page %u at address 0x%08X with update block of length %u",
        (unsigned)page,
        (unsigned)address,
        (unsigned)length);
    const uint8_t* flash = kivo_hal_flash_get_pointer(address, length);
    return flash && memcmp(flash, data, length) == 0;
}

bool check_address_boundaries(size_t address) {
    const uint32_t base = kivo_hal_flash_get_base();
    const uint32_t end = kivo_hal_flash_get_free_end_address();
    KIVO_LOG_D(
        TAG,
        "Checking address 0x%08X against boundaries: 0x%08X - 0x%08X",
        (unsigned)address,
        (unsigned)base,
        (unsigned)end);
    return address >= base && address < end;
}

bool update_task_write_dfu(UpdateExecutorTask* task) {
    kivo_check(task);
    update_executor_task_set_progress(task, UpdateExecutorTaskStageValidateDFUImage, 0);

    const char* path =
        kivo_string_get_cstr(updater_manifest_get_path(update_config_get_manifest(task->config), UpdateManifestPathDfu));
    if(!update_executor_task_open_file(task, path)) return false;

    if(!dfu_file_validate_crc(task->file, update_task_file_progress, task)) return false;

    const uint8_t targets = dfu_file_validate_headers(task->file, &device_dfu_params);
    KIVO_LOG_I(TAG, "DFU targets: %u", (unsigned)targets);
    if(targets == 0) return false;

    DfuUpdateTask dfu_task = {
        .task_cb = update_task_flash_program_page,
        .progress_cb = update_task_file_progress,
        .address_cb = check_address_boundaries,
        .context = task,
    };

    // Nothing is erased before the whole image is known to fit: an image refused here
    // fails the write stage at 0 % with the flash as it was.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 0);
    if(!dfu_file_validate_elements(task->file, targets)) {
        KIVO_LOG_E(TAG, "DFU image refused, flash left untouched");
        return false;
    }
    if(!dfu_file_process_targets(&dfu_task, task->file, targets)) return false;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashValidate, 0);
    dfu_task.task_cb = update_task_compare_flash;
    return dfu_file_process_targets(&dfu_task, task->file, targets);
}
