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
#include "kivo_hal/board/board_spi.h"
#include "models/board/board_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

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
