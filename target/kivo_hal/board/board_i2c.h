#pragma once
// I2C controller (I2C1): enable and timing, transfer chunks (address, direction,
// byte count, end mode), byte transfer and the status flags.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BoardI2c BoardI2c;
extern BoardI2c board_i2c1;

typedef enum : uint8_t {
    BoardI2cEndReload = 0, // more chunks follow
    BoardI2cEndAutoStop = 1,
    BoardI2cEndSoftware = 2, // transfer complete, no stop (restart or pause follows)
} BoardI2cEnd;

typedef struct {
    uint16_t address;
    bool ten_bit;
    bool read;
    uint8_t count;
    BoardI2cEnd end;
    bool start; // a start condition was generated for this chunk
} BoardI2cChunk;

void board_i2c_fw_enable(BoardI2c* bus, bool enabled, uint32_t timing);
bool board_i2c_fw_is_enabled(const BoardI2c* bus);
uint32_t board_i2c_fw_timing(const BoardI2c* bus);
bool board_i2c_fw_bus_busy(const BoardI2c* bus);
// Programs a chunk; `start` generates a start condition (else it continues the
// previous chunk after a reload or a software end).
void board_i2c_fw_begin(BoardI2c* bus, const BoardI2cChunk* chunk);
// Transmit one byte / receive one byte of the chunk; false when the device NACKed
// or the chunk is over.
bool board_i2c_fw_write(BoardI2c* bus, uint8_t byte);
bool board_i2c_fw_read(BoardI2c* bus, uint8_t* byte);
bool board_i2c_fw_nack(const BoardI2c* bus);
// Chunk state after its bytes: reload due (TCR), complete without stop (TC), stop seen.
bool board_i2c_fw_reload_pending(const BoardI2c* bus);
bool board_i2c_fw_transfer_complete(const BoardI2c* bus);
bool board_i2c_fw_stop_seen(const BoardI2c* bus);
void board_i2c_fw_clear_stop(BoardI2c* bus);
// Software stop after a software end or a NACK.
void board_i2c_fw_stop(BoardI2c* bus);

#ifdef __cplusplus
}
#endif
