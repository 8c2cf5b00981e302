#pragma once
// The debug port in the processor's stop and standby modes.
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

void kivo_hal_debug_enable(void);
void kivo_hal_debug_disable(void);
bool kivo_hal_debug_is_enabled(void);

#ifdef __cplusplus
}
#endif
