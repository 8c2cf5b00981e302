#pragma once
// Serial link model: the six USART/UART ports of the board, each a byte link between
// the firmware's port (driven through the hardware layer) and at most one attached
// hardware model, the "peer" at the far end (the co-processor on USART2, the log
// sink on USART6, a test model anywhere).
//
// Timing. A byte on the wire takes 10 bit-times (start, 8 data bits, stop) at the
// TRANSMITTER's configured rate, in virtual time; consecutive bytes follow back to
// back while the transmitter has more to send. The firmware's transmit FIFO holds 8
// bytes beside the shift register, so the firmware's transmit call is paced by the
// link. Each end has its own configured rate: the firmware's is what its baud
// registers give, the peer's is set with board_serial_peer_set_baud.
//
// Garbling. When the two rates differ by more than 3 % (|tx - rx| > 3 % of the
// receiver's rate) the receiver samples the transmitter's waveform at its own bit
// times: it gets a different byte and a framing error (a stop bit sampled low, or,
// when the sampled byte happens to come out right, still counted as damaged: past
// 3 % a real receiver loses the byte). Within 3 % bytes arrive intact.
//
// Attaching a peer. A model fills BoardSerialPeer and calls board_serial_attach.
// Its callbacks run on the virtual timeline, in interrupt context (inside a kernel
// device event) or synchronously in the context that changed the port: they must
// not block; a model that answers later schedules its own event
// (sim_kernel_schedule_in). Bytes the peer sends with board_serial_peer_send are
// queued and put on the wire one after another at the peer's rate; each one reaches
// the firmware's receiver at the end of its stop bit (receive interrupt, if the
// firmware enabled it; with the receiver full the byte is lost as an overrun).
// A port whose firmware side is disabled (not initialised) drops what arrives.
//
// The wires run whatever the processor does: a byte is complete when the virtual
// clock passes its end, also while interrupts are disabled (the model catches up at
// every access and by its own kernel events when the processor is idle). Whatever
// the firmware reads (receive FIFO fill, errors, overruns, transmit FIFO room,
// auto-baud result) follows from the bytes' times at the moment it reads, so it is
// exact however seldom the model runs.
//
// Runs. A byte's time is fixed when the firmware writes it (it follows the byte
// before it, at the rate the port has when it starts), so the link keeps the bytes
// the firmware wrote with their times and answers the firmware's reads from them and
// the clock, with no work in between. A peer without a latency gets each byte by a
// kernel event at its end; toward a peer that says how many bytes it takes without
// acting on them (see quiet_bytes below) the link hands such a run over in one go,
// by one kernel event when the byte the peer may act on has arrived plus the peer's
// latency; each byte keeps its own time.
//
// This header is plain C so the hardware layer can include it.
#include "kivo_hal/board/board_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Peer (far end) side, for hardware models and tests
// ---------------------------------------------------------------------------
typedef struct {
    // A byte the firmware sent has arrived (end of its stop bit). `garbled`: the
    // peer's receiver saw a framing error because the rates differ by more than 3 %.
    void (*on_byte)(void* context, uint8_t byte, bool garbled);
    // The firmware's port was enabled (baud > 0) or disabled (baud 0), or its rate
    // changed. May be null.
    void (*on_port_config)(void* context, uint32_t firmware_baud);
    void* context;
    // May be null: every byte is handed over at the end of its stop bit, with the
    // virtual clock standing there. Otherwise the longest the peer lets the link
    // hand a byte it may act on over after its end (asked again after every run
    // handed over). Such a peer takes the byte's arrival from
    // board_serial_peer_byte_end_ns or board_serial_peer_run_byte_end_ns, not from
    // the clock, and schedules what it does in answer from there.
    uint64_t (*latency_ns)(void* context);
    // May be null: bytes one by one through on_byte. Otherwise takes a run of bytes
    // the firmware sent at one rate (damaged alike when `garbled`); the end of the
    // i-th is board_serial_peer_run_byte_end_ns(port, i).
    void (*on_run)(void* context, const uint8_t* bytes, size_t count, bool garbled);
    // May be null (0). How many of the bytes still to come the peer takes without
    // acting on them (no answer, no change of its rate or of anything the link sees)
    // whatever their values, except that a byte equal to wake_byte may make it act on
    // the byte after it. The link holds such bytes back and hands them over together
    // with the next byte the peer may act on; asked again after that byte, and after
    // board_serial_peer_changed.
    size_t (*quiet_bytes)(void* context);
    uint8_t wake_byte;
} BoardSerialPeer;

// Attaches `peer` (copied) as the far end; null detaches. Bytes queued by an earlier
// peer are dropped.
void board_serial_attach(BoardSerialPort port, const BoardSerialPeer* peer);
void board_serial_peer_set_baud(BoardSerialPort port, uint32_t baud);
uint32_t board_serial_peer_get_baud(BoardSerialPort port);
// Hands the peer every byte that has arrived by now. A peer that takes bytes in
// runs calls it before anything but a byte changes its state (its own scheduled
// actions, a reset line), so that it sees the bytes in their order in time.
void board_serial_peer_catch_up(BoardSerialPort port);
// The peer's state changed outside a hand-over: quiet_bytes and latency_ns are
// asked again.
void board_serial_peer_changed(BoardSerialPort port);
// Queues bytes toward the firmware (see Timing).
void board_serial_peer_send(BoardSerialPort port, const uint8_t* data, size_t size);
// The next byte the peer sends arrives with a noise error flagged (line noise).
void board_serial_peer_mark_noise(BoardSerialPort port);
// Inside on_byte: the end of that byte's stop bit (its arrival); inside on_run: that
// of the run's last byte; elsewhere the current virtual time.
uint64_t board_serial_peer_byte_end_ns(BoardSerialPort port);
// Inside on_run: the end of the run's byte `index`; elsewhere the current virtual time.
uint64_t board_serial_peer_run_byte_end_ns(BoardSerialPort port, size_t index);
// Bytes queued or on the wire toward the firmware.
size_t board_serial_peer_pending(BoardSerialPort port);
// The firmware side's current rate as its registers give it (0: port disabled).
uint32_t board_serial_firmware_baud(BoardSerialPort port);
// Bytes the firmware has put on the wire (counters for reports and tests).
uint64_t board_serial_tx_count(BoardSerialPort port);

// ---------------------------------------------------------------------------
// Reset (the simulator and tests; between runs)
// ---------------------------------------------------------------------------
void board_serial_reset(void);
// Puts every byte still in a transmit FIFO or on a wire toward a peer through at
// once (after a run, so that the end of the log is not lost).
void board_serial_drain(void);

#ifdef __cplusplus
}
#endif
