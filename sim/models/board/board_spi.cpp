/*
 * Models the SPI bus. Each firmware write hands the byte at once to every attached device whose
 * chip-select reads low, while wire_free_ns records when the last byte leaves the wire so the
 * firmware can busy-wait on it. Bytes queue back to back: each starts at the later of now and the
 * previous byte's end, and lasts data-width bits at the kernel clock divided by the prescaler.
 */
#include "models/board/board_spi.h"

#include <algorithm>
#include <vector>

#include "kernel/sim_kernel.h"

namespace {
struct Attached {
    BoardGpioPort* cs_port;
    uint8_t cs_pin;
    BoardSpiDevice device;
};
} // namespace

struct BoardSpi {
    bool enabled = false;
    BoardSpiConfig config{};
    std::vector<Attached> devices;
    uint64_t bytes = 0;
    uint64_t wire_free_ns = 0; // when the last byte written leaves the wire
};

BoardSpi board_spi1;

// Removes any device already on the same chip-select first, so attaching replaces it and a null
// device only detaches.
void board_spi_attach(BoardSpi* bus, BoardGpioPort* cs_port, uint8_t cs_pin, const BoardSpiDevice* device) {
    for(auto it = bus->devices.begin(); it != bus->devices.end(); ++it) {
        if(it->cs_port == cs_port && it->cs_pin == cs_pin) {
            bus->devices.erase(it);
            break;
        }
    }
    if(device) bus->devices.push_back({cs_port, cs_pin, *device});
}

void board_spi_fw_configure(BoardSpi* bus, const BoardSpiConfig* config) {
    bus->config = *config;
}

void board_spi_fw_enable(BoardSpi* bus, bool enabled) {
    bus->enabled = enabled;
}

bool board_spi_fw_is_enabled(const BoardSpi* bus) {
    return bus->enabled;
}

BoardSpiConfig board_spi_fw_config(const BoardSpi* bus) {
    return bus->config;
}

uint32_t board_spi_sck_hz(const BoardSpi* bus) {
    // A zero prescaler counts as 1, so the division below never divides by zero.
    uint32_t prescaler = bus->config.prescaler ? bus->config.prescaler : 1u;
    return BOARD_SPI1_KERNEL_CLOCK_HZ / prescaler;
}

uint64_t board_spi_byte_done_ns(const BoardSpi* bus) {
    return bus->wire_free_ns;
}

void board_spi_fw_wait_idle(const BoardSpi* bus) {
    uint64_t now = sim_kernel_now_ns();
    if(bus->wire_free_ns > now) sim_kernel_busy_wait_ns(bus->wire_free_ns - now);
}

void board_spi_fw_write(BoardSpi* bus, uint8_t byte) {
    if(!bus->enabled) return;
    bus->bytes++;
    uint32_t bits = bus->config.data_width ? bus->config.data_width : 8u;
    uint64_t start = std::max(sim_kernel_now_ns(), bus->wire_free_ns);
    // Example: 8 bits at a 1 MHz SCK take 8000 ns; a byte written at 100 ns while the wire is busy
    // until 5000 ns ends at 13000 ns.
    bus->wire_free_ns = start + uint64_t(bits) * 1000000000ull / board_spi_sck_hz(bus);
    for(auto& attached : bus->devices)
        if(!board_gpio_level(attached.cs_port, attached.cs_pin) && attached.device.on_byte)
            attached.device.on_byte(attached.device.context, byte);
}

void board_spi_fw_write_block(BoardSpi* bus, const uint8_t* data, size_t size) {
    if(!bus->enabled || size == 0) return;
    uint32_t bits = bus->config.data_width ? bus->config.data_width : 8u;
    const uint64_t byte_ns = uint64_t(bits) * 1000000000ull / board_spi_sck_hz(bus);
    const uint64_t start = std::max(sim_kernel_now_ns(), bus->wire_free_ns);
    for(auto& attached : bus->devices) {
        if(board_gpio_level(attached.cs_port, attached.cs_pin)) continue;
        if(attached.device.on_bytes) {
            // A block-taking device gets the first byte's end and the per-byte time, and works out
            // the later bytes' ends itself.
            attached.device.on_bytes(attached.device.context, data, size, start + byte_ns, byte_ns);
        } else if(attached.device.on_byte) {
            for(size_t i = 0; i < size; i++) {
                // Set before each call, so board_spi_byte_done_ns inside on_byte returns that
                // byte's own end.
                bus->wire_free_ns = start + (i + 1) * byte_ns;
                attached.device.on_byte(attached.device.context, data[i]);
            }
        }
    }
    bus->bytes += size;
    bus->wire_free_ns = start + size * byte_ns;
}

uint64_t board_spi_byte_count(const BoardSpi* bus) {
    return bus->bytes;
}

void board_spi_reset(void) {
    board_spi1 = BoardSpi();
}
