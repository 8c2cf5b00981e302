/*
 * Implements the fixture and helpers the updater tests share: each test gets a fresh temporary
 * directory, named by process id and test name, holding a card with ext and bkp folders, and run()
 * points the card at it, makes a device restart end the simulated kernel with restart_status and
 * captures the log. Tests place files through the host-side helpers before a run and inspect them
 * afterwards, with "/ext/..." storage paths mapped into that directory. The free functions produce
 * DFU images either through the external dfu-util tools run in a shell or through the project's
 * writer, and patch the suffix CRC after a deliberate edit.
 */
#include "device_fixture.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "card/card.h"
#include "firmware_run.h"
#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board.h"
#include "models/board/board_settings.h"
#include "toolbox/update_lib/dfu_writer.h"

namespace fs = std::filesystem;

namespace updater_test {

void DeviceTest::SetUp() {
    // Process id plus test name keep directories apart between parallel test processes and between
    // tests.
    root = fs::temp_directory_path() /
           ("updater_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything a previous crashed run left behind before the card folders are created.
    fs::remove_all(root);
    fs::create_directories(root / "card" / "ext");
    fs::create_directories(root / "card" / "bkp");
    // Settings are reset on both setup and teardown so nothing set by one test reaches the next.
    board_settings_reset();
}

void DeviceTest::TearDown() {
    board_settings_reset();
    fs::remove_all(root);
}

int DeviceTest::run(const std::function<void()>& body) {
    // A test may call run more than once; both results are per run.
    log.clear();
    restarted = false;

    BoardSettings& settings = board_settings();
    settings.log_sink = {}; // the log is taken from the logger itself
    // Ending the kernel here makes run return restart_status instead of carrying on past the
    // restart, and the flag records that it happened.
    settings.restart_handler = [this] {
        restarted = true;
        sim_kernel_exit(restart_status);
    };
    board_power_on();

    PendrixCardSettings card;
    card.root = (root / "card").string();
    pendrix_card_configure(card);

    SimKernelConfig config = {};
    // One hour of virtual time, in microseconds.
    config.run_limit_us = 3600ull * 1000 * 1000;
    test_support::FirmwareRunOptions options;
    options.kernel = &config;
    return test_support::run_firmware(body, &log, options);
}

fs::path DeviceTest::host_path(const std::string& card_path) const {
    // Only storage paths under "/ext" are expected; "/ext" itself maps to the ext folder (4
    // characters dropped) and "/ext/a/b" to ext/a/b (the 5 characters "/ext/" dropped); a wrong
    // prefix is reported but the mapping still goes ahead.
    EXPECT_EQ(card_path.rfind("/ext", 0), 0u) << card_path;
    return root / "card" / "ext" / card_path.substr(card_path.size() > 4 ? 5 : 4);
}

void DeviceTest::put(const std::string& card_path, const Bytes& data) {
    const fs::path path = host_path(card_path);
    // Parent folders are created first so nested card paths can be written.
    fs::create_directories(path.parent_path());
    write_host_file(path, data);
}

void DeviceTest::put(const std::string& card_path, const std::string& text) {
    put(card_path, Bytes(text.begin(), text.end()));
}

bool DeviceTest::has(const std::string& card_path) const {
    return fs::exists(host_path(card_path));
}

std::string DeviceTest::get(const std::string& card_path) const {
    const Bytes data = read_host_file(host_path(card_path));
    return std::string(data.begin(), data.end());
}

void crash_report_to_stderr() {
    kivo_log_init();
    kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); }, nullptr});
}

