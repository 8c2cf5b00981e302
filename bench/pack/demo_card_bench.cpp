// The demonstration update on the simulated device, on a folder card and on a card
// image (the image read through the SD/MMC driver, the SD card model and the card's
// file system): host wall and CPU time per run, the device's virtual time, and the
// speed against the device (virtual / wall, and virtual / host CPU), and the device
// time of the resource stages (clean-up and unpacking) with the card's timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim_device_run.h"
#include "sim_displays.h"
#include "sim_options.h"
#include "sim_power.h"
#include "tools/pack/demo_inputs.h"
#include "tools/pack/pack_build.h"
#include "tools/pack/pack_card.h"
#include "tools/pack/pack_install.h"

namespace fs = std::filesystem;

namespace {

struct DemoCards {
    std::string base;
    bool ready = false;
    DemoCards() {
        char pattern[] = "/tmp/pendrix-card-bench-XXXXXX";
        base = mkdtemp(pattern);
        std::string error, report, out;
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
        ready = pack::pack_build(o, report, error);
        // The image: a blank 8 GiB card with the older resource set, then the package.
        const std::string image = base + "/card.img";
        ready = ready && pack::card_format(image, 8ull << 30, out, error);
        for(const char* part : {"bkp", "ext"}) {
            if(ready && fs::is_directory(card + "/" + part))
                ready = pack::card_put({image, {card + "/" + part, std::string("/") + part}}, out, error);
        }
        ready = ready && pack::pack_install_image({"", o.out, "all"}, image, report, error);
        ready = ready && pack::pack_install({card, o.out, "all"}, report, error);
        if(!ready) std::fprintf(stderr, "%s\n", error.c_str());
    }
    ~DemoCards() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void run_demo(benchmark::State& state, bool image) {
    static DemoCards demo;
    if(!demo.ready) {
        state.SkipWithError("the demo cards could not be made");
        return;
    }
    double virtual_s = 0, wall_s = 0, cpu_s = 0, resources_s = 0;
    for(auto _ : state) {
        state.PauseTiming();
        const std::string run_dir = demo.base + "/run";
        fs::remove_all(run_dir);
        fs::create_directories(run_dir + "/state");
        SimDeviceSettings device;
        if(image) {
            // A sparse copy: the 8 GiB card holds some megabytes.
            const std::string copy = "cp --sparse=always '" + demo.base + "/card.img' '" + run_dir + "/card.img'";
            if(std::system(copy.c_str()) != 0) {
                state.SkipWithError("the card image could not be copied");
                return;
            }
            device.card_image = run_dir + "/card.img";
        } else {
            fs::copy(demo.base + "/card", run_dir + "/card", fs::copy_options::recursive);
            device.card = run_dir + "/card";
        }
        device.state = run_dir + "/state";
        std::string log;
        device.log_sink = [&log](const uint8_t* data, size_t size) { log.append(reinterpret_cast<const char*>(data), size); };
        const SimOptions defaults;
        SimPower power(defaults.battery, defaults.usb);
        SimDisplays displays;
        device.attach_models = [&](std::string& error) {
            power.attach();
            return displays.attach(defaults, error);
        };
        device.detach_models = [&](SimRunFigures& figures) {
            displays.finish(figures);
            power.detach();
        };
        state.ResumeTiming();
        const double cpu0 = cpu_seconds();
        SimDeviceRun run = sim_device_run(device);
        cpu_s += cpu_seconds() - cpu0;
        if(run.outcome.result != SimResult::Success) {
            std::fprintf(stderr, "%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
            state.SkipWithError("the update did not succeed");
            return;
        }
        virtual_s += double(run.figures.virtual_us) / 1e6;
        for(const SimStageRecord& stage : run.record.stages()) {
            if(stage.stage >= 9 && stage.stage <= 11) resources_s += double(stage.end_us - stage.start_us) / 1e6;
        }
        wall_s += double(run.figures.wall_us) / 1e6;
    }
    state.counters["device_s"] = virtual_s / double(state.iterations());
    state.counters["resource_stages_device_s"] = resources_s / double(state.iterations());
    state.counters["speed_wall"] = virtual_s / wall_s;
    state.counters["speed_cpu"] = virtual_s / cpu_s;
}

void BM_DemoOnFolderCard(benchmark::State& state) {
    run_demo(state, false);
}
void BM_DemoOnCardImage(benchmark::State& state) {
    run_demo(state, true);
}
BENCHMARK(BM_DemoOnCardImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DemoOnFolderCard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
