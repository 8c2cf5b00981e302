// Whole runs of the update worker on the simulated CPU, with the storage service over a
// host card and the flash model: stage 1 checks, the firmware stages, the end of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fixture.h"
#include "models/board/board_flash.h"
#include "models/board/board_settings.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "system/updater/update_executor/update_task_i.h"

namespace updater_test {
namespace {

// Flash geometry of the board model: board_flash_image() starts at base, and flash_size / page
// gives 512 pages of 8 KiB each.
constexpr uint32_t base = 0x08000000;
constexpr uint32_t page = 8192;
constexpr uint32_t flash_size = 4 * 1024 * 1024;
// The pointer file's whole content is the manifest path; put_package writes it with no line end,
// and the failure test shows that a trailing "\n" is refused.
constexpr const char* pointer_path = "/ext/.sys_update.txt";
constexpr const char* manifest_path = "/ext/update/pkg/update.json";
// A successful run removes the session file; every failing case expects it to remain.
constexpr const char* session_path = "/ext/.update_session.json";

// One progress callback call as recorded by run_update; stage is kept as an int so the tests
// compare it with plain numbers.
struct Report {
    std::string status;
    int stage;
    int percent;
};

class UpdateTaskTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // The updater stage file that every manifest from put_package names and checksums.
        stage_file = random_bytes(2048, 99);
    }

    // A package under /ext/update/pkg with the manifest keys given (besides version,
    // target and the stage file), named by the pointer file.
    void put_package(const std::string& keys, const std::string& version = "1") {
        // The manifest is built as text: keys must begin with a comma because it is pasted just
        // before the closing brace, and version is pasted unquoted so it stays a JSON number. The
        // target is read from the board settings at call time, so a test that changes them first
        // still gets a manifest matching the board.
        put("/ext/update/pkg/stage.bin", stage_file);
        put(manifest_path, "{\"version\": " + version + ", \"target\": " +
                               std::to_string(board_settings().otp_hw_target) +
                               ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " +
                               std::to_string(crc32_of(stage_file)) + keys + "}");
        put(pointer_path, manifest_path);
    }

    void put_session(bool firmware, bool coproc_fw, bool radio, bool resources) {
        // b yields C strings, so the first literal is wrapped in std::string to make the + chain
        // concatenate.
        auto b = [](bool v) { return v ? "true" : "false"; };
        put(session_path, std::string("{\"do_update_u5_firmware\": ") + b(firmware) +
                              ", \"do_update_917_firmware\": " + b(coproc_fw) +
                              ", \"do_update_917_radio_stack\": " + b(radio) + ", \"do_update_resources\": " +
                              b(resources) + "}");
    }

    // Runs the worker to its end; returns the run's exit status.
    int run_update() {
        // Clearing reports makes each run's checks see only that run's calls; on_report is not
        // reset and stays in force for later runs.
        reports.clear();
        return run([&] {
            UpdateExecutorTask* task = update_executor_task_alloc();
            update_executor_task_set_progress_callback(
                task,
                [](const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context) {
                    // context is the this passed below. Each report is stored before on_report
                    // sees it, so the hook can read reports.back().
                    auto* self = static_cast<UpdateTaskTest*>(context);
                    self->reports.push_back({status, stage, percent});
                    if(self->on_report) self->on_report(self->reports.back());
                },
                this);
            update_executor_task_start(task);
            // The end-of-run handler runs on the reaper once the worker has stopped; after
            // a success it restarts the device, which ends the run here.
            while(kivo_thread_get_state(task->thread) != KivoThreadStateStopped) kivo_delay_ms(10);
            // The extra second after the worker stops lets the end-of-run handler finish before
            // the task is freed.
            kivo_delay_ms(1000);
            update_executor_task_free(task);
        });
    }

    // Empty when the run made no report at all.
    std::string final_status() const { return reports.empty() ? "" : reports.back().status; }

    // Only consecutive equal stages are merged: reports in stages 1, 1, 2, 2, 1 give {1, 2, 1}, so
    // a stage entered again later shows twice.
    std::vector<int> stages_entered() const {
        std::vector<int> stages;
        for(const Report& r : reports) {
            if(stages.empty() || stages.back() != r.stage) stages.push_back(r.stage);
        }
        return stages;
    }

    // Copies size bytes of the flash model from an absolute address; address must be at least base
    // and address + size at most base + flash_size, as nothing checks the range.
    static Bytes flash(uint32_t address, size_t size) {
        const uint8_t* image = board_flash_image();
        return Bytes(image + (address - base), image + (address - base) + size);
    }

