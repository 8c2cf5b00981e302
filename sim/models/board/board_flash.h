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
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_FLASH_BASE 0x08000000U
#define BOARD_FLASH_PAGE_SIZE 8192U
#define BOARD_FLASH_MAX_SIZE (4U * 1024U * 1024U)
#define BOARD_FLASH_OTP_BASE 0x0BFA0000U
#define BOARD_FLASH_OTP_SIZE 512U
#define BOARD_FLASH_SIZE_WORD_ADDRESS 0x0BFA07A0U

#define BOARD_FLASH_PAGE_ERASE_US 1500U
#define BOARD_FLASH_QUAD_WORD_US 120U
#define BOARD_FLASH_BURST_US 480U
#define BOARD_FLASH_OPTION_US 10000U

// Unlock keys of the reference manual.
#define BOARD_FLASH_KEY1 0x45670123U
#define BOARD_FLASH_KEY2 0xCDEF89ABU
#define BOARD_FLASH_OPTKEY1 0x08192A3BU
#define BOARD_FLASH_OPTKEY2 0x4C5D6E7FU

// Status register bits.
#define BOARD_FLASH_SR_EOP (1U << 0)
#define BOARD_FLASH_SR_OPERR (1U << 1)
#define BOARD_FLASH_SR_PROGERR (1U << 3)
#define BOARD_FLASH_SR_WRPERR (1U << 4)
#define BOARD_FLASH_SR_PGAERR (1U << 5)
#define BOARD_FLASH_SR_SIZERR (1U << 6)
#define BOARD_FLASH_SR_PGSERR (1U << 7)
#define BOARD_FLASH_SR_OPTWERR (1U << 13)
#define BOARD_FLASH_SR_BSY (1U << 16)
#define BOARD_FLASH_SR_WDW (1U << 17)
#define BOARD_FLASH_SR_ERRORS                                                                    \
    (BOARD_FLASH_SR_OPERR | BOARD_FLASH_SR_PROGERR | BOARD_FLASH_SR_WRPERR | BOARD_FLASH_SR_PGAERR | \
     BOARD_FLASH_SR_SIZERR | BOARD_FLASH_SR_PGSERR | BOARD_FLASH_SR_OPTWERR)

// Control register bits.
#define BOARD_FLASH_CR_PG (1U << 0)
#define BOARD_FLASH_CR_PER (1U << 1)
#define BOARD_FLASH_CR_MER1 (1U << 2)
#define BOARD_FLASH_CR_PNB_SHIFT 3U
#define BOARD_FLASH_CR_PNB_MASK (0xFFU << 3)
#define BOARD_FLASH_CR_BKER (1U << 11)
#define BOARD_FLASH_CR_BWR (1U << 14)
#define BOARD_FLASH_CR_STRT (1U << 16)
#define BOARD_FLASH_CR_OPTSTRT (1U << 17)
#define BOARD_FLASH_CR_OBL_LAUNCH (1U << 27)
#define BOARD_FLASH_CR_OPTLOCK (1U << 30)
#define BOARD_FLASH_CR_LOCK (1U << 31)

// User option word: PA15 pull-up enable.
#define BOARD_FLASH_OPTR_PA15_PUPEN (1U << 28)

// ---------------------------------------------------------------------------
// Firmware side (registers)
// ---------------------------------------------------------------------------
uint32_t board_flash_read_sr(void);
// Writing ones clears EOP and the error flags.
void board_flash_write_sr(uint32_t value);
uint32_t board_flash_read_cr(void);
void board_flash_write_cr(uint32_t value);
void board_flash_write_keyr(uint32_t key);
void board_flash_write_optkeyr(uint32_t key);
uint32_t board_flash_read_optr(void);
void board_flash_write_optr(uint32_t value);
// A 64-bit store into the flash address space while PG is set.
void board_flash_write_double_word(uint32_t address, uint64_t value);
// Memory-mapped read access (flash, OTP area, the size word): a pointer to `size`
// readable bytes at `address`, or null.
const uint8_t* board_flash_map(uint32_t address, size_t size);
// Busy-waits until the running operation ends (or at most max_us).
void board_flash_spin(uint32_t max_us);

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
