// pendrix-sim: boots the updater firmware on the simulated device.
//
// The run ends when the firmware ends it (a device restart, a crash) or when the
// device has nothing left to do: every thread blocked for ever after start-up
// completed. A stall before that is a deadlock and is reported as one.
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/sim_kernel.h"
#include "models/board/board.h"
#include "models/board/board_settings.h"
#include "target/src/main.h"

namespace {

constexpr char startup_complete[] = "Startup complete";

struct SimApp {
    std::string log_tail; // the last bytes of the log, to notice the end of start-up
    bool startup_complete = false;
};

SimApp app;

void watch_log(const uint8_t* data, size_t size) {
    if(app.startup_complete) return;
    app.log_tail.append(reinterpret_cast<const char*>(data), size);
    if(app.log_tail.find(startup_complete) != std::string::npos) {
        app.startup_complete = true;
        app.log_tail.clear();
    } else if(app.log_tail.size() > sizeof(startup_complete)) {
        app.log_tail.erase(0, app.log_tail.size() - sizeof(startup_complete));
    }
}

SimKernelStallAction on_stall(void*) {
    // An idle device after start-up is a finished run, not a fault.
    if(app.startup_complete) sim_kernel_exit(0);
    return SimKernelStallDeadlock;
}

void firmware_main(void*) {
    pendrix_main();
}

} // namespace

int main(int argc, char** argv) {
    (void)argv;
    if(argc > 1) {
        std::fprintf(stderr, "usage: pendrix-sim\n");
        return 2;
    }

    BoardSettings& settings = board_settings();
    auto sink = settings.log_sink ? settings.log_sink : board_log_sink_stdout();
    settings.log_sink = [sink](const uint8_t* data, size_t size) {
        watch_log(data, size);
        sink(data, size);
    };

    board_power_on();
    SimKernelConfig config{};
    config.stall_handler = on_stall;
    int status = sim_kernel_run(firmware_main, nullptr, &config);
    board_power_off();
    std::fflush(stdout);
    return status;
}