    Bytes stage_file;
    std::vector<Report> reports;
    // Called after each report is stored; FlippedFlashBitFailsTheCompare uses it to change the
    // flash in the middle of a run.
    std::function<void(const Report&)> on_report;
};

TEST_F(UpdateTaskTest, FirmwareOnlyUpdate) {
    // Made by dfuse-pack and dfu-suffix: one element below the flash (skipped), one over
    // three pages, one in the second bank and one ending exactly at the end of the flash.
    const Bytes below = random_bytes(100, 1), main = random_bytes(20000, 2), bank2 = random_bytes(5000, 3),
                last = random_bytes(page, 4);
    // Each element is {address, data}; below lies one page under the flash, bank2 starts at page
    // 300 and last fills the final page.
    const Bytes dfu = make_dfu_with_dfu_util(
        root, {{base - page, below}, {base, main}, {base + 300 * page, bank2}, {base + flash_size - page, last}});
    put("/ext/update/pkg/firmware.dfu", dfu);
    put_package(R"(, "updater_dfu": "firmware.dfu")");
    put_session(true, true, true, true); // only the firmware is in the package

    // restart_status means the run ended with the device restart; the session is removed while the
    // pointer file is kept.
    EXPECT_EQ(run_update(), restart_status) << log;
    EXPECT_TRUE(restarted);
    EXPECT_FALSE(has(session_path));
    EXPECT_TRUE(has(pointer_path));

    // 20000 bytes fill pages 0 and 1 and 3616 bytes of page 2 (20000 - 2 * 8192); the rest of page
    // 2 must read erased, and page 3 must be left alone.
    EXPECT_EQ(flash(base, main.size()), main);
    EXPECT_EQ(flash(base + main.size(), 3 * page - main.size()), Bytes(3 * page - main.size(), 0xFF));
    EXPECT_EQ(flash(base + 3 * page, page), Bytes(page, 0xFF));
    EXPECT_EQ(flash(base + 300 * page, bank2.size()), bank2);
    // Page 299, just below bank2's page, stays erased.
    EXPECT_EQ(flash(base + 299 * page, page), Bytes(page, 0xFF)); // no wrap onto neighbours
    EXPECT_EQ(flash(base + flash_size - page, page), last);
    // Five pages: three for main, one for bank2 and one for last; the element below the flash
    // writes nothing.
    EXPECT_EQ(board_flash_pages_written(), 5u);

    // Only the firmware stages appear between stages 1 and 12, although the session selects all
    // four parts.
    EXPECT_EQ(stages_entered(), std::vector<int>({1, 2, 3, 4, 12}));
    // Stage 1 reads 1 % until the total is known (checkpoint 60), then 0 % (it weighs nothing).
    std::vector<int> stage1;
    for(const Report& r : reports) {
        if(r.stage == UpdateExecutorTaskStageReadManifest) stage1.push_back(r.percent);
    }
    EXPECT_EQ(stage1, std::vector<int>({1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
    // Firmware done: 24 of 24 points.
    EXPECT_EQ(reports[reports.size() - 2].percent, 100);
    EXPECT_EQ(final_status(), "Restarting...");
    EXPECT_EQ(reports.back().percent, 100);
    // dfu-util puts all four elements into a single target, and the element below the flash is
    // logged as skipped.
    EXPECT_TRUE(log_has("DFU targets: 1")) << log;
    EXPECT_TRUE(log_has("skipping")) << log;
}

// Images that cannot be written whole are refused before the first erase: the write
// stage fails at 0 % ("Flash write error", #[3-0]), no page is written, the session
// stays, and the log says why.
TEST_F(UpdateTaskTest, ImagesThatCannotBeWrittenWholeLeaveTheFlashUntouched) {
    // 16384 bytes, the size named in three of the reasons below.
    const Bytes two_pages = random_bytes(2 * page, 20);
    // An element whose declared size reaches `extra` bytes into the suffix.
    auto into_suffix = [&](uint32_t extra) {
        Bytes dfu = make_dfu({{base, random_bytes(3 * page, 21)}});
        // Offset of the first element's 4-byte size field in the image make_dfu builds; the loop
        // writes size there low byte first.
        const size_t size_offset = 11 + 274 + 4;
        // For example extra = 16 gives 24576 + 16 = 24592, the size in the matching reason.
        const uint32_t size = 3 * page + extra;
        for(int i = 0; i < 4; i++) dfu[size_offset + i] = static_cast<uint8_t>(size >> (8 * i));
        // The file CRC is recomputed, so the image passes that check and is refused for the
        // element size alone.
        fix_dfu_crc(dfu);
        return dfu;
    };
    struct Case {
        const char* what;
        std::function<Bytes()> dfu;
        std::string reason; // in the log
    };
    // Addresses in the reasons follow from the elements: 0x083FE000 is base + flash_size - page,
    // and its 16384 bytes end one page past 0x08400000; 4202496 is flash_size + page; 0x07FFE000
    // is base - page; 0x0800B000 is base + 5 * page + 4096, half a page off; 0x08002000 is base +
    // page, which the first element's 8292 bytes already reach; 0x0800E000 is base + 7 * page,
    // named by both targets.
    const Case cases[] = {
        {"element crossing the end of the flash",
         [&] { return make_dfu({{base, random_bytes(100, 22)}, {base + flash_size - page, two_pages}}); },
         "Element at 0x083FE000, size 16384 does not fit in the flash (0x08000000 - 0x08400000)"},
        {"element larger than the flash",
         [&] { return make_dfu({{base, random_bytes(flash_size + page, 23)}}); },
         "Element at 0x08000000, size 4202496 does not fit in the flash"},
        {"element starting below the flash and reaching into it",
         [&] { return make_dfu({{base - page, two_pages}}); },
         "Element at 0x07FFE000, size 16384 does not fit in the flash"},
        {"element size reaching the whole suffix", [&] { return into_suffix(16); },
         "Element at 0x08000000, size 24592 runs past the end of the image"},
        {"element size reaching one byte into the suffix", [&] { return into_suffix(1); },
         "Element at 0x08000000, size 24577 runs past the end of the image"},
        {"second element off a page",
         [&] { return make_dfu({{base, two_pages}, {base + 5 * page + 4096, random_bytes(100, 24)}}); },
         "Element at 0x0800B000 is not at the start of a flash page"},
        {"no element in the flash",
         [&] { return make_dfu_with_dfu_util(root, {{base - page, random_bytes(100, 25)}, {0x1FFF7800, random_bytes(40, 26), 1}}); },
         "No element of the image lies in the flash"},
        {"no element at all", [&] { return make_dfu({}); }, "No element of the image lies in the flash"},
        {"two elements on one page",
         [&] { return make_dfu({{base, random_bytes(page + 100, 27)}, {base + page, random_bytes(100, 28)}}); },
         "Element at 0x08002000, size 100 shares a flash page with an earlier element"},
        {"the same page twice, in two targets",
         [&] {
             // The third field puts the second element in target 1, as the two targets logged in
             // OptionBytesAndWildcardIdentifiersAreTaken show; both elements name page 7.
             return make_dfu_with_dfu_util(
                 root, {{base + 7 * page, random_bytes(10, 29)}, {base + 7 * page, random_bytes(10, 30), 1}});
         },
         "Element at 0x0800E000, size 10 shares a flash page with an earlier element"},
    };
    // Every case reuses the same paths: put overwrites the DFU file, manifest, pointer and
    // session, and board_settings_reset undoes any change to the board settings.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board_settings_reset();
        put("/ext/update/pkg/firmware.dfu", c.dfu());
        put_package(R"(, "updater_dfu": "firmware.dfu")");
        put_session(true, false, false, false);
        // body_done_status: the run ends when the lambda returns, with no restart.
        EXPECT_EQ(run_update(), body_done_status) << log;
        EXPECT_FALSE(restarted);
        EXPECT_EQ(final_status(), "Flash write error\n#[3-0]");
        EXPECT_EQ(board_flash_pages_written(), 0u);
        // The first page still reads erased.
        EXPECT_EQ(flash(base, page), Bytes(page, 0xFF));
        EXPECT_TRUE(has(session_path));
        EXPECT_TRUE(log_has(c.reason)) << log;
        EXPECT_TRUE(log_has("DFU image refused, flash left untouched")) << log;
    }
}

// What other DfuSe tools make and the device takes: option bytes outside the flash in a
// target of their own, off a flash page (skipped with the warning), and the suffix's
// wildcard 0xFFFF for the vendor and the product.
TEST_F(UpdateTaskTest, OptionBytesAndWildcardIdentifiersAreTaken) {
    // main is exactly three pages long, so exactly three pages are written.
    const Bytes main = random_bytes(3 * page, 31), option_bytes = random_bytes(40, 32);
    // The option bytes go into target 1, which gives the two targets checked below.
    put("/ext/update/pkg/firmware.dfu",
        make_dfu_with_dfu_util(root, {{base, main}, {0x1FFF7800, option_bytes, 1}}, 0xFFFF, 0xFFFF, 0xFFFF));
    put_package(R"(, "updater_dfu": "firmware.dfu")");
    put_session(true, false, false, false);
    EXPECT_EQ(run_update(), restart_status) << log;
    EXPECT_EQ(flash(base, main.size()), main);
    EXPECT_EQ(board_flash_pages_written(), 3u);
    EXPECT_TRUE(log_has("DFU targets: 2")) << log;
    // This element is skipped with a warning, while the elements refused in the test above stop
    // the whole image.
    EXPECT_TRUE(log_has("Update task address callback failed for element at 0x1FFF7800, size 40, skipping")) << log;
    EXPECT_EQ(stages_entered(), std::vector<int>({1, 2, 3, 4, 12}));
}

// With nothing selected only stages 1 and 12 run, every report reads 1 %, no page is written, and
// the session is still removed as after a success.
TEST_F(UpdateTaskTest, NothingSelectedStillCompletes) {
    put("/ext/update/pkg/firmware.dfu", make_dfu({{base, random_bytes(100, 5)}}));
    put_package(R"(, "updater_dfu": "firmware.dfu")");
    put_session(false, false, false, false);

    EXPECT_EQ(run_update(), restart_status) << log;
    EXPECT_EQ(stages_entered(), std::vector<int>({1, 12}));
    for(const Report& r : reports) EXPECT_EQ(r.percent, 1);
    EXPECT_EQ(board_flash_pages_written(), 0u);
    EXPECT_FALSE(has(session_path));
}

TEST_F(UpdateTaskTest, FlippedFlashBitFailsTheCompare) {
    const Bytes data = random_bytes(20000, 6);
    put("/ext/update/pkg/firmware.dfu", make_dfu_with_dfu_util(root, {{base, data}}));
    put_package(R"(, "updater_dfu": "firmware.dfu")");
    put_session(true, false, false, false);
    // flipped limits the change to a single one: a second XOR with 0x04 would restore the bit and
    // the compare would pass.
    bool flipped = false;
    on_report = [&flipped](const Report& r) {
        // The first FlashValidate report comes after writing, so the bit changes between the write
        // and the compare.
        if(r.stage == UpdateExecutorTaskStageFlashValidate && !flipped) {
            // Image offset page + 100 is address base + 8292, inside the 20000-byte element.
            board_flash_image()[page + 100] ^= 0x04; // in the element's second page
            flipped = true;
        }
    };

    EXPECT_EQ(run_update(), body_done_status) << log;
    EXPECT_FALSE(restarted);
    EXPECT_EQ(final_status(), "Flash compare error\n#[4-40]");
    EXPECT_EQ(reports.back().stage, UpdateExecutorTaskStageError);
    EXPECT_TRUE(has(session_path)); // the same selection applies next time
}

// The loop waits until the worker runs so the second start meets a running worker; the failed
// kivo_check crashes the simulated kernel, which ends the run before the task could be freed.
TEST_F(UpdateTaskTest, StartingARunningWorkerStops) {
    put_package("");
    const int status = run([] {
        UpdateExecutorTask* task = update_executor_task_alloc();
        update_executor_task_start(task);
        while(!update_executor_task_is_running(task)) kivo_delay_ms(1);
        update_executor_task_start(task);
    });
    EXPECT_EQ(status, SIM_KERNEL_EXIT_CRASH) << log;
    EXPECT_TRUE(log_has("kivo_check failed")) << log;
}

// Only a separate fixture name; it adds nothing to UpdateTaskTest.
class UpdateTaskFailureTest : public UpdateTaskTest {};

TEST_F(UpdateTaskFailureTest, EachFailureShowsItsText) {
    const std::string fw = R"(, "updater_dfu": "firmware.dfu")";
    auto put_dfu = [this](const Bytes& dfu) { put("/ext/update/pkg/firmware.dfu", dfu); };
    // A 1000-byte element, giving the 1309-byte file named in the small damaged case.
    const Bytes good_dfu = make_dfu({{base, random_bytes(1000, 7)}});

    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string status;
    };
    const Case cases[] = {
        {"updater on other hardware",
         [&] {
             // The cast keeps the value in a byte (255 becomes 0), and put_package then writes the
             // changed value as the manifest target, so the manifest still agrees with the board.
             board_settings().otp_hw_target = static_cast<uint8_t>(board_settings().otp_hw_target + 1);
             put_package(fw);
         },
         "Wrong Updater HW\n#[1-13]"},
        {"no pointer file", [&] { put_package(fw); std::filesystem::remove(host_path(pointer_path)); },
         "Manifest pointer error\n#[1-14]"},
        {"empty pointer file", [&] { put_package(fw); put(pointer_path, ""); }, "Manifest pointer error\n#[1-14]"},
        {"pointer with line end",
         [&] { put_package(fw); put(pointer_path, std::string(manifest_path) + "\n"); },
         "Manifest pointer error\n#[1-20]"},
        {"manifest not JSON", [&] { put_package(fw); put(manifest_path, "{"); }, "Manifest load error\n#[1-21]"},
        {"stage file missing",
         [&] { put_package(fw); std::filesystem::remove(host_path("/ext/update/pkg/stage.bin")); },
         "Manifest load error\n#[1-24]"},
        {"stage file damaged", [&] { put_package(fw); put("/ext/update/pkg/stage.bin", "x"); },
         "Manifest load error\n#[1-27]"},
        {"manifest version 2", [&] { put_package(fw, "2"); }, "Wrong package version\n#[1-40]"},
        {"package for another target",
         [&] {
             put_package(fw);
             std::string m = get(manifest_path);
             // The ten characters replaced are exactly "\"target\": ", so a 1 is put in front of
             // the existing number: a board target of 7 becomes 17.
             m.replace(m.find("\"target\": "), 10, "\"target\": 1");
             put(manifest_path, m);
         },
         "HW Target mismatch\n#[1-50]"},
        {"DFU file missing", [&] { put_package(fw); }, "No DFU file\n#[1-60]"},
        {"co-processor firmware missing", [&] { put_package(R"(, "updater_sil_fw": "m4.rps")"); },
         "No Radio file\n#[1-70]"},
        {"radio stack missing", [&] { put_package(R"(, "updater_sil_radio_fw": "nwp.rps")"); },
         "No Radio file\n#[1-80]"},
        {"resource archive missing", [&] { put_package(R"(, "updater_resources": "res.tar")"); },
         "Manifest load error\n#[1-30]"},
        {"damaged DFU file of 64 KiB",
         [&] {
             // 65536 - 309 data bytes make a 65536-byte file, since 1000 bytes make 1309; flipping
             // byte 5000 keeps the size the same.
             Bytes dfu = make_dfu({{base, random_bytes(65536 - 309, 8)}});
             dfu[5000] ^= 1;
             put_dfu(dfu);
             put_package(fw);
         },
         "DFU file CRC mismatch\n#[2-100]"},
        {"DFU file for vendor 0x0484",
         [&] {
             // The same size, undamaged but with vendor 0x0484 in the suffix, is refused with the
             // same text as the damaged file.
             put_dfu(make_dfu_with_dfu_util(root, {{base, random_bytes(65536 - 309, 9)}}, 0x0484));
             put_package(fw);
         },
         "DFU file CRC mismatch\n#[2-100]"},
        {"small damaged DFU file",
         [&] {
             Bytes dfu = good_dfu; // 1309 bytes: the CRC pass last reported 512 * 100 / 1309
             dfu[700] ^= 1;
             put_dfu(dfu);
             put_package(fw);
         },
         "DFU file read error\n#[2-78]"},
        {"misaligned element",
         [&] {
             // 4096 is half a page, so the element starts off a page and the write stage refuses
             // it at 0 %.
             put_dfu(make_dfu({{base + 4096, random_bytes(100, 10)}}));
             put_package(fw);
         },
         "Flash write error\n#[3-0]"},
    };

    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing all of /ext means files left or removed by the previous case cannot affect this
        // one; the session is written again before setup runs.
        std::filesystem::remove_all(host_path("/ext"));
        board_settings_reset();
        put_session(true, true, true, true);
        c.setup();
        EXPECT_EQ(run_update(), body_done_status) << log;
        EXPECT_FALSE(restarted);
        EXPECT_EQ(final_status(), c.status);
        // As in the write-stage test, a failure keeps the session file.
        EXPECT_TRUE(has(session_path)) << "the session stays after a failure";
        EXPECT_TRUE(log_has("Stage 13, progress 0")) << log;
    }
}

} // namespace
} // namespace updater_test
