#pragma once
// Checks and crashes: every failed check, failed assertion and explicit crash ends
// in the crash report and halts the system.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Message codes understood by the crash path besides plain texts.
#define KIVO_CHECK_MESSAGE_CODE ((const char*)1)
#define KIVO_ASSERT_MESSAGE_CODE ((const char*)2)

// Enters the crash path; a null message prints "Fatal Error".
[[noreturn]] void __kivo_crash_implementation(const char* message);

// Replaceable hook called during the crash report.
void kivo_crash_handler(void);

// The message of the crash that halted this boot (the text the report shows), as a
// debugger reads it from the halted device; null when there was none. Stays readable
// once the run of the simulated CPU has ended, until the next boot.
const char* kivo_crash_get_message(void);

// A fresh boot of the device: forgets a crash of an earlier run of the simulated CPU.
void __kivo_crash_reset(void);

#ifdef __cplusplus
}
#endif

#define kivo_crash(message) __kivo_crash_implementation(message)

#define kivo_check(condition)                                          \
    do {                                                               \
        if(!(condition)) __kivo_crash_implementation(KIVO_CHECK_MESSAGE_CODE); \
    } while(0)

#define kivo_assert(condition)                                         \
    do {                                                               \
        if(!(condition)) __kivo_crash_implementation(KIVO_ASSERT_MESSAGE_CODE); \
    } while(0)
