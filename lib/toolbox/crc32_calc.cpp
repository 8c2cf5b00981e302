#include "toolbox/crc32_calc.h"

#include <array>
#include <stdlib.h>

#include "kivo/core/check.h"

namespace {

constexpr uint32_t kCrc32Polynomial = 0xEDB88320; // IEEE 802.3, reflected
// Progress is reported per 512 bytes; the file is read 8 KiB a request, since one
// request to the storage service per 512 bytes made a 4 MiB image 8,192 requests.
constexpr size_t kProgressStep = 512;
constexpr size_t kFileChunk = 8192;

// The CRC of each nibble value: two look-ups per byte instead of a 1 KiB table.
constexpr std::array<uint32_t, 16> make_nibble_table() {
    std::array<uint32_t, 16> table{};
    for(uint32_t nibble = 0; nibble < 16; nibble++) {
        uint32_t crc = nibble;
        for(int bit = 0; bit < 4; bit++) crc = (crc & 1) ? (crc >> 1) ^ kCrc32Polynomial : crc >> 1;
        table[nibble] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 16> kNibbleTable = make_nibble_table();

} // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc ^= bytes[i];
        crc = (crc >> 4) ^ kNibbleTable[crc & 0x0F];
        crc = (crc >> 4) ^ kNibbleTable[crc & 0x0F];
    }
    return ~crc;
}

uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context) {
    kivo_check(storage_file_is_open(file));
    kivo_check(storage_file_seek(file, 0, true));

    uint8_t* chunk = static_cast<uint8_t*>(malloc(kFileChunk));
    const uint64_t size = storage_file_size(file);
    uint64_t total = 0;
    uint32_t crc = 0;
    while(total < size) {
        uint32_t read = storage_file_read(file, chunk, kFileChunk);
        if(read == 0) break;
        for(uint32_t at = 0; at < read; at += kProgressStep) {
            const uint32_t step = read - at < kProgressStep ? read - at : kProgressStep;
            total += step;
            if(progress_cb && total % kProgressStep == 0) progress_cb(uint8_t(total * 100 / size), context);
            crc = crc32_calc_buffer(crc, chunk + at, step);
        }
    }
    free(chunk);
    return crc;
}
