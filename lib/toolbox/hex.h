#pragma once
// Hexadecimal digits and byte strings.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
bool hex_char_to_uint8(char hi, char low, uint8_t* value);
// Decodes consecutive pairs of str into out[0], out[1], ...; stops at the end, before
// a final single character, or after the first invalid pair. The caller sizes out.
bool hex_chars_to_uint8(const char* str, uint8_t* out);

#ifdef __cplusplus
}
#endif
