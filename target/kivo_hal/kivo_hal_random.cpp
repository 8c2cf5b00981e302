/*
 * Hands out hardware random words one at a time under a mutex. Init must run before get, since get
 * checks that the mutex exists. Init also seeds the C library's rand from one hardware word.
 */
#include "kivo_hal_random.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/mutex.h"
#include "kivo_hal_bus.h"
#include "kivo_hal_internal.h"
#include "kivo_hal/board/board.h"

static KivoMutex* random_mutex;
static bool random_on;

void kivo_hal_random_reset_state(void) {
    random_mutex = nullptr;
    random_on = false;
}

// One word from the generator; it is switched on only for the read.
static uint32_t random_read_word(void) {
    // The flag is raised only around the single board read.
    random_on = true;
    const uint32_t word = board_rng_next();
    random_on = false;
    return word;
}

void kivo_hal_random_init(void) {
    kivo_hal_bus_enable(KivoHalBusRNG);
    random_mutex = kivo_mutex_alloc(KivoMutexTypeNormal);
    // The generator's bus is enabled above, so this first read can already seed rand.
    srand(random_read_word());
}

uint32_t kivo_hal_random_get(void) {
    kivo_check(random_mutex);
    kivo_check(kivo_mutex_acquire(random_mutex, KivoWaitForever) == KivoStatusOk);
    const uint32_t word = random_read_word();
    kivo_check(kivo_mutex_release(random_mutex) == KivoStatusOk);
    return word;
}
