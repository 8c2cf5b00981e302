#pragma once
// Model of the back display: an SSD1320 OLED controller on SPI1 (chip select PA6,
// data/command PC4: low for commands, high for display RAM data), its FR output on
// PC5, and a 160 x 80 glass whose high-voltage supply is switched by PC0.
//
// The controller decodes the byte stream as the part does: a command byte, then the
// command's parameter bytes (also sent with D/C low); data bytes go into the display
// RAM (GDDRAM: 160 rows of 80 bytes, two 4-bit pixels a byte, the even segment in
// the low nibble) at the address pointer, which walks the column and row window set
// by 0x21 / 0x22 in the addressing mode of 0x20 and wraps inside the window.
//
// Refresh: while the display is on, the controller scans the glass frame after frame;
// while it is off (0xAE, sleep) it does not scan and FR stays low.
// The frame period follows from the oscillator and divide ratio (0xD5), the
// pre-charge phases (0xD9) and the multiplex ratio (0xA8):
//     frame = D * K * (mux + 1) / Fosc, D = (D5 & 0x0F) + 1,
//     K = phase 1 + phase 2 + 50 clocks, Fosc = 780 kHz + 55 kHz * (D5 >> 4)
// (D5 22 with D9 42 and 80 lines gives 66 Hz). FR rises at the start of each frame
// and stays high for one row period; glass row y shows the RAM row as it is
// (y + 1) row periods after FR. A data write that a frame's scan overtakes (some rows
// or bytes of the same write shown old, others new) makes that frame torn.
//
// The glass: rows are wired to COM40..COM119 and segments in reverse, so that offset
// 0x78, start line 0, remap 0xA1 and COM scan 0xC0 show RAM rows 0..79 upright: glass
// row y shows RAM row (y + offset + start line + 40) mod 160 (0xC8: 79 - y), glass
// column x shows segment x (0xA0: 159 - x). Glass rows beyond the multiplex ratio stay
// dark. A pixel of grey level L >= 1 is driven at the grey-scale table's level (0xBE;
// 0xBF a linear table), out of 63; the picture is rendered white on black with
// the eye's response (a 1/2.2 power).
//
// Strict where the part is: an unknown command, parameters out of the command's range
// (a column or row window outside the RAM or reversed, a multiplex ratio below 16),
// data while a command still waits for its parameters, commands other than 0xFD while
// the command lock is set, and a serial set-up the part cannot follow (clock above
// 10 MHz, not sampling on the rising edge, not 8-bit MSB first) are errors; the part
// would misread them, the model records the error and ignores the command or byte.
//
// Kinder than the part:
//  - Contrast (0x81) is kept and reported but not rendered: the picture shows the
//    grey levels at full scale so that a person can read it.
//  - Commands take effect when the firmware writes the byte, not when it has been
//    shifted out (the data bytes carry their wire time for the tearing check).
//  - The pre-charge, VCOMH, current reference and 0xD8 settings are stored, not
//    checked against the glass's electrical needs; the glass shows the picture as
//    soon as the supply is on and the display is on.
//  - The controller's logic supply is on from board power-on, with the part's reset
//    state (display off, mux 160 lines, offset 0, contrast 0x7F, linear grey table).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/sim_kernel.h"
#include "panel/sim_panel.h"

namespace pendrix::oled {

constexpr unsigned kGlassWidth = 160;
constexpr unsigned kGlassHeight = 80;
constexpr unsigned kRamRows = 160;
constexpr unsigned kRamColumns = 80; // bytes a row
constexpr uint32_t kMaxSckHz = 10000000;

class Ssd1320Model {
public:
    Ssd1320Model();
    ~Ssd1320Model();
    Ssd1320Model(const Ssd1320Model&) = delete;
    Ssd1320Model& operator=(const Ssd1320Model&) = delete;

    // Puts the model on the board (after board_power_on) and registers its panel.
    void attach();
    void detach();

    // What a person sees; also in the panel registry under "back".
    const SimPanel& panel() const { return panel_; }
    // Grey levels (0..15) of the glass as last shown, row by row, before the grey
    // table: what the firmware's frame should come back as.
    const std::vector<uint8_t>& glass_levels() const { return levels_; }

