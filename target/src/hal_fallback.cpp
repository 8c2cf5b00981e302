// TEMPORARY: start-up steps of the hardware layer, used only while target/kivo_hal
// has no library of its own (see CMakeLists.txt). The log goes straight to the
// board's log sink instead of through USART6. Remove once kivo_hal links.
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board.h"

static void hal_fallback_log_handler(const uint8_t* data, size_t size, void* context) {
    (void)context;
    board_log_sink_write(data, size);
}

void kivo_hal_init_early(void) {
    kivo_log_set_level(KivoLogLevelDefault);
}

void kivo_hal_init(void) {
}

void kivo_hal_serial_control_set_logging_config(KivoHalSerialId id, uint32_t baud_rate) {
    (void)id;
    (void)baud_rate;
    kivo_log_add_handler(KivoLogHandler{hal_fallback_log_handler, nullptr});
}

KivoHalNvmBootMode kivo_hal_nvm_get_boot_mode(void) {
    return KivoHalNvmBootModeNormal;
}
