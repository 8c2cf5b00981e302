#pragma once
// Internal flash: geometry, page erase, whole-page programming, OTP blocks and the
// start-up option-bit step. Every controller error or expired wait stops the system.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoHalOtpBlockOtp1 = 1,
    KivoHalOtpBlockOtp2 = 2,
    KivoHalOtpBlockOtp3 = 3,
    KivoHalOtpBlockOtp4 = 4,
} KivoHalFlashOtpBlock;

#define KIVO_HAL_FLASH_OTP_BLOCK_SIZE 128U

// Clears the PA15 pull-up option bit when it is set (programs the option bytes and
// reloads them); does nothing otherwise.
void kivo_hal_flash_init(void);

uint32_t kivo_hal_flash_get_base(void);
uint32_t kivo_hal_flash_get_page_size(void);

// First address after the flash (base + flash size).
uint32_t kivo_hal_flash_get_free_end_address(void);

// Number of pages (both banks together): the bound for erase and program.
uint16_t kivo_hal_flash_get_page_count(void);

// Page index of an address, -1 outside [base, base + size).
int16_t kivo_hal_flash_get_page_number(uint32_t address);

// Page indices are 16 bits wide: the default flash has 512 pages, and an 8-bit
// index would silently wrap onto the first bank for pages 256 and above.
void kivo_hal_flash_erase(uint16_t page);

// Erases `page` and writes `length` (1..8192) bytes of `data` at its start; the rest
// of the page stays 0xFF, the last quad-word is padded with 0xFF.
void kivo_hal_flash_program_page(uint16_t page, const uint8_t* data, uint32_t length);

// Start address of OTP block 1..4; any other value stops the system.
uint32_t kivo_hal_flash_otp_get_block_address(KivoHalFlashOtpBlock block);

// Reading the memory-mapped flash and OTP area: the flash is readable at its
// addresses. Returns a pointer to `size` readable bytes at `address`, or null when
// the range is not inside the flash or the OTP area.
const uint8_t* kivo_hal_flash_get_pointer(uint32_t address, size_t size);

#ifdef __cplusplus
}
#endif
