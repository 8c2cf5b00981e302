#pragma once
// UCPD1, the USB Type-C / Power Delivery PHY: register offsets and bits of the
// STM32U5 UCPD, register access, its bus clock and the dead-battery pull-downs.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Register offsets.
#define BOARD_UCPD_CFG1 0x00U
#define BOARD_UCPD_CFG2 0x04U
#define BOARD_UCPD_CFG3 0x08U
#define BOARD_UCPD_CR 0x0CU
#define BOARD_UCPD_IMR 0x10U
#define BOARD_UCPD_SR 0x14U
#define BOARD_UCPD_ICR 0x18U
#define BOARD_UCPD_TX_ORDSETR 0x1CU
#define BOARD_UCPD_TX_PAYSZR 0x20U
#define BOARD_UCPD_TXDR 0x24U
#define BOARD_UCPD_RX_ORDSETR 0x28U
#define BOARD_UCPD_RX_PAYSZR 0x2CU
#define BOARD_UCPD_RXDR 0x30U

// CFG1.
#define BOARD_UCPD_CFG1_HBITCLKDIV_POS 0U // 6 bits
#define BOARD_UCPD_CFG1_IFRGAP_POS 6U // 5 bits
#define BOARD_UCPD_CFG1_TRANSWIN_POS 11U // 5 bits
#define BOARD_UCPD_CFG1_PSC_POS 17U // 3 bits: kernel clock divided by 1 << value
#define BOARD_UCPD_CFG1_RXORDSETEN_POS 20U // 9 bits
#define BOARD_UCPD_CFG1_TXDMAEN (1U << 29)
#define BOARD_UCPD_CFG1_RXDMAEN (1U << 30)
#define BOARD_UCPD_CFG1_UCPDEN (1U << 31)
// RXORDSETEN bits.
#define BOARD_UCPD_RXORDSET_SOP (1U << 0)
#define BOARD_UCPD_RXORDSET_SOP1 (1U << 1)
#define BOARD_UCPD_RXORDSET_SOP2 (1U << 2)
#define BOARD_UCPD_RXORDSET_HARDRESET (1U << 3)
#define BOARD_UCPD_RXORDSET_CABLERESET (1U << 4)
#define BOARD_UCPD_RXORDSET_SOP1_DEBUG (1U << 5)
#define BOARD_UCPD_RXORDSET_SOP2_DEBUG (1U << 6)
#define BOARD_UCPD_RXORDSET_SOP_EXT1 (1U << 7)
#define BOARD_UCPD_RXORDSET_SOP_EXT2 (1U << 8)

// CR.
#define BOARD_UCPD_CR_TXMODE_MASK 0x3U
#define BOARD_UCPD_CR_TXSEND (1U << 2)
#define BOARD_UCPD_CR_TXHRST (1U << 3)
#define BOARD_UCPD_CR_RXMODE (1U << 4)
#define BOARD_UCPD_CR_PHYRXEN (1U << 5)
#define BOARD_UCPD_CR_PHYCCSEL (1U << 6) // 0 CC1, 1 CC2
#define BOARD_UCPD_CR_ANASUBMODE_POS 7U
#define BOARD_UCPD_CR_ANAMODE (1U << 9) // 1 sink
#define BOARD_UCPD_CR_CCENABLE_CC1 (1U << 10)
#define BOARD_UCPD_CR_CCENABLE_CC2 (1U << 11)
#define BOARD_UCPD_CR_CC1TCDIS (1U << 20)
#define BOARD_UCPD_CR_CC2TCDIS (1U << 21)

// SR / IMR / ICR bits.
#define BOARD_UCPD_SR_TXIS (1U << 0)
#define BOARD_UCPD_SR_TXMSGDISC (1U << 1)
#define BOARD_UCPD_SR_TXMSGSENT (1U << 2)
#define BOARD_UCPD_SR_TXMSGABT (1U << 3)
#define BOARD_UCPD_SR_HRSTDISC (1U << 4)
#define BOARD_UCPD_SR_HRSTSENT (1U << 5)
#define BOARD_UCPD_SR_TXUND (1U << 6)
#define BOARD_UCPD_SR_RXNE (1U << 8)
#define BOARD_UCPD_SR_RXORDDET (1U << 9)
#define BOARD_UCPD_SR_RXHRSTDET (1U << 10)
#define BOARD_UCPD_SR_RXOVR (1U << 11)
#define BOARD_UCPD_SR_RXMSGEND (1U << 12)
#define BOARD_UCPD_SR_RXERR (1U << 13)
#define BOARD_UCPD_SR_TYPECEVT1 (1U << 14)
#define BOARD_UCPD_SR_TYPECEVT2 (1U << 15)
#define BOARD_UCPD_SR_VSTATE_CC1_POS 16U // 2 bits
#define BOARD_UCPD_SR_VSTATE_CC2_POS 18U // 2 bits

// K-codes and the ordered sets built from them (TX_ORDSETR: four 5-bit K-codes,
// first in the low bits).
#define BOARD_UCPD_KCODE_SYNC1 0x18U
#define BOARD_UCPD_KCODE_SYNC2 0x11U
#define BOARD_UCPD_KCODE_SYNC3 0x06U
#define BOARD_UCPD_KCODE_RST1 0x07U
#define BOARD_UCPD_KCODE_RST2 0x19U
#define BOARD_UCPD_ORDSET(k1, k2, k3, k4) ((k1) | ((k2) << 5) | ((k3) << 10) | ((k4) << 15))
#define BOARD_UCPD_ORDSET_SOP \
    BOARD_UCPD_ORDSET(BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC2)
#define BOARD_UCPD_ORDSET_SOP1 \
    BOARD_UCPD_ORDSET(BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC3, BOARD_UCPD_KCODE_SYNC3)
#define BOARD_UCPD_ORDSET_SOP2 \
    BOARD_UCPD_ORDSET(BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC3, BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC3)
#define BOARD_UCPD_ORDSET_HARD_RESET \
    BOARD_UCPD_ORDSET(BOARD_UCPD_KCODE_RST1, BOARD_UCPD_KCODE_RST1, BOARD_UCPD_KCODE_RST1, BOARD_UCPD_KCODE_RST2)

// Ordered-set types as RX_ORDSETR reports them.
typedef enum : int8_t {
    BoardUcpdOrdSetInvalid = -1,
    BoardUcpdOrdSetSop = 0,
    BoardUcpdOrdSetSop1 = 1,
    BoardUcpdOrdSetSop2 = 2,
    BoardUcpdOrdSetSop1Debug = 3,
    BoardUcpdOrdSetSop2Debug = 4,
    BoardUcpdOrdSetCableReset = 5,
    BoardUcpdOrdSetSopExt1 = 6,
    BoardUcpdOrdSetSopExt2 = 7,
} BoardUcpdOrdSet;

#define BOARD_UCPD_IRQN 106

uint32_t board_ucpd_fw_read(uint32_t offset);
void board_ucpd_fw_write(uint32_t offset, uint32_t value);
// The peripheral's bus clock (RCC gate).
void board_ucpd_fw_set_clock(bool on);
// PWR_UCPDR.UCPD_DBDIS: releases the dead-battery pull-downs.
void board_ucpd_fw_set_dead_battery_disabled(bool disabled);

#ifdef __cplusplus
}
#endif
