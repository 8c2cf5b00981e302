#include "models/board/board_serial.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kernel/sim_kernel.h"
#include "models/board/board_nvic.h"

namespace {

constexpr uint64_t kBitsPerByte = 10; // start, 8 data bits, stop
constexpr std::array<int16_t, BoardSerialCount> kIrqn = {61, 62, 63, 64, 65, 126};

// A byte FIFO on a ring that only grows: the transmit FIFO and the receive FIFO
// are small and bounded, the peer's queue toward the firmware grows with what the
// peer sends at once. No allocation per byte once it has grown.
class ByteFifo {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    uint8_t front() const { return buf_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) & (buf_.size() - 1);
        count_--;
    }
    void push_back(uint8_t byte) {
        if(count_ == buf_.size()) grow();
        buf_[(head_ + count_) & (buf_.size() - 1)] = byte;
        count_++;
    }
    void clear() {
        head_ = 0;
        count_ = 0;
    }

private:
    void grow() {
        std::vector<uint8_t> bigger(buf_.empty() ? 16 : buf_.size() * 2);
        for(size_t i = 0; i < count_; i++) bigger[i] = buf_[(head_ + i) & (buf_.size() - 1)];
        buf_.swap(bigger);
        head_ = 0;
    }

    std::vector<uint8_t> buf_; // size: zero or a power of two
    size_t head_ = 0;
    size_t count_ = 0;
};

// One direction of a link: bytes go on the wire back to back at the transmitter's
// rate. Times are kept from the start of a back-to-back burst so that a long
// transfer does not accumulate rounding.
struct Wire {
    ByteFifo queue; // waiting for the shift register
    bool shifting = false;
    uint8_t byte = 0; // in the shift register
    uint32_t baud = 0; // rate of the byte on the wire
    uint64_t burst_start_ns = 0;
    uint64_t burst_count = 0; // bytes of the burst finished or on the wire
    uint64_t end_ns = 0; // end of the byte on the wire
    SimKernelEventId event = 0;
    uint64_t event_ns = 0; // when the event comes
};

struct Port {
    // Firmware side.
    uint32_t fw_baud = 0;
    bool data_irq = false;
    bool error_irq = false;
    Wire to_peer;
    ByteFifo rx_fifo;
    BoardSerialErrors errors{};
    bool autobaud_armed = false;
    uint8_t autobaud_mode = 3;
    bool noise_next = false;
    uint32_t autobaud_result = 0;
    bool autobaud_error = false;
    uint64_t tx_count = 0;
    // Peer side.
    BoardSerialPeer peer{};
    bool has_peer = false;
    uint32_t peer_baud = 0;
    Wire to_fw;
    uint64_t delivering_end_ns = 0; // end of the byte the peer is being handed (0: none)
    uint64_t peer_latency_ns = 0; // the peer's latency, as it last said
};

std::array<Port, BoardSerialCount> ports;

struct WireRef {
    BoardSerialPort id;
    bool toward_peer;
};
std::array<WireRef, BoardSerialCount * 2> wire_refs;

bool valid(BoardSerialPort id) {
    return id < BoardSerialCount;
}

Wire& wire_of(BoardSerialPort id, bool toward_peer) {
    return toward_peer ? ports[id].to_peer : ports[id].to_fw;
}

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
uint8_t garble(uint8_t byte, uint32_t tx_baud, uint32_t rx_baud) {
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
    return value;
}

// The port's interrupt line is a level: high while a received byte or an error
// waits and its interrupt is enabled (RXNE, ORE, FE, NE, PE with their enables).
void update_line(BoardSerialPort id) {
    Port& port = ports[id];
    const bool data = port.data_irq && !port.rx_fifo.empty();
    const bool error = port.error_irq &&
                       (port.errors.framing_error || port.errors.noise_error || port.errors.parity_error ||
                        port.errors.overrun_error);
    board_nvic_set_level(kIrqn[id], data || error);
}

void deliver_to_peer(Port& port, uint8_t byte, uint32_t tx_baud, uint64_t end_ns) {
    port.tx_count++;
    if(!port.has_peer || !port.peer.on_byte) return;
    const bool garbled = rates_mismatch(tx_baud, port.peer_baud);
    const uint8_t value = garbled ? garble(byte, tx_baud, port.peer_baud) : byte;
    const uint64_t outer = port.delivering_end_ns;
    port.delivering_end_ns = end_ns;
    port.peer.on_byte(port.peer.context, value, garbled);
    port.delivering_end_ns = outer;
}

