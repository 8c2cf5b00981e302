/*
 * Keeps the SPI2 configuration and enable flag as written by the firmware, for the host to read
 * back.
 */
#include "models/board/board_spi2.h"

namespace {
BoardSpi2Config spi2_config{};
bool spi2_enabled = false;
} // namespace

void board_spi2_fw_configure(const BoardSpi2Config* config) {
    spi2_config = *config;
}

void board_spi2_fw_enable(bool enabled) {
    spi2_enabled = enabled;
}

bool board_spi2_fw_is_enabled(void) {
    return spi2_enabled;
}

BoardSpi2Config board_spi2_config(void) {
    return spi2_config;
}

// Returns to power-on state: a zeroed configuration, disabled.
void board_spi2_reset(void) {
    spi2_config = {};
    spi2_enabled = false;
}
