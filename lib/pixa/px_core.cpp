// Library state, memory hooks, checks, tick, delay, log and the global lock.
#include "px_internal.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

PxGlobals px_globals;

namespace {

// The hooks default to the C library allocator until px_set_mem_hooks replaces them.
PxAllocHook alloc_hook = malloc;
PxReallocHook realloc_hook = realloc;
PxFreeHook free_hook = free;
PxCheckHandler check_handler = nullptr;
size_t mem_used = 0;
size_t mem_peak = 0;

// Every block carries its size in front, so that the library can report what it holds.
// The head asks for no more alignment than the hooks give (a device heap may align to 8
// bytes only) and is two words long, so that the block after it keeps that alignment.
struct BlockHead {
    size_t size;
    size_t reserved;
};
// Makes sure the head's size keeps the following user block on an 8-byte boundary.
static_assert(sizeof(BlockHead) % 8 == 0, "the head keeps 8-byte alignment");

}  // namespace

void px_set_mem_hooks(PxAllocHook alloc, PxReallocHook realloc_fn, PxFreeHook free_fn) {
    px_check(alloc != nullptr && realloc_fn != nullptr && free_fn != nullptr);
    alloc_hook = alloc;
    realloc_hook = realloc_fn;
    free_hook = free_fn;
}

// Allocates the head plus the request and zeroes the whole block. It records the size for later
// accounting and returns the address just past the head. A failed allocation ends in px_check,
// which aborts.
void* px_malloc(size_t size) {
    BlockHead* head = (BlockHead*)alloc_hook(sizeof(BlockHead) + size);
    px_check(head != nullptr);
    memset(head, 0, sizeof(BlockHead) + size);
    head->size = size;
    mem_used += size;
    if (mem_used > mem_peak) mem_peak = mem_used;
    return head + 1;
}

// A null block behaves like px_malloc. Only the grown tail is zeroed: going from 16 to 24 bytes
// clears bytes 16..23. The usage counter moves by the difference.
void* px_realloc(void* block, size_t size) {
    if (block == nullptr) return px_malloc(size);
    BlockHead* head = (BlockHead*)block - 1;
    size_t old = head->size;
    head = (BlockHead*)realloc_hook(head, sizeof(BlockHead) + size);
    px_check(head != nullptr);
    if (size > old) memset((uint8_t*)(head + 1) + old, 0, size - old);
    head->size = size;
    mem_used = mem_used - old + size;
    if (mem_used > mem_peak) mem_peak = mem_used;
    return head + 1;
}

// Subtracts the size stored in the head, then frees from the head, not from the user pointer.
void px_free(void* block) {
    if (block == nullptr) return;
    BlockHead* head = (BlockHead*)block - 1;
    mem_used -= head->size;
    free_hook(head);
}

size_t px_mem_used() { return mem_used; }

size_t px_mem_peak() { return mem_peak; }

void px_mem_reset_peak() { mem_peak = mem_used; }

void* px_calloc_array(size_t count, size_t size) {
    // Rejects products that would overflow size_t, such as count = SIZE_MAX/2 + 1 with size 2.
    px_check(size == 0 || count <= SIZE_MAX / size);
    return px_malloc(count * size);
}

// Only n bytes are copied. The terminator comes from px_malloc's zero fill.
char* px_strdup(const char* text) {
    size_t n = strlen(text);
    char* copy = (char*)px_malloc(n + 1);
    memcpy(copy, text, n);
    return copy;
}

void px_set_check_handler(PxCheckHandler handler) { check_handler = handler; }

// The handler runs first, then the error is logged. Abort follows even if the handler returns.
void px_check_failed(const char* file, int line, const char* expression) {
    if (check_handler != nullptr) check_handler(file, line, expression);
    px_log(PxLogLevelError, "pixa check failed: %s (%s:%d)", expression, file, line);
    abort();
}

void px_tick_set_cb(PxTickCb cb) { px_globals.tick_cb = cb; }
void px_tick_inc(uint32_t ms) { px_globals.tick += ms; }
// A registered tick callback overrides the counter advanced by px_tick_inc.
uint32_t px_tick_get() { return px_globals.tick_cb != nullptr ? px_globals.tick_cb() : px_globals.tick; }
// Unsigned subtraction gives the right span across wraparound: since 0xFFFFFFF0 and now 0x10 yield
// 0x20.
uint32_t px_tick_elaps(uint32_t since) { return px_tick_get() - since; }