void deliver_to_fw(BoardSerialPort id, uint8_t byte, uint32_t tx_baud) {
    Port& port = ports[id];
    if(port.fw_baud == 0) return; // receiver disabled
    if(port.autobaud_armed) {
        // The detector measures the frame instead of receiving it.
        port.autobaud_armed = false;
        bool shape = false;
        switch(port.autobaud_mode) {
        case 0:
            shape = byte & 0x01;
            break;
        case 1:
            shape = (byte & 0x03) == 0x01;
            break;
        case 2:
            shape = byte == 0x7F;
            break;
        default:
            shape = byte == 0x55;
            break;
        }
        if(shape) {
            port.autobaud_result = tx_baud;
        } else {
            port.autobaud_error = true;
        }
        return;
    }
    uint8_t value = byte;
    if(rates_mismatch(tx_baud, port.fw_baud)) {
        value = garble(byte, tx_baud, port.fw_baud);
        port.errors.framing_error = true;
    }
    if(port.noise_next) {
        port.noise_next = false;
        port.errors.noise_error = true;
    }
    if(port.rx_fifo.size() >= BOARD_SERIAL_RX_FIFO_DEPTH) {
        port.errors.overrun_error = true;
    } else {
        port.rx_fifo.push_back(value);
    }
    update_line(id);
}

void on_wire_event(void* context);

// Asks the peer for its latency again; true when it became shorter.
bool refresh_latency(Port& port) {
    const uint64_t old = port.peer_latency_ns;
    port.peer_latency_ns = port.has_peer && port.peer.latency_ns ? port.peer.latency_ns(port.peer.context) : 0;
    return port.peer_latency_ns < old;
}

// When the wire's kernel event has to come: at the end of the byte on the wire, or,
// toward a peer that takes bytes late, up to its latency after that but no later
// than the end of the last byte the transmit FIFO holds (the end of the run whose
// timing is known: the firmware may add bytes, never change those). Bytes that end
// before then are completed by the firmware's own accesses or by that event.
uint64_t event_due_ns(BoardSerialPort id, bool toward_peer) {
    const Wire& wire = wire_of(id, toward_peer);
    if(!toward_peer) return wire.end_ns;
    const Port& port = ports[id];
    const uint64_t latency = port.peer_latency_ns;
    // Queued bytes go out at the rate set when they start: with a rate change
    // waiting, only the byte on the wire has a known end.
    if(latency == 0 || port.fw_baud != wire.baud) return wire.end_ns;
    const uint64_t last = wire.burst_start_ns +
                          ((wire.burst_count + wire.queue.size()) * kBitsPerByte * 1000000000ull) / wire.baud;
    return std::min(wire.end_ns + latency, last);
}

__attribute__((noinline)) void arm_slow(BoardSerialPort id, bool toward_peer) {
    Wire& wire = wire_of(id, toward_peer);
    const uint64_t due = event_due_ns(id, toward_peer);
    if(wire.event) {
        if(wire.event_ns <= due) return; // early enough; it arms the next one when it comes
        sim_kernel_cancel(wire.event);
    }
    WireRef* ref = &wire_refs[id * 2 + (toward_peer ? 0 : 1)];
    *ref = WireRef{id, toward_peer};
    wire.event_ns = due;
    wire.event = sim_kernel_schedule_irq_ns(due, on_wire_event, ref, nullptr);
}

// Makes sure the wire's event comes in time. An armed event stays early enough while
// the firmware only adds bytes; `recheck` after anything else (a shorter latency, a
// new rate or peer).
inline void arm(BoardSerialPort id, bool toward_peer, bool recheck = false) {
    const Wire& wire = wire_of(id, toward_peer);
    if(!wire.shifting || (wire.event && !recheck)) return;
    arm_slow(id, toward_peer);
}

// Moves the next queued byte into the shift register, continuing the burst.
void start_next(BoardSerialPort id, bool toward_peer, uint32_t baud, uint64_t now) {
    Wire& wire = wire_of(id, toward_peer);
    if(wire.queue.empty() || baud == 0) return;
    if(baud != wire.baud) {
        // A new rate starts a new burst where the line stands now.
        wire.burst_start_ns = wire.burst_count ? wire.end_ns : wire.burst_start_ns;
        wire.burst_count = 0;
        wire.baud = baud;
    }
    wire.byte = wire.queue.front();
    wire.queue.pop_front();
    wire.shifting = true;
    wire.burst_count++;
    wire.end_ns = byte_end(wire);
    // A byte already over is completed by the caller's loop, which arms afterwards.
    if(wire.end_ns > now) arm(id, toward_peer);
}

