#pragma once
// USB high-speed controller and PHY: powered and clocked, no protocol.
#ifdef __cplusplus
extern "C" {
#endif

void kivo_hal_usb_init(void);

#ifdef __cplusplus
}
#endif
