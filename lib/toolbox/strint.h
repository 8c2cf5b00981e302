#pragma once
// Integer parsing with explicit errors (no errno, no locale).
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

// Parses an unsigned 32-bit number; base 0 infers it from the prefix (0x, 0b, 0).
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);

// The engine: absolute value and sign within the given limits (max_abs_negative 0
// refuses negative numbers).
StrintParseError strint_to_uint64_internal(
    const char* str,
    char** end,
    uint64_t* abs_out,
    bool* negative_out,
    uint8_t base,
    uint64_t max_abs_negative,
    uint64_t max_positive);

#ifdef __cplusplus
}
#endif
