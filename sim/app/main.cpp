// pendrix-sim: boots the updater firmware on the simulated device and runs it until
// the device restarts, the update fails, the firmware crashes or the device stalls.
//
// Exit status: 0 the device restarted after a successful update; 1 the update ended
// in the Error stage (the run goes on for 2 s of virtual time so the device's final
// state shows); 2 usage or set-up error; 3 firmware crash; 4 stall (deadlock, or the
// virtual time limit reached).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/sim_kernel.h"
#include "kivo/core/memmgr.h"
#include "models/board/board.h"
#include "models/board/board_flash.h"
#include "models/board/board_settings.h"
#include "models/coproc/coproc_model.h"
#include "card/card.h"
#include "sim_displays.h"
#include "sim_options.h"
#include "sim_outcome.h"
#include "sim_power.h"
#include "sim_run_record.h"
#include "system/updater/update_executor/update_executor.h"
#include "target/src/main.h"
#include "version/version.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCrash = SIM_KERNEL_EXIT_CRASH;
constexpr int kExitStalled = SIM_KERNEL_EXIT_DEADLOCK;
// The run goes on this long after the update failed, so the final state shows.
constexpr uint64_t kFailureLingerUs = 2000000;
// Redraws of the terminal status line, at most this often (wall time).
constexpr auto kStatusLineInterval = std::chrono::milliseconds(40);

struct SimApp {
    SimOptions options;
    SimRunRecord record;
    bool status_line = false;
    std::chrono::steady_clock::time_point last_draw{};
    unsigned last_drawn_stage = ~0u;
    bool failure_scheduled = false;
    bool restarted = false;
    uint64_t task_switches = 0; // host-side switches between firmware threads
    uint64_t end_virtual_us = 0; // the clock when the run ended, as far as seen
    size_t heap_total = 0;
    size_t heap_min_free = 0;
    std::string log_tail; // the last bytes of the log, shown after a crash under --quiet
    SimPower* power = nullptr;
    unsigned last_power_stage = ~0u;
};

SimApp app;

constexpr size_t kLogTailBytes = 8192;

void take_heap_figures() {
    app.task_switches = std::max(app.task_switches, sim_kernel_switch_count());
    app.end_virtual_us = std::max(app.end_virtual_us, sim_kernel_now_us());
    app.heap_total = memmgr_get_total_heap();
    app.heap_min_free = memmgr_get_minimum_free_heap();
}

