/*
 * Models the I2C controller's transfer engine and routes each transfer to the device attached at
 * its address. The firmware calls begin a chunk, move bytes one at a time and stop, and each call
 * busy-waits the bus time of its bits. BoardI2c keeps the enable flag and timing word, the device
 * table, the transfer in progress and a log of every chunk begun. A chunk with its start flag must
 * come first; a chunk without it continues the device already addressed. A refused address or byte
 * sets nack and stops the bus, and a chunk ending in automatic stop stops it after its last byte.
 */
#include "models/board/board_i2c.h"

#include <map>
#include <vector>

#include "kernel/sim_kernel.h"

// The controller's kernel clock.
static constexpr uint64_t kI2cKernelClockHz = 160000000ull;

// All of the controller's state; board_i2c_reset replaces it whole, which drops the attached
// devices and the log as well.
struct BoardI2c {
    bool enabled = false;
    uint32_t timing = 0;
    std::map<uint8_t, BoardI2cDevice> devices;
    // The transfer in progress.
    bool active = false; // between start and stop
    // Points into devices; it is set only while a transfer is active and cleared by every stop.
    const BoardI2cDevice* device = nullptr;
    BoardI2cChunk chunk{};
    uint32_t moved = 0; // bytes of the chunk moved
    bool nack = false;
    bool stop_seen = false;
    std::vector<BoardI2cChunk> log;
};

BoardI2c board_i2c1;

// Example: PRESC 3, SCLL 0x13 and SCLH 0x0F give 4 * (20 + 16) = 144 kernel clocks, and 144 * 1e9
// / 160 MHz = 900 ns per bit.
uint64_t board_i2c_bit_ns(const BoardI2c* bus) {
    if(!bus->enabled) return 0;
    const uint64_t presc = ((bus->timing >> 28) & 0xF) + 1;
    const uint64_t scll = (bus->timing & 0xFF) + 1;
    const uint64_t sclh = ((bus->timing >> 8) & 0xFF) + 1;
    return (scll + sclh) * presc * 1000000000ull / kI2cKernelClockHz;
}

// A disabled controller has a zero period, so no time passes.
static void bus_time(const BoardI2c* bus, unsigned bits) {
    const uint64_t ns = board_i2c_bit_ns(bus) * bits;
    if(ns) sim_kernel_busy_wait_ns(ns);
}

// A chunk ending in reload or software end leaves the bus active; the firmware then sees
// reload_pending or transfer_complete and chooses what follows.
static void finish_chunk(BoardI2c* bus) {
    if(bus->moved < bus->chunk.count) return;
    if(bus->chunk.end == BoardI2cEndAutoStop) board_i2c_fw_stop(bus);
}

static void nacked(BoardI2c* bus) {
    bus->nack = true;
    board_i2c_fw_stop(bus); // the controller sends a stop after a NACK
}

// The address is masked to 7 bits, so 0x6B and 0xEB name the same slot. The device struct is
// copied into the table, so the caller's struct need not outlive the call.
void board_i2c_attach(BoardI2c* bus, uint8_t address, const BoardI2cDevice* device) {
    if(device) {
        bus->devices[address & 0x7F] = *device;
    } else {
        bus->devices.erase(address & 0x7F);
    }
}

// Turning the controller off drops the transfer without calling the device's on_stop and without
// setting stop_seen.
void board_i2c_fw_enable(BoardI2c* bus, bool enabled, uint32_t timing) {
    bus->enabled = enabled;
    bus->timing = timing;
    if(!enabled) {
        bus->active = false;
        bus->device = nullptr;
    }
}

bool board_i2c_fw_is_enabled(const BoardI2c* bus) {
    return bus->enabled;
}

uint32_t board_i2c_fw_timing(const BoardI2c* bus) {
    return bus->timing;
}

bool board_i2c_fw_bus_busy(const BoardI2c* bus) {
    return bus->active;
}

// Each chunk goes into the log, even one refused because the controller is off; that one NACKs at
// once and costs no bus time.
void board_i2c_fw_begin(BoardI2c* bus, const BoardI2cChunk* chunk) {
    bus->chunk = *chunk;
    bus->moved = 0;
    bus->nack = false;
    bus->log.push_back(*chunk);
    if(!bus->enabled) {
        bus->nack = true;
        return;
    }
    // Without a start, active and device are kept from the chunk before; if the bus is idle, the
    // following writes and reads return false.
    if(!chunk->start) return; // continues the addressed transfer
    bus->active = true;
    bus->stop_seen = false;
    bus_time(bus, 10); // start, address and direction, acknowledge
    // A ten-bit chunk never finds a device and so is always NACKed. The shift turns the 8-bit form
    // back into the table key: 0xD6 becomes 0x6B.
    auto it = chunk->ten_bit ? bus->devices.end() : bus->devices.find(uint8_t((chunk->address >> 1) & 0x7F));
    bus->device = it == bus->devices.end() ? nullptr : &it->second;
    // A device without on_start accepts every address.
    if(!bus->device || (bus->device->on_start && !bus->device->on_start(bus->device->context, chunk->read))) {
        nacked(bus);
        return;
    }
    // A chunk with a count of zero and automatic stop stops straight after its address.
    finish_chunk(bus);
}

// The byte is counted and timed before the device sees it, so a byte the device NACKs still counts
// in moved.
bool board_i2c_fw_write(BoardI2c* bus, uint8_t byte) {
    if(!bus->active || bus->nack || bus->chunk.read || bus->moved >= bus->chunk.count) return false;
    bus->moved++;
    bus_time(bus, 9);
    if(bus->device->on_write && !bus->device->on_write(bus->device->context, byte)) {
        nacked(bus);
        return false;
    }
    finish_chunk(bus);
    return true;
}

bool board_i2c_fw_read(BoardI2c* bus, uint8_t* byte) {
    if(!bus->active || bus->nack || !bus->chunk.read || bus->moved >= bus->chunk.count) return false;
    bus->moved++;
    bus_time(bus, 9);
    *byte = bus->device->on_read ? bus->device->on_read(bus->device->context) : 0xFF;
    finish_chunk(bus);
    return true;
}

bool board_i2c_fw_nack(const BoardI2c* bus) {
    return bus->nack;
}

bool board_i2c_fw_reload_pending(const BoardI2c* bus) {
    return bus->active && bus->moved >= bus->chunk.count && bus->chunk.end == BoardI2cEndReload;
}

bool board_i2c_fw_transfer_complete(const BoardI2c* bus) {
    return bus->active && bus->moved >= bus->chunk.count && bus->chunk.end == BoardI2cEndSoftware;
}

bool board_i2c_fw_stop_seen(const BoardI2c* bus) {
    return bus->stop_seen;
}

void board_i2c_fw_clear_stop(BoardI2c* bus) {
    bus->stop_seen = false;
}

// Time is charged and on_stop called only while a transfer is active, but stop_seen is set even on
// an idle bus.
void board_i2c_fw_stop(BoardI2c* bus) {
    if(bus->active) bus_time(bus, 1);
    if(bus->active && bus->device && bus->device->on_stop) bus->device->on_stop(bus->device->context);
    bus->active = false;
    bus->device = nullptr;
    bus->stop_seen = true;
}

size_t board_i2c_chunk_count(const BoardI2c* bus) {
    return bus->log.size();
}

BoardI2cChunk board_i2c_chunk(const BoardI2c* bus, size_t index) {
    // An index past the end returns a zero-filled chunk.
    return index < bus->log.size() ? bus->log[index] : BoardI2cChunk{};
}

void board_i2c_reset(void) {
    board_i2c1 = BoardI2c();
}
