#pragma once
// The row scan of the front matrix: TIM5 paces the scan lines (18 us each, 24 per
// cycle), a circular DMA moves one row-select byte per line into SPI2 and the 595
// shift registers, TIM8 produces the grayscale clock bursts; the end of a scan cycle
// starts the next frame upload.
#include <stdbool.h>
#include <stdint.h>

#include "kivo_hal/kivo_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_SCAN_LINES 24U
#define FRONT_DISPLAY_SCAN_ROWS_OFF 0x20U

typedef struct {
    KivoHalDmaLinkNode dma_link_node;
    uint32_t dma_channel;
    uint8_t scan_order_table[FRONT_DISPLAY_SCAN_LINES];
} FrontDisplayScan;

// The row-select bytes of scan lines 0 to 23 with the output enabled.
extern const uint8_t front_display_scan_order[FRONT_DISPLAY_SCAN_LINES];

void front_display_scan_init(void);
void front_display_scan_deinit(void);
void front_display_scan_start(void);
void front_display_scan_output_enable(bool enable);
// Arms the end-of-scan-cycle interrupt that starts the next upload.
void front_display_scan_data_sync_enable(void);

const FrontDisplayScan* front_display_scan_get(void);

#ifdef __cplusplus
}
#endif
