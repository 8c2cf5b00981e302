/*
 * Drives the internal flash controller through board register accessors. Geometry comes from a
 * size word read out of flash. Each erase or program runs inside a critical section, between an
 * unlock and a lock of the controller. Every step polls status flags through flash_wait, which
 * stops the system when its cycle-counter timer runs out, and error flags go to kivo_check or
 * kivo_crash, so callers never get a failure return. Programming a page first erases it, then
 * feeds 128-byte bursts and finally 16-byte quad-words for the tail, and init clears one option
 * bit when it is set.
 */
#include "kivo_hal_flash.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal/board/board_flash.h"

// Waits poll the controller against the cycle counter: they run inside critical
// sections where the kernel tick stands still.
#define KIVO_HAL_FLASH_TIMEOUT_US 1000000U
#define KIVO_HAL_FLASH_ERASE_TIMEOUT_US 3000000U
// Both sizes are in bytes: a burst is 16 double-words, a quad-word is 2.
#define KIVO_HAL_FLASH_BURST_SIZE 128U
#define KIVO_HAL_FLASH_QUAD_WORD_SIZE 16U
// Poll step: the controller is looked at again after at most this long.
#define KIVO_HAL_FLASH_POLL_US 50U

// Reads the 16-bit size word and turns it into bytes, taking it as KiB rounded down to a multiple
// of 16, so 2047 gives 2032 KiB (2080768 bytes); a word of 0 or all ones falls back to 4 MiB.
static uint32_t flash_size(void) {
    const uint16_t word = *reinterpret_cast<const uint16_t*>(board_flash_map(BOARD_FLASH_SIZE_WORD_ADDRESS, 2));
    if(word == 0 || word == 0xFFFF) return 4U * 1024U * 1024U;
    return (word / 16U) * 16U * 1024U;
}

static uint16_t pages_per_bank(void) {
    // Each bank is taken as half the flash in 8 KiB pages, so 4 MiB gives 256 pages per bank and
    // 512 in all.
    return static_cast<uint16_t>(flash_size() / 1024U / 16U);
}

uint16_t kivo_hal_flash_get_page_count(void) {
    return static_cast<uint16_t>(pages_per_bank() * 2U);
}

uint32_t kivo_hal_flash_get_base(void) {
    return BOARD_FLASH_BASE;
}

uint32_t kivo_hal_flash_get_page_size(void) {
    return BOARD_FLASH_PAGE_SIZE;
}

uint32_t kivo_hal_flash_get_free_end_address(void) {
    return BOARD_FLASH_BASE + flash_size();
}

int16_t kivo_hal_flash_get_page_number(uint32_t address) {
    // The bound uses the size read from flash, so addresses past a smaller part's end give -1;
    // with 8 KiB pages, base + 0x2100 lies in page 1.
    if(address < BOARD_FLASH_BASE || address >= BOARD_FLASH_BASE + flash_size()) return -1;
    return static_cast<int16_t>((address - BOARD_FLASH_BASE) / BOARD_FLASH_PAGE_SIZE);
}

static bool flash_busy(void) {
    return board_flash_read_sr() & BOARD_FLASH_SR_BSY;
}

static bool flash_waits_for_data(void) {
    return board_flash_read_sr() & BOARD_FLASH_SR_WDW;
}

// Polls `busy` until it reads false; an expired timer stops the system with `text`.
static void flash_wait(bool (*busy)(void), KivoHalCortexTimer timer, const char* text) {
    while(busy()) {
        if(kivo_hal_cortex_timer_is_expired(timer)) kivo_crash(text);
        // The timer is checked before each spin, so an expired wait stops the system within one
        // poll step.
        board_flash_spin(KIVO_HAL_FLASH_POLL_US);
    }
}

static bool flash_idle_waiting_for_data(void) {
    const uint32_t sr = board_flash_read_sr();
    // Used as a wait condition, this holds while the controller is idle but still expects data, so
    // the wait ends once BSY sets or WDW clears.
    return !(sr & BOARD_FLASH_SR_BSY) && (sr & BOARD_FLASH_SR_WDW);
}

