#include "kivo_hal_bus.h"

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo_hal_internal.h"

// The gate registers: one clock-enable bit and one reset bit per peripheral. The
// group markers of the enumeration have no bit (mask 0) and are ignored.
static bool bus_clock_on[KivoHalBusMAX];
static bool bus_in_reset[KivoHalBusMAX];

static bool bus_has_gate(KivoHalBus bus) {
    switch(bus) {
    case KivoHalBusAHB1_GRP1:
    case KivoHalBusAHB3_GRP1:
    case KivoHalBusAHB2_GRP2:
    case KivoHalBusAPB1_GRP1:
    case KivoHalBusAPB1_GRP2:
    case KivoHalBusAPB2_GRP1:
    case KivoHalBusAPB3_GRP1:
    case KivoHalBusAPB3_RSVD:
        return false;
    default:
        return true;
    }
}

void kivo_hal_bus_reset_state(void) {
    for(unsigned i = 0; i < KivoHalBusMAX; i++) {
        bus_clock_on[i] = false;
        bus_in_reset[i] = true;
    }
}

void kivo_hal_bus_init_early(void) {
    // Every peripheral into reset with its clock off; each is then enabled exactly once.
    kivo_hal_bus_reset_state();
}

void kivo_hal_bus_deinit_early(void) {
    kivo_hal_bus_reset_state();
}

void kivo_hal_bus_enable(KivoHalBus bus) {
    kivo_check(bus < KivoHalBusMAX);
    if(!bus_has_gate(bus)) return;
    KIVO_CRITICAL_ENTER();
    kivo_check(!bus_clock_on[bus]);
    kivo_check(bus_in_reset[bus]);
    bus_clock_on[bus] = true;
    kivo_check(bus_clock_on[bus]); // read back: the clock is running before the reset is released
    bus_in_reset[bus] = false;
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_bus_disable(KivoHalBus bus) {
    kivo_check(bus < KivoHalBusMAX);
    if(!bus_has_gate(bus)) return;
    KIVO_CRITICAL_ENTER();
    kivo_check(bus_clock_on[bus]);
    kivo_check(!bus_in_reset[bus]);
    bus_in_reset[bus] = true;
    bus_clock_on[bus] = false;
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_bus_reset(KivoHalBus bus) {
    kivo_check(bus < KivoHalBusMAX);
    if(!bus_has_gate(bus)) return;
    KIVO_CRITICAL_ENTER();
    kivo_check(bus_clock_on[bus]);
    kivo_check(!bus_in_reset[bus]);
    bus_in_reset[bus] = true;
    bus_in_reset[bus] = false;
    KIVO_CRITICAL_EXIT();
}

bool kivo_hal_bus_is_enabled(KivoHalBus bus) {
    kivo_check(bus < KivoHalBusMAX);
    return bus_clock_on[bus] && !bus_in_reset[bus];
}