// Completes every byte whose stop bit has ended by now (or all of them).
__attribute__((noinline)) void advance_due(BoardSerialPort id, bool toward_peer, bool all) {
    Wire& wire = wire_of(id, toward_peer);
    Port& port = ports[id];
    bool delivered = false;
    // Handing bytes over takes no time.
    const uint64_t now = sim_kernel_now_ns();
    while(wire.shifting && (all || wire.end_ns <= now)) {
        if(wire.event && (all || wire.event_ns <= now)) {
            sim_kernel_cancel(wire.event);
            wire.event = 0;
        }
        wire.shifting = false;
        const uint8_t byte = wire.byte;
        const uint32_t tx_baud = wire.baud;
        const uint64_t end_ns = wire.end_ns;
        start_next(id, toward_peer, toward_peer ? port.fw_baud : port.peer_baud, now);
        if(!wire.shifting) {
            // The line goes idle; a later byte starts a new burst.
            wire.burst_count = 0;
        }
        if(toward_peer) {
            deliver_to_peer(port, byte, tx_baud, end_ns);
            delivered = true;
        } else {
            deliver_to_fw(id, byte, tx_baud);
        }
    }
    if(!all) arm(id, toward_peer, delivered && refresh_latency(port));
}

// The drivers poll the port for every byte; most polls find nothing finished.
inline void advance(BoardSerialPort id, bool toward_peer, bool all = false) {
    const Wire& wire = wire_of(id, toward_peer);
    if(wire.shifting && (all || wire.end_ns <= sim_kernel_now_ns())) advance_due(id, toward_peer, all);
}

void advance_port(BoardSerialPort id) {
    advance(id, true);
    advance(id, false);
}

void on_wire_event(void* context) {
    auto* ref = static_cast<WireRef*>(context);
    wire_of(ref->id, ref->toward_peer).event = 0;
    advance(ref->id, ref->toward_peer);
    arm(ref->id, ref->toward_peer);
}

void push(BoardSerialPort id, bool toward_peer, uint8_t byte, uint32_t baud) {
    Wire& wire = wire_of(id, toward_peer);
    wire.queue.push_back(byte);
    if(wire.shifting) return;
    // The line is idle: a new burst starts now.
    wire.burst_start_ns = sim_kernel_now_ns();
    wire.burst_count = 0;
    wire.baud = baud;
    start_next(id, toward_peer, baud, sim_kernel_now_ns());
}

void clear_wire(Wire& wire) {
    if(wire.event) sim_kernel_cancel(wire.event);
    wire = Wire();
}

} // namespace

int16_t board_serial_irqn(BoardSerialPort id) {
    return valid(id) ? kIrqn[id] : -1;
}

void board_serial_attach(BoardSerialPort id, const BoardSerialPeer* peer) {
    if(!valid(id)) return;
    Port& port = ports[id];
    advance_port(id);
    clear_wire(port.to_fw);
    port.has_peer = peer != nullptr;
    port.peer = peer ? *peer : BoardSerialPeer{};
    if(peer && peer->on_port_config) peer->on_port_config(peer->context, port.fw_baud);
    refresh_latency(port);
    arm(id, true, true);
}

void board_serial_peer_set_baud(BoardSerialPort id, uint32_t baud) {
    if(!valid(id)) return;
    advance_port(id);
    ports[id].peer_baud = baud;
}

uint64_t board_serial_peer_byte_end_ns(BoardSerialPort id) {
    if(valid(id) && ports[id].delivering_end_ns) return ports[id].delivering_end_ns;
    return sim_kernel_now_ns();
}

uint32_t board_serial_peer_get_baud(BoardSerialPort id) {
    return valid(id) ? ports[id].peer_baud : 0;
}

void board_serial_peer_send(BoardSerialPort id, const uint8_t* data, size_t size) {
    if(!valid(id)) return;
    Port& port = ports[id];
    if(port.peer_baud == 0) return; // a peer without a rate sends nothing
    advance(id, false);
    for(size_t i = 0; i < size; i++) push(id, false, data[i], port.peer_baud);
}

void board_serial_peer_mark_noise(BoardSerialPort id) {
    if(valid(id)) ports[id].noise_next = true;
}

size_t board_serial_peer_pending(BoardSerialPort id) {
    if(!valid(id)) return 0;
    advance(id, false);
    const Wire& wire = ports[id].to_fw;
    return wire.queue.size() + (wire.shifting ? 1 : 0);
}

uint32_t board_serial_firmware_baud(BoardSerialPort id) {
    return valid(id) ? ports[id].fw_baud : 0;
}

uint64_t board_serial_tx_count(BoardSerialPort id) {
    if(!valid(id)) return 0;
    advance(id, true);
    return ports[id].tx_count;
}

