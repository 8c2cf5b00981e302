// The graphics library's adapters on the running system: thread signals, mutexes and
// threads of the OS adapter; the storage file-system driver's paths, seeks and
// directories.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "gui_run.h"
#include "kivo/core/kernel.h"
#include "kivo/core/thread.h"
#include "kernel/sim_kernel.h"
#include "pixa_addons/fs/pixa_storage_fs.h"
#include "pixa_addons/osal/pixa_osal.h"

namespace fs = std::filesystem;

namespace {

// Parent directories are created first. The text is written in binary so nothing is translated.
// Tests call this before gui_run so the files are on the card at boot.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class PixaAdaptersTest : public ::testing::Test {
protected:
    // The card sits under the fixture's fresh directory, so each test starts from an empty card
    // apart from what it writes.
    fs::path card() const { return dir.path() / "card"; }
    TestDir dir;
};

struct Signaller {
    PxThreadSync* sync;
    uint32_t after_ms;
};

// This is the thread entry used by the signal tests. It sleeps for after_ms of virtual time, then
// signals the sync that the main body is waiting on.
int32_t signal_later(void* context) {
    Signaller* s = static_cast<Signaller*>(context);
    kivo_delay_ms(s->after_ms);
    pixa_thread_sync_signal(s->sync);
    return 0;
}

// The GUI is not started (start_gui false), so only the OS adapter runs. Each wait is measured in
// virtual microseconds from sim_kernel_now_us and checked once the run has ended.
TEST_F(PixaAdaptersTest, ThreadSignals) {
    GuiRunOptions options;
    options.start_gui = false;
    uint64_t waited_us[3] = {};
    const auto result = gui_run(
        card(),
        [&](Gui*) {
            PxThreadSync sync;
            // The fields are preset to non-empty values, so the checks below prove that init
            // resets them.
            sync.sync_thread = reinterpret_cast<void*>(1);
            sync.sync_pending = true;
            ASSERT_EQ(pixa_thread_sync_init(&sync), PxResultOk);
            EXPECT_EQ(sync.sync_thread, nullptr);
            EXPECT_FALSE(sync.sync_pending);

            // A signal before the wait: the wait returns at once, and only once.
            ASSERT_EQ(pixa_thread_sync_signal(&sync), PxResultOk);
            EXPECT_TRUE(sync.sync_pending);
            uint64_t start = sim_kernel_now_us();
            ASSERT_EQ(pixa_thread_sync_wait(&sync), PxResultOk);
            waited_us[0] = sim_kernel_now_us() - start;
            EXPECT_FALSE(sync.sync_pending);

            // The next wait blocks until another thread signals.
            Signaller later{&sync, 30};
            KivoThread* thread = kivo_thread_alloc_ex("Signaller", 2048, signal_later, &later);
            kivo_thread_start(thread);
            start = sim_kernel_now_us();
            ASSERT_EQ(pixa_thread_sync_wait(&sync), PxResultOk);
            waited_us[1] = sim_kernel_now_us() - start;
            // When the wait returns, the sync no longer records a waiting thread.
            EXPECT_EQ(sync.sync_thread, nullptr);
            kivo_thread_join(thread);
            kivo_thread_free(thread);

            // Two signals with nobody waiting count as one.
            pixa_thread_sync_signal(&sync);
            pixa_thread_sync_signal(&sync);
            pixa_thread_sync_wait(&sync);
            Signaller again{&sync, 20};
            thread = kivo_thread_alloc_ex("Signaller", 2048, signal_later, &again);
            kivo_thread_start(thread);
            start = sim_kernel_now_us();
            pixa_thread_sync_wait(&sync);
            waited_us[2] = sim_kernel_now_us() - start;
            kivo_thread_join(thread);
            kivo_thread_free(thread);
            EXPECT_EQ(pixa_thread_sync_delete(&sync), PxResultOk);
        },
        options);
    EXPECT_EQ(result.status, 0) << result.log;
    // The bounds allow for scheduling slack: 30 ms means 30000 to 31999 us, and 20 ms means 20000
    // to 21999 us.
    EXPECT_EQ(waited_us[0], 0u);
    EXPECT_GE(waited_us[1], 30000u);
    EXPECT_LT(waited_us[1], 32000u);
    EXPECT_GE(waited_us[2], 20000u);
    EXPECT_LT(waited_us[2], 22000u);
}

