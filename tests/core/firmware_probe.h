#pragma once
// Firmware code compiled like every firmware library, for checking that its standard
// allocation calls and abort() reach the device heap and the crash path.
#include <stddef.h>

void* probe_malloc(size_t size);
void* probe_std_calloc(size_t count, size_t size);
void* probe_realloc(void* ptr, size_t size);
char* probe_strdup(const char* text);
void probe_free(void* ptr);
[[noreturn]] void probe_abort();
// Parses a JSON text and releases it again; returns the heap bytes the parse took.
size_t probe_json_parse_cost(const char* text);
