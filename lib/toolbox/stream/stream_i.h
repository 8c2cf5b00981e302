/*
 * Each stream kind puts a Stream first in its own struct so that a Stream* can be cast to that
 * struct; the vtable pointer is the only shared state.
 */
#pragma once
// The operation table every stream kind starts with.
#include "toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

// stream.cpp calls these entries with no null check, so a kind has to set each one.
typedef struct {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    void (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const void* data, size_t size);
    size_t (*read)(Stream* stream, void* data, size_t size);
    bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context);
} StreamVTable;

struct Stream {
    const StreamVTable* vtable;
};

#ifdef __cplusplus
}
#endif
