#pragma once
// CRC-32 (IEEE 802.3, reflected, as zlib's crc32) of buffers and open files.
#include <stddef.h>
#include <stdint.h>

#include "services/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

// Continues crc over size bytes; start a new CRC with 0.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

// Called every 512 bytes with the percentage read so far.
typedef void (*FileCrcProgressCb)(uint8_t progress, void* context);

// CRC-32 of a whole open file, read from its start in 512-byte pieces.
uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
