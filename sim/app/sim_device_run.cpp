#include "sim_device_run.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "card/card.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/memmgr.h"
#include "models/board/board.h"
#include "pixa/pixa.h"
#include "models/board/board_backup.h"
#include "models/board/board_flash.h"
#include "models/board/board_settings.h"
#include "models/coproc/coproc_model.h"
#include "system/updater/update_executor/update_executor.h"
#include "target/src/main.h"
#include "kivo_hal/kivo_hal_interrupt.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
// The run goes on this long after the update failed, so the final state shows.
constexpr uint64_t kFailureLingerUs = 2000000;

struct RunEnd;

// The run in progress (runs do not nest); reached from the kernel's and the
// executor's callbacks through their context pointers.
struct RunState {
    const SimDeviceSettings* settings = nullptr;
    SimRunRecord* record = nullptr;
    bool failure_scheduled = false;
    bool restarted = false;
    uint64_t task_switches = 0; // host-side switches between firmware threads
    uint64_t end_virtual_us = 0; // the clock when the run ended, as far as seen
    size_t heap_total = 0;
    size_t heap_min_free = 0;
    RunEnd* end = nullptr;
};

// What the end of the run needs: where its results go and the models to read.
struct RunEnd {
    SimDeviceRun* result;
    RunState* run;
    pendrix::coproc::CoprocModel* coproc;
    bool card_image;
    uint64_t run_limit_us;
    fs::file_time_type card_run_start;
    std::chrono::steady_clock::time_point wall_start;
};

void take_heap_figures(RunState* run) {
    run->task_switches = std::max(run->task_switches, sim_kernel_switch_count());
    run->end_virtual_us = std::max(run->end_virtual_us, sim_kernel_now_us());
    run->heap_total = memmgr_get_total_heap();
    run->heap_min_free = memmgr_get_minimum_free_heap();
}

void end_after_failure(void* context) {
    take_heap_figures(static_cast<RunState*>(context));
    sim_kernel_exit(kExitFailure);
}

// Every progress report of the update task, as the executor passes it to its scenes.
void on_update_progress(
    const char* status, UpdateExecutorTaskStage stage, uint8_t stage_percent, uint8_t percent, void* context) {
    auto* run = static_cast<RunState*>(context);
    run->end_virtual_us = sim_kernel_now_us();
    run->record->on_progress(status, stage, stage_percent, percent, run->end_virtual_us);
    if(run->settings->on_progress) run->settings->on_progress(*run->record, stage);
    if(stage == UpdateExecutorTaskStageError && !run->failure_scheduled) {
        // The worker stops right after its Error report.
        run->failure_scheduled = true;
        sim_kernel_schedule_in(kFailureLingerUs, end_after_failure, run);
    }
}

void write_kernel_report(const char* text, void* context) {
    auto* run = static_cast<RunState*>(context);
    run->end_virtual_us = sim_kernel_now_us();
    take_heap_figures(run);
    if(run->settings->kernel_report) run->settings->kernel_report(text);
}

// The processor's HardFault: the most urgent exception, taken whatever the
// firmware masks.
void hard_fault(void*) {
    HardFault_Handler();
}

void firmware_main(void*) {
    pendrix_main();
}

} // namespace

namespace {

// An existing state file: a regular file the simulator can read and write, of the
// expected size when one is given.
bool state_file_usable(const fs::path& path, const char* what, std::optional<uintmax_t> size, std::string& error) {
    struct stat st;
    if(lstat(path.c_str(), &st) != 0) {
        if(errno == ENOENT) return true; // made by the run
        error = std::string(what) + " " + path.string() + " cannot be read: " + std::strerror(errno);
        return false;
    }
    if(!S_ISREG(st.st_mode)) {
        error = std::string(what) + " " + path.string() + " is not a file";
        return false;
    }
    if(access(path.c_str(), R_OK | W_OK) != 0) {
        error = std::string(what) + " " + path.string() + " cannot be read and written: " + std::strerror(errno);
        return false;
    }
    if(size && uintmax_t(st.st_size) != *size) {
        error = std::string(what) + " " + path.string() + " is damaged: " + std::to_string(st.st_size) +
                " bytes, not " + std::to_string(*size);
        return false;
    }
    return true;
}

// A state folder: a folder the simulator can list and create files in.
bool state_dir_writable(const fs::path& dir, std::string& error) {
    struct stat st;
    if(lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "state directory " + dir.string() + " is not a directory";
        return false;
    }
    if(access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = "state directory " + dir.string() + " is not writable";
        return false;
    }
    return true;
}

} // namespace

