// A JSON configuration file from the card: parsed, a few keys read with and without a
// default, one written, and the document printed as it would be written back.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kivo/core/string.h"
#include "toolbox/json_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::HeapBalance balance;
    JsonConfig* config = json_config_alloc();
    json_config_open_from_memory(config, data, size);
    bool value = false;
    const bool fallback = true;
    json_config_read_bool(config, "enabled", &value, nullptr);
    json_config_read_bool(config, "a", &value, &fallback);
    json_config_write_bool(config, "b", !value);
    KivoString* text = kivo_string_alloc();
    json_config_print(config, text);
    kivo_string_free(text);
    json_config_free(config);
    return 0;
}
