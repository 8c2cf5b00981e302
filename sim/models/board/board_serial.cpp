#include "models/board/board_serial.h"

#include <algorithm>
#include <array>
#include <deque>

#include "kernel/sim_kernel.h"

namespace {

constexpr uint64_t kBitsPerByte = 10; // start, 8 data bits, stop

// One direction of a link: bytes go on the wire back to back at the transmitter's
// rate. Times are kept from the start of a back-to-back burst so that a long
// transfer does not accumulate rounding.
struct Wire {
    std::deque<uint8_t> queue; // waiting for the shift register
    bool shifting = false;
    uint8_t byte = 0; // in the shift register
    uint32_t baud = 0; // rate of the byte on the wire
    uint64_t burst_start_ns = 0;
    uint64_t burst_count = 0; // bytes of the burst finished or on the wire
    uint64_t end_ns = 0; // end of the byte on the wire
    SimKernelEventId event = 0;
};

struct Port {
    // Firmware side.
    uint32_t fw_baud = 0;
    BoardSerialIrqHandler irq_handler = nullptr;
    bool data_irq = false;
    bool error_irq = false;
    Wire to_peer;
    std::deque<uint8_t> rx_fifo;
    BoardSerialErrors errors{};
    bool autobaud_armed = false;
    uint32_t autobaud_result = 0;
    bool autobaud_error = false;
    uint64_t tx_count = 0;
    // Peer side.
    BoardSerialPeer peer{};
    bool has_peer = false;
    uint32_t peer_baud = 0;
    Wire to_fw;
};

std::array<Port, BoardSerialCount> ports;

uint64_t byte_end(const Wire& wire) {
    return wire.burst_start_ns + (wire.burst_count * kBitsPerByte * 1000000000ull) / wire.baud;
}

bool rates_mismatch(uint32_t tx_baud, uint32_t rx_baud) {
    if(rx_baud == 0 || tx_baud == 0) return false; // an unset receiver follows the transmitter
    const uint64_t diff = tx_baud > rx_baud ? tx_baud - rx_baud : rx_baud - tx_baud;
    return diff * 100u > uint64_t(rx_baud) * BOARD_SERIAL_GARBLE_PERCENT;
}

// What a receiver at rx_baud reads from a frame sent at tx_baud: each bit sampled in
// the middle of the receiver's own bit time. Past 3 % the byte is always damaged:
// when sampling happens to come out right, the last data bit (sampled furthest from
// the start edge) reads wrong.
uint8_t garble(uint8_t byte, uint32_t tx_baud, uint32_t rx_baud, bool* framing_error) {
    auto level_at = [&](double t_bits_tx) -> int {
        const int bit = static_cast<int>(t_bits_tx);
        if(bit <= 0) return 0; // start bit
        if(bit <= 8) return (byte >> (bit - 1)) & 1;
        return 1; // stop bit and idle line
    };
    const double ratio = double(tx_baud) / double(rx_baud); // tx bits per rx bit
    uint8_t value = 0;
    for(int j = 1; j <= 8; j++)
        if(level_at((j + 0.5) * ratio)) value |= uint8_t(1u << (j - 1));
    if(value == byte) value ^= 0x80;
    *framing_error = true;
    return value;
}

void start_next(BoardSerialPort id, Wire& wire, uint32_t baud, bool toward_peer);

void deliver_to_peer(Port& port, uint8_t byte, uint32_t tx_baud) {
    port.tx_count++;
    if(!port.has_peer || !port.peer.on_byte) return;
    bool garbled = false;
    uint8_t value = byte;
    if(rates_mismatch(tx_baud, port.peer_baud)) value = garble(byte, tx_baud, port.peer_baud, &garbled);
    port.peer.on_byte(port.peer.context, value, garbled);
}

void raise_irq(BoardSerialPort id) {
    Port& port = ports[id];
    const bool data = port.data_irq && !port.rx_fifo.empty();
    const bool error = port.error_irq &&
                       (port.errors.framing_error || port.errors.noise_error || port.errors.parity_error ||
                        port.errors.overrun_error);
    if((data || error) && port.irq_handler) port.irq_handler(id);
}

void deliver_to_fw(BoardSerialPort id, uint8_t byte, uint32_t tx_baud) {
    Port& port = ports[id];
    if(port.fw_baud == 0) return; // receiver disabled
    if(port.autobaud_armed) {
        port.autobaud_armed = false;
        if(byte == 0x55) {
            port.autobaud_result = tx_baud;
        } else {
            port.autobaud_error = true;
        }
        return;
    }
    bool framing = false;
    uint8_t value = byte;
    if(rates_mismatch(tx_baud, port.fw_baud)) value = garble(byte, tx_baud, port.fw_baud, &framing);
    if(framing) port.errors.framing_error = true;
    if(port.rx_fifo.size() >= BOARD_SERIAL_RX_FIFO_DEPTH) {
        port.errors.overrun_error = true;
    } else {
        port.rx_fifo.push_back(value);
    }
    raise_irq(id);
}

struct WireEvent {
    BoardSerialPort id;
    bool toward_peer;
};

std::array<WireEvent, BoardSerialCount * 2> wire_events;

void on_wire_end(void* context) {
    auto* ev = static_cast<WireEvent*>(context);
    Port& port = ports[ev->id];
    Wire& wire = ev->toward_peer ? port.to_peer : port.to_fw;
    wire.event = 0;
    wire.shifting = false;
    const uint8_t byte = wire.byte;
    const uint32_t tx_baud = wire.baud;
    const uint64_t end = wire.end_ns;
    // The next byte starts as this one's stop bit ends.
    if(!wire.queue.empty()) {
        const uint32_t baud = ev->toward_peer ? port.fw_baud : port.peer_baud;
        if(baud == wire.baud) {
            start_next(ev->id, wire, baud, ev->toward_peer);
        } else {
            wire.burst_start_ns = end;
            wire.burst_count = 0;
            start_next(ev->id, wire, baud, ev->toward_peer);
        }
    }
    if(ev->toward_peer) {
        deliver_to_peer(port, byte, tx_baud);
    } else {
        deliver_to_fw(ev->id, byte, tx_baud);
    }
}

// Moves the next queued byte into the shift register. The burst continues when the
// line was busy until now; otherwise the caller has set the burst start.
void start_next(BoardSerialPort id, Wire& wire, uint32_t baud, bool toward_peer) {
    if(wire.queue.empty() || baud == 0) return;
    wire.byte = wire.queue.front();
    wire.queue.pop_front();
    wire.shifting = true;
    wire.baud = baud;
    wire.burst_count++;
    wire.end_ns = byte_end(wire);
    WireEvent* ev = &wire_events[id * 2 + (toward_peer ? 0 : 1)];
    *ev = WireEvent{id, toward_peer};
    wire.event = sim_kernel_schedule_irq_ns(wire.end_ns, on_wire_end, ev, nullptr);
}

void push(BoardSerialPort id, Wire& wire, uint8_t byte, uint32_t baud, bool toward_peer) {
    wire.queue.push_back(byte);
    if(wire.shifting) return;
    const uint64_t now = sim_kernel_now_ns();
    // The line is idle: a new burst starts now.
    wire.burst_start_ns = now;
    wire.burst_count = 0;
    start_next(id, wire, baud, toward_peer);
}

void clear_wire(Wire& wire) {
    if(wire.event) sim_kernel_cancel(wire.event);
    wire = Wire();
}

bool valid(BoardSerialPort id) {
    return id < BoardSerialCount;
}

} // namespace

