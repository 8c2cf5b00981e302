/*
 * Attaches a peer to USART6 that counts each byte and passes it to board_log_sink_write, and that
 * follows every nonzero baud rate the firmware configures.
 */
#include "models/board/board_log_sink.h"

#include "models/board/board.h"
#include "models/board/board_serial.h"

static uint64_t received;

static void sink_on_byte(void*, uint8_t byte, bool) {
    received++;
    board_log_sink_write(&byte, 1);
}

static void sink_on_port_config(void*, uint32_t firmware_baud) {
    // A zero baud leaves the peer at its previous rate.
    if(firmware_baud) board_serial_peer_set_baud(BoardSerialUsart6, firmware_baud);
}

void board_log_sink_attach() {
    received = 0;
    BoardSerialPeer peer{};
    peer.on_byte = sink_on_byte;
    peer.on_port_config = sink_on_port_config;
    board_serial_attach(BoardSerialUsart6, &peer);
}

uint64_t board_log_sink_byte_count() {
    return received;
}
