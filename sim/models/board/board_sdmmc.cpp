/*
 * Models an SD host controller as one file-static state record driven by firmware register reads
 * and writes. A CMDR write with CPSMEN runs send_command, which asks the card model for its reply
 * at once and schedules command_finished for the moment the response ends. That event latches
 * status and response registers and, if CMDTRANS was set, calls start_data. start_data works out
 * the whole transfer up front (block timing, card reads or writes, end flags) and schedules
 * data_finished, which finishes through stop_data. FIFO contents are derived from time elapsed
 * since the data start, not from per-byte events, and rule breaches are only counted, with the
 * last text kept.
 */
#include "models/board/board_sdmmc.h"

#include <cstring>
#include <string>
#include <vector>

#include "kernel/sim_kernel.h"
#include "models/board/board_nvic.h"
#include "models/board/board_sdcard.h"

namespace {

// The controller runs on its own (its interrupt goes through the interrupt
// controller at the line's priority).
const SimKernelIrq kPartEvent = {0, 0, true};

struct Sdmmc {
    uint32_t power = 0;
    uint32_t clkcr = 0;
    uint32_t argr = 0;
    uint32_t cmdr = 0;
    uint32_t respcmd = 0;
    uint32_t resp[4] = {};
    uint32_t dtimer = 0;
    uint32_t dlen = 0;
    uint32_t dctrl = 0;
    uint32_t sta = 0; // static flags
    uint32_t mask = 0;
    uint32_t idmactrl = 0;
    uint32_t idmabsize = 0;
    uint8_t* dma_base = nullptr;
    // Time of the last off-to-on POWER write; with first_command it enforces the 74-clock wait
    // before the first command.
    uint64_t powered_at_ns = 0;
    bool first_command = true;
    // Command path.
    bool cpsm_active = false;
    SimKernelEventId cmd_event = 0;
    // Status flag that command_finished ORs into sta, chosen by send_command from the reply.
    uint32_t pending_flag = 0;
    BoardSdReply reply;
    bool pending_data = false;
    // End of the response plus the card's busy time; status_now reports BUSYD0 until then.
    uint64_t busy_end_ns = 0;
    // Data path.
    bool dpsm_active = false;
    bool data_to_host = false;
    SimKernelEventId data_event = 0;
    // Flags and time that data_finished applies; the event is scheduled at data_end_ns, so it
    // stands in for the current time there.
    uint32_t data_end_flags = 0;
    uint64_t data_end_ns = 0;
    std::vector<uint8_t> data; // what the data path moved (reads: from the card)
    uint32_t data_valid = 0; // bytes of `data` that arrive before the end
    bool data_to_fifo = false;
    uint64_t data_start_ns = 0;
    // Nanoseconds per byte on the data lines, forced to at least 1 by start_data.
    uint64_t byte_ns = 0;
    // Bytes of `data` already taken through FIFOR; FIFORST moves it to data_valid.
    uint32_t fifo_read = 0;
    // Makes stop_data tell the card model only once per transfer.
    bool card_data_done = false;
    // Statistics.
    uint64_t commands = 0;
    uint64_t violations = 0;
    std::string last_violation;
};

// The only controller instance; board_sdmmc_reset replaces it with a default-constructed one.
Sdmmc sd;

void violation(const std::string& text) {
    sd.violations++;
    sd.last_violation = text;
}

// With CLKDIV 4 the card clock is the kernel clock / 8; CLKDIV 0 passes the kernel clock straight
// through.
uint64_t card_clock_hz() {
    const uint32_t div = sd.clkcr & BOARD_SDMMC_CLKCR_CLKDIV_MASK;
    return div == 0 ? BOARD_SDMMC_KERNEL_CLOCK_HZ : BOARD_SDMMC_KERNEL_CLOCK_HZ / (2ULL * div);
}

// Truncating conversion: at a 400 kHz card clock one clock is 2500 ns and 48 clocks are 120000 ns.
uint64_t clock_ns(uint64_t clocks) {
    return clocks * 1000000000ULL / card_clock_hz();
}

uint8_t bus_width() {
    switch(sd.clkcr & BOARD_SDMMC_CLKCR_WIDBUS_MASK) {
    case BOARD_SDMMC_CLKCR_WIDBUS_4:
        return 4;
    case BOARD_SDMMC_CLKCR_WIDBUS_8:
        return 8;
    default:
        return 1;
    }
}

BoardSdBusState bus_state() {
    BoardSdBusState bus;
    bus.clock_hz = card_clock_hz();
    bus.width = bus_width();
    bus.ddr = (sd.clkcr & BOARD_SDMMC_CLKCR_DDR) != 0;
    return bus;
}

// Raises the line when a stored flag is also enabled in the mask; the live flags status_now adds
// are not considered here.
void update_irq() {
    if(sd.sta & sd.mask) board_nvic_raise(BOARD_SDMMC_IRQN);
}

// Clocks of one data block of `bytes` on the current bus.
uint64_t block_clocks(uint32_t bytes) {
    // Example: 512 bytes on a 4-bit bus are 1024 clocks (512 with DDR), plus start bit, 16 CRC
    // clocks and end bit gives 1042.
    uint64_t data_clocks = uint64_t(bytes) * 8 / bus_width();
    if(sd.clkcr & BOARD_SDMMC_CLKCR_DDR) data_clocks /= 2;
    return 1 + data_clocks + 16 + 1;
}

// Counts bytes arriving every byte_ns from data_start_ns, rounded down to whole words until every
// valid byte is in; e.g. 130 ns at 20 ns per byte gives 6 bytes, reported as 4. Returns 0 for
// internal-DMA transfers.
uint32_t fifo_arrived(uint64_t now) {
    if(!sd.data_to_fifo || sd.byte_ns == 0 || now < sd.data_start_ns) return 0;
    const uint64_t n = (now - sd.data_start_ns) / sd.byte_ns;
    // The FIFO takes whole 32-bit words (the last one may be short).
    return n >= sd.data_valid ? sd.data_valid : static_cast<uint32_t>(n & ~3ULL);
}

// Clamped at zero because FIFORST can set fifo_read past what has arrived so far.
uint32_t fifo_level(uint64_t now) {
    const uint32_t arrived = fifo_arrived(now);
    return arrived > sd.fifo_read ? arrived - sd.fifo_read : 0;
}

// Shared end of every transfer: normal end, overrun, abort, and the flag-less stop from a DCTRL
// write of zero.
void stop_data(uint32_t flags, uint64_t now) {
    if(sd.data_event) sim_kernel_cancel(sd.data_event);
    sd.data_event = 0;
    sd.dpsm_active = false;
    sd.sta |= flags;
    if(!sd.card_data_done) {
        sd.card_data_done = true;
        board_sdcard_data_done(now);
    }
    update_irq();
}

// Overrun check for reads through the FIFO without flow control.
void check_fifo(uint64_t now) {
    // Only FIFO reads without hardware flow control can overrun; with HWFC bytes simply wait.
    if(!sd.dpsm_active || !sd.data_to_fifo || (sd.clkcr & BOARD_SDMMC_CLKCR_HWFC_EN)) return;
    if(fifo_level(now) > BOARD_SDMMC_FIFO_BYTES) stop_data(BOARD_SDMMC_STA_RXOVERR, now);
}

// check_fifo runs first and may already have ended the transfer with RXOVERR, in which case
// nothing else is done.
void data_finished(void*) {
    sd.data_event = 0;
    const uint64_t now = sd.data_end_ns;
    check_fifo(now);
    if(!sd.dpsm_active) return;
    // The internal DMA has written every block received whole.
    if(sd.data_to_host && !sd.data_to_fifo && sd.dma_base && sd.data_valid)
        std::memcpy(sd.dma_base, sd.data.data(), sd.data_valid);
    stop_data(sd.data_end_flags, now);
}

// Runs when the response ends; computes every block's timing and data now and leaves only the end
// to the scheduled event.
void start_data(uint64_t start_ns) {
    const BoardSdData& card = board_sdcard_data();
    // The block size field is a power of two exponent: field 9 gives 512-byte blocks.
    const uint32_t host_block = 1u << ((sd.dctrl & BOARD_SDMMC_DCTRL_DBLOCKSIZE_MASK) >> BOARD_SDMMC_DCTRL_DBLOCKSIZE_SHIFT);
    const uint32_t total = sd.dlen;
    // Whole blocks only: DLEN 1536 with 512-byte blocks gives 3, and a remainder is never moved.
    const uint32_t blocks = host_block ? total / host_block : 0;
    const uint64_t clk = clock_ns(1);
    const uint64_t dtimeout_ns = clock_ns(sd.dtimer);
    sd.dpsm_active = true;
    sd.card_data_done = false;
    sd.data_to_host = (sd.dctrl & BOARD_SDMMC_DCTRL_DTDIR) != 0;
    sd.data_to_fifo = !(sd.idmactrl & BOARD_SDMMC_IDMACTRL_IDMAEN);
    // The buffer only grows, so it is reused across transfers.
    if(sd.data.size() < total) sd.data.resize(total);
    sd.data_valid = 0;
    sd.fifo_read = 0;
    // Example: 8 clocks at 25 MHz are 320 ns, a 4-bit bus makes 80 ns per byte, DDR makes 40.
    sd.byte_ns = clock_ns(8) / bus_width() / ((sd.clkcr & BOARD_SDMMC_CLKCR_DDR) ? 2 : 1);
    if(sd.byte_ns == 0) sd.byte_ns = 1;
    // A misaligned IDMA base ends the transfer at once with IDMATE and the card is never touched.
    if(!sd.data_to_fifo && (reinterpret_cast<uintptr_t>(sd.dma_base) & 3u)) {
        violation("IDMA base not word aligned");
        sd.data_end_flags = BOARD_SDMMC_STA_IDMATE;
        sd.data_end_ns = start_ns;
        sd.data_event = sim_kernel_schedule_irq_ns(start_ns, data_finished, nullptr, &kPartEvent);
        return;
    }
    if(!sd.data_to_host && sd.data_to_fifo) violation("write without the internal DMA (FIFO writes are not supported)");
    uint64_t t = start_ns;
    uint32_t flags = BOARD_SDMMC_STA_DATAEND | BOARD_SDMMC_STA_DBCKEND;
    // The card must have an active transfer in the same direction, and DLEN must hold at least one
    // whole block.
    const bool card_ready = card.active && card.to_host == sd.data_to_host && blocks > 0;
    if(!card_ready) {
        // Nothing comes (reads) or no CRC token comes back (writes).
        if(card.active != false && card.to_host != sd.data_to_host) violation("data direction differs from the card's");
        t += dtimeout_ns;
        flags = BOARD_SDMMC_STA_DTIMEOUT;
    } else if(!board_sdcard_data_ok(bus_state(), host_block)) {
        // A bus the card rejects costs one block's time after the first-block delay (reads) or two
        // clocks (writes), then DCRCFAIL.
        t += (sd.data_to_host ? card.first_block_delay_ns : 2 * clk) + block_clocks(host_block) * clk;
        flags = BOARD_SDMMC_STA_DCRCFAIL;
    } else if(sd.data_to_host) {
        t += card.first_block_delay_ns;
        // FIFO byte counting starts once the first-block delay has passed.
        sd.data_start_ns = t;
        for(uint32_t b = 0; b < blocks; b++) {
            uint8_t* dst = sd.data.data() + size_t(b) * host_block;
            bool got = false;
            // A fixed reply serves only block 0 and only if its size matches the host block size;
            // any further block times out.
            if(card.fixed) {
                got = b == 0 && card.fixed_data.size() == host_block;
                if(got) std::memcpy(dst, card.fixed_data.data(), host_block);
            } else {
                got = board_sdcard_read_block(dst);
            }
            if(!got) {
                t += dtimeout_ns;
                flags = BOARD_SDMMC_STA_DTIMEOUT;
                break;
            }
            // Each received block adds its own clocks plus a two-clock gap.
            t += block_clocks(host_block) * clk + 2 * clk;
            sd.data_valid += host_block;
        }
    } else {
        // Writes take each block from host memory at the start, passing the card the time that
        // block ends on the line.
        t += 2 * clk;
        const uint8_t* src = sd.dma_base;
        for(uint32_t b = 0; b < blocks; b++) {
            t += block_clocks(host_block) * clk;
            if(!board_sdcard_write_block(src + size_t(b) * host_block, t)) {
                t += dtimeout_ns;
                flags = BOARD_SDMMC_STA_DTIMEOUT;
                break;
            }
            // CRC token, then the card's programming busy.
            t += 8 * clk + board_sdcard_block_busy_ns();
            sd.data_valid += host_block;
        }
    }
    sd.data_end_flags = flags;
    sd.data_end_ns = t;
    sd.data_event = sim_kernel_schedule_irq_ns(t, data_finished, nullptr, &kPartEvent);
}

// Response registers change only on CMDREND or CCRCFAIL; for a short response RESP2 to RESP4 read
// 0.
void command_finished(void*) {
    sd.cmd_event = 0;
    sd.cpsm_active = false;
    sd.sta |= sd.pending_flag;
    if(sd.pending_flag & (BOARD_SDMMC_STA_CMDREND | BOARD_SDMMC_STA_CCRCFAIL)) {
        sd.respcmd = sd.reply.index;
        for(int i = 0; i < 4; i++) sd.resp[i] = sd.reply.long_response ? sd.reply.words[i] : (i == 0 ? sd.reply.words[0] : 0);
    }
    if(sd.pending_data) start_data(sim_kernel_now_ns());
    sd.pending_data = false;
    update_irq();
}

// A refused command changes nothing, not even CMDR or the command count. At 400 kHz a short
// response completes 48 + 8 + 48 clocks later: 120000 + 140000 = 260000 ns.
void send_command(uint32_t value) {
    if((sd.power & BOARD_SDMMC_POWER_PWRCTRL_MASK) != BOARD_SDMMC_POWER_PWRCTRL_ON) {
        violation("command while the controller is not powered");
        return;
    }
    if(sd.cpsm_active) {
        violation("command while the command path is active");
        return;
    }
    sd.cmdr = value;
    sd.commands++;
    const uint64_t now = sim_kernel_now_ns();
    const uint8_t index = value & BOARD_SDMMC_CMDR_CMDINDEX_MASK;
    const uint32_t wait = value & BOARD_SDMMC_CMDR_WAITRESP_MASK;
    const bool trans = (value & BOARD_SDMMC_CMDR_CMDTRANS) != 0;
    // CMDSTOP aborts a running data path before the card model sees the new command.
    if((value & BOARD_SDMMC_CMDR_CMDSTOP) && sd.dpsm_active) stop_data(BOARD_SDMMC_STA_DABORT, now);
    const uint64_t end_of_command = now + clock_ns(48);
    BoardSdReply reply;
    // Too early after power-on, the card model is never called and the default-constructed reply
    // is used.
    if(sd.first_command && now - sd.powered_at_ns < clock_ns(74)) {
        violation("first command less than 74 clocks after power-on");
    } else {
        reply = board_sdcard_command(index, sd.argr, end_of_command, bus_state());
    }
    sd.first_command = false;
    sd.reply = reply;
    uint64_t done = 0;
    if(wait == BOARD_SDMMC_CMDR_WAITRESP_NONE) {
        done = end_of_command + clock_ns(8);
        sd.pending_flag = BOARD_SDMMC_STA_CMDSENT;
    } else if(!reply.answered) {
        done = end_of_command + clock_ns(64);
        sd.pending_flag = BOARD_SDMMC_STA_CTIMEOUT;
    } else {
        const bool want_long = wait == BOARD_SDMMC_CMDR_WAITRESP_LONG;
        done = end_of_command + clock_ns(8 + (reply.long_response ? 136 : 48));
        if(want_long != reply.long_response)
            sd.pending_flag = BOARD_SDMMC_STA_CCRCFAIL; // the response ends where the host does not expect it
        else if(wait == BOARD_SDMMC_CMDR_WAITRESP_SHORT && reply.index == 63)
            sd.pending_flag = BOARD_SDMMC_STA_CCRCFAIL; // R3 carries no CRC
        else
            sd.pending_flag = BOARD_SDMMC_STA_CMDREND;
        // Busy time is only known when the card answered.
        sd.busy_end_ns = done + reply.busy_ns;
    }
    // A card that began a data phase for a command without CMDTRANS is recorded, unless a data
    // path is already running.
    const bool card_data = board_sdcard_data().active && reply.answered;
    if(trans) {
        sd.pending_data = true;
    } else if(card_data && !sd.dpsm_active) {
        violation("CMD" + std::to_string(index) + " starts a data transfer without CMDTRANS");
    }
    sd.cpsm_active = true;
    sd.cmd_event = sim_kernel_schedule_irq_ns(done, command_finished, nullptr, &kPartEvent);
}

// STA merges the stored flags with live ones recomputed on each read; the read itself can end a
// transfer through check_fifo's overrun check.
uint32_t status_now() {
    const uint64_t now = sim_kernel_now_ns();
    check_fifo(now);
    uint32_t s = sd.sta;
    if(sd.dpsm_active) s |= BOARD_SDMMC_STA_DPSMACT;
    if(sd.cpsm_active) s |= BOARD_SDMMC_STA_CPSMACT;
    const uint32_t level = sd.data_to_fifo ? fifo_level(now) : 0;
    if(level == 0) s |= BOARD_SDMMC_STA_RXFIFOE;
    if(level >= BOARD_SDMMC_FIFO_BYTES / 2) s |= BOARD_SDMMC_STA_RXFIFOHF;
    if(now < sd.busy_end_ns || board_sdcard_busy(now)) s |= BOARD_SDMMC_STA_BUSYD0;
    return s;
}

// Bytes are packed little-endian; a short last word leaves its upper bytes zero, e.g. 0x11, 0x22
// read as 0x2211.
uint32_t read_fifo() {
    const uint64_t now = sim_kernel_now_ns();
    check_fifo(now);
    const uint32_t level = sd.data_to_fifo ? fifo_level(now) : 0;
    if(level == 0) {
        violation("FIFO read while empty");
        return 0;
    }
    uint32_t word = 0;
    for(uint32_t i = 0; i < 4 && i < level; i++)
        word |= uint32_t(sd.data[sd.fifo_read++]) << (8 * i);
    return word;
}

} // namespace

