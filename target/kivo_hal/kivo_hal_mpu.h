#pragma once
// Memory protection: the null-page region and the moving stack guard.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoHalMpuRegionNull = 0,
    KivoHalMpuRegionStack = 1,
    KivoHalMpuRegionMax = 8,
} KivoHalMpuRegion;

typedef enum : uint8_t {
    KivoHalMpuAccessNone = 0,
    KivoHalMpuAccessReadOnly = 1,
    KivoHalMpuAccessReadWrite = 2,
} KivoHalMpuAccess;

// Region 0 over the first 1 MiB; logs "Initialization successful" under "MPU".
void kivo_hal_mpu_init(void);
// 32-byte aligned address and size, else fatal.
void kivo_hal_mpu_protect(KivoHalMpuRegion region, uintptr_t address, uint32_t size, KivoHalMpuAccess access);
void kivo_hal_mpu_disable_region(KivoHalMpuRegion region);
// Read-only guard over the first 32 bytes (rounded up to 32) of a task's stack.
void kivo_hal_mpu_set_stack_protection(uint32_t* stack);

#ifdef __cplusplus
}
#endif
