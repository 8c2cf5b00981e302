#pragma once
// Internal flash model: an image of the chip's flash (base 0x8000000, 8192-byte
// pages, two banks) and its 512-byte OTP area, behind a register interface shaped
// like the STM32U5 flash controller's non-secure one. The image is loaded from the
// file named in the board settings (missing file: erased, 0xFF); the pages that
// changed are written back by board_flash_save, which board_power_off and a device
// restart call (so the file holds the flash as the run left it). A power cut
// (board_power_cut) leaves the page being erased, or the quad-word or burst being
// programmed, indeterminate, as on the chip.
//
// Timing (virtual time; STM32U5 datasheet orders of magnitude):
//   page erase (8 KiB)               BOARD_FLASH_PAGE_ERASE_US   1500 us (typ. 1.5 ms)
//   quad-word program (16 bytes)     BOARD_FLASH_QUAD_WORD_US     120 us
//   burst program (8 quad-words)     BOARD_FLASH_BURST_US         480 us
//   option-byte programming          BOARD_FLASH_OPTION_US      10000 us
// While an operation runs the busy flag reads set; the hardware layer polls it.
// Plain C.
#include "kivo_hal/board/board_flash.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Host side (simulator, tests)
// ---------------------------------------------------------------------------
// Loads the image (settings' flash file, or erased), the OTP area and option word
// from the board settings; resets the controller.
void board_flash_reset(void);
// Flash size in bytes as given by the size word (4 MiB for 0 and 0xFFFF).
uint32_t board_flash_size(void);
uint8_t* board_flash_image(void);
uint8_t* board_flash_otp(void);
// Writes the changed pages (the whole image the first time) to the settings' flash file.
// An operation still running completes first (the device keeps its power).
bool board_flash_save(void);
// The power goes away now: an erase or program still running leaves its cells between
// their old and new state, bit by bit (reproducible from the settings' RNG seed and
// the instant); an option-byte change still running is not taken. Save follows.
void board_flash_power_cut(void);
uint64_t board_flash_pages_erased(void);
uint64_t board_flash_pages_written(void);
uint64_t board_flash_bursts(void);
uint64_t board_flash_quad_words(void);
uint64_t board_flash_option_reloads(void);

#ifdef __cplusplus
}
#endif