void board_serial_attach(BoardSerialPort id, const BoardSerialPeer* peer) {
    if(!valid(id)) return;
    Port& port = ports[id];
    clear_wire(port.to_fw);
    port.has_peer = peer != nullptr;
    port.peer = peer ? *peer : BoardSerialPeer{};
    if(peer && peer->on_port_config) peer->on_port_config(peer->context, port.fw_baud);
}

void board_serial_peer_set_baud(BoardSerialPort id, uint32_t baud) {
    if(valid(id)) ports[id].peer_baud = baud;
}

uint32_t board_serial_peer_get_baud(BoardSerialPort id) {
    return valid(id) ? ports[id].peer_baud : 0;
}

void board_serial_peer_send(BoardSerialPort id, const uint8_t* data, size_t size) {
    if(!valid(id)) return;
    Port& port = ports[id];
    if(port.peer_baud == 0) return; // a peer without a rate sends nothing
    for(size_t i = 0; i < size; i++) push(id, port.to_fw, data[i], port.peer_baud, false);
}

size_t board_serial_peer_pending(BoardSerialPort id) {
    if(!valid(id)) return 0;
    const Wire& wire = ports[id].to_fw;
    return wire.queue.size() + (wire.shifting ? 1 : 0);
}

uint32_t board_serial_firmware_baud(BoardSerialPort id) {
    return valid(id) ? ports[id].fw_baud : 0;
}

