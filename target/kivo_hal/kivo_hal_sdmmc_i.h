#pragma once
// Inside the SD/MMC driver: the card registers as decoded, the driver state, the DMA
// context shared with the interrupt handler, and the controller's command layer.
#include <stddef.h>
#include <stdint.h>

#include "kivo/core/event_flag.h"
#include "kivo_hal_sdmmc.h"

#define SDMMC_TAG "KivoHalSDMMC"
#define SDMMC_BLOCK_SIZE 512U
// Data time-out of every transfer, in card clocks.
#define SDMMC_DATA_TIMEOUT_CLOCKS 5000000U
// Overall bound of a polled register read, of waiting for the transfer state.
#define SDMMC_POLL_TIMEOUT_MS 5000U
// Attempts of the power-up loops and of the status polls after a switch.
#define SDMMC_MAX_TRIALS 0xFFFFU

// Codes of the command layer without a KivoHalSdError name.
#define SDMMC_ERROR_CMD_CRC_FAIL 0x1U
#define SDMMC_ERROR_CMD_RSP_TIMEOUT 0x4U

// Card status bits (R1).
#define SDMMC_R1_CARD_IS_LOCKED (1U << 25)
#define SDMMC_R1_READY_FOR_DATA (1U << 8)
#define SDMMC_R1_SWITCH_ERROR (1U << 7)
#define SDMMC_R1_ERROR_BITS 0xFDFFE008U

typedef struct {
    uint8_t csd_struct;
    uint8_t sys_spec_version;
    uint8_t reserved1;
    uint8_t taac;
    uint8_t nsac;
    uint8_t max_bus_clk_frec;
    uint16_t card_comd_classes;
    uint8_t rd_block_len;
    uint8_t part_block_read;
    uint8_t wr_block_misalign;
    uint8_t rd_block_misalign;
    uint8_t dsr_impl;
    uint8_t reserved2;
    uint32_t device_size;
    uint8_t max_rd_current_vdd_min;
    uint8_t max_rd_current_vdd_max;
    uint8_t max_wr_current_vdd_min;
    uint8_t max_wr_current_vdd_max;
    uint8_t device_size_mul;
    uint8_t erase_gr_size;
    uint8_t erase_gr_mul;
    uint8_t wr_protect_gr_size;
    uint8_t wr_protect_gr_enable;
    uint8_t man_defl_ecc;
    uint8_t wr_speed_fact;
    uint8_t max_wr_block_len;
    uint8_t write_block_pa_partial;
    uint8_t reserved3;
    uint8_t content_protect_appli;
    uint8_t file_format_group;
    uint8_t copy_flag;
    uint8_t perm_wr_protect;
    uint8_t temp_wr_protect;
    uint8_t file_format;
    uint8_t ecc;
    uint8_t csd_crc;
} CardCSDInfo;

typedef struct {
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
} CardStatus;

typedef struct {
    uint8_t data[512];
} CardExtendedCSDRegister;

// EXT_CSD byte indices the driver uses.
#define EXT_CSD_PWR_CL_DDR_52_195 238
#define EXT_CSD_SEC_COUNT 212
#define EXT_CSD_REV 192
#define EXT_CSD_PWR_CL_26_195 201
#define EXT_CSD_PWR_CL_52_195 200
#define EXT_CSD_DEVICE_TYPE 196
#define EXT_CSD_POWER_CLASS 187
#define EXT_CSD_HS_TIMING 185
#define EXT_CSD_BUS_WIDTH 183

typedef struct {
    CardCSDInfo csd;
    CardStatus status;
    KivoHalSdInfo info;
    uint32_t card_rca;
    bool card_alive;
    CardExtendedCSDRegister ext_csd_reg;
    // What the configuration needs besides the above.
    uint32_t cid[4];
    uint32_t csd_raw[4];
    uint32_t kernel_clock_hz;
    uint32_t bus_width; // 1, 4 or 8
    bool sd_high_speed; // the SD card switched to its high-speed function
} SdMmc;