static void kivo_hal_flash_unlock(void) {
    // Keys are written only to a locked controller, so unlocking twice without a lock in between
    // stops the system; the two keys must go in this order.
    kivo_check(board_flash_read_cr() & BOARD_FLASH_CR_LOCK);
    board_flash_write_keyr(BOARD_FLASH_KEY1);
    board_flash_write_keyr(BOARD_FLASH_KEY2);
    kivo_check(!(board_flash_read_cr() & BOARD_FLASH_CR_LOCK));
}

static void kivo_hal_flash_lock(void) {
    // LOCK is read back, so a lock that did not take stops the system.
    board_flash_write_cr(board_flash_read_cr() | BOARD_FLASH_CR_LOCK);
    kivo_check(board_flash_read_cr() & BOARD_FLASH_CR_LOCK);
}

static void kivo_hal_flash_ob_unlock(void) {
    // The option bytes can be unlocked only after the main unlock; calling this on a locked
    // controller stops the system.
    kivo_check(!(board_flash_read_cr() & BOARD_FLASH_CR_LOCK));
    kivo_check(board_flash_read_cr() & BOARD_FLASH_CR_OPTLOCK);
    board_flash_write_optkeyr(BOARD_FLASH_OPTKEY1);
    board_flash_write_optkeyr(BOARD_FLASH_OPTKEY2);
    kivo_check(!(board_flash_read_cr() & BOARD_FLASH_CR_OPTLOCK));
}

static void flash_clear_errors(void) {
    board_flash_write_sr(BOARD_FLASH_SR_ERRORS);
}

static void flash_clear_eop(void) {
    // EOP is written back only when it reads as set.
    if(board_flash_read_sr() & BOARD_FLASH_SR_EOP) board_flash_write_sr(BOARD_FLASH_SR_EOP);
}

static void flash_cr_set(uint32_t bits) {
    board_flash_write_cr(board_flash_read_cr() | bits);
}

static void flash_cr_clear(uint32_t bits) {
    board_flash_write_cr(board_flash_read_cr() & ~bits);
}

void kivo_hal_flash_init(void) {
    // When the pull-up bit is already clear, nothing is written, so later calls only read the
    // options.
    if(!(board_flash_read_optr() & BOARD_FLASH_OPTR_PA15_PUPEN)) return;
    // One timer, started before the critical section, covers both waits below, so the whole option
    // program shares one second.
    const KivoHalCortexTimer timer = kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_TIMEOUT_US);
    KIVO_CRITICAL_ENTER();
    flash_wait(flash_busy, timer, "BSY timeout");
    kivo_hal_flash_unlock();
    kivo_hal_flash_ob_unlock();
    // Only the pull-up bit changes; every other option bit is written back as read.
    board_flash_write_optr(board_flash_read_optr() & ~BOARD_FLASH_OPTR_PA15_PUPEN);
    flash_cr_set(BOARD_FLASH_CR_OPTSTRT);
    flash_wait(flash_busy, timer, "BSY timeout: programming option bytes");
    // An option write or sequence error stops the system before the reload is launched.
    kivo_check(!(board_flash_read_sr() & (BOARD_FLASH_SR_OPTWERR | BOARD_FLASH_SR_PGSERR)));
    // The chip restarts with the reloaded option bytes; on the simulated board the
    // new options take effect and execution goes on.
    flash_cr_set(BOARD_FLASH_CR_OBL_LAUNCH);
    kivo_hal_flash_lock();
    KIVO_CRITICAL_EXIT();
    // Checked after leaving the critical section: the reloaded options must show the bit clear.
    kivo_check(!(board_flash_read_optr() & BOARD_FLASH_OPTR_PA15_PUPEN));
}

