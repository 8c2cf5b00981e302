#pragma once
// The pointer file "/ext/.sys_update.txt" and the check of an update package.
#include <stdbool.h>
#include <stdint.h>

#include "kivo/core/string.h"
#include "services/storage/storage.h"
#include "toolbox/update_lib/update_manifest.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_CONFIG_POINTER_FILE_PATH "/ext/.sys_update.txt"

typedef enum : uint8_t {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct UpdateConfig UpdateConfig;

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* config);

// Reads the manifest path from the pointer file (at most 255 bytes, taken verbatim).
bool update_config_read_pointer_file(Storage* storage, KivoString* manifest_path_output);

// Loads the manifest and checks the package: version, hardware target, stage file CRC.
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* update_manifest_path);

UpdateManifest* update_config_get_manifest(UpdateConfig* config);

#ifdef __cplusplus
}
#endif
