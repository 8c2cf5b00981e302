#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"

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