// Erase of one page; the caller holds the critical section and the unlocked
// controller.
static void flash_erase_unlocked(uint16_t page) {
    // Waits for any earlier operation before CR is changed.
    flash_wait(flash_busy, kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_TIMEOUT_US), "BSY timeout: Erase pre-op");
    const uint16_t per_bank = pages_per_bank();
    // PNB and BKER are cleared first, so a bank or page left from an earlier erase cannot carry
    // over.
    uint32_t cr = board_flash_read_cr() & ~(BOARD_FLASH_CR_PNB_MASK | BOARD_FLASH_CR_BKER);
    uint32_t page_in_bank = page;
    // Pages past the first bank select the second bank with an index counted from its start: with
    // 256 pages per bank, page 300 erases page 44 of bank 2.
    if(page >= per_bank) {
        cr |= BOARD_FLASH_CR_BKER;
        page_in_bank = page - per_bank;
    }
    // The mask keeps a shifted index from spilling into neighbouring CR bits.
    cr |= (page_in_bank << BOARD_FLASH_CR_PNB_SHIFT) & BOARD_FLASH_CR_PNB_MASK;
    board_flash_write_cr(cr | BOARD_FLASH_CR_PER);
    // STRT goes in its own write, after PER and the page number are in place.
    flash_cr_set(BOARD_FLASH_CR_STRT);
    // The erase gets its own three-second timer, started only once the erase has begun.
    flash_wait(flash_busy, kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_ERASE_TIMEOUT_US), "erase timeout");
    kivo_check(!(board_flash_read_sr() & (BOARD_FLASH_SR_OPERR | BOARD_FLASH_SR_WRPERR | BOARD_FLASH_SR_PGSERR)));
    flash_clear_eop();
    // PER is cleared so a later program does not start with page erase still selected.
    flash_cr_clear(BOARD_FLASH_CR_PER);
}

void kivo_hal_flash_erase(uint16_t page) {
    // The bound is checked before the critical section, so a bad page stops the system with the
    // controller still locked.
    kivo_check(page < kivo_hal_flash_get_page_count());
    KIVO_CRITICAL_ENTER();
    kivo_hal_flash_unlock();
    flash_erase_unlocked(page);
    kivo_hal_flash_lock();
    KIVO_CRITICAL_EXIT();
}

// Each 8-byte group goes through memcpy, so data need not be 8-byte aligned, and is written as one
// double-word at consecutive addresses.
static void store_double_words(uint32_t address, const uint8_t* data, size_t count) {
    for(size_t i = 0; i < count; i++) {
        uint64_t value;
        memcpy(&value, data + i * 8U, 8U);
        board_flash_write_double_word(address + static_cast<uint32_t>(i * 8U), value);
    }
}

// Writes the bytes after the whole bursts as quad-words, the last one padded with 0xFF.
static void kivo_hal_flash_program_quad_word_remainder(
    uint32_t destination,
    const uint8_t* data,
    uint32_t length,
    uint16_t* written) {
    // Each pass writes 16 bytes: with length 200, one burst leaves 72 bytes, written as four full
    // quad-words and one holding 8 data bytes and 8 of 0xFF; written then reaches 208, past
    // length, and the loop ends.
    while(*written < length) {
        uint8_t quad_word[KIVO_HAL_FLASH_QUAD_WORD_SIZE];
        memset(quad_word, 0xFF, sizeof(quad_word));
        const uint32_t left = length - *written;
        const uint32_t first = left < 8U ? left : 8U;
        memcpy(quad_word, data + *written, first);
        // The second half is copied only when more than 8 bytes remain, capped at 8.
        if(left > 8U) memcpy(quad_word + 8, data + *written + 8, left - 8U < 8U ? left - 8U : 8U);

        flash_wait(flash_busy, kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_TIMEOUT_US), "BSY timeout: QW pre-write");
        // A controller still waiting for data from an earlier write gets its error and EOP flags
        // cleared, and the next wait holds until WDW drops.
        if(flash_waits_for_data()) board_flash_write_sr(BOARD_FLASH_SR_ERRORS | BOARD_FLASH_SR_EOP);
        flash_wait(
            flash_waits_for_data, kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_TIMEOUT_US), "WDW timeout: QW pre-write");

        // Errors are cleared just before the write, so the check after it sees only this
        // quad-word's.
        flash_clear_errors();
        flash_cr_set(BOARD_FLASH_CR_PG);
        store_double_words(destination + *written, quad_word, 2);

        // WDW clearing shows the controller took the whole quad-word; BSY clearing then shows it
        // finished programming it.
        flash_wait(flash_waits_for_data, kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_TIMEOUT_US), "WDW timeout: QW write");
        flash_wait(flash_busy, kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_TIMEOUT_US), "BSY clear timeout: QW write");
        flash_clear_eop();
        if(board_flash_read_sr() & BOARD_FLASH_SR_ERRORS) kivo_crash("error: QW write");
        flash_cr_clear(BOARD_FLASH_CR_PG);
        *written = static_cast<uint16_t>(*written + KIVO_HAL_FLASH_QUAD_WORD_SIZE);
    }
}

