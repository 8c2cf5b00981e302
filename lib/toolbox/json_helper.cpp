/*
 * Keeps a JSON configuration document as a cJSON tree on the heap, loaded from a file or from
 * memory, and writes it back to its file on free when a change is pending. Loading guards the
 * parser: text that is empty, too large, nested too deeply or unparsable is replaced by an empty
 * object marked for writing, and the call returns JsonConfigStatusMissing. Reads and writes only
 * touch the tree, and write_pending records each change, including duplicate keys dropped during a
 * read. Calls go alloc, then one open, then reads and writes, then free.
 */
#include "toolbox/json_helper.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "services/storage/storage.h"

#define TAG "JsonConfig"

struct JsonConfig {
    // Owned copy of the path; stays NULL for a document opened from memory, so json_config_free
    // never stores that one.
    char* file_path;
    cJSON* root;
    // Set by every change to the tree and by replacing a damaged document; json_config_free stores
    // the tree only when this is set.
    bool write_pending;
};

static void* json_helper_malloc(size_t size) {
    return malloc(size);
}

static void json_helper_free(void* pointer) {
    free(pointer);
}

// cJSON's hooks are global, so each json_config_alloc installs them again before any parsing.
void json_helper_init_hooks(void) {
    cJSON_Hooks hooks = {json_helper_malloc, json_helper_free};
    cJSON_InitHooks(&hooks);
}

JsonConfig* json_config_alloc(void) {
    json_helper_init_hooks();
    return (JsonConfig*)calloc(1, sizeof(JsonConfig));
}

