#pragma once
// SPI bus model: the controller and the devices on the bus, each selected by its
// chip-select pin (active low). Bytes the firmware sends go to every attached device
// whose chip select is low at that moment. Plain C.
//
// Wire time: a byte takes data_width bit clocks at the kernel clock divided by the
// prescaler. Bytes queue on the wire one after the other; the device callback runs
// when the firmware writes the byte, and board_spi_byte_done_ns tells it the virtual
// time at which that byte has been shifted out. The hardware layer waits (busy) until
// the wire is idle before a transfer returns.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include "board_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BoardSpi BoardSpi;
extern BoardSpi board_spi1;

typedef struct {
    void (*on_byte)(void* context, uint8_t byte);
    void* context;
    // Optional: a whole transfer at once (the chip select does not change during it);
    // byte i is complete on the wire at first_done_ns + i * byte_ns. Without it the
    // device gets the bytes one by one through on_byte.
    void (*on_bytes)(void* context, const uint8_t* data, size_t size, uint64_t first_done_ns, uint64_t byte_ns);
} BoardSpiDevice;

// Attaches (null detaches) a device selected by pin `cs_pin` of `cs_port`.
void board_spi_attach(BoardSpi* bus, BoardGpioPort* cs_port, uint8_t cs_pin, const BoardSpiDevice* device);

typedef struct {
    uint8_t mode; // clock polarity << 1 | clock phase
    uint8_t data_width;
    bool lsb_first;
    bool tx_only;
    uint16_t prescaler;
} BoardSpiConfig;

// SPI1's kernel clock: the 16 MHz internal oscillator.
#define BOARD_SPI1_KERNEL_CLOCK_HZ 16000000u

// Firmware side.
void board_spi_fw_configure(BoardSpi* bus, const BoardSpiConfig* config);
void board_spi_fw_enable(BoardSpi* bus, bool enabled);
bool board_spi_fw_is_enabled(const BoardSpi* bus);
BoardSpiConfig board_spi_fw_config(const BoardSpi* bus);
void board_spi_fw_write(BoardSpi* bus, uint8_t byte);
// The bytes of one transfer, queued on the wire one after the other.
void board_spi_fw_write_block(BoardSpi* bus, const uint8_t* data, size_t size);
// Virtual time (ns) at which the last byte written has left the wire.
uint64_t board_spi_fw_idle_at_ns(const BoardSpi* bus);

// Host side.
uint64_t board_spi_byte_count(const BoardSpi* bus);
// Bit clock of the bus as configured, Hz.
uint32_t board_spi_sck_hz(const BoardSpi* bus);
// For a device's on_byte: when the byte being delivered is complete on the wire.
uint64_t board_spi_byte_done_ns(const BoardSpi* bus);
void board_spi_reset(void);

#ifdef __cplusplus
}
#endif
