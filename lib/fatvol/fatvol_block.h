#pragma once
// The block device under a fatvol volume: 512-byte sectors addressed by a 32-bit
// sector number, moved by whatever sits below (the SD/MMC driver on the device, an
// image file on a host). A plain structure with a table of operations; every
// operation answers a result value and never stops the system for a device fault.
//
// Rules for implementations:
// - `sector_count` answers the number of 512-byte sectors of the whole device.
// - `read` / `write` move `count` whole sectors starting at `sector`; a range that
//   runs past the end answers FatVolBlockParameter and moves nothing. Buffers may
//   have any alignment.
// - `write` returning FatVolBlockOk means the device has accepted the data; `sync`
//   returning FatVolBlockOk means everything accepted before it is durable.
// - `status` answers FatVolBlockOk while the device is present and answering,
//   FatVolBlockNotReady otherwise (a removed or dead card).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FATVOL_SECTOR_SIZE 512u

typedef enum : int8_t {
    FatVolBlockOk = 0,
    FatVolBlockNotReady = -1, // no device, or it stopped answering
    FatVolBlockError = -2, // the transfer failed (media, bus or time-out)
    FatVolBlockWriteProtected = -3, // the device refuses writes
    FatVolBlockParameter = -4, // a range outside the device, a zero count
} FatVolBlockResult;

typedef struct FatVolBlockDevice FatVolBlockDevice;

typedef struct {
    FatVolBlockResult (*status)(FatVolBlockDevice* device);
    FatVolBlockResult (*sector_count)(FatVolBlockDevice* device, uint32_t* count);
    FatVolBlockResult (*read)(FatVolBlockDevice* device, uint8_t* buffer, uint32_t sector, uint32_t count);
    FatVolBlockResult (*write)(
        FatVolBlockDevice* device, const uint8_t* buffer, uint32_t sector, uint32_t count);
    FatVolBlockResult (*sync)(FatVolBlockDevice* device);
} FatVolBlockDeviceApi;

// Owned by whoever made it; the file system only borrows it while a volume is mounted.
struct FatVolBlockDevice {
    const FatVolBlockDeviceApi* api;
    void* context; // the implementation's own state
};

#ifdef __cplusplus
}
#endif
