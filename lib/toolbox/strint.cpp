/*
 * Parses an unsigned number from text in one pass: leading whitespace, at most one sign, an
 * optional base prefix, then digits accumulated under a limit chosen by the sign. The outputs are
 * written only on success. The uint32 wrapper refuses any minus sign.
 */
#include "toolbox/strint.h"

#include "kivo/core/check.h"

namespace {

bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// 0-9, A-Z and a-z have the values 0-35; anything else is not a digit.
int digit_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if(c >= 'a' && c <= 'z') return c - 'a' + 10;
    return -1;
}

} // namespace

StrintParseError strint_to_uint64_internal(
    const char* str,
    char** end,
    uint64_t* abs_out,
    bool* negative_out,
    uint8_t base,
    uint64_t max_abs_negative,
    uint64_t max_positive) {
    kivo_check(str);
    while(is_space(*str)) str++;

    bool negative = false;
    if(*str == '+' || *str == '-') {
        negative = *str == '-';
        str++;
    }
    // A second sign, as in "+-5", is an error rather than the end of the number. A minus with
    // negatives refused fails even for "-0".
    if(*str == '+' || *str == '-') return StrintParseSignError;
    if(negative && max_abs_negative == 0) return StrintParseSignError;

    uint8_t inferred = 10;
    bool lone_octal_zero = false;
    // The prefix is stripped whatever base was passed, so base 16 accepts "0x1f" and "1f" alike.
    if(str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) {
        inferred = 16;
        str += 2;
    } else if(str[0] == '0' && (str[1] == 'b' || str[1] == 'B')) {
        inferred = 2;
        str += 2;
    } else if(str[0] == '0') {
        inferred = 8;
        // A leading zero is itself the value when no octal digit follows: "0" gives 0, and "08"
        // gives 0 with end at the '8'.
        lone_octal_zero = true;
        str++;
    }
    if(base == 0) base = inferred;

    const uint64_t limit = negative ? max_abs_negative : max_positive;
    uint64_t value = 0;
    bool any_digit = false;
    while(true) {
        int digit = digit_value(*str);
        if(digit < 0 || digit >= base) break;
        // The check comes before the multiply so value never wraps. With limit 4294967295 and base
        // 10, value 429496729 takes digit 5 but overflows on digit 6.
        if(value > limit / base || value * base > limit - uint64_t(digit)) return StrintParseOverflowError;
        value = value * base + uint64_t(digit);
        any_digit = true;
        str++;
    }
    if(!any_digit && !lone_octal_zero) return StrintParseAbsentError;

    if(abs_out) *abs_out = value;
    if(negative_out) *negative_out = negative;
    if(end) *end = const_cast<char*>(str);
    return StrintParseNoError;
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    uint64_t value;
    StrintParseError error = strint_to_uint64_internal(str, end, &value, nullptr, base, 0, UINT32_MAX);
    if(error == StrintParseNoError && out) *out = uint32_t(value);
    return error;
}
