#pragma once
// Event flags: 24 bits a thread can wait on (any or all). Set and clear work from
// interrupts (deferred to the kernel's timer task there).
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivoEventFlag KivoEventFlag;

KivoEventFlag* kivo_event_flag_alloc(void);
void kivo_event_flag_free(KivoEventFlag* instance);
uint32_t kivo_event_flag_set(KivoEventFlag* instance, uint32_t flags);
uint32_t kivo_event_flag_clear(KivoEventFlag* instance, uint32_t flags);
uint32_t kivo_event_flag_get(KivoEventFlag* instance);
uint32_t kivo_event_flag_wait(KivoEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
