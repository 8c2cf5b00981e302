#pragma once
// Shared by the fuzz targets: a quiet firmware log, and a check that one run of a
// parser gives back every byte of the device heap it took.
#include <cstddef>
#include <cstdint>

namespace fuzz_support {

// Silences the firmware's log (called once per process).
void quiet_log();

// Free device heap when constructed; on destruction, a run that kept heap memory is a
// leak and stops the run with a report.
class HeapBalance {
public:
    HeapBalance();
    ~HeapBalance();
    HeapBalance(const HeapBalance&) = delete;
    HeapBalance& operator=(const HeapBalance&) = delete;

private:
    size_t free_before_;
};

} // namespace fuzz_support
