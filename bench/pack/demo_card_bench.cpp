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
//
// The cases under load take turns: a quiet run (the busy processes stopped), then a
// run while they spin, so that both see the same build and the same machine, and
// `load_ratio` is the loaded speed over the quiet one (virtual / wall of each).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_device_run.h"
#include "sim_displays.h"
#include "sim_options.h"
#include "sim_power.h"
#include "tools/pack/demo_inputs.h"
#include "tools/pack/pack_build.h"
#include "tools/pack/pack_card.h"
#include "tools/pack/pack_install.h"

// A busy process of the cases under load is this program started again with
// PENDRIX_BENCH_SPIN set: it spins here, before anything else of the bench starts.
namespace {
constexpr const char* kSpinVariable = "PENDRIX_BENCH_SPIN";
const bool g_spinner = [] {
    if(getenv(kSpinVariable) != nullptr) {
        volatile unsigned long spins = 0;
        for(;;) spins = spins + 1;
    }
    return false;
}();
} // namespace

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

// Processes that keep the cores busy (the machine under load): each one spins for
// ever without a system call. Each is this program started anew rather than a forked
// copy, so it shares no pages with the simulation (a forked copy would make every
// first write of the simulation to a page it held before the fork a copy-on-write
// fault), and each runs in a session of its own at the bench's priority, as another
// program would: the host scheduler's per-session groups would otherwise count it
// as part of the bench. They are stopped while the quiet reference runs.
class BusyProcesses {
public:
    explicit BusyProcesses(unsigned count) {
        const pid_t bench = getpid();
        // The environment with the spin variable, made before any fork.
        std::string spin = std::string(kSpinVariable) + "=1";
        std::vector<char*> env;
        for(char** e = environ; *e; e++) env.push_back(*e);
        env.push_back(spin.data());
        env.push_back(nullptr);
        for(unsigned i = 0; i < count; i++) {
            const pid_t pid = fork();
            if(pid == 0) {
                // Gone with the bench, however it ends.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if(getppid() != bench) _exit(0);
                setsid();
                execle("/proc/self/exe", "demo_card_bench", static_cast<char*>(nullptr), env.data());
                _exit(127);
            }
            if(pid > 0) pids_.push_back(pid);
        }
        stop();
    }
    ~BusyProcesses() {
        for(pid_t pid : pids_) kill(pid, SIGKILL);
        for(pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    bool started(unsigned count) const { return pids_.size() == count; }
    void stop() {
        for(pid_t pid : pids_) kill(pid, SIGSTOP);
    }
    void resume() {
        for(pid_t pid : pids_) kill(pid, SIGCONT);
    }
    // Host CPU time the busy processes have had, in seconds (-1 when one is gone).
    double cpu_seconds() const {
        double total = 0;
        for(pid_t pid : pids_) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t close = text.rfind(')');
            if(close == std::string::npos) return -1;
            std::istringstream fields(text.substr(close + 2));
            std::string state;
            fields >> state;
            if(state == "Z" || state == "X") return -1;
            std::string skip;
            for(int field = 4; field < 14; field++) fields >> skip;
            unsigned long long user = 0, system = 0;
            fields >> user >> system;
            total += double(user + system) / double(sysconf(_SC_CLK_TCK));
        }
        return total;
    }

private:
    std::vector<pid_t> pids_;
};

// The machine's processor time so far: busy and idle (idle and I/O wait), in the
// kernel's clock ticks, over all processors.
struct MachineTimes {
    unsigned long long busy = 0, idle = 0;
    static MachineTimes now() {
        MachineTimes t;
        std::ifstream in("/proc/stat");
        std::string cpu;
        unsigned long long value[8] = {};
        in >> cpu;
        for(unsigned long long& v : value) in >> v;
        t.idle = value[3] + value[4];
        t.busy = value[0] + value[1] + value[2] + value[5] + value[6] + value[7];
        return t;
    }
};

struct RunKind {
    bool image = false;
    bool screens = false; // the pictures of both displays, as scripts/demo.sh asks for them
};

// What one run took.
struct RunTimes {
    double virtual_s = 0, wall_s = 0, cpu_s = 0, switches = 0, resources_s = 0;
    void add(const RunTimes& r) {
        virtual_s += r.virtual_s;
        wall_s += r.wall_s;
        cpu_s += r.cpu_s;
        switches += r.switches;
        resources_s += r.resources_s;
    }
};

// One update on a fresh copy of the card; false (the benchmark failed) unless the
// device installed everything and restarted. Only the run itself is timed.
bool run_once(benchmark::State& state, DemoCards& demo, const RunKind& kind, RunTimes& times) {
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
            return false;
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
    times.cpu_s = cpu_seconds() - cpu0;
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
        return false;
    }
    if(kind.screens) {
        for(const SimDisplayFigures& d : f.displays) {
            if(d.pictures_written == 0 || d.sheet.empty() || !fs::exists(d.sheet)) {
                state.SkipWithError("the pictures of a display are missing");
                return false;
            }
        }
    }
    times.virtual_s = double(f.virtual_us) / 1e6;
    times.wall_s = double(f.wall_us) / 1e6;
    times.switches = double(f.task_switches);
    for(const SimStageRecord& stage : run.record.stages()) {
        if(stage.stage >= 9 && stage.stage <= 11) times.resources_s += double(stage.end_us - stage.start_us) / 1e6;
    }
    return true;
}

