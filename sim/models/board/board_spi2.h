#pragma once
// SPI2 model: the controller that feeds the front matrix's row-select shift
// registers from a GPDMA channel. Only its registers are kept (the bytes themselves
// are taken from the DMA's source by the row-select model when it needs them, one
// per scan line, so no event is spent per byte). Plain C.
#include "kivo_hal/board/board_spi2.h"

#ifdef __cplusplus
extern "C" {
#endif

BoardSpi2Config board_spi2_config(void);
void board_spi2_reset(void);

#ifdef __cplusplus
}
#endif
