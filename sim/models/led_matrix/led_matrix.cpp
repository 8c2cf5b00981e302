/*
 * Models the front LED matrix from the bytes the board streams to it and from the scan settings.
 * on_stream splits each OCTOSPI byte into four clocks, shifts the data bits into a 144-bit chain
 * and counts how many clocks the latch stays high; execute acts on each finished count as a
 * command. Data latches fill `write`; after 384 of them frame_complete copies it to `pending` and
 * schedules swap_frame, which moves it to `shown` at the start of the next scan cycle.
 * rebuild_picture combines `shown` with the scan DMA's row table, and update_panel turns that into
 * pixels for the panel. All of this state lives in the single global `model`, which
 * led_matrix_attach resets.
 */
#include "models/led_matrix/led_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel/sim_kernel.h"
#include "models/board/board_gpdma.h"
#include "models/board/board_gpio.h"
#include "models/board/board_octospi.h"
#include "models/board/board_spi2.h"
#include "models/board/board_tim.h"

namespace {

// The part's own timing: it runs on whatever the processor masks (the interrupts it
// raises go through the interrupt controller at their own priority).
const SimKernelIrq kPartEvent = {0, 0, true};

constexpr uint8_t kPowerPin = 12; // PB12
// 24 scan lines times 16 channels: 384 data latches make one frame.
constexpr unsigned kLatchesPerFrame = kLedMatrixScanLines * kLedMatrixChannels;
// Row-select bit that blanks every common line, whatever the other bits say.
constexpr uint8_t kRowsOff = 0x20;

using Memory = uint16_t[kLedMatrixChips][kLedMatrixScanLines][kLedMatrixChannels];

// All state of the chips, the scan synchronisation and the panel, in one instance shared by every
// callback.
struct Model {
    bool attached = false;
    bool powered = false;
    bool external_low = false;

    // The chain's shift registers: 144 bits, chip 0 in bits 0-15 of `low`.
    unsigned __int128 low = 0;
    // The last 16 bits of the chain: bits shifted out of the top of `low` enter here, and bits
    // shifted out of its top are lost.
    uint16_t high = 0; // chip 8
    // Counted within one stream only; on_stream executes any count left over and clears it when
    // the stream ends.
    uint32_t latch_clocks = 0; // clocks with the latch high so far
    // Set by a 14-clock command and cleared by the next command of 15 clocks or fewer, so it
    // enables only the command that directly follows.
    bool preactive = false;
    // Each chip's four configuration registers; bits 8-12 of register 1 hold the scan line count
    // minus one.
    uint16_t config[kLedMatrixChips][4] = {};
    bool enabled = false;

    // `write` is filled latch by latch, `pending` holds a complete frame until its swap event
    // fires, and `shown` is what the chips display.
    Memory write = {};
    Memory shown = {};
    Memory pending = {};
    // Runs from 0 to 383; it also resets to 0 on a vsync in mid-frame.
    uint32_t write_index = 0; // data latches of the frame being written
    bool write_torn = false; // the frame being written spans two streams or was damaged
    bool pending_torn = false;
    bool shown_torn = false;
    // 0 while no swap is scheduled.
    SimKernelEventId swap_event = 0;

    // Synchronisation with the scan: the update index at which the chips' scan line 0
    // falls, within one run of the scan timer.
    bool synced = false;
    // TIM5 update index (1 for the first update after the timer starts) and the timer's run id at
    // the last vsync; a restarted timer has another run id, so the sync no longer holds.
    uint64_t sync_update = 0;
    uint64_t sync_run = 0;

    uint64_t frames = 0;
    uint64_t torn_frames = 0;
    // Indexed by latch length; execute is only ever called with a count of at least one, so entry
    // 0 stays 0.
    uint64_t commands[16] = {};
    std::vector<std::string> violations;

