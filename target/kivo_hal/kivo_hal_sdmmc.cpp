/*
 * Drives an SD or MMC card through SDMMC1 with its internal DMA. kivo_hal_sdmmc_init resets the
 * shared state sdmmc and sdmmc_dma and, with an RTOS, creates an event flag object.
 * kivo_hal_sdmmc_init_card then sets up the pins and bus, tries MMC start-up, falls back to SD,
 * and marks the card alive. Reads and writes go through sdmmc_transfer. It installs sdmmc_irq,
 * issues one DMA command per chunk and waits for the handler to post a complete or error event.
 * The wait uses the event flags or, without an RTOS, polls an atomic word.
 */
#include "kivo_hal_sdmmc.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo_hal_bus.h"
#include "kivo_hal_clock.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal_gpio.h"
#include "kivo_hal_interrupt.h"
#include "kivo_hal_resources.h"
#include "kivo_hal_sdmmc_i.h"
#include "kivo_hal/board/board_sdmmc.h"

#define SDMMC_ALT_FN 12U
// Identification clock: f / (2 x divider) at about 400 kHz.
#define SDMMC_INIT_CLOCK_HZ 400000U
#define SDMMC_POWER_UP_MS 135U
// This value is negative, while a real result is a non-negative set of the small event bits.
#define SDMMC_EVENT_TIMEOUT (-2)
// Step of the polled event wait, and pause between status polls of a busy card
// (what the card spends programming is hundreds of microseconds at least).
#define SDMMC_EVENT_POLL_US 25U
#define SDMMC_STATE_POLL_US 50U
// Blocks the bounce buffer of an unaligned transfer holds (at most 32 KiB, taken from
// the heap for the call only, never more than the call moves): each command moves up
// to that many, so a long transfer to or from an odd address pays the card's access
// time (reads) or its closing busy (writes) once per 64 blocks, not once per block.
#define SDMMC_BOUNCE_BLOCKS 64U

// Every data-phase status that sdmmc_irq reacts to. These are unmasked just before a command and
// masked again when a transfer ends or fails.
#define SDMMC_DATA_IRQS                                                                                       \
    (BOARD_SDMMC_STA_DCRCFAIL | BOARD_SDMMC_STA_DTIMEOUT | BOARD_SDMMC_STA_TXUNDERR | BOARD_SDMMC_STA_RXOVERR | \
     BOARD_SDMMC_STA_DATAEND | BOARD_SDMMC_STA_IDMATE)
// The statuses recorded as transfer failures. IDMATE is handled alongside them in sdmmc_irq.
#define SDMMC_DATA_ERRORS \
    (BOARD_SDMMC_STA_DCRCFAIL | BOARD_SDMMC_STA_DTIMEOUT | BOARD_SDMMC_STA_TXUNDERR | BOARD_SDMMC_STA_RXOVERR)

SdMmc sdmmc;
SdMmcDmaContext sdmmc_dma;

static const GpioPin* const sdmmc_pins[] = {
    &gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2, &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd,
};
// Tracks the SDMMC1 bus clock, so repeated init_card calls enable it only once.
static bool sdmmc_bus_enabled;

// --- Events --------------------------------------------------------------------

static void sdmmc_event_set(uint32_t flags) {
    // With an RTOS, the flag object wakes the waiting task. Without one, the bits go into an
    // atomic word that kivo_hal_sdmmc_event_wait polls, which also works from the interrupt
    // handler.
    if(sdmmc_dma.event)
        kivo_event_flag_set(sdmmc_dma.event, flags);
    else
        __atomic_fetch_or(&sdmmc_dma.event_flags, flags, __ATOMIC_SEQ_CST);
}

static void sdmmc_event_clear(uint32_t flags) {
    if(sdmmc_dma.event)
        kivo_event_flag_clear(sdmmc_dma.event, flags);
    else
        __atomic_fetch_and(&sdmmc_dma.event_flags, ~flags, __ATOMIC_SEQ_CST);
}