void board_serial_fw_configure(BoardSerialPort id, uint32_t baud) {
    if(!valid(id)) return;
    Port& port = ports[id];
    advance_port(id);
    const uint32_t old = port.fw_baud;
    port.fw_baud = baud;
    if(baud == 0) {
        clear_wire(port.to_peer);
        port.rx_fifo.clear();
        port.errors = {};
        port.autobaud_armed = false;
        update_line(id);
    }
    if(old != baud && port.has_peer && port.peer.on_port_config) port.peer.on_port_config(port.peer.context, baud);
    refresh_latency(port);
    arm(id, true, true);
}

bool board_serial_fw_is_enabled(BoardSerialPort id) {
    return valid(id) && ports[id].fw_baud != 0;
}

void board_serial_fw_set_rx_irq(BoardSerialPort id, bool data_irq, bool error_irq) {
    if(!valid(id)) return;
    advance_port(id);
    ports[id].data_irq = data_irq;
    ports[id].error_irq = error_irq;
    update_line(id);
}

bool board_serial_fw_tx_room(BoardSerialPort id) {
    if(!valid(id) || ports[id].fw_baud == 0) return false;
    advance(id, true);
    return ports[id].to_peer.queue.size() < BOARD_SERIAL_TX_FIFO_DEPTH;
}

bool board_serial_fw_tx_complete(BoardSerialPort id) {
    if(!valid(id)) return true;
    advance(id, true);
    return !ports[id].to_peer.shifting && ports[id].to_peer.queue.empty();
}

void board_serial_fw_write(BoardSerialPort id, uint8_t byte) {
    if(!valid(id)) return;
    Port& port = ports[id];
    advance(id, true);
    if(port.fw_baud == 0 || port.to_peer.queue.size() >= BOARD_SERIAL_TX_FIFO_DEPTH) return;
    push(id, true, byte, port.fw_baud);
}

bool board_serial_fw_rx_ready(BoardSerialPort id) {
    if(!valid(id)) return false;
    advance(id, false);
    return !ports[id].rx_fifo.empty();
}

uint8_t board_serial_fw_read(BoardSerialPort id) {
    if(!valid(id)) return 0;
    advance(id, false);
    if(ports[id].rx_fifo.empty()) return 0;
    const uint8_t byte = ports[id].rx_fifo.front();
    ports[id].rx_fifo.pop_front();
    update_line(id);
    return byte;
}

BoardSerialErrors board_serial_fw_take_errors(BoardSerialPort id) {
    if(!valid(id)) return {};
    advance(id, false);
    const BoardSerialErrors errors = ports[id].errors;
    ports[id].errors = {};
    update_line(id);
    return errors;
}

void board_serial_fw_flush_rx(BoardSerialPort id) {
    if(!valid(id)) return;
    advance(id, false);
    ports[id].rx_fifo.clear();
    update_line(id);
}

void board_serial_fw_flush_tx(BoardSerialPort id) {
    if(!valid(id)) return;
    advance(id, true);
    ports[id].to_peer.queue.clear();
}

void board_serial_fw_spin(BoardSerialPort id, uint32_t max_us) {
    const uint64_t now = sim_kernel_now_ns();
    uint64_t until = now + uint64_t(max_us) * 1000u;
    if(valid(id)) {
        const Port& port = ports[id];
        if(port.to_peer.shifting) until = std::min(until, std::max(port.to_peer.end_ns, now + 1));
        if(port.to_fw.shifting) until = std::min(until, std::max(port.to_fw.end_ns, now + 1));
    }
    if(until > now) sim_kernel_busy_wait_ns(until - now);
    if(valid(id)) advance_port(id);
}

void board_serial_fw_autobaud_arm(BoardSerialPort id, bool armed, uint8_t mode) {
    if(!valid(id)) return;
    advance(id, false);
    ports[id].autobaud_armed = armed;
    ports[id].autobaud_mode = mode;
    ports[id].autobaud_result = 0;
    ports[id].autobaud_error = false;
}

uint32_t board_serial_fw_autobaud_result(BoardSerialPort id) {
    if(!valid(id)) return 0;
    advance(id, false);
    return ports[id].autobaud_result;
}

bool board_serial_fw_autobaud_error(BoardSerialPort id) {
    if(!valid(id)) return false;
    advance(id, false);
    return ports[id].autobaud_error;
}

void board_serial_reset(void) {
    // Pending kernel events belong to the previous run and are gone with it.
    for(auto& port : ports) port = Port();
}

void board_serial_drain(void) {
    for(uint8_t id = 0; id < BoardSerialCount; id++) {
        Port& port = ports[id];
        port.to_peer.event = 0; // the run that owned it has ended
        while(port.to_peer.shifting || !port.to_peer.queue.empty()) {
            if(!port.to_peer.shifting)
                start_next(BoardSerialPort(id), true, port.fw_baud ? port.fw_baud : 1, sim_kernel_now_ns());
            advance(BoardSerialPort(id), true, true);
        }
    }
}
