#include "models/board/board_flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/sim_kernel.h"
#include "models/board/board_settings.h"

namespace {

enum class Op { None, Erase, QuadWord, Burst, Option };

struct Flash {
    std::vector<uint8_t> image;
    uint8_t otp[BOARD_FLASH_OTP_SIZE];
    uint16_t size_word = 0;
    uint32_t sr = 0;
    uint32_t cr = BOARD_FLASH_CR_LOCK | BOARD_FLASH_CR_OPTLOCK;
    uint32_t optr = 0;
    uint32_t optr_pending = 0;
    int key_step = 0;
    int optkey_step = 0;
    Op op = Op::None;
    uint64_t busy_until_ns = 0;
    // Image range the running operation changed, written to the file when it ends.
    uint32_t dirty_offset = 0;
    uint32_t dirty_size = 0;
    // The range's content before the running operation (a power cut leaves a mix).
    std::vector<uint8_t> before_op;
    // Programming: the quad-word or burst being collected.
    uint32_t collect_address = 0;
    uint32_t collect_count = 0; // double words collected
    uint8_t collect[128];
    std::vector<bool> page_written; // page programmed since its last erase
    std::vector<bool> page_dirty; // changed since the flash file was written
    bool file_complete = false; // the flash file holds the whole image
    uint64_t pages_erased = 0;
    uint64_t pages_written = 0;
    uint64_t bursts = 0;
    uint64_t quad_words = 0;
    uint64_t option_reloads = 0;
};

Flash flash;

uint32_t size_bytes() {
    if(flash.size_word == 0 || flash.size_word == 0xFFFF) return BOARD_FLASH_MAX_SIZE;
    uint32_t kib = (flash.size_word / 16u) * 16u;
    return std::min<uint32_t>(kib * 1024u, BOARD_FLASH_MAX_SIZE);
}

uint32_t pages_per_bank() {
    return size_bytes() / BOARD_FLASH_PAGE_SIZE / 2u;
}

// Pages changed since the image was last written to the flash file.
void mark_dirty(uint32_t offset, uint32_t size) {
    if(size == 0) return;
    for(uint32_t page = offset / BOARD_FLASH_PAGE_SIZE; page <= (offset + size - 1) / BOARD_FLASH_PAGE_SIZE; page++)
        flash.page_dirty[page] = true;
}

// Completes the running operation once its time has passed.
void settle() {
    if(flash.op == Op::None) return;
    if(sim_kernel_now_ns() < flash.busy_until_ns) return;
    if(flash.op == Op::Option) flash.optr = flash.optr_pending;
    flash.op = Op::None;
    flash.sr &= ~BOARD_FLASH_SR_BSY;
    flash.sr |= BOARD_FLASH_SR_EOP;
    mark_dirty(flash.dirty_offset, flash.dirty_size);
    flash.dirty_size = 0;
}

void start(Op op, uint32_t duration_us) {
    flash.op = op;
    flash.busy_until_ns = sim_kernel_now_ns() + uint64_t(duration_us) * 1000u;
    flash.sr |= BOARD_FLASH_SR_BSY;
}

bool locked() {
    return flash.cr & BOARD_FLASH_CR_LOCK;
}

void start_erase() {
    if(!(flash.cr & BOARD_FLASH_CR_PER) || locked() || flash.op != Op::None) {
        flash.sr |= BOARD_FLASH_SR_PGSERR;
        return;
    }
    const uint32_t pnb = (flash.cr & BOARD_FLASH_CR_PNB_MASK) >> BOARD_FLASH_CR_PNB_SHIFT;
    const uint32_t bank = (flash.cr & BOARD_FLASH_CR_BKER) ? 1u : 0u;
    if(pnb >= pages_per_bank()) {
        flash.sr |= BOARD_FLASH_SR_OPERR;
        return;
    }
    const uint32_t page = bank * pages_per_bank() + pnb;
    const uint8_t* content = flash.image.data() + size_t(page) * BOARD_FLASH_PAGE_SIZE;
    flash.before_op.assign(content, content + BOARD_FLASH_PAGE_SIZE);
    std::memset(flash.image.data() + size_t(page) * BOARD_FLASH_PAGE_SIZE, 0xFF, BOARD_FLASH_PAGE_SIZE);
    flash.page_written[page] = false;
    flash.pages_erased++;
    flash.dirty_offset = page * BOARD_FLASH_PAGE_SIZE;
    flash.dirty_size = BOARD_FLASH_PAGE_SIZE;
    start(Op::Erase, BOARD_FLASH_PAGE_ERASE_US);
}

// Flash bits can only go from 1 to 0 without an erase.
void commit(uint32_t offset, const uint8_t* data, size_t size) {
    for(size_t i = 0; i < size; i++) flash.image[offset + i] &= data[i];
    const uint32_t page = offset / BOARD_FLASH_PAGE_SIZE;
    if(!flash.page_written[page]) {
        flash.page_written[page] = true;
        flash.pages_written++;
    }
}

} // namespace

