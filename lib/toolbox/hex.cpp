/*
 * Converts hexadecimal text to bytes: one digit to a nibble, two digits to a byte with the first
 * digit as the high nibble, and a string to a byte array pair by pair.
 */
#include "toolbox/hex.h"

#include "kivo/core/check.h"

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    // Digits outside 0-9, A-F and a-f return false and leave *nibble unchanged.
    kivo_check(nibble);
    if(c >= '0' && c <= '9') {
        *nibble = uint8_t(c - '0');
    } else if(c >= 'A' && c <= 'F') {
        *nibble = uint8_t(c - 'A' + 10);
    } else if(c >= 'a' && c <= 'f') {
        *nibble = uint8_t(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_char_to_uint8(char hi, char low, uint8_t* value) {
    kivo_check(value);
    uint8_t hi_nibble;
    uint8_t low_nibble;
    // Example: 'a' and 'F' give 10 * 16 + 15 = 175. On failure *value is not written.
    if(!hex_char_to_hex_nibble(hi, &hi_nibble) || !hex_char_to_hex_nibble(low, &low_nibble)) return false;
    *value = uint8_t(hi_nibble * 16 + low_nibble);
    return true;
}

bool hex_chars_to_uint8(const char* str, uint8_t* out) {
    kivo_check(str && out);
    // Starts false, so an empty or one-character string returns false and writes nothing. Bytes
    // decoded before an invalid pair stay in out.
    bool result = false;
    while(str[0] && str[1]) {
        result = hex_char_to_uint8(str[0], str[1], out);
        if(!result) break;
        out++;
        str += 2;
    }
    return result;
}
