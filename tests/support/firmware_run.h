#pragma once
// One run of the firmware on a fresh simulated CPU: the core, the storage service and
// the test's body in the firmware thread "Test". The caller powers the board on and
// configures the card first. Virtual time only; every log line is captured.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/sim_kernel.h"
#include "kivo/core/log.h"
#include "services/storage/storage.h"

namespace test_support {

struct FirmwareRunOptions {
    // Boot as the device does: the hardware layer's early set-up, then an "Init" thread
    // that starts the threads and stays as the reaper. Otherwise the threads are started
    // straight from the main function.
    bool device_boot = true;
    bool hal_init = false; // the "Init" thread brings the whole hardware layer up
    bool log_port = false; // the log goes out on USART6 at 230400 baud, as on the device
    KivoLogLevel log_level = KivoLogLevelDefault; // Default: the logger's own level
    const char* storage_appid = "storage"; // nullptr: the service thread keeps its own
    const char* body_appid = nullptr; // nullptr: the body thread keeps its own
    size_t body_stack = 16384;
    const SimKernelConfig* kernel = nullptr; // nullptr: the kernel's defaults
};

// Runs `body` once the storage service is started; the log goes to `log`, the virtual
// time at which the body returned to `end_us` (when given). Returns the run's exit
// status (0 when the body returned). A crash whose report did not reach the log (the
// crash came before the capture began, or while another thread held the log) still
// leaves a "[CRASH] <message>" line in it.
int run_firmware(
    const std::function<void()>& body,
    std::string* log,
    const FirmwareRunOptions& options,
    uint64_t* end_us = nullptr);

// For a body in a run: calls body(storage) with the storage service's record open.
void with_storage(const std::function<void(Storage*)>& body);

} // namespace test_support