uint32_t board_flash_read_sr(void) {
    settle();
    uint32_t sr = flash.sr;
    if(flash.collect_count) sr |= BOARD_FLASH_SR_WDW;
    return sr;
}

void board_flash_write_sr(uint32_t value) {
    settle();
    flash.sr &= ~(value & (BOARD_FLASH_SR_EOP | BOARD_FLASH_SR_ERRORS));
}

uint32_t board_flash_read_cr(void) {
    return flash.cr;
}

void board_flash_write_cr(uint32_t value) {
    settle();
    if(locked()) {
        // A locked control register ignores writes except... none: only the key unlocks.
        return;
    }
    const uint32_t old = flash.cr;
    flash.cr = value & ~(BOARD_FLASH_CR_STRT | BOARD_FLASH_CR_OPTSTRT | BOARD_FLASH_CR_OBL_LAUNCH);
    // OPTLOCK can be set by software but only cleared through the option keys.
    if(old & BOARD_FLASH_CR_OPTLOCK) flash.cr |= BOARD_FLASH_CR_OPTLOCK;
    if(value & BOARD_FLASH_CR_LOCK) {
        flash.cr |= BOARD_FLASH_CR_OPTLOCK;
        flash.key_step = 0;
    }
    if(value & BOARD_FLASH_CR_STRT) start_erase();
    if(value & BOARD_FLASH_CR_OPTSTRT) {
        if(old & BOARD_FLASH_CR_OPTLOCK || flash.op != Op::None) {
            flash.sr |= BOARD_FLASH_SR_PGSERR;
        } else {
            start(Op::Option, BOARD_FLASH_OPTION_US);
        }
    }
    if(value & BOARD_FLASH_CR_OBL_LAUNCH) {
        // Reloading the option bytes restarts the chip; the new options are in effect
        // when the firmware runs again. The model keeps running with them.
        flash.option_reloads++;
    }
    if(!(value & (BOARD_FLASH_CR_PG)) && flash.collect_count) {
        // Programming request withdrawn with a partial quad-word: sequence error.
        flash.collect_count = 0;
        flash.sr |= BOARD_FLASH_SR_PGSERR;
    }
}

void board_flash_write_keyr(uint32_t key) {
    if(!locked()) return;
    if(flash.key_step == 0 && key == BOARD_FLASH_KEY1) {
        flash.key_step = 1;
    } else if(flash.key_step == 1 && key == BOARD_FLASH_KEY2) {
        flash.key_step = 0;
        flash.cr &= ~BOARD_FLASH_CR_LOCK;
    } else {
        // A wrong key locks the register until the next reset on the chip; the model
        // simply restarts the sequence.
        flash.key_step = 0;
    }
}

void board_flash_write_optkeyr(uint32_t key) {
    if(locked() || !(flash.cr & BOARD_FLASH_CR_OPTLOCK)) return;
    if(flash.optkey_step == 0 && key == BOARD_FLASH_OPTKEY1) {
        flash.optkey_step = 1;
    } else if(flash.optkey_step == 1 && key == BOARD_FLASH_OPTKEY2) {
        flash.optkey_step = 0;
        flash.cr &= ~BOARD_FLASH_CR_OPTLOCK;
    } else {
        flash.optkey_step = 0;
    }
}

uint32_t board_flash_read_optr(void) {
    settle();
    return flash.optr;
}

void board_flash_write_optr(uint32_t value) {
    if(flash.cr & BOARD_FLASH_CR_OPTLOCK) {
        flash.sr |= BOARD_FLASH_SR_OPTWERR;
        return;
    }
    flash.optr_pending = value;
}

