/*
 * Builds the hardware identity once into the static version_state: the chip identifier
 * byte-reversed, a validity flag for each of the four OTP records, and from a valid OTP1 the model
 * string, a formatted version string and the USB address, with fixed fallbacks otherwise.
 * kivo_hal_version_init must run before the getters, which return pointers into that state; only
 * kivo_hal_version_get_hw_target reads OTP1 from flash again on each call.
 */
#include "kivo_hal_version.h"

#include <stdio.h>
#include <string.h>

#include "kivo/core/log.h"
#include "kivo_hal_flash.h"
#include "kivo_hal_internal.h"
#include "kivo_hal/board/board.h"
#include "version/version.h"

#define TAG "KivoHalVersion"

// Vendor prefix of the fallback USB address (a locally administered address).
#define KIVO_HAL_VERSION_USB_VENDOR_PREFIX {0x02, 0x80, 0xE1}

static KivoHalVersionState version_state;

// The target number of the build's version record.
uint8_t kivo_hal_version_build_target(void) {
    return version_get_target(nullptr);
}

// A record is valid when it is not erased over its length, carries the magic and
// names its own block.
static bool otp_block_valid(KivoHalFlashOtpBlock block, size_t record_size) {
    const uint8_t* data = kivo_hal_flash_get_pointer(kivo_hal_flash_otp_get_block_address(block), record_size);
    // A block that cannot be mapped counts as invalid.
    if(!data) return false;
    bool erased = true;
    for(size_t i = 0; i < record_size; i++) {
        if(data[i] != 0xFF) {
            erased = false;
            break;
        }
    }
    // An all-0xFF record is an unprogrammed block and is rejected before its header is read.
    if(erased) return false;
    KivoHalFlashOtpHeader header;
    memcpy(&header, data, sizeof(header));
    // The index must name the block being checked, so a record found in another block is rejected.
    return header.magic == KIVO_HAL_OTP_MAGIC && header.index == block;
}

static const Otp1Data* otp1(void) {
    return reinterpret_cast<const Otp1Data*>(
        kivo_hal_flash_get_pointer(kivo_hal_flash_otp_get_block_address(KivoHalOtpBlockOtp1), sizeof(Otp1Data)));
}

void kivo_hal_version_init(void) {
    memset(&version_state, 0, sizeof(version_state));
    const uint8_t* uid = board_chip_uid();
    // The last chip identifier byte becomes hw_uid[0], the first becomes hw_uid[11].
    for(size_t i = 0; i < sizeof(version_state.hw_uid); i++)
        version_state.hw_uid[i] = uid[sizeof(version_state.hw_uid) - 1 - i];

    version_state.otp1_valid = otp_block_valid(KivoHalOtpBlockOtp1, sizeof(Otp1Data));
    version_state.otp2_valid = otp_block_valid(KivoHalOtpBlockOtp2, sizeof(Otp2Data));
    version_state.otp3_valid = otp_block_valid(KivoHalOtpBlockOtp3, sizeof(Otp3Data));
    version_state.otp4_valid = otp_block_valid(KivoHalOtpBlockOtp4, sizeof(Otp4Data));

    if(version_state.otp1_valid) {
        Otp1Data data;
        memcpy(&data, otp1(), sizeof(data));
        memcpy(version_state.model_code, data.hw_model, sizeof(data.hw_model));
        // model_code is one byte longer than hw_model, so the copied characters are terminated
        // even when all eight are used.
        version_state.model_code[sizeof(data.hw_model)] = '\0';
        // Version 3, target 7, body 1, connect 0 gives "3.F7.B1.C0"; with every field 255 the text
        // is 18 characters and fits the 20-byte buffer.
        snprintf(
            version_state.hw_version_code,
            sizeof(version_state.hw_version_code),
            "%hhu.F%hhu.B%hhu.C%hhu",
            data.hw_version,
            data.hw_target,
            data.hw_body,
            data.hw_connect);
        memcpy(version_state.usb_mac, data.u5_usb_mac, sizeof(version_state.usb_mac));
    } else {
        strcpy(version_state.model_code, "Unknown");
        strcpy(version_state.hw_version_code, "Unknown");
        const uint8_t prefix[3] = KIVO_HAL_VERSION_USB_VENDOR_PREFIX;
        // Fallback address: the fixed 3-byte prefix, then hw_uid[0..2], which are the chip
        // identifier's last three bytes in reverse order.
        memcpy(version_state.usb_mac, prefix, 3);
        memcpy(version_state.usb_mac + 3, version_state.hw_uid, 3);
    }

    KIVO_LOG_I(
        TAG,
        "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s",
        version_state.otp1_valid ? "valid" : "empty",
        version_state.otp2_valid ? "valid" : "empty",
        version_state.otp3_valid ? "valid" : "empty",
        version_state.otp4_valid ? "valid" : "empty");
}

uint8_t kivo_hal_version_get_hw_target(void) {
    // otp1() cannot be null here: otp1_valid was only set after the same block mapped.
    if(version_state.otp1_valid) return otp1()->hw_target;
    return kivo_hal_version_build_target();
}

bool kivo_hal_version_check_target_match(void) {
    return kivo_hal_version_get_hw_target() == kivo_hal_version_build_target();
}

const KivoHalVersionState* kivo_hal_version_get_state(void) {
    return &version_state;
}

const char* kivo_hal_version_get_model_code(void) {
    return version_state.model_code;
}

const char* kivo_hal_version_get_hw_version_code(void) {
    return version_state.hw_version_code;
}
