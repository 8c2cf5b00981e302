#pragma once
// Serial port ids and handles, shared by the serial driver and the serial control.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoHalSerialIdUsart1 = 0,
    KivoHalSerialIdUsart2 = 1,
    KivoHalSerialIdUsart3 = 2,
    KivoHalSerialIdUart4 = 3,
    KivoHalSerialIdUart5 = 4,
    KivoHalSerialIdUsart6 = 5,
    KivoHalSerialIdMax = 6,
} KivoHalSerialId;

typedef struct {
    KivoHalSerialId id;
    bool in_use;
} KivoHalSerialHandle;

#ifdef __cplusplus
}
#endif
