// A ustar archive as the tar reader walks it (microtar over the bytes): every header,
// GNU long names and pax records, and every entry's data read in pieces.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "microtar/microtar.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t position;
};

int source_read(void* stream, void* data, unsigned size) {
    Source* source = static_cast<Source*>(stream);
    if(size > source->size - source->position) return MTAR_EREADFAIL;
    memcpy(data, source->data + source->position, size);
    source->position += size;
    return static_cast<int>(size);
}

int source_write(void*, const void*, unsigned) {
    return MTAR_EWRITEFAIL;
}

int source_seek(void* stream, unsigned offset) {
    Source* source = static_cast<Source*>(stream);
    if(offset > source->size) return MTAR_ESEEKFAIL;
    source->position = offset;
    return MTAR_ESUCCESS;
}

int source_close(void*) {
    return MTAR_ESUCCESS;
}

const mtar_ops_t ops = {source_read, source_write, source_seek, source_close};

int read_entry(mtar_t* tar, const mtar_header_t* header, void* context) {
    size_t* entries = static_cast<size_t*>(context);
    if(++*entries > 4096) return 1;
    // The name is always terminated within its field.
    if(memchr(header->name, '\0', sizeof(header->name)) == nullptr) __builtin_trap();
    uint8_t buffer[700];
    unsigned piece = 1;
    while(true) {
        int read = mtar_read_data(tar, buffer, piece);
        if(read <= 0) return read < 0 ? read : 0;
        piece = piece * 3 % sizeof(buffer) + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::HeapBalance balance;
    Source source = {data, size, 0};
    mtar_t* tar = new mtar_t;
    if(mtar_init(tar, MTAR_READ, &ops, &source) == MTAR_ESUCCESS) {
        size_t entries = 0;
        mtar_foreach(tar, read_entry, &entries);
        mtar_close(tar);
    }
    delete tar;
    return 0;
}
