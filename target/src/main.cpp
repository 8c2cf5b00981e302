/*
 * Brings up the kernel and early hardware on the reset path, then leaves the rest of start-up to
 * the "Init" thread, which only runs once kivo_run starts the scheduler; kivo_run returning is
 * treated as a crash.
 */
#include "main.h"

#include "firmware_applications_u5/svc_startup.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"

#define INIT_THREAD_STACK_SIZE 4096
#define LOG_BAUD_RATE 230400

int32_t init_task(void* context) {
    (void)context;
    kivo_hal_init();
    kivo_hal_serial_control_set_logging_config(KivoHalSerialIdUsart6, LOG_BAUD_RATE);
    pendrix_init();
    kivo_background();
}

void pendrix_main(void) {
    kivo_init();
    kivo_hal_init_early();

    // Runs once the scheduler starts, below every service.
    KivoThread* thread = kivo_thread_alloc_ex("Init", INIT_THREAD_STACK_SIZE, init_task, nullptr);
    kivo_thread_set_priority(thread, KivoThreadPriorityInit);
    kivo_thread_start(thread);

    kivo_run();
    kivo_crash("Kernel is Dead");
}
