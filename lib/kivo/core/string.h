#pragma once
// KivoString: an owned, growable, terminated byte string. Texts of up to 6 bytes live
// inside the object; longer ones move to a heap buffer that grows by half again each
// time it must grow. Text is bytes; nothing here interprets encodings.
//
// Arguments that point into the string being changed (for example formatting a string
// with its own text) are not allowed.
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_STRING_FAILURE ((size_t)-1)
// Capacity of the inline buffer, terminator included.
#define KIVO_STRING_INLINE_CAPACITY 7u

typedef struct KivoString KivoString;

KivoString* kivo_string_alloc(void);
KivoString* kivo_string_alloc_set_str(const char* text);
KivoString* kivo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
KivoString* kivo_string_alloc_vprintf(const char* format, va_list args);
void kivo_string_free(KivoString* string);

void kivo_string_reset(KivoString* string);
void kivo_string_reserve(KivoString* string, size_t alloc);
size_t kivo_string_size(const KivoString* string);
bool kivo_string_empty(const KivoString* string);
// Current capacity in bytes, terminator included (7 while the text is inline).
size_t kivo_string_capacity(const KivoString* string);
const char* kivo_string_get_cstr(const KivoString* string);
char kivo_string_get_char(const KivoString* string, size_t index);

void kivo_string_set(KivoString* string, const KivoString* source);
void kivo_string_set_str(KivoString* string, const char* text);
void kivo_string_cat(KivoString* string, const KivoString* other);
void kivo_string_cat_str(KivoString* string, const char* text);
void kivo_string_push_back(KivoString* string, char c);

int kivo_string_printf(KivoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kivo_string_vprintf(KivoString* string, const char* format, va_list args);
int kivo_string_cat_printf(KivoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kivo_string_cat_vprintf(KivoString* string, const char* format, va_list args);

int kivo_string_cmp(const KivoString* string, const KivoString* other);
int kivo_string_cmp_str(const KivoString* string, const char* text);
bool kivo_string_start_with_str(const KivoString* string, const char* text);
bool kivo_string_end_with_str(const KivoString* string, const char* text);

size_t kivo_string_search_str(const KivoString* string, const char* needle, size_t start);
size_t kivo_string_search_char(const KivoString* string, char c, size_t start);
size_t kivo_string_search_rchar(const KivoString* string, char c, size_t start);

void kivo_string_left(KivoString* string, size_t index);
void kivo_string_right(KivoString* string, size_t index);
void kivo_string_trim(KivoString* string, const char* chars);
void kivo_string_replace_at(KivoString* string, size_t pos, size_t len, const char* text);

#ifdef __cplusplus
}
#endif