uint64_t board_serial_tx_count(BoardSerialPort id) {
    return valid(id) ? ports[id].tx_count : 0;
}

void board_serial_fw_set_irq_handler(BoardSerialPort id, BoardSerialIrqHandler handler) {
    if(valid(id)) ports[id].irq_handler = handler;
}

void board_serial_fw_configure(BoardSerialPort id, uint32_t baud) {
    if(!valid(id)) return;
    Port& port = ports[id];
    const uint32_t old = port.fw_baud;
    port.fw_baud = baud;
    if(baud == 0) {
        clear_wire(port.to_peer);
        port.rx_fifo.clear();
        port.errors = {};
        port.autobaud_armed = false;
    }
    if(old != baud && port.has_peer && port.peer.on_port_config) port.peer.on_port_config(port.peer.context, baud);
}

bool board_serial_fw_is_enabled(BoardSerialPort id) {
    return valid(id) && ports[id].fw_baud != 0;
}

void board_serial_fw_set_rx_irq(BoardSerialPort id, bool data_irq, bool error_irq) {
    if(!valid(id)) return;
    ports[id].data_irq = data_irq;
    ports[id].error_irq = error_irq;
    raise_irq(id);
}

bool board_serial_fw_tx_room(BoardSerialPort id) {
    return valid(id) && ports[id].fw_baud != 0 && ports[id].to_peer.queue.size() < BOARD_SERIAL_TX_FIFO_DEPTH;
}

bool board_serial_fw_tx_complete(BoardSerialPort id) {
    return !valid(id) || (!ports[id].to_peer.shifting && ports[id].to_peer.queue.empty());
}

void board_serial_fw_write(BoardSerialPort id, uint8_t byte) {
    if(!valid(id)) return;
    Port& port = ports[id];
    if(port.fw_baud == 0 || port.to_peer.queue.size() >= BOARD_SERIAL_TX_FIFO_DEPTH) return;
    push(id, port.to_peer, byte, port.fw_baud, true);
}

bool board_serial_fw_rx_ready(BoardSerialPort id) {
    return valid(id) && !ports[id].rx_fifo.empty();
}

uint8_t board_serial_fw_read(BoardSerialPort id) {
    if(!valid(id) || ports[id].rx_fifo.empty()) return 0;
    const uint8_t byte = ports[id].rx_fifo.front();
    ports[id].rx_fifo.pop_front();
    return byte;
}

BoardSerialErrors board_serial_fw_take_errors(BoardSerialPort id) {
    if(!valid(id)) return {};
    const BoardSerialErrors errors = ports[id].errors;
    ports[id].errors = {};
    return errors;
}

void board_serial_fw_flush_rx(BoardSerialPort id) {
    if(valid(id)) ports[id].rx_fifo.clear();
}

void board_serial_fw_flush_tx(BoardSerialPort id) {
    if(valid(id)) ports[id].to_peer.queue.clear();
}

void board_serial_fw_spin(BoardSerialPort id, uint32_t max_us) {
    const uint64_t now = sim_kernel_now_ns();
    uint64_t until = now + uint64_t(max_us) * 1000u;
    if(valid(id)) {
        const Port& port = ports[id];
        if(port.to_peer.shifting && port.to_peer.end_ns > now) until = std::min(until, port.to_peer.end_ns);
        if(port.to_fw.shifting && port.to_fw.end_ns > now) until = std::min(until, port.to_fw.end_ns);
    }
    if(until > now) sim_kernel_busy_wait_ns(until - now);
}

void board_serial_fw_autobaud_arm(BoardSerialPort id, bool armed) {
    if(!valid(id)) return;
    ports[id].autobaud_armed = armed;
    ports[id].autobaud_result = 0;
    ports[id].autobaud_error = false;
}

uint32_t board_serial_fw_autobaud_result(BoardSerialPort id) {
    return valid(id) ? ports[id].autobaud_result : 0;
}

bool board_serial_fw_autobaud_error(BoardSerialPort id) {
    return valid(id) && ports[id].autobaud_error;
}

void board_serial_reset(void) {
    // Pending kernel events belong to the previous run and are gone with it.
    for(auto& port : ports) port = Port();
}
