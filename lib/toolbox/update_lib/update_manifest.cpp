/*
 * Turns an update manifest, a JSON object, into an UpdateManifest and hands its fields out.
 * updater_manifest_alloc gives the struct six empty strings, and the parse later overwrites them
 * in place. updater_manifest_init_from_file reads the whole file into a heap buffer and passes it
 * to updater_manifest_init_from_memory. That function fills every field from the JSON, using 0 or
 * an empty string for a key that is missing or of the wrong type. updater_manifest_prefix_paths
 * then rewrites the five file paths in place, and the getters return the stored values, with the
 * paths as the manifest's own strings.
 */
#include "toolbox/update_lib/update_manifest.h"

#include <cJSON.h>
#include "kivo/core/memmgr.h"

#include "kivo/core/check.h"
#include "toolbox/json_helper.h"
#include "toolbox/path.h"

namespace {

// A manifest is a few hundred bytes; anything far larger is not one, and reading it
// whole would exhaust the device heap.
constexpr uint64_t manifest_size_max = 64 * 1024;

// A JSON number as uint32 by truncation; values outside the range give 0 rather than
// an undefined conversion.
uint32_t json_number_to_uint32(const cJSON* item) {
    const double value = item->valuedouble;
    // The negated comparison also turns NaN away. Examples: 3.9 gives 3, -1 gives 0 and 4294967296
    // gives 0.
    if(!(value >= 0.0) || value >= 4294967296.0) return 0;
    return static_cast<uint32_t>(value);
}

uint32_t read_uint32(const cJSON* root, const char* key) {
    const cJSON* item = cJSON_GetObjectItem(root, key); // first match, case-insensitive
    return cJSON_IsNumber(item) ? json_number_to_uint32(item) : 0;
}

void read_string(const cJSON* root, const char* key, KivoString* out) {
    const cJSON* item = cJSON_GetObjectItem(root, key);
    if(cJSON_IsString(item) && item->valuestring) {
        kivo_string_set_str(out, item->valuestring);
    } else {
        kivo_string_reset(out);
    }
}

} // namespace

UpdateManifest* updater_manifest_alloc(void) {
    UpdateManifest* manifest = static_cast<UpdateManifest*>(calloc(1, sizeof(UpdateManifest)));
    manifest->updater_stage = kivo_string_alloc();
    manifest->updater_resources = kivo_string_alloc();
    manifest->updater_sil_fw = kivo_string_alloc();
    manifest->updater_sil_radio_fw = kivo_string_alloc();
    manifest->updater_dfu = kivo_string_alloc();
    manifest->update_name = kivo_string_alloc();
    return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
    // Accepts null, so callers can free without checking first.
    if(!manifest) return;
    kivo_string_free(manifest->updater_stage);
    kivo_string_free(manifest->updater_resources);
    kivo_string_free(manifest->updater_sil_fw);
    kivo_string_free(manifest->updater_sil_radio_fw);
    kivo_string_free(manifest->updater_dfu);
    kivo_string_free(manifest->update_name);
    free(manifest);
}

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const uint8_t* json_data, size_t json_size) {
    kivo_check(manifest);
    kivo_check(json_data);
    kivo_check(json_size);

    json_helper_init_hooks(); // the parse allocates from the device heap
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(json_data), json_size);
    // A parse failure returns false with the manifest untouched. On success every field below is
    // overwritten, so nothing from an earlier manifest survives.
    if(!root) return false;

    manifest->version = read_uint32(root, "version");
    const cJSON* target = cJSON_GetObjectItem(root, "target");
    // Only the low byte of the number is kept, so a target of 263 is stored as 7.
    manifest->target = cJSON_IsNumber(target) ? static_cast<uint8_t>(target->valueint & 0xFF) : 0;
    manifest->updater_stage_crc32 = read_uint32(root, "updater_stage_crc32");
    read_string(root, "updater_stage", manifest->updater_stage);
    read_string(root, "updater_resources", manifest->updater_resources);
    read_string(root, "updater_sil_fw", manifest->updater_sil_fw);
    read_string(root, "updater_sil_radio_fw", manifest->updater_sil_radio_fw);
    read_string(root, "updater_dfu", manifest->updater_dfu);
    read_string(root, "update_name", manifest->update_name);

    cJSON_Delete(root);
    return true;
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
    kivo_check(manifest);
    kivo_check(file);

    const uint64_t size = storage_file_size(file);
    // An empty file or one over 64 KiB is refused before anything is allocated.
    if(size == 0 || size > manifest_size_max) return false;

    // The buffer gets one extra byte for a terminating zero, while the parse itself is given the
    // exact length.
    uint8_t* buffer = static_cast<uint8_t*>(malloc(size + 1));
    buffer[size] = 0;
    bool result = false;
    // A short read leaves result false, so a truncated file never reaches the parser.
    if(storage_file_read(file, buffer, static_cast<uint32_t>(size)) == size) {
        result = updater_manifest_init_from_memory(manifest, buffer, static_cast<size_t>(size));
    }
    free(buffer);
    return result;
}

void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    kivo_check(manifest);
    kivo_check(prefix);

    KivoString* const paths[] = {
        manifest->updater_stage,
        manifest->updater_resources,
        manifest->updater_sil_fw,
        manifest->updater_sil_radio_fw,
        manifest->updater_dfu,
    };
    // One scratch string serves all five paths. Each joined path is built here first because the
    // result replaces the very string being appended.
    KivoString* joined = kivo_string_alloc();
    for(KivoString* path : paths) {
        // Empty paths stay empty, so an absent file is still reported as absent, and update_name
        // is not in the list. Each call adds the prefix again, so it must be made only once per
        // load.
        if(kivo_string_empty(path)) continue;
        kivo_string_set_str(joined, prefix);
        path_append(joined, kivo_string_get_cstr(path));
        kivo_string_set(path, joined);
    }
    kivo_string_free(joined);
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) {
    kivo_check(manifest);
    return manifest->version;
}

uint8_t updater_manifest_get_target(const UpdateManifest* manifest) {
    kivo_check(manifest);
    return manifest->target;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
    kivo_check(manifest);
    return manifest->updater_stage_crc32;
}

KivoString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path) {
    kivo_check(manifest);
    switch(path) {
    case UpdateManifestPathStage:
        return manifest->updater_stage;
    case UpdateManifestPathResources:
        return manifest->updater_resources;
    case UpdateManifestPath917:
        return manifest->updater_sil_fw;
    case UpdateManifestPath917Radio:
        return manifest->updater_sil_radio_fw;
    case UpdateManifestPathDfu:
        return manifest->updater_dfu;
    }
    // Reached only for a selector outside the enum's five values.
    return nullptr;
}
