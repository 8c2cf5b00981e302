// The session file ".update_session.json" as the updater reads it: the four group
// choices and the text written back.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kivo/core/string.h"
#include "system/updater/session/session_config.h"
#include "toolbox/json_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::HeapBalance balance;
    JsonConfig* json = json_config_alloc();
    json_config_open_from_memory(json, data, size);
    UpdaterSessionConfig config = {};
    updater_session_config_read(json, &config);
    KivoString* text = kivo_string_alloc();
    json_config_print(json, text);
    kivo_string_free(text);
    json_config_free(json);
    return 0;
}
