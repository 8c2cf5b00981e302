#include "kivo_hal_mpu.h"

#include "kivo/core/check.h"
#include "kivo/core/log.h"

#define TAG "MPU"

#define KIVO_HAL_MPU_ALIGN 32U
#define KIVO_HAL_MPU_NULL_REGION_SIZE (1024U * 1024U)

typedef struct {
    bool enabled;
    uintptr_t address;
    uint32_t size;
    KivoHalMpuAccess access;
} KivoHalMpuRegionState;

static KivoHalMpuRegionState mpu_regions[KivoHalMpuRegionMax];

void kivo_hal_mpu_init(void) {
    for(auto& region : mpu_regions) region = KivoHalMpuRegionState{};
    // The first MiB is inaccessible: null-pointer accesses fault.
    kivo_hal_mpu_protect(KivoHalMpuRegionNull, 0, KIVO_HAL_MPU_NULL_REGION_SIZE, KivoHalMpuAccessNone);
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
