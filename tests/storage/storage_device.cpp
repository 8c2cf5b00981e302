/*
 * Runs a test body against the storage service in a simulated firmware run. It reapplies the card
 * settings in effect, powers the board on, runs the body through with_storage with debug logging
 * and a 32 KiB stack, and powers the board off again. It returns the exit status, the captured log
 * and the end time.
 */
#include "storage_device.h"

#include "card/card.h"
#include "firmware_run.h"
#include "models/board/board.h"

namespace storage_test {

DeviceRun run_on_device(const TempCard& card, const std::function<void(Storage*)>& body, const char* appid) {
    (void)card; // configured by the TempCard constructor
    PendrixCardSettings settings = pendrix_card_settings();
    pendrix_card_configure(settings);
    DeviceRun result;
    test_support::FirmwareRunOptions options;
    options.device_boot = false;
    options.log_level = KivoLogLevelDebug;
    options.body_appid = appid;
    options.body_stack = 32768;
    board_power_on();
    result.status = test_support::run_firmware(
        [&] { test_support::with_storage(body); }, &result.log, options, &result.end_us);
    board_power_off();
    return result;
}

bool log_has(const DeviceRun& run, const std::string& text) {
    return run.log.find(text) != std::string::npos;
}

} // namespace storage_test