void board_sdmmc_fw_write(uint32_t offset, uint32_t value) {
    const bool busy = sd.cpsm_active || sd.dpsm_active;
    switch(offset) {
    case BOARD_SDMMC_POWER: {
        const uint32_t was = sd.power & BOARD_SDMMC_POWER_PWRCTRL_MASK;
        sd.power = value;
        // Only the off-to-on transition restarts the 74-clock window; rewriting ON leaves it
        // alone.
        if((value & BOARD_SDMMC_POWER_PWRCTRL_MASK) == BOARD_SDMMC_POWER_PWRCTRL_ON &&
           was != BOARD_SDMMC_POWER_PWRCTRL_ON) {
            sd.powered_at_ns = sim_kernel_now_ns();
            sd.first_command = true;
        }
        break;
    }
    case BOARD_SDMMC_CLKCR:
        if(busy) violation("CLKCR written during a transfer");
        // A bad DDR setting is recorded but still stored and used.
        if((value & BOARD_SDMMC_CLKCR_DDR) &&
           ((value & BOARD_SDMMC_CLKCR_WIDBUS_MASK) == BOARD_SDMMC_CLKCR_WIDBUS_1 ||
            (value & BOARD_SDMMC_CLKCR_CLKDIV_MASK) == 0))
            violation("DDR needs a 4- or 8-bit bus and a clock divider");
        sd.clkcr = value;
        break;
    case BOARD_SDMMC_ARGR:
        sd.argr = value;
        break;
    case BOARD_SDMMC_CMDR:
        if(value & BOARD_SDMMC_CMDR_CPSMEN)
            send_command(value);
        else
            sd.cmdr = value;
        break;
    case BOARD_SDMMC_DTIMER:
        sd.dtimer = value;
        break;
    case BOARD_SDMMC_DLENR:
        if(sd.dpsm_active) violation("DLENR written during a transfer");
        sd.dlen = value & 0x1FFFFFFu;
        break;
    case BOARD_SDMMC_DCTRL:
        // FIFORST drops every received byte by moving the read index to the end; the bit itself is
        // not stored.
        if(value & BOARD_SDMMC_DCTRL_FIFORST) {
            sd.fifo_read = sd.data_valid;
            value &= ~BOARD_SDMMC_DCTRL_FIFORST;
        }
        // Only writing zero stops a running transfer; any other write during one is recorded and
        // stored anyway.
        if(sd.dpsm_active && !(value & BOARD_SDMMC_DCTRL_DTEN) && value == 0) {
            // Stopping the data path ends the transfer where it is.
            stop_data(0, sim_kernel_now_ns());
        } else if(sd.dpsm_active) {
            violation("DCTRL written during a transfer");
        }
        sd.dctrl = value;
        break;
    case BOARD_SDMMC_ICR:
        // Only static flags can be cleared; the interrupt line is not touched here.
        sd.sta &= ~(value & BOARD_SDMMC_STA_STATIC_FLAGS);
        break;
    case BOARD_SDMMC_MASKR:
        sd.mask = value;
        update_irq();
        break;
    case BOARD_SDMMC_IDMACTRLR:
        if(sd.dpsm_active && (value & BOARD_SDMMC_IDMACTRL_IDMAEN)) violation("IDMACTRLR written during a transfer");
        sd.idmactrl = value;
        break;
    case BOARD_SDMMC_IDMABSIZER:
        sd.idmabsize = value;
        break;
    default:
        violation("write to a read-only or unknown register 0x" + std::to_string(offset));
        break;
    }
}

