#pragma once
// The DfuSe file layout: prefix, targets of image elements, and the 16-byte DFU suffix.
// All fields are little-endian and packed.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DFU_PREFIX_SIGNATURE "DfuSe"
#define DFU_TARGET_SIGNATURE "Target"
#define DFU_SUFFIX_BCD_DFU 0x011AU
#define DFU_SUFFIX_LENGTH 16U

typedef struct __attribute__((packed)) {
    char szSignature[5]; // "DfuSe"
    uint8_t bVersion; // 1
    uint32_t DFUImageSize; // file size without the suffix
    uint8_t bTargets;
} DfuPrefix;

typedef struct __attribute__((packed)) {
    char szSignature[6]; // "Target"
    uint8_t bAlternateSetting;
    uint8_t bTargetNamed;
    uint8_t _pad[3];
    char szTargetName[255];
    uint32_t dwTargetSize; // bytes of the elements that follow, headers included
    uint32_t dwNbElements;
} TargetPrefix;

typedef struct __attribute__((packed)) {
    uint32_t dwElementAddress;
    uint32_t dwElementSize;
} ImageElementHeader;

typedef struct __attribute__((packed)) {
    uint16_t bcdDevice;
    uint16_t idProduct;
    uint16_t idVendor;
    uint16_t bcdDFU; // 0x011A
    uint8_t ucDfuSignature_U; // 'U'
    uint8_t ucDfuSignature_F; // 'F'
    uint8_t ucDfuSignature_D; // 'D'
    uint8_t bLength; // 16
    uint32_t dwCRC; // CRC-32 register of all bytes before it, without the final inversion
} DfuSuffix;

static_assert(sizeof(DfuPrefix) == 11, "DfuPrefix layout");
static_assert(sizeof(TargetPrefix) == 274, "TargetPrefix layout");
static_assert(sizeof(ImageElementHeader) == 8, "ImageElementHeader layout");
static_assert(sizeof(DfuSuffix) == 16, "DfuSuffix layout");

#ifdef __cplusplus
}
#endif
