// The controller's command layer: commands and their responses, the data path and
// the polled FIFO.
#include "kivo/core/log.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal_sdmmc_i.h"
#include "kivo_hal/board/board_sdmmc.h"

// Longest a command may keep the command path busy (a response comes within 64 card
// clocks; this only ends a wait on a controller that never started the command).
#define SDMMC_COMMAND_TIMEOUT_US 100000U

// The four flags that end a command. They are cleared before each command is written and again
// once it ends, so a flag left by an earlier command cannot end the next wait at once; data-path
// flags are left to the transfer code.
static const uint32_t sdmmc_command_flags = BOARD_SDMMC_STA_CCRCFAIL | BOARD_SDMMC_STA_CTIMEOUT |
                                            BOARD_SDMMC_STA_CMDREND | BOARD_SDMMC_STA_CMDSENT;

// CMDR is written last, after the flags are cleared and the argument set, because it is the write
// that carries CPSMEN. The checks after the wait run in a fixed order: response time-out, then
// success for a command without a response, then CRC, then the echoed index.
uint32_t sdmmc_ll_command(uint8_t index, uint32_t argument, SdmmcResponseKind kind, bool with_data) {
    board_sdmmc_fw_write(BOARD_SDMMC_ICR, sdmmc_command_flags);
    board_sdmmc_fw_write(BOARD_SDMMC_ARGR, argument);
    uint32_t cmdr = index | BOARD_SDMMC_CMDR_CPSMEN;
    switch(kind) {
    case SdmmcResponseNone:
        cmdr |= BOARD_SDMMC_CMDR_WAITRESP_NONE;
        break;
    case SdmmcResponseShort:
        cmdr |= BOARD_SDMMC_CMDR_WAITRESP_SHORT;
        break;
    case SdmmcResponseShortNoCrc:
        cmdr |= BOARD_SDMMC_CMDR_WAITRESP_SHORT_NOCRC;
        break;
    case SdmmcResponseLong:
        cmdr |= BOARD_SDMMC_CMDR_WAITRESP_LONG;
        break;
    }
    // A command that opens a data transfer carries CMDTRANS; its data path is armed beforehand, as
    // mmc_read_ext_csd does before CMD8.
    if(with_data) cmdr |= BOARD_SDMMC_CMDR_CMDTRANS;
    if(index == 12) cmdr |= BOARD_SDMMC_CMDR_CMDSTOP;
    board_sdmmc_fw_write(BOARD_SDMMC_CMDR, cmdr);

    // When the 100 ms bound passes, KivoHalSdErrorTimeout is returned and the flags stay uncleared
    // until the next command.
    const KivoHalCortexTimer timer = kivo_hal_cortex_timer_get(SDMMC_COMMAND_TIMEOUT_US);
    uint32_t sta = 0;
    for(;;) {
        sta = board_sdmmc_fw_read(BOARD_SDMMC_STAR);
        if(!(sta & BOARD_SDMMC_STA_CPSMACT) && (sta & sdmmc_command_flags)) break;
        // The caller can lose the processor between sending a DMA data command and
        // reading its answer. The transfer may run to its end meanwhile, and the
        // interrupt handler's CMD12 then takes the command flags: a transfer the
        // handler has already finished was started by an answered command.
        if(with_data && !(sta & BOARD_SDMMC_STA_CPSMACT) && !(sta & sdmmc_command_flags) && sdmmc_dma.state == 0)
            return KivoHalSdErrorNone;
        if(kivo_hal_cortex_timer_is_expired(timer)) return KivoHalSdErrorTimeout;
    }
    board_sdmmc_fw_write(BOARD_SDMMC_ICR, sdmmc_command_flags);
    if(sta & BOARD_SDMMC_STA_CTIMEOUT) return SDMMC_ERROR_CMD_RSP_TIMEOUT;
    // With no response expected, the end of the command alone means done; CRC and index are not
    // looked at.
    if(kind == SdmmcResponseNone) return KivoHalSdErrorNone;
    // A response without a CRC (R3) is taken as it is.
    if((sta & BOARD_SDMMC_STA_CCRCFAIL) && kind != SdmmcResponseShortNoCrc) return SDMMC_ERROR_CMD_CRC_FAIL;
    // A short response with a CRC must echo the command index in RESPCMDR, and a mismatch is
    // reported as a CRC failure. Long (R2) and R3 responses skip this check.
    if(kind == SdmmcResponseShort && board_sdmmc_fw_read(BOARD_SDMMC_RESPCMDR) != index)
        return SDMMC_ERROR_CMD_CRC_FAIL;
    return KivoHalSdErrorNone;
}

