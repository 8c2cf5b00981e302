// pendrix-sim: boots the updater firmware on the simulated device and runs it until
// the device restarts, the update fails, the firmware crashes or the device stalls.
//
// Exit status: 0 the device restarted after a successful update; 1 the update ended
// in the Error stage (the run goes on for 2 s of virtual time so the device's final
// state shows); 2 usage or set-up error, or device state that could not be saved;
// 3 firmware crash; 4 stall (deadlock, the virtual time limit reached, or virtual time
// standing still for --stall-guard seconds of host time because a task spins without
// letting time pass); 5 the power was cut (--power-cut-at) before the update ended.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim_card_image.h"
#include "sim_device_run.h"
#include "sim_displays.h"
#include "sim_power.h"
#include "sim_options.h"
#include "version/version.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitUsage = 2;
// Redraws of the terminal status line, at most this often (wall time).
constexpr auto kStatusLineInterval = std::chrono::milliseconds(40);

struct StatusLine {
    bool enabled = false;
    const SimRunRecord* record = nullptr;
    std::chrono::steady_clock::time_point last_draw{};
    unsigned last_drawn_stage = ~0u;
};

StatusLine status_line;
std::string log_tail; // the last bytes of the log, shown after a crash under --quiet

constexpr size_t kLogTailBytes = 8192;

