#pragma once
// The system logger: "<tick> <colour>[<L>][<tag>] <reset><message>\r\n" to every handler.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoLogLevelDefault = 0,
    KivoLogLevelNone = 1,
    KivoLogLevelError = 2,
    KivoLogLevelWarn = 3,
    KivoLogLevelInfo = 4,
    KivoLogLevelDebug = 5,
    KivoLogLevelTrace = 6,
} KivoLogLevel;

typedef void (*KivoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    KivoLogHandlerCallback callback;
    void* context;
} KivoLogHandler;

void kivo_log_init(void);
void kivo_log_set_level(KivoLogLevel level);
KivoLogLevel kivo_log_get_level(void);
bool kivo_log_add_handler(KivoLogHandler handler);
bool kivo_log_remove_handler(KivoLogHandler handler);

void kivo_log_print_format(KivoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void kivo_log_tx(const uint8_t* data, size_t size);
void kivo_log_puts(const char* text);
void kivo_log_putu32(uint32_t value);
void kivo_log_puthex32(uint32_t value);

// Crash path only: from now on no output in progress (of the crashing thread or of
// another one holding the logger) holds back raw output made with interrupts masked.
void __kivo_log_crash_output_begin(void);
// Start-up after the heap was reset: the handlers and the mutex of an earlier boot went
// with that heap, so the logger forgets them without freeing (kivo_log_init follows).
void __kivo_log_forget(void);

#ifdef __cplusplus
}
#endif

#define KIVO_LOG_E(tag, format, ...) kivo_log_print_format(KivoLogLevelError, tag, format, ##__VA_ARGS__)
#define KIVO_LOG_W(tag, format, ...) kivo_log_print_format(KivoLogLevelWarn, tag, format, ##__VA_ARGS__)
#define KIVO_LOG_I(tag, format, ...) kivo_log_print_format(KivoLogLevelInfo, tag, format, ##__VA_ARGS__)
#define KIVO_LOG_D(tag, format, ...) kivo_log_print_format(KivoLogLevelDebug, tag, format, ##__VA_ARGS__)
#define KIVO_LOG_T(tag, format, ...) kivo_log_print_format(KivoLogLevelTrace, tag, format, ##__VA_ARGS__)