// The set bits of `mask` (cleared), or SDMMC_EVENT_TIMEOUT.
static int32_t kivo_hal_sdmmc_event_wait(uint32_t mask, uint32_t timeout) {
    if(sdmmc_dma.event) {
        const uint32_t flags = kivo_event_flag_wait(sdmmc_dma.event, mask, KivoFlagWaitAny, timeout);
        // A result with the top bit set is treated as a timeout. Otherwise only the requested bits
        // are returned.
        return (flags & 0x80000000U) ? SDMMC_EVENT_TIMEOUT : static_cast<int32_t>(flags & mask);
    }
    // The timer counts microseconds and the timeout is in milliseconds, hence × 1000. fetch_and
    // reads and clears the requested bits in one step, so each event is consumed exactly once.
    const KivoHalCortexTimer timer = kivo_hal_cortex_timer_get(timeout * 1000U);
    for(;;) {
        const uint32_t set = __atomic_fetch_and(&sdmmc_dma.event_flags, ~mask, __ATOMIC_SEQ_CST) & mask;
        if(set) return static_cast<int32_t>(set);
        if(kivo_hal_cortex_timer_is_expired(timer)) return SDMMC_EVENT_TIMEOUT;
        kivo_delay_us(SDMMC_EVENT_POLL_US);
    }
}

// --- Card state ----------------------------------------------------------------

SdCardState sdmmc_get_card_state(void) {
    uint32_t status = 0;
    // CMD13 returns the card status, whose state field sits in bits 12..9. For example, 0x900 >> 9
    // & 0x0F = 4.
    const uint32_t error = sdmmc_ll_cmd_send_status(&status);
    if(error) {
        KIVO_LOG_E(SDMMC_TAG, "SDMMC_CmdSendStatus failed with error 0x%08x", (unsigned)error);
        KIVO_LOG_E(SDMMC_TAG, "sdmmc_send_status failed with error 0x%08x", (unsigned)error);
        return SdCardStateError;
    }
    return static_cast<SdCardState>((status >> 9) & 0x0F);
}

bool sdmmc_wait_for_transfer_state(uint32_t timeout_us) {
    const KivoHalCortexTimer timer = kivo_hal_cortex_timer_get(timeout_us);
    for(;;) {
        const SdCardState state = sdmmc_get_card_state();
        if(state == SdCardStateTransfer) return true;
        // A card that does not answer its status will not reach the state either.
        if(state == SdCardStateError || kivo_hal_cortex_timer_is_expired(timer)) return false;
        kivo_delay_us(SDMMC_STATE_POLL_US);
    }
}

// --- Start-up ------------------------------------------------------------------

void kivo_hal_sdmmc_init(bool have_rtos) {
    memset(&sdmmc, 0, sizeof(sdmmc));
    // Any event object from an earlier init is freed before the memset drops its pointer. Without
    // an RTOS the pointer stays null and the polled path is used.
    if(sdmmc_dma.event) kivo_event_flag_free(sdmmc_dma.event);
    memset(&sdmmc_dma, 0, sizeof(sdmmc_dma));
    if(have_rtos) sdmmc_dma.event = kivo_event_flag_alloc();
    sdmmc_bus_enabled = false;
    sdmmc.card_alive = false;
    KIVO_LOG_I(SDMMC_TAG, "Init OK");
}

