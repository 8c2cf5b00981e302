// The update manifest read from the card: any bytes, then the paths joined to a prefix.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "toolbox/update_lib/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0; // the reader never hands over an empty file
    fuzz_support::HeapBalance balance;
    UpdateManifest* manifest = updater_manifest_alloc();
    if(updater_manifest_init_from_memory(manifest, data, size)) {
        updater_manifest_prefix_paths(manifest, "/ext/update/package");
        for(int path = UpdateManifestPathStage; path <= UpdateManifestPathDfu; path++) {
            (void)updater_manifest_get_path(manifest, static_cast<UpdateManifestPath>(path));
        }
    }
    updater_manifest_free(manifest);
    return 0;
}
