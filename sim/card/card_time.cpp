#include "card/card_time.h"

#include "kernel/sim_kernel.h"
#include "models/board/board_card_timing.h"

namespace {

constexpr uint64_t kSector = 512;

void spend(uint64_t us) {
    // Outside a run (plain host tests of the back-end) there is no clock to move.
    if(us && sim_kernel_in_run()) sim_kernel_busy_wait_us(us);
}

} // namespace

void card_time_read(CardFileTime& file, uint64_t position, uint64_t bytes) {
    if(bytes == 0) return;
    const uint64_t first = position / kSector;
    const uint64_t last = (position + bytes - 1) / kSector;
    uint64_t sectors = last - first + 1;
    if(first == file.buffered_sector) sectors--;
    if(sectors == 0) return;
    if(file.buffer_dirty && last != file.buffered_sector) {
        spend(board_card_timing_write_us(kSector));
        file.buffer_dirty = false;
    }
    spend(board_card_timing_read_us(sectors * kSector));
    file.buffered_sector = last;
}

void card_time_write(CardFileTime& file, uint64_t position, uint64_t bytes) {
    if(bytes == 0) return;
    file.written = true;
    const uint64_t first = position / kSector;
    const uint64_t end = position + bytes;
    const uint64_t last = (end - 1) / kSector;
    // Leaving a dirty buffer writes it.
    if(file.buffer_dirty && file.buffered_sector != first) {
        spend(board_card_timing_write_us(kSector));
        file.buffer_dirty = false;
    }
    // Sectors this write completes go out in one command; the last, when partial,
    // stays in the buffer (read first unless the write starts it).
    const bool last_partial = end % kSector != 0;
    const uint64_t complete = last - first + 1 - (last_partial ? 1 : 0);
    if(complete) spend(board_card_timing_write_us(complete * kSector));
    if(last_partial) {
        // A sector the write enters in its middle is read first.
        if(file.buffered_sector != last && position > last * kSector) spend(board_card_timing_read_us(kSector));
        file.buffered_sector = last;
        file.buffer_dirty = true;
    } else {
        file.buffered_sector = last;
        file.buffer_dirty = false;
    }
}

void card_time_flush(CardFileTime& file) {
    if(file.buffer_dirty) spend(board_card_timing_write_us(kSector));
    file.buffer_dirty = false;
    if(file.written) card_time_metadata(0, 2);
    file.written = false;
}

void card_time_metadata(unsigned reads, unsigned writes) {
    uint64_t us = 0;
    for(unsigned i = 0; i < reads; i++) us += board_card_timing_read_us(kSector);
    for(unsigned i = 0; i < writes; i++) us += board_card_timing_write_us(kSector);
    spend(us);
}
