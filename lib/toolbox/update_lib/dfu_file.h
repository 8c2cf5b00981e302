#pragma once
// DfuSe image files: whole-file CRC, prefix and suffix checks, and the walk over the
// image elements, handed to the caller page by page.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "services/storage/storage.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/stream/stream.h"
#include "toolbox/update_lib/dfu_format.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2,
    UpdateBlockResult_Failed = 3,
} DfuUpdateBlockResult;

// One page-sized chunk: `length` bytes for the start of flash page `page_index`
// (a 16-bit index: the flash has up to 512 pages). False stops the element.
typedef bool (*DfuPageTaskCb)(uint16_t page_index, const uint8_t* data, uint16_t length);
// Progress within the current element, 0 to 100.
typedef void (*DfuPageTaskProgressCb)(uint8_t progress, void* context);
// Accepts or rejects a flash address.
typedef bool (*DfuAddressValidationCb)(size_t address);

typedef struct {
    DfuPageTaskCb task_cb;
    DfuPageTaskProgressCb progress_cb;
    DfuAddressValidationCb address_cb; // may be null
    void* context; // for progress_cb
} DfuUpdateTask;

typedef struct {
    uint16_t vendor;
    uint16_t product;
    uint16_t device;
} DfuValidationParams;

// True when the CRC-32 of the whole file, suffix included, has all bits set (that is,
// the suffix CRC matches everything before it).
bool dfu_file_validate_crc(File* file, FileCrcProgressCb progress_cb, void* context);

// Number of targets, or 0 when the prefix or the suffix is not acceptable. 0xFFFF in
// the suffix's vendor, product or device field is the format's wildcard and matches.
uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* reference_params);

// Walks every target and element from just after the prefix; false when an element fails.
// The walk ends where the promised targets and elements end or where the image ends
// (at the suffix), whichever comes first.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets);

// The check before anything is written, over the same walk: true when every element
// can be written whole. Refused, with the reason logged for each element at fault:
// an element whose bytes run past the image into the suffix; an element that lies
// partly in the flash; an element in the flash that does not start on a page; an
// element that writes a page an earlier element writes; an image with no bytes for
// the flash at all. Elements wholly outside the flash are left to the walks, which
// skip them.
bool dfu_file_validate_elements(File* file, uint8_t n_targets);

// One element whose header has just been read; the file is at its first data byte.
DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(
    const DfuUpdateTask* task, File* file, const ImageElementHeader* header);

// The same checks and walks over an image held by a stream (an image in memory):
// the stream's size is the file's size, and its position moves as the file's would.
bool dfu_stream_validate_crc(Stream* stream, FileCrcProgressCb progress_cb, void* context);
uint8_t dfu_stream_validate_headers(Stream* stream, const DfuValidationParams* reference_params);
bool dfu_stream_process_targets(const DfuUpdateTask* task, Stream* stream, uint8_t n_targets);
bool dfu_stream_validate_elements(Stream* stream, uint8_t n_targets);

#ifdef __cplusplus
}
#endif
