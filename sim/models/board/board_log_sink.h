#pragma once
// The log sink: the far end of USART6. It follows the rate the firmware configures,
// so the log is never garbled, and hands every byte to the settings' log_sink.
#include <cstdint>

void board_log_sink_attach();
// Bytes the sink received in the current run.
uint64_t board_log_sink_byte_count();