    uint8_t ram(unsigned row, unsigned column) const { return ram_[row * kRamColumns + column]; }
    uint8_t contrast() const { return contrast_; }
    bool display_on() const { return display_on_; }
    bool supply_on() const;
    uint64_t frame_period_ns() const;
    uint64_t refreshes() const { return refreshes_; }
    uint64_t commands() const { return commands_; }
    uint64_t data_bytes() const { return data_bytes_; }

    // Everything the part would not accept, one line each, in order.
    const std::vector<std::string>& errors() const { return errors_; }
    void set_error_handler(std::function<void(const std::string&)> handler) { on_error_ = std::move(handler); }
    // Every byte the controller receives, with its D/C level (true: display data), as
    // a logic analyser on the bus would show it.
    void set_trace(std::function<void(bool data, uint8_t byte)> trace) { trace_ = std::move(trace); }

private:
    static void on_byte(void* context, uint8_t byte);
    static void on_bytes(void* context, const uint8_t* data, size_t size, uint64_t first_done_ns, uint64_t byte_ns);
    static void on_supply(void* context, bool level);
    static void on_frame_start(void* context);
    static void on_fr_fall(void* context);

    void byte(uint8_t value, bool data, uint64_t done_ns);
    void check_serial_once();
    void command_byte(uint8_t value);
    void execute();
    void data_byte(uint8_t value, uint64_t done_ns);
    void write_run(const uint8_t* data, size_t count, uint64_t first_ns, uint64_t byte_ns);
    void error(const std::string& text);
    void check_serial();
    void start_scan();
    void stop_scan();
    void evaluate_frame(uint64_t frame_start_ns, uint64_t frame_end_ns);
    void render(bool torn, bool new_frame);
    void show_black_now();
    unsigned ram_row_of_glass_row(unsigned y) const;

    SimPanel panel_;
    std::vector<uint8_t> ram_; // kRamRows * kRamColumns
    std::vector<uint8_t> old_ram_; // each row before the newest write into it
    std::vector<uint64_t> byte_ns_; // wire time of each RAM byte's newest write
    std::vector<uint64_t> row_burst_; // the write (burst) that last touched a row
    std::vector<uint64_t> row_prev_burst_; // the one before it
    std::vector<uint64_t> row_first_ns_;
    std::vector<uint64_t> row_last_ns_;
    std::vector<uint64_t> shown_burst_; // per glass row, the write it showed last frame
    std::vector<uint8_t> levels_; // kGlassWidth * kGlassHeight

    // Decoder state.
    uint8_t command_ = 0;
    std::vector<uint8_t> params_;
    size_t params_needed_ = 0;
    bool awaiting_params_ = false;
    uint64_t burst_ = 0; // id of the current data write; 0 before any
    bool in_burst_ = false;
    bool serial_checked_ = false;
    uint32_t serial_key_ = 0;

    // Registers.
    uint8_t col_start_ = 0, col_end_ = 79, row_start_ = 0, row_end_ = 159;
    uint8_t col_ = 0, row_ = 0;
    bool vertical_ = false;
    uint8_t contrast_ = 0x7F;
    bool display_on_ = false;
    bool seg_remap_ = false;
    bool com_remap_ = false;
    uint8_t start_line_ = 0;
    uint8_t offset_ = 0;
    uint8_t mux_ = 159;
    bool entire_on_ = false;
    bool inverse_ = false;
    uint8_t clock_ = 0x00;
    uint8_t precharge_ = 0x22;
    uint8_t precharge_voltage_ = 0x1E;
    uint8_t vcomh_ = 0x20;
    uint8_t iref_ = 0x00;
    uint8_t d8_[3] = {0, 0, 0};
    uint8_t com_pins_ = 0x12;
    bool locked_ = false;
    uint8_t gray_table_[15];

    // Scan.
    bool attached_ = false;
    bool scanning_ = false;
    bool have_frame_ = false; // a frame has begun since the scan started
    uint64_t frame_start_ns_ = 0;
    SimKernelEventId frame_event_ = 0;
    SimKernelEventId fall_event_ = 0;
    uint64_t writes_pending_ = 0; // data bytes not yet seen by a frame evaluation
    uint64_t last_write_ns_ = 0;
    bool state_changed_ = false; // something other than RAM changes the picture
    uint64_t refreshes_ = 0;
    uint64_t commands_ = 0;
    uint64_t data_bytes_ = 0;

    std::vector<std::string> errors_;
    std::function<void(const std::string&)> on_error_;
    std::function<void(bool, uint8_t)> trace_;
};

} // namespace pendrix::oled
