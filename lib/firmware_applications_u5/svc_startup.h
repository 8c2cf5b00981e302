#pragma once
// Start-up of this build: the banner, the services of the service table and the
// start-up hooks.
#include "firmware_applications_u5/applications.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prints the banner and the boot mode, starts services and hooks, logs completion.
void pendrix_init(void);
// run_all_services, then run_all_startup_hooks.
void pendrix_init_services(void);
void run_all_services(void);
void run_all_startup_hooks(void);

#ifdef __cplusplus
}
#endif
