/*
 * Gives register-level control of the UCPD Type-C and Power Delivery PHY through the board's
 * offset-based read and write hooks. Start-up is ordered: clock_enable, then configure while the
 * CFG1 enable bit is still clear (configure checks this), then enable. Shared registers (CFG1, CR,
 * IMR) are changed in ucpd_modify under a critical section, so the thread and the interrupt
 * handler never lose each other's bit changes. Status reads, flag clearing and receive results are
 * single plain accesses.
 */
#include "kivo_hal_ucpd.h"

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo_hal_bus.h"
#include "kivo_hal/board/board_ucpd.h"

// The public transmit constants go to TX_ORDSETR unchanged, so they must equal the board's
// encodings; these checks stop the build otherwise.
static_assert(KIVO_HAL_UCPD_TX_ORDSET_SOP == BOARD_UCPD_ORDSET_SOP);
static_assert(KIVO_HAL_UCPD_TX_ORDSET_SOP1 == BOARD_UCPD_ORDSET_SOP1);
static_assert(KIVO_HAL_UCPD_TX_ORDSET_SOP2 == BOARD_UCPD_ORDSET_SOP2);

static uint32_t ucpd_read(uint32_t offset) {
    return board_ucpd_fw_read(offset);
}

static void ucpd_write(uint32_t offset, uint32_t value) {
    board_ucpd_fw_write(offset, value);
}

