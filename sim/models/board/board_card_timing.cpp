#include "models/board/board_card_timing.h"

namespace {

// A class-10 SDHC card: about 0.25 ms to the first block of a read, 12 MB/s of
// sustained programming, 1.2 ms to close a write command, 1 ms for a bus switch and
// about 100 ms from power to ready.
constexpr BoardCardTiming kDefaults = {250, 40, 1200, 1000, 100000};

BoardCardTiming timing = kDefaults;

// 4-bit bus at 40 MHz: a start bit, two clocks per byte, 16 CRC clocks and an end
// bit per block, 2 clocks between blocks.
constexpr uint64_t kBlockClocks = 1 + 512 * 2 + 16 + 1 + 2;
constexpr uint64_t kClockNs = 25;
// A command and its response (48 bits each and the gap between them).
constexpr uint64_t kCommandNs = (48 + 8 + 48) * kClockNs;

uint64_t blocks_of(uint64_t bytes) {
    return (bytes + 511) / 512;
}

} // namespace

BoardCardTiming* board_card_timing(void) {
    return &timing;
}

void board_card_timing_reset(void) {
    timing = kDefaults;
}

uint64_t board_card_timing_bus_ns(uint64_t blocks) {
    return blocks * kBlockClocks * kClockNs;
}

uint64_t board_card_timing_read_us(uint64_t bytes) {
    const uint64_t blocks = blocks_of(bytes);
    if(blocks == 0) return 0;
    const uint64_t ns = kCommandNs + timing.read_access_us * 1000ULL + board_card_timing_bus_ns(blocks);
    return (ns + 999) / 1000;
}

uint64_t board_card_timing_write_us(uint64_t bytes) {
    const uint64_t blocks = blocks_of(bytes);
    if(blocks == 0) return 0;
    const uint64_t ns = kCommandNs + board_card_timing_bus_ns(blocks) + blocks * timing.write_block_us * 1000ULL +
                        timing.write_commit_us * 1000ULL;
    return (ns + 999) / 1000;
}
