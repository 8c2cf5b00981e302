/*
 * Starts the firmware. pendrix_init prints the version banner and the boot mode, then
 * pendrix_init_services starts every row of PENDRIX_SERVICES through run_service in table order,
 * then runs every start-up hook through run_startup_hook. Both counts leave out each table's empty
 * closing row, so an empty table starts nothing.
 */
#include "firmware_applications_u5/svc_startup.h"

#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal_nvm.h"
#include "version/version.h"

#define TAG "Pendrix"
#define TAG_STARTUP "SvcStartup"

void run_all_services(void) {
    KIVO_LOG_I(TAG_STARTUP, "Starting %d services", (int)PENDRIX_SERVICES_COUNT);
    for(size_t i = 0; i < PENDRIX_SERVICES_COUNT; i++) {
        run_service(&PENDRIX_SERVICES[i]);
    }
}

void run_all_startup_hooks(void) {
    KIVO_LOG_I(TAG_STARTUP, "Running %d startup hooks", (int)PENDRIX_ON_SYSTEM_START_COUNT);
    for(size_t i = 0; i < PENDRIX_ON_SYSTEM_START_COUNT; i++) {
        run_startup_hook(&PENDRIX_ON_SYSTEM_START[i]);
    }
}

void pendrix_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}

void pendrix_init(void) {
    pendrix_print_version("Firmware", version_get());
    KIVO_LOG_I(TAG, "Boot mode %d", (int)kivo_hal_nvm_get_boot_mode());
    pendrix_init_services();
    KIVO_LOG_I(TAG, "Startup complete");
}
