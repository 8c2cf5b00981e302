#pragma once
// The service table and the start-up hook table of this build.
#include "kivo/pendrix.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const PendrixInternalApplication PENDRIX_SERVICES[];
extern const size_t PENDRIX_SERVICES_COUNT;

extern const PendrixInternalOnStartHook PENDRIX_ON_SYSTEM_START[];
extern const size_t PENDRIX_ON_SYSTEM_START_COUNT;

#ifdef __cplusplus
}
#endif
