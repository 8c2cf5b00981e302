// The resource manifest "/ext/Manifest" from the card, read as the resource stages read
// it: forwards to the end, then backwards to the start, then forwards again.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "toolbox/stream/memory_stream.h"
#include "toolbox/update_lib/resources/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::HeapBalance balance;
    Stream* stream = memory_stream_alloc_view(data, size);
    ResourceManifestReader* reader = resource_manifest_reader_alloc_stream(stream);
    size_t forward = 0;
    while(resource_manifest_reader_next(reader)) forward++;
    size_t backward = 0;
    while(resource_manifest_reader_previous(reader)) {
        // Every entry read forwards can be read backwards, and no more.
        if(++backward > forward + 1) __builtin_trap();
    }
    resource_manifest_rewind(reader);
    size_t again = 0;
    while(resource_manifest_reader_next(reader)) again++;
    if(again != forward) __builtin_trap();
    (void)resource_manifest_reader_is_damaged(reader);
    resource_manifest_reader_free(reader);
    stream_free(stream);
    return 0;
}
