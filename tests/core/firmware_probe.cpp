/*
 * Passes the standard C allocation calls, strdup and abort straight through from this separately
 * compiled unit. It also measures how much device heap a cJSON parse result occupies.
 */
#include "firmware_probe.h"

#include <cJSON.h>
#include <cstdlib>
#include <stdlib.h>
#include <string.h>

#include "kivo/core/memmgr_heap.h"

void* probe_malloc(size_t size) {
    return malloc(size);
}

void* probe_std_calloc(size_t count, size_t size) {
    return std::calloc(count, size);
}

void* probe_realloc(void* ptr, size_t size) {
    return realloc(ptr, size);
}

char* probe_strdup(const char* text) {
    return strdup(text);
}

void probe_free(void* ptr) {
    free(ptr);
}

void probe_abort() {
    abort();
}

size_t probe_json_parse_cost(const char* text) {
    size_t before = xPortGetFreeHeapSize();
    cJSON* json = cJSON_Parse(text);
    // Measured before cJSON_Delete, so the cost covers what the parsed tree still holds, not
    // temporaries freed during parsing.
    size_t cost = before - xPortGetFreeHeapSize();
    cJSON_Delete(json);
    return cost;
}
