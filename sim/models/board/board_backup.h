#pragma once
// Backup domain model: 32 backup registers (kept across device restarts, persisted
// in the state directory's backup file), 2 KiB of backup memory holding the
// non-volatile record, and the RTC clock source selection. Plain C.
#include <stddef.h>

#include "kivo_hal/board/board_backup.h"

// board_backup_save writes registers and memory to the backup file of the settings.

#ifdef __cplusplus
extern "C" {
#endif

// Size of the backup file: the registers, the backup memory and the RTC source byte.
size_t board_backup_file_size(void);

// Loads from the backup file of the settings (missing file: all zero).
void board_backup_reset(void);

#ifdef __cplusplus
}
#endif