// Read-modify-write of a register shared by the thread and the interrupt handler.
static void ucpd_modify(uint32_t offset, uint32_t clear, uint32_t set) {
    KIVO_CRITICAL_ENTER();
    ucpd_write(offset, (ucpd_read(offset) & ~clear) | set);
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_ucpd_clock_enable(void) {
    kivo_hal_bus_enable(KivoHalBusUCPD1);
    board_ucpd_fw_set_clock(true);
}

void kivo_hal_ucpd_configure(const KivoHalUcpdConfig* config) {
    kivo_check(config);
    kivo_check(config->psc_usbpdclk <= 4 && config->transwin < 32 && config->ifrgap < 32 && config->hbitclkdiv < 64);
    kivo_check((ucpd_read(BOARD_UCPD_CFG1) & BOARD_UCPD_CFG1_UCPDEN) == 0);
    // Only the two DMA enable bits survive from the old CFG1, so kivo_hal_ucpd_set_dma may run
    // before or after this call; every other field is rebuilt from config.
    uint32_t cfg1 = ucpd_read(BOARD_UCPD_CFG1) & (BOARD_UCPD_CFG1_TXDMAEN | BOARD_UCPD_CFG1_RXDMAEN);
    cfg1 |= static_cast<uint32_t>(config->hbitclkdiv) << BOARD_UCPD_CFG1_HBITCLKDIV_POS;
    cfg1 |= static_cast<uint32_t>(config->ifrgap) << BOARD_UCPD_CFG1_IFRGAP_POS;
    cfg1 |= static_cast<uint32_t>(config->transwin) << BOARD_UCPD_CFG1_TRANSWIN_POS;
    cfg1 |= static_cast<uint32_t>(config->psc_usbpdclk) << BOARD_UCPD_CFG1_PSC_POS;
    // rx_ordset is cut to 9 bits; KivoHalUcpdRxOrdSetSop | KivoHalUcpdRxOrdSetHardReset is 0x9 and
    // sets two enable bits.
    cfg1 |= static_cast<uint32_t>(config->rx_ordset & 0x1FFU) << BOARD_UCPD_CFG1_RXORDSETEN_POS;
    ucpd_write(BOARD_UCPD_CFG1, cfg1);
}

void kivo_hal_ucpd_set_dma(bool rx_dma, bool tx_dma) {
    uint32_t set = 0;
    if(rx_dma) set |= BOARD_UCPD_CFG1_RXDMAEN;
    if(tx_dma) set |= BOARD_UCPD_CFG1_TXDMAEN;
    ucpd_modify(BOARD_UCPD_CFG1, BOARD_UCPD_CFG1_RXDMAEN | BOARD_UCPD_CFG1_TXDMAEN, set);
}

void kivo_hal_ucpd_enable(void) {
    ucpd_modify(BOARD_UCPD_CFG1, 0, BOARD_UCPD_CFG1_UCPDEN);
}

void kivo_hal_ucpd_release_dead_battery(void) {
    board_ucpd_fw_set_dead_battery_disabled(true);
}

void kivo_hal_ucpd_set_sink_both_cc(void) {
    ucpd_modify(
        BOARD_UCPD_CR, 0, BOARD_UCPD_CR_ANAMODE | BOARD_UCPD_CR_CCENABLE_CC1 | BOARD_UCPD_CR_CCENABLE_CC2);
}

void kivo_hal_ucpd_interrupt_enable(uint32_t flags) {
    ucpd_modify(BOARD_UCPD_IMR, 0, flags);
}

void kivo_hal_ucpd_interrupt_disable(uint32_t flags) {
    ucpd_modify(BOARD_UCPD_IMR, flags, 0);
}

uint32_t kivo_hal_ucpd_get_status(void) {
    return ucpd_read(BOARD_UCPD_SR);
}

void kivo_hal_ucpd_clear_flags(uint32_t flags) {
    // A plain write of the given word, not merged with the register's contents and not inside a
    // critical section.
    ucpd_write(BOARD_UCPD_ICR, flags);
}

void kivo_hal_ucpd_get_cc_levels(uint8_t* cc1, uint8_t* cc2) {
    kivo_check(cc1 && cc2);
    // Both levels come from one read of SR, each a 2-bit field; a VSTATE_CC1 field of binary 10
    // gives *cc1 == 2.
    const uint32_t sr = ucpd_read(BOARD_UCPD_SR);
    *cc1 = static_cast<uint8_t>((sr >> BOARD_UCPD_SR_VSTATE_CC1_POS) & 3U);
    *cc2 = static_cast<uint8_t>((sr >> BOARD_UCPD_SR_VSTATE_CC2_POS) & 3U);
}

void kivo_hal_ucpd_set_cc_detection(bool enabled) {
    // These bits disable detection, so enabling clears them and disabling sets them.
    const uint32_t bits = BOARD_UCPD_CR_CC1TCDIS | BOARD_UCPD_CR_CC2TCDIS;
    if(enabled) {
        ucpd_modify(BOARD_UCPD_CR, bits, 0);
    } else {
        ucpd_modify(BOARD_UCPD_CR, 0, bits);
    }
}

void kivo_hal_ucpd_select_cc(uint8_t cc_line) {
    kivo_check(cc_line == 1 || cc_line == 2);
    ucpd_modify(BOARD_UCPD_CR, BOARD_UCPD_CR_PHYCCSEL, cc_line == 2 ? BOARD_UCPD_CR_PHYCCSEL : 0);
}

void kivo_hal_ucpd_set_receiver(bool enabled) {
    ucpd_modify(BOARD_UCPD_CR, BOARD_UCPD_CR_PHYRXEN, enabled ? BOARD_UCPD_CR_PHYRXEN : 0);
}

uint8_t kivo_hal_ucpd_get_rx_ordered_set(void) {
    // RXORDSET is a 3-bit code (0 to 7); RX_PAYSZR below is 10 bits, giving sizes 0 to 1023, the
    // bound send checks.
    return static_cast<uint8_t>(ucpd_read(BOARD_UCPD_RX_ORDSETR) & 0x7U);
}

uint16_t kivo_hal_ucpd_get_rx_size(void) {
    return static_cast<uint16_t>(ucpd_read(BOARD_UCPD_RX_PAYSZR) & 0x3FFU);
}

void kivo_hal_ucpd_send(uint32_t ord_set, uint16_t size) {
    kivo_check(size <= 0x3FFU);
    // Ordered set and size are written before TXSEND, all in one critical section so the interrupt
    // handler cannot change CR between its read and write; clearing TXMODE selects mode 0 for this
    // send.
    KIVO_CRITICAL_ENTER();
    ucpd_write(BOARD_UCPD_TX_ORDSETR, ord_set);
    ucpd_write(BOARD_UCPD_TX_PAYSZR, size);
    const uint32_t cr = ucpd_read(BOARD_UCPD_CR) & ~BOARD_UCPD_CR_TXMODE_MASK;
    ucpd_write(BOARD_UCPD_CR, cr | BOARD_UCPD_CR_TXSEND);
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_ucpd_send_hard_reset(void) {
    ucpd_modify(BOARD_UCPD_CR, 0, BOARD_UCPD_CR_TXHRST);
}
