#pragma once
// SPI2 controller, which feeds the front matrix's row-select shift registers from a
// GPDMA channel.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    bool master;
    bool tx_only;
    uint8_t data_width; // bits per frame
    bool lsb_first;
    uint8_t mode; // clock polarity << 1 | clock phase
    uint16_t prescaler; // kernel clock divider
    bool tx_dma; // TXDMAEN
} BoardSpi2Config;

void board_spi2_fw_configure(const BoardSpi2Config* config);
void board_spi2_fw_enable(bool enabled);
bool board_spi2_fw_is_enabled(void);

#ifdef __cplusplus
}
#endif
