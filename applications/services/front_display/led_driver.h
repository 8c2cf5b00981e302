#pragma once
// The serial format of the front matrix's LED driver chain: 16-bit words clocked out
// most significant bit first on two lines (data and latch), commands expressed by
// the number of clocks the latch line stays high at the end of a word, and the
// tables that turn a 72 x 16 RGB888 frame into the chain's byte stream.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_WIDTH 72U
#define FRONT_DISPLAY_HEIGHT 16U
#define FRONT_DISPLAY_PIXELS (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT)
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_PIXELS * 3U)

// Pixels per transfer (one per third of the width), transfers per frame, bytes per
// 16-bit word (four clocks per byte) and per pixel (three words).
#define LED_DRIVER_PIXELS_PER_TRANSFER 3U
#define LED_DRIVER_TRANSFERS (FRONT_DISPLAY_PIXELS / LED_DRIVER_PIXELS_PER_TRANSFER)
#define LED_DRIVER_WORD_BYTES 4U
#define LED_DRIVER_PIXEL_BYTES (3U * LED_DRIVER_WORD_BYTES)
#define LED_DRIVER_FRAME_BYTES (FRONT_DISPLAY_PIXELS * LED_DRIVER_PIXEL_BYTES)
// A register write: the preactive word and three groups of three words.
#define LED_DRIVER_REG_WRITE_WORDS 10U
#define LED_DRIVER_REG_WRITE_BYTES (LED_DRIVER_REG_WRITE_WORDS * LED_DRIVER_WORD_BYTES)

#define FRONT_DISPLAY_GAMMA 0.35f

// Number of serial clocks the latch line is held high at the end of a word.
typedef enum : uint8_t {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

// Configuration registers of the driver chips (fields from bit 0 upward).
typedef union {
    struct {
        uint16_t test_0_2 : 3;
        uint16_t pwm_c : 1;
        uint16_t data_mapping_en : 2;
        uint16_t opt_lvl : 2;
        uint16_t scan_line : 5;
        uint16_t test_13 : 1;
        uint16_t open_det_en : 1;
        uint16_t reserved : 1;
    };
    uint16_t raw;
} LedDriverCfg1;

typedef union {
    struct {
        uint16_t text_ghost_opt_dis : 1;
        uint16_t igain : 8;
        uint16_t i_div4n : 1;
        uint16_t blanking : 5;
        uint16_t reserved : 1;
    };
    uint16_t raw;
} LedDriverCfg2;

typedef union {
    struct {
        uint16_t test_cfg : 2;
        uint16_t up_sel : 1;
        uint16_t test_3 : 1;
        uint16_t pwm_add : 4;
        uint16_t reg_en : 1;
        uint16_t reg_map_sel : 1;
        uint16_t test_10_11 : 2;
        uint16_t test_12_14 : 3;
        uint16_t reserved_15 : 1;
    };
    uint16_t raw;
} LedDriverCfg3;

typedef union {
    struct {
        uint16_t mapping_en : 1;
        uint16_t trim_adj : 2;
        uint16_t trim_add_en : 1;
        uint16_t dn_sel : 2;
        uint16_t dn_en : 1;
        uint16_t open_scan : 1;
        uint16_t test_8_9 : 2;
        uint16_t test_10_11 : 2;
        uint16_t test_12 : 1;
        uint16_t test_13 : 1;
        uint16_t pwm_add_en : 1;
        uint16_t reserved : 1;
    };
    uint16_t raw;
} LedDriverCfg4;

// Nibble spreading: nibble n to a byte with n's bits at positions 0, 2, 4 and 6.
extern const uint8_t interleave_lut[16];

// Writes `word` as 4 bytes with the latch high during its last `cmd` clocks.
void led_driver_encode_cmd_16(uint8_t* out, uint16_t word, LedDriverCommand cmd);

// Entry i: integer part of (min(brightness, 100) * 65535 / 100) * (i / 255)^(1 / gamma_val).
void front_display_gamma_lut_generate(uint16_t* gamma_lut, float gamma_val, uint8_t brightness);
// Transmit position (0..1151) to pixel index (x + 72 * y).
void front_display_index_lut_generate(uint16_t* index_lut);

// Encodes a 3456-byte frame into LED_DRIVER_FRAME_BYTES bytes of `out`.
void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* index_lut, const uint16_t* gamma_lut);
// The same for a frame whose pixels are all black.
void led_driver_encode_empty_buffer(uint8_t* out);
// Encodes a register write (LED_DRIVER_REG_WRITE_BYTES bytes): a preactive word,
// then three groups of data[2], data[1], data[0], the latch high during the last
// `cmd` clocks.
void led_driver_encode_reg_write(uint8_t* out, LedDriverCommand cmd, const uint16_t data[3]);

#ifdef __cplusplus
}
#endif