// Words 0 to 3 read RESP1 to RESP4, four bytes apart. A short response is in word 0, and the CID
// and CSD readers copy all four words in order.
uint32_t sdmmc_ll_response(uint8_t word) {
    return board_sdmmc_fw_read(BOARD_SDMMC_RESP1 + 4U * word);
}

// The mask 0xFDFFE008 leaves out bit 25 (SDMMC_R1_CARD_IS_LOCKED), the state bits and
// READY_FOR_DATA, so a locked or busy card is not an error here. Each mapped bit adds its code:
// bits 31 and 22 give 0x2000000 | 0x2000 = 0x2002000. A masked bit with no entry, such as bit 19,
// gives KivoHalSdErrorGeneralUnknownErr.
uint32_t sdmmc_ll_r1_errors(uint32_t status) {
    if(!(status & SDMMC_R1_ERROR_BITS)) return KivoHalSdErrorNone;
    static const struct {
        uint32_t bit;
        uint32_t error;
    } map[] = {
        {1U << 31, KivoHalSdErrorAddrOutOfRange},
        {1U << 30, KivoHalSdErrorAddrMisaligned},
        {1U << 29, KivoHalSdErrorBlockLenErr},
        {1U << 28, KivoHalSdErrorEraseSeqErr},
        {1U << 27, KivoHalSdErrorBadEraseParam},
        {1U << 26, KivoHalSdErrorWriteProtViolation},
        {1U << 24, KivoHalSdErrorLockUnlockFailed},
        {1U << 23, KivoHalSdErrorComCrcFailed},
        {1U << 22, KivoHalSdErrorIllegalCmd},
        {1U << 21, KivoHalSdErrorCardEccFailed},
        {1U << 20, KivoHalSdErrorCcErr},
        {1U << 18, KivoHalSdErrorStreamReadUnderrun},
        {1U << 17, KivoHalSdErrorStreamWriteOverrun},
        {1U << 16, KivoHalSdErrorCidCsdOverwrite},
        {1U << 15, KivoHalSdErrorWpEraseSkip},
        {1U << 14, KivoHalSdErrorCardEccDisabled},
        {1U << 13, KivoHalSdErrorEraseReset},
        {1U << 3, KivoHalSdErrorAkeSeqErr},
    };
    uint32_t error = 0;
    for(size_t i = 0; i < sizeof(map) / sizeof(map[0]); i++)
        if(status & map[i].bit) error |= map[i].error;
    return error ? error : KivoHalSdErrorGeneralUnknownErr;
}

// Errors from sending the command come first; only a command that was answered has its RESP1
// status checked for card errors.
uint32_t sdmmc_ll_command_r1(uint8_t index, uint32_t argument, bool with_data) {
    const uint32_t error = sdmmc_ll_command(index, argument, SdmmcResponseShort, with_data);
    if(error) return error;
    return sdmmc_ll_r1_errors(sdmmc_ll_response(0));
}

// block_bits is the base-2 logarithm rounded up, so 512 gives 9. DCTRL is written with 0 first so
// that no earlier setting stays in force while the timer, length and DMA change. It is then
// written again with the block size and direction.
void sdmmc_ll_data_config(uint32_t length, uint32_t block_size, bool to_host, void* dma_base) {
    uint32_t block_bits = 0;
    while((1U << block_bits) < block_size) block_bits++;
    board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, 0);
    board_sdmmc_fw_write(BOARD_SDMMC_DTIMER, SDMMC_DATA_TIMEOUT_CLOCKS);
    board_sdmmc_fw_write(BOARD_SDMMC_DLENR, length);
    // With a buffer, the internal DMA is pointed at it and enabled. With null, the DMA is disabled
    // and the data goes through the FIFO that sdmmc_ll_read_fifo drains.
    if(dma_base) {
        board_sdmmc_fw_set_dma_base(dma_base);
        board_sdmmc_fw_write(BOARD_SDMMC_IDMACTRLR, BOARD_SDMMC_IDMACTRL_IDMAEN);
    } else {
        board_sdmmc_fw_write(BOARD_SDMMC_IDMACTRLR, 0);
    }
    board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, (block_bits << BOARD_SDMMC_DCTRL_DBLOCKSIZE_SHIFT) |
                                                (to_host ? BOARD_SDMMC_DCTRL_DTDIR : 0U));
}

