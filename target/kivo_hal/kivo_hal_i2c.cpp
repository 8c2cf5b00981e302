/*
 * Runs I2C transactions on a shared bus through board controller calls. A handle takes the bus
 * with acquire, which locks it and makes the handle current through the bus and handle callbacks;
 * every transfer checks that its handle is current, and release undoes the steps in reverse order.
 * All transfers go through i2c_transfer, which splits data into chunks of at most 255 bytes and
 * polls the controller against a 64-bit deadline built on the cycle counter. The register and
 * memory helpers build on tx, rx and trx, each a whole start-to-stop transaction, and report
 * failure as false.
 */
#include "kivo_hal_i2c.h"

#include "kivo/core/check.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal/board/board_i2c.h"

void kivo_hal_i2c_init_early(void) {
    // The early init and deinit only forward events to bus 1's callback; plain init does nothing.
    kivo_hal_i2c_bus_1.callback(&kivo_hal_i2c_bus_1, KivoHalI2cBusEventInit);
}

void kivo_hal_i2c_deinit_early(void) {
    kivo_hal_i2c_bus_1.callback(&kivo_hal_i2c_bus_1, KivoHalI2cBusEventDeinit);
}

void kivo_hal_i2c_init(void) {
}

void kivo_hal_i2c_acquire(KivoHalI2cBusHandle* handle) {
    kivo_check(handle);
    KivoHalI2cBus* bus = handle->bus;
    bus->callback(bus, KivoHalI2cBusEventLock);
    // The bus lock is taken before current_handle is examined, so only the lock holder sets it; a
    // bus with a current handle stops the system.
    kivo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    // The bus is activated before the handle, so the handle's setup runs on a bus already set up.
    bus->callback(bus, KivoHalI2cBusEventActivate);
    handle->callback(handle, KivoHalI2cBusHandleEventActivate);
}

void kivo_hal_i2c_release(KivoHalI2cBusHandle* handle) {
    kivo_check(handle);
    KivoHalI2cBus* bus = handle->bus;
    // Only the current handle may release; the handle is deactivated before the bus, and the lock
    // is given up last, after current_handle is cleared.
    kivo_check(bus->current_handle == handle);
    handle->callback(handle, KivoHalI2cBusHandleEventDeactivate);
    bus->callback(bus, KivoHalI2cBusEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, KivoHalI2cBusEventUnlock);
}

// A transfer's time-out: milliseconds up to the full 32-bit range, counted in 64 bits
// over the 32-bit cycle counter (which wraps every 26.8 s at 160 MHz).
typedef struct {
    uint32_t last;
    // Sum of the 32-bit differences between checks; it stays right across counter wraps as long as
    // checks come less than one wrap apart.
    uint64_t elapsed_cycles;
    uint64_t limit_cycles;
} I2cDeadline;

static I2cDeadline i2c_deadline(uint32_t timeout_ms) {
    I2cDeadline deadline;
    deadline.last = kivo_hal_cortex_get_cycle_count();
    deadline.elapsed_cycles = 0;
    // Widened to 64 bits before multiplying, so a timeout up to 0xFFFFFFFF ms cannot overflow; a
    // timeout of 0 gives a limit of 0, so the first check expires and any transfer with data
    // fails.
    deadline.limit_cycles = static_cast<uint64_t>(timeout_ms) * 1000U * KIVO_HAL_CORTEX_CYCLES_PER_US;
    return deadline;
}

static bool i2c_expired(I2cDeadline* deadline) {
    const uint32_t now = kivo_hal_cortex_get_cycle_count();
    // Unsigned subtraction absorbs a wrap: last 0xFFFFFF00 and now 0x00000100 add 512 cycles.
    deadline->elapsed_cycles += static_cast<uint32_t>(now - deadline->last);
    deadline->last = now;
    return deadline->elapsed_cycles >= deadline->limit_cycles;
}

static bool i2c_wait(bool (*done)(const BoardI2c*), const BoardI2c* i2c, I2cDeadline* deadline) {
    while(!done(i2c)) {
        // A NACK ends the wait at once instead of running into the timeout.
        if(board_i2c_fw_nack(i2c) || i2c_expired(deadline)) return false;
    }
    return true;
}