void board_flash_write_double_word(uint32_t address, uint64_t value) {
    settle();
    const uint32_t size = size_bytes();
    if(address < BOARD_FLASH_BASE || address - BOARD_FLASH_BASE + 8u > size) {
        flash.sr |= BOARD_FLASH_SR_PGAERR;
        return;
    }
    if(locked() || !(flash.cr & BOARD_FLASH_CR_PG) || flash.op != Op::None) {
        flash.sr |= BOARD_FLASH_SR_PGSERR;
        return;
    }
    const bool burst = flash.cr & BOARD_FLASH_CR_BWR;
    const uint32_t unit = burst ? 128u : 16u;
    const uint32_t offset = address - BOARD_FLASH_BASE;
    if(flash.collect_count == 0) {
        if(offset % unit) {
            flash.sr |= BOARD_FLASH_SR_PGAERR;
            return;
        }
        flash.collect_address = offset;
    } else if(offset != flash.collect_address + flash.collect_count * 8u) {
        flash.sr |= BOARD_FLASH_SR_PGAERR;
        flash.collect_count = 0;
        return;
    }
    std::memcpy(flash.collect + flash.collect_count * 8u, &value, 8);
    flash.collect_count++;
    if(flash.collect_count * 8u == unit) {
        const uint8_t* content = flash.image.data() + flash.collect_address;
        flash.before_op.assign(content, content + unit);
        commit(flash.collect_address, flash.collect, unit);
        flash.collect_count = 0;
        flash.dirty_offset = flash.collect_address;
        flash.dirty_size = unit;
        if(burst) {
            flash.bursts++;
            start(Op::Burst, BOARD_FLASH_BURST_US);
        } else {
            flash.quad_words++;
            start(Op::QuadWord, BOARD_FLASH_QUAD_WORD_US);
        }
    }
}

const uint8_t* board_flash_map(uint32_t address, size_t size) {
    const uint64_t end = uint64_t(address) + size;
    if(address >= BOARD_FLASH_BASE && end <= uint64_t(BOARD_FLASH_BASE) + size_bytes())
        return flash.image.data() + (address - BOARD_FLASH_BASE);
    if(address >= BOARD_FLASH_OTP_BASE && end <= uint64_t(BOARD_FLASH_OTP_BASE) + BOARD_FLASH_OTP_SIZE)
        return flash.otp + (address - BOARD_FLASH_OTP_BASE);
    if(address == BOARD_FLASH_SIZE_WORD_ADDRESS && size <= 2)
        return reinterpret_cast<const uint8_t*>(&flash.size_word);
    return nullptr;
}

void board_flash_spin(uint32_t max_us) {
    const uint64_t now = sim_kernel_now_ns();
    uint64_t until = now + uint64_t(max_us) * 1000u;
    if(flash.op != Op::None && flash.busy_until_ns > now) until = std::min(until, flash.busy_until_ns);
    if(until > now) sim_kernel_busy_wait_ns(until - now);
    settle();
}

static void fill_otp() {
    std::memset(flash.otp, 0xFF, sizeof(flash.otp));
    const BoardSettings& settings = board_settings();
    if(settings.otp != BoardOtpContent::Valid) return;
    // OTP1 record: header {magic, index, version}, timestamp, USB MAC, model,
    // version, target, body, connect.
    uint8_t* otp1 = flash.otp;
    otp1[0] = 0x13;
    otp1[1] = 0x37;
    otp1[2] = 1;
    otp1[3] = 1;
    const uint32_t timestamp = 1767225600u; // 2026-01-01
    std::memcpy(otp1 + 4, &timestamp, 4);
    const uint8_t mac[6] = {0x02, 0x80, 0xE1, 0x4B, 0x00, 0x31};
    std::memcpy(otp1 + 8, mac, 6);
    std::memcpy(otp1 + 14, "PDX-U5A1", 8);
    otp1[22] = 1; // hw_version
    otp1[23] = settings.otp_hw_target;
    otp1[24] = 1; // hw_body
    otp1[25] = 1; // hw_connect
}

void board_flash_reset(void) {
    const BoardSettings& settings = board_settings();
    flash = Flash();
    flash.size_word = settings.flash_size_word;
    flash.image.assign(size_bytes(), 0xFF);
    flash.page_written.assign(size_bytes() / BOARD_FLASH_PAGE_SIZE, false);
    flash.page_dirty.assign(size_bytes() / BOARD_FLASH_PAGE_SIZE, false);
    flash.optr = settings.option_pa15_pupen ? BOARD_FLASH_OPTR_PA15_PUPEN : 0;
    flash.optr_pending = flash.optr;
    fill_otp();
    const std::string path = settings.effective_flash_path();
    if(path.empty()) return;
    if(FILE* file = std::fopen(path.c_str(), "rb")) {
        const size_t got = std::fread(flash.image.data(), 1, flash.image.size(), file);
        flash.file_complete = got == flash.image.size(); // a short file leaves the rest erased
        std::fclose(file);
    }
}