void draw_status_line(bool force) {
    if(!status_line.enabled || !status_line.record) return;
    const SimRunRecord& record = *status_line.record;
    auto now = std::chrono::steady_clock::now();
    if(!force && record.stage() == status_line.last_drawn_stage && now - status_line.last_draw < kStatusLineInterval) {
        return;
    }
    status_line.last_draw = now;
    status_line.last_drawn_stage = record.stage();
    std::string line = "\r\033[K" + record.status_line(100);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void clear_status_line() {
    if(!status_line.enabled) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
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

} // namespace

int main(int argc, char** argv) {
    std::string error;
    SimOptions o;
    if(!sim_options_parse(argc, argv, o, error)) {
        std::fprintf(stderr, "pendrix-sim: %s (see pendrix-sim --help)\n", error.c_str());
        return kExitUsage;
    }
    if(o.help) {
        std::fputs(kSimUsage, stdout);
        return 0;
    }
    if(o.version) {
        print_version();
        return 0;
    }
    std::error_code ec;
    if(!o.card_image.empty()) {
        if(o.format && !sim_card_image_format(o.card_image, *o.format, error))
            return setup_error("cannot make card image " + o.card_image + ": " + error);
        if(!fs::is_regular_file(o.card_image, ec)) return setup_error("card image " + o.card_image + " does not exist");
        if(fs::file_size(o.card_image, ec) % 512 != 0 || ec)
            return setup_error("card image " + o.card_image + " is not a whole number of 512-byte sectors");
        if(access(o.card_image.c_str(), R_OK | W_OK) != 0)
            return setup_error("card image " + o.card_image + " cannot be read and written");
    } else if(!sim_card_dir_usable(o.card, error)) {
        return setup_error(error);
    }
    if(!sim_state_dir_usable(o.state, error)) return setup_error(error);

    SimDeviceSettings device;
    device.card = o.card;
    device.card_image = o.card_image;
    device.card_kind = o.card_type == "emmc"      ? BoardSdCardKind::Emmc
                       : o.card_type == "sdsc"    ? BoardSdCardKind::SdSc
                       : o.card_type == "sdsc-v1" ? BoardSdCardKind::SdScV1
                                                  : BoardSdCardKind::SdHc;
    device.card_write_protect = o.card_write_protect;
    device.card_answer_limit = o.card_answer_limit;
    device.state = o.state;
    device.hw_target = o.hw_target;
    device.otp_empty = o.otp_empty;
    device.coproc_fault = o.coproc_fault;
    device.card_size = o.card_size;
    device.realtime = o.realtime;
    device.max_time_s = o.max_time_s;
    device.stall_guard_s = o.stall_guard_s;
    device.power_cut_s = o.power_cut_s;
    device.hard_fault_s = o.hard_fault_s;
    const bool quiet = o.quiet;
    status_line.enabled = isatty(STDERR_FILENO);
    device.log_sink = [quiet](const uint8_t* data, size_t size) {
        if(!quiet) {
            clear_status_line();
            std::fwrite(data, 1, size, stdout);
            if(status_line.enabled || std::memchr(data, '\n', size)) std::fflush(stdout);
            draw_status_line(true);
        }
        log_tail.append(reinterpret_cast<const char*>(data), size);
        if(log_tail.size() > 2 * kLogTailBytes) log_tail.erase(0, log_tail.size() - kLogTailBytes);
    };
    // The battery, the charger and the USB-C source; the power service's view is asked
    // at every change of stage.
    SimPower power(o.battery, o.usb);
    unsigned last_power_stage = ~0u;
    device.on_progress = [&power, &last_power_stage](const SimRunRecord& record, unsigned stage) {
        if(stage != last_power_stage || record.completed()) {
            last_power_stage = stage;
            power.sample();
        }
        status_line.record = &record;
        draw_status_line(false);
    };
    // The kernel's deadlock report: shown on standard error, after the status line.
    device.kernel_report = [](const char* text) {
        clear_status_line();
        std::fputs(text, stderr);
    };

    // The panels, and the pictures and terminal view the options ask for.
    SimDisplays displays;
    device.attach_models = [&power, &displays, &o](std::string& attach_error) {
        power.attach();
        if(displays.attach(o, attach_error)) return true;
        power.detach();
        return false;
    };
    device.detach_models = [&power, &displays](SimRunFigures& figures) {
        displays.finish(figures);
        power.detach();
    };
    if(o.display_test) device.firmware_main = sim_display_test_main;

    // What the run leaves on the terminal and in the report; also from the stall
    // guard's thread, which ends the process after it.
    auto outputs = [&o, &power, quiet](const SimDeviceRun& run) {
        status_line.record = nullptr;
        if(run.run_limit_reached) {
            clear_status_line();
            std::fprintf(stderr, "pendrix-sim: the virtual time limit of %g s was reached before the update ended\n",
                         o.max_time_s);
        }
        if(run.power_cut) {
            clear_status_line();
            std::fprintf(stderr, "pendrix-sim: the power was cut at %g s before the update ended\n", *o.power_cut_s);
        }
        if(!quiet && !log_tail.empty() && log_tail.back() != '\n') std::fputc('\n', stdout);
        std::fflush(stdout);
        clear_status_line();
        if(run.outcome.result == SimResult::Crash) {
            if(quiet) {
                // The crash report is on the log, which --quiet kept off the terminal.
                std::fputs(log_tail.c_str(), stderr);
            } else {
                // The report also goes to standard error.
                size_t report = log_tail.rfind("[CRASH]");
                if(report != std::string::npos) {
                    size_t begin = log_tail.rfind("\r\n", report);
                    std::fputs(log_tail.c_str() + (begin == std::string::npos ? report : begin), stderr);
                }
            }
        }

        std::fputs((run.record.summary(run.figures) + power.summary()).c_str(), stderr);
        if(!o.report.empty()) {
            std::ofstream out(o.report, std::ios::trunc);
            out << run.record.report_json(run.figures, [&power](cJSON* report) { power.add_json(report); });
            if(!out.good()) std::fprintf(stderr, "pendrix-sim: cannot write the report %s\n", o.report.c_str());
        }
        if(!run.state_error.empty()) {
            // The run's result stands, but the device state it left is not where the next
            // run will look for it.
            std::fprintf(stderr, "pendrix-sim: the device state was not saved: %s\n", run.state_error.c_str());
            return kExitUsage;
        }
        return run.outcome.exit_status;
    };
    device.on_stall_exit = outputs;

    SimDeviceRun run = sim_device_run(device);
    if(!run.started) return setup_error(run.error);
    return outputs(run);
}
