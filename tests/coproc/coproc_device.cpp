/*
 * Builds a fresh simulated device for each test in a temporary directory named by process and
 * test, then runs a test body as firmware on it. SetUp makes the card and state directories and
 * clears the board settings and model_config. run powers the board, points the card at the
 * directory and attaches a new co-processor model. It then runs the body under the simulated
 * kernel, capturing the log into `log` and the finish time into `end_us`. run_update writes a
 * minimal update package and session file onto the card and drives the update executor through
 * run, recording its progress reports; put, state_file and the log helpers prepare inputs and
 * inspect results from the host side.
 */
#include "coproc_device.h"

#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <random>

#include "card/card.h"
#include "firmware_run.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board.h"
#include "models/board/board_settings.h"
#include "system/updater/update_executor/update_task.h"

namespace fs = std::filesystem;

namespace coproc_test {

namespace {

uint32_t crc32_of(const std::string& data) {
    // zlib's crc32 with a zero seed gives the plain CRC-32 of the bytes, so the manifest's stage
    // checksum matches the stage file written beside it.
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

} // namespace

void CoprocDeviceTest::SetUp() {
    // The process id and test name keep concurrent test binaries and individual tests apart;
    // remove_all clears what an earlier failed run left behind, since TearDown keeps the directory
    // on failure.
    root = fs::temp_directory_path() / ("coproc_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "card" / "ext");
    fs::create_directories(root / "card" / "bkp");
    fs::create_directories(root / "state");
    board_settings_reset();
    // Cleared here because a test may call SetUp again between its cases, and a fault parsed for
    // one case must not reach the next.
    model_config = {};
    model_config.state_dir = (root / "state").string();
}

void CoprocDeviceTest::TearDown() {
    model.reset();
    board_settings_reset();
    // A failing test keeps its card and state files on disk for inspection.
    if(!HasFailure()) fs::remove_all(root);
}

int CoprocDeviceTest::run(const std::function<void()>& body) {
    log.clear();
    BoardSettings& settings = board_settings();
    settings.log_sink = [](const uint8_t*, size_t) {}; // paced by USART6, shown nowhere
    // A device restart ends the simulated kernel with status 77, which run returns and run_update
    // counts as a finished update.
    settings.restart_handler = [] { sim_kernel_exit(77); };
    board_power_on();

    PendrixCardSettings card;
    card.root = (root / "card").string();
    pendrix_card_configure(card);

    // The previous run's model is released before a new one is built from the current
    // model_config.
    model.reset();
    if(attach_model) {
        model = std::make_unique<pendrix::coproc::CoprocModel>(model_config);
        model->attach();
    }
    // The hook runs after the card is configured and the model attached, so it sees the same board
    // the body will.
    if(before_run) before_run();

    SimKernelConfig config = {};
    // One hour of virtual time caps the run; the 64-bit literal keeps the product 3 600 000 000
    // from overflowing a 32-bit int.
    config.run_limit_us = 3600ull * 1000 * 1000;
    config.realtime = realtime;
    test_support::FirmwareRunOptions options;
    options.hal_init = true;
    options.log_port = log_port;
    options.kernel = &config;
    const int status = test_support::run_firmware(body, &log, options, &end_us);
    // Detached but kept, so the test can still ask the model for its mode, rate and installed
    // images.
    if(model) model->detach();
    return status;
}

bool CoprocDeviceTest::run_update(bool radio, bool firmware) {
    const std::string stage = "stage";
    put("/ext/update/pkg/stage.bin", stage);
    // The target comes from the board's own settings, and the stage checksum from the bytes just
    // written; m4.rps and radio.rps name the same files as firmware_path and radio_path.
    std::string manifest = "{\"version\": 1, \"target\": " + std::to_string(board_settings().otp_hw_target) +
                           ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " +
                           std::to_string(crc32_of(stage)) +
                           ", \"updater_sil_fw\": \"m4.rps\", \"updater_sil_radio_fw\": \"radio.rps\"}";
    put("/ext/update/pkg/update.json", manifest);
    put("/ext/.sys_update.txt", std::string("/ext/update/pkg/update.json"));
    auto b = [](bool v) { return v ? "true" : "false"; };
    // Only the two co-processor flags vary; the u5 firmware and resource steps are always off.
    put("/ext/.update_session.json", std::string("{\"do_update_u5_firmware\": false, \"do_update_917_firmware\": ") +
                                         b(firmware) + ", \"do_update_917_radio_stack\": " + b(radio) +
                                         ", \"do_update_resources\": false}");
    reports.clear();
    int status = run([&] {
        UpdateExecutorTask* task = update_executor_task_alloc();
        update_executor_task_set_progress_callback(
            task,
            [](const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context) {
                // The context passed below is this fixture, so every report lands in its reports
                // vector in arrival order.
                static_cast<CoprocDeviceTest*>(context)->reports.push_back({status, stage, percent});
            },
            this);
        update_executor_task_start(task);
        update_executor_task_free(task);
        // The end-of-run handler (session deletion, 10 ms, restart) runs on the
        // reaper after the join: give it the time.
        kivo_delay_ms(1000);
    });
    return status == 77; // a successful update ends in the device restart
}

void CoprocDeviceTest::put(const std::string& card_path, const Bytes& data) {
    // Dropping the first five characters turns "/ext/update/pkg/m4.rps" into
    // "<root>/card/ext/update/pkg/m4.rps"; every card_path must therefore start with "/ext/".
    const fs::path path = root / "card" / "ext" / card_path.substr(5);
    fs::create_directories(path.parent_path());
    // trunc replaces earlier content, so rewriting a shorter file leaves no old tail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void CoprocDeviceTest::put(const std::string& card_path, const std::string& text) {
    put(card_path, Bytes(text.begin(), text.end()));
}

Bytes CoprocDeviceTest::state_file(const std::string& relative) const {
    return read_host_file(root / "state" / relative);
}

size_t CoprocDeviceTest::log_count(const std::string& text) const {
    size_t count = 0;
    // Resuming at at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for(size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) count++;
    return count;
}

long CoprocDeviceTest::log_time_ms(const std::string& text, size_t from) const {
    size_t at = log.find(text, from);
    if(at == std::string::npos) return -1;
    // The time is the first space-separated token of the line holding the match; for a line "1234
    // 917 FW flashed" it gives 1234, and std::stol throws if the line does not start with a
    // number.
    size_t line = log.rfind("\n", at);
    line = line == std::string::npos ? 0 : line + 1;
    return std::stol(log.substr(line, log.find(' ', line) - line));
}

Bytes random_bytes(size_t size, uint32_t seed) {
    // A fixed seed yields the same bytes on every run; each draw keeps only its low 8 bits.
    std::mt19937 rng(seed);
    Bytes data(size);
    for(auto& b : data) b = static_cast<uint8_t>(rng());
    return data;
}

Bytes read_host_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty vector, because the failed stream yields no characters.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace coproc_test