uint32_t board_flash_size(void) {
    return size_bytes();
}

uint8_t* board_flash_image(void) {
    return flash.image.data();
}

uint8_t* board_flash_otp(void) {
    return flash.otp;
}

namespace {

// The power stays on after the run (a halted or stalled device keeps its supply):
// the running operation completes.
void finish_operation() {
    if(flash.op == Op::None) return;
    if(flash.op == Op::Option) flash.optr = flash.optr_pending;
    flash.op = Op::None;
    flash.sr &= ~BOARD_FLASH_SR_BSY;
    flash.sr |= BOARD_FLASH_SR_EOP;
    mark_dirty(flash.dirty_offset, flash.dirty_size);
    flash.dirty_size = 0;
}

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

void board_flash_power_cut(void) {
    settle();
    if(flash.op == Op::None) return;
    if(flash.op != Op::Option && flash.dirty_size == flash.before_op.size()) {
        // Cells caught between their old and new state read either way: an erase
        // has set some of the bits it was setting, a program has cleared some of
        // those it was clearing. Which ones follows from the settings' seed and the
        // instant of the cut, so a run and its rerun see the same flash.
        uint64_t state = (uint64_t(board_settings().rng_seed) << 32) ^ sim_kernel_now_ns() ^ flash.dirty_offset;
        uint8_t* range = flash.image.data() + flash.dirty_offset;
        for(uint32_t i = 0; i < flash.dirty_size; i += 8) {
            const uint64_t chance = splitmix64(state);
            for(uint32_t b = 0; b < 8 && i + b < flash.dirty_size; b++) {
                const uint8_t old = flash.before_op[i + b];
                const uint8_t target = range[i + b];
                const uint8_t changing = uint8_t(old ^ target);
                const uint8_t reached = uint8_t(chance >> (8 * b)) & changing;
                range[i + b] = uint8_t((old & ~reached) | (target & reached));
            }
        }
        mark_dirty(flash.dirty_offset, flash.dirty_size);
    }
    // An option-byte change that did not complete is not taken.
    flash.op = Op::None;
    flash.dirty_size = 0;
    flash.sr &= ~BOARD_FLASH_SR_BSY;
}

bool board_flash_save(void) {
    finish_operation();
    const std::string path = board_settings().effective_flash_path();
    if(path.empty() || flash.image.empty()) return true;
    if(!flash.file_complete) {
        FILE* file = std::fopen(path.c_str(), "wb");
        if(!file) return false;
        const bool ok = std::fwrite(flash.image.data(), 1, flash.image.size(), file) == flash.image.size();
        if(std::fclose(file) != 0 || !ok) return false;
        flash.file_complete = true;
        std::fill(flash.page_dirty.begin(), flash.page_dirty.end(), false);
        return true;
    }
    // Only the pages that changed.
    FILE* file = std::fopen(path.c_str(), "r+b");
    if(!file) return false;
    bool ok = true;
    for(size_t page = 0; page < flash.page_dirty.size(); page++) {
        if(!flash.page_dirty[page]) continue;
        const long offset = long(page * BOARD_FLASH_PAGE_SIZE);
        ok = ok && std::fseek(file, offset, SEEK_SET) == 0 &&
             std::fwrite(flash.image.data() + offset, 1, BOARD_FLASH_PAGE_SIZE, file) == BOARD_FLASH_PAGE_SIZE;
        if(ok) flash.page_dirty[page] = false; // a page not written stays due
    }
    ok = std::fclose(file) == 0 && ok;
    if(!ok) flash.file_complete = false; // the next save writes the whole image
    return ok;
}

uint64_t board_flash_pages_erased(void) {
    return flash.pages_erased;
}

uint64_t board_flash_pages_written(void) {
    return flash.pages_written;
}

uint64_t board_flash_bursts(void) {
    return flash.bursts;
}

uint64_t board_flash_quad_words(void) {
    return flash.quad_words;
}

uint64_t board_flash_option_reloads(void) {
    return flash.option_reloads;
}