void kivo_hal_flash_program_page(uint16_t page, const uint8_t* data, uint32_t length) {
    kivo_check(data);
    kivo_check(length >= 1 && length <= BOARD_FLASH_PAGE_SIZE);
    kivo_check(page < kivo_hal_flash_get_page_count());
    // The erase runs in its own critical section and locks again, so interrupts may run between
    // erase and programming and the controller is unlocked once more below.
    kivo_hal_flash_erase(page);

    KIVO_CRITICAL_ENTER();
    kivo_hal_flash_unlock();
    // Pages run contiguously over both banks, so page 300 starts at base + 300 × page size.
    const uint32_t destination = BOARD_FLASH_BASE + static_cast<uint32_t>(page) * BOARD_FLASH_PAGE_SIZE;
    // A 16-bit count holds a whole page: at most 8192 bytes plus one quad-word.
    uint16_t written = 0;

    // Whole 128-byte bursts go first: a length of 200 gives one burst and leaves 72 bytes for the
    // quad-word pass.
    const uint32_t bursts = length / KIVO_HAL_FLASH_BURST_SIZE;
    for(uint32_t burst = 0; burst < bursts; burst++) {
        flash_wait(flash_busy, kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_TIMEOUT_US), "BSY timeout: Burst pre-op");
        // A burst must not start while the controller still expects data from an earlier write.
        kivo_check(!flash_waits_for_data());
        flash_clear_errors();
        flash_cr_set(BOARD_FLASH_CR_BWR | BOARD_FLASH_CR_PG);
        store_double_words(destination + written, data + written, KIVO_HAL_FLASH_BURST_SIZE / 8U);
        // Ends once the controller starts programming (BSY) or needs no more data (WDW clear); the
        // next wait then waits out BSY.
        flash_wait(
            flash_idle_waiting_for_data,
            kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_TIMEOUT_US),
            "BSY/WDW timeout: Burst write");
        flash_wait(flash_busy, kivo_hal_cortex_timer_get(KIVO_HAL_FLASH_TIMEOUT_US), "BSY clear timeout: Burst write");
        flash_clear_eop();
        kivo_check(!(board_flash_read_sr() & BOARD_FLASH_SR_ERRORS));
        flash_cr_clear(BOARD_FLASH_CR_BWR | BOARD_FLASH_CR_PG);
        written = static_cast<uint16_t>(written + KIVO_HAL_FLASH_BURST_SIZE);
    }

    // BWR is cleared so the tail is written as plain quad-words; when length is a multiple of 128
    // the remainder pass writes nothing.
    flash_cr_clear(BOARD_FLASH_CR_BWR);
    kivo_hal_flash_program_quad_word_remainder(destination, data, length, &written);

    // Both bits are cleared again before locking, whichever pass ran last.
    flash_cr_clear(BOARD_FLASH_CR_BWR | BOARD_FLASH_CR_PG);
    kivo_hal_flash_lock();
    KIVO_CRITICAL_EXIT();
}

uint32_t kivo_hal_flash_otp_get_block_address(KivoHalFlashOtpBlock block) {
    kivo_check(block >= KivoHalOtpBlockOtp1 && block <= KivoHalOtpBlockOtp4);
    // Blocks are consecutive 128-byte areas from the OTP base, so block 3 starts at base + 256.
    return BOARD_FLASH_OTP_BASE + (static_cast<uint32_t>(block) - 1U) * KIVO_HAL_FLASH_OTP_BLOCK_SIZE;
}

const uint8_t* kivo_hal_flash_get_pointer(uint32_t address, size_t size) {
    return board_flash_map(address, size);
}