uint32_t board_sdmmc_fw_read(uint32_t offset) {
    switch(offset) {
    case BOARD_SDMMC_POWER:
        return sd.power;
    case BOARD_SDMMC_CLKCR:
        return sd.clkcr;
    case BOARD_SDMMC_ARGR:
        return sd.argr;
    case BOARD_SDMMC_CMDR:
        return sd.cmdr;
    case BOARD_SDMMC_RESPCMDR:
        return sd.respcmd;
    case BOARD_SDMMC_RESP1:
    case BOARD_SDMMC_RESP2:
    case BOARD_SDMMC_RESP3:
    case BOARD_SDMMC_RESP4:
        // Response registers are one word apart, so RESP3 maps to index 2.
        return sd.resp[(offset - BOARD_SDMMC_RESP1) / 4];
    case BOARD_SDMMC_DTIMER:
        return sd.dtimer;
    case BOARD_SDMMC_DLENR:
        return sd.dlen;
    case BOARD_SDMMC_DCTRL:
        return sd.dctrl;
    case BOARD_SDMMC_DCNTR:
        // The counter shows the full DLEN while the data path is active and 0 otherwise; it does
        // not count down.
        return sd.dpsm_active ? sd.dlen : 0;
    case BOARD_SDMMC_STAR:
        return status_now();
    case BOARD_SDMMC_MASKR:
        return sd.mask;
    case BOARD_SDMMC_IDMACTRLR:
        return sd.idmactrl;
    case BOARD_SDMMC_IDMABSIZER:
        return sd.idmabsize;
    case BOARD_SDMMC_FIFOR:
        return read_fifo();
    default:
        return 0;
    }
}

// The pointer is host memory: writes read from it when the transfer starts, internal-DMA reads
// copy into it when it ends.
void board_sdmmc_fw_set_dma_base(void* base) {
    if(sd.dpsm_active) violation("IDMABASER written during a transfer");
    sd.dma_base = static_cast<uint8_t*>(base);
}

uint64_t board_sdmmc_card_clock_hz(void) {
    return card_clock_hz();
}

uint64_t board_sdmmc_violation_count(void) {
    return sd.violations;
}

const char* board_sdmmc_last_violation(void) {
    return sd.last_violation.c_str();
}

uint64_t board_sdmmc_command_count(void) {
    return sd.commands;
}

// Resets every register and statistic, then powers the card model on again.
void board_sdmmc_reset(void) {
    sd = Sdmmc{};
    board_sdcard_power_on();
}
