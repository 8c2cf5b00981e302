#pragma once
// The system core: every core header, and the core's start-up.
#include "kivo/core/base.h"
#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/event_flag.h"
#include "kivo/core/event_loop.h"
#include "kivo/core/event_loop_link.h"
#include "kivo/core/event_loop_tick.h"
#include "kivo/core/event_loop_timer.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"
#include "kivo/core/memmgr_heap.h"
#include "kivo/core/message_queue.h"
#include "kivo/core/mutex.h"
#include "kivo/core/pubsub.h"
#include "kivo/core/record.h"
#include "kivo/core/semaphore.h"
#include "kivo/core/stream_buffer.h"
#include "kivo/core/string.h"
#include "kivo/core/thread.h"
#include "kivo/core/timer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Initialises the core: thread reaper queue, logger, record registry. Before the
// scheduler starts, outside interrupts.
void kivo_init(void);
// Starts the kernel scheduler; returns only if the kernel fails to start.
void kivo_run(void);
// Runs the thread reaper on the calling thread; never returns.
[[noreturn]] void kivo_background(void);

#ifdef __cplusplus
}
#endif
