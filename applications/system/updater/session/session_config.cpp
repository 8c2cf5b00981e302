/*
 * Decides which groups of the update package to install, from a JSON session file on external
 * storage, and removes that file. Loading opens the file, takes the four flags from it or sets all
 * of them true when the open fails, and then frees the document, whose status also decides the
 * result.
 */
#include "system/updater/session/session_config.h"

#include "kivo/core/check.h"
#include "kivo/core/record.h"
#include "services/storage/storage.h"
#include "toolbox/json_helper.h"

#define UPDATE_SESSION_FILE_PATH "/ext/.update_session.json"

void updater_session_config_read(JsonConfig* json, UpdaterSessionConfig* config) {
    kivo_check(json && config);
    // A missing or mistyped key selects its group and is written back as true.
    const bool selected = true;
    json_config_read_bool(json, "do_update_u5_firmware", &config->do_update_u5_firmware, &selected);
    json_config_read_bool(json, "do_update_917_firmware", &config->do_update_917_firmware, &selected);
    json_config_read_bool(json, "do_update_917_radio_stack", &config->do_update_917_radio_stack, &selected);
    json_config_read_bool(json, "do_update_resources", &config->do_update_resources, &selected);
}

bool updater_session_config_load(UpdaterSessionConfig* config) {
    kivo_check(config);

    JsonConfig* json = json_config_alloc();
    // A missing file does not take the error branch, so updater_session_config_read still runs and
    // its defaults set every flag true.
    const JsonConfigStatus open_status = json_config_open(json, UPDATE_SESSION_FILE_PATH);

    if(open_status == JsonConfigStatusError) {
        // Unreadable: install everything the package has, and leave the file alone.
        config->do_update_u5_firmware = true;
        config->do_update_917_firmware = true;
        config->do_update_917_radio_stack = true;
        config->do_update_resources = true;
    } else {
        updater_session_config_read(json, config);
    }

    // Freeing happens on every path, error included, so the document is always released.
    const JsonConfigStatus free_status = json_config_free(json);
    // Example: an open that reports Missing followed by a free that returns Ok gives true.
    return (open_status == JsonConfigStatusOk || open_status == JsonConfigStatusMissing) &&
           free_status == JsonConfigStatusOk;
}

bool updater_session_config_delete(void) {
    Storage* storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    const FS_Error error = storage_common_remove(storage, UPDATE_SESSION_FILE_PATH);
    kivo_record_close(RECORD_STORAGE);
    // An already absent file also counts as success, so deleting twice returns true both times.
    return error == FSE_OK || error == FSE_NOT_EXIST;
}