struct ThreadProbe {
    std::string name;
    bool ran = false;
};

// This is the adapter's thread entry, which returns nothing. It reads its own name through the
// kernel's current thread, which proves that pixa_thread_init passed the name through.
void probe_body(void* context) {
    ThreadProbe* probe = static_cast<ThreadProbe*>(context);
    KivoThread* self = kivo_thread_get_current();
    probe->name = kivo_thread_get_name(kivo_thread_get_id(self));
    probe->ran = true;
}

// Library priorities map to kernel priorities in the same order. A High thread starts and runs. A
// mutex locks and unlocks, and refuses a second unlock. The OSAL table's thread_delete is this
// adapter's function.
TEST_F(PixaAdaptersTest, ThreadsRunAtTheMappedPriorityAndMutexesLock) {
    GuiRunOptions options;
    options.start_gui = false;
    ThreadProbe probe;
    const auto result = gui_run(
        card(),
        [&](Gui*) {
            const KivoThreadPriority expected[] = {
                KivoThreadPriorityLowest, KivoThreadPriorityLow, KivoThreadPriorityNormal,
                KivoThreadPriorityHigh, KivoThreadPriorityHighest};
            // p is used both as the enum value and as the index into expected, so the library
            // priorities Lowest through Highest must run 0 to 4 in this order.
            for(int p = PxThreadPrioLowest; p <= PxThreadPrioHighest; p++) EXPECT_EQ(pixa_osal_prio_map[p], expected[p]);
            PxThread thread{};
            ASSERT_EQ(pixa_thread_init(&thread, "probe", PxThreadPrioHigh, probe_body, 2048, &probe), PxResultOk);
            // A 1 ms delay lets the new thread run before the probe is checked.
            kivo_delay_ms(1);
            EXPECT_TRUE(probe.ran);
            EXPECT_EQ(probe.name, "probe");
            PxMutex mutex{};
            ASSERT_EQ(pixa_mutex_init(&mutex), PxResultOk);
            EXPECT_EQ(pixa_mutex_lock(&mutex), PxResultOk);
            EXPECT_EQ(pixa_mutex_unlock(&mutex), PxResultOk);
            // Releasing a mutex that is not held is refused.
            EXPECT_EQ(pixa_mutex_unlock(&mutex), PxResultInvalid);
            EXPECT_EQ(pixa_mutex_delete(&mutex), PxResultOk);
            EXPECT_EQ(pixa_osal_get()->thread_delete, pixa_thread_delete);
        },
        options);
    EXPECT_EQ(result.status, 0) << result.log;
}

// Deleting a thread ends the run with status 3 and the OSAL's message in the log. The body does
// not return normally.
TEST_F(PixaAdaptersTest, ThreadsCannotBeDeleted) {
    GuiRunOptions options;
    options.start_gui = false;
    const auto result = gui_run(
        card(),
        [&](Gui*) {
            PxThread thread{};
            pixa_thread_delete(&thread);
        },
        options);
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.log.find("KivoOsal: Cannot delete threads"), std::string::npos) << result.log;
}