// One transaction: chunks of at most 255 bytes; all but the last reload, the last
// ends as requested (automatic stop, software end awaiting a restart, or reload for
// a pause that a later Resume continues).
static bool i2c_transfer(
    KivoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    bool read,
    uint8_t* rx_data,
    const uint8_t* tx_data,
    size_t size,
    KivoHalI2cBegin begin,
    KivoHalI2cEnd end,
    uint32_t timeout) {
    kivo_check(handle);
    kivo_check(handle->bus->current_handle == handle);
    kivo_check(size == 0 || rx_data || tx_data);
    BoardI2c* i2c = handle->bus->i2c;
    I2cDeadline deadline = i2c_deadline(timeout);

    // A new transfer waits for an idle bus; a restart or a resume continues ours.
    if(begin == KivoHalI2cBeginStart) {
        while(board_i2c_fw_bus_busy(i2c)) {
            if(i2c_expired(&deadline)) return false;
        }
    }

    size_t done = 0;
    bool first = true;
    // A do-while, so a size of 0 still sends one empty chunk with a start: the address-only probe
    // used by is_device_ready.
    do {
        const size_t left = size - done;
        // A size of 600 gives chunks of 255, 255 and 90; only the 90-byte chunk gets the requested
        // end, the others reload.
        const bool last = left <= KIVO_HAL_I2C_MAX_CHUNK;
        BoardI2cChunk chunk{};
        chunk.address = address;
        chunk.ten_bit = ten_bit;
        chunk.read = read;
        chunk.count = static_cast<uint8_t>(last ? left : KIVO_HAL_I2C_MAX_CHUNK);
        // A resume continues a paused transfer without a new start, and only the first chunk may
        // carry one.
        chunk.start = first && begin != KivoHalI2cBeginResume;
        if(!last || end == KivoHalI2cEndPause) {
            chunk.end = BoardI2cEndReload;
        } else if(end == KivoHalI2cEndStop) {
            chunk.end = BoardI2cEndAutoStop;
        } else {
            chunk.end = BoardI2cEndSoftware;
        }
        board_i2c_fw_begin(i2c, &chunk);
        for(size_t i = 0; i < chunk.count; i++) {
            // The deadline is checked before each byte, so the timeout bounds the whole
            // transaction, not each byte.
            if(i2c_expired(&deadline)) return false;
            const bool moved = read ? board_i2c_fw_read(i2c, &rx_data[done + i]) :
                                      board_i2c_fw_write(i2c, tx_data[done + i]);
            if(!moved) return false; // NACK, or a stop before the chunk completed
        }
        // A NACK arriving after the chunk's last byte also fails the transfer.
        if(board_i2c_fw_nack(i2c)) return false;
        done += chunk.count;
        first = false;
        if(!last) {
            // The next chunk is set up only once the controller asks for a reload.
            if(!i2c_wait(board_i2c_fw_reload_pending, i2c, &deadline)) return false;
        }
    } while(done < size);

    // The final wait matches the end: a stop, transfer complete before a restart, or a pending
    // reload for a pause.
    bool ok;
    if(end == KivoHalI2cEndStop) {
        ok = i2c_wait(board_i2c_fw_stop_seen, i2c, &deadline);
    } else if(end == KivoHalI2cEndAwaitRestart) {
        ok = i2c_wait(board_i2c_fw_transfer_complete, i2c, &deadline);
    } else {
        ok = i2c_wait(board_i2c_fw_reload_pending, i2c, &deadline);
    }
    // The stop flag is cleared whether or not the final wait succeeded.
    board_i2c_fw_clear_stop(i2c);
    return ok;
}

bool kivo_hal_i2c_tx_ext(
    KivoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    const uint8_t* data,
    size_t size,
    KivoHalI2cBegin begin,
    KivoHalI2cEnd end,
    uint32_t timeout) {
    return i2c_transfer(handle, address, ten_bit, false, nullptr, data, size, begin, end, timeout);
}

bool kivo_hal_i2c_rx_ext(
    KivoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    uint8_t* data,
    size_t size,
    KivoHalI2cBegin begin,
    KivoHalI2cEnd end,
    uint32_t timeout) {
    return i2c_transfer(handle, address, ten_bit, true, data, nullptr, size, begin, end, timeout);
}

bool kivo_hal_i2c_tx(KivoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout) {
    // Null data or a size of 0 stops the system; an address-only probe goes through
    // is_device_ready.
    kivo_check(data && size > 0);
    return kivo_hal_i2c_tx_ext(handle, address, false, data, size, KivoHalI2cBeginStart, KivoHalI2cEndStop, timeout);
}

bool kivo_hal_i2c_rx(KivoHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size, uint32_t timeout) {
    kivo_check(data && size > 0);
    return kivo_hal_i2c_rx_ext(handle, address, false, data, size, KivoHalI2cBeginStart, KivoHalI2cEndStop, timeout);
}

bool kivo_hal_i2c_trx(
    KivoHalI2cBusHandle* handle,
    uint8_t address,
    const uint8_t* tx_data,
    size_t tx_size,
    uint8_t* rx_data,
    size_t rx_size,
    uint32_t timeout) {
    // The read runs only when the write succeeded, and each half gets the full timeout, so the
    // pair may take up to twice that.
    return kivo_hal_i2c_tx(handle, address, tx_data, tx_size, timeout) &&
           kivo_hal_i2c_rx(handle, address, rx_data, rx_size, timeout);
}

bool kivo_hal_i2c_is_device_ready(KivoHalI2cBusHandle* handle, uint8_t address, uint32_t timeout) {
    return i2c_transfer(
        handle, address, false, false, nullptr, nullptr, 0, KivoHalI2cBeginStart, KivoHalI2cEndStop, timeout);
}

bool kivo_hal_i2c_read_reg_8(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr, uint8_t* data, uint32_t timeout) {
    kivo_check(data);
    return kivo_hal_i2c_trx(handle, address, &reg_addr, 1, data, 1, timeout);
}

bool kivo_hal_i2c_read_reg_16(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr, uint16_t* data, uint32_t timeout) {
    kivo_check(data);
    uint8_t bytes[2];
    // Bytes 0x12 then 0x34 give 0x1234.
    if(!kivo_hal_i2c_trx(handle, address, &reg_addr, 1, bytes, 2, timeout)) return false;
    *data = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); // high byte first
    return true;
}

bool kivo_hal_i2c_read_mem(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data, size_t len, uint32_t timeout) {
    // A len of 0 or null data stops the system in the rx step, after the address byte has already
    // been sent.
    return kivo_hal_i2c_trx(handle, address, &mem_addr, 1, data, len, timeout);
}

bool kivo_hal_i2c_write_reg_8(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr, uint8_t data, uint32_t timeout) {
    const uint8_t bytes[2] = {reg_addr, data};
    return kivo_hal_i2c_tx(handle, address, bytes, sizeof(bytes), timeout);
}

bool kivo_hal_i2c_write_reg_16(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr, uint16_t data, uint32_t timeout) {
    // A value of 0xABCD goes out as reg_addr, 0xAB, 0xCD.
    const uint8_t bytes[3] = {reg_addr, static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data & 0xFF)};
    return kivo_hal_i2c_tx(handle, address, bytes, sizeof(bytes), timeout);
}
