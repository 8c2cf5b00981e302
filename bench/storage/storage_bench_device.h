// One device run for the storage benchmarks: the storage service and a thread that
// runs the benchmark's body with the service's record, inside one simulated device.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

#include "services/storage/storage_i.h"

// Runs `body` in a firmware thread of one device run (the benchmark loop goes inside
// it). `with_hal` brings the hardware layer up first, as a card image needs (the SD
// driver); a card folder needs none. A run that does not end normally fails the
// benchmark.
void storage_bench_on_device(benchmark::State& state, bool with_hal, const std::function<void(Storage*)>& body);
