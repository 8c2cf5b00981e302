#pragma once
// Audio interface; the amplifier is kept switched off.
#ifdef __cplusplus
extern "C" {
#endif

void kivo_hal_sai_init(void);

#ifdef __cplusplus
}
#endif
