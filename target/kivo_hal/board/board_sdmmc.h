#pragma once
// SDMMC1, the card slot's host controller, as the SD/MMC driver programs it: its
// registers (offsets and bits) and the internal DMA's base address.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_SDMMC_KERNEL_CLOCK_HZ 160000000ULL
#define BOARD_SDMMC_IRQN 78
#define BOARD_SDMMC_FIFO_BYTES 64U

// Register offsets.
#define BOARD_SDMMC_POWER 0x00U
#define BOARD_SDMMC_CLKCR 0x04U
#define BOARD_SDMMC_ARGR 0x08U
#define BOARD_SDMMC_CMDR 0x0CU
#define BOARD_SDMMC_RESPCMDR 0x10U
#define BOARD_SDMMC_RESP1 0x14U
#define BOARD_SDMMC_RESP2 0x18U
#define BOARD_SDMMC_RESP3 0x1CU
#define BOARD_SDMMC_RESP4 0x20U
#define BOARD_SDMMC_DTIMER 0x24U
#define BOARD_SDMMC_DLENR 0x28U
#define BOARD_SDMMC_DCTRL 0x2CU
#define BOARD_SDMMC_DCNTR 0x30U
#define BOARD_SDMMC_STAR 0x34U
#define BOARD_SDMMC_ICR 0x38U
#define BOARD_SDMMC_MASKR 0x3CU
#define BOARD_SDMMC_IDMACTRLR 0x50U
#define BOARD_SDMMC_IDMABSIZER 0x54U
#define BOARD_SDMMC_FIFOR 0x80U

// POWER
#define BOARD_SDMMC_POWER_PWRCTRL_MASK 0x3U
#define BOARD_SDMMC_POWER_PWRCTRL_OFF 0x0U
#define BOARD_SDMMC_POWER_PWRCTRL_CYCLE 0x2U
#define BOARD_SDMMC_POWER_PWRCTRL_ON 0x3U
// CLKCR
#define BOARD_SDMMC_CLKCR_CLKDIV_MASK 0x3FFU
#define BOARD_SDMMC_CLKCR_PWRSAV (1U << 12)
#define BOARD_SDMMC_CLKCR_WIDBUS_SHIFT 14
#define BOARD_SDMMC_CLKCR_WIDBUS_MASK (3U << 14)
#define BOARD_SDMMC_CLKCR_WIDBUS_1 (0U << 14)
#define BOARD_SDMMC_CLKCR_WIDBUS_4 (1U << 14)
#define BOARD_SDMMC_CLKCR_WIDBUS_8 (2U << 14)
#define BOARD_SDMMC_CLKCR_NEGEDGE (1U << 16)
#define BOARD_SDMMC_CLKCR_HWFC_EN (1U << 17)
#define BOARD_SDMMC_CLKCR_DDR (1U << 18)
#define BOARD_SDMMC_CLKCR_BUSSPEED (1U << 19)
// CMDR
#define BOARD_SDMMC_CMDR_CMDINDEX_MASK 0x3FU
#define BOARD_SDMMC_CMDR_CMDTRANS (1U << 6)
#define BOARD_SDMMC_CMDR_CMDSTOP (1U << 7)
#define BOARD_SDMMC_CMDR_WAITRESP_NONE (0U << 8)
#define BOARD_SDMMC_CMDR_WAITRESP_SHORT (1U << 8)
#define BOARD_SDMMC_CMDR_WAITRESP_SHORT_NOCRC (2U << 8)
#define BOARD_SDMMC_CMDR_WAITRESP_LONG (3U << 8)
#define BOARD_SDMMC_CMDR_WAITRESP_MASK (3U << 8)
#define BOARD_SDMMC_CMDR_CPSMEN (1U << 12)
// DCTRL
#define BOARD_SDMMC_DCTRL_DTEN (1U << 0)
#define BOARD_SDMMC_DCTRL_DTDIR (1U << 1) // card to host
#define BOARD_SDMMC_DCTRL_DTMODE_MASK (3U << 2) // 0: block
#define BOARD_SDMMC_DCTRL_DBLOCKSIZE_SHIFT 4
#define BOARD_SDMMC_DCTRL_DBLOCKSIZE_MASK (0xFU << 4)
#define BOARD_SDMMC_DCTRL_FIFORST (1U << 13)
// STAR / ICR / MASKR
#define BOARD_SDMMC_STA_CCRCFAIL (1U << 0)
#define BOARD_SDMMC_STA_DCRCFAIL (1U << 1)
#define BOARD_SDMMC_STA_CTIMEOUT (1U << 2)
#define BOARD_SDMMC_STA_DTIMEOUT (1U << 3)
#define BOARD_SDMMC_STA_TXUNDERR (1U << 4)
#define BOARD_SDMMC_STA_RXOVERR (1U << 5)
#define BOARD_SDMMC_STA_CMDREND (1U << 6)
#define BOARD_SDMMC_STA_CMDSENT (1U << 7)
#define BOARD_SDMMC_STA_DATAEND (1U << 8)
#define BOARD_SDMMC_STA_DBCKEND (1U << 10)
#define BOARD_SDMMC_STA_DABORT (1U << 11)
#define BOARD_SDMMC_STA_DPSMACT (1U << 12)
#define BOARD_SDMMC_STA_CPSMACT (1U << 13)
#define BOARD_SDMMC_STA_RXFIFOHF (1U << 15)
#define BOARD_SDMMC_STA_RXFIFOE (1U << 19)
#define BOARD_SDMMC_STA_BUSYD0 (1U << 20)
#define BOARD_SDMMC_STA_BUSYD0END (1U << 21)
#define BOARD_SDMMC_STA_IDMATE (1U << 27)
#define BOARD_SDMMC_STA_IDMABTC (1U << 28)
#define BOARD_SDMMC_STA_STATIC_FLAGS 0x1FE00FFFU
// IDMACTRLR
#define BOARD_SDMMC_IDMACTRL_IDMAEN (1U << 0)

// Firmware side: register access, and the internal DMA's base address (a pointer
// into device memory; the chip takes it as IDMABASER).
void board_sdmmc_fw_write(uint32_t offset, uint32_t value);
uint32_t board_sdmmc_fw_read(uint32_t offset);
void board_sdmmc_fw_set_dma_base(void* base);

#ifdef __cplusplus
}
#endif
