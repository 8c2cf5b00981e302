#pragma once
// Device settings of the simulated board, filled by the simulator (or a test) before
// board_power_on(). Host C++ only.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

enum class BoardOtpContent {
    Valid, // OTP1 holds a valid record for otp_hw_target; OTP2..4 empty
    Empty, // the whole OTP area is erased
};

struct BoardSettings {
    // Device state directory; when set, flash_path and backup_path default to
    // "<state_dir>/flash.bin" and "<state_dir>/backup.bin".
    std::string state_dir;
    // Flash image file (from 0x8000000, flash size bytes). Empty: not persisted.
    // A missing file starts erased (0xFF).
    std::string flash_path;
    // Backup registers and backup memory file. Empty: not persisted.
    std::string backup_path;
    // Flash size word of the chip's system memory, KiB (0 or 0xFFFF: 4 MiB).
    uint16_t flash_size_word = 0;
    BoardOtpContent otp = BoardOtpContent::Valid;
    // hw_target written into OTP1 (default: the build's target number).
    uint8_t otp_hw_target;
    // Option word bit PA15_PUPEN as the chip leaves the factory (set).
    bool option_pa15_pupen = true;
    // RTC time at power-on in Unix seconds; unset: the RTC counts from whatever the
    // firmware sets (1 January 2026 on a first start).
    std::optional<uint64_t> rtc_start;
    // Show the start-up lines logged before the log port exists (lost on a device).
    bool show_early_log = false;
    std::array<uint8_t, 12> chip_uid{0x31, 0x00, 0x4B, 0x00, 0x12, 0x51, 0x33, 0x32, 0x30, 0x36, 0x38, 0x39};
    uint32_t rng_seed = 0x5EED1234u;
    // What a device restart means. Default: the run ends with status 0.
    std::function<void()> restart_handler;
    // Where USART6's bytes go. Default: standard output. An empty function: nowhere.
    std::function<void(const uint8_t* data, size_t size)> log_sink;

    BoardSettings();
    std::string effective_flash_path() const;
    std::string effective_backup_path() const;
};

// The board's settings (one board per process).
BoardSettings& board_settings();
// Back to the defaults (tests).
void board_settings_reset();
// A log sink writing to standard output.
std::function<void(const uint8_t*, size_t)> board_log_sink_stdout();
