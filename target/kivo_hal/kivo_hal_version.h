#pragma once
// Hardware identity from the chip identifier and the four OTP records.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_HAL_OTP_MAGIC 0x3713U

typedef enum : uint8_t {
    KivoHalVersionColorUnknown = 0,
    KivoHalVersionColorWhite = 1,
} KivoHalVersionColor;

typedef enum : uint8_t {
    KivoHalVersionKeyCurveNone = 0,
    KivoHalVersionKeyCurveSecp224r1 = 1,
} KivoHalVersionKeyCurve;

typedef struct __attribute__((packed)) {
    uint16_t magic;
    uint8_t index;
    uint8_t version;
} KivoHalFlashOtpHeader;

typedef struct __attribute__((packed)) {
    KivoHalFlashOtpHeader header;
    uint32_t hw_timestamp;
    uint8_t u5_usb_mac[6];
    char hw_model[8];
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
} Otp1Data;

typedef struct __attribute__((packed)) {
    KivoHalFlashOtpHeader header;
    uint32_t hw_timestamp_qc;
    uint8_t hw_color;
    uint8_t hw_region;
} Otp2Data;

typedef struct __attribute__((packed)) {
    KivoHalFlashOtpHeader header;
    uint8_t hw_otp3_curve;
    uint8_t hw_otp3_pkey[56];
} Otp3Data;

typedef struct __attribute__((packed)) {
    KivoHalFlashOtpHeader header;
    uint8_t hw_otp4_mcu_uid[12];
    uint8_t hw_otp1_signature[56];
    uint8_t hw_otp2_signature[56];
} Otp4Data;

typedef struct {
    bool otp1_valid;
    bool otp2_valid;
    bool otp3_valid;
    bool otp4_valid;
    char model_code[9];
    char hw_version_code[20];
    uint8_t usb_mac[6];
    uint8_t hw_uid[12];
} KivoHalVersionState;

// Early start-up: reads the chip identifier and the OTP blocks, logs their state.
void kivo_hal_version_init(void);

// `hw_target` of a valid OTP1, otherwise the build's target number.
uint8_t kivo_hal_version_get_hw_target(void);

// The hardware target equals the build's target number.
bool kivo_hal_version_check_target_match(void);

// The state filled by kivo_hal_version_init.
const KivoHalVersionState* kivo_hal_version_get_state(void);
const char* kivo_hal_version_get_model_code(void);
const char* kivo_hal_version_get_hw_version_code(void);

#ifdef __cplusplus
}
#endif
