#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"

// A failed check or assertion is a finding: the crash report names it, and the abort
// makes libFuzzer keep the input, also where the crash would otherwise end a run of the
// simulated device rather than the process.
extern "C" void kivo_crash_handler(void) {
    const char* message = kivo_crash_get_message();
    fprintf(stderr, "firmware crash: %s\n", message ? message : "(no message)");
    abort();
}

namespace fuzz_support {

void quiet_log() {
    static bool done = false;
    if(done) return;
    done = true;
    kivo_log_set_level(KivoLogLevelNone);
}

HeapBalance::HeapBalance() {
    quiet_log();
    free_before_ = memmgr_get_free_heap();
}

HeapBalance::~HeapBalance() {
    const size_t free_after = memmgr_get_free_heap();
    if(free_after != free_before_) {
        fprintf(stderr, "device heap leak: %zu bytes free before the run, %zu after\n", free_before_, free_after);
        abort();
    }
}

} // namespace fuzz_support
