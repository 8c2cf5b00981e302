// The storage service and its client on the simulated device: start-up, path
// classification and aliases, the open-file rule with the waiting open, read-only
// backup, chunked transfers, close events and shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel/sim_kernel.h"
#include "kivo/core/event_flag.h"
#include "kivo/core/kernel.h"
#include "kivo/core/pubsub.h"
#include "kivo/core/thread.h"
#include "services/storage/storage_batch.h"
#include "services/storage/storage_i.h"
#include "storage_device.h"
#include "toolbox/crc32_calc.h"

using storage_test::DeviceRun;
using storage_test::log_has;
using storage_test::run_on_device;

namespace {

// Counts the close events published by the service.
struct CloseCounter {
    // Tallies of file-close and directory-close events seen since subscribing.
    int files = 0;
    int dirs = 0;
    // Registered with kivo_pubsub_subscribe, with the counter as its context; any event type other
    // than the two close types is ignored.
    static void callback(const void* message, void* context) {
        auto* counter = static_cast<CloseCounter*>(context);
        auto* event = static_cast<const StorageEvent*>(message);
        if(event->type == StorageEventTypeFileClose) counter->files++;
        if(event->type == StorageEventTypeDirClose) counter->dirs++;
    }
};

// Create-always truncates an existing file. The result is false if the open fails or if fewer
// bytes than the text were written, and the handle is freed either way.
bool write_text(Storage* storage, const char* path, const std::string& text) {
    File* file = storage_file_alloc(storage);
    // The && short-circuits, so no write is attempted when the open fails.
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, text.data(), uint32_t(text.size())) == text.size();
    storage_file_free(file);
    return ok;
}

// A missing file and an empty file both give an empty string.
std::string read_text(Storage* storage, const char* path) {
    File* file = storage_file_alloc(storage);
    std::string text;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        text.resize(size_t(storage_file_size(file)));
        // Shrinking to the count actually read keeps a short read from leaving trailing zero
        // bytes.
        text.resize(storage_file_read(file, text.data(), uint32_t(text.size())));
    }
    storage_file_free(file);
    return text;
}

// With default card settings, the backup storage mounts read-only beside a writable ext. Paths are
// classified only by an exact lower-case "/ext" or "/bkp" prefix, followed by the end of the path
// or a slash.
TEST(StorageService, StartsWithReadOnlyBackupAndClassifiesPaths) {
    TempCard card;
    card.write_host_file(card.bkp("x"), "backup");
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        bool read_only = false;
        uint64_t total = 0;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", &total, nullptr, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);
        // 256ull << 20 is 268,435,456 bytes, that is 256 MiB.
        EXPECT_EQ(total, 256ull << 20);
        EXPECT_EQ(storage_common_fs_info(storage, "/ext/", nullptr, nullptr, &read_only), FSE_OK);
        EXPECT_FALSE(read_only);

        EXPECT_EQ(read_text(storage, "/bkp/x"), "backup");
        File* file = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(file, "/bkp/x", FSAM_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        storage_file_free(file);
        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/dir"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/bkp/x"), FSE_DENIED);
        // Partitioning must name the card root: "/ext" is an invalid name, and "/" is denied while
        // the read-only backup storage is mounted.
        EXPECT_EQ(storage_sd_mk_partitions(storage, "/ext"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_sd_mk_partitions(storage, "/"), FSE_DENIED);

        struct {
            const char* path;
            FS_Error error;
        } stats[] = {
            {"/ext", FSE_OK},
            {"/ext/", FSE_OK},
            {"/bkp/x", FSE_OK},
            {"/extra/file", FSE_INVALID_NAME},
            {"/EXT/a", FSE_INVALID_NAME},
            {"/ex", FSE_INVALID_NAME},
            {"ext/a", FSE_INVALID_NAME},
            {"/ext/none", FSE_NOT_EXIST},
        };
        // A missing name under a valid prefix gives not-exist; an unknown prefix, a wrong letter
        // case in the prefix or a relative path gives invalid name.
        for(const auto& c : stats) EXPECT_EQ(storage_common_stat(storage, c.path, nullptr), c.error) << c.path;
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/nope"), FSE_INVALID_NAME);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    // These lookups run on the host after the run; ST_MAX means no storage matched.
    EXPECT_EQ(storage_get_type_by_path("/ext"), ST_EXT);
    EXPECT_EQ(storage_get_type_by_path("/bkp/a/b"), ST_BKP);
    EXPECT_EQ(storage_get_type_by_path("/extra"), ST_MAX);
    EXPECT_EQ(storage_get_type_by_path("/e"), ST_MAX);
    EXPECT_EQ(storage_get_type_by_path(""), ST_MAX);
}

