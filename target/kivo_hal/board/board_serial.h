#pragma once
// The six USART/UART ports: rate, transmit and receive FIFOs, error flags, receive
// interrupts and auto-baud detection.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    BoardSerialUsart1 = 0,
    BoardSerialUsart2 = 1,
    BoardSerialUsart3 = 2,
    BoardSerialUart4 = 3,
    BoardSerialUart5 = 4,
    BoardSerialUsart6 = 5,
    BoardSerialCount = 6,
} BoardSerialPort;

#define BOARD_SERIAL_TX_FIFO_DEPTH 8U
#define BOARD_SERIAL_RX_FIFO_DEPTH 8U
#define BOARD_SERIAL_GARBLE_PERCENT 3U

typedef struct {
    bool framing_error;
    bool noise_error;
    bool parity_error;
    bool overrun_error;
} BoardSerialErrors;

// The port's interrupt line (USART1..3: 61..63, UART4/5: 64/65, USART6: 126) is a
// level: high while a received byte or an error is waiting and the matching receive
// interrupt is enabled (a handler that leaves the byte in the receiver is entered
// again).
int16_t board_serial_irqn(BoardSerialPort port);
// Enables the port at `baud` (0 disables it; pending bytes are flushed).
void board_serial_fw_configure(BoardSerialPort port, uint32_t baud);
bool board_serial_fw_is_enabled(BoardSerialPort port);
void board_serial_fw_set_rx_irq(BoardSerialPort port, bool data_irq, bool error_irq);
// Transmit FIFO not full.
bool board_serial_fw_tx_room(BoardSerialPort port);
// Nothing left in the FIFO nor on the wire.
bool board_serial_fw_tx_complete(BoardSerialPort port);
void board_serial_fw_write(BoardSerialPort port, uint8_t byte);
bool board_serial_fw_rx_ready(BoardSerialPort port);
uint8_t board_serial_fw_read(BoardSerialPort port);
// Returns and clears the error flags.
BoardSerialErrors board_serial_fw_take_errors(BoardSerialPort port);
void board_serial_fw_flush_rx(BoardSerialPort port);
void board_serial_fw_flush_tx(BoardSerialPort port);
// Busy-waits until the port's state may have changed (the current byte on the wire
// ends, something arrives) or at most `max_us`.
void board_serial_fw_spin(BoardSerialPort port, uint32_t max_us);

// Auto-baud detection, armed by the firmware with a detection mode: 0 start bit
// (any byte whose first data bit is 1), 1 falling edge (first data bits 1, 0), 2 a
// 0x7F frame, 3 a 0x55 ("U") frame. The next byte the peer sends is measured instead
// of received: a byte of the expected shape yields the peer's rate, any other byte a
// detection error. The result reads 0 until then.
void board_serial_fw_autobaud_arm(BoardSerialPort port, bool armed, uint8_t mode);
uint32_t board_serial_fw_autobaud_result(BoardSerialPort port);
bool board_serial_fw_autobaud_error(BoardSerialPort port);

#ifdef __cplusplus
}
#endif
