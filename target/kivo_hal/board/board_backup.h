#pragma once
// Backup domain registers: 32 backup registers, 2 KiB of backup memory holding the
// non-volatile record, and the RTC clock source selection.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_BACKUP_REGISTERS 32U
#define BOARD_BACKUP_SRAM_SIZE 2048U

uint32_t board_backup_read_register(uint8_t index);
void board_backup_write_register(uint8_t index, uint32_t value);
// The backup memory (the firmware reads and writes it directly).
uint8_t* board_backup_sram(void);
// Makes what was written to the registers and memory last across power loss (the
// backup domain keeps it on the chip; false when that failed).
bool board_backup_save(void);

// Backup domain control: RTC source (0 none, 1 LSE), RTC enable, domain reset.
uint8_t board_backup_rtc_source(void);
void board_backup_set_rtc_source(uint8_t source);
void board_backup_domain_reset(void);

#ifdef __cplusplus
}
#endif
