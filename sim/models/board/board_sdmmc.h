#pragma once
// SDMMC1 host controller model: the registers a driver programs (power, clock,
// argument, command, responses, data timer and length, data control and counter,
// status, interrupt clear and mask, the internal DMA, the FIFO), the command path
// (a command and its response on the CMD line at the card clock), the data path
// (blocks on 1, 4 or 8 data lines, single or dual data rate, moved by the internal
// DMA or through the FIFO), status and error flags, and the SDMMC1 interrupt line.
// Behind it sits the card model (board_sdcard.h). Plain C so the hardware layer can
// include it.
//
// Card clock: kernel clock (160 MHz) / (2 x CLKDIV), or the kernel clock itself with
// CLKDIV 0. Timing: a command is 48 clocks, the card answers 8 clocks later with 48
// or 136 clocks; no answer within 64 clocks sets CTIMEOUT. A data block is a start
// bit, its bytes (8 / width clocks per byte, half with DDR), 16 CRC clocks and an end
// bit; after a written block the card's CRC token and its busy time follow. The data
// timer (DTIMER card clocks) bounds the wait for the first block and each busy.
//
// Refused (recorded as a violation; the part would misbehave the same way or ignore
// it): a command while the command path is active or the controller is not powered;
// a data command without CMDTRANS while no data path is armed; DDR with a 1-bit bus
// or CLKDIV 0; an internal-DMA base that is not word aligned (IDMATE); reading an
// empty FIFO; changing CLKCR, DCTRL or the DMA registers while a transfer runs.
//
// Kinder than the part: the DMA writes a read block into memory when the block has
// been received whole and reads the blocks of a write when the transfer starts;
// with hardware flow control the FIFO never overruns (the clock stop itself is not
// modelled, the bytes simply wait); boot mode, SDIO, voltage switching and the
// linked-list DMA are absent.
#include "kivo_hal/board/board_sdmmc.h"

#ifdef __cplusplus
extern "C" {
#endif

// Host side.
uint64_t board_sdmmc_card_clock_hz(void);
uint64_t board_sdmmc_violation_count(void);
const char* board_sdmmc_last_violation(void);
uint64_t board_sdmmc_command_count(void);
void board_sdmmc_reset(void);

#ifdef __cplusplus
}
#endif
