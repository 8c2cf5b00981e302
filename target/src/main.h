#pragma once
// The firmware's entry point and its start-up thread.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The firmware's main, called once by the reset entry; never returns. (On the host the
// simulator calls it on a fresh simulated CPU, hence not the name `main`.)
[[noreturn]] void pendrix_main(void);

// Body of the "Init" thread: the rest of the hardware, the log port, the services;
// then the thread reaper for the rest of the run.
int32_t init_task(void* context);

#ifdef __cplusplus
}
#endif
