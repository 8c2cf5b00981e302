#pragma once
// I2C bus model: the controller's transfer engine and the devices on the bus. A
// device model attaches at a 7-bit address; the controller routes each transfer to
// whichever device sits at its address (no device: NACK on the address byte). The
// controller is programmed as the chip's is: a 7-bit address goes in its 8-bit form
// (address << 1, as in the SADD field), so the device at 0x6B is addressed as 0xD6.
//
// Bus time: every bit costs the SCL period the timing register sets (I2C kernel
// clock 160 MHz: PRESC, SCLL and SCLH of the timing word). A start with its address
// byte costs 10 bits, each data byte 9 (with its acknowledge), a stop 1; the
// controller's caller busy-waits that long, as a polling driver does on the chip.
//
// A transfer is the hardware layer programming one chunk (address, direction, byte
// count of at most 255, end mode: reload / automatic stop / software end). Bytes move
// one by one; the device sees start, each byte written or read, and stop. Every chunk
// is recorded in a log the tests read back. Plain C.
#include "kivo_hal/board/board_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    // A start (or repeated start) addressed to this device; false NACKs it.
    bool (*on_start)(void* context, bool read);
    // A byte written by the controller; false NACKs it.
    bool (*on_write)(void* context, uint8_t byte);
    // The next byte the controller reads.
    uint8_t (*on_read)(void* context);
    void (*on_stop)(void* context);
    void* context;
} BoardI2cDevice;

// Attaches (null detaches) the device at a 7-bit address.
void board_i2c_attach(BoardI2c* bus, uint8_t address, const BoardI2cDevice* device);

// ---------------------------------------------------------------------------
// Host side
// ---------------------------------------------------------------------------
size_t board_i2c_chunk_count(const BoardI2c* bus);
// SCL period of the current timing in nanoseconds (0 while the controller is off).
uint64_t board_i2c_bit_ns(const BoardI2c* bus);
BoardI2cChunk board_i2c_chunk(const BoardI2c* bus, size_t index);
void board_i2c_reset(void);

#ifdef __cplusplus
}
#endif