uint32_t sdmmc_low_speed_start(bool mmc) {
    // Each half period lasts divider kernel clocks. For example, 200 MHz / (2 × 400000) gives a
    // divider of 250 and a card clock of 400 kHz.
    const uint32_t divider = sdmmc.kernel_clock_hz / (2U * SDMMC_INIT_CLOCK_HZ);
    sdmmc_ll_set_clock(divider | BOARD_SDMMC_CLKCR_WIDBUS_1 | BOARD_SDMMC_CLKCR_HWFC_EN);
    sdmmc_ll_power_on();
    sdmmc.bus_width = 1;
    // A zero divider is taken as the undivided clock, which also keeps the next division from
    // dividing by zero.
    const uint32_t card_clock = divider ? sdmmc.kernel_clock_hz / (2U * divider) : sdmmc.kernel_clock_hz;
    // Waits for 74 card-clock cycles rounded up. At 400 kHz that is 74000000 / 400000 + 1 = 186
    // µs.
    kivo_delay_us(74000000U / card_clock + 1U);

    // Power-on and then identification, each in its MMC or SD variant. The first failing step's
    // code is returned.
    uint32_t error = mmc ? sdmmc_mmc_power_on() : sdmmc_power_on();
    if(error) {
        if(mmc) KIVO_LOG_E(SDMMC_TAG, "sdmmc_mmc_power_on failed with error 0x%08x", (unsigned)error);
        else KIVO_LOG_E(SDMMC_TAG, "sdmmc_power_on failed with error 0x%08x", (unsigned)error);
        return error;
    }
    error = mmc ? sdmmc_mmc_init_card() : sdmmc_sd_init_card();
    if(error) {
        if(mmc) KIVO_LOG_E(SDMMC_TAG, "sdmmc_mmc_init_card failed with error 0x%08x", (unsigned)error);
        else KIVO_LOG_E(SDMMC_TAG, "sdmmc_init_card failed with error 0x%08x", (unsigned)error);
        return error;
    }
    // Fixes the block length at SDMMC_BLOCK_SIZE, which the transfer sizes and byte addresses
    // below assume.
    error = sdmmc_ll_cmd_block_length(SDMMC_BLOCK_SIZE);
    if(error) {
        KIVO_LOG_E(SDMMC_TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        return error;
    }
    return KivoHalSdErrorNone;
}

// A fresh start of one kind: the driver's view of the card forgets the other kind.
static void sdmmc_forget_card(void) {
    // The kernel clock survives the clearing, since low_speed_start divides by it next.
    const uint32_t f = sdmmc.kernel_clock_hz;
    memset(&sdmmc.csd, 0, sizeof(sdmmc.csd));
    memset(&sdmmc.status, 0, sizeof(sdmmc.status));
    memset(&sdmmc.info, 0, sizeof(sdmmc.info));
    memset(&sdmmc.ext_csd_reg, 0, sizeof(sdmmc.ext_csd_reg));
    sdmmc.card_rca = 0;
    sdmmc.sd_high_speed = false;
    sdmmc.kernel_clock_hz = f;
}

bool kivo_hal_sdmmc_init_card(void) {
    // The card counts as dead until start-up succeeds, so a failed attempt leaves
    // kivo_hal_sd_alive false.
    sdmmc.card_alive = false;
    for(size_t i = 0; i < sizeof(sdmmc_pins) / sizeof(sdmmc_pins[0]); i++)
        kivo_hal_gpio_init_ex(sdmmc_pins[i], GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, SDMMC_ALT_FN);
    if(!sdmmc_bus_enabled) {
        kivo_hal_bus_enable(KivoHalBusSDMMC1);
        sdmmc_bus_enabled = true;
    }
    // No power switch: the card has had power since reset; give it its ramp-up time.
    kivo_delay_ms(SDMMC_POWER_UP_MS);
    sdmmc.kernel_clock_hz = kivo_hal_clock_get_freq(KivoHalClockHwSdMmc12);

    sdmmc_forget_card();
    // MMC is tried first. Because of &&, sdmmc_init_mmc runs only after a successful low-speed
    // start.
    bool ok = sdmmc_low_speed_start(true) == KivoHalSdErrorNone && sdmmc_init_mmc();
    if(!ok) {
        KIVO_LOG_E(SDMMC_TAG, "MMC init failed, trying SD card");
        // Cleared again, so no CSD, info or address left by the failed MMC attempt carries into
        // the SD start.
        sdmmc_forget_card();
        const uint32_t error = sdmmc_low_speed_start(false);
        if(error) KIVO_LOG_E(SDMMC_TAG, "sdmmc_init_card failed");
        ok = error == KivoHalSdErrorNone && sdmmc_init_sdcard();
        if(!ok) {
            KIVO_LOG_E(SDMMC_TAG, "SD card init failed");
            return false;
        }
    }
    sdmmc.card_alive = true;
    return true;
}

// --- Transfers -----------------------------------------------------------------

static void sdmmc_irq(void* context) {
    (void)context;
    // Status is read once per interrupt. The dma flag tells whether a DMA transfer is running and
    // must be ended here.
    const uint32_t sta = board_sdmmc_fw_read(BOARD_SDMMC_STAR);
    const bool dma = (sdmmc_dma.state & SdMmcDmaStateEnabled) != 0;
    if(sta & BOARD_SDMMC_STA_DATAEND) {
        board_sdmmc_fw_write(BOARD_SDMMC_ICR, BOARD_SDMMC_STA_DATAEND | BOARD_SDMMC_STA_DBCKEND);
        if(dma) {
            board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, 0);
            board_sdmmc_fw_write(BOARD_SDMMC_IDMACTRLR, 0);
            // Multi-block commands need a stop command to end; single-block commands end on their
            // own.
            if(sdmmc_dma.state & (SdMmcDmaStateRxMulti | SdMmcDmaStateTxMulti)) {
                const uint32_t error = sdmmc_ll_cmd_stop_transfer();
                if(error) {
                    sdmmc_dma.error |= error;
                    sdmmc_event_set(SdMmcDmaEventError);
                }
            }
            // The state is cleared before the event is posted, so the woken waiter already sees
            // the data path idle.
            sdmmc_dma.state = 0;
            sdmmc_event_set(SdMmcDmaEventComplete);
        }
    }
    // Each error bit maps to its own code in sdmmc_dma.error. The FIFO reset pulse discards
    // leftover data before the stop command.
    if(sta & (SDMMC_DATA_ERRORS | BOARD_SDMMC_STA_IDMATE)) {
        if(sta & BOARD_SDMMC_STA_DCRCFAIL) sdmmc_dma.error |= KivoHalSdErrorDataCrcFail;
        if(sta & BOARD_SDMMC_STA_DTIMEOUT) sdmmc_dma.error |= KivoHalSdErrorDataTimeout;
        if(sta & BOARD_SDMMC_STA_RXOVERR) sdmmc_dma.error |= KivoHalSdErrorRxOverrun;
        if(sta & BOARD_SDMMC_STA_TXUNDERR) sdmmc_dma.error |= KivoHalSdErrorTxUnderrun;
        if(sta & BOARD_SDMMC_STA_IDMATE) sdmmc_dma.error |= KivoHalSdErrorDma;
        board_sdmmc_fw_write(BOARD_SDMMC_ICR, SDMMC_DATA_ERRORS | BOARD_SDMMC_STA_IDMATE);
        board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, BOARD_SDMMC_DCTRL_FIFORST);
        board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, 0);
        sdmmc_dma.error |= sdmmc_ll_cmd_stop_transfer();
        // Only a running DMA transfer with a recorded error posts the error event. If both DATAEND
        // and an error arrive, the waiter sees both bits.
        if(dma && sdmmc_dma.error) {
            board_sdmmc_fw_write(BOARD_SDMMC_IDMACTRLR, 0);
            sdmmc_dma.state = 0;
            sdmmc_event_set(SdMmcDmaEventError);
        }
    }
}