typedef enum : uint32_t {
    SdMmcDmaStateEnabled = 1,
    SdMmcDmaStateRxMulti = 2,
    SdMmcDmaStateRxSingle = 4,
    SdMmcDmaStateTxMulti = 8,
    SdMmcDmaStateTxSingle = 16,
} SdMmcDmaState;

typedef enum : uint32_t {
    SdMmcDmaEventComplete = 1,
    SdMmcDmaEventError = 2,
} SdMmcDmaEvent;

typedef struct {
    uint8_t* rx_buffer;
    uint32_t rx_size;
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    uint32_t state;
    uint32_t error;
    KivoEventFlag* event;
    volatile uint32_t event_flags;
} SdMmcDmaContext;

extern SdMmc sdmmc;
extern SdMmcDmaContext sdmmc_dma;

// --- Controller command layer (kivo_hal_sdmmc_ll.cpp) ----------------------------
typedef enum : uint8_t {
    SdmmcResponseNone,
    SdmmcResponseShort, // R1, R6, R7: with CRC
    SdmmcResponseShortNoCrc, // R3
    SdmmcResponseLong, // R2
} SdmmcResponseKind;

// Sends a command and waits for its response (no data); the answer is the command
// layer's error bits (0: done).
uint32_t sdmmc_ll_command(uint8_t index, uint32_t argument, SdmmcResponseKind kind, bool with_data);
uint32_t sdmmc_ll_response(uint8_t word);
// A command answered with R1: its error bits mapped to KivoHalSdError.
uint32_t sdmmc_ll_command_r1(uint8_t index, uint32_t argument, bool with_data);
// Maps card-status error bits to KivoHalSdError.
uint32_t sdmmc_ll_r1_errors(uint32_t status);
// Arms the data path: `length` bytes in blocks of `block_size` (a power of two),
// direction card to host when `to_host`, through the internal DMA at `dma_base` or
// (null) the FIFO.
void sdmmc_ll_data_config(uint32_t length, uint32_t block_size, bool to_host, void* dma_base);
// Reads `size` bytes of the armed transfer from the FIFO within `timeout_ms`; data
// CRC failure, data time-out and receive overrun answer their bits.
uint32_t sdmmc_ll_read_fifo(uint8_t* out, uint32_t size, uint32_t timeout_ms, bool log_errors);
// Controller set-up.
void sdmmc_ll_set_clock(uint32_t clkcr);
uint32_t sdmmc_ll_clock(void);
void sdmmc_ll_power_on(void);
bool sdmmc_ll_is_powered(void);
// Card commands.
uint32_t sdmmc_ll_cmd_go_idle(void);
uint32_t sdmmc_ll_cmd_block_length(uint32_t length);
uint32_t sdmmc_ll_cmd_app(uint32_t rca);
uint32_t sdmmc_ll_cmd_send_status(uint32_t* status);
uint32_t sdmmc_ll_cmd_select(uint32_t rca);
uint32_t sdmmc_ll_cmd_stop_transfer(void);

// --- Steps shared by the kinds ---------------------------------------------------
// CMD13: the card's current state (SdCardStateError on failure, logged).
SdCardState sdmmc_get_card_state(void);
// Polls until the card is in the transfer state or `timeout_us` passed.
bool sdmmc_wait_for_transfer_state(uint32_t timeout_us);
// Low-speed start, power-up and identification of each kind.
uint32_t sdmmc_low_speed_start(bool mmc);
void sdmmc_decode_csd(void);
void sdmmc_decode_cid(void);
void sdmmc_decode_sd_status(const uint8_t* raw);
bool sdmmc_init_mmc(void);
bool sdmmc_init_sdcard(void);
uint32_t sdmmc_mmc_power_on(void);
uint32_t sdmmc_mmc_init_card(void);
uint32_t sdmmc_power_on(void);
uint32_t sdmmc_sd_init_card(void);
