#include "kivo/kivo.h"

#include <cJSON.h>

#include "kivo/rtos/rtos.h"
#include "kivo/core/memmgr_heap.h"

static void kivo_check_startup_context(void) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

void kivo_init(void) {
    kivo_check_startup_context();
    // The RAM of a device out of reset: nothing allocated by an earlier boot survives,
    // as on the device. On the host each run of the simulated device boots here, and
    // the heap is a static array that would otherwise keep every block the earlier
    // runs left behind (their threads end without freeing anything).
    memmgr_heap_reset();
    __kivo_log_forget();
    __kivo_crash_reset();
    kivo_thread_init();
    kivo_log_init();
    kivo_record_init();

    // The JSON library allocates from the device heap like every other firmware code.
    cJSON_Hooks hooks = {kivo_fw_malloc, kivo_fw_free};
    cJSON_InitHooks(&hooks);
}

void kivo_run(void) {
    kivo_check_startup_context();
    vTaskStartScheduler();
}

void kivo_background(void) {
    kivo_thread_scrub();
}
