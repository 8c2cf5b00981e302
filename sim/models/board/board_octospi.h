#pragma once
// OCTOSPI1 model, as this board uses it: indirect write mode, data phase only. Bytes
// written to the data register (by the processor or by a GPDMA channel on the
// OCTOSPI request) are clocked out one after another, 8 / data_lines clocks per byte
// at 160 MHz / (prescaler + 1); the bytes of one uninterrupted stream go to the
// attached device in one call when the stream ends (the FIFO ran empty and the last
// byte left), with its start time and the time per byte, so that a 13,824-byte
// upload costs one call. A GPDMA block's completion is signalled when its last byte
// has entered the 32-byte FIFO.
//
// Kinder than the part: the data length register is not modelled (a stream lasts as
// long as data arrive, as with an undefined length); the DMA reads its whole block
// at once, and a block whose source memory changed before the DMA finished reading
// it is handed over flagged (the part would have sent a mix of old and new bytes).
// Refused (recorded as a violation, the byte dropped): a data register write while
// the peripheral is disabled or not in indirect write, with instruction, address or
// alternate phases configured, or while a DMA block is streaming.
#include "kivo_hal/board/board_octospi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Device side: the device on the data lines.
typedef struct {
    // One stream: `size` bytes, the first clocked out from start_ns, byte_ns each.
    // `damaged`: a DMA block of this stream read memory that changed under it.
    void (*on_stream)(void* context, const uint8_t* bytes, size_t size, uint64_t start_ns, uint64_t byte_ns,
                      uint8_t data_lines, bool damaged);
    void* context;
} BoardOctospiDevice;
void board_octospi_attach(const BoardOctospiDevice* device);

// Host side.
BoardOctospiConfig board_octospi_config(void);
uint64_t board_octospi_byte_count(void);
uint64_t board_octospi_violation_count(void);
const char* board_octospi_last_violation(void);
void board_octospi_reset(void);

#ifdef __cplusplus
}
#endif
