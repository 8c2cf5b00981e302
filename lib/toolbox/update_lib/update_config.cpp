/*
 * Loads an update manifest, checks that it suits this device, and verifies the updater stage file
 * it names. update_config_load takes the manifest's directory, and load_and_check opens and parses
 * the manifest and prefixes its paths with that directory. It then checks the manifest version,
 * the hardware target and the stage file's CRC, returning the first failure. The manifest and the
 * stage share the config's single File handle, so each is closed before the next open.
 * update_config_read_pointer_file separately reads a manifest path out of the pointer file.
 */
#include "toolbox/update_lib/update_config.h"

#include "kivo/core/memmgr.h"

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "kivo_hal/kivo_hal_version.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/path.h"

#define TAG "Updater"

namespace {

// The longest path the pointer file may hold; the read buffer has one more byte for the
// terminator.
constexpr size_t pointer_path_max = 255;
constexpr uint32_t manifest_version_supported = 1;

UpdateConfigValidation load_and_check(UpdateConfig* config, const char* manifest_path, const char* update_dir);

} // namespace

struct UpdateConfig {
    Storage* storage;
    File* file; // the manifest, then the stage file
    UpdateManifest* config;
};

UpdateConfig* update_config_alloc(void) {
    UpdateConfig* config = static_cast<UpdateConfig*>(calloc(1, sizeof(UpdateConfig)));
    // The storage record stays open for the config's lifetime and is closed in update_config_free.
    config->storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    config->file = storage_file_alloc(config->storage);
    config->config = updater_manifest_alloc();
    return config;
}

void update_config_free(UpdateConfig* config) {
    kivo_check(config);
    // The file handle was allocated from the storage record, so it is freed before the record is
    // closed.
    updater_manifest_free(config->config);
    storage_file_free(config->file);
    kivo_record_close(RECORD_STORAGE);
    free(config);
}

UpdateManifest* update_config_get_manifest(UpdateConfig* config) {
    kivo_check(config);
    return config->config;
}

bool update_config_read_pointer_file(Storage* storage, KivoString* manifest_path_output) {
    kivo_check(storage);
    kivo_check(manifest_path_output);

    File* file = storage_file_alloc(storage);
    kivo_string_reset(manifest_path_output);
    KIVO_LOG_D(TAG, "Reading ptr: %s", UPDATE_CONFIG_POINTER_FILE_PATH);

    bool result = false;
    if(!storage_file_open(file, UPDATE_CONFIG_POINTER_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        KIVO_LOG_E(
            TAG,
            "Ptr open failed: %s, Err: %s",
            UPDATE_CONFIG_POINTER_FILE_PATH,
            storage_error_get_desc(storage_file_get_error(file)));
    } else {
        char buffer[pointer_path_max + 1] = {};
        // At most pointer_path_max bytes are read, so a longer pointer file is cut to its first
        // 255 bytes rather than refused. An empty file (count 0) fails the check below.
        const uint32_t count = storage_file_read(file, buffer, pointer_path_max);
        const FS_Error error = storage_file_get_error(file);
        if(error == FSE_OK && count != 0 && count <= pointer_path_max) {
            buffer[count] = '\0';
            kivo_string_set_str(manifest_path_output, buffer);
            KIVO_LOG_D(TAG, "Update path read: '%s'", kivo_string_get_cstr(manifest_path_output));
            result = true;
        } else {
            KIVO_LOG_E(TAG, "Ptr read failed: %s, Bytes: %d", storage_error_get_desc(error), (int)(uint16_t)count);
        }
    }

    // A failed open still leaves the handle marked open; freeing closes it either way.
    storage_file_free(file);
    return result;
}

UpdateConfigValidation update_config_load(UpdateConfig* config, const char* update_manifest_path) {
    kivo_check(config);
    kivo_check(update_manifest_path);

    KivoString* update_dir = kivo_string_alloc();
    // The manifest's own paths are later prefixed with this directory.
    path_extract_dirname(update_manifest_path, update_dir);

    const UpdateConfigValidation result =
        load_and_check(config, update_manifest_path, kivo_string_get_cstr(update_dir));

    kivo_string_free(update_dir);
    return result;
}

namespace {

UpdateConfigValidation load_and_check(UpdateConfig* config, const char* manifest_path, const char* update_dir) {
    UpdateManifest* manifest = config->config;
    File* file = config->file;

    if(!storage_file_open(file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        KIVO_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
        // The handle is closed even after a failed open, so the config's file can be reused on a
        // later load.
        storage_file_close(file);
        return UpdateConfigValidationManifestPathInvalid;
    }
    if(!updater_manifest_init_from_file(manifest, file)) {
        KIVO_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
        storage_file_close(file);
        return UpdateConfigValidationManifestInvalid;
    }
    // The handle is released here because the stage file is opened through it below.
    storage_file_close(file);

    // This must run before stage_path is taken. stage_path points into the manifest's string and
    // stays valid only while that string is unchanged.
    updater_manifest_prefix_paths(manifest, update_dir);
    const char* stage_path = kivo_string_get_cstr(manifest->updater_stage);
    KIVO_LOG_I(TAG, "Updater stage from manifest: %s", stage_path);

    // The checks run in a fixed order: version, target, stage path, stage CRC. The first failure
    // decides the result; for example, a wrong-target manifest with a missing stage reports
    // TargetMismatch.
    if(manifest->version != manifest_version_supported) {
        KIVO_LOG_E(
            TAG,
            "Manifest version mismatch: expected %d, got %lu",
            (int)manifest_version_supported,
            (unsigned long)manifest->version);
        return UpdateConfigValidationOutdatedManifestVersion;
    }

    const uint8_t device_target = kivo_hal_version_get_hw_target();
    if(manifest->target != device_target) {
        KIVO_LOG_E(
            TAG,
            "Target mismatch: manifest for '%u', device is '%u'",
            (unsigned)manifest->target,
            (unsigned)device_target);
        return UpdateConfigValidationTargetMismatch;
    }

    if(kivo_string_empty(manifest->updater_stage)) {
        KIVO_LOG_E(TAG, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if(!storage_file_open(file, stage_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        KIVO_LOG_E(TAG, "Failed to open stage file %s", stage_path);
        storage_file_close(file);
        return UpdateConfigValidationStageMissing;
    }
    // The CRC covers the whole stage file, without a progress callback, and is compared with the
    // value stored in the manifest.
    const uint32_t crc = crc32_calc_file(file, nullptr, nullptr);
    storage_file_close(file);
    if(crc != manifest->updater_stage_crc32) {
        KIVO_LOG_E(
            TAG,
            "Stage %s CRC mismatch: expected %08lX, got %08lX",
            stage_path,
            (unsigned long)manifest->updater_stage_crc32,
            (unsigned long)crc);
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

} // namespace
