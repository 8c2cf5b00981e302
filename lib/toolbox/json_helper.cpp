#include "toolbox/json_helper.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "services/storage/storage.h"

#define TAG "JsonConfig"

// Largest configuration file read. The text and the parsed tree both live on the heap
// (the tree takes some 20 bytes of heap per byte of a dense array), so a file from the
// card must not be taken whole whatever its size; a bigger one counts as damaged.
#define JSON_CONFIG_SIZE_MAX 4096

struct JsonConfig {
    char* file_path;
    cJSON* root;
    bool write_pending;
};

static void* json_helper_malloc(size_t size) {
    return malloc(size);
}

static void json_helper_free(void* pointer) {
    free(pointer);
}

void json_helper_init_hooks(void) {
    cJSON_Hooks hooks = {json_helper_malloc, json_helper_free};
    cJSON_InitHooks(&hooks);
}

JsonConfig* json_config_alloc(void) {
    json_helper_init_hooks();
    return (JsonConfig*)calloc(1, sizeof(JsonConfig));
}

static JsonConfigStatus json_config_load(JsonConfig* inst, File* file) {
    if(!storage_file_open(file, inst->file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) return JsonConfigStatusError;

    const uint64_t size = storage_file_size(file);
    if(size == 0) {
        inst->root = cJSON_CreateObject();
        inst->write_pending = true;
        return JsonConfigStatusMissing;
    }
    if(size > JSON_CONFIG_SIZE_MAX) {
        // Treated as unparsable text: replaced by an empty object, written back.
        KIVO_LOG_W(TAG, "%s holds %lu bytes, more than %u: taken as damaged", inst->file_path, (unsigned long)size,
                   (unsigned)JSON_CONFIG_SIZE_MAX);
        inst->root = cJSON_CreateObject();
        inst->write_pending = true;
        return JsonConfigStatusMissing;
    }

    char* text = (char*)calloc(1, size + 1); // zero-filled: the text is terminated
    const uint32_t read = storage_file_read(file, text, (uint32_t)size);
    JsonConfigStatus status;
    if(read < size) {
        status = JsonConfigStatusError;
    } else {
        inst->root = cJSON_Parse(text);
        if(inst->root) {
            status = JsonConfigStatusOk;
        } else {
            inst->root = cJSON_CreateObject();
            inst->write_pending = true;
            status = JsonConfigStatusMissing;
        }
    }
    free(text);
    return status;
}

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    kivo_check(inst && file_path);
    kivo_check(inst->file_path == NULL && inst->root == NULL);
    inst->file_path = strdup(file_path);

    Storage* storage = (Storage*)kivo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = json_config_load(inst, file);
    storage_file_free(file); // closes it
    kivo_record_close(RECORD_STORAGE);
    return status;
}

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool value) {
    kivo_check(inst && inst->root && key);
    cJSON_DeleteItemFromObjectCaseSensitive(inst->root, key);
    cJSON_AddItemToObject(inst->root, key, cJSON_CreateBool(value));
    inst->write_pending = true;
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* value, const bool* default_value) {
    kivo_check(inst && inst->root && key && value);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(inst->root, key);
    if(cJSON_IsBool(item)) {
        *value = cJSON_IsTrue(item);
        return JsonConfigStatusOk;
    }
    if(default_value) {
        json_config_write_bool(inst, key, *default_value);
        *value = *default_value;
    }
    return JsonConfigStatusMissing;
}

static JsonConfigStatus json_config_store(JsonConfig* inst) {
    Storage* storage = (Storage*)kivo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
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
    if(inst->write_pending && inst->file_path && inst->root) status = json_config_store(inst);
    free(inst->file_path);
    if(inst->root) cJSON_Delete(inst->root);
    free(inst);
    return status;
}
