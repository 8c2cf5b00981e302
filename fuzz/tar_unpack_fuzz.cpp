// A whole unpack of an archive from the card, as the resource stage does it: the fuzzed
// bytes are the archive file on a card (plain, gzip or heatshrink, told apart by their
// first bytes), unpacked by the tar archive module through the storage service into
// "/ext/out". Nothing may land outside that folder (names with "..", absolute names,
// links), and the device heap comes back whole.
//
// The simulated device runs for the whole fuzzing session: the storage service over a
// card folder in a temporary directory, and libFuzzer's loop in a firmware thread, so
// that each input costs the unpack and not a boot. The folder is emptied between inputs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "card/card.h"
#include "card/card_path.h"
#include "firmware_run.h"
#include "fuzz_support.h"
#include "models/board/board.h"
#include "toolbox/tar/tar_archive.h"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const uint8_t* data, size_t size));

namespace fs = std::filesystem;

namespace {

struct Session {
    int argc;
    char** argv;
    fs::path card; // holds bkp/ and ext/
    Storage* storage;
    int status;
};

Session session;

void empty_folder(const fs::path& folder) {
    for(const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

// Everything the unpack made lies in ext/out: beside it only the archive, no links
// anywhere, and the backup partition untouched.
void check_card() {
    const fs::path ext = session.card / "ext";
    for(const auto& entry : fs::directory_iterator(ext)) {
        const std::string name = entry.path().filename().string();
        if(name != "in.tar" && name != "out") {
            fprintf(stderr, "unpack wrote outside its folder: ext/%s\n", name.c_str());
            abort();
        }
    }
    if(!fs::is_empty(session.card / "bkp")) {
        fprintf(stderr, "unpack wrote into the backup partition\n");
        abort();
    }
    for(const auto& entry : fs::recursive_directory_iterator(ext)) {
        if(entry.is_symlink()) {
            fprintf(stderr, "unpack left a link: %s\n", entry.path().c_str());
            abort();
        }
    }
}

void remove_card() {
    std::error_code ignored;
    if(!session.card.empty()) fs::remove_all(session.card, ignored);
}

int one_input(const uint8_t* data, size_t size) {
    const fs::path ext = session.card / "ext";
    empty_folder(ext);
    empty_folder(session.card / "bkp");
    {
        std::ofstream archive(ext / "in.tar", std::ios::binary);
        archive.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Changed behind the card's back: its name indexes start afresh.
    card_path_forget_indexes();
    {
        fuzz_support::HeapBalance balance;
        storage_simply_mkdir(session.storage, "/ext/out");
        TarArchive* archive = tar_archive_alloc(session.storage);
        if(tar_archive_open(archive, "/ext/in.tar", TarOpenModeReadAuto)) {
            (void)tar_archive_unpack_to(archive, "/ext/out", nullptr);
        }
        tar_archive_free(archive);
    }
    check_card();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    fuzz_support::quiet_log();
    // The card folder is emptied and filled for every input: in memory where the host
    // offers a memory file system.
    static std::string pattern;
    pattern = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    pattern += "/pendrix-fuzz-unpack-XXXXXX";
    if(!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        return 2;
    }
    // libFuzzer ends the process from inside its loop: the card folder goes then.
    atexit(remove_card);
    // The fuzzing loop runs on a thread stack of the simulated device, and the leak
    // checks do not look at this function's frame: what lives for the whole session is
    // static.
    session = Session{argc, argv, pattern.c_str(), nullptr, 0};
    static PendrixCardSettings settings;
    settings.root = session.card.string();
    pendrix_card_configure(settings);

    static test_support::FirmwareRunOptions options;
    options.device_boot = false;
    options.log_level = KivoLogLevelNone;
    options.storage_appid = nullptr;
    // libFuzzer's own loop runs on this thread's stack.
    options.body_stack = 192 * 1024;
    static std::string log;
    board_power_on();
    const int run_status = test_support::run_firmware(
        [] {
            test_support::with_storage([](Storage* storage) {
                session.storage = storage;
                session.status = LLVMFuzzerRunDriver(&session.argc, &session.argv, one_input);
            });
        },
        &log,
        options);
    board_power_off();
    if(run_status != 0) {
        fprintf(stderr, "the simulated device ended with status %d\n%s", run_status, log.c_str());
        return run_status;
    }
    return session.status;
}