void set_counters(benchmark::State& state, const RunTimes& total) {
    state.counters["device_s"] = total.virtual_s / double(state.iterations());
    state.counters["resource_stages_device_s"] = total.resources_s / double(state.iterations());
    state.counters["speed_wall"] = total.virtual_s / total.wall_s;
    state.counters["speed_cpu"] = total.virtual_s / total.cpu_s;
    state.counters["switches"] = total.switches / double(state.iterations());
}

void run_demo(benchmark::State& state, DemoCards& demo, const RunKind& kind) {
    if(!demo.ready) {
        state.SkipWithError("the demo cards could not be made");
        return;
    }
    RunTimes total;
    for(auto _ : state) {
        RunTimes times;
        if(!run_once(state, demo, kind, times)) return;
        total.add(times);
    }
    set_counters(state, total);
}

// The machine under load: in every iteration a quiet run, then a run while two busy
// processes keep both processors busy. The counters of the loaded runs as above;
// `quiet_speed_wall` and `quiet_speed_cpu` of the quiet ones, `load_ratio` the
// loaded speed over the quiet one, `busy_cores` the processors the busy processes
// had meanwhile and `machine_idle` the idle share of the machine during the loaded
// runs. A loaded run with the machine left idle (the busy processes not spinning)
// makes the benchmark fail.
void run_demo_under_load(benchmark::State& state, DemoCards& demo) {
    if(!demo.ready) {
        state.SkipWithError("the demo cards could not be made");
        return;
    }
    constexpr unsigned kBusyProcesses = 2;
    BusyProcesses load(kBusyProcesses);
    if(!load.started(kBusyProcesses)) {
        state.SkipWithError("the busy processes could not be started");
        return;
    }
    // Both started (the program loaded and spinning) before the first loaded run.
    load.resume();
    for(int tries = 0; tries < 200 && load.cpu_seconds() < 0.05; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    load.stop();
    RunTimes quiet, loaded;
    double busy_s = 0;
    MachineTimes machine{};
    for(auto _ : state) {
        RunTimes times;
        if(!run_once(state, demo, {}, times)) return;
        quiet.add(times);
        state.PauseTiming();
        load.resume();
        const double busy0 = load.cpu_seconds();
        const MachineTimes m0 = MachineTimes::now();
        state.ResumeTiming();
        times = RunTimes{};
        const bool ok = run_once(state, demo, {}, times);
        state.PauseTiming();
        const MachineTimes m1 = MachineTimes::now();
        const double busy1 = load.cpu_seconds();
        load.stop();
        state.ResumeTiming();
        if(!ok) return;
        if(busy0 < 0 || busy1 < 0) {
            state.SkipWithError("a busy process ended");
            return;
        }
        busy_s += busy1 - busy0;
        machine.busy += m1.busy - m0.busy;
        machine.idle += m1.idle - m0.idle;
        loaded.add(times);
        state.SetIterationTime(times.wall_s);
    }
    set_counters(state, loaded);
    state.counters["quiet_speed_wall"] = quiet.virtual_s / quiet.wall_s;
    state.counters["quiet_speed_cpu"] = quiet.virtual_s / quiet.cpu_s;
    state.counters["load_ratio"] = (loaded.virtual_s / loaded.wall_s) / (quiet.virtual_s / quiet.wall_s);
    state.counters["busy_cores"] = busy_s / loaded.wall_s;
    const double idle = double(machine.idle) / double(std::max(1ull, machine.busy + machine.idle));
    state.counters["machine_idle"] = idle;
    // The kernel's clock ticks count to 10 ms: a short run may see one idle tick.
    if(idle > 0.1) state.SkipWithError("the machine was not kept busy during the loaded runs");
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
    run_demo(state, demo_cards(), {true, false});
}
void BM_DemoWithScreens(benchmark::State& state) {
    run_demo(state, demo_cards(), {false, true});
}
void BM_DemoUnderLoad(benchmark::State& state) {
    run_demo_under_load(state, demo_cards());
}
void BM_FullUpdate(benchmark::State& state) {
    run_demo(state, full_update_cards(), {});
}
void BM_FullUpdateUnderLoad(benchmark::State& state) {
    run_demo_under_load(state, full_update_cards());
}
BENCHMARK(BM_DemoOnFolderCard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DemoOnCardImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DemoWithScreens)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DemoUnderLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FullUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FullUpdateUnderLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
