#include "toolbox/update_lib/dfu_file.h"

#include "kivo/core/memmgr.h"
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo_hal/kivo_hal_flash.h"

#define TAG "DfuFile"

namespace {

constexpr uint8_t dfu_prefix_version = 1;

void report(const DfuUpdateTask* task, uint8_t progress) {
    if(task->progress_cb) task->progress_cb(progress, task->context);
}

// Both ends of the element must be acceptable: its first byte and its last byte, so an
// element that ends exactly at the end of the flash is taken.
bool element_addresses_accepted(const DfuUpdateTask* task, const ImageElementHeader* header) {
    if(!task->address_cb) return true;
    const uint64_t first = header->dwElementAddress;
    const uint64_t last = header->dwElementSize ? first + header->dwElementSize - 1 : first;
    if(last > SIZE_MAX) return false;
    return task->address_cb(static_cast<size_t>(first)) && task->address_cb(static_cast<size_t>(last));
}

// The image size is the file size without the suffix; dfu-util's dfuse-pack counts the
// suffix as well. Both describe the same file and are taken.
bool image_size_matches(uint32_t image_size, uint64_t file_size) {
    if(file_size < sizeof(DfuPrefix) + sizeof(DfuSuffix)) return false;
    return image_size == file_size - sizeof(DfuSuffix) || image_size == file_size;
}

} // namespace

bool dfu_file_validate_crc(File* file, FileCrcProgressCb progress_cb, void* context) {
    kivo_check(file);
    return crc32_calc_file(file, progress_cb, context) == UINT32_MAX;
}

uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* reference_params) {
    kivo_check(reference_params);
    kivo_check(file);

    if(!storage_file_is_open(file) || !storage_file_seek(file, 0, true)) return 0;

    const uint64_t file_size = storage_file_size(file);
    DfuPrefix prefix;
    if(storage_file_read(file, &prefix, sizeof(prefix)) != sizeof(prefix)) return 0;
    if(memcmp(prefix.szSignature, DFU_PREFIX_SIGNATURE, sizeof(prefix.szSignature)) != 0) return 0;
    if(prefix.bVersion != dfu_prefix_version) return 0;
    if(!image_size_matches(prefix.DFUImageSize, file_size)) return 0;

    DfuSuffix suffix;
    if(!storage_file_seek(file, static_cast<uint32_t>(file_size - sizeof(DfuSuffix)), true)) return 0;
    if(storage_file_read(file, &suffix, sizeof(suffix)) != sizeof(suffix)) return 0;
    if(suffix.bLength != DFU_SUFFIX_LENGTH) return 0;
    if(suffix.bcdDFU != DFU_SUFFIX_BCD_DFU) return 0;
    if(suffix.idVendor != reference_params->vendor) return 0;
    if(suffix.idProduct != reference_params->product) return 0;
    if(suffix.bcdDevice != reference_params->device) return 0;

    return prefix.bTargets;
}

bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets) {
    kivo_check(task);
    kivo_check(file);

    if(!storage_file_seek(file, sizeof(DfuPrefix), true)) return false;

    for(uint8_t target = 0; target < n_targets; target++) {
        TargetPrefix target_prefix;
        if(storage_file_read(file, &target_prefix, sizeof(target_prefix)) != sizeof(target_prefix)) return true;

        for(uint32_t element = 0; element < target_prefix.dwNbElements; element++) {
            ImageElementHeader header;
            if(storage_file_read(file, &header, sizeof(header)) != sizeof(header)) return true;
            if(dfu_file_perform_task_for_update_pages(task, file, &header) == UpdateBlockResult_Failed) {
                return false;
            }
        }
    }
    return true;
}

DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(
    const DfuUpdateTask* task, File* file, const ImageElementHeader* header) {
    kivo_check(task);
    kivo_check(header);
    kivo_check(file);

    report(task, 0);

    const uint32_t page_size = kivo_hal_flash_get_page_size();
    if(header->dwElementAddress % page_size != 0) return UpdateBlockResult_Failed;

    if(!element_addresses_accepted(task, header)) {
        storage_file_seek(file, header->dwElementSize, false);
        report(task, 100);
        KIVO_LOG_W(
            TAG,
            "Update task address callback failed for element at 0x%08lX, size %lu, skipping",
            (unsigned long)header->dwElementAddress,
            (unsigned long)header->dwElementSize);
        return UpdateBlockResult_Skipped;
    }

    uint8_t* chunk = static_cast<uint8_t*>(malloc(page_size));
    KIVO_LOG_D(
        TAG,
        "Processing update element at 0x%08lX, size %lu",
        (unsigned long)header->dwElementAddress,
        (unsigned long)header->dwElementSize);

    uint32_t offset = 0;
    while(offset < header->dwElementSize) {
        const uint32_t remaining = header->dwElementSize - offset;
        const uint32_t chunk_length = remaining < page_size ? remaining : page_size;
        const uint32_t bytes_read = storage_file_read(file, chunk, chunk_length);
        if(bytes_read == 0) break;

        const int16_t page = kivo_hal_flash_get_page_number(header->dwElementAddress + offset);
        if(page < 0) break;
        if(!task->task_cb(static_cast<uint16_t>(page), chunk, static_cast<uint16_t>(bytes_read))) break;

        offset += bytes_read;
        report(task, static_cast<uint8_t>(static_cast<uint64_t>(offset) * 100 / header->dwElementSize));
        // A short read means the file ended inside the element: reading on would hand the
        // following bytes over for the same page again.
        if(bytes_read < chunk_length) break;
    }

    free(chunk);
    return offset == header->dwElementSize ? UpdateBlockResult_OK : UpdateBlockResult_Failed;
}
