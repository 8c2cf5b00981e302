// Cost of the device heap's malloc/free pair (host nanoseconds).
#include <benchmark/benchmark.h>

#include <vector>

#include "kivo/core/memmgr.h"

namespace {

void BM_DeviceHeapMallocFree64(benchmark::State& state) {
    for(auto _ : state) {
        void* p = kivo_fw_malloc(64);
        benchmark::DoNotOptimize(p);
        kivo_fw_free(p);
    }
}
BENCHMARK(BM_DeviceHeapMallocFree64);

// The same pair behind a number of live blocks, so that first fit and the ordered
// insertion walk a free list with holes.
void BM_DeviceHeapMallocFree64Fragmented(benchmark::State& state) {
    std::vector<void*> blocks;
    for(int i = 0; i < state.range(0) * 2; i++) blocks.push_back(kivo_fw_malloc(48));
    for(size_t i = 0; i < blocks.size(); i += 2) kivo_fw_free(blocks[i]); // holes too small for 64
    for(auto _ : state) {
        void* p = kivo_fw_malloc(64);
        benchmark::DoNotOptimize(p);
        kivo_fw_free(p);
    }
    for(size_t i = 1; i < blocks.size(); i += 2) kivo_fw_free(blocks[i]);
}
BENCHMARK(BM_DeviceHeapMallocFree64Fragmented)->Arg(16)->Arg(256);

void BM_HostMallocFree64(benchmark::State& state) {
    for(auto _ : state) {
        void* p = malloc(64);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_HostMallocFree64);

} // namespace

BENCHMARK_MAIN();