static void sdmmc_mask_data_irqs(void) {
    // Also clears any flags still pending, so a stale flag from an earlier command cannot fire
    // when the interrupts are next unmasked.
    board_sdmmc_fw_write(BOARD_SDMMC_MASKR, board_sdmmc_fw_read(BOARD_SDMMC_MASKR) & ~SDMMC_DATA_IRQS);
    board_sdmmc_fw_write(BOARD_SDMMC_ICR, SDMMC_DATA_IRQS | BOARD_SDMMC_STA_DBCKEND);
}

static uint32_t sdmmc_card_address(uint32_t block) {
    const bool block_addressed =
        sdmmc.info.type == KivoHalSdTypeMMCHighCapacity || sdmmc.info.type == KivoHalSdTypeHCXC;
    // High-capacity cards take block numbers; the others take byte addresses, so block 10 becomes
    // 10 × SDMMC_BLOCK_SIZE.
    return block_addressed ? block : block * SDMMC_BLOCK_SIZE;
}

static uint32_t sdmmc_start_dma(bool write, uint8_t* buffer, uint32_t address, uint32_t count) {
    const bool multi = count > 1;
    sdmmc_dma.state = SdMmcDmaStateEnabled;
    if(write) {
        sdmmc_dma.tx_buffer = buffer;
        sdmmc_dma.tx_size = count * SDMMC_BLOCK_SIZE;
        sdmmc_dma.state = SdMmcDmaStateEnabled | (multi ? SdMmcDmaStateTxMulti : SdMmcDmaStateTxSingle);
    } else {
        sdmmc_dma.rx_buffer = buffer;
        sdmmc_dma.rx_size = count * SDMMC_BLOCK_SIZE;
        sdmmc_dma.state = SdMmcDmaStateEnabled | (multi ? SdMmcDmaStateRxMulti : SdMmcDmaStateRxSingle);
    }
    // The data path and its interrupts are armed before the command is sent, so data that follows
    // the response has somewhere to go.
    sdmmc_ll_data_config(count * SDMMC_BLOCK_SIZE, SDMMC_BLOCK_SIZE, !write, buffer);
    board_sdmmc_fw_write(BOARD_SDMMC_MASKR, board_sdmmc_fw_read(BOARD_SDMMC_MASKR) | SDMMC_DATA_IRQS);
    // Standard command numbers: 17 and 18 read one or many blocks, 24 and 25 write one or many.
    const uint8_t index = write ? (multi ? 25 : 24) : (multi ? 18 : 17);
    const uint32_t error = sdmmc_ll_command_r1(index, sdmmc_card_address(address), true);
    if(error) {
        // The data path waits for data that will not come: stop it.
        sdmmc_dma.state = 0;
        board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, 0);
        board_sdmmc_fw_write(BOARD_SDMMC_IDMACTRLR, 0);
        sdmmc_mask_data_irqs();
    }
    return error;
}

