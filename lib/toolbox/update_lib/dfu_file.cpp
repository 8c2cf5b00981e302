#include "toolbox/update_lib/dfu_file.h"

#include "kivo/core/memmgr.h"
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo_hal/kivo_hal_flash.h"

#define TAG "DfuFile"

namespace {

// Where the image's bytes come from: an open storage file or a stream (an image
// in memory). Exactly one is set.
struct DfuSource {
    File* file;
    Stream* stream;
};

constexpr uint8_t dfu_prefix_version = 1;
constexpr size_t dfu_crc_chunk = 512;

DfuSource file_source(File* file) {
    kivo_check(file);
    return DfuSource{file, nullptr};
}

DfuSource stream_source(Stream* stream) {
    kivo_check(stream);
    return DfuSource{nullptr, stream};
}

uint32_t source_read(const DfuSource* source, void* buffer, uint32_t size) {
    if(source->file) return storage_file_read(source->file, buffer, size);
    return static_cast<uint32_t>(stream_read(source->stream, buffer, size));
}

bool source_seek(const DfuSource* source, uint32_t offset, bool from_start) {
    if(source->file) return storage_file_seek(source->file, offset, from_start);
    if(offset > INT32_MAX) return false;
    return stream_seek(
        source->stream, static_cast<int32_t>(offset), from_start ? StreamOffsetFromStart : StreamOffsetFromCurrent);
}

uint64_t source_tell(const DfuSource* source) {
    if(source->file) return storage_file_tell(source->file);
    return stream_tell(source->stream);
}

uint64_t source_size(const DfuSource* source) {
    if(source->file) return storage_file_size(source->file);
    return stream_size(source->stream);
}

bool source_is_open(const DfuSource* source) {
    return source->stream || storage_file_is_open(source->file);
}

// The CRC-32 of every byte from the first, with progress per 512 bytes.
uint32_t source_crc(const DfuSource* source, FileCrcProgressCb progress_cb, void* context) {
    if(source->file) return crc32_calc_file(source->file, progress_cb, context);
    if(!stream_rewind(source->stream)) return 0;
    uint8_t* chunk = static_cast<uint8_t*>(malloc(dfu_crc_chunk));
    const uint64_t size = stream_size(source->stream);
    uint64_t total = 0;
    uint32_t crc = 0;
    size_t read;
    while(total < size && (read = stream_read(source->stream, chunk, dfu_crc_chunk)) > 0) {
        crc = crc32_calc_buffer(crc, chunk, read);
        total += read;
        if(progress_cb && total % dfu_crc_chunk == 0) progress_cb(static_cast<uint8_t>(total * 100 / size), context);
    }
    free(chunk);
    return crc;
}
constexpr uint16_t dfu_suffix_id_any = 0xFFFF;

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

// The identifiers of the suffix: 0xFFFF is the format's wildcard and matches any value.
bool suffix_id_matches(uint16_t field, uint16_t expected) {
    return field == expected || field == dfu_suffix_id_any;
}

// The bytes of the image end where the suffix starts; nothing of an element, a target
// prefix or an element header may lie beyond that.
uint64_t image_end_of(const DfuSource* source) {
    const uint64_t size = source_size(source);
    return size > sizeof(DfuSuffix) ? size - sizeof(DfuSuffix) : 0;
}

// Reads `size` bytes at the current position when they lie wholly within the image.
bool read_within_image(const DfuSource* source, uint64_t image_end, void* buffer, uint32_t size) {
    const uint64_t position = source_tell(source);
    if(position > image_end || image_end - position < size) return false;
    return source_read(source, buffer, size) == size;
}

// Walks the element headers of every target in file order, from just after the prefix.
// The walk ends at the last promised element, or earlier where the image ends.
struct ElementCursor {
    const DfuSource* source;
    uint64_t image_end;
    uint8_t targets_left;
    uint32_t elements_left;
};

bool element_cursor_start(ElementCursor* cursor, const DfuSource* source, uint8_t n_targets) {
    cursor->source = source;
    cursor->image_end = image_end_of(source);
    cursor->targets_left = n_targets;
    cursor->elements_left = 0;
    return source_seek(source, sizeof(DfuPrefix), true);
}

// Reads the next element header; false at the end of the walk. The file is then at
// the element's first data byte.
bool element_cursor_next(ElementCursor* cursor, ImageElementHeader* header) {
    while(cursor->elements_left == 0) {
        if(cursor->targets_left == 0) return false;
        cursor->targets_left--;
        TargetPrefix target_prefix;
        if(!read_within_image(cursor->source, cursor->image_end, &target_prefix, sizeof(target_prefix))) return false;
        cursor->elements_left = target_prefix.dwNbElements;
    }
    cursor->elements_left--;
    return read_within_image(cursor->source, cursor->image_end, header, sizeof(*header));
}

bool validate_crc(const DfuSource* source, FileCrcProgressCb progress_cb, void* context) {
    return source_crc(source, progress_cb, context) == UINT32_MAX;
}

uint8_t validate_headers(const DfuSource* source, const DfuValidationParams* reference_params) {
    kivo_check(reference_params);

    if(!source_is_open(source) || !source_seek(source, 0, true)) return 0;

    const uint64_t file_size = source_size(source);
    DfuPrefix prefix;
    if(source_read(source, &prefix, sizeof(prefix)) != sizeof(prefix)) return 0;
    if(memcmp(prefix.szSignature, DFU_PREFIX_SIGNATURE, sizeof(prefix.szSignature)) != 0) return 0;
    if(prefix.bVersion != dfu_prefix_version) return 0;
    if(!image_size_matches(prefix.DFUImageSize, file_size)) return 0;

    DfuSuffix suffix;
    if(!source_seek(source, static_cast<uint32_t>(file_size - sizeof(DfuSuffix)), true)) return 0;
    if(source_read(source, &suffix, sizeof(suffix)) != sizeof(suffix)) return 0;
    if(suffix.bLength != DFU_SUFFIX_LENGTH) return 0;
    if(suffix.bcdDFU != DFU_SUFFIX_BCD_DFU) return 0;
    if(!suffix_id_matches(suffix.idVendor, reference_params->vendor)) return 0;
    if(!suffix_id_matches(suffix.idProduct, reference_params->product)) return 0;
    if(!suffix_id_matches(suffix.bcdDevice, reference_params->device)) return 0;

    return prefix.bTargets;
}

DfuUpdateBlockResult perform_task(const DfuUpdateTask* task, const DfuSource* source, const ImageElementHeader* header);

bool process_targets(const DfuUpdateTask* task, const DfuSource* source, uint8_t n_targets) {
    kivo_check(task);

    ElementCursor cursor;
    if(!element_cursor_start(&cursor, source, n_targets)) return false;
    ImageElementHeader header;
    while(element_cursor_next(&cursor, &header)) {
        if(perform_task(task, source, &header) == UpdateBlockResult_Failed) return false;
    }
    return true;
}

bool validate_elements(const DfuSource* source, uint8_t n_targets) {

    const uint64_t flash_base = kivo_hal_flash_get_base();
    const uint64_t flash_end = kivo_hal_flash_get_free_end_address();
    const uint32_t page_size = kivo_hal_flash_get_page_size();
    const uint16_t page_count = kivo_hal_flash_get_page_count();
    // One bit per flash page: the pages the elements seen so far write.
    uint8_t* pages_taken = static_cast<uint8_t*>(calloc(1, (page_count + 7) / 8));

    bool accepted = true;
    uint32_t elements_in_flash = 0;
    ElementCursor cursor;
    if(!element_cursor_start(&cursor, source, n_targets)) accepted = false;
    ImageElementHeader header;
    while(accepted && element_cursor_next(&cursor, &header)) {
        const uint32_t address = header.dwElementAddress;
        const uint32_t size = header.dwElementSize;
        const uint64_t data_start = source_tell(source);
        if(data_start > cursor.image_end || cursor.image_end - data_start < size) {
            KIVO_LOG_E(
                TAG,
                "Element at 0x%08lX, size %lu runs past the end of the image",
                (unsigned long)address,
                (unsigned long)size);
            accepted = false;
            break;
        }

        const uint64_t end = static_cast<uint64_t>(address) + size;
        const bool touches_flash = size > 0 ? address < flash_end && end > flash_base
                                            : address >= flash_base && address < flash_end;
        if(!touches_flash) {
            // Left out of both walks with a warning, wherever it starts.
        } else if(address < flash_base || end > flash_end) {
            KIVO_LOG_E(
                TAG,
                "Element at 0x%08lX, size %lu does not fit in the flash (0x%08lX - 0x%08lX)",
                (unsigned long)address,
                (unsigned long)size,
                (unsigned long)flash_base,
                (unsigned long)flash_end);
            accepted = false;
        } else if(address % page_size != 0) {
            KIVO_LOG_E(TAG, "Element at 0x%08lX is not at the start of a flash page", (unsigned long)address);
            accepted = false;
        } else if(size > 0) {
            // Programming a page erases it first: two elements on one page would leave
            // only the later one's bytes there.
            const uint32_t first_page = static_cast<uint32_t>((address - flash_base) / page_size);
            const uint32_t last_page = static_cast<uint32_t>((end - 1 - flash_base) / page_size);
            bool shared = false;
            for(uint32_t page = first_page; page <= last_page; page++) {
                const uint8_t bit = static_cast<uint8_t>(1U << (page % 8));
                if(pages_taken[page / 8] & bit) shared = true;
                pages_taken[page / 8] |= bit;
            }
            if(shared) {
                KIVO_LOG_E(
                    TAG,
                    "Element at 0x%08lX, size %lu shares a flash page with an earlier element",
                    (unsigned long)address,
                    (unsigned long)size);
                accepted = false;
            }
            elements_in_flash++;
        }
        if(!source_seek(source, static_cast<uint32_t>(data_start + size), true)) accepted = false;
    }
    free(pages_taken);

    if(accepted && elements_in_flash == 0) {
        KIVO_LOG_E(TAG, "No element of the image lies in the flash");
        accepted = false;
    }
    return accepted;
}

DfuUpdateBlockResult perform_task(const DfuUpdateTask* task, const DfuSource* source, const ImageElementHeader* header) {
    kivo_check(task);
    kivo_check(header);

    report(task, 0);

    // The element's bytes must end before the suffix: the suffix is no flash content.
    const uint64_t data_start = source_tell(source);
    const uint64_t image_end = image_end_of(source);
    if(data_start > image_end || image_end - data_start < header->dwElementSize) return UpdateBlockResult_Failed;

    // An element the address check rejects is skipped whatever its alignment (option
    // bytes outside the flash need not start on a flash page).
    if(!element_addresses_accepted(task, header)) {
        source_seek(source, header->dwElementSize, false);
        report(task, 100);
        KIVO_LOG_W(
            TAG,
            "Update task address callback failed for element at 0x%08lX, size %lu, skipping",
            (unsigned long)header->dwElementAddress,
            (unsigned long)header->dwElementSize);
        return UpdateBlockResult_Skipped;
    }

    const uint32_t page_size = kivo_hal_flash_get_page_size();
    if(header->dwElementAddress % page_size != 0) return UpdateBlockResult_Failed;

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
        const uint32_t bytes_read = source_read(source, chunk, chunk_length);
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

} // namespace

bool dfu_file_validate_crc(File* file, FileCrcProgressCb progress_cb, void* context) {
    const DfuSource source = file_source(file);
    return validate_crc(&source, progress_cb, context);
}

uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* reference_params) {
    const DfuSource source = file_source(file);
    return validate_headers(&source, reference_params);
}

bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets) {
    const DfuSource source = file_source(file);
    return process_targets(task, &source, n_targets);
}

bool dfu_file_validate_elements(File* file, uint8_t n_targets) {
    const DfuSource source = file_source(file);
    return validate_elements(&source, n_targets);
}

DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(
    const DfuUpdateTask* task, File* file, const ImageElementHeader* header) {
    const DfuSource source = file_source(file);
    return perform_task(task, &source, header);
}

bool dfu_stream_validate_crc(Stream* stream, FileCrcProgressCb progress_cb, void* context) {
    const DfuSource source = stream_source(stream);
    return validate_crc(&source, progress_cb, context);
}

uint8_t dfu_stream_validate_headers(Stream* stream, const DfuValidationParams* reference_params) {
    const DfuSource source = stream_source(stream);
    return validate_headers(&source, reference_params);
}

bool dfu_stream_process_targets(const DfuUpdateTask* task, Stream* stream, uint8_t n_targets) {
    const DfuSource source = stream_source(stream);
    return process_targets(task, &source, n_targets);
}

bool dfu_stream_validate_elements(Stream* stream, uint8_t n_targets) {
    const DfuSource source = stream_source(stream);
    return validate_elements(&source, n_targets);
}
