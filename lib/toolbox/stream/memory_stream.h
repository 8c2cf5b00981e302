#pragma once
// A stream over bytes in memory: either a read-only view of bytes the caller owns
// (which must outlive the stream), or a growable buffer of the stream's own on the
// device heap.
#include <stddef.h>
#include <stdint.h>

#include "toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

// An empty stream that grows as it is written.
Stream* memory_stream_alloc(void);
// A read-only stream over `size` bytes at `data`: writes and edits write nothing.
Stream* memory_stream_alloc_view(const void* data, size_t size);
// The stream's bytes (stream_size() of them); valid until the next write or the free.
const uint8_t* memory_stream_get_data(Stream* stream);

#ifdef __cplusplus
}
#endif