TEST(StorageService, OversizedBackupPartitionKeepsBothStoragesUnmounted) {
    PendrixCardSettings settings;
    // 600ull << 20 is 629,145,600 bytes, which the log reports as 600MiB; the service then mounts
    // neither storage.
    settings.backup_bytes = 600ull << 20;
    TempCard card(settings);
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        EXPECT_EQ(storage_common_stat(storage, "/bkp/x", nullptr), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(storage, "/ext", nullptr), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_mount(storage, "/ext"), FSE_NOT_READY);
        // Nothing is read-only now, so the card may be repartitioned.
        EXPECT_EQ(storage_sd_mk_partitions(storage, "/"), FSE_OK);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(log_has(run, "Backup partition is too big, probably old partition table, size: 600MiB")) << run.log;
}

TEST(StorageService, MissingCardIsReportedAndNothingMounts) {
    PendrixCardSettings settings;
    // With no card present, every request answers not-ready, and board start-up logs the failure
    // with code 1.
    settings.present = false;
    TempCard card(settings);
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        EXPECT_EQ(storage_common_stat(storage, "/ext", nullptr), FSE_NOT_READY);
        File* file = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(file, "/ext/a", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_READY);
        // Refused before registration: closing answers invalid parameter, type kept.
        EXPECT_FALSE(storage_file_close(file));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        // The refused close leaves the handle reporting open, so only storage_file_free releases
        // it.
        EXPECT_TRUE(storage_file_is_open(file));
        storage_file_free(file);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(log_has(run, "Storage bsp init failed: 1")) << run.log;
}

