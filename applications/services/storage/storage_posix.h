#pragma once
// The descriptor table from 16-bit numbers to File handles. Created once at
// start; no operation of this system uses it yet.
#include "services/storage/storage_i.h"

#ifdef __cplusplus
extern "C" {
#endif

void storage_posix_api_init(Storage* app);

#ifdef __cplusplus
}
#endif
