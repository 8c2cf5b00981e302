/*
 * Points the simulated card at a host directory, powers the board on, and runs the firmware
 * without a device boot, with the body inside the storage service; it then powers off and returns
 * the log, virtual time and status.
 */
#include "device_run.h"

#include "card/card.h"
#include "firmware_run.h"
#include "models/board/board.h"

namespace archive_test {

DeviceRun device_run(
    const std::filesystem::path& card, const std::function<void(Storage*)>& body, KivoLogLevel level, uint64_t card_size) {
    std::filesystem::create_directories(card / "ext");
    std::filesystem::create_directories(card / "bkp");
    PendrixCardSettings settings;
    settings.root = card.string();
    // Zero leaves the settings' default size in place.
    if(card_size) settings.size_bytes = card_size;
    pendrix_card_configure(settings);
    DeviceRun result;
    test_support::FirmwareRunOptions options;
    options.device_boot = false;
    options.log_level = level;
    options.storage_appid = nullptr;
    options.body_stack = 32768;
    board_power_on();
    result.status = test_support::run_firmware(
        [&] { test_support::with_storage(body); }, &result.log, options, &result.virtual_us);
    board_power_off();
    return result;
}

} // namespace archive_test