bool sim_state_dir_usable(const std::string& dir, std::string& error) {
    std::error_code ec;
    fs::create_directories(fs::path(dir) / "coproc", ec);
    if(ec) {
        error = "state directory " + dir + " cannot be created: " + ec.message();
        return false;
    }
    const fs::path root(dir);
    if(!state_dir_writable(root, error) || !state_dir_writable(root / "coproc", error)) return false;
    if(!state_file_usable(root / "flash.bin", "flash image", uintmax_t(BOARD_FLASH_MAX_SIZE), error)) return false;
    if(!state_file_usable(root / "backup.bin", "backup register file", uintmax_t(board_backup_file_size()), error)) {
        return false;
    }
    for(const auto& entry : fs::directory_iterator(root / "coproc", ec)) {
        const std::string name = entry.path().filename().string();
        if(name.size() < 4 || name.compare(name.size() - 4, 4, ".rps") != 0) continue;
        if(!state_file_usable(entry.path(), "co-processor image", std::nullopt, error)) return false;
    }
    if(ec) {
        error = "state directory " + (root / "coproc").string() + " cannot be listed: " + ec.message();
        return false;
    }
    // Writing and reading back a file, as the run will.
    fs::path probe = root / "coproc" / ".pendrix-sim-probe";
    {
        std::ofstream out(probe);
        out << "probe";
        out.close();
        if(!out.good()) {
            error = "state directory " + dir + " is not writable";
            fs::remove(probe, ec);
            return false;
        }
    }
    fs::remove(probe, ec);
    return true;
}

bool sim_card_dir_usable(const std::string& dir, std::string& error) {
    std::error_code ec;
    if(!fs::is_directory(dir, ec)) {
        error = "card directory " + dir + " does not exist";
        return false;
    }
    for(const char* partition : {"bkp", "ext"}) {
        const fs::path path = fs::path(dir) / partition;
        struct stat st;
        if(lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            error = "card directory " + dir + ": " + partition + " is not a folder";
            return false;
        }
    }
    return true;
}

namespace {

// Everything after the run: the models' figures, the device state saved (or the
// power cut), the outcome and the figures of the summary and the report.
void finish_run(RunEnd& e, int status) {
    const SimDeviceSettings& s = *e.run->settings;
    SimDeviceRun* result = e.result;
    RunState* run = e.run;
    BoardSettings& board = board_settings();
    auto wall_us =
        uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - e.wall_start)
                     .count());
    if(status == SIM_KERNEL_EXIT_RUN_LIMIT || status == kSimPowerCutStatus) {
        result->run_limit_reached = status == SIM_KERNEL_EXIT_RUN_LIMIT;
        result->power_cut = status == kSimPowerCutStatus;
        run->end_virtual_us = e.run_limit_us;
    }
    for(const char* kind : {"nwp", "m4"}) {
        for(unsigned slot = 0; slot < 2; slot++) {
            if(const std::vector<uint8_t>* image = e.coproc->installed(kind, slot)) {
                result->coproc_images.push_back({kind, slot, image->size()});
            }
        }
    }
    if(s.detach_models) s.detach_models(result->figures);
    e.coproc->detach();
    // Both time limits take the power away at their instant; any other end leaves the
    // device powered (halted, stalled or restarted), so a flash operation completes.
    const bool saved = status == SIM_KERNEL_EXIT_RUN_LIMIT || status == kSimPowerCutStatus ? board_power_cut()
                                                                                          : board_power_off();
    if(!saved) result->state_error = board_state_error();
    if(result->state_error.empty()) result->state_error = e.coproc->state_error();
    update_executor_set_observer(nullptr);
    board.restart_handler = nullptr;
    board.log_sink = nullptr;
    if(run->heap_total == 0) {
        run->heap_total = memmgr_get_total_heap();
        run->heap_min_free = memmgr_get_minimum_free_heap();
    }

    result->outcome = sim_outcome(status, run->restarted, result->record.completed(), result->record.failed());
    result->record.finish(result->outcome.result, run->end_virtual_us);

    SimRunFigures& figures = result->figures;
    figures.virtual_us = run->end_virtual_us;
    figures.wall_us = wall_us;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    figures.cpu_us = uint64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
                     uint64_t(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    figures.pages_written = board_flash_pages_written();
    figures.coproc_images = e.coproc->installs_succeeded();
    bool unpacked = std::any_of(result->record.stages().begin(), result->record.stages().end(),
                                [](const SimStageRecord& st) { return st.stage == 11; });
    if(!unpacked)
        figures.resource_files = 0;
    else if(e.card_image)
        figures.resource_files = sim_count_extracted_resources_image(
            s.card_image, [](uint32_t sector) { return board_sdcard_block_written(sector); });
    else
        figures.resource_files = sim_count_extracted_resources(s.card, e.card_run_start);
    figures.task_switches = run->task_switches;
    std::vector<SimKernelStackUse> stacks(sim_kernel_stack_report(nullptr, 0));
    sim_kernel_stack_report(stacks.data(), stacks.size());
    for(const SimKernelStackUse& u : stacks) {
        figures.thread_stacks.push_back({u.name, u.declared_bytes, u.used_bytes, u.host_used_bytes, u.overflowed});
    }
    figures.heap_total = run->heap_total;
    figures.heap_min_free = run->heap_min_free;
    figures.session_file_left = e.card_image ? sim_session_file_left_image(s.card_image) : sim_session_file_left(s.card);
}

