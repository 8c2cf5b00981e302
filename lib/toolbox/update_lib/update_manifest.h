#pragma once
// The update manifest: a JSON document naming the files of an update package.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kivo/core/string.h"
#include "services/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t version; // format version; only 1 is accepted
    uint32_t updater_stage_crc32;
    KivoString* updater_stage;
    KivoString* updater_resources;
    KivoString* updater_sil_fw;
    KivoString* updater_sil_radio_fw;
    KivoString* updater_dfu;
    KivoString* update_name; // display name, never prefixed
    uint8_t target; // hardware target the package was built for
} UpdateManifest;

typedef enum : uint8_t {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* manifest);

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const uint8_t* json_data, size_t json_size);
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);

// Joins every non-empty path to `prefix` (update_name stays as it is).
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);

uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint8_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);
// The manifest's own string (do not free); null for an unknown selector. Empty: no such file.
KivoString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path);

#ifdef __cplusplus
}
#endif