// The files are written before boot. The driver is registered as drive C, and it sees paths with
// or without the letter and without the letter itself. A different letter is not found. Writes go
// to a file that already exists.
TEST_F(PixaAdaptersTest, FileDriverPathsSeeksAndDirectories) {
    write_text(card() / "ext/apps_assets/shared/images/active_indicator_left_28x7.bin", "0123456789");
    write_text(card() / "ext/four.bin", "abcd");
    write_text(card() / "ext/dir/one.txt", "1");
    const auto result = gui_run(card(), [&](Gui* gui) {
        gui_locked(gui, [&] {
            PxFsDriver* drv = pixa_storage_fs_driver();
            EXPECT_EQ(drv->letter, 'C');
            // The same file with and without the drive letter; the driver sees the path
            // without it.
            for(const char* path : {"/ext/apps_assets/shared/images/active_indicator_left_28x7.bin",
                                    "C:/ext/apps_assets/shared/images/active_indicator_left_28x7.bin"}) {
                SCOPED_TRACE(path);
                PxFsFile file;
                ASSERT_EQ(px_fs_open(&file, path, PxFsModeRead), PxFsResultOk);
                char buf[8] = {};
                uint32_t got = 0;
                EXPECT_EQ(px_fs_read(&file, buf, 4, &got), PxFsResultOk);
                EXPECT_EQ(got, 4u);
                EXPECT_EQ(std::string(buf, 4), "0123");
                EXPECT_EQ(px_fs_close(&file), PxFsResultOk);
            }
            PxFsFile missing;
            // An absent file and a path on another drive both report NotFound.
            EXPECT_EQ(px_fs_open(&missing, "/ext/nothing.bin", PxFsModeRead), PxFsResultNotFound);
            EXPECT_EQ(px_fs_open(&missing, "D:/ext/four.bin", PxFsModeRead), PxFsResultNotFound);

            struct Seek {
                uint32_t pos;
                PxFsWhence whence;
                uint32_t expected;
            };
            // These seeks run on the 4-byte file "abcd". An offset from End counts backwards, so
            // End 1 gives 4 - 1 = 3 and End 4 gives 0. An offset past the start clamps to 0, as
            // with End 10. Cur adds to the position, so 2 + 1 = 3.
            const Seek seeks[] = {
                {2, PxFsSeekSet, 2}, {1, PxFsSeekCur, 3}, {1, PxFsSeekEnd, 3}, {4, PxFsSeekEnd, 0},
                {10, PxFsSeekEnd, 0}, // further back than the file is long: its start
                {0, PxFsSeekEnd, 4},
            };
            PxFsFile file;
            ASSERT_EQ(px_fs_open(&file, "/ext/four.bin", PxFsModeRead), PxFsResultOk);
            for(const Seek& s : seeks) {
                EXPECT_EQ(px_fs_seek(&file, s.pos, s.whence), PxFsResultOk);
                // Starting at 99 shows that tell really wrote the position.
                uint32_t at = 99;
                EXPECT_EQ(px_fs_tell(&file, &at), PxFsResultOk);
                EXPECT_EQ(at, s.expected) << s.pos << " " << s.whence;
            }
            EXPECT_EQ(px_fs_close(&file), PxFsResultOk);

            // Writing through a file opened for writing (opened, never created).
            ASSERT_EQ(px_fs_open(&file, "/ext/four.bin", PxFsModeWrite), PxFsResultOk);
            uint32_t written = 0;
            EXPECT_EQ(px_fs_write(&file, "XY", 2, &written), PxFsResultOk);
            EXPECT_EQ(written, 2u);
            EXPECT_EQ(px_fs_close(&file), PxFsResultOk);
            EXPECT_EQ(px_fs_open(&file, "/ext/new.bin", PxFsModeWrite), PxFsResultNotFound);

            PxFsDir dir;
            ASSERT_EQ(px_fs_dir_open(&dir, "/ext/dir"), PxFsResultOk);
            char name[32] = {};
            // one.txt is the only entry in dir, so the first read must return it.
            EXPECT_EQ(px_fs_dir_read(&dir, name, sizeof(name)), PxFsResultOk);
            EXPECT_STREQ(name, "one.txt");
            EXPECT_EQ(px_fs_dir_close(&dir), PxFsResultOk);
            EXPECT_NE(px_fs_dir_open(&dir, "/ext/no-dir"), PxFsResultOk);
        });
    });
    EXPECT_EQ(result.status, 0) << result.log;
    // The file is read from the host side after the run, so this checks what the driver left on
    // the card.
    std::ifstream in(card() / "ext/four.bin", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "XYcd");
}

} // namespace
