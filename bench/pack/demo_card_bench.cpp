// The demonstration update on the simulated device, on a folder card and on a card
// image (the image read through the SD/MMC driver, the SD card model and the card's
// file system), on a folder card with the pictures of both displays written as
// scripts/demo.sh asks for them (--screens), and a full-size update (4 MiB firmware,
// two 1 MiB co-processor images, 2,000 resource files replacing 2,000) alone and with
// two busy processes beside it: host wall and CPU time per run, the device's virtual
// time, the speed against the device (virtual / wall, and virtual / host CPU), and
// the device time of the resource stages (clean-up and unpacking) with the card's timing.
// Every run must end in the device's restart after a successful update with
// everything installed, or the benchmark fails.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
    pack::DemoSizes sizes;
    explicit DemoCards(const pack::DemoSizes& demo_sizes = pack::DemoSizes{}, bool with_image = true)
        : sizes(demo_sizes) {
        char pattern[] = "/tmp/pendrix-card-bench-XXXXXX";
        base = mkdtemp(pattern);
        std::string error, report, out;
        const std::string card = base + "/card";
        if(!pack::demo_inputs_generate(base + "/in", card, sizes, 1, error)) {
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
        if(with_image) {
            ready = ready && pack::card_format(image, 8ull << 30, out, error);
            for(const char* part : {"bkp", "ext"}) {
                if(ready && fs::is_directory(card + "/" + part))
                    ready = pack::card_put({image, {card + "/" + part, std::string("/") + part}}, out, error);
            }
            ready = ready && pack::pack_install_image({"", o.out, "all"}, image, report, error);
        }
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

// Two processes that keep both cores busy while they live (the machine under load).
class BusyProcesses {
public:
    explicit BusyProcesses(unsigned count) {
        for(unsigned i = 0; i < count; i++) {
            const pid_t pid = fork();
            if(pid == 0) {
                volatile unsigned long spins = 0;
                for(;;) spins = spins + 1;
            }
            if(pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for(pid_t pid : pids_) kill(pid, SIGKILL);
        for(pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    bool started(unsigned count) const { return pids_.size() == count; }

private:
    std::vector<pid_t> pids_;
};

struct RunKind {
    bool image = false;
    bool screens = false; // the pictures of both displays, as scripts/demo.sh asks for them
    unsigned busy_processes = 0;
};

void run_demo(benchmark::State& state, DemoCards& demo, const RunKind& kind) {
    if(!demo.ready) {
        state.SkipWithError("the demo cards could not be made");
        return;
    }
    BusyProcesses load(kind.busy_processes);
    if(!load.started(kind.busy_processes)) {
        state.SkipWithError("the busy processes could not be started");
        return;
    }
    double virtual_s = 0, wall_s = 0, cpu_s = 0, switches = 0, resources_s = 0;
    for(auto _ : state) {
        state.PauseTiming();
        const std::string run_dir = demo.base + "/run";
        fs::remove_all(run_dir);
        fs::create_directories(run_dir + "/state");
        SimDeviceSettings device;
        if(kind.image) {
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
        SimOptions options;
        if(kind.screens) options.screens = run_dir + "/screens";
        SimPower power(options.battery, options.usb);
        SimDisplays displays;
        device.attach_models = [&](std::string& error) {
            power.attach();
            return displays.attach(options, error);
        };
        device.detach_models = [&](SimRunFigures& figures) {
            displays.finish(figures);
            power.detach();
        };
        state.ResumeTiming();
        const double cpu0 = cpu_seconds();
        SimDeviceRun run = sim_device_run(device);
        cpu_s += cpu_seconds() - cpu0;
        // Everything the package holds was installed and the device restarted.
        const SimRunFigures& f = run.figures;
        const uint64_t pages = (demo.sizes.firmware + 8191) / 8192;
        if(run.outcome.result != SimResult::Success || f.pages_written != pages || f.coproc_images != 2 ||
           f.resource_files < demo.sizes.resource_files || f.session_file_left) {
            const std::string what = "the update did not succeed whole: pages " + std::to_string(f.pages_written) +
                                     ", co-processor images " + std::to_string(f.coproc_images) + ", files " +
                                     std::to_string(f.resource_files) + (f.session_file_left ? ", session file left" : "") +
                                     ", status " + run.record.status() + ", exit " + std::to_string(run.outcome.exit_status);
            std::fprintf(stderr, "%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
            state.SkipWithError(what.c_str());
            return;
        }
        if(kind.screens) {
            for(const SimDisplayFigures& d : f.displays) {
                if(d.pictures_written == 0 || d.sheet.empty() || !fs::exists(d.sheet)) {
                    state.SkipWithError("the pictures of a display are missing");
                    return;
                }
            }
        }
        virtual_s += double(f.virtual_us) / 1e6;
        wall_s += double(f.wall_us) / 1e6;
        switches += double(f.task_switches);
        for(const SimStageRecord& stage : run.record.stages()) {
            if(stage.stage >= 9 && stage.stage <= 11) resources_s += double(stage.end_us - stage.start_us) / 1e6;
        }
    }
    state.counters["device_s"] = virtual_s / double(state.iterations());
    state.counters["resource_stages_device_s"] = resources_s / double(state.iterations());
    state.counters["speed_wall"] = virtual_s / wall_s;
    state.counters["speed_cpu"] = virtual_s / cpu_s;
    state.counters["switches"] = switches / double(state.iterations());
}

DemoCards& demo_cards() {
    static DemoCards demo;
    return demo;
}

// The full update of a device: the whole flash, both co-processor images of 1 MiB and
// 2,000 resource files in place of 2,000 (folder card only).
DemoCards& full_update_cards() {
    pack::DemoSizes sizes;
    sizes.firmware = 4u << 20;
    sizes.radio = 1u << 20;
    sizes.coproc = 1u << 20;
    sizes.resource_files = 2000;
    sizes.old_resource_files = 2000;
    static DemoCards full(sizes, false);
    return full;
}

void BM_DemoOnFolderCard(benchmark::State& state) {
    run_demo(state, demo_cards(), {});
}
void BM_DemoOnCardImage(benchmark::State& state) {
    run_demo(state, demo_cards(), {true, false, 0});
}
void BM_DemoWithScreens(benchmark::State& state) {
    run_demo(state, demo_cards(), {false, true, 0});
}
void BM_DemoUnderLoad(benchmark::State& state) {
    run_demo(state, demo_cards(), {false, false, 2});
}
void BM_FullUpdate(benchmark::State& state) {
    run_demo(state, full_update_cards(), {});
}
void BM_FullUpdateUnderLoad(benchmark::State& state) {
    run_demo(state, full_update_cards(), {false, false, 2});
}
BENCHMARK(BM_DemoOnFolderCard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DemoOnCardImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DemoWithScreens)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DemoUnderLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FullUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FullUpdateUnderLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