// The stall guard found a task spinning: the simulation's thread is stopped where
// it spun and this is the guard's thread, which finishes the run as any other end
// does before the process ends.
int finish_after_stall(const char* report, const char* task, void* context) {
    auto* run = static_cast<RunState*>(context);
    SimRunFigures& figures = run->end->result->figures;
    figures.stall_report = report;
    while(!figures.stall_report.empty() && figures.stall_report.back() == '\n') figures.stall_report.pop_back();
    figures.stall_task = task ? task : "";
    finish_run(*run->end, SIM_KERNEL_EXIT_STALL);
    const SimDeviceSettings& s = *run->settings;
    return s.on_stall_exit ? s.on_stall_exit(*run->end->result) : run->end->result->outcome.exit_status;
}

} // namespace

SimDeviceRun sim_device_run(const SimDeviceSettings& s) {
    SimDeviceRun result;
    RunState run;
    run.settings = &s;
    run.record = &result.record;

    // The card.
    PendrixCardSettings card;
    card.root = s.card;
    if(s.card_size) card.size_bytes = *s.card_size;
    card.image = !s.card_image.empty();
    pendrix_card_configure(card);
    board_sdcard_settings_reset();
    BoardSdCardSettings& slot = board_sdcard_settings();
    slot.image_path = s.card_image;
    slot.kind = s.card_kind;
    slot.write_protect = s.card_write_protect;
    slot.answer_limit = s.card_answer_limit;

    // The board: state directory, identity, what a restart means, the log.
    board_settings_reset();
    BoardSettings& board = board_settings();
    board.state_dir = s.state;
    if(s.otp_empty) board.otp = BoardOtpContent::Empty;
    if(s.hw_target) board.otp_hw_target = *s.hw_target;
    board.restart_handler = [&run] {
        run.restarted = true;
        take_heap_figures(&run);
        sim_kernel_exit(kExitSuccess);
    };
    board.log_sink = [&run, &s](const uint8_t* data, size_t size) {
        if(s.log_sink) s.log_sink(data, size);
        run.end_virtual_us = std::max(run.end_virtual_us, sim_kernel_now_us());
        run.task_switches = std::max(run.task_switches, sim_kernel_switch_count());
    };

    pendrix::coproc::CoprocConfig coproc_config;
    coproc_config.state_dir = s.state;
    pendrix::coproc::coproc_fault_parse(s.coproc_fault, coproc_config.fault);
    pendrix::coproc::CoprocModel coproc(coproc_config);

    UpdateExecutorObserver observer = {on_update_progress, &run};
    update_executor_set_observer(&observer);

    board_power_on();
    coproc.attach();
    if(s.attach_models && !s.attach_models(result.error)) {
        coproc.detach();
        board_power_off();
        update_executor_set_observer(nullptr);
        board.restart_handler = nullptr;
        board.log_sink = nullptr;
        return result;
    }
    result.started = true;

    SimKernelConfig config{};
    config.realtime = s.realtime;
    config.run_limit_us = uint64_t(s.max_time_s * 1e6);
    config.run_limit_status = SIM_KERNEL_EXIT_RUN_LIMIT;
    config.stall_guard_ms = uint32_t(s.stall_guard_s * 1000);
    if(s.power_cut_s && uint64_t(*s.power_cut_s * 1e6) <= config.run_limit_us) {
        config.run_limit_us = uint64_t(*s.power_cut_s * 1e6);
        config.run_limit_status = kSimPowerCutStatus;
    }
    config.report_writer = write_kernel_report;
    config.report_context = &run;
    config.stall_exit = finish_after_stall;
    config.stall_exit_context = &run;
    // Card files written by this run carry a modification time at or after this
    // (less a little: the file system stamps times from a coarser clock).
    auto card_run_start = fs::file_time_type::clock::now() - std::chrono::milliseconds(20);
    auto wall_start = std::chrono::steady_clock::now();
    // A power-on starts the graphics library from nothing, as the device's reset does.
    px_abandon();
    if(s.hard_fault_s) {
        const SimKernelIrq fault{3, 0, true};
        sim_kernel_schedule_irq_ns(uint64_t(*s.hard_fault_s * 1e9), hard_fault, nullptr, &fault);
    }
    RunEnd end{&result, &run, &coproc, card.image, config.run_limit_us, card_run_start, wall_start};
    run.end = &end;
    int status = sim_kernel_run(s.firmware_main ? s.firmware_main : firmware_main, nullptr, &config);
    finish_run(end, status);
    return result;
}