static uint32_t sdmmc_read_blocks_dma(uint8_t* buffer, uint32_t address, uint32_t count) {
    // sdmmc_transfer passes only word-aligned buffers here. Any other buffer ends in a crash.
    if(reinterpret_cast<uintptr_t>(buffer) & 3U) kivo_crash("sdmmc_read_blocks_dma: data pointer is not aligned");
    const uint32_t error = sdmmc_start_dma(false, buffer, address, count);
    if(error) KIVO_LOG_E(SDMMC_TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08x", (unsigned)error);
    return error;
}

static uint32_t sdmmc_write_blocks_dma(const uint8_t* buffer, uint32_t address, uint32_t count) {
    if(reinterpret_cast<uintptr_t>(buffer) & 3U) kivo_crash("sdmmc_write_blocks_dma: data pointer is not aligned");
    const uint32_t error = sdmmc_start_dma(true, const_cast<uint8_t*>(buffer), address, count);
    if(error) KIVO_LOG_E(SDMMC_TAG, "sdmmc_write_blocks_dma failed with error 0x%08x", (unsigned)error);
    return error;
}

static bool sdmmc_transfer(bool write, uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    // A zero count succeeds without touching the card. The 64-bit sum keeps an address near
    // 0xFFFFFFFF from wrapping past the range check.
    if(count == 0) return true;
    if(uint64_t(address) + count > sdmmc.info.logical_block_count) {
        KIVO_LOG_E(SDMMC_TAG, "Address out of range");
        return false;
    }
    // The DMA takes word-aligned memory only: an unaligned buffer goes through the
    // bounce buffer, as many blocks per command as it holds (the buffer's alignment
    // does not change from one command to the next: they advance by whole blocks).
    const bool direct = (reinterpret_cast<uintptr_t>(buffer) & 3U) == 0;
    // The bounce buffer never exceeds the request. For example, 100 unaligned blocks use a
    // 64-block buffer, moved as 64 blocks and then 36, while 10 blocks use a 10-block buffer.
    const uint32_t bounce_blocks = direct ? 0 : (count < SDMMC_BOUNCE_BLOCKS ? count : SDMMC_BOUNCE_BLOCKS);
    uint8_t* bounce = direct ? nullptr : static_cast<uint8_t*>(malloc(bounce_blocks * SDMMC_BLOCK_SIZE));
    // Stale data flags are cleared before sdmmc_irq is installed as the SDMMC1 handler for the
    // length of this call.
    sdmmc_mask_data_irqs();
    kivo_hal_interrupt_set_isr(KivoHalInterruptIdSdMmc1, sdmmc_irq, nullptr);

    bool ok = true;
    while(count > 0) {
        const uint32_t blocks = direct ? count : (count < bounce_blocks ? count : bounce_blocks);
        uint8_t* dma_buffer = direct ? buffer : bounce;
        // A write fills the bounce buffer before the command. A read copies out only after the
        // card is back in the transfer state.
        if(write && !direct) memcpy(bounce, buffer, blocks * SDMMC_BLOCK_SIZE);
        // Events and the error word are reset for each command, so a previous chunk's result is
        // never read as this one's.
        sdmmc_event_clear(SdMmcDmaEventComplete | SdMmcDmaEventError);
        sdmmc_dma.error = 0;
        const uint32_t error = write ? sdmmc_write_blocks_dma(dma_buffer, address, blocks)
                                     : sdmmc_read_blocks_dma(dma_buffer, address, blocks);
        if(error) {
            if(write)
                KIVO_LOG_E(SDMMC_TAG, "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx",
                           (unsigned long)blocks, (unsigned long)address);
            else
                KIVO_LOG_E(SDMMC_TAG, "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx",
                           (unsigned long)blocks, (unsigned long)address);
            ok = false;
            break;
        }
        const int32_t events = kivo_hal_sdmmc_event_wait(SdMmcDmaEventComplete | SdMmcDmaEventError, timeout_ms);
        if(events == SDMMC_EVENT_TIMEOUT) {
            KIVO_LOG_E(SDMMC_TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)blocks,
                       (unsigned long)address);
            ok = false;
            break;
        }
        if(events & SdMmcDmaEventError) {
            KIVO_LOG_E(SDMMC_TAG, "DMA operation error 0x%08x for %lu blocks at 0x%08lx", (unsigned)sdmmc_dma.error,
                       (unsigned long)blocks, (unsigned long)address);
            ok = false;
            break;
        }
        // The card's own work (programming) ends before the next command.
        if(!sdmmc_wait_for_transfer_state(timeout_ms)) {
            KIVO_LOG_E(SDMMC_TAG, "sdmmc_get_card_state failed");
            KIVO_LOG_E(SDMMC_TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                       (unsigned long)blocks, (unsigned long)address);
        }
        if(!write && !direct) memcpy(buffer, bounce, blocks * SDMMC_BLOCK_SIZE);
        // The buffer advances by bytes and the address by blocks. A direct transfer finishes in a
        // single pass.
        buffer += blocks * SDMMC_BLOCK_SIZE;
        address += blocks;
        count -= blocks;
    }

    // The handler is removed whether the transfer succeeded or failed.
    kivo_hal_interrupt_set_isr(KivoHalInterruptIdSdMmc1, nullptr, nullptr);
    if(!ok) {
        // Whatever the transfer left running stops here.
        sdmmc_dma.state = 0;
        board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, 0);
        board_sdmmc_fw_write(BOARD_SDMMC_IDMACTRLR, 0);
        sdmmc_mask_data_irqs();
        // Any failure marks the card dead, and only a later successful kivo_hal_sdmmc_init_card
        // makes it alive again.
        sdmmc.card_alive = false;
    }
    if(bounce) free(bounce);
    return ok;
}

bool kivo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    return sdmmc_transfer(false, buffer, address, count, timeout_ms);
}

bool kivo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    return sdmmc_transfer(true, const_cast<uint8_t*>(buffer), address, count, timeout_ms);
}

bool kivo_hal_sdmmc_get_card_info(KivoHalSdInfo* info) {
    kivo_check(info);
    *info = sdmmc.info;
    return true;
}

bool kivo_hal_sd_alive(void) {
    return sdmmc.card_alive;
}