    LedMatrixPicture picture;
    SimPanel panel;
};

Model model;

void violation(const std::string& text) {
    // Capped at 1000 entries, so a runaway stream cannot grow the list without bound.
    if(model.violations.size() < 1000) model.violations.push_back(text);
}

// Chip 8 is `high`; chip n below it is bits 16n to 16n+15 of `low`, so chip 2, for example, is
// bits 32-47.
uint16_t chip_word(unsigned chip) {
    if(chip == kLedMatrixChips - 1) return model.high;
    return static_cast<uint16_t>(model.low >> (16 * chip));
}

inline void shift_in(uint32_t bits, unsigned count) {
    // `count` is 1, 4 or 16 at every call here.
    model.high = static_cast<uint16_t>((model.high << count) | static_cast<uint16_t>(model.low >> (128 - count)));
    model.low = (model.low << count) | bits;
}

// Clears everything the chips hold, but keeps attachment, both power flags and the frame counters;
// command counts and violations are not touched either.
void power_up_state() {
    const bool attached = model.attached;
    const bool powered = model.powered;
    const bool external_low = model.external_low;
    const uint64_t frames = model.frames;
    const uint64_t torn = model.torn_frames;
    if(model.swap_event) sim_kernel_cancel(model.swap_event);
    model.swap_event = 0;
    model.low = 0;
    model.high = 0;
    model.latch_clocks = 0;
    model.preactive = false;
    std::memset(model.config, 0, sizeof(model.config));
    model.enabled = false;
    std::memset(model.write, 0, sizeof(model.write));
    std::memset(model.shown, 0, sizeof(model.shown));
    std::memset(model.pending, 0, sizeof(model.pending));
    model.write_index = 0;
    model.write_torn = model.pending_torn = model.shown_torn = false;
    model.synced = false;
    model.attached = attached;
    model.powered = powered;
    model.external_low = external_low;
    model.frames = frames;
    model.torn_frames = torn;
}

// --- The scan ---------------------------------------------------------------------

bool pin_is_alternate(BoardGpioPort* port, uint8_t pin) {
    return board_gpio_fw_get_mode(port, pin) == BoardGpioModeAlternate;
}

// The scan DMA channel (serving TIM5's update request) and its row table.
int scan_dma_channel() {
    // Takes the first enabled channel serving TIM5's update request; returns -1 if none is
    // enabled.
    for(uint8_t ch = 0; ch < BOARD_GPDMA_CHANNELS; ch++) {
        const BoardGpdmaChannelConfig* c = board_gpdma_config(ch);
        if(c->request == BoardGpdmaRequestTim5Update && board_gpdma_fw_is_enabled(ch)) return ch;
    }
    return -1;
}

// True when TIM5, TIM8, the row latch, SPI2 and the scan DMA together produce scan
// lines with a grayscale clock burst and a row-select byte each.
bool scan_runs(std::string* why) {
    const BoardTimConfig t5 = board_tim_config(&board_tim5);
    // Each test writes its reason through `why` and returns false via the comma operator, so the
    // first failing condition is the one reported.
    if(!board_tim_fw_counter_enabled(&board_tim5)) return *why = "scan timer stopped", false;
    if(t5.trgo != BoardTimTrgoUpdate) return *why = "scan timer gives no trigger per line", false;
    const BoardTimConfig t8 = board_tim_config(&board_tim8);
    const BoardTimChannelConfig g = board_tim_channel(&board_tim8, 4);
    if(t8.slave_mode != BoardTimSlaveTrigger || t8.trigger_source != &board_tim5 || !t8.one_pulse)
        return *why = "grayscale clock not started by the scan timer", false;
    if(!t8.main_output_enable || !g.complementary_output_enable || g.mode != BoardTimOcPwm1 || g.compare == 0 ||
       g.compare > t8.auto_reload || !pin_is_alternate(&board_gpio_port_b, 2))
        return *why = "no grayscale clock on PB2", false;
    // The burst lasts the repetition count plus one TIM8 periods; for example, repetition 3 with a
    // 4000 ns period gives 16000 ns, which must fit within one TIM5 period.
    const uint64_t burst_ns = (static_cast<uint64_t>(t8.repetition) + 1) * board_tim_period_ns(&board_tim8);
    if(burst_ns > board_tim_period_ns(&board_tim5)) return *why = "grayscale burst longer than a scan line", false;
    const BoardTimChannelConfig latch = board_tim_channel(&board_tim5, 2);
    if(latch.mode != BoardTimOcPwm1 || !latch.output_enable || latch.compare == 0 ||
       latch.compare > t5.auto_reload || !pin_is_alternate(&board_gpio_port_a, 1))
        return *why = "no row latch pulse on PA1", false;
    if(!board_spi2_fw_is_enabled()) return *why = "SPI2 disabled", false;
    const BoardSpi2Config spi = board_spi2_config();
    if(!spi.master || !spi.tx_dma || spi.data_width != 8 || (spi.mode != 0 && spi.mode != 3) ||
       !pin_is_alternate(&board_gpio_port_b, 13) || !pin_is_alternate(&board_gpio_port_c, 1))
        return *why = "SPI2 does not shift bytes into the row registers", false;
    const int ch = scan_dma_channel();
    if(ch < 0) return *why = "no scan DMA", false;
    const BoardGpdmaChannelConfig* dma = board_gpdma_config(static_cast<uint8_t>(ch));
    // The table must hold exactly one byte per scan line, which the modulo-24 index in
    // rebuild_picture relies on.
    if(dma->destination != BoardGpdmaTargetSpi2Tx || !dma->circular || !dma->source ||
       dma->length != kLedMatrixScanLines || !t5.update_dma)
        return *why = "scan DMA does not repeat 24 row bytes into SPI2", false;
    return true;
}

uint8_t reverse_bits(uint8_t b) {
    // Swaps nibbles, then bit pairs, then single bits, so 0x01 becomes 0x80.
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Common lines lit by a row-select byte (bit mask of the 24 lines).
uint32_t decode_rows(uint8_t b) {
    if(b & kRowsOff) return 0;
    const unsigned address = ((b >> 4) & 1) | (((b >> 3) & 1) << 1) | (((b >> 2) & 1) << 2);
    uint32_t lines = 0;
    if(b & 0x01) lines |= 1u << address;
    if(b & 0x02) lines |= 1u << (8 + address);
    if(b & 0x40) lines |= 1u << (16 + address);
    return lines;
}

bool synced_now() {
    // The sync holds only while TIM5 still counts in the same run in which the vsync arrived.
    return model.synced && model.sync_run == board_tim_run_id(&board_tim5) &&
           board_tim_fw_counter_enabled(&board_tim5);
}

// Linear light to the display encoding of a picture (about sRGB), by a table of
// 4096 steps (finer than an 8-bit picture tells apart, except at the darkest end).
struct Encoding {
    uint8_t level[4096];
    Encoding() {
        for(uint32_t i = 0; i < 4096; i++)
            level[i] = static_cast<uint8_t>(std::lround(255.0 * std::pow((i * 16 + 8) / 65535.0, 1.0 / 2.2)));
        // Pins both ends, so full black and full white map exactly.
        level[0] = 0;
        level[4095] = 255;
    }
};

inline uint32_t to_8bit(uint32_t pwm) {
    static const Encoding encoding;
    // Uses the top 12 bits of the PWM value; any nonzero value gives at least 1, so a lit LED
    // never shows as black.
    return pwm ? std::max<uint32_t>(encoding.level[pwm >> 4], 1) : 0;
}

// The data bits of four stream bytes (even positions; byte 0 first, its bit 6 the
// first clock) as a 16-bit word.
inline uint32_t word_of(uint32_t chunk) {
    // Keeps the data bits at even positions, then halves the gaps at each step until the 16 data
    // bits sit packed in the low half, each byte's first clock as its nibble's top bit.
    uint32_t x = chunk & 0x55555555u;
    x = (x | (x >> 1)) & 0x33333333u;
    x = (x | (x >> 2)) & 0x0F0F0F0Fu;
    x = (x | (x >> 4)) & 0x00FF00FFu;
    x = (x | (x >> 8)) & 0x0000FFFFu;
    // x holds the nibbles of bytes 0..3 from its low end: byte 0 goes first.
    return (x & 0xF) << 12 | (x & 0xF0) << 4 | (x >> 4 & 0xF0) | x >> 12;
}

// The data bits of a stream byte (even positions, first clock at bit 6) as a nibble.
struct DataNibbles {
    uint8_t of[256];
    DataNibbles() {
        for(uint32_t b = 0; b < 256; b++)
            of[b] = static_cast<uint8_t>(((b >> 3) & 8) | ((b >> 2) & 4) | ((b >> 1) & 2) | (b & 1));
    }
};
const DataNibbles data_nibbles;

void rebuild_picture() {
    LedMatrixPicture& p = model.picture;
    // Status checks run in order, and the first one that fails decides the status; the PWM values
    // stay zero unless the picture is shown.
    std::memset(p.pwm, 0, sizeof(p.pwm));
    p.torn = false;
    std::string why;
    if(!model.powered) {
        p.status = LedMatrixStatus::Off;
    } else if(!model.enabled) {
        p.status = LedMatrixStatus::Disabled;
    } else if(!scan_runs(&why)) {
        p.status = LedMatrixStatus::NoScan;
    } else if(!synced_now()) {
        p.status = LedMatrixStatus::NoVsync;
    } else {
        uint64_t first = 0;
        board_tim5_scan_dma_first_update(&first);
        const BoardGpdmaChannelConfig* dma = board_gpdma_config(static_cast<uint8_t>(scan_dma_channel()));
        const bool lsb_first = board_spi2_config().lsb_first;
        bool any = false;
        for(unsigned k = 0; k < kLedMatrixScanLines; k++) {
            // Chip line k falls at update sync + k (+ 24 j); the 595 then shows the byte
            // moved at the update before it.
            const uint64_t update = model.sync_update + k + kLedMatrixScanLines * (first / kLedMatrixScanLines + 2);
            const uint64_t index = (update - 1 - first) % kLedMatrixScanLines;
            uint8_t byte = dma->source[index];
            if(lsb_first) byte = reverse_bits(byte);
            const uint32_t lines = decode_rows(byte);
            if(!lines) continue;
            any = true;
            for(unsigned line = 0; line < kLedMatrixScanLines; line++) {
                if(!(lines & (1u << line))) continue;
                for(unsigned chip = 0; chip < kLedMatrixChips; chip++) {
                    // The chain order is reversed: chip 0 is word 8, which is red in third 2, so
                    // it lands in columns 0-23; pwm index 2 - colour stores red first.
                    const unsigned word = kLedMatrixChips - 1 - chip;
                    const unsigned colour = word % 3; // 0 blue, 1 green, 2 red
                    const unsigned x = line + 24 * (2 - word / 3);
                    for(unsigned c = 0; c < kLedMatrixChannels; c++) {
                        const unsigned y = c < 8 ? 15 - c : c - 8;
                        uint16_t& out = p.pwm[y][x][2 - colour];
                        // When several scan lines select the same common line, their values add up
                        // in one pixel and saturate at 0xFFFF.
                        const uint32_t sum = out + model.shown[chip][k][c];
                        out = static_cast<uint16_t>(sum > 0xFFFF ? 0xFFFF : sum);
                    }
                }
            }
        }
        // Reached with every row byte blank: the scan runs but lights nothing.
        p.status = any ? LedMatrixStatus::Shown : LedMatrixStatus::OutputDisabled;
        p.torn = any && model.shown_torn;
    }
}

// Rebuilds the picture; tells the panel's observers when it changed (or always,
// for a new frame).
void update_panel(bool new_frame, bool torn) {
    rebuild_picture();
    // Scratch buffer reused across calls; after the swap below it holds the panel's previous
    // pixels.
    static std::vector<uint32_t> pixels;
    pixels.resize(kLedMatrixWidth * kLedMatrixHeight);
    for(unsigned y = 0; y < kLedMatrixHeight; y++)
        for(unsigned x = 0; x < kLedMatrixWidth; x++) {
            const auto& px = model.picture.pwm[y][x];
            // Packs each pixel as 0xRRGGBB, since pwm index 0 is red.
            pixels[y * kLedMatrixWidth + x] = to_8bit(px[0]) << 16 | to_8bit(px[1]) << 8 | to_8bit(px[2]);
        }
    const bool changed = pixels != model.panel.pixels;
    // Observers are told only on a change, or on every new frame even when the pixels match.
    if(!changed && !new_frame) return;
    model.panel.pixels.swap(pixels);
    sim_panel_changed(&model.panel, sim_kernel_now_us(), torn);
}

// --- The chips --------------------------------------------------------------------

void swap_frame(void*) {
    model.swap_event = 0;
    std::memcpy(model.shown, model.pending, sizeof(model.shown));
    model.shown_torn = model.pending_torn;
    // Counted even when the frame is not visible, whereas the torn flag reaches the panel only
    // while it is visible.
    model.frames++;
    if(model.shown_torn) model.torn_frames++;
    const bool visible = model.enabled && synced_now();
    update_panel(true, model.shown_torn && visible);
}

void frame_complete(uint64_t time_ns) {
    std::memcpy(model.pending, model.write, sizeof(model.pending));
    model.pending_torn = model.write_torn;
    model.write_torn = false;
    if(model.swap_event) {
        // A frame already waiting is replaced before it was shown.
        sim_kernel_cancel(model.swap_event);
        model.swap_event = 0;
    }
    // Shown from the start of the chips' next scan cycle.
    uint64_t at = time_ns;
    if(synced_now()) {
        const uint64_t period = board_tim_period_ns(&board_tim5);
        const uint64_t started = board_tim_started_ns(&board_tim5);
        // u is the index of the first update after time_ns, on the same 1-based count as
        // sync_update.
        uint64_t u = time_ns < started ? 1 : (time_ns - started) / period + 1;
        if(u < model.sync_update) u = model.sync_update;
        // Rounds u up to the next index congruent to sync_update modulo 24, which is the start of
        // a chip scan cycle. Example: sync_update 5 and u 12 gives (12 - 5) % 24 = 7, so u becomes
        // 12 + 17 = 29. Without sync the frame is swapped in at once.
        u += (kLedMatrixScanLines - (u - model.sync_update) % kLedMatrixScanLines) % kLedMatrixScanLines;
        at = started + u * period;
    }
    model.swap_event = sim_kernel_schedule_irq_ns(at, swap_frame, nullptr, &kPartEvent);
}

void execute(uint32_t clocks, uint64_t time_ns) {
    if(clocks > 15) {
        // An overlong latch is neither counted nor executed, but it still clears preactive.
        violation("latch held high for " + std::to_string(clocks) + " clocks: no such command");
        model.preactive = false;
        return;
    }
    model.commands[clocks]++;
    const bool after_preactive = model.preactive;
    model.preactive = false;
    switch(clocks) {
    case 1: // data latch
        if(!model.enabled) return violation("data latched while the chips are not enabled");
        for(unsigned chip = 0; chip < kLedMatrixChips; chip++)
            model.write[chip][model.write_index / kLedMatrixChannels][model.write_index % kLedMatrixChannels] =
                chip_word(chip);
        if(++model.write_index == kLatchesPerFrame) {
            model.write_index = 0;
            frame_complete(time_ns);
        }
        return;
    case 3: { // vsync
        if(!model.enabled) return violation("vsync while the chips are not enabled");
        if(model.write_index != 0) {
            violation("vsync in the middle of a frame (" + std::to_string(model.write_index) + " latches)");
            // The partial frame is dropped: the next data latch starts a new frame.
            model.write_index = 0;
            model.write_torn = false;
        }
        if(!board_tim_fw_counter_enabled(&board_tim5)) {
            model.synced = false;
            return;
        }
        const uint64_t started = board_tim_started_ns(&board_tim5);
        const uint64_t period = board_tim_period_ns(&board_tim5);
        model.synced = true;
        model.sync_run = board_tim_run_id(&board_tim5);
        model.sync_update = time_ns < started ? 1 : (time_ns - started) / period + 1;
        return;
    }
    case 4:
    case 6:
    case 8:
    case 10: {
        // Lengths 4, 6, 8 and 10 select registers 0 to 3.
        const unsigned reg = (clocks - 4) / 2;
        if(!after_preactive)
            return violation("configuration register " + std::to_string(reg + 1) + " written without preactive");
        for(unsigned chip = 0; chip < kLedMatrixChips; chip++) model.config[chip][reg] = chip_word(chip);
        return;
    }
    case 12:
        if(!after_preactive) return violation("output enabled without preactive");
        for(unsigned chip = 0; chip < kLedMatrixChips; chip++) {
            // Example: register 1 = 0x1700 gives 0x17 + 1 = 24 lines. A single mismatched chip
            // refuses the enable and leaves `enabled` as it was.
            const unsigned lines = ((model.config[chip][0] >> 8) & 0x1F) + 1;
            if(lines != kLedMatrixScanLines) {
                violation("chips configured for " + std::to_string(lines) + " scan lines, the board scans 24");
                return;
            }
        }
        model.enabled = true;
        return;
    case 13:
        if(!after_preactive) return violation("output disabled without preactive");
        model.enabled = false;
        return;
    case 14:
        model.preactive = true;
        return;
    case 2:
        return violation("debug configuration write: not used on this board");
    case 5:
    case 7:
    case 9:
    case 11:
        return violation("register read: the chain's output is not connected");
    case 15:
        return violation("memory self-test command: not used on this board");
    default:
        return;
    }
}

void on_stream(void*, const uint8_t* bytes, size_t size, uint64_t start_ns, uint64_t byte_ns, uint8_t data_lines,
               bool damaged) {
    if(!model.powered) return;
    if(data_lines != 2) return violation("stream on " + std::to_string(data_lines) + " data lines, the chain has 2");
    if(!pin_is_alternate(&board_gpio_port_b, 0) || !pin_is_alternate(&board_gpio_port_b, 1) ||
       !pin_is_alternate(&board_gpio_port_b, 10))
        return violation("OCTOSPI pins PB0, PB1, PB10 not connected to the peripheral");
    const bool was_enabled = model.enabled;
    // A frame continued from an earlier stream spans two streams, so it is marked torn.
    if(model.write_index != 0) model.write_torn = true;
    if(damaged) model.write_torn = true;
    // Each byte carries four clocks: the latch in the odd bit and the data in the even bit, the
    // top pair first.
    const uint64_t clock_ns = byte_ns / 4;
    for(size_t i = 0; i < size; i++) {
        // Whole words without a latch clock move the chain 16 bits at once.
        while(model.latch_clocks == 0 && i + 4 <= size) {
            uint32_t chunk;
            std::memcpy(&chunk, bytes + i, 4);
            if(chunk & 0xAAAAAAAAu) break;
            shift_in(word_of(chunk), 16);
            i += 4;
        }
        if(i >= size) break;
        const uint8_t b = bytes[i];
        const uint32_t latch = (b >> 1) & 0x55;
        if(latch == 0) {
            // No latch in this byte: at most one command (a latch that fell before it).
            if(model.latch_clocks) {
                execute(model.latch_clocks, start_ns + i * byte_ns);
                model.latch_clocks = 0;
            }
            shift_in(data_nibbles.of[b], 4);
            continue;
        }
        for(unsigned c = 0; c < 4; c++) {
            const bool le = (b >> (7 - 2 * c)) & 1;
            const uint32_t data = (b >> (6 - 2 * c)) & 1;
            // A latch run ends at the first clock whose latch is low; the command is executed
            // before that clock's data bit shifts in, and it is timed at that clock.
            if(!le && model.latch_clocks) {
                execute(model.latch_clocks, start_ns + i * byte_ns + c * clock_ns);
                model.latch_clocks = 0;
            }
            shift_in(data, 1);
            // Clocks with the latch high shift their data bit in as well.
            if(le) model.latch_clocks++;
        }
    }
    // The lines fall when the stream ends.
    if(model.latch_clocks) {
        execute(model.latch_clocks, start_ns + size * byte_ns);
        model.latch_clocks = 0;
    }
    // A frame still incomplete at the end of the stream will be finished by a later one, so it is
    // torn.
    if(model.write_index != 0) model.write_torn = true;
    // Frame swaps refresh the panel themselves; here the panel is refreshed only on an enable
    // change or a damaged stream.
    if(model.enabled != was_enabled || damaged) update_panel(false, false);
}

void power_changed(void*, bool level) {
    // Repeated levels are ignored; a rise and a fall both clear the chips' state.
    if(level == model.powered) return;
    model.powered = level;
    power_up_state();
    update_panel(false, false);
}

void scan_changed(void*) {
    update_panel(false, false);
}

} // namespace

const char* led_matrix_status_name(LedMatrixStatus status) {
    switch(status) {
    case LedMatrixStatus::Off:
        return "off";
    case LedMatrixStatus::Disabled:
        return "disabled";
    case LedMatrixStatus::NoScan:
        return "no scan";
    case LedMatrixStatus::NoVsync:
        return "no vsync";
    case LedMatrixStatus::OutputDisabled:
        return "output disabled";
    case LedMatrixStatus::Shown:
        return "shown";
    }
    return "?";
}

void led_matrix_attach() {
    // Resets the whole model, counters and violations included.
    model = Model();
    model.attached = true;
    model.panel.name = "front";
    model.panel.width = kLedMatrixWidth;
    model.panel.height = kLedMatrixHeight;
    model.panel.refresh_hz = 1e9 / (kLedMatrixScanLines * 18000.0);
    model.panel.pixels.assign(kLedMatrixWidth * kLedMatrixHeight, 0);
    static const BoardOctospiDevice device = {on_stream, nullptr};
    board_octospi_attach(&device);
    board_gpio_watch(&board_gpio_port_b, kPowerPin, power_changed, nullptr);
    board_tim_watch(&board_tim5, scan_changed, nullptr);
    // Reads the pin's level now, so a board that is already powered counts as powered at attach.
    model.powered = board_gpio_level(&board_gpio_port_b, kPowerPin);
    sim_panel_register(&model.panel);
}

void led_matrix_detach() {
    // A second detach does nothing.
    if(!model.attached) return;
    board_octospi_attach(nullptr);
    board_gpio_watch(&board_gpio_port_b, kPowerPin, nullptr, nullptr);
    board_tim_watch(&board_tim5, nullptr, nullptr);
    sim_panel_unregister(&model.panel);
    model.attached = false;
}

const LedMatrixPicture& led_matrix_picture() {
    // Rebuilt on every call, so the result follows the current timer and DMA settings.
    rebuild_picture();
    return model.picture;
}

uint64_t led_matrix_frames() {
    return model.frames;
}

uint64_t led_matrix_torn_frames() {
    return model.torn_frames;
}

uint64_t led_matrix_command_count(unsigned latch_clocks) {
    // Latch lengths of 16 or more return 0.
    return latch_clocks < 16 ? model.commands[latch_clocks] : 0;
}

const std::vector<std::string>& led_matrix_violations() {
    return model.violations;
}

SimPanel* led_matrix_panel() {
    return &model.panel;
}

void led_matrix_pull_power_low(bool low) {
    model.external_low = low;
    board_gpio_drive(&board_gpio_port_b, kPowerPin, low ? BoardGpioDriveLow : BoardGpioDriveRelease);
}
