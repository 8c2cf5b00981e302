// A DfuSe image as the firmware stages take it, held in memory: the CRC pass, the
// header check, the element check before anything is written, then the write walk and
// the compare walk over a flash kept here (the CRC result does not gate the rest, so
// that changed bytes reach the walks). The element check is the promise that the walks
// can write the image whole: an accepted image must go through both walks, write no
// page twice, stay in the flash and read back as it was written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_support.h"
#include "kivo_hal/kivo_hal_flash.h"
#include "toolbox/stream/memory_stream.h"
#include "toolbox/update_lib/dfu_file.h"

namespace {

constexpr DfuValidationParams device_params = {0x0483, 0xDF11, 0xFFFF};

struct Flash {
    std::map<uint16_t, std::vector<uint8_t>> pages; // what the write walk put there
    bool twice = false; // a page written twice in one walk
    bool compare_failed = false;
    uint8_t last_progress = 0;
};

Flash* flash = nullptr;

void check_chunk(uint16_t page, uint16_t length) {
    if(page >= kivo_hal_flash_get_page_count() || length == 0 || length > kivo_hal_flash_get_page_size()) {
        __builtin_trap();
    }
}

bool write_page(uint16_t page, const uint8_t* data, uint16_t length) {
    check_chunk(page, length);
    auto [where, fresh] = flash->pages.try_emplace(page, data, data + length);
    if(!fresh) {
        flash->twice = true;
        where->second.assign(data, data + length);
    }
    return true;
}

bool compare_page(uint16_t page, const uint8_t* data, uint16_t length) {
    check_chunk(page, length);
    auto where = flash->pages.find(page);
    const bool same = where != flash->pages.end() && where->second.size() == length &&
                      memcmp(where->second.data(), data, length) == 0;
    if(!same) flash->compare_failed = true;
    return same;
}

void progress(uint8_t percent, void*) {
    if(percent > 100) __builtin_trap();
    flash->last_progress = percent;
}

bool in_flash(size_t address) {
    return address >= kivo_hal_flash_get_base() && address < kivo_hal_flash_get_free_end_address();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::HeapBalance balance;
    Flash pages;
    flash = &pages;
    Stream* stream = memory_stream_alloc_view(data, size);
    (void)dfu_stream_validate_crc(stream, progress, nullptr);
    const uint8_t targets = dfu_stream_validate_headers(stream, &device_params);
    if(targets > 0) {
        const bool accepted = dfu_stream_validate_elements(stream, targets);
        DfuUpdateTask task = {write_page, progress, in_flash, nullptr};
        const bool written = dfu_stream_process_targets(&task, stream, targets);
        task.task_cb = compare_page;
        const bool compared = dfu_stream_process_targets(&task, stream, targets);
        if(accepted && (!written || !compared || pages.twice || pages.compare_failed)) __builtin_trap();
    }
    stream_free(stream);
    flash = nullptr;
    return 0;
}