void px_delay_set_cb(PxDelayCb cb) { px_globals.delay_cb = cb; }
// Without a delay callback, the call returns at once.
void px_delay_ms(uint32_t ms) {
    if (px_globals.delay_cb != nullptr) px_globals.delay_cb(ms);
}

void px_log_register_print_cb(PxLogCb cb) { px_globals.log_cb = cb; }

void px_log(PxLogLevel level, const char* format, ...) {
    // Levels below warning are dropped, and nothing is formatted without a callback.
    if (level < PxLogLevelWarn || px_globals.log_cb == nullptr) return;
    char line[128];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (n < 0) n = 0;
    // vsnprintf returns the full untruncated length, so n is capped at 126. That leaves room for
    // the newline and terminator: a 300-character message ends with line[126] = '\n' and line[127]
    // = '\0'.
    if (n > (int)sizeof(line) - 2) n = (int)sizeof(line) - 2;
    line[n] = '\n';
    line[n + 1] = '\0';
    px_globals.log_cb(level, line);
}

// The os argument may be null. In that case no mutex is made, and px_lock and px_unlock do
// nothing.
void px_init(const PxOs* os) {
    px_check(!px_globals.initialized);
    // Hooks set before px_init (tick, delay, log) survive it.
    PxTickCb tick_cb = px_globals.tick_cb;
    uint32_t tick = px_globals.tick;
    PxDelayCb delay_cb = px_globals.delay_cb;
    PxLogCb log_cb = px_globals.log_cb;
    px_globals = PxGlobals{};
    px_globals.tick_cb = tick_cb;
    px_globals.tick = tick;
    px_globals.delay_cb = delay_cb;
    px_globals.log_cb = log_cb;
    px_globals.os = os;
    if (os != nullptr) {
        px_check(os->mutex_init != nullptr && os->mutex_lock != nullptr && os->mutex_unlock != nullptr);
        px_check(os->mutex_init(&px_globals.lock) == PxResultOk);
        px_globals.lock_valid = true;
    }
    px_globals.initialized = true;
}

bool px_is_initialized() { return px_globals.initialized; }

// Wipes all state and memory counters without freeing displays or timers, stopping the render
// thread, or deleting the mutex.
void px_abandon() {
    px_globals = PxGlobals{};
    mem_used = 0;
    mem_peak = 0;
}

void px_deinit() {
    px_check(px_globals.initialized);
    while (px_globals.displays != nullptr) px_display_delete(px_globals.displays);
    // Displays are deleted before the render thread is stopped and timers are freed.
    px_render_thread_stop();
    while (px_globals.timers != nullptr) {
        PxTimer* t = px_globals.timers;
        px_globals.timers = t->next;
        px_free(t);
    }
    // Deleting the mutex is optional for the platform.
    if (px_globals.lock_valid && px_globals.os->mutex_delete != nullptr) {
        px_globals.os->mutex_delete(&px_globals.lock);
    }
    px_globals.initialized = false;
    px_globals.os = nullptr;
    px_globals.lock_valid = false;
    // Tick, delay and log hooks are left in place, so a later px_init keeps them.
    px_globals.fs_driver_count = 0;
}

void px_lock() {
    if (px_globals.lock_valid) px_check(px_globals.os->mutex_lock(&px_globals.lock) == PxResultOk);
}

void px_unlock() {
    if (px_globals.lock_valid) px_check(px_globals.os->mutex_unlock(&px_globals.lock) == PxResultOk);
}

// Coordinates are inclusive: x1=0 and x2=9 give a width of 10.
int32_t px_area_width(const PxArea* area) { return area->x2 - area->x1 + 1; }
int32_t px_area_height(const PxArea* area) { return area->y2 - area->y1 + 1; }

bool px_area_intersect(PxArea* out, const PxArea* a, const PxArea* b) {
    PxArea r{a->x1 > b->x1 ? a->x1 : b->x1, a->y1 > b->y1 ? a->y1 : b->y1,
             a->x2 < b->x2 ? a->x2 : b->x2, a->y2 < b->y2 ? a->y2 : b->y2};
    // When there is no overlap, out is left untouched. Areas sharing an edge overlap by one pixel.
    if (r.x1 > r.x2 || r.y1 > r.y2) return false;
    *out = r;
    return true;
}

uint32_t px_color_format_bpp(PxColorFormat cf) {
    switch (cf) {
    case PxColorFormatL8: return 8;
    case PxColorFormatRgb888: return 24;
    case PxColorFormatI1: return 1;
    // Formats not listed report 0 bits per pixel.
    default: return 0;
    }
}

void px_set_default_font(const PxFont* font) { px_globals.default_font = font; }