int run_command(const std::string& command, std::string* output) {
    std::string text;
    // "2>&1" merges standard error into the pipe, so the captured output holds both streams.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if(!pipe) return -1;
    char buffer[512];
    size_t n;
    while((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    const int status = pclose(pipe);
    if(output) *output = text;
    // -1 covers a failed popen and a process that did not exit normally, for example one killed by
    // a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes read_host_file(const fs::path& path) {
    // A missing or unreadable file leaves the stream failed and yields empty Bytes.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_host_file(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes data(size);
    // Each byte is the low 8 bits of one draw, so a given size and seed always give the same data.
    for(auto& b : data) b = static_cast<uint8_t>(rng());
    return data;
}

uint32_t crc32_of(const Bytes& data) {
    return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// Each element is written to element<i>.bin and added as "-b 0xADDRESS[@target]:file", the
// "@target" part only for a non-zero alternate setting; the work folder is removed afterwards and
// the image returned in memory.
Bytes make_dfu_with_dfu_util(
    const fs::path& work_dir,
    const std::vector<DfuElementSpec>& elements,
    uint16_t vendor,
    uint16_t product,
    uint16_t device) {
    const fs::path dir = work_dir / "dfu_util";
    fs::create_directories(dir);
    std::string command = "dfuse-pack";
    for(size_t i = 0; i < elements.size(); i++) {
        const fs::path bin = dir / ("element" + std::to_string(i) + ".bin");
        write_host_file(bin, elements[i].data);
        char address[16];
        // "0x" plus 8 hex digits is 10 characters, within the 16-byte buffer.
        snprintf(address, sizeof(address), "0x%08X", elements[i].address);
        const std::string target = elements[i].target ? "@" + std::to_string(elements[i].target) : "";
        command += std::string(" -b ") + address + target + ":" + bin.string();
    }
    const fs::path dfu = dir / "image.dfu";
    // Removing an old image first means a failed pack leaves no stale file to read.
    fs::remove(dfu);
    std::string output;
    EXPECT_EQ(run_command(command + " " + dfu.string(), &output), 0) << output;
    // dfuse-pack writes its own suffix; replace it with the device's identifiers.
    EXPECT_EQ(run_command("dfu-suffix -D " + dfu.string(), &output), 0) << output;
    char ids[96];
    // -S 0x011a sets the suffix's bcdDFU field, which the reader checks.
    snprintf(ids, sizeof(ids), "dfu-suffix -v 0x%04x -p 0x%04x -d 0x%04x -S 0x011a -a ", vendor, product, device);
    EXPECT_EQ(run_command(ids + dfu.string(), &output), 0) << output;
    Bytes file = read_host_file(dfu);
    fs::remove_all(dir);
    return file;
}

// Every element goes into a single target, alternate setting 0, so DfuElementSpec::target is
// ignored here; product and device are fixed at 0xDF11 and 0xFFFF.
Bytes make_dfu(const std::vector<DfuElementSpec>& elements, uint16_t vendor) {
    std::vector<DfuWriterElement> items;
    for(const auto& e : elements) items.push_back({e.address, e.data.data(), static_cast<uint32_t>(e.data.size())});
    const DfuWriterTarget target = {0, "ST...", items.data(), static_cast<uint32_t>(items.size())};
    const DfuValidationParams ids = {vendor, 0xDF11, 0xFFFF};
    Bytes out;
    // The writer hands the image over in chunks; each is appended to out and true lets the writer
    // continue.
    auto sink = [](const uint8_t* data, size_t size, void* context) {
        auto* bytes = static_cast<Bytes*>(context);
        bytes->insert(bytes->end(), data, data + size);
        return true;
    };
    EXPECT_TRUE(dfu_writer_write(&ids, &target, 1, sink, &out));
    return out;
}

void fix_dfu_crc(Bytes& file) {
    // The DFU suffix CRC occupies the last 4 bytes, least significant first, and is the complement
    // of zlib's CRC-32 over every byte before it; the file must hold at least those 4 bytes.
    const uint32_t crc = ~static_cast<uint32_t>(crc32(0, file.data(), static_cast<uInt>(file.size() - 4)));
    for(int i = 0; i < 4; i++) file[file.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

} // namespace updater_test