void draw_status_line(bool force) {
    if(!app.status_line) return;
    auto now = std::chrono::steady_clock::now();
    if(!force && app.record.stage() == app.last_drawn_stage && now - app.last_draw < kStatusLineInterval) return;
    app.last_draw = now;
    app.last_drawn_stage = app.record.stage();
    std::string line = "\r\033[K" + app.record.status_line(100);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void clear_status_line() {
    if(!app.status_line) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

void end_after_failure(void*) {
    take_heap_figures();
    sim_kernel_exit(kExitFailure);
}

// The executor's status display: every progress report of the update task.
void on_update_progress(const char* status, UpdateExecutorTaskStage stage, uint8_t stage_percent, uint8_t percent, void*) {
    app.end_virtual_us = sim_kernel_now_us();
    app.record.on_progress(status, stage, stage_percent, percent, app.end_virtual_us);
    if(app.power && (stage != app.last_power_stage || stage == UpdateExecutorTaskStageCompleted)) {
        // The power service's view at every change of stage (asked from the worker).
        app.last_power_stage = stage;
        app.power->sample();
    }
    draw_status_line(false);
    if(stage == UpdateExecutorTaskStageError && !app.failure_scheduled) {
        // The worker stops right after its Error report.
        app.failure_scheduled = true;
        sim_kernel_schedule_in(kFailureLingerUs, end_after_failure, nullptr);
    }
}

void on_restart() {
    app.restarted = true;
    take_heap_figures();
    sim_kernel_exit(kExitSuccess);
}

// The kernel's deadlock report: shown on standard error, after the status line.
void write_kernel_report(const char* text, void*) {
    app.end_virtual_us = sim_kernel_now_us();
    take_heap_figures();
    clear_status_line();
    std::fputs(text, stderr);
}

void firmware_main(void*) {
    pendrix_main();
}

void print_version() {
    const Version* v = version_get();
    std::printf("pendrix-sim: the Pendrix updater firmware %s on the simulated device\n"
                "version:         %s (%u.%u)\n"
                "build date:      %s\n"
                "git commit:      %s%s\n"
                "git branch:      %s\n"
                "origin:          %s\n"
                "hardware target: %u\n",
                version_get_version(v), version_get_version(v), v->major, v->minor, version_get_builddate(v),
                version_get_githash(v), version_get_dirty_flag(v) ? " (dirty)" : "", version_get_gitbranch(v),
                version_get_firmware_origin(v), version_get_target(v));
}

int setup_error(const std::string& message) {
    std::fprintf(stderr, "pendrix-sim: %s\n", message.c_str());
    return kExitUsage;
}

// The state directory must exist (it is created) and take files.
bool state_dir_usable(const std::string& dir, std::string& error) {
    std::error_code ec;
    fs::create_directories(fs::path(dir) / "coproc", ec);
    if(ec) {
        error = "state directory " + dir + " cannot be created: " + ec.message();
        return false;
    }
    fs::path probe = fs::path(dir) / ".pendrix-sim-probe";
    {
        std::ofstream out(probe);
        out << "probe";
        if(!out.good()) {
            error = "state directory " + dir + " is not writable";
            return false;
        }
    }
    fs::remove(probe, ec);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    if(!sim_options_parse(argc, argv, app.options, error)) {
        std::fprintf(stderr, "pendrix-sim: %s (see pendrix-sim --help)\n", error.c_str());
        return kExitUsage;
    }
    const SimOptions& o = app.options;
    if(o.help) {
        std::fputs(kSimUsage, stdout);
        return 0;
    }
    if(o.version) {
        print_version();
        return 0;
    }
    std::error_code ec;
    if(!fs::is_directory(o.card, ec)) return setup_error("card directory " + o.card + " does not exist");
    if(!state_dir_usable(o.state, error)) return setup_error(error);

    // The card.
    PendrixCardSettings card = pendrix_card_settings();
    card.root = o.card;
    if(o.card_size) card.size_bytes = *o.card_size;
    pendrix_card_configure(card);

    // The board: state directory, identity, what a restart means, the log.
    BoardSettings& board = board_settings();
    board.state_dir = o.state;
    if(o.otp_empty) board.otp = BoardOtpContent::Empty;
    if(o.hw_target) board.otp_hw_target = *o.hw_target;
    board.restart_handler = on_restart;
    auto stdout_sink = board_log_sink_stdout();
    bool quiet = o.quiet;
    board.log_sink = [stdout_sink, quiet](const uint8_t* data, size_t size) {
        if(!quiet) {
            if(app.status_line) clear_status_line();
            stdout_sink(data, size);
            if(app.status_line) {
                std::fflush(stdout);
                draw_status_line(true);
            }
        }
        app.end_virtual_us = std::max(app.end_virtual_us, sim_kernel_now_us());
        app.task_switches = std::max(app.task_switches, sim_kernel_switch_count());
        app.log_tail.append(reinterpret_cast<const char*>(data), size);
        if(app.log_tail.size() > 2 * kLogTailBytes) app.log_tail.erase(0, app.log_tail.size() - kLogTailBytes);
    };
    app.status_line = isatty(STDERR_FILENO);

    pendrix::coproc::CoprocConfig coproc_config;
    coproc_config.state_dir = o.state;
    pendrix::coproc::coproc_fault_parse(o.coproc_fault, coproc_config.fault);
    pendrix::coproc::CoprocModel coproc(coproc_config);

    SimPower power(o.battery, o.usb);
    app.power = &power;

    UpdateExecutorDisplay display = {on_update_progress, nullptr};
    update_executor_set_display(&display);

    board_power_on();
    coproc.attach();
    power.attach();
    SimDisplays displays;
    if(!displays.attach(o, error)) return setup_error(error);

    SimKernelConfig config{};
    config.realtime = o.realtime;
    config.run_limit_us = uint64_t(o.max_time_s * 1e6);
    config.run_limit_status = SIM_KERNEL_EXIT_RUN_LIMIT;
    config.report_writer = write_kernel_report;
    // Card files written by this run carry a modification time at or after this
    // (less a little: the file system stamps times from a coarser clock).
    auto card_run_start = std::filesystem::file_time_type::clock::now() - std::chrono::milliseconds(20);
    auto wall_start = std::chrono::steady_clock::now();
    int status = sim_kernel_run(o.display_test ? sim_display_test_main : firmware_main, nullptr, &config);
    auto wall_us = uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wall_start).count());
    if(status == SIM_KERNEL_EXIT_RUN_LIMIT) {
        app.end_virtual_us = config.run_limit_us;
        clear_status_line();
        std::fprintf(stderr, "pendrix-sim: the virtual time limit of %g s was reached before the update ended\n",
                     o.max_time_s);
    }
    uint64_t virtual_us = app.end_virtual_us;
    SimRunFigures figures;
    displays.finish(figures);
    coproc.detach();
    power.detach();
    app.power = nullptr;
    board_power_off();
    if(!quiet && !app.log_tail.empty() && app.log_tail.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
    clear_status_line();
    if(app.heap_total == 0) {
        app.heap_total = memmgr_get_total_heap();
        app.heap_min_free = memmgr_get_minimum_free_heap();
    }

    SimOutcome outcome = sim_outcome(status, app.restarted, app.record.completed(), app.record.failed());
    app.record.finish(outcome.result, virtual_us);
    if(outcome.result == SimResult::Crash && quiet) {
        // The crash report is on the log, which --quiet kept off the terminal.
        std::fputs(app.log_tail.c_str(), stderr);
    }

    figures.virtual_us = virtual_us;
    figures.wall_us = wall_us;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    figures.cpu_us = uint64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
                     uint64_t(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    figures.pages_written = board_flash_pages_written();
    figures.coproc_images = coproc.installs_succeeded();
    bool unpacked = std::any_of(app.record.stages().begin(), app.record.stages().end(),
                                [](const SimStageRecord& st) { return st.stage == 11; });
    figures.resource_files = unpacked ? sim_count_extracted_resources(o.card, card_run_start) : 0;
    figures.task_switches = app.task_switches;
    figures.heap_total = app.heap_total;
    figures.heap_min_free = app.heap_min_free;
    figures.session_file_left = sim_session_file_left(o.card);

    std::fputs((app.record.summary(figures) + power.summary()).c_str(), stderr);
    if(!o.report.empty()) {
        std::ofstream out(o.report, std::ios::trunc);
        out << app.record.report_json(figures, [&power](cJSON* report) { power.add_json(report); });
        if(!out.good()) std::fprintf(stderr, "pendrix-sim: cannot write the report %s\n", o.report.c_str());
    }
    return outcome.exit_status;
}