// Each pass reads the status once. Any error flag ends the loop with every raised error ORed in. A
// non-empty FIFO yields one 32-bit word, stored lowest byte first, and bytes past size are
// dropped, so 512 bytes take 128 words.
uint32_t sdmmc_ll_read_fifo(uint8_t* out, uint32_t size, uint32_t timeout_ms, bool log_errors) {
    const uint32_t errors = BOARD_SDMMC_STA_DCRCFAIL | BOARD_SDMMC_STA_DTIMEOUT | BOARD_SDMMC_STA_RXOVERR;
    const KivoHalCortexTimer timer = kivo_hal_cortex_timer_get(timeout_ms * 1000U);
    uint32_t got = 0;
    uint32_t result = KivoHalSdErrorNone;
    for(;;) {
        const uint32_t sta = board_sdmmc_fw_read(BOARD_SDMMC_STAR);
        if(sta & errors) {
            if(sta & BOARD_SDMMC_STA_DTIMEOUT) {
                if(log_errors) KIVO_LOG_E(SDMMC_TAG, "SDTIMEOUT");
                result |= KivoHalSdErrorDataTimeout;
            }
            if(sta & BOARD_SDMMC_STA_DCRCFAIL) {
                if(log_errors) KIVO_LOG_E(SDMMC_TAG, "SDCRCFAIL");
                result |= KivoHalSdErrorDataCrcFail;
            }
            if(sta & BOARD_SDMMC_STA_RXOVERR) {
                if(log_errors) KIVO_LOG_E(SDMMC_TAG, "SDRXOVERR");
                result |= KivoHalSdErrorRxOverrun;
            }
            break;
        }
        if(!(sta & BOARD_SDMMC_STA_RXFIFOE)) {
            const uint32_t word = board_sdmmc_fw_read(BOARD_SDMMC_FIFOR);
            for(uint32_t i = 0; i < 4 && got < size; i++) out[got++] = static_cast<uint8_t>(word >> (8 * i));
            if(got >= size && (sta & BOARD_SDMMC_STA_DATAEND)) break;
            continue;
        }
        if(got >= size && (sta & BOARD_SDMMC_STA_DATAEND)) break;
        // The timer is checked only when the FIFO is empty, so a steadily flowing transfer is
        // never cut short. On expiry, Timeout replaces any earlier result.
        if(kivo_hal_cortex_timer_is_expired(timer)) {
            if(log_errors) KIVO_LOG_E(SDMMC_TAG, "SDMMC_ReadFIFO failed with timeout");
            result = KivoHalSdErrorTimeout;
            break;
        }
    }
    // Leave the data path idle and its flags clear for the next transfer.
    board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, BOARD_SDMMC_DCTRL_FIFORST);
    // After the reset, DCTRL is written with 0 so the FIFO does not stay in reset. The static
    // flags are cleared except the four command flags, which sdmmc_ll_command clears itself.
    board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, 0);
    board_sdmmc_fw_write(BOARD_SDMMC_ICR, BOARD_SDMMC_STA_STATIC_FLAGS & ~(BOARD_SDMMC_STA_CCRCFAIL |
                                                                          BOARD_SDMMC_STA_CTIMEOUT |
                                                                          BOARD_SDMMC_STA_CMDREND |
                                                                          BOARD_SDMMC_STA_CMDSENT));
    return result;
}

void sdmmc_ll_set_clock(uint32_t clkcr) {
    board_sdmmc_fw_write(BOARD_SDMMC_CLKCR, clkcr);
}

uint32_t sdmmc_ll_clock(void) {
    return board_sdmmc_fw_read(BOARD_SDMMC_CLKCR);
}

void sdmmc_ll_power_on(void) {
    board_sdmmc_fw_write(BOARD_SDMMC_POWER, BOARD_SDMMC_POWER_PWRCTRL_ON);
}

bool sdmmc_ll_is_powered(void) {
    return (board_sdmmc_fw_read(BOARD_SDMMC_POWER) & BOARD_SDMMC_POWER_PWRCTRL_MASK) == BOARD_SDMMC_POWER_PWRCTRL_ON;
}

uint32_t sdmmc_ll_cmd_go_idle(void) {
    return sdmmc_ll_command(0, 0, SdmmcResponseNone, false);
}

uint32_t sdmmc_ll_cmd_block_length(uint32_t length) {
    return sdmmc_ll_command_r1(16, length, false);
}

uint32_t sdmmc_ll_cmd_app(uint32_t rca) {
    return sdmmc_ll_command_r1(55, rca << 16, false);
}

// Unlike the R1 wrappers, this hands back the raw status unmapped, so mmc_switch can test
// SWITCH_ERROR and READY_FOR_DATA itself. On a command error, *status is left untouched.
uint32_t sdmmc_ll_cmd_send_status(uint32_t* status) {
    const uint32_t error = sdmmc_ll_command(13, sdmmc.card_rca << 16, SdmmcResponseShort, false);
    if(error) return error;
    *status = sdmmc_ll_response(0);
    return KivoHalSdErrorNone;
}

uint32_t sdmmc_ll_cmd_select(uint32_t rca) {
    return sdmmc_ll_command_r1(7, rca << 16, false);
}

uint32_t sdmmc_ll_cmd_stop_transfer(void) {
    return sdmmc_ll_command_r1(12, 0, false);
}
