#pragma once
// SPI1 controller (the back display's bus): configuration, transmit and the wait for
// the end of a transfer.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BoardSpi BoardSpi;
extern BoardSpi board_spi1;

typedef struct {
    uint8_t mode; // clock polarity << 1 | clock phase
    uint8_t data_width;
    bool lsb_first;
    bool tx_only;
    uint16_t prescaler;
} BoardSpiConfig;

// SPI1's kernel clock: the 16 MHz internal oscillator.
#define BOARD_SPI1_KERNEL_CLOCK_HZ 16000000u

void board_spi_fw_configure(BoardSpi* bus, const BoardSpiConfig* config);
void board_spi_fw_enable(BoardSpi* bus, bool enabled);
bool board_spi_fw_is_enabled(const BoardSpi* bus);
BoardSpiConfig board_spi_fw_config(const BoardSpi* bus);
void board_spi_fw_write(BoardSpi* bus, uint8_t byte);
// The bytes of one transfer, queued on the wire one after the other.
void board_spi_fw_write_block(BoardSpi* bus, const uint8_t* data, size_t size);
// Polls the end-of-transfer flag until the last byte written has left the wire;
// the processor stays busy meanwhile.
void board_spi_fw_wait_idle(const BoardSpi* bus);

#ifdef __cplusplus
}
#endif
