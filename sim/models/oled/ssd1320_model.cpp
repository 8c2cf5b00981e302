/*
 * Runs the SSD1320 model on the simulated board. attach puts the part on SPI1 behind its chip
 * select, watches the supply pin, drives FR and registers the panel. SPI bytes arrive through
 * on_byte or on_bytes and are split by the D/C level. Commands go to command_byte and execute;
 * display data goes through write_run or data_byte into RAM, with per-byte and per-row wire times
 * and a burst id for each write. While the display is on, kernel events mark each frame start:
 * evaluate_frame works out what each glass row showed at its scan time, and render turns grey
 * levels into RGB pixels and notifies the panel registry. writes_pending_, state_changed_ and
 * last_write_ns_ let a frame with nothing new be skipped.
 */
#include "models/oled/ssd1320_model.h"

#include <algorithm>
#include <cmath>

#include "models/board/board_gpio.h"
#include "models/board/board_spi.h"

namespace pendrix::oled {

namespace {
constexpr uint8_t kCsPin = 6; // PA6
constexpr uint8_t kDcPin = 4; // PC4
constexpr uint8_t kFrPin = 5; // PC5
constexpr uint8_t kSupplyPin = 0; // PC0
constexpr unsigned kComOfFirstGlassRow = 40;
} // namespace

// Every RAM-sized buffer holds 160 * 80 = 12800 entries. The grey table starts linear, as 0xBF
// would set it, and refresh_hz comes from the reset register values.
Ssd1320Model::Ssd1320Model()
    : ram_(kRamRows * kRamColumns, 0),
      old_ram_(kRamRows * kRamColumns, 0),
      byte_ns_(kRamRows * kRamColumns, 0),
      row_burst_(kRamRows, 0),
      row_prev_burst_(kRamRows, 0),
      row_first_ns_(kRamRows, 0),
      row_last_ns_(kRamRows, 0),
      shown_burst_(kGlassHeight, 0),
      levels_(kGlassWidth * kGlassHeight, 0) {
    for(int i = 0; i < 15; i++) gray_table_[i] = uint8_t(std::lround((i + 1) * 63.0 / 15.0));
    panel_.name = "back";
    panel_.width = kGlassWidth;
    panel_.height = kGlassHeight;
    panel_.pixels.assign(kGlassWidth * kGlassHeight, 0);
    panel_.refresh_hz = 1e9 / double(frame_period_ns());
}

Ssd1320Model::~Ssd1320Model() {
    detach();
}

// A second call returns early through attached_. FR is driven low until the display is turned on,
// matching the reset state with the display off.
void Ssd1320Model::attach() {
    if(attached_) return;
    attached_ = true;
    BoardSpiDevice device{on_byte, this, on_bytes};
    board_spi_attach(&board_spi1, &board_gpio_port_a, kCsPin, &device);
    board_gpio_watch(&board_gpio_port_c, kSupplyPin, on_supply, this);
    board_gpio_drive(&board_gpio_port_c, kFrPin, BoardGpioDriveLow);
    sim_panel_register(&panel_);
}

// Reverses attach. The scan stops first, and FR is then released rather than held low.
void Ssd1320Model::detach() {
    if(!attached_) return;
    attached_ = false;
    stop_scan();
    board_spi_attach(&board_spi1, &board_gpio_port_a, kCsPin, nullptr);
    board_gpio_watch(&board_gpio_port_c, kSupplyPin, nullptr, nullptr);
    board_gpio_drive(&board_gpio_port_c, kFrPin, BoardGpioDriveRelease);
    sim_panel_unregister(&panel_);
}

bool Ssd1320Model::supply_on() const {
    return board_gpio_level(&board_gpio_port_c, kSupplyPin);
}

// Worked example with the reset values: Fosc = 780 kHz, D = 1, K = 2 + 2 + 50 = 54, 160 lines.
// That gives 54 * 160 / 780e3 s, about 11,076,923 ns, or about 90.3 Hz. The result is rounded to
// the nearest nanosecond.
uint64_t Ssd1320Model::frame_period_ns() const {
    const double fosc = 780e3 + 55e3 * double(clock_ >> 4);
    const double divide = double((clock_ & 0x0F) + 1);
    const double k = double((precharge_ & 0x0F) + (precharge_ >> 4) + 50);
    return uint64_t(std::llround(divide * k * double(mux_ + 1) / fosc * 1e9));
}

// Each error is prefixed, kept in order and passed to the handler if one is set. The caller has
// already dropped the offending command or byte.
void Ssd1320Model::error(const std::string& text) {
    std::string line = "SSD1320: " + text;
    errors_.push_back(line);
    if(on_error_) on_error_(line);
}

// ---------------------------------------------------------------------------
// The serial interface
// ---------------------------------------------------------------------------
void Ssd1320Model::on_byte(void* context, uint8_t byte) {
    auto* self = static_cast<Ssd1320Model*>(context);
    // Runs before each byte, so a change to the firmware's SPI set-up between transfers is
    // reported before the byte is decoded. The byte's time is when the SPI model finished shifting
    // it.
    self->check_serial_once();
    self->byte(byte, board_gpio_level(&board_gpio_port_c, kDcPin), board_spi_byte_done_ns(&board_spi1));
}

void Ssd1320Model::on_bytes(void* context, const uint8_t* data, size_t size, uint64_t first_done_ns, uint64_t byte_ns) {
    auto* self = static_cast<Ssd1320Model*>(context);
    // D/C is sampled once for the whole block.
    const bool dc = board_gpio_level(&board_gpio_port_c, kDcPin);
    self->check_serial_once();
    size_t i = 0;
    // The fast path is used only with no trace (the trace needs every byte), no parameters
    // outstanding (those bytes would be parameters) and horizontal addressing. Otherwise each byte
    // goes through byte() at first_done_ns + i * byte_ns.
    if(dc && !self->trace_ && !self->awaiting_params_ && !self->vertical_) {
        // Display data in horizontal addressing: a row of the window at a time.
        while(i < size) {
            // in_burst_ stays set across calls until a command byte clears it, so back-to-back
            // data blocks count as one write.
            if(!self->in_burst_) {
                self->in_burst_ = true;
                self->burst_++;
            }
            // Each run stops at the window's last column, so write_run never crosses a row.
            // Example: window 0..79, col_ at 70, 30 bytes left: a run of 10 bytes, then 20 bytes
            // from column 0 of the next row.
            const size_t run = std::min<size_t>(size - i, size_t(self->col_end_ - self->col_) + 1);
            self->write_run(&data[i], run, first_done_ns + i * byte_ns, byte_ns);
            i += run;
        }
        return;
    }
    for(; i < size; i++) self->byte(data[i], dc, first_done_ns + i * byte_ns);
}

// `count` data bytes into the current row from the column pointer on, no further
// than the window's last column; the pointer moves on as for single bytes.
void Ssd1320Model::write_run(const uint8_t* data, size_t count, uint64_t first_ns, uint64_t byte_ns) {
    // Precondition: count >= 1 and col_ + count - 1 <= col_end_. On the first touch of a row in
    // this burst, the row's contents are saved to old_ram_ and its burst ids shift, so
    // evaluate_frame can still show the row as it was before this write.
    const unsigned r = row_;
    const size_t index = size_t(r) * kRamColumns + col_;
    if(row_burst_[r] != burst_) {
        std::copy_n(ram_.begin() + ptrdiff_t(r * kRamColumns), kRamColumns, old_ram_.begin() + ptrdiff_t(r * kRamColumns));
        row_prev_burst_[r] = row_burst_[r];
        row_burst_[r] = burst_;
        row_first_ns_[r] = first_ns;
    }
    std::copy_n(data, count, ram_.begin() + ptrdiff_t(index));
    for(size_t k = 0; k < count; k++) byte_ns_[index + k] = first_ns + k * byte_ns;
    const uint64_t last = first_ns + (count - 1) * byte_ns;
    row_last_ns_[r] = last;
    last_write_ns_ = last;
    writes_pending_ += count;
    data_bytes_ += count;
    // Steps to the last column written, then advances once as data_byte does: one more column, or
    // wrap to col_start_ and the next row, with row_end_ wrapping to row_start_.
    col_ = uint8_t(col_ + count - 1);
    if(col_ < col_end_) {
        col_++;
    } else {
        col_ = col_start_;
        row_ = row_ < row_end_ ? uint8_t(row_ + 1) : row_start_;
    }
}

void Ssd1320Model::check_serial() {
    BoardSpiConfig config = board_spi_fw_config(&board_spi1);
    uint32_t sck = board_spi_sck_hz(&board_spi1);
    // The part samples on the rising clock edge (modes 0 and 3), 8-bit words MSB first.
    if(config.mode != 0 && config.mode != 3) error("SPI mode " + std::to_string(config.mode) + " (needs mode 0 or 3)");
    if(config.data_width != 8 || config.lsb_first) error("SPI words are not 8-bit, most significant bit first");
    if(sck > kMaxSckHz) error("SPI clock " + std::to_string(sck) + " Hz above the part's 10 MHz");
}

void Ssd1320Model::check_serial_once() {
    BoardSpiConfig config = board_spi_fw_config(&board_spi1);
    // The key packs mode, word width, bit order and prescaler. check_serial therefore runs on the
    // first byte and again only when one of these changes.
    uint32_t key = uint32_t(config.mode) | uint32_t(config.data_width) << 8 | uint32_t(config.lsb_first) << 16 |
                   uint32_t(config.prescaler) << 17;
    if(!serial_checked_ || key != serial_key_) {
        serial_checked_ = true;
        serial_key_ = key;
        check_serial();
    }
}

void Ssd1320Model::byte(uint8_t value, bool data, uint64_t done_ns) {
    if(trace_) trace_(data, value);
    if(data)
        data_byte(value, done_ns);
    else
        command_byte(value);
}

void Ssd1320Model::data_byte(uint8_t value, uint64_t t) {
    // Data that arrives while a command waits for its parameters is dropped, and the command keeps
    // waiting.
    if(awaiting_params_) {
        error("display data while command 0x" + std::string(1, "0123456789ABCDEF"[command_ >> 4]) +
              std::string(1, "0123456789ABCDEF"[command_ & 15]) + " waits for its parameters");
        return;
    }
    // The first data byte after any command byte opens a new burst id. The RAM bookkeeping that
    // follows matches write_run for a single byte.
    if(!in_burst_) {
        in_burst_ = true;
        burst_++;
    }
    const unsigned r = row_;
    const size_t index = size_t(r) * kRamColumns + col_;
    if(row_burst_[r] != burst_) {
        std::copy_n(ram_.begin() + ptrdiff_t(r * kRamColumns), kRamColumns, old_ram_.begin() + ptrdiff_t(r * kRamColumns));
        row_prev_burst_[r] = row_burst_[r];
        row_burst_[r] = burst_;
        row_first_ns_[r] = t;
    }
    ram_[index] = value;
    byte_ns_[index] = t;
    row_last_ns_[r] = t;
    last_write_ns_ = t;
    writes_pending_++;
    data_bytes_++;

    // The address pointer walks the window and wraps inside it.
    if(!vertical_) {
        if(col_ < col_end_) {
            col_++;
        } else {
            col_ = col_start_;
            row_ = row_ < row_end_ ? uint8_t(row_ + 1) : row_start_;
        }
    } else {
        if(row_ < row_end_) {
            row_++;
        } else {
            row_ = row_start_;
            col_ = col_ < col_end_ ? uint8_t(col_ + 1) : col_start_;
        }
    }
}

// ---------------------------------------------------------------------------
// Supply, scan and FR
// ---------------------------------------------------------------------------
void Ssd1320Model::on_supply(void* context, bool level) {
    auto* self = static_cast<Ssd1320Model*>(context);
    // A rising supply only marks the state changed; render checks supply_on, so the picture
    // returns at the next evaluated frame. A falling supply blanks the panel at once.
    self->state_changed_ = true;
    if(!level) self->show_black_now();
}

void Ssd1320Model::start_scan() {
    // Does nothing while detached. have_frame_ is cleared so that the first frame event only
    // records its start time, because a frame is evaluated only between two starts.
    if(scanning_ || !attached_) return;
    scanning_ = true;
    have_frame_ = false;
    panel_.refresh_hz = 1e9 / double(frame_period_ns());
    frame_event_ = sim_kernel_schedule_irq_ns(sim_kernel_now_ns(), on_frame_start, this, nullptr);
}

void Ssd1320Model::stop_scan() {
    if(!scanning_) return;
    scanning_ = false;
    // The event ids are zeroed so a later start_scan or cancel never acts on events that have
    // already ended.
    if(frame_event_) sim_kernel_cancel(frame_event_);
    if(fall_event_) sim_kernel_cancel(fall_event_);
    frame_event_ = fall_event_ = 0;
    board_gpio_drive(&board_gpio_port_c, kFrPin, BoardGpioDriveLow);
}

void Ssd1320Model::on_fr_fall(void* context) {
    auto* self = static_cast<Ssd1320Model*>(context);
    self->fall_event_ = 0;
    board_gpio_drive(&board_gpio_port_c, kFrPin, BoardGpioDriveLow);
}

// Evaluates the frame that just ended, then starts the next one. FR goes high for one row period,
// and the next start is one frame period away using the current registers, so a new 0xD5 or 0xA8
// value takes effect from the next frame. At reset values the row period is about 11,076,923 /
// 160, which is 69,230 ns.
void Ssd1320Model::on_frame_start(void* context) {
    auto* self = static_cast<Ssd1320Model*>(context);
    self->frame_event_ = 0;
    if(!self->scanning_) return;
    const uint64_t now = sim_kernel_now_ns();
    if(self->have_frame_) self->evaluate_frame(self->frame_start_ns_, now);
    self->have_frame_ = true;
    self->frame_start_ns_ = now;
    const uint64_t period = self->frame_period_ns();
    const uint64_t row_period = period / (self->mux_ + 1u);
    board_gpio_drive(&board_gpio_port_c, kFrPin, BoardGpioDriveHigh);
    self->fall_event_ = sim_kernel_schedule_irq_ns(now + row_period, on_fr_fall, self, nullptr);
    self->frame_event_ = sim_kernel_schedule_irq_ns(now + period, on_frame_start, self, nullptr);
}

unsigned Ssd1320Model::ram_row_of_glass_row(unsigned y) const {
    unsigned com = com_remap_ ? (kGlassHeight - 1 - y) : y;
    return (com + kComOfFirstGlassRow + offset_ + start_line_) % kRamRows;
}

// The frame scanned from frame_start to frame_end: which picture each glass row
// showed, and whether a write was overtaken by the scan.
void Ssd1320Model::evaluate_frame(uint64_t frame_start, uint64_t frame_end) {
    refreshes_++;
    // Skipped when no byte was written, no other setting changed and no write reached into this
    // frame; refreshes_ still counts the frame.
    if(writes_pending_ == 0 && !state_changed_ && last_write_ns_ < frame_start) return;
    const uint64_t rows = mux_ + 1u;
    // The row period comes from the elapsed time actually measured, using integer division.
    const uint64_t row_period = (frame_end - frame_start) / rows;
    bool torn = false;
    bool new_frame = false;
    // Per write seen in this frame, bit 0: some row shown old, bit 1: some row new.
    std::vector<std::pair<uint64_t, unsigned>> burst_states;
    auto note_burst = [&](uint64_t burst, unsigned state) {
        for(auto& entry : burst_states)
            if(entry.first == burst) {
                entry.second |= state;
                return;
            }
        burst_states.emplace_back(burst, state);
    };
    std::vector<uint8_t> shown(kRamColumns);
    for(unsigned y = 0; y < kGlassHeight; y++) {
        uint8_t* out = &levels_[size_t(y) * kGlassWidth];
        // Glass rows at or beyond mux + 1 are not scanned and stay dark.
        if(y >= rows) {
            std::fill_n(out, kGlassWidth, 0);
            continue;
        }
        // Glass row y is read (y + 1) row periods after the frame start, the same timing FR marks
        // at the start of a frame.
        const uint64_t scan = frame_start + (y + 1) * row_period;
        const unsigned r = ram_row_of_glass_row(y);
        const size_t base = size_t(r) * kRamColumns;
        unsigned state;
        // There are three cases. The whole write into the row came after the scan (state 1, old
        // contents). It finished at or before the scan (state 2, new contents). Or it straddles
        // the scan (state 3), where each byte is taken old or new by its own wire time.
        if(row_first_ns_[r] > scan) {
            state = 1;
            std::copy_n(old_ram_.begin() + ptrdiff_t(base), kRamColumns, shown.begin());
        } else if(row_last_ns_[r] <= scan) {
            state = 2;
            std::copy_n(ram_.begin() + ptrdiff_t(base), kRamColumns, shown.begin());
        } else {
            state = 3; // the scan read the row while it was being written
            torn = true;
            for(unsigned c = 0; c < kRamColumns; c++)
                shown[c] = byte_ns_[base + c] <= scan ? ram_[base + c] : old_ram_[base + c];
        }
        if(row_burst_[r]) note_burst(row_burst_[r], state);
        // A row shown old displays the previous burst. When any glass row shows a different burst
        // than last frame, new_frame forces a notification even if the pixels are equal.
        const uint64_t shown_burst = state == 1 ? row_prev_burst_[r] : row_burst_[r];
        if(shown_burst != shown_burst_[y]) {
            shown_burst_[y] = shown_burst;
            new_frame = true;
        }
        for(unsigned x = 0; x < kGlassWidth; x++) {
            // By default glass column x shows segment 159 - x; with the remap it shows x. Each
            // byte holds two segments, the odd one in the high nibble: x = 0 by default reads the
            // high nibble of byte 79.
            const unsigned segment = seg_remap_ ? x : kGlassWidth - 1 - x;
            const uint8_t b = shown[segment / 2];
            out[x] = (segment & 1) ? uint8_t(b >> 4) : uint8_t(b & 0x0F);
        }
    }
    // A write can look clean on each row yet be torn across rows. If one row of a burst shows old
    // contents and another shows new, the OR for that burst reaches 3.
    for(const auto& entry : burst_states)
        if(entry.second == 3) torn = true; // one write shown partly old, partly new
    writes_pending_ = 0;
    state_changed_ = false;
    render(torn, new_frame);
}

void Ssd1320Model::render(bool torn, bool new_frame) {
    uint32_t lut[16];
    lut[0] = 0;
    for(int level = 1; level < 16; level++) {
        // Levels 1..15 drive at their table value out of 63, capped at 1, then take the 1/2.2
        // power into 0..255 on R, G and B. Example, linear table level 8: 34 / 63 = 0.540, which
        // gives 0.756 and 193.
        double drive = std::min(1.0, double(gray_table_[level - 1]) / 63.0);
        uint32_t v = uint32_t(std::lround(255.0 * std::pow(drive, 1.0 / 2.2)));
        lut[level] = v << 16 | v << 8 | v;
    }
    // What each grey level in RAM shows as, with inversion, all-on and power folded in.
    const bool lit = display_on_ && supply_on();
    uint32_t shown[16];
    for(unsigned level = 0; level < 16; level++) {
        // All-on overrides inversion, and inversion maps level L to 15 - L. With the display off
        // or the supply off, every level shows black.
        unsigned glass = entire_on_ ? 15u : (inverse_ ? 15u - level : level);
        shown[level] = lit ? lut[glass] : 0u;
    }
    bool changed = false;
    uint32_t* pixels = panel_.pixels.data();
    for(size_t i = 0; i < levels_.size(); i++) {
        const uint32_t rgb = shown[levels_[i]];
        changed |= pixels[i] != rgb;
        pixels[i] = rgb;
    }
    // The registry is told only when a pixel changed or a different write appeared on the glass;
    // the torn flag is passed along.
    if(changed || new_frame) sim_panel_changed(&panel_, sim_kernel_now_us(), torn);
}

void Ssd1320Model::show_black_now() {
    // Notifies only if some pixel was lit.
    bool changed = std::any_of(panel_.pixels.begin(), panel_.pixels.end(), [](uint32_t p) { return p != 0; });
    if(!changed) return;
    std::fill(panel_.pixels.begin(), panel_.pixels.end(), 0u);
    sim_panel_changed(&panel_, sim_kernel_now_us(), false);
}

} // namespace pendrix::oled
