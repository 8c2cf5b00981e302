// The whole firmware booting on the simulated board, from its main to "Startup complete".
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "card/card.h"
#include "firmware_applications_u5/applications.h"
#include "kernel/sim_kernel.h"
#include "models/board/board.h"
#include "models/board/board_settings.h"
#include "models/charger/charger_model.h"
#include "pixa/pixa.h"
#include "target/src/main.h"
#include "version/version.h"

namespace fs = std::filesystem;

namespace {

// Boots on an empty card with a fresh device state; returns the log of the first
// seconds (the updater then finds no update package and stops).
std::string boot(const std::string& name) {
    fs::path root = fs::temp_directory_path() / ("core_boot_test_" + std::to_string(getpid())) / name;
    fs::remove_all(root);
    fs::create_directories(root / "card" / "ext");
    fs::create_directories(root / "card" / "bkp");
    fs::create_directories(root / "state");

    PendrixCardSettings card = pendrix_card_settings();
    card.root = (root / "card").string();
    pendrix_card_configure(card);

    std::string log;
    board_settings_reset();
    BoardSettings& board = board_settings();
    board.state_dir = (root / "state").string();
    board.log_sink = [&log](const uint8_t* data, size_t size) { log.append((const char*)data, size); };
    board_power_on();
    // The board's charger (the power service stops without one) with its battery.
    pendrix::power::BatteryModel battery;
    pendrix::power::ChargerModel charger(battery);
    charger.attach();
    SimKernelConfig config{};
    config.run_limit_us = 3'000'000;
    config.report_writer = [](const char*, void*) {}; // the stalled updater at the end is expected
    px_abandon(); // each boot is a fresh device: the graphics library starts from nothing
    sim_kernel_run([](void*) { pendrix_main(); }, nullptr, &config);
    charger.detach();
    board_power_off();
    fs::remove_all(root);
    return log;
}

std::string escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::string info_line_pattern(const std::string& tag, const std::string& message) {
    return "[0-9]+ \x1b\\[0;32m\\[I\\]\\[" + tag + "\\] \x1b\\[0m" + message + "\r\n";
}

TEST(Boot, StartsEveryServiceAndIsDeterministic) {
    std::string first = boot("first");
    std::string second = boot("second");
    EXPECT_EQ(first, second);

    const Version* v = version_get();
    std::string banner = escaped(std::string("\r\n\tFirmware version:\t") + v->version + "\r\n\tBuild date:\t\t" +
                                 v->build_date + "\r\n\tGit Commit:\t\t" + v->git_hash + " (0)" +
                                 (v->build_is_dirty ? " (dirty)" : "") + "\r\n\tGit Branch:\t\t" + v->git_branch);
    // The start-up lines in their order; lines of the services may come in between.
    std::regex startup(
        info_line_pattern("Pendrix", banner) + info_line_pattern("Pendrix", "Boot mode 0") + "(.|\r|\n)*" +
        info_line_pattern("SvcStartup", "Starting " + std::to_string(PENDRIX_SERVICES_COUNT) + " services") +
        "(.|\r|\n)*" + info_line_pattern("SvcStartup", "Running 0 startup hooks") +
        info_line_pattern("Pendrix", "Startup complete"));
    EXPECT_TRUE(std::regex_search(first, startup)) << first;
}

} // namespace