TEST(StorageService, MegabyteRoundTripKeepsItsCrc) {
    TempCard card;
    std::vector<uint8_t> data(1 << 20);
    // The fixed seed makes the megabyte, and so its CRC, the same on every run.
    std::mt19937 random(42);
    for(auto& byte : data) byte = uint8_t(random());
    const uint32_t expected = crc32_calc_buffer(0, data.data(), data.size());

    DeviceRun run = run_on_device(card, [&](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/big.bin", FSAM_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_write(file, data.data(), uint32_t(data.size())), data.size());
        // A zero-length write returns 0 and does not fail the open file.
        EXPECT_EQ(storage_file_write(file, data.data(), 0), 0u);
        ASSERT_TRUE(storage_file_close(file));

        // Reopening under an upper-case name finds the same file, because names ignore letter
        // case.
        ASSERT_TRUE(storage_file_open(file, "/ext/BIG.BIN", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_size(file), data.size());
        std::vector<int> progress;
        uint32_t crc = crc32_calc_file(
            file, [](uint8_t percent, void* context) { static_cast<std::vector<int>*>(context)->push_back(percent); },
            &progress);
        EXPECT_EQ(crc, expected);
        // 2,048 progress calls over 1,048,576 bytes average one call per 512 bytes, and the last
        // call reports 100.
        EXPECT_EQ(progress.size(), 2048u);
        EXPECT_EQ(progress.back(), 100);

        // The buffer is 1,000 bytes too large, so the read asks past the end and returns only the
        // file's size, with no error and eof set.
        std::vector<uint8_t> back(data.size() + 1000);
        ASSERT_TRUE(storage_file_seek(file, 0, true));
        EXPECT_EQ(storage_file_read(file, back.data(), uint32_t(back.size())), data.size());
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        EXPECT_TRUE(storage_file_eof(file));
        storage_file_free(file);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    // On the host the file keeps the lower-case name it was created with.
    EXPECT_EQ(std::filesystem::file_size(card.ext("big.bin")), data.size());
}

// A request and its answer are two task switches (to the service and back), whatever
// the command; a file's CRC reads 8 KiB a request.
TEST(StorageService, EachRequestCostsTwoTaskSwitches) {
    TempCard card;
    std::vector<uint8_t> data(1 << 20, 0x5A);
    DeviceRun run = run_on_device(card, [&](Storage* storage) {
        File* file = storage_file_alloc(storage);
        FileInfo info;
        struct Case {
            const char* what;
            std::function<void()> requests;
            // This is the number of requests expected. The 1 MiB write counts 17 because 16 chunks
            // of 65,535 bytes move 1,048,560 bytes, leaving 16 bytes for a 17th. The CRC case
            // counts the open, the close, 128 reads of 8,192 bytes (1,048,576 / 8,192) and two
            // further requests.
            uint64_t count;
        } cases[] = {
            {"mkdir", [&] { EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK); }, 1},
            {"open", [&] { EXPECT_TRUE(storage_file_open(file, "/ext/d/f", FSAM_WRITE, FSOM_CREATE_NEW)); }, 1},
            {"write 1 MiB", [&] { EXPECT_EQ(storage_file_write(file, data.data(), uint32_t(data.size())), data.size()); }, 17},
            {"seek, tell, size", [&] {
                 EXPECT_TRUE(storage_file_seek(file, 0, true));
                 EXPECT_EQ(storage_file_tell(file), 0u);
                 EXPECT_EQ(storage_file_size(file), data.size());
             }, 3},
            {"close", [&] { EXPECT_TRUE(storage_file_close(file)); }, 1},
            {"stat", [&] { EXPECT_EQ(storage_common_stat(storage, "/ext/D/F", &info), FSE_OK); }, 1},
            {"CRC of 1 MiB", [&] {
                 ASSERT_TRUE(storage_file_open(file, "/ext/d/f", FSAM_READ, FSOM_OPEN_EXISTING));
                 crc32_calc_file(file, nullptr, nullptr);
                 EXPECT_TRUE(storage_file_close(file));
             }, 1 + 1 + 1 + 128 + 1},
            {"remove", [&] { EXPECT_EQ(storage_common_remove(storage, "/ext/d/f"), FSE_OK); }, 1},
        };
        for(Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Each case is measured on its own, so one case's cost cannot hide in another's.
            const uint64_t before = sim_kernel_switch_count();
            c.requests();
            EXPECT_EQ(sim_kernel_switch_count() - before, 2 * c.count);
        }
        storage_file_free(file);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// Requests sent as a batch: the same answers as one at a time, in the order sent, and
// the caller hands the processor over once per batch of up to eight.
TEST(StorageService, BatchedRequestsAnswerInOrderWithOneHandOverPerBatch) {
    TempCard card;
    DeviceRun run = run_on_device(card, [&](Storage* storage) {
        StorageBatch* batch = storage_batch_alloc(storage);
        File* file = storage_file_alloc(storage);
        // Each result starts at a value it must not end with, so any answer left undelivered shows
        // up; missing starts at OK because it is expected to become not-exist.
        FS_Error made = FSE_INTERNAL, stat_error = FSE_INTERNAL, missing = FSE_OK, removed = FSE_INTERNAL;
        bool opened = false, closed = false;
        uint16_t written = 0;
        FileInfo info = {};
        uint64_t before = sim_kernel_switch_count();
        storage_batch_common_mkdir(batch, "/ext/b", &made);
        storage_batch_file_open(batch, file, "/ext/b/f", FSAM_WRITE, FSOM_CREATE_NEW, &opened);
        storage_batch_file_write(batch, file, "abcde", 5, &written);
        storage_batch_file_close(batch, file, &closed);
        storage_batch_common_stat(batch, "/ext/B/F", &info, &stat_error);
        storage_batch_common_remove(batch, "/ext/b/none", &missing);
        EXPECT_EQ(storage_batch_pending(batch), 6u);
        // Queuing alone costs no task switch; requests go out only when the batch is waited on or
        // fills up.
        EXPECT_EQ(sim_kernel_switch_count(), before) << "nothing waited for yet";
        storage_batch_wait(batch);
        // The six requests together cost the same two switches as one single request.
        EXPECT_EQ(sim_kernel_switch_count() - before, 2u);
        EXPECT_EQ(storage_batch_pending(batch), 0u);
        EXPECT_EQ(made, FSE_OK);
        EXPECT_TRUE(opened);
        EXPECT_EQ(written, 5u);
        EXPECT_TRUE(closed);
        EXPECT_FALSE(storage_file_is_open(file));
        EXPECT_EQ(stat_error, FSE_OK) << "the stat came after the close";
        // The stat saw 5 bytes because the close ran before it in the batch.
        EXPECT_EQ(info.size, 5u);
        EXPECT_EQ(missing, FSE_NOT_EXIST);
        EXPECT_EQ(read_text(storage, "/ext/b/f"), "abcde");

        // Twelve removals: the ninth waits for the first eight.
        std::vector<std::string> paths;
        for(int i = 0; i < 12; i++) {
            paths.push_back("/ext/b/r" + std::to_string(i));
            ASSERT_TRUE(write_text(storage, paths.back().c_str(), "x"));
        }
        std::vector<FS_Error> results(12, FSE_INTERNAL);
        before = sim_kernel_switch_count();
        // Queuing the ninth request first sends and waits for the first eight, so 4 remain pending
        // afterwards.
        for(int i = 0; i < 12; i++) storage_batch_common_remove(batch, paths[i].c_str(), &results[i]);
        EXPECT_EQ(storage_batch_pending(batch), 4u);
        storage_batch_common_remove(batch, "/ext/b/f", &missing);
        storage_batch_common_remove(batch, "/ext/b", &removed);
        storage_batch_wait(batch);
        // Four switches make two hand-overs: the batch of eight sent while queuing, then the
        // remaining four plus the two added removals.
        EXPECT_EQ(sim_kernel_switch_count() - before, 4u);
        for(FS_Error result : results) EXPECT_EQ(result, FSE_OK);
        EXPECT_EQ(missing, FSE_OK);
        // Removing the folder succeeds only because the removals queued before it had already
        // emptied it.
        EXPECT_EQ(removed, FSE_OK) << "the folder was empty by then";

        // A path held by another handle: the open is refused once, and what follows it
        // runs on a handle the service does not hold.
        ASSERT_TRUE(write_text(storage, "/ext/held", "old"));
        File* holder = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(holder, "/ext/held", FSAM_READ, FSOM_OPEN_EXISTING));
        // Each result is set to the opposite of what is expected, so every one must be
        // overwritten.
        opened = true;
        written = 7;
        closed = true;
        storage_batch_file_open(batch, file, "/ext/held", FSAM_WRITE, FSOM_CREATE_ALWAYS, &opened);
        storage_batch_file_write(batch, file, "new", 3, &written);
        storage_batch_file_close(batch, file, &closed);
        // The results are checked right after storage_batch_free, so freeing the batch delivers
        // the pending answers.
        storage_batch_free(batch);
        EXPECT_FALSE(opened);
        // The write and the close after the refused open each report failure instead of acting.
        EXPECT_EQ(written, 0u);
        EXPECT_FALSE(closed);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        storage_file_free(holder);
        // The holder still had the file open, so its contents are unchanged.
        EXPECT_EQ(read_text(storage, "/ext/held"), "old");
        storage_file_free(file);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST(StorageService, ReadOfMoreThanTheFileStopsAtItsEnd) {
    TempCard card;
    card.write_host_file(card.ext("150k"), std::string(150000, 'r'));
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/150k", FSAM_READ, FSOM_OPEN_EXISTING));
        std::vector<char> buffer(200000);
        // Task switches tell the requests apart: one request costs a fixed number.
        uint64_t before = sim_kernel_switch_count();
        EXPECT_EQ(storage_file_read(file, buffer.data(), 10), 10u);
        // A 10-byte read is one request, so its switch count is the cost of a single request.
        const uint64_t per_request = sim_kernel_switch_count() - before;
        ASSERT_GT(per_request, 0u);
        ASSERT_TRUE(storage_file_seek(file, 0, true));

        before = sim_kernel_switch_count();
        EXPECT_EQ(storage_file_read(file, buffer.data(), 200000), 150000u);
        // The 200,000 bytes asked for go out as three requests of at most 65,535 bytes. The first
        // two move 131,070 bytes, and the third moves the remaining 18,930 of the file's 150,000.
        EXPECT_EQ(sim_kernel_switch_count() - before, 3 * per_request) << "65,535 + 65,535 + 65,535 (18,930 moved)";
        before = sim_kernel_switch_count();
        EXPECT_EQ(storage_file_read(file, buffer.data(), 0), 0u);
        EXPECT_EQ(storage_file_write(file, buffer.data(), 0), 0u);
        // Zero-length reads and writes return at once without sending anything.
        EXPECT_EQ(sim_kernel_switch_count(), before) << "nothing to move, no request";
        EXPECT_EQ(storage_file_tell(file), 150000u);
        // Writing a file opened for reading stops at once with the reason kept.
        EXPECT_EQ(storage_file_write(file, buffer.data(), 100000), 0u);
        // The write to a file opened for reading returns 0, and the error is kept for the caller
        // to read.
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        storage_file_free(file);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// Stat tells whether a handle holds the entry open, under any spelling of its name the
// card takes (letter case, empty and "." components), so that a caller can avoid an open
// that would wait for that handle.
TEST(StorageService, StatTellsAnEntryHeldOpen) {
    TempCard card;
    card.write_host_file(card.ext("dir/held.bin"), std::string("h"));
    card.write_host_file(card.ext("dir/free.bin"), std::string("f"));
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        auto open_flag = [&](const char* path) {
            FileInfo info = {};
            EXPECT_EQ(storage_common_stat(storage, path, &info), FSE_OK) << path;
            // The open state is reported through the FSF_OPEN bit of the stat flags.
            return (info.flags & FSF_OPEN) != 0;
        };
        EXPECT_FALSE(open_flag("/ext/dir/held.bin"));
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/dir/held.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        // Letter case, doubled slashes and "." components all resolve to the same held entry.
        for(const char* path : {"/ext/dir/held.bin", "/ext/DIR/Held.BIN", "/ext//dir/./held.bin"}) {
            EXPECT_TRUE(open_flag(path)) << path;
        }
        EXPECT_FALSE(open_flag("/ext/dir/free.bin"));
        // The folder that holds an open file is not itself flagged as open.
        EXPECT_FALSE(open_flag("/ext/dir"));
        storage_file_close(file);
        // The flag clears as soon as the handle is closed.
        EXPECT_FALSE(open_flag("/ext/dir/held.bin"));
        storage_file_free(file);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// Runs in a second firmware thread: waits in storage_file_open until the writer
// closes the file.
struct WaitingOpener {
    Storage* storage;
    std::string seen;
    uint64_t opened_at_us = 0;
    // The body sets this flag when it ends; the test waits on it instead of joining the thread.
    KivoEventFlag* done = nullptr; // no reaper runs here, so no join: the body signals its end
    // The open waits while the writer holds the file. The virtual time of a successful open is
    // recorded, then up to 15 bytes are read.
    static int32_t body(void* context) {
        auto* self = static_cast<WaitingOpener*>(context);
        File* file = storage_file_alloc(self->storage);
        if(storage_file_open(file, "/ext/shared.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING)) {
            self->opened_at_us = sim_kernel_now_us();
            // The buffer is zero-filled and one byte longer than the read, so seen always gets a
            // terminated string.
            char text[16] = {};
            storage_file_read(file, text, sizeof(text) - 1);
            self->seen = text;
        }
        storage_file_free(file);
        // The flag is set whether or not the open succeeded, so the test's wait cannot hang on a
        // failed open.
        kivo_event_flag_set(self->done, 1);
        return 0;
    }
};

TEST(StorageService, BlockedOpenResumesWhenTheWriterCloses) {
    TempCard card;
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        File* writer = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(writer, "/ext/shared.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));

        WaitingOpener opener{storage, "", 0, kivo_event_flag_alloc()};
        KivoThread* thread = kivo_thread_alloc_ex("Opener", 8192, WaitingOpener::body, &opener);
        kivo_thread_start(thread);

        // Let the opener run into the conflict; it must still be waiting afterwards.
        kivo_delay_ms(50);
        // An opened_at_us of 0 means the opener is still inside storage_file_open.
        EXPECT_EQ(opener.opened_at_us, 0u);
        // Other handles' closes wake it, it retries and waits again.
        File* other = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(other, "/ext/other.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // The close of a different path wakes the opener, but the path it wants is still held, so
        // it waits again.
        storage_file_close(other);
        storage_file_free(other);
        kivo_delay_ms(50);
        EXPECT_EQ(opener.opened_at_us, 0u);

        // A remove of the held path is refused meanwhile.
        EXPECT_EQ(storage_common_remove(storage, "/ext/shared.txt"), FSE_ALREADY_OPEN);

        EXPECT_EQ(storage_file_write(writer, "written", 7), 7u);
        // The time is taken before the close, so the bound below counts the close's own card time.
        const uint64_t closed_at = sim_kernel_now_us();
        ASSERT_TRUE(storage_file_close(writer));
        // The close itself takes the card's time (the data and the directory entry).
        const uint64_t close_took = sim_kernel_now_us() - closed_at;
        storage_file_free(writer);
        kivo_event_flag_wait(opener.done, 1, KivoFlagWaitAny, KivoWaitForever);
        kivo_event_flag_free(opener.done);
        EXPECT_EQ(opener.seen, "written");
        EXPECT_GE(opener.opened_at_us, closed_at);
        // The opener must finish its open within the close's duration plus 1,000 µs after the
        // close began.
        EXPECT_LT(opener.opened_at_us - closed_at, close_took + 1000u) << "resumes at once, not after a poll interval";
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST(StorageService, ReadersShareAPathThatWritersAndDirectoriesDoNot) {
    TempCard card;
    card.write_host_file(card.ext("f"), "abc");
    std::filesystem::create_directories(card.ext("d"));
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        File* first = storage_file_alloc(storage);
        File* second = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(first, "/ext/f", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(storage_file_open(second, "/ext/f", FSAM_READ, FSOM_OPEN_EXISTING));
        // Two readers may share the path, but a remove is refused while either holds it; freeing
        // the handles releases them.
        EXPECT_EQ(storage_common_remove(storage, "/ext/f"), FSE_ALREADY_OPEN);
        storage_file_free(first);
        storage_file_free(second);
        EXPECT_EQ(storage_common_remove(storage, "/ext/f"), FSE_OK);

        // The subscription starts after the readers were freed, so their closes are not counted.
        CloseCounter counter;
        KivoPubSubSubscription* subscription =
            kivo_pubsub_subscribe(storage_get_pubsub(storage), CloseCounter::callback, &counter);
        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/d"));
        EXPECT_TRUE(storage_file_is_dir(dir));
        EXPECT_EQ(storage_common_remove(storage, "/ext/d"), FSE_ALREADY_OPEN);
        EXPECT_TRUE(storage_dir_close(dir));
        EXPECT_FALSE(storage_file_is_open(dir));

        // An open the back-end refused still holds a record: closing it publishes.
        File* missing = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(missing, "/ext/none", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(missing), FSE_NOT_EXIST);
        // The open of "/ext/none" was registered before the back-end refused it, so this close
        // counts as the one file close.
        storage_file_close(missing);
        EXPECT_FALSE(storage_file_is_open(missing));
        // A refusal before registration publishes nothing.
        EXPECT_FALSE(storage_file_open(missing, "/nowhere", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_FALSE(storage_file_close(missing));
        EXPECT_EQ(storage_file_get_error(missing), FSE_INVALID_PARAMETER);
        storage_file_free(missing);
        storage_file_free(dir);
        kivo_pubsub_unsubscribe(storage_get_pubsub(storage), subscription);
        // One directory close and one file close were counted, both after subscribing.
        EXPECT_EQ(counter.dirs, 1);
        EXPECT_EQ(counter.files, 1);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// With the application id "gui", "/data" maps to "/ext/apps_data/gui" and "/assets" maps to
// "/ext/apps_assets/gui".
TEST(StorageService, AliasesUseTheCallersApplicationFolders) {
    TempCard card;
    card.write_host_file(card.ext("apps_assets/gui/logo.bin"), "logo");
    DeviceRun run = run_on_device(
        card,
        [](Storage* storage) {
            EXPECT_TRUE(write_text(storage, "/data/cfg", "c"));
            EXPECT_EQ(read_text(storage, "/assets/logo.bin"), "logo");
            EXPECT_EQ(storage_common_stat(storage, "/assets/missing", nullptr), FSE_NOT_EXIST);
            KivoString* path = kivo_string_alloc_set_str("/database");
            storage_common_resolve_path_and_ensure_app_directory(storage, path);
            // The "/data" prefix matches without a following slash, so "/database" becomes
            // "/ext/apps_data/gui" + "base".
            EXPECT_STREQ(kivo_string_get_cstr(path), "/ext/apps_data/guibase");
            kivo_string_free(path);

            // With true, a second path lying under the first counts as equivalent, ignoring case
            // and a trailing slash; "/ext/ab" is only a longer name and does not count.
            EXPECT_TRUE(storage_common_equivalent_path(storage, "/ext/a", "/ext/A/b/", true));
            EXPECT_FALSE(storage_common_equivalent_path(storage, "/ext/a", "/ext/ab", true));
            EXPECT_FALSE(storage_common_equivalent_path(storage, "/ext/a", "/bkp/a", true));
            // With false, the paths must name the same entry once the alias is resolved, again
            // ignoring case and the trailing slash.
            EXPECT_TRUE(storage_common_equivalent_path(storage, "/data/x/", "/ext/apps_data/GUI/x", false));
        },
        "gui");
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(TempCard::read_host_file(card.ext("apps_data/gui/cfg")), "c");
    // The stat of a missing asset did not create anything under the data folder.
    EXPECT_FALSE(std::filesystem::exists(card.ext("apps_data/gui/missing")));
}

TEST(StorageService, NextFilenameAndExistenceHelpers) {
    TempCard card;
    card.write_host_file(card.ext("logs/data.txt"), "");
    card.write_host_file(card.ext("logs/data1.txt"), "");
    card.write_host_file(card.ext("logs/only.txt"), "");
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        struct {
            const char* name;
            uint8_t max_len;
            const char* expected;
        } cases[] = {
            {"data", 255, "data2"},
            {"fresh", 255, "fresh"},
            {"only", 255, "only1"},
            {"only", 4, "only"}, // no room for a number
            {"DATA", 255, "DATA2"}, // existence ignores case
        };
        for(const auto& c : cases) {
            KivoString* next = kivo_string_alloc();
            storage_get_next_filename(storage, "/ext/logs", c.name, ".txt", next, c.max_len);
            EXPECT_STREQ(kivo_string_get_cstr(next), c.expected) << c.name;
            kivo_string_free(next);
        }
        EXPECT_TRUE(storage_file_exists(storage, "/ext/logs/data.txt"));
        // A path that names a directory is not reported as an existing file.
        EXPECT_FALSE(storage_file_exists(storage, "/ext/logs"));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/logs/none"));
        EXPECT_TRUE(storage_dir_exists(storage, "/ext/logs"));
        // Calling storage_simply_mkdir on a directory that already exists still returns true, but
        // it fails when the parent is missing.
        EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/logs"));
        EXPECT_FALSE(storage_simply_mkdir(storage, "/ext/no/parent"));

        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/logs"));
        FileInfo info{};
        // This 8-byte name buffer is shorter than names such as "data1.txt", and the reads still
        // succeed.
        char name[8];
        int entries = 0;
        while(storage_dir_read(dir, &info, name, sizeof(name))) entries++;
        EXPECT_EQ(entries, 3);
        // The listing ends with a not-exist error after all three entries were read.
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        storage_file_free(dir);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST(StorageService, PathsCannotEscapeTheirPartition) {
    TempCard card;
    card.write_host_file(card.bkp("secret"), "backup");
    card.write_host_file(card.outside("host.txt"), "host");
    std::filesystem::create_directories(card.ext());
    // "Outside" links to the host directory outside the card, and "root" links to the host's "/".
    std::filesystem::create_symlink(card.outside(), card.ext("Outside"));
    std::filesystem::create_symlink("/", card.ext("root"));
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        const char* paths[] = {
            "/ext/..",
            "/ext/../bkp/secret",
            "/ext/a/../../bkp/secret",
            "/data/../../../bkp/secret",
            "/ext/outside/host.txt",
            "/ext/root/etc/passwd",
        };
        // Every path is denied, whether it escapes through ".." components, through an alias, or
        // through a symlink reached under any letter case.
        for(const char* path : paths) {
            EXPECT_EQ(storage_common_stat(storage, path, nullptr), FSE_DENIED) << path;
            File* file = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) << path;
            EXPECT_EQ(storage_file_get_error(file), FSE_DENIED) << path;
            storage_file_free(file);
            File* dir = storage_file_alloc(storage);
            EXPECT_FALSE(storage_dir_open(dir, path)) << path;
            storage_file_free(dir);
        }
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/OUTSIDE/new"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/ext/outside/host.txt"), FSE_DENIED);
        // A colon in a name is rejected as invalid, not as denied.
        EXPECT_EQ(storage_common_stat(storage, "/ext/a:b", nullptr), FSE_INVALID_NAME);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    // After the run, the host files outside the card are unchanged and no new entry was created
    // there.
    EXPECT_EQ(TempCard::read_host_file(card.outside("host.txt")), "host");
    EXPECT_FALSE(std::filesystem::exists(card.outside("new")));
}

TEST(StorageService, TimestampMovesOnlyWithChanges) {
    TempCard card;
    card.write_host_file(card.ext("r"), "read me");
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        uint32_t start = 0;
        ASSERT_EQ(storage_common_timestamp(storage, "/ext", &start), FSE_OK);
        // The 3,000 ms delay is virtual time, so it costs no real time.
        kivo_delay_ms(3000);
        EXPECT_EQ(read_text(storage, "/ext/r"), "read me");
        EXPECT_EQ(storage_common_stat(storage, "/ext/r", nullptr), FSE_OK);
        uint32_t after_reads = 0;
        ASSERT_EQ(storage_common_timestamp(storage, "/ext/", &after_reads), FSE_OK);
        // Reads and stats leave the storage's timestamp unchanged.
        EXPECT_EQ(after_reads, start) << "reading changes nothing";
        EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/new"));
        uint32_t after_mkdir = 0;
        ASSERT_EQ(storage_common_timestamp(storage, "/ext", &after_mkdir), FSE_OK);
        // After the delay, the mkdir moves the timestamp to at least 3 above the starting value.
        EXPECT_GE(after_mkdir, start + 3);
        uint32_t backup = 0;
        ASSERT_EQ(storage_common_timestamp(storage, "/bkp", &backup), FSE_OK);
        EXPECT_EQ(backup, start) << "each storage keeps its own";
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST(StorageService, ShutdownFlushesAndStopsServing) {
    TempCard card;
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/pending.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // The file is written but never closed; the shutdown must still get "kept" onto the card.
        storage_file_write(file, "kept", 4);
        uint32_t before = 0;
        EXPECT_EQ(storage_common_timestamp(storage, "/ext", &before), FSE_OK);
        storage_common_shutdown(storage);
        // Never answered: the run ends as a deadlock with this thread waiting.
        storage_common_stat(storage, "/ext", nullptr);
        ADD_FAILURE() << "a request after shutdown completed";
    });
    // Deadlock is the expected exit status here, and the log must show that shutdown finished.
    EXPECT_EQ(run.status, SIM_KERNEL_EXIT_DEADLOCK) << run.log;
    EXPECT_TRUE(log_has(run, "Storage shutdown done")) << run.log;
    EXPECT_EQ(TempCard::read_host_file(card.ext("pending.txt")), "kept");
}

} // namespace
