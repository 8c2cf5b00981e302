#pragma once
// The session file "/ext/.update_session.json": which groups of the package to install.
#include <stdbool.h>

#include "toolbox/json_helper.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    bool do_update_u5_firmware;
    bool do_update_917_firmware;
    bool do_update_917_radio_stack;
    bool do_update_resources;
} UpdaterSessionConfig;

// Fills all four fields (each true unless the file says false); true when the file was
// read or replaced and any rewrite succeeded. The fields are usable either way.
bool updater_session_config_load(UpdaterSessionConfig* config);

// Fills all four fields from an opened session document, adding true for each key
// that is missing or not a boolean (json_config_free writes that back).
void updater_session_config_read(JsonConfig* json, UpdaterSessionConfig* config);
// Removes the session file; true when it is gone (removed or already absent).
bool updater_session_config_delete(void);

#ifdef __cplusplus
}
#endif
