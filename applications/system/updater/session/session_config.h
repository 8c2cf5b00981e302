#pragma once
// The session file "/ext/.update_session.json": which groups of the package to install.
#include <stdbool.h>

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

// Removes the session file; true when it is gone (removed or already absent).
bool updater_session_config_delete(void);

#ifdef __cplusplus
}
#endif
