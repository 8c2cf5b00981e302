#include "kivo_hal_mpu.h"

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/rtos/rtos.h"
#include "kivo_hal_cortex_regs.h"
#include "kivo_hal_interrupt.h"
#include "kivo_hal_memory.h"

#define TAG "MPU"

#define KIVO_HAL_MPU_ALIGN 32U
#define KIVO_HAL_MPU_NULL_REGION_SIZE (1024U * 1024U)
#define KIVO_HAL_MPU_SRAM_ADDRESS 0x20000000U

typedef struct {
    bool enabled;
    uintptr_t address;
    uint32_t size;
    KivoHalMpuAccess access;
} KivoHalMpuRegionState;

static KivoHalMpuRegionState mpu_regions[KivoHalMpuRegionMax];

// The kernel's port arms the guard at the start of each task's stack when the task
// gets the processor; a task that went beyond its stack wrote into the guard.
static void stack_switched_in(void* stack) {
    kivo_hal_mpu_set_stack_protection(static_cast<uint32_t*>(stack));
}

// Fault addresses as the device reports them: the heap (where thread stacks live)
// stands for the SRAM from 0x20000000.
static uint32_t device_address(uintptr_t address) {
    const KivoHalMemoryRegion* heap = kivo_hal_memory_get_region(KivoHalMemoryRegionIdHeap);
    const uintptr_t start = heap ? reinterpret_cast<uintptr_t>(heap->start) : 0;
    if(heap && address >= start && address - start < heap->size_bytes) {
        return static_cast<uint32_t>(KIVO_HAL_MPU_SRAM_ADDRESS + (address - start));
    }
    return static_cast<uint32_t>(address);
}

static void stack_overflow(void* stack) {
    const KivoHalMpuRegionState& guard = mpu_regions[KivoHalMpuRegionStack];
    uintptr_t address = guard.enabled ? guard.address : reinterpret_cast<uintptr_t>(stack);
    kivo_hal_cortex_regs.cfsr |= KIVO_HAL_SCB_CFSR_DACCVIOL | KIVO_HAL_SCB_CFSR_MMARVALID;
    kivo_hal_cortex_regs.mmfar = device_address(address);
    MemManage_Handler();
}

void kivo_hal_mpu_init(void) {
    for(auto& region : mpu_regions) region = KivoHalMpuRegionState{};
    // The first MiB is inaccessible: null-pointer accesses fault.
    kivo_hal_mpu_protect(KivoHalMpuRegionNull, 0, KIVO_HAL_MPU_NULL_REGION_SIZE, KivoHalMpuAccessNone);
    vPortSetStackGuardHooks(stack_switched_in, stack_overflow);
    KIVO_LOG_I(TAG, "Initialization successful");
}

void kivo_hal_mpu_protect(KivoHalMpuRegion region, uintptr_t address, uint32_t size, KivoHalMpuAccess access) {
    kivo_check(region < KivoHalMpuRegionMax);
    kivo_check(address % KIVO_HAL_MPU_ALIGN == 0);
    kivo_check(size >= KIVO_HAL_MPU_ALIGN && size % KIVO_HAL_MPU_ALIGN == 0);
    kivo_check(access <= KivoHalMpuAccessReadWrite);
    mpu_regions[region].enabled = false; // disabled while it changes
    mpu_regions[region].address = address;
    mpu_regions[region].size = size;
    mpu_regions[region].access = access;
    mpu_regions[region].enabled = true;
}

void kivo_hal_mpu_disable_region(KivoHalMpuRegion region) {
    kivo_check(region < KivoHalMpuRegionMax);
    mpu_regions[region].enabled = false;
}

void kivo_hal_mpu_set_stack_protection(uint32_t* stack) {
    const uintptr_t start = (reinterpret_cast<uintptr_t>(stack) + KIVO_HAL_MPU_ALIGN - 1U) & ~uintptr_t(KIVO_HAL_MPU_ALIGN - 1U);
    kivo_hal_mpu_protect(KivoHalMpuRegionStack, start, KIVO_HAL_MPU_ALIGN, KivoHalMpuAccessReadOnly);
}
