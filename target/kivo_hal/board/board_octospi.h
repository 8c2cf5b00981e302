#pragma once
// OCTOSPI1 in indirect write mode, as the front display's driver uses it.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_OCTOSPI_KERNEL_CLOCK_HZ 160000000ULL
#define BOARD_OCTOSPI_FIFO_BYTES 32U

typedef enum : uint8_t {
    BoardOctospiModeIndirectWrite = 0,
    BoardOctospiModeIndirectRead = 1,
    BoardOctospiModeAutoPolling = 2,
    BoardOctospiModeMemoryMapped = 3,
} BoardOctospiMode;

typedef struct {
    BoardOctospiMode mode;
    uint8_t instruction_lines; // 0 (no phase), 1, 2, 4 or 8
    uint8_t address_lines;
    uint8_t alternate_lines;
    uint8_t data_lines;
    uint8_t dummy_cycles;
    uint8_t prescaler; // clock = kernel clock / (prescaler + 1)
    bool dma_enable;
} BoardOctospiConfig;

void board_octospi_fw_configure(const BoardOctospiConfig* config);
void board_octospi_fw_enable(bool enabled);
bool board_octospi_fw_is_enabled(void);
void board_octospi_fw_write_data(uint8_t byte);
// True while bytes are still being clocked out.
bool board_octospi_fw_busy(void);
// Stops at once; bytes not yet clocked out are lost.
void board_octospi_fw_abort(void);

#ifdef __cplusplus
}
#endif