// Whether arrays and objects nest at most JSON_CONFIG_MAX_DEPTH deep (brackets inside
// strings do not count).
static bool json_config_nesting_within_limit(const char* text, size_t size) {
    // Example: {"a":["]"]} reaches depth 2, because the bracket inside the string is skipped. A
    // backslash in a string skips the next character, so an escaped quote does not end the string.
    // Surplus closers never take depth below zero.
    unsigned depth = 0;
    bool in_string = false;
    bool escaped = false;
    for(size_t i = 0; i < size; i++) {
        const char c = text[i];
        if(in_string) {
            if(escaped) {
                escaped = false;
            } else if(c == '\\') {
                escaped = true;
            } else if(c == '"') {
                in_string = false;
            }
        } else if(c == '"') {
            in_string = true;
        } else if(c == '[' || c == '{') {
            if(++depth > JSON_CONFIG_MAX_DEPTH) return false;
        } else if((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return true;
}

// Parses the terminated text of `size` bytes; text that is no document (or nests too
// deeply) leaves an empty object to be written back.
static JsonConfigStatus json_config_parse(JsonConfig* inst, const char* text, size_t size) {
    // The depth check runs first, so cJSON_Parse, which recurses once per level, never sees text
    // nested deeper than the limit.
    inst->root = json_config_nesting_within_limit(text, size) ? cJSON_Parse(text) : NULL;
    if(inst->root) return JsonConfigStatusOk;
    inst->root = cJSON_CreateObject();
    inst->write_pending = true;
    return JsonConfigStatusMissing;
}

static JsonConfigStatus json_config_load(JsonConfig* inst, File* file) {
    // FSOM_OPEN_ALWAYS creates an absent file, so a new file shows up as size 0 and takes the
    // Missing path below.
    if(!storage_file_open(file, inst->file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) return JsonConfigStatusError;

    const uint64_t size = storage_file_size(file);
    if(size == 0) {
        inst->root = cJSON_CreateObject();
        inst->write_pending = true;
        return JsonConfigStatusMissing;
    }
    if(size > JSON_CONFIG_MAX_FILE_SIZE) {
        // Damaged, like text that does not parse; never read, replaced by an empty object.
        KIVO_LOG_W(TAG, "%s holds %lu bytes, more than %u: taken as damaged", inst->file_path, (unsigned long)size,
                   (unsigned)JSON_CONFIG_MAX_FILE_SIZE);
        inst->root = cJSON_CreateObject();
        inst->write_pending = true;
        return JsonConfigStatusMissing;
    }

    // One extra byte beyond size so cJSON_Parse finds a terminator.
    char* text = (char*)calloc(1, size + 1); // zero-filled: the text is terminated
    const uint32_t read = storage_file_read(file, text, (uint32_t)size);
    JsonConfigStatus status = JsonConfigStatusError;
    // A short read returns Error and leaves root NULL, so json_config_free has nothing to store.
    if(read == size) status = json_config_parse(inst, text, (size_t)size);
    free(text);
    return status;
}

JsonConfigStatus json_config_open_from_memory(JsonConfig* inst, const uint8_t* data, size_t size) {
    kivo_check(inst && (data || size == 0));
    kivo_check(inst->file_path == NULL && inst->root == NULL);
    // Applies the same size limit as files. data need not be terminated, so it is copied into a
    // zeroed buffer one byte longer.
    if(size == 0 || size > JSON_CONFIG_MAX_FILE_SIZE) {
        inst->root = cJSON_CreateObject();
        inst->write_pending = true;
        return JsonConfigStatusMissing;
    }
    char* text = (char*)calloc(1, size + 1);
    memcpy(text, data, size);
    const JsonConfigStatus status = json_config_parse(inst, text, size);
    free(text);
    return status;
}

bool json_config_print(JsonConfig* inst, KivoString* text) {
    kivo_check(inst && inst->root && text);
    // cJSON_Print allocates through the hooks, so the text is released with cJSON_free after being
    // copied into text.
    char* printed = cJSON_Print(inst->root);
    if(!printed) return false;
    kivo_string_set_str(text, printed);
    cJSON_free(printed);
    return true;
}

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    kivo_check(inst && file_path);
    kivo_check(inst->file_path == NULL && inst->root == NULL);
    // The copied path is kept even when loading fails, and json_config_free releases it.
    inst->file_path = strdup(file_path);

    Storage* storage = (Storage*)kivo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = json_config_load(inst, file);
    // The file is freed, which closes it, before the storage record is released.
    storage_file_free(file); // closes it
    kivo_record_close(RECORD_STORAGE);
    return status;
}

// Removes the members named key that follow the first one; true when there were any.
static bool json_config_remove_later_members(cJSON* root, const char* key) {
    // Example: in {"a":true,"b":1,"a":false}, the second "a" is detached and deleted, and the
    // first stays.
    bool removed = false;
    const cJSON* first = cJSON_GetObjectItemCaseSensitive(root, key);
    cJSON* item = first ? first->next : NULL;
    while(item) {
        // next is saved before the member is deleted, because the deletion frees item.
        cJSON* next = item->next;
        if(item->string && strcmp(item->string, key) == 0) {
            cJSON_Delete(cJSON_DetachItemViaPointer(root, item));
            removed = true;
        }
        item = next;
    }
    return removed;
}

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool value) {
    kivo_check(inst && inst->root && key);
    // One deletion removes only one member, so the loop repeats until no member of that name
    // remains. The new member is then appended at the end of the object.
    while(cJSON_GetObjectItemCaseSensitive(inst->root, key)) {
        cJSON_DeleteItemFromObjectCaseSensitive(inst->root, key);
    }
    cJSON_AddItemToObject(inst->root, key, cJSON_CreateBool(value));
    inst->write_pending = true;
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* value, const bool* default_value) {
    kivo_check(inst && inst->root && key && value);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(inst->root, key);
    // A member that exists but is not a boolean, such as the string "true", is treated as missing.
    if(cJSON_IsBool(item)) {
        *value = cJSON_IsTrue(item);
        if(json_config_remove_later_members(inst->root, key)) inst->write_pending = true;
        return JsonConfigStatusOk;
    }
    if(default_value) {
        // write_bool removes every member named key, non-boolean ones included, before adding the
        // default.
        json_config_write_bool(inst, key, *default_value);
        *value = *default_value;
    }
    return JsonConfigStatusMissing;
}

static JsonConfigStatus json_config_store(JsonConfig* inst) {
    Storage* storage = (Storage*)kivo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
    // FSOM_CREATE_ALWAYS discards the old contents. The status is Ok only when the whole printed
    // text was written.
    if(storage_file_open(file, inst->file_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        char* text = cJSON_Print(inst->root);
        if(text) {
            const uint32_t length = (uint32_t)strlen(text);
            if(storage_file_write(file, text, length) == length) status = JsonConfigStatusOk;
            cJSON_free(text);
        }
    }
    storage_file_free(file);
    kivo_record_close(RECORD_STORAGE);
    return status;
}

JsonConfigStatus json_config_free(JsonConfig* inst) {
    kivo_check(inst);
    JsonConfigStatus status = JsonConfigStatusOk;
    // Only a file-backed document with a pending change is stored. The memory is released whatever
    // the store returns.
    if(inst->write_pending && inst->file_path && inst->root) status = json_config_store(inst);
    free(inst->file_path);
    if(inst->root) cJSON_Delete(inst->root);
    free(inst);
    return status;
}
