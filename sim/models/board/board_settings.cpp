/*
 * Keeps the process's one BoardSettings as a function-local static and derives file paths from
 * state_dir; resetting assigns a new object, so every field, the stdout log sink included, returns
 * to its default.
 */
#include "models/board/board_settings.h"

#include <cstdio>
#include <cstring>

#ifndef PENDRIX_HW_TARGET
#define PENDRIX_HW_TARGET 7
#endif

BoardSettings::BoardSettings()
    : otp_hw_target(static_cast<uint8_t>(PENDRIX_HW_TARGET)), log_sink(board_log_sink_stdout()) {}

std::string BoardSettings::effective_flash_path() const {
    // An explicit path wins; otherwise state_dir "dev" gives "dev/flash.bin", and with both empty
    // the empty path (not persisted) is returned.
    if(!flash_path.empty() || state_dir.empty()) return flash_path;
    return state_dir + "/flash.bin";
}

std::string BoardSettings::effective_backup_path() const {
    if(!backup_path.empty() || state_dir.empty()) return backup_path;
    return state_dir + "/backup.bin";
}

static BoardSettings& settings_instance() {
    static BoardSettings settings;
    return settings;
}

BoardSettings& board_settings() {
    return settings_instance();
}

void board_settings_reset() {
    settings_instance() = BoardSettings();
}

std::function<void(const uint8_t*, size_t)> board_log_sink_stdout() {
    return [](const uint8_t* data, size_t size) {
        std::fwrite(data, 1, size, stdout);
        if(std::memchr(data, '\n', size)) std::fflush(stdout);
    };
}
