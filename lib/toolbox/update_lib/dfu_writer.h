#pragma once
// Writes DfuSe files: prefix, targets of image elements and the DFU suffix with its CRC.
// The bytes go to a sink in order, so a file is never held whole in memory.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "toolbox/update_lib/dfu_file.h"

#ifdef __cplusplus
extern "C" {
#endif

// Receives the next `size` bytes of the file; false aborts the write.
typedef bool (*DfuWriterSink)(const uint8_t* data, size_t size, void* context);

typedef struct {
    uint32_t address; // flash address of the element's first byte
    const uint8_t* data;
    uint32_t size;
} DfuWriterElement;

typedef struct {
    uint8_t alternate_setting;
    const char* name; // null: an unnamed target; at most 254 characters are kept
    const DfuWriterElement* elements;
    uint32_t element_count;
} DfuWriterTarget;

// Size of the file that dfu_writer_write would produce; 0 when it would not fit the
// format (the image size is a 32-bit field).
uint64_t dfu_writer_get_file_size(const DfuWriterTarget* targets, uint8_t target_count);

// Writes the whole file; false when it would not fit the format or the sink refused bytes.
bool dfu_writer_write(
    const DfuValidationParams* ids,
    const DfuWriterTarget* targets,
    uint8_t target_count,
    DfuWriterSink sink,
    void* context);

#ifdef __cplusplus
}
#endif
