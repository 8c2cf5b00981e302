#pragma once
// Backup domain model: 32 backup registers (kept across device restarts, persisted
// in the state directory's backup file), 2 KiB of backup memory holding the
// non-volatile record, and the RTC clock source selection. Plain C.
#include <stdbool.h>
#include <stddef.h>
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
// Writes registers and memory to the backup file of the settings.
bool board_backup_save(void);
// Size of the backup file: the registers, the backup memory and the RTC source byte.
size_t board_backup_file_size(void);

// Backup domain control: RTC source (0 none, 1 LSE), RTC enable, domain reset.
uint8_t board_backup_rtc_source(void);
void board_backup_set_rtc_source(uint8_t source);
void board_backup_domain_reset(void);

// Loads from the backup file of the settings (missing file: all zero).
void board_backup_reset(void);

#ifdef __cplusplus
}
#endif
