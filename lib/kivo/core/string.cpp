/*
 * Growable strings that keep short text inside the object and move longer text to a heap buffer.
 * Every public function first runs check_invariants, then edits through a few helpers: grow makes
 * sure there is capacity, set_bytes and cat_bytes copy text in, and set_length records the length
 * in the place the current mode uses and writes the terminator. A broken invariant or a bad
 * argument ends in kivo_crash with the condition text, and a size overflow ends in abort.
 */
#include "kivo/core/string.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"

// Inline mode: `ptr` is null, the text and its terminator are at the start of
// `buffer`, and the length is in the buffer's last byte. Heap mode: `ptr` holds
// `alloc` bytes of which `size` are text.
struct KivoString {
    // The inline buffer and the heap size and capacity share the same 8 bytes, so writing one
    // mode's fields overwrites the other's.
    union {
        char buffer[8];
        struct {
            uint32_t size;
            uint32_t alloc;
        } heap;
    } u;
    char* ptr;
};

// The union must stay 8 bytes because the inline length is kept in byte 7.
static_assert(sizeof(((KivoString*)nullptr)->u) == 8);

// A broken string is an internal fault: stop with the failed condition as the message.
#define kivo_string_assert(condition) \
    do {                              \
        if(!(condition)) kivo_crash(#condition); \
    } while(0)

static constexpr size_t inline_length_byte = 7;

static inline bool is_inline(const KivoString* s) {
    return s->ptr == nullptr;
}

static inline size_t length_of(const KivoString* s) {
    return is_inline(s) ? (uint8_t)s->u.buffer[inline_length_byte] : s->u.heap.size;
}

static inline size_t capacity_of(const KivoString* s) {
    return is_inline(s) ? KIVO_STRING_INLINE_CAPACITY : s->u.heap.alloc;
}

static inline char* data_of(KivoString* s) {
    return is_inline(s) ? s->u.buffer : s->ptr;
}

static inline const char* data_of(const KivoString* s) {
    return is_inline(s) ? s->u.buffer : s->ptr;
}

static void check_invariants(const KivoString* s) {
    kivo_string_assert(s != NULL);
    // The text must leave room for its terminator, so the length stays below the capacity.
    kivo_string_assert(length_of(s) < capacity_of(s));
    kivo_string_assert(data_of(s)[length_of(s)] == '\0');
}

static void set_length(KivoString* s, size_t length) {
    if(is_inline(s)) {
        s->u.buffer[inline_length_byte] = (char)length;
    } else {
        s->u.heap.size = (uint32_t)length;
    }
    // Also writes the terminator, so the caller must already have capacity for length + 1 bytes.
    data_of(s)[length] = '\0';
}

// Moves the text to a heap buffer of exactly `capacity` bytes (capacity > 7).
static void move_to_heap(KivoString* s, size_t capacity) {
    // Sizes and capacities are stored in 32-bit fields, so a larger buffer could not be recorded.
    if(capacity > UINT32_MAX) abort();
    size_t length = length_of(s);
    if(is_inline(s)) {
        char* buffer = (char*)malloc(capacity);
        // The inline text is copied out before heap.size and heap.alloc are written, because those
        // fields overlay the same bytes.
        memcpy(buffer, s->u.buffer, length + 1);
        s->ptr = buffer;
    } else {
        // realloc keeps the existing text; it can also shrink the buffer when reserve asks for
        // less.
        s->ptr = (char*)realloc(s->ptr, capacity);
    }
    s->u.heap.size = (uint32_t)length;
    s->u.heap.alloc = (uint32_t)capacity;
}

// Makes room for `length` bytes of text and the terminator.
static void grow(KivoString* s, size_t length) {
    // Example: for 10 bytes of text, needed is 11; if the capacity is smaller, the new capacity is
    // 11 + 5 = 16.
    size_t needed = length + 1;
    size_t capacity = capacity_of(s);
    // needed is zero only when length + 1 wrapped around.
    if(needed == 0) abort();
    if(capacity >= needed) return;
    size_t new_capacity = needed + needed / 2;
    // Stops when the 1.5 times growth wrapped around to no more than the current capacity.
    if(new_capacity <= capacity) abort();
    move_to_heap(s, new_capacity);
}

KivoString* kivo_string_alloc(void) {
    KivoString* s = (KivoString*)malloc(sizeof(KivoString));
    check_invariants(s);
    return s;
}

KivoString* kivo_string_alloc_set_str(const char* text) {
    KivoString* s = kivo_string_alloc();
    kivo_string_set_str(s, text);
    return s;
}

KivoString* kivo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KivoString* s = kivo_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

KivoString* kivo_string_alloc_vprintf(const char* format, va_list args) {
    KivoString* s = kivo_string_alloc();
    kivo_string_vprintf(s, format, args);
    return s;
}

void kivo_string_free(KivoString* string) {
    check_invariants(string);
    free(string->ptr);
    free(string);
}

// Frees any heap buffer and zeroes the inline bytes, which leaves inline mode with length 0 in
// byte 7 and an empty text.
void kivo_string_reset(KivoString* string) {
    check_invariants(string);
    free(string->ptr);
    string->ptr = nullptr;
    memset(string->u.buffer, 0, sizeof(string->u.buffer));
}

void kivo_string_reserve(KivoString* string, size_t alloc) {
    check_invariants(string);
    size_t length = length_of(string);
    // The request is raised to fit the current text and its terminator, so reserving never
    // truncates.
    if(alloc < length + 1) alloc = length + 1;
    if(alloc > KIVO_STRING_INLINE_CAPACITY) {
        move_to_heap(string, alloc);
    } else if(!is_inline(string)) {
        char* heap = string->ptr;
        // ptr is cleared before set_length so that the length lands in the inline length byte; the
        // heap pointer is kept until the copy is done.
        string->ptr = nullptr;
        memcpy(string->u.buffer, heap, length + 1);
        set_length(string, length);
        free(heap);
    }
    check_invariants(string);
}

size_t kivo_string_size(const KivoString* string) {
    check_invariants(string);
    return length_of(string);
}

bool kivo_string_empty(const KivoString* string) {
    return kivo_string_size(string) == 0;
}

size_t kivo_string_capacity(const KivoString* string) {
    check_invariants(string);
    return capacity_of(string);
}

const char* kivo_string_get_cstr(const KivoString* string) {
    check_invariants(string);
    return data_of(string);
}

char kivo_string_get_char(const KivoString* string, size_t index) {
    check_invariants(string);
    kivo_string_assert(index < length_of(string));
    return data_of(string)[index];
}

static void set_bytes(KivoString* s, const char* text, size_t length) {
    grow(s, length);
    memcpy(data_of(s), text, length);
    set_length(s, length);
}

static void cat_bytes(KivoString* s, const char* text, size_t length) {
    size_t old_length = length_of(s);
    // Example: appending 3 bytes to a 5-byte string grows it to hold 8 bytes plus the terminator
    // and copies the new bytes at offset 5.
    grow(s, old_length + length);
    memcpy(data_of(s) + old_length, text, length);
    set_length(s, old_length + length);
}

void kivo_string_set(KivoString* string, const KivoString* source) {
    check_invariants(string);
    check_invariants(source);
    if(string == source) return;
    set_bytes(string, data_of(source), length_of(source));
}

void kivo_string_set_str(KivoString* string, const char* text) {
    check_invariants(string);
    kivo_string_assert(text != NULL);
    set_bytes(string, text, strlen(text));
}

void kivo_string_cat(KivoString* string, const KivoString* other) {
    check_invariants(string);
    check_invariants(other);
    // Appending a string to itself is rejected because grow can move the very storage the text is
    // read from.
    kivo_string_assert(string != other);
    cat_bytes(string, data_of(other), length_of(other));
}

void kivo_string_cat_str(KivoString* string, const char* text) {
    check_invariants(string);
    kivo_string_assert(text != NULL);
    cat_bytes(string, text, strlen(text));
}

void kivo_string_push_back(KivoString* string, char c) {
    check_invariants(string);
    // The character is passed as a one-byte span, so even '\0' is stored and counted in the
    // length.
    cat_bytes(string, &c, 1);
}

int kivo_string_printf(KivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = kivo_string_vprintf(string, format, args);
    va_end(args);
    return result;
}

int kivo_string_vprintf(KivoString* string, const char* format, va_list args) {
    check_invariants(string);
    kivo_string_assert(format != NULL);
    va_list again;
    // vsnprintf consumes args, so a copy is kept for a second pass after growing.
    va_copy(again, args);
    size_t capacity = capacity_of(string);
    int result = vsnprintf(data_of(string), capacity, format, args);
    // vsnprintf returns the full length even when it truncated; for example, capacity 16 and a
    // 20-character result lead to grow(20), a capacity of 31, and a second pass.
    if(result > 0 && (size_t)result + 1 >= capacity) {
        grow(string, (size_t)result);
        result = vsnprintf(data_of(string), capacity_of(string), format, again);
    }
    va_end(again);
    // A formatting error leaves an empty string, and the negative result is still returned.
    if(result < 0) {
        set_length(string, 0);
    } else {
        set_length(string, (size_t)result);
    }
    return result;
}

int kivo_string_cat_printf(KivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = kivo_string_cat_vprintf(string, format, args);
    va_end(args);
    return result;
}

int kivo_string_cat_vprintf(KivoString* string, const char* format, va_list args) {
    check_invariants(string);
    // Formatting goes into a separate string so the existing text survives; kivo_string_vprintf
    // would overwrite it.
    KivoString* tail = kivo_string_alloc();
    int result = kivo_string_vprintf(tail, format, args);
    // Nothing is appended when formatting fails or yields no text, and the result is returned
    // either way.
    if(result > 0) cat_bytes(string, data_of(tail), length_of(tail));
    kivo_string_free(tail);
    return result;
}

int kivo_string_cmp(const KivoString* string, const KivoString* other) {
    check_invariants(string);
    check_invariants(other);
    // strcmp stops at the first '\0', so bytes after an embedded zero take no part in the
    // comparison.
    return strcmp(data_of(string), data_of(other));
}

int kivo_string_cmp_str(const KivoString* string, const char* text) {
    check_invariants(string);
    kivo_string_assert(text != NULL);
    return strcmp(data_of(string), text);
}

bool kivo_string_start_with_str(const KivoString* string, const char* text) {
    check_invariants(string);
    kivo_string_assert(text != NULL);
    size_t length = strlen(text);
    return length <= length_of(string) && memcmp(data_of(string), text, length) == 0;
}

bool kivo_string_end_with_str(const KivoString* string, const char* text) {
    check_invariants(string);
    kivo_string_assert(text != NULL);
    size_t length = strlen(text);
    size_t own = length_of(string);
    // Example: checking "report.txt" for the ending ".txt" compares 4 bytes from offset 6.
    return length <= own && memcmp(data_of(string) + own - length, text, length) == 0;
}

size_t kivo_string_search_str(const KivoString* string, const char* needle, size_t start) {
    check_invariants(string);
    kivo_string_assert(needle != NULL);
    kivo_string_assert(start <= length_of(string));
    // strstr stops at the first zero byte, so text after an embedded '\0' is not searched.
    const char* found = strstr(data_of(string) + start, needle);
    return found ? (size_t)(found - data_of(string)) : KIVO_STRING_FAILURE;
}

size_t kivo_string_search_char(const KivoString* string, char c, size_t start) {
    check_invariants(string);
    kivo_string_assert(start <= length_of(string));
    const char* data = data_of(string);
    // memchr scans the full stored length from start, including bytes past an embedded zero.
    const void* found = memchr(data + start, c, length_of(string) - start);
    return found ? (size_t)((const char*)found - data) : KIVO_STRING_FAILURE;
}

size_t kivo_string_search_rchar(const KivoString* string, char c, size_t start) {
    check_invariants(string);
    kivo_string_assert(start <= length_of(string));
    const char* data = data_of(string);
    // Scans from the last character back to start, inclusive; for example, "abca" searched for 'a'
    // from 1 returns 3, while a search from 4 finds nothing.
    for(size_t i = length_of(string); i > start; i--) {
        if(data[i - 1] == c) return i - 1;
    }
    return KIVO_STRING_FAILURE;
}

void kivo_string_left(KivoString* string, size_t index) {
    check_invariants(string);
    // An index at or past the length leaves the string unchanged.
    if(index < length_of(string)) set_length(string, index);
}

void kivo_string_right(KivoString* string, size_t index) {
    check_invariants(string);
    size_t length = length_of(string);
    // Dropping as many characters as the length, or more, empties the string.
    if(index >= length) {
        set_length(string, 0);
        return;
    }
    char* data = data_of(string);
    // Keeps the characters from index on; for example, "hello" with index 2 becomes "llo".
    memmove(data, data + index, length - index);
    set_length(string, length - index);
}

void kivo_string_trim(KivoString* string, const char* chars) {
    check_invariants(string);
    kivo_string_assert(chars != NULL);
    char* data = data_of(string);
    size_t end = length_of(string);
    // '\0' is excluded because strchr would match the set's own terminator.
    auto in_set = [chars](char c) { return c != '\0' && strchr(chars, c) != nullptr; };
    while(end > 0 && in_set(data[end - 1])) end--;
    size_t begin = 0;
    while(begin < end && in_set(data[begin])) begin++;
    memmove(data, data + begin, end - begin);
    set_length(string, end - begin);
}

void kivo_string_replace_at(KivoString* string, size_t pos, size_t len, const char* text) {
    check_invariants(string);
    kivo_string_assert(text != NULL);
    size_t length = length_of(string);
    // The replaced range must lie within the text; pos may equal the length, which inserts at the
    // end.
    kivo_string_assert(pos <= length && len <= length - pos);
    size_t text_length = strlen(text);
    size_t new_length = length - len + text_length;
    grow(string, new_length);
    char* data = data_of(string);
    // The tail is moved with memmove after growing because source and destination overlap; for
    // example, "abcdef" with pos 1, len 2 and "XYZ" moves "def" to offset 4, giving "aXYZdef".
    memmove(data + pos + text_length, data + pos + len, length - pos - len);
    memcpy(data + pos, text, text_length);
    set_length(string, new_length);
}
