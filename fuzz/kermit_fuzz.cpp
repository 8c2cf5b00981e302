// The Kermit sender fed with whatever the co-processor's boot loader sends back: the
// first byte sets the size of the file being sent, the rest are the receiver's bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "system/updater/helpers/fkermit.h"

namespace {

struct Transfer {
    size_t file_left;
    uint8_t next_byte;
};

int32_t file_read(void* context, uint8_t* buffer, size_t length) {
    Transfer* transfer = static_cast<Transfer*>(context);
    size_t piece = transfer->file_left < length ? transfer->file_left : length;
    for(size_t i = 0; i < piece; i++) buffer[i] = transfer->next_byte++;
    transfer->file_left -= piece;
    return static_cast<int32_t>(piece);
}

int32_t comms_send(void*, const uint8_t*, size_t length) {
    return static_cast<int32_t>(length);
}

const kermit_io_t io = {file_read, comms_send};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    fuzz_support::HeapBalance balance;
    Transfer transfer = {static_cast<size_t>(data[0]) * 97, 0};
    kermit_t* kermit = kermit_alloc(&io, &transfer);
    if(kermit_start(kermit, 5)) {
        // In pieces as the serial port delivers them, until the sender gives up or ends.
        size_t position = 1;
        while(position < size && kermit_is_active(kermit)) {
            size_t piece = 1 + (position * 7) % 23;
            if(piece > size - position) piece = size - position;
            if(!kermit_feed_serial_data(kermit, data + position, piece)) break;
            position += piece;
        }
    }
    kermit_free(kermit);
    return 0;
}
