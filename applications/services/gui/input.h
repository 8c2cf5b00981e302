#pragma once
// Input events: a key, what happened to it, and where the sequence came from.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    // The device's further buttons.
    InputKeyFn1 = 6,
    InputKeyFn2 = 7,
    InputKeyFn3 = 8,
    InputKeyFn4 = 9,
    InputKeyFn5 = 10,
    InputKeyFn6 = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum : uint8_t {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;
    uint32_t sequence_number;
} InputEvent;

#ifdef __cplusplus
static_assert(sizeof(InputEvent) == 8, "an input event is 8 bytes");
}
#endif
