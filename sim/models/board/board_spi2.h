#pragma once
// SPI2 model: the controller that feeds the front matrix's row-select shift
// registers from a GPDMA channel. Only its registers are kept (the bytes themselves
// are taken from the DMA's source by the row-select model when it needs them, one
// per scan line, so no event is spent per byte). Plain C.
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
BoardSpi2Config board_spi2_config(void);
void board_spi2_reset(void);

#ifdef __cplusplus
}
#endif
