#pragma once
// How long a memory card takes: the one set of figures behind both card back-ends
// of the simulated device, the SD card model on the SDMMC controller (which adds the
// bus time at whatever clock and width the driver chose) and the directory card
// (which charges each file operation the sector traffic it stands for, at the bus
// the driver reaches on this board: 4 bits at 40 MHz). The figures are those of an
// ordinary class-10 SDHC card, not of a particular part.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    // From the end of a read command to its first data block (the card's access
    // time), and between blocks of one multi-block read when the flash page changes.
    uint32_t read_access_us;
    // Programming one received block (the card's busy time after each block).
    uint32_t write_block_us;
    // The closing busy of every write command (the card commits its buffer and
    // mapping): the reason small writes are slow.
    uint32_t write_commit_us;
    // Switching a bus setting (SD function switch, eMMC SWITCH).
    uint32_t switch_us;
    // From power-up until the card reports itself ready to ACMD41 / CMD1.
    uint32_t power_up_us;
} BoardCardTiming;

// The figures in use (defaults as above; a test may change them for a run).
BoardCardTiming* board_card_timing(void);
void board_card_timing_reset(void);

// The directory card's view of the same card: bus time of `blocks` 512-byte blocks
// on a 4-bit 40 MHz bus, in nanoseconds.
uint64_t board_card_timing_bus_ns(uint64_t blocks);
// Virtual time a read of `bytes` bytes costs (one read command), and a write of
// `bytes` bytes (one write command with its commit), in microseconds.
uint64_t board_card_timing_read_us(uint64_t bytes);
uint64_t board_card_timing_write_us(uint64_t bytes);

#ifdef __cplusplus
}
#endif
