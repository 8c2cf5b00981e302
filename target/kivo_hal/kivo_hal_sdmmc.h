#pragma once
// SD/MMC card on the first SDMMC host controller: identification (MMC first, then
// SD), a 4-bit bus at the fastest clock the card allows, and 512-byte blocks moved by
// the controller's DMA. One caller at a time (the storage service thread).
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoHalSdVersion1 = 0,
    KivoHalSdVersion2 = 1,
} KivoHalSdVersion;

typedef enum : uint8_t {
    KivoHalSdTypeSC = 0,
    KivoHalSdTypeHCXC = 1,
    KivoHalSdTypeMMCLowCapacity = 2,
    KivoHalSdTypeMMCHighCapacity = 3,
} KivoHalSdType;

typedef enum : uint8_t {
    KivoHalSdSpeedNormal = 0,
    KivoHalSdSpeedHigh = 1,
    KivoHalSdSpeedUltraHigh = 2,
} KivoHalSdSpeed;

typedef struct {
    uint32_t logical_block_count;
    uint32_t logical_block_size;
    KivoHalSdVersion version;
    KivoHalSdType type;
    KivoHalSdSpeed speed;
    uint8_t manufacturer_id;
    // SD: two characters; eMMC: the one-byte OID as two upper-case hex digits.
    char oem_id[3];
    // SD: five characters; eMMC: six.
    char product_name[7];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} KivoHalSdInfo;

// Error bits of the driver's steps, printed as "0x%08x".
typedef enum : uint32_t {
    KivoHalSdErrorNone = 0,
    KivoHalSdErrorDataCrcFail = 0x2,
    KivoHalSdErrorDataTimeout = 0x8,
    KivoHalSdErrorTxUnderrun = 0x10,
    KivoHalSdErrorRxOverrun = 0x20,
    KivoHalSdErrorAddrMisaligned = 0x40,
    KivoHalSdErrorBlockLenErr = 0x80,
    KivoHalSdErrorEraseSeqErr = 0x100,
    KivoHalSdErrorBadEraseParam = 0x200,
    KivoHalSdErrorWriteProtViolation = 0x400,
    KivoHalSdErrorLockUnlockFailed = 0x800,
    KivoHalSdErrorComCrcFailed = 0x1000,
    KivoHalSdErrorIllegalCmd = 0x2000,
    KivoHalSdErrorCardEccFailed = 0x4000,
    KivoHalSdErrorCcErr = 0x8000,
    KivoHalSdErrorGeneralUnknownErr = 0x10000,
    KivoHalSdErrorStreamReadUnderrun = 0x20000,
    KivoHalSdErrorStreamWriteOverrun = 0x40000,
    KivoHalSdErrorCidCsdOverwrite = 0x80000,
    KivoHalSdErrorWpEraseSkip = 0x100000,
    KivoHalSdErrorCardEccDisabled = 0x200000,
    KivoHalSdErrorEraseReset = 0x400000,
    KivoHalSdErrorAkeSeqErr = 0x800000,
    KivoHalSdErrorInvalidVoltRange = 0x1000000,
    KivoHalSdErrorAddrOutOfRange = 0x2000000,
    KivoHalSdErrorRequestNotApplicable = 0x4000000,
    KivoHalSdErrorParam = 0x8000000,
    KivoHalSdErrorUnsupportedFeature = 0x10000000,
    KivoHalSdErrorBusy = 0x20000000,
    KivoHalSdErrorDma = 0x40000000,
    KivoHalSdErrorTimeout = 0x80000000,
} KivoHalSdError;

// Current-state field of a card status.
typedef enum : uint8_t {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
} SdCardState;

// Completion events: a kernel event flag with `have_rtos`, else a polled word. Marks
// the card not alive; logs "Init OK".
void kivo_hal_sdmmc_init(bool have_rtos);
// Identifies and configures the card; true when it is ready for block transfers.
bool kivo_hal_sdmmc_init_card(void);
// `address` and `count` in 512-byte blocks, any buffer alignment; `timeout_ms` bounds
// the wait for each DMA transfer. A failed transfer leaves the card not alive.
bool kivo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms);
bool kivo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms);
// Copies what the card reported; always true.
bool kivo_hal_sdmmc_get_card_info(KivoHalSdInfo* info);
bool kivo_hal_sd_alive(void);

#ifdef __cplusplus
}
#endif
