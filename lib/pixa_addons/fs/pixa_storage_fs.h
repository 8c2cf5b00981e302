#pragma once
// The graphics library's file-system driver over the storage service: drive 'C',
// also the default drive, so that "/ext/..." paths reach storage unchanged.
#include "pixa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PIXA_STORAGE_FS_LETTER 'C'

// Opens the record "storage" (kept as the driver's user data) and registers the
// driver. Called once, after px_init.
void pixa_storage_driver_init(void);

// The driver record (for tests that call its operations directly).
PxFsDriver* pixa_storage_fs_driver(void);

#ifdef __cplusplus
}
#endif
