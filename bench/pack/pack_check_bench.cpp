// `pendrix-pack check` on the demonstration package (firmware ~1 MiB, radio stack
// ~1.5 MiB, co-processor firmware ~600 KiB, 300 resource files over a card holding
// 120 older ones): the card copied, the whole update run on the simulated device,
// every file compared with the stage index. Reports the host's wall time per check
// and the device's virtual time for the update.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/pack/demo_inputs.h"
#include "tools/pack/pack_build.h"
#include "tools/pack/pack_check.h"
#include "tools/pack/pack_install.h"

namespace fs = std::filesystem;

namespace {

struct DemoCard {
    std::string base;
    bool ready = false;
    DemoCard() {
        char pattern[] = "/tmp/pendrix-check-bench-XXXXXX";
        base = mkdtemp(pattern);
        std::string error, report;
        const std::string card = base + "/card";
        if(!pack::demo_inputs_generate(base + "/in", card, pack::DemoSizes{}, 1, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return;
        }
        pack::BuildOptions o;
        o.out = base + "/pkg";
        o.target = 7;
        o.name = "demo";
        o.timestamp = 1767225600;
        o.firmware = base + "/in/firmware.bin";
        o.radio = base + "/in/radio.rps";
        o.coproc_fw = base + "/in/coproc.rps";
        o.resources = base + "/in/resources";
        ready = pack::pack_build(o, report, error) && pack::pack_install({card, o.out, "all"}, report, error);
        if(!ready) std::fprintf(stderr, "%s\n", error.c_str());
    }
    ~DemoCard() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

void BM_CheckDemoPackage(benchmark::State& state) {
    static DemoCard demo;
    if(!demo.ready) {
        state.SkipWithError("the demo package could not be made");
        return;
    }
    pack::CheckOptions options;
    options.card = demo.base + "/card";
    uint64_t virtual_us = 0;
    for(auto _ : state) {
        pack::CheckResult r = pack::pack_check(options);
        if(!r.ok) {
            state.SkipWithError(("check failed: " + r.status + r.error).c_str());
            return;
        }
        virtual_us = r.virtual_us;
    }
    state.counters["device_s"] = double(virtual_us) / 1e6;
}
BENCHMARK(BM_CheckDemoPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
