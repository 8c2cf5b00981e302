#pragma once
// A JSON configuration file: opened (created when absent), read and changed in
// memory, written back on free when it changed.
#include <stdbool.h>
#include <stdint.h>

#include "kivo/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1,
    JsonConfigStatusError = 2,
} JsonConfigStatus;

typedef struct JsonConfig JsonConfig;

// Configuration files are small; a larger file is not read at all and counts as
// damaged (JsonConfigStatusMissing, replaced on free), so that a file on the card can
// never use up the heap.
#define JSON_CONFIG_MAX_FILE_SIZE 4096U
// Arrays and objects nested deeper than this make a file damaged as well: the parser
// goes one call deeper per level, and the threads that read configuration files have
// small stacks.
#define JSON_CONFIG_MAX_DEPTH 16U

// Routes the JSON library's allocations to the device heap (done by json_config_alloc).
void json_helper_init_hooks(void);

JsonConfig* json_config_alloc(void);
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);
// The same for a document in memory (`size` bytes, not necessarily terminated), with
// no file behind it: json_config_free writes nothing back.
JsonConfigStatus json_config_open_from_memory(JsonConfig* inst, const uint8_t* data, size_t size);
// The document as text, as json_config_free would write it back.
bool json_config_print(JsonConfig* inst, KivoString* text);
// value receives the member key; without such a boolean member, default_value
// (when given) is written under key and returned in value. Where the document holds
// the key more than once, the first member counts and the others are removed (written
// back on free), so the next reading finds the same value.
JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* value, const bool* default_value);
// Sets key to value, leaving exactly one member of that name.
JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool value);
// Writes the document back if it changed, then releases everything.
JsonConfigStatus json_config_free(JsonConfig* inst);

#ifdef __cplusplus
}
#endif
