#include "models/board/board_serial.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kernel/sim_kernel.h"
#include "models/board/board_nvic.h"

namespace {

constexpr uint64_t kBitsPerByte = 10; // start, 8 data bits, stop
constexpr uint64_t kByteNsAtOneBaud = kBitsPerByte * 1000000000ull;
constexpr std::array<int16_t, BoardSerialCount> kIrqn = {61, 62, 63, 64, 65, 126};
// The longest run a peer may take without acting (bounds what the link holds back).
constexpr uint64_t kMaxQuietBytes = 1u << 16;

// A byte FIFO on a ring that only grows: the receive FIFO is small and bounded, the
// peer's queue toward the firmware grows with what the peer sends at once. No
// allocation per byte once it has grown.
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

// From the peer toward the firmware: bytes go on the wire back to back at the
// peer's rate, one kernel event per byte (the firmware's receiver sees each one at
// the end of its stop bit). Times are kept from the start of a back-to-back burst so
// that a long transfer does not accumulate rounding.
struct Wire {
    ByteFifo queue; // waiting for the shift register
    bool shifting = false;
    uint8_t byte = 0; // in the shift register
    uint32_t baud = 0; // rate of the byte on the wire
    uint64_t burst_start_ns = 0;
    uint64_t burst_count = 0; // bytes of the burst finished or on the wire
    uint64_t end_ns = 0; // end of the byte on the wire
    SimKernelEventId event = 0;
};

// From the firmware toward the peer. A byte's time is fixed when the firmware writes
// it: it starts when the byte before it ends (or at once on an idle line) and takes
// 10 bit-times at the rate the port has when it starts; a rate change re-times the
// bytes still waiting in the FIFO. So the line keeps every byte with the end of its
// stop bit, numbered since the power-on (a dropped byte's number is used again), and
// everything the firmware reads (FIFO room, line idle) follows from those times and
// the clock, without any work per byte in between. Bytes are handed to the peer in
// runs, one kernel event per run (see BoardSerialPeer.quiet_bytes).
struct TxLine {
    // Ring of the bytes not yet handed to the peer: byte n at n & mask.
    std::vector<uint8_t> data;
    std::vector<uint64_t> end_ns;
    std::vector<uint32_t> baud;
    uint64_t capacity = 0; // a power of two, or 0
    uint64_t mask = 0; // capacity - 1
    uint64_t handed = 0; // first byte not handed to the peer
    uint64_t complete = 0; // first byte whose stop bit had not ended when last looked
    uint64_t written = 0; // number of the next byte
    // The burst the next byte continues while the line is busy.
    uint64_t burst_start_ns = 0;
    uint32_t burst_baud = 0;
    uint64_t burst_count = 0;
    // burst_count * kByteNsAtOneBaud / burst_baud as quotient and remainder (the end of
    // the burst's last byte from its start), and one byte's share alike: the next
    // byte's end follows by additions, without a division per byte.
    uint64_t burst_ns = 0;
    uint64_t burst_ns_rest = 0;
    uint64_t byte_ns = 0;
    uint64_t byte_ns_rest = 0;
    // First byte the peer may act on: handed over by its end plus the peer's latency.
    uint64_t act = 0;
    SimKernelEventId event = 0;
    uint64_t event_ns = 0;
    // Before this time a look at the line finds nothing to do (no stop bit ends, no
    // event falls due); 0 makes the next look work it out again.
    uint64_t look_ns = 0;
    bool handing = false; // inside a hand-over (the peer's callbacks)
    uint64_t run_first = 0; // the run being handed over
};

struct Port {
    // Firmware side.
    uint32_t fw_baud = 0;
    bool data_irq = false;
    bool error_irq = false;
    TxLine tx;
    ByteFifo rx_fifo;
    BoardSerialErrors errors{};
    bool autobaud_armed = false;
    uint8_t autobaud_mode = 3;
    bool noise_next = false;
    uint32_t autobaud_result = 0;
    bool autobaud_error = false;
    // Peer side.
    BoardSerialPeer peer{};
    bool has_peer = false;
    uint32_t peer_baud = 0;
    Wire to_fw;
    uint64_t delivering_end_ns = 0; // end of the byte the peer is being handed (0: none)
    uint64_t peer_latency_ns = 0; // the peer's latency, as it last said
    std::vector<uint8_t> garbled; // a damaged run as the peer receives it
};

std::array<Port, BoardSerialCount> ports;
std::array<BoardSerialPort, BoardSerialCount> port_ids = {
    BoardSerialUsart1, BoardSerialUsart2, BoardSerialUsart3, BoardSerialUart4, BoardSerialUart5, BoardSerialUsart6};

bool valid(BoardSerialPort id) {
    return id < BoardSerialCount;
}

uint64_t byte_end(const Wire& wire) {
    return wire.burst_start_ns + (wire.burst_count * kByteNsAtOneBaud) / wire.baud;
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

// ---------------------------------------------------------------------------
// Toward the peer
// ---------------------------------------------------------------------------

void tx_grow(TxLine& line) {
    const uint64_t capacity = line.capacity ? line.capacity * 2 : 64;
    std::vector<uint8_t> data(capacity);
    std::vector<uint64_t> end(capacity);
    std::vector<uint32_t> baud(capacity);
    for(uint64_t n = line.handed; n < line.written; n++) {
        data[n & (capacity - 1)] = line.data[n & line.mask];
        end[n & (capacity - 1)] = line.end_ns[n & line.mask];
        baud[n & (capacity - 1)] = line.baud[n & line.mask];
    }
    line.data.swap(data);
    line.end_ns.swap(end);
    line.baud.swap(baud);
    line.capacity = capacity;
    line.mask = capacity - 1;
}

// Starts the burst's count over at `count` bytes at `baud` (not 0).
void tx_burst_set(TxLine& line, uint32_t baud, uint64_t count) {
    line.burst_baud = baud;
    line.burst_count = count;
    line.burst_ns = count * kByteNsAtOneBaud / baud;
    line.burst_ns_rest = count * kByteNsAtOneBaud % baud;
    line.byte_ns = kByteNsAtOneBaud / baud;
    line.byte_ns_rest = kByteNsAtOneBaud % baud;
}

// One more byte in the burst: returns the end of its stop bit.
inline uint64_t tx_burst_next(TxLine& line) {
    line.burst_count++;
    line.burst_ns += line.byte_ns;
    line.burst_ns_rest += line.byte_ns_rest;
    if(line.burst_ns_rest >= line.burst_baud) {
        line.burst_ns_rest -= line.burst_baud;
        line.burst_ns++;
    }
    return line.burst_start_ns + line.burst_ns;
}

// Bytes waiting in the transmit FIFO (started bytes are in the shift register or gone).
uint64_t tx_fifo_fill(const TxLine& line) {
    return line.complete < line.written ? line.written - line.complete - 1 : 0;
}

void tx_on_event(void* context);

// Makes sure the line's kernel event comes by the time the first byte the peer may
// act on must be handed over; bytes before it can wait for it.
void tx_arm(BoardSerialPort id) {
    Port& port = ports[id];
    TxLine& line = port.tx;
    if(!port.has_peer) return; // nobody to hand bytes to: they go as the firmware looks
    if(line.act >= line.written) return; // not written yet: its time is not known
    const uint64_t due = line.end_ns[line.act & line.mask] + port.peer_latency_ns;
    if(line.event) {
        if(line.event_ns <= due) return; // early enough; it arms the next one when it comes
        sim_kernel_cancel(line.event);
    }
    line.event_ns = due;
    line.event = sim_kernel_schedule_irq_ns(due, tx_on_event, &port_ids[id], nullptr);
    line.look_ns = std::min(line.look_ns, due);
}

// Asks the peer again how late it may take bytes and how many it takes without
// acting, from the first byte not handed over yet.
void tx_refresh(BoardSerialPort id) {
    Port& port = ports[id];
    TxLine& line = port.tx;
    const BoardSerialPeer& peer = port.peer;
    port.peer_latency_ns = port.has_peer && peer.latency_ns ? peer.latency_ns(peer.context) : 0;
    uint64_t quiet = 0;
    // Damaged bytes are not what was written: no byte can be known to be quiet.
    if(port.has_peer && peer.quiet_bytes && !rates_mismatch(port.fw_baud, port.peer_baud))
        quiet = std::min<uint64_t>(peer.quiet_bytes(peer.context), kMaxQuietBytes);
    line.act = line.handed + quiet;
    for(uint64_t n = line.handed; n < std::min(line.act, line.written); n++) {
        if(line.data[n & line.mask] == peer.wake_byte) {
            line.act = n + 1;
            break;
        }
    }
}

// The bytes [first, first + count) to the peer, all sent at one rate.
void tx_deliver_run(BoardSerialPort id, uint64_t first, uint64_t count, uint32_t tx_baud) {
    Port& port = ports[id];
    TxLine& line = port.tx;
    if(!port.has_peer) return;
    const BoardSerialPeer& peer = port.peer;
    const bool damaged = rates_mismatch(tx_baud, port.peer_baud);
    const uint8_t* bytes = &line.data[first & line.mask];
    if(damaged) {
        port.garbled.resize(count);
        for(uint64_t i = 0; i < count; i++) port.garbled[i] = garble(bytes[i], tx_baud, port.peer_baud);
        bytes = port.garbled.data();
    }
    if(peer.on_run) {
        line.run_first = first;
        port.delivering_end_ns = line.end_ns[(first + count - 1) & line.mask];
        peer.on_run(peer.context, bytes, count, damaged);
        port.delivering_end_ns = 0;
        return;
    }
    if(!peer.on_byte) return;
    for(uint64_t i = 0; i < count; i++) {
        port.delivering_end_ns = line.end_ns[(first + i) & line.mask];
        peer.on_byte(peer.context, bytes[i], damaged);
    }
    port.delivering_end_ns = 0;
}

// Hands the peer every byte that has arrived by now (or every byte written), in runs
// that end at the first byte the peer may act on; then it is asked again.
__attribute__((noinline)) void tx_hand_over(BoardSerialPort id, bool all) {
    Port& port = ports[id];
    TxLine& line = port.tx;
    if(line.handing) return; // the hand-over under way goes on from where it is
    line.handing = true;
    const uint64_t now = sim_kernel_now_ns();
    while(line.complete < line.written && line.end_ns[line.complete & line.mask] <= now) line.complete++;
    if(line.event && line.event_ns <= now) {
        sim_kernel_cancel(line.event);
        line.event = 0;
    }
    for(;;) {
        const uint64_t limit = all ? line.written : line.complete;
        if(line.handed >= limit) break;
        if(line.act < line.handed) line.act = line.handed;
        const uint64_t first = line.handed;
        uint64_t last = std::min(limit, line.act + 1); // one past the run
        // Contiguous in the ring, and of one rate.
        last = std::min(last, first + (line.mask + 1) - (first & line.mask));
        const uint32_t tx_baud = line.baud[first & line.mask];
        if(line.baud[(last - 1) & line.mask] != tx_baud) {
            uint64_t n = first + 1;
            while(line.baud[n & line.mask] == tx_baud) n++;
            last = n;
        }
        line.handed = last;
        tx_deliver_run(id, first, last - first, tx_baud);
        if(line.handed > line.act) tx_refresh(id);
    }
    line.handing = false;
    line.look_ns = 0;
    tx_arm(id);
}

void tx_on_event(void* context) {
    const BoardSerialPort id = *static_cast<BoardSerialPort*>(context);
    ports[id].tx.event = 0;
    tx_hand_over(id, false);
}

// Brings the line to the clock: bytes whose stop bit has ended leave the shift
// register and the FIFO. Where nobody listens they are gone; an event the processor
// held back (interrupts masked) is caught up here.
__attribute__((noinline)) void tx_look_due(BoardSerialPort id, uint64_t now) {
    Port& port = ports[id];
    TxLine& line = port.tx;
    {
        const uint64_t* end = line.end_ns.data();
        const uint64_t mask = line.mask;
        const uint64_t written = line.written;
        uint64_t complete = line.complete;
        while(complete < written && end[complete & mask] <= now) complete++;
        line.complete = complete;
    }
    if(line.event && line.event_ns <= now) {
        tx_hand_over(id, false);
    } else if(!port.has_peer) {
        line.handed = line.complete;
        line.act = line.handed;
    }
    uint64_t next = line.complete < line.written ? line.end_ns[line.complete & line.mask] : UINT64_MAX;
    if(line.event) next = std::min(next, line.event_ns);
    line.look_ns = next;
}

// The firmware reads the port for every byte; most reads find nothing changed.
inline uint64_t tx_look(BoardSerialPort id) {
    const uint64_t now = sim_kernel_now_ns();
    if(now >= ports[id].tx.look_ns) tx_look_due(id, now);
    return now;
}

// Drops the bytes from `from` on (they never reach the line's end).
void tx_drop_from(TxLine& line, uint64_t from) {
    if(from >= line.written) return;
    const uint64_t dropped = line.written - from;
    line.written = from;
    line.look_ns = 0;
    const uint64_t count = line.burst_count > dropped ? line.burst_count - dropped : 0;
    if(line.burst_baud) {
        tx_burst_set(line, line.burst_baud, count);
    } else {
        line.burst_count = count;
    }
    if(line.act > line.written) line.act = line.written;
}

void tx_write(BoardSerialPort id, uint8_t byte, uint64_t now) {
    Port& port = ports[id];
    TxLine& line = port.tx;
    if(line.complete == line.written) {
        // The line is idle: a new burst starts now.
        line.burst_start_ns = now;
        tx_burst_set(line, port.fw_baud, 0);
    } else if(line.burst_baud != port.fw_baud) {
        // A new rate starts a new burst where the byte before ends.
        line.burst_start_ns = line.end_ns[(line.written - 1) & line.mask];
        tx_burst_set(line, port.fw_baud, 0);
    }
    if(line.written - line.handed >= line.capacity) tx_grow(line);
    const uint64_t n = line.written;
    const uint64_t slot = n & line.mask;
    const uint64_t end = tx_burst_next(line);
    const uint64_t act = line.act;
    const uint8_t wake_byte = port.peer.wake_byte;
    line.written = n + 1;
    line.end_ns[slot] = end;
    line.baud[slot] = line.burst_baud;
    if(n == line.complete) line.look_ns = std::min(line.look_ns, end);
    line.data[slot] = byte; // last: a byte store may alias every field above
    if(n == act) {
        tx_arm(id);
    } else if(n < act && byte == wake_byte) {
        line.act = n + 1; // the peer may act on the next byte
    }
}

// The port's rate changed: bytes still in the FIFO go out at the new rate, from the
// end of the byte on the wire.
void tx_retime(TxLine& line, uint32_t baud) {
    if(line.complete >= line.written) return;
    line.look_ns = 0;
    line.burst_start_ns = line.end_ns[line.complete & line.mask];
    tx_burst_set(line, baud, 0);
    for(uint64_t n = line.complete + 1; n < line.written; n++) {
        line.end_ns[n & line.mask] = tx_burst_next(line);
        line.baud[n & line.mask] = baud;
    }
    if(line.event) {
        sim_kernel_cancel(line.event);
        line.event = 0;
    }
}

// ---------------------------------------------------------------------------
// Toward the firmware
// ---------------------------------------------------------------------------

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

void rx_on_event(void* context);

void rx_arm(BoardSerialPort id) {
    Wire& wire = ports[id].to_fw;
    if(!wire.shifting || wire.event) return;
    wire.event = sim_kernel_schedule_irq_ns(wire.end_ns, rx_on_event, &port_ids[id], nullptr);
}

// Moves the next queued byte into the shift register, continuing the burst.
void rx_start_next(BoardSerialPort id, uint64_t now) {
    Port& port = ports[id];
    Wire& wire = port.to_fw;
    if(wire.queue.empty() || port.peer_baud == 0) return;
    if(port.peer_baud != wire.baud) {
        // A new rate starts a new burst where the line stands now.
        wire.burst_start_ns = wire.burst_count ? wire.end_ns : wire.burst_start_ns;
        wire.burst_count = 0;
        wire.baud = port.peer_baud;
    }
    wire.byte = wire.queue.front();
    wire.queue.pop_front();
    wire.shifting = true;
    wire.burst_count++;
    wire.end_ns = byte_end(wire);
    // A byte already over is completed by the caller's loop, which arms afterwards.
    if(wire.end_ns > now) rx_arm(id);
}

// Completes every byte whose stop bit has ended by now.
__attribute__((noinline)) void rx_advance_due(BoardSerialPort id) {
    Wire& wire = ports[id].to_fw;
    const uint64_t now = sim_kernel_now_ns();
    while(wire.shifting && wire.end_ns <= now) {
        if(wire.event) {
            sim_kernel_cancel(wire.event);
            wire.event = 0;
        }
        wire.shifting = false;
        const uint8_t byte = wire.byte;
        const uint32_t tx_baud = wire.baud;
        rx_start_next(id, now);
        if(!wire.shifting) wire.burst_count = 0; // the line goes idle; a later byte starts a new burst
        deliver_to_fw(id, byte, tx_baud);
    }
    rx_arm(id);
}

inline void rx_advance(BoardSerialPort id) {
    const Wire& wire = ports[id].to_fw;
    if(wire.shifting && wire.end_ns <= sim_kernel_now_ns()) rx_advance_due(id);
}

void rx_on_event(void* context) {
    const BoardSerialPort id = *static_cast<BoardSerialPort*>(context);
    ports[id].to_fw.event = 0;
    rx_advance(id);
}

void rx_push(BoardSerialPort id, uint8_t byte) {
    Port& port = ports[id];
    Wire& wire = port.to_fw;
    wire.queue.push_back(byte);
    if(wire.shifting) return;
    // The line is idle: a new burst starts now.
    wire.burst_start_ns = sim_kernel_now_ns();
    wire.burst_count = 0;
    wire.baud = port.peer_baud;
    rx_start_next(id, sim_kernel_now_ns());
}

void clear_wire(Wire& wire) {
    if(wire.event) sim_kernel_cancel(wire.event);
    wire = Wire();
}

// Both directions brought to the clock, every arrived byte handed over.
void catch_up(BoardSerialPort id) {
    tx_look(id);
    tx_hand_over(id, false);
    rx_advance(id);
}

} // namespace

int16_t board_serial_irqn(BoardSerialPort id) {
    return valid(id) ? kIrqn[id] : -1;
}

void board_serial_attach(BoardSerialPort id, const BoardSerialPeer* peer) {
    if(!valid(id)) return;
    Port& port = ports[id];
    catch_up(id); // what arrived went to the peer that was there
    clear_wire(port.to_fw);
    port.has_peer = peer != nullptr;
    port.peer = peer ? *peer : BoardSerialPeer{};
    if(peer && peer->on_port_config) peer->on_port_config(peer->context, port.fw_baud);
    tx_refresh(id);
    tx_arm(id);
}

void board_serial_peer_set_baud(BoardSerialPort id, uint32_t baud) {
    if(!valid(id)) return;
    catch_up(id);
    ports[id].peer_baud = baud;
    tx_refresh(id);
    tx_arm(id);
}

void board_serial_peer_catch_up(BoardSerialPort id) {
    if(!valid(id)) return;
    tx_look(id);
    tx_hand_over(id, false);
}

void board_serial_peer_changed(BoardSerialPort id) {
    if(!valid(id)) return;
    tx_refresh(id);
    tx_arm(id);
}

uint64_t board_serial_peer_byte_end_ns(BoardSerialPort id) {
    if(valid(id) && ports[id].delivering_end_ns) return ports[id].delivering_end_ns;
    return sim_kernel_now_ns();
}

uint64_t board_serial_peer_run_byte_end_ns(BoardSerialPort id, size_t index) {
    if(!valid(id) || !ports[id].delivering_end_ns) return sim_kernel_now_ns();
    const TxLine& line = ports[id].tx;
    return line.end_ns[(line.run_first + index) & line.mask];
}

uint32_t board_serial_peer_get_baud(BoardSerialPort id) {
    return valid(id) ? ports[id].peer_baud : 0;
}

void board_serial_peer_send(BoardSerialPort id, const uint8_t* data, size_t size) {
    if(!valid(id)) return;
    Port& port = ports[id];
    if(port.peer_baud == 0) return; // a peer without a rate sends nothing
    rx_advance(id);
    for(size_t i = 0; i < size; i++) rx_push(id, data[i]);
}

void board_serial_peer_mark_noise(BoardSerialPort id) {
    if(valid(id)) ports[id].noise_next = true;
}

size_t board_serial_peer_pending(BoardSerialPort id) {
    if(!valid(id)) return 0;
    rx_advance(id);
    const Wire& wire = ports[id].to_fw;
    return wire.queue.size() + (wire.shifting ? 1 : 0);
}

uint32_t board_serial_firmware_baud(BoardSerialPort id) {
    return valid(id) ? ports[id].fw_baud : 0;
}

uint64_t board_serial_tx_count(BoardSerialPort id) {
    if(!valid(id)) return 0;
    tx_look(id);
    return std::max(ports[id].tx.complete, ports[id].tx.handed);
}

void board_serial_fw_configure(BoardSerialPort id, uint32_t baud) {
    if(!valid(id)) return;
    Port& port = ports[id];
    catch_up(id);
    const uint32_t old = port.fw_baud;
    port.fw_baud = baud;
    if(baud == 0) {
        TxLine& line = port.tx;
        tx_drop_from(line, line.complete);
        if(line.event) sim_kernel_cancel(line.event);
        line.event = 0;
        port.rx_fifo.clear();
        port.errors = {};
        port.autobaud_armed = false;
        update_line(id);
    } else if(baud != old) {
        tx_retime(port.tx, baud);
    }
    if(old != baud && port.has_peer && port.peer.on_port_config) port.peer.on_port_config(port.peer.context, baud);
    tx_refresh(id);
    tx_arm(id);
}

bool board_serial_fw_is_enabled(BoardSerialPort id) {
    return valid(id) && ports[id].fw_baud != 0;
}

void board_serial_fw_set_rx_irq(BoardSerialPort id, bool data_irq, bool error_irq) {
    if(!valid(id)) return;
    catch_up(id);
    ports[id].data_irq = data_irq;
    ports[id].error_irq = error_irq;
    update_line(id);
}

bool board_serial_fw_tx_room(BoardSerialPort id) {
    if(!valid(id) || ports[id].fw_baud == 0) return false;
    tx_look(id);
    return tx_fifo_fill(ports[id].tx) < BOARD_SERIAL_TX_FIFO_DEPTH;
}

bool board_serial_fw_tx_complete(BoardSerialPort id) {
    if(!valid(id)) return true;
    tx_look(id);
    return ports[id].tx.complete == ports[id].tx.written;
}

void board_serial_fw_write(BoardSerialPort id, uint8_t byte) {
    if(!valid(id)) return;
    Port& port = ports[id];
    const uint64_t now = tx_look(id);
    if(port.fw_baud == 0 || tx_fifo_fill(port.tx) >= BOARD_SERIAL_TX_FIFO_DEPTH) return;
    tx_write(id, byte, now);
}

bool board_serial_fw_rx_ready(BoardSerialPort id) {
    if(!valid(id)) return false;
    rx_advance(id);
    return !ports[id].rx_fifo.empty();
}

uint8_t board_serial_fw_read(BoardSerialPort id) {
    if(!valid(id)) return 0;
    rx_advance(id);
    if(ports[id].rx_fifo.empty()) return 0;
    const uint8_t byte = ports[id].rx_fifo.front();
    ports[id].rx_fifo.pop_front();
    update_line(id);
    return byte;
}

BoardSerialErrors board_serial_fw_take_errors(BoardSerialPort id) {
    if(!valid(id)) return {};
    rx_advance(id);
    const BoardSerialErrors errors = ports[id].errors;
    ports[id].errors = {};
    update_line(id);
    return errors;
}

void board_serial_fw_flush_rx(BoardSerialPort id) {
    if(!valid(id)) return;
    rx_advance(id);
    ports[id].rx_fifo.clear();
    update_line(id);
}

void board_serial_fw_flush_tx(BoardSerialPort id) {
    if(!valid(id)) return;
    tx_look(id);
    TxLine& line = ports[id].tx;
    // The FIFO goes; the byte in the shift register finishes.
    if(line.complete < line.written) tx_drop_from(line, line.complete + 1);
}

void board_serial_fw_spin(BoardSerialPort id, uint32_t max_us) {
    const uint64_t now = sim_kernel_now_ns();
    uint64_t until = now + uint64_t(max_us) * 1000u;
    if(valid(id)) {
        const Port& port = ports[id];
        const TxLine& line = port.tx;
        // The next change the firmware can see: the byte on each wire ends.
        if(line.complete < line.written)
            until = std::min(until, std::max(line.end_ns[line.complete & line.mask], now + 1));
        if(port.to_fw.shifting) until = std::min(until, std::max(port.to_fw.end_ns, now + 1));
    }
    if(until > now) sim_kernel_busy_wait_ns(until - now);
    if(valid(id)) {
        tx_look(id);
        rx_advance(id);
    }
}

void board_serial_fw_autobaud_arm(BoardSerialPort id, bool armed, uint8_t mode) {
    if(!valid(id)) return;
    rx_advance(id);
    ports[id].autobaud_armed = armed;
    ports[id].autobaud_mode = mode;
    ports[id].autobaud_result = 0;
    ports[id].autobaud_error = false;
}

uint32_t board_serial_fw_autobaud_result(BoardSerialPort id) {
    if(!valid(id)) return 0;
    rx_advance(id);
    return ports[id].autobaud_result;
}

bool board_serial_fw_autobaud_error(BoardSerialPort id) {
    if(!valid(id)) return false;
    rx_advance(id);
    return ports[id].autobaud_error;
}

void board_serial_reset(void) {
    // Pending kernel events belong to the previous run and are gone with it.
    for(auto& port : ports) port = Port();
}

void board_serial_drain(void) {
    for(uint8_t n = 0; n < BoardSerialCount; n++) {
        const BoardSerialPort id = BoardSerialPort(n);
        TxLine& line = ports[id].tx;
        line.event = 0; // the run that owned it has ended
        line.handing = false;
        tx_hand_over(id, true);
        line.complete = line.written;
        line.event = 0;
        line.look_ns = 0;
    }
}
