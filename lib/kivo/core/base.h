/*
 * Status codes are negative on failure; calls that return a flag mask report their errors as
 * KivoFlag values with bit 31 set.
 */
#pragma once
// Result codes, time-out and flag constants shared by every core object.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KivoStatusOk = 0,
    KivoStatusError = -1,
    KivoStatusErrorTimeout = -2,
    KivoStatusErrorResource = -3,
    KivoStatusErrorParameter = -4,
    KivoStatusErrorNoMemory = -5,
    KivoStatusErrorISR = -6,
    // Forces the enum to be at least 32 bits wide.
    KivoStatusReserved = 0x7FFFFFFF,
} KivoStatus;

typedef enum : uint32_t {
    KivoWaitForever = 0xFFFFFFFFU,
} KivoWait;

typedef enum : uint32_t {
    KivoFlagWaitAny = 0x00000000U,
    KivoFlagWaitAll = 0x00000001U,
    KivoFlagNoClear = 0x00000002U,
    // Every error value below has this bit set, so one test tells an error apart from a returned
    // flag mask.
    KivoFlagError = 0x80000000U,
    KivoFlagErrorUnknown = 0xFFFFFFFFU,
    KivoFlagErrorTimeout = 0xFFFFFFFEU,
    KivoFlagErrorResource = 0xFFFFFFFDU,
    KivoFlagErrorParameter = 0xFFFFFFFCU,
    KivoFlagErrorISR = 0xFFFFFFFAU,
} KivoFlag;

#ifdef __cplusplus
}
#endif
