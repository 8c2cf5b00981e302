/*
 * Sends log output to a list of registered handler callbacks, guarded by one recursive mutex.
 * kivo_log_init must run first: until it allocates the mutex, every output function returns
 * without sending anything. kivo_log_print_format builds each line from a tick, level and tag
 * prefix, the message and a line end, passing the pieces through kivo_log_puts and kivo_log_tx.
 * Raw output from interrupts or masked code skips the mutex, and is dropped while a thread holds
 * it unless the crash path has set kivo_log_crash_output.
 */
#include "kivo/core/log.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/core/mutex.h"
#include "kivo/core/string.h"
#include "kivo/core/thread.h"

namespace {

// One entry of a singly linked handler list; new entries are pushed at the head, so handlers run
// newest first.
struct KivoLogHandlerNode {
    KivoLogHandler handler;
    KivoLogHandlerNode* next;
};

struct KivoLogParams {
    KivoLogLevel log_level;
    KivoMutex* mutex;
    KivoLogHandlerNode* tx_handlers;
};

// Starts at Info with no mutex and no handlers, which the output functions treat as not
// initialised.
KivoLogParams kivo_log = {KivoLogLevelInfo, nullptr, nullptr};
// Set by the crash path: the system is halting, so nobody's output in progress (the
// crashing thread's own or a line another thread has on the wire) holds the report back.
volatile bool kivo_log_crash_output;

struct KivoLogLevelStyle {
    const char* letter;
    const char* colour;
};

// Indexed directly by KivoLogLevel value, so the order must follow the enum; each colour is an
// ANSI escape that the prefix resets after the tag.
constexpr KivoLogLevelStyle kivo_log_styles[] = {
    {" ", "\x1b[0m"}, // KivoLogLevelDefault
    {" ", "\x1b[0m"}, // KivoLogLevelNone
    {"E", "\x1b[0;31m"}, // KivoLogLevelError
    {"W", "\x1b[0;33m"}, // KivoLogLevelWarn
    {"I", "\x1b[0;32m"}, // KivoLogLevelInfo
    {"D", "\x1b[0;34m"}, // KivoLogLevelDebug
    {"T", "\x1b[0;35m"}, // KivoLogLevelTrace
};

void call_handlers(const uint8_t* data, size_t size) {
    for(KivoLogHandlerNode* node = kivo_log.tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

bool handler_equal(const KivoLogHandler& a, const KivoLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

void lock(void) {
    kivo_check(kivo_mutex_acquire(kivo_log.mutex, KivoWaitForever) == KivoStatusOk);
}

void unlock(void) {
    kivo_check(kivo_mutex_release(kivo_log.mutex) == KivoStatusOk);
}

} // namespace

void kivo_log_init(void) {
    // Frees any handler list left from an earlier init before starting over.
    KivoLogHandlerNode* node = kivo_log.tx_handlers;
    while(node) {
        KivoLogHandlerNode* next = node->next;
        free(node);
        node = next;
    }
    kivo_log.tx_handlers = nullptr;
    kivo_log.log_level = KivoLogLevelInfo;
    kivo_log.mutex = kivo_mutex_alloc(KivoMutexTypeRecursive);
    kivo_log_crash_output = false;
}

void __kivo_log_forget(void) {
    kivo_log.tx_handlers = nullptr;
    kivo_log.mutex = nullptr;
}

void kivo_log_set_level(KivoLogLevel level) {
    kivo_check(level <= KivoLogLevelTrace);
    // Default stands for Info, so the stored level is never Default.
    kivo_log.log_level = level == KivoLogLevelDefault ? KivoLogLevelInfo : level;
}

KivoLogLevel kivo_log_get_level(void) {
    return kivo_log.log_level;
}

bool kivo_log_add_handler(KivoLogHandler handler) {
    kivo_check(handler.callback);
    kivo_check(kivo_log.mutex);
    lock();
    bool added = true;
    // A handler equal in both callback and context to a registered one is not added again, and
    // false is returned.
    for(KivoLogHandlerNode* node = kivo_log.tx_handlers; node; node = node->next) {
        if(handler_equal(node->handler, handler)) {
            added = false;
            break;
        }
    }
    if(added) {
        KivoLogHandlerNode* node = (KivoLogHandlerNode*)malloc(sizeof(KivoLogHandlerNode));
        node->handler = handler;
        node->next = kivo_log.tx_handlers;
        kivo_log.tx_handlers = node;
    }
    unlock();
    return added;
}

bool kivo_log_remove_handler(KivoLogHandler handler) {
    kivo_check(kivo_log.mutex);
    lock();
    bool removed = false;
    // Walks the links rather than the nodes, so unlinking the head needs no special case; every
    // matching node is removed.
    KivoLogHandlerNode** link = &kivo_log.tx_handlers;
    while(*link) {
        KivoLogHandlerNode* node = *link;
        if(handler_equal(node->handler, handler)) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    unlock();
    return removed;
}

void kivo_log_print_format(KivoLogLevel level, const char* tag, const char* format, ...) {
    // Higher levels are more verbose: with the level at Info (4), Debug (5) and Trace (6) lines
    // are dropped.
    if(kivo_log.log_level < level) return;
    if(!kivo_log.mutex) return; // no logger yet: nowhere to send the line
    if(kivo_kernel_is_irq_or_masked()) return; // formatting allocates; interrupts log raw only
    // Before the scheduler runs, the mutex is only tried, not waited on.
    uint32_t timeout = kivo_kernel_is_running() ? (uint32_t)KivoWaitForever : 0;
    if(kivo_mutex_acquire(kivo_log.mutex, timeout) != KivoStatusOk) return;

    const KivoLogLevelStyle& style = kivo_log_styles[level <= KivoLogLevelTrace ? level : KivoLogLevelNone];
    KivoString* string = kivo_string_alloc();
    kivo_string_printf(
        string, "%lu %s[%s][%s] \x1b[0m", (unsigned long)kivo_get_tick(), style.colour, style.letter, tag);
    // The mutex is recursive, so the nested lock in kivo_log_tx succeeds while this function holds
    // it, and the prefix, message and line end reach handlers with no other thread's output
    // between them.
    kivo_log_puts(kivo_string_get_cstr(string));

    kivo_string_reset(string);
    va_list args;
    va_start(args, format);
    kivo_string_vprintf(string, format, args);
    va_end(args);
    kivo_log_puts(kivo_string_get_cstr(string));
    kivo_string_free(string);

    kivo_log_puts("\r\n");
    kivo_mutex_release(kivo_log.mutex);
}

void kivo_log_tx(const uint8_t* data, size_t size) {
    if(!kivo_log.mutex) return;
    if(kivo_kernel_is_irq_or_masked()) {
        // No waiting here: output of a thread in progress wins and this output is
        // dropped, except the crash report, which nothing will ever follow.
        if(!kivo_log_crash_output && kivo_mutex_get_owner(kivo_log.mutex)) return;
        call_handlers(data, size);
        return;
    }
    lock();
    call_handlers(data, size);
    unlock();
}

void kivo_log_puts(const char* text) {
    kivo_check(text);
    kivo_log_tx((const uint8_t*)text, strlen(text));
}

// Writes digits from the end of the buffer backwards; 10 digits hold any uint32_t, plus the
// terminator. The do-while makes 0 print as "0", and 305 fills '5', '0', '3' and prints from '3'.
void kivo_log_putu32(uint32_t value) {
    char buffer[11];
    size_t position = sizeof(buffer) - 1;
    buffer[position] = '\0';
    do {
        buffer[--position] = (char)('0' + value % 10);
        value /= 10;
    } while(value);
    kivo_log_puts(&buffer[position]);
}

// Same scheme in base 16 with no leading zeros or prefix: 0x1f0 prints as 1f0.
void kivo_log_puthex32(uint32_t value) {
    char buffer[11];
    size_t position = sizeof(buffer) - 1;
    buffer[position] = '\0';
    do {
        buffer[--position] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while(value);
    kivo_log_puts(&buffer[position]);
}

void __kivo_log_crash_output_begin(void) {
    kivo_log_crash_output = true;
}
