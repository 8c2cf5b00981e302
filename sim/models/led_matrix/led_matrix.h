#pragma once
// The front LED matrix of the board: 72 x 16 RGB pixels behind a chain of nine
// constant-current LED driver chips (16 channels, 24 scan lines of PWM memory each)
// fed over OCTOSPI1 (line 0 data, line 1 latch), and 24 common lines selected by a
// chain of 595 shift registers on SPI2, paced by the scan timer TIM5 with the
// grayscale clock from TIM8. The model rebuilds the picture the matrix shows from
// the PWM values latched in the chips and the rows the scan selects. Host code.
//
// The chips, as this board uses them:
// - Every clock shifts the data bit into the chain (the first word sent ends in the
//   chip farthest from the controller). The latch line held high for N clocks is a
//   command, acted on when the latch falls (at the latest when the stream ends: the
//   board pulls the idle lines low): 1 data latch, 3 vsync, 4/6/8/10 write
//   configuration register 1-4, 12 enable output, 13 disable output, 14 preactive.
//   Register writes and enable/disable must follow a preactive; each chip stores
//   the word in its own shift register.
// - Data latch m of a frame (0 to 383) stores each chip's word as the PWM value of
//   channel m % 16 of scan line m / 16; after 384 the frame is complete and is shown
//   from the start of the next scan cycle (the chips keep two memories, so a
//   refresh never mixes two frames).
// - A vsync restarts the chips' scan at scan line 0 with the next scan line of the
//   board: without one since power-up (and since the scan timer was started) the
//   chips' lines do not match the rows and the picture is unknown (NoVsync).
// - During scan line k the chips light the common line that the 595 chain holds:
//   the byte the DMA moved at the previous update event, latched at the end of that
//   line. Byte bits: 0x20 all off; enables 0x01 (lines 0-7), 0x02 (8-15), 0x40
//   (16-23); address bits 0x10 (1), 0x08 (2), 0x04 (4).
// - Board wiring: chip i (0 nearest the controller) drives colour (8 - i) % 3 (0
//   blue, 1 green, 2 red) of the third (8 - i) / 3 of the width counted from the
//   right (0: columns 48-71, 1: 24-47, 2: 0-23); common line L is the column L of
//   each third; channel c is row 15 - c (c < 8) or row c - 8.
//
// Strict, as the parts are: every command the board does not use, a latch held for
// more than 15 clocks, a register write or enable without preactive, data latched or
// a vsync while the chips are not enabled, the chips configured for another number of
// scan lines than 24, and a stream on other than two data lines are recorded as
// violations (and the command ignored).
//
// Kinder than the parts: the chips act on a whole stream when it ends (their
// effects are time-stamped from the byte positions, but a stream cut short is seen
// only when it ends); the row table is read from memory when the picture is
// rebuilt (at the stream ends, frame swaps and scan changes), not at every scan
// line; the grayscale clock and the row latch are judged from the timers' settings,
// not edge by edge; the LEDs show the 16-bit PWM value as linear light (no
// per-chip current gain, no ghosting or low-grey non-linearity).
#include <cstdint>
#include <string>
#include <vector>

#include "panel/sim_panel.h"

constexpr unsigned kLedMatrixWidth = 72;
constexpr unsigned kLedMatrixHeight = 16;
constexpr unsigned kLedMatrixChips = 9;
constexpr unsigned kLedMatrixChannels = 16;
constexpr unsigned kLedMatrixScanLines = 24;

enum class LedMatrixStatus {
    Off, // no power
    Disabled, // the chips' outputs are not enabled
    NoScan, // the scan engine does not run (no grayscale clock, rows or row latch)
    NoVsync, // the chips were never synchronised with the scan
    OutputDisabled, // every scan line selects no row: black
    Shown, // the picture below is what the matrix shows
};

const char* led_matrix_status_name(LedMatrixStatus status);

struct LedMatrixPicture {
    LedMatrixStatus status = LedMatrixStatus::Off;
    bool torn = false; // the frame shown mixes data of two uploads
    // PWM value of each pixel's red, green and blue LED (0 where dark).
    uint16_t pwm[kLedMatrixHeight][kLedMatrixWidth][3] = {};
};

// Attaches the model to the board (after board_power_on): OCTOSPI1, the power pin
// PB12, the scan timer; registers the panel "front". Detach before the next power-on.
void led_matrix_attach();
void led_matrix_detach();

// What the matrix shows now.
const LedMatrixPicture& led_matrix_picture();
// Frames shown (complete frames that reached the glass) and torn ones.
uint64_t led_matrix_frames();
uint64_t led_matrix_torn_frames();
// Commands the chips executed, by latch length (0 to 15), since attach.
uint64_t led_matrix_command_count(unsigned latch_clocks);
const std::vector<std::string>& led_matrix_violations();
SimPanel* led_matrix_panel();

// Another party on the power line: pulls it low (true) or lets go (false).
void led_matrix_pull_power_low(bool low);
