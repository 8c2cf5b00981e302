// Internal flash, OTP identity and the option-bit step on the simulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "hal_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board_flash.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory holding the flash image file, and board settings are
// reset, so one test's flash size or OTP choice does not carry into the next test.
class FlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With the threadsafe style, each EXPECT_EXIT in ArgumentChecksStopTheSystem re-runs the
        // test binary up to that death test instead of forking the current process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The defaults are restored before this test's own flash path is assigned below.
        board_settings_reset();
        // The process id and the test name together keep concurrent runs and separate tests from
        // sharing one image file.
        dir = fs::temp_directory_path() / ("hal_flash_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing leftovers from an earlier run with the same name means each test starts with no
        // image file, which the board treats as fully erased flash.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The simulated board loads its flash image from this path and writes it back there, so
        // read_file shows what the chip kept.
        hal_test_settings().flash_path = (dir / "flash.bin").string();
    }
    void TearDown() override {
        fs::remove_all(dir);
    }

    // If the file is missing, the stream fails and an empty vector is returned.
    std::vector<uint8_t> read_file() const {
        std::ifstream in(dir / "flash.bin", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
};

// This gives deterministic test data whose bytes differ from their neighbours and between 256-byte
// blocks. For example, with seed 3, byte 0 is 3 and byte 256 is 4, because (3 + 1792 + 1) mod 256
// = 4.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for(size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return data;
}

// The default part has 512 pages of 8192 bytes from 0x8000000, which is 4 MiB in all, so the free
// end is 0x8400000.
TEST_F(FlashTest, GeometryOfTheDefaultFlash) {
    const auto run = hal_run([] {
        EXPECT_EQ(kivo_hal_flash_get_base(), 0x8000000u);
        EXPECT_EQ(kivo_hal_flash_get_page_size(), 8192u);
        EXPECT_EQ(kivo_hal_flash_get_free_end_address(), 0x8400000u);
        EXPECT_EQ(kivo_hal_flash_get_page_count(), 512u);
        const struct {
            uint32_t address;
            int16_t page;
        } cases[] = {
            {0x8000000u, 0},
            {0x8000000u + 8191, 0},
            {0x8000000u + 8192, 1},
            {0x8000000u - 1, -1},
            {0x8000000u + 256 * 8192, 256},
            {0x8400000u - 1, 511},
            {0x8400000u, -1},
            {0, -1},
        };
        // Page numbers are (address - base) / 8192 inside [base, free end), and -1 anywhere else.
        // The hex address in the message identifies the failing case.
        for(const auto& c : cases) EXPECT_EQ(kivo_hal_flash_get_page_number(c.address), c.page) << std::hex << c.address;
    });
    // Status 0 means the simulated run finished normally; the log is printed only on failure.
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST_F(FlashTest, SizeWordOf2MiBGivesTwoBanksOf128Pages) {
    // A size word of 2048 gives 2 MiB, as the free-end check below shows, which halves the page
    // count to 256.
    hal_test_settings().flash_size_word = 2048;
    const auto data = pattern(8192, 3);
    const auto run = hal_run([&] {
        EXPECT_EQ(kivo_hal_flash_get_free_end_address(), 0x8000000u + 2 * 1024 * 1024);
        EXPECT_EQ(kivo_hal_flash_get_page_count(), 256u);
        EXPECT_EQ(kivo_hal_flash_get_page_number(0x8000000u + 2 * 1024 * 1024), -1);
        // Page 128 is the first page of the second bank.
        kivo_hal_flash_program_page(128, data.data(), 8192);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    // Page 128 must land at byte offset 128 * 8192, while the last page of the first bank stays
    // erased.
    const uint8_t* image = board_flash_image();
    EXPECT_EQ(std::memcmp(image + 128 * 8192, data.data(), data.size()), 0);
    EXPECT_EQ(image[127 * 8192], 0xFF);
}

// The default flash has 512 pages: pages above 255 must neither wrap nor be lost.
TEST_F(FlashTest, PagesOfTheSecondBankBeyond255AreReachable) {
    const auto data = pattern(4096, 9);
    const auto run = hal_run([&] {
        // The last page, 511, is written with only 16 bytes, which checks the top of the page
        // range.
        kivo_hal_flash_program_page(300, data.data(), data.size());
        kivo_hal_flash_program_page(511, data.data(), 16);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    const uint8_t* image = board_flash_image();
    EXPECT_EQ(std::memcmp(image + 300 * 8192, data.data(), data.size()), 0);
    EXPECT_EQ(std::memcmp(image + 511 * 8192, data.data(), 16), 0);
    EXPECT_EQ(image[44 * 8192], 0xFF); // 300 - 256: nothing wrapped onto the first bank
}

// Bursts of 128 bytes, the tail in quad-words padded with 0xFF; the image file holds
// exactly what was programmed.
TEST_F(FlashTest, ProgrammingLeavesExactlyTheBytesAndPadsTheLastQuadWord) {
    // bursts counts 128-byte writes and quad_words counts 16-byte writes. For example, length 17
    // takes no burst and two quad-words (16 + 1, padded), and length 8192 takes exactly 64 bursts
    // with no tail.
    const struct {
        uint32_t length;
        uint64_t bursts;
        uint64_t quad_words;
    } cases[] = {
        {1, 0, 1},
        {16, 0, 1},
        {17, 0, 2},
        {128, 1, 0},
        {3000, 23, 4}, // 56 tail bytes: three full quad-words and one padded
        {8192, 64, 0},
    };
    for(const auto& c : cases) {
        // A page full of old content first: programming must erase it.
        const auto old = pattern(8192, 0x55);
        const auto data = pattern(c.length, 0xA0);
        uint64_t bursts = 0, quad_words = 0;
        const auto run = hal_run([&] {
            kivo_hal_flash_program_page(5, old.data(), old.size());
            // Both counters are cumulative over the run, so taking the difference isolates the
            // second programming call.
            const uint64_t b0 = board_flash_bursts(), q0 = board_flash_quad_words();
            kivo_hal_flash_program_page(5, data.data(), c.length);
            bursts = board_flash_bursts() - b0;
            quad_words = board_flash_quad_words() - q0;
            // The memory-mapped view is checked inside the run; the image file is checked after
            // it.
            const uint8_t* mapped = kivo_hal_flash_get_pointer(0x8000000u + 5 * 8192, 8192);
            ASSERT_NE(mapped, nullptr);
            EXPECT_EQ(std::memcmp(mapped, data.data(), c.length), 0);
        });
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(bursts, c.bursts) << c.length;
        EXPECT_EQ(quad_words, c.quad_words) << c.length;

        // The whole file is erased except page 5. Bytes past c.length must read 0xFF even though
        // the page held the 0x55 pattern before, so the erase and the padding both show here.
        std::vector<uint8_t> expected(board_flash_size(), 0xFF);
        std::memcpy(expected.data() + 5 * 8192, data.data(), c.length);
        EXPECT_EQ(read_file(), expected) << "flash file after programming " << c.length << " bytes";
    }
}

// The timings come from the simulated kernel clock. A full-page program costs one page erase plus
// 64 bursts, and the upper bounds of 100 and 500 µs allow for call overhead.
TEST_F(FlashTest, EraseAndProgramTakeDatasheetTimes) {
    const auto data = pattern(8192, 1);
    uint64_t erase_us = 0, program_us = 0;
    const auto run = hal_run([&] {
        uint64_t t0 = sim_kernel_now_us();
        kivo_hal_flash_erase(7);
        erase_us = sim_kernel_now_us() - t0;
        t0 = sim_kernel_now_us();
        kivo_hal_flash_program_page(7, data.data(), data.size());
        program_us = sim_kernel_now_us() - t0;
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_GE(erase_us, BOARD_FLASH_PAGE_ERASE_US);
    EXPECT_LT(erase_us, BOARD_FLASH_PAGE_ERASE_US + 100);
    const uint64_t expected = BOARD_FLASH_PAGE_ERASE_US + 64 * BOARD_FLASH_BURST_US;
    EXPECT_GE(program_us, expected);
    EXPECT_LT(program_us, expected + 500);
}

// A power cut during an erase or a program: the cells of the operation in progress are
// caught between their old and new state (an erase has set some of its bits, a program
// has cleared some of its bits), the same in every run cut at the same instant;
// everything the chip had finished stays. Whether or not the image file existed.
TEST_F(FlashTest, PowerCutLeavesTheOperationInProgressIndeterminate) {
    // kStartUs fixes when the operation begins, so run_limit_us cuts it a known number of
    // microseconds after it starts.
    constexpr uint32_t kPage = 7;
    constexpr size_t kOffset = kPage * 8192;
    constexpr uint64_t kStartUs = 10000;
    const auto old_content = pattern(8192, 0x40);
    const auto new_content = pattern(8192, 0x99);
    struct Case {
        const char* name;
        bool file_exists;
        bool program; // else only the erase
        uint64_t cut_after_us;
    };
    // Each program cut lands after the erase, a whole number of bursts, and part of a further
    // burst, so one burst is in flight when power is lost.
    const Case cases[] = {
        {"erase, file present", true, false, 700},
        {"program, file present", true, true, BOARD_FLASH_PAGE_ERASE_US + 10 * BOARD_FLASH_BURST_US + 200},
        {"program, no file yet", false, true, BOARD_FLASH_PAGE_ERASE_US + 20 * BOARD_FLASH_BURST_US + 100},
    };
    for(const Case& c : cases) {
        std::vector<std::vector<uint8_t>> results;
        // Two attempts with the same cut must leave identical files.
        for(int attempt = 0; attempt < 2; attempt++) {
            // Deleting the file resets the state left by the previous attempt or case.
            fs::remove(dir / "flash.bin");
            if(c.file_exists) {
                const auto run = hal_run([&] { kivo_hal_flash_program_page(kPage, old_content.data(), 8192); });
                ASSERT_EQ(run.status, 0) << run.log;
            }
            HalRunOptions options;
            options.run_limit_us = kStartUs + c.cut_after_us;
            const auto run = hal_run(
                [&] {
                    // If the clock had already passed kStartUs, the unsigned subtraction below
                    // would wrap, so the test stops here instead.
                    ASSERT_LT(sim_kernel_now_us(), kStartUs);
                    sim_kernel_busy_wait_us(kStartUs - sim_kernel_now_us());
                    if(c.program) {
                        kivo_hal_flash_program_page(kPage, new_content.data(), 8192);
                    } else {
                        kivo_hal_flash_erase(kPage);
                    }
                },
                options);
            // Only a run that ends at the run limit was cut in the middle of the operation.
            ASSERT_EQ(run.status, SIM_KERNEL_EXIT_RUN_LIMIT) << c.name << run.log;
            results.push_back(read_file());
        }
        EXPECT_EQ(results[0], results[1]) << c.name << ": the same cut, the same flash";
        const std::vector<uint8_t>& flash = results[0];
        // The written image is the full 4 MiB even when no file existed before.
        ASSERT_EQ(flash.size(), size_t(4) << 20) << c.name;
        // Other pages as they were.
        const std::vector<uint8_t> before(c.file_exists ? old_content : std::vector<uint8_t>(8192, 0xFF));
        // Only page 7 was ever programmed, so "as they were" means every byte outside it is 0xFF.
        for(size_t i = 0; i < flash.size(); i++) {
            if(i >= kOffset && i < kOffset + 8192) continue;
            if(flash[i] != 0xFF) FAIL() << c.name << ": byte " << i << " changed";
        }
        const uint8_t* page = flash.data() + kOffset;
        if(!c.program) {
            // Bits only set, some of them but not all.
            size_t set_all = 0, set_none = 0;
            for(size_t i = 0; i < 8192; i++) {
                // An unchanged AND means no bit that was set before has been cleared, because an
                // erase only sets bits.
                ASSERT_EQ(page[i] & before[i], before[i]) << c.name << " " << i;
                set_all += page[i] == 0xFF;
                set_none += page[i] == before[i];
            }
            // Fewer than 8192 bytes fully erased shows the erase was unfinished, and fewer than
            // 8192 bytes unchanged shows it had started.
            EXPECT_LT(set_all, 8192u) << c.name;
            EXPECT_LT(set_none, 8192u) << c.name;
            continue;
        }
        // Programmed bursts, then one burst caught half-way, then erased bursts.
        int done = 0, caught = 0, erased = 0;
        for(size_t burst = 0; burst < 64; burst++) {
            const uint8_t* got = page + burst * 128;
            const uint8_t* want = new_content.data() + burst * 128;
            if(std::memcmp(got, want, 128) == 0) {
                // A finished burst may not follow a caught or erased one, because bursts are
                // written in order.
                EXPECT_EQ(caught + erased, 0) << c.name << " burst " << burst;
                done++;
            } else if(std::all_of(got, got + 128, [](uint8_t b) { return b == 0xFF; })) {
                erased++;
            } else {
                EXPECT_EQ(erased, 0) << c.name << " burst " << burst;
                // A caught burst has only cleared bits from 0xFF toward the target, so every 1 bit
                // of the target is still 1.
                for(size_t i = 0; i < 128; i++) ASSERT_EQ(got[i] & want[i], want[i]) << c.name << " burst " << burst;
                caught++;
            }
        }
        EXPECT_EQ(caught, 1) << c.name;
        // The shorter program cut leaves time for ten full bursts; 9 is a lower bound on the
        // completed ones.
        EXPECT_GE(done, 9) << c.name;
    }
}

TEST_F(FlashTest, ImageFileIsLoadedAndMissingFileStartsErased) {
    auto run = hal_run([] {
        const uint8_t* mapped = kivo_hal_flash_get_pointer(0x8000000u, 8192);
        ASSERT_NE(mapped, nullptr);
        // With no image file, the first page reads as all 0xFF.
        for(size_t i = 0; i < 8192; i++) ASSERT_EQ(mapped[i], 0xFF);
    });
    ASSERT_EQ(run.status, 0) << run.log;

    std::vector<uint8_t> content = pattern(3 * 8192, 0x11);
    {
        std::ofstream out(dir / "flash.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    run = hal_run([&] {
        const uint8_t* mapped = kivo_hal_flash_get_pointer(0x8000000u, content.size());
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(std::memcmp(mapped, content.data(), content.size()), 0);
        // A file shorter than the flash leaves the rest of the flash erased.
        EXPECT_EQ(kivo_hal_flash_get_pointer(0x8000000u + 3 * 8192, 1)[0], 0xFF); // beyond a short file
        // A range that runs past the free end gives nullptr rather than a partial pointer.
        EXPECT_EQ(kivo_hal_flash_get_pointer(0x8400000u - 4, 8), nullptr);
    });
    ASSERT_EQ(run.status, 0) << run.log;
}

TEST_F(FlashTest, ArgumentChecksStopTheSystem) {
    static const uint8_t byte = 0;
    // The bad arguments are a zero length, a length one byte past the page, null data, page 512
    // (equal to the page count) for both program and erase, and OTP block values 0 and 5.
    const std::function<void()> misuse[] = {
        [] { kivo_hal_flash_program_page(0, &byte, 0); },
        [] { kivo_hal_flash_program_page(0, &byte, 8193); },
        [] { kivo_hal_flash_program_page(0, nullptr, 1); },
        [] { kivo_hal_flash_program_page(512, &byte, 1); },
        [] { kivo_hal_flash_erase(512); },
        [] { kivo_hal_flash_otp_get_block_address(static_cast<KivoHalFlashOtpBlock>(0)); },
        [] { kivo_hal_flash_otp_get_block_address(static_cast<KivoHalFlashOtpBlock>(5)); },
    };
    for(const auto& body : misuse)
        EXPECT_EXIT(hal_run_and_exit(body), ::testing::ExitedWithCode(SIM_KERNEL_EXIT_CRASH), "kivo_check failed");
}

TEST_F(FlashTest, OptionBitIsClearedOnceAtStartUp) {
    const auto run = hal_run([] {
        // The option bit starts set.
        EXPECT_TRUE(board_flash_read_optr() & BOARD_FLASH_OPTR_PA15_PUPEN);
        kivo_hal_flash_init();
        EXPECT_FALSE(board_flash_read_optr() & BOARD_FLASH_OPTR_PA15_PUPEN);
        // Clearing the bit costs exactly one option reload. The second init finds the bit already
        // clear and does not reload again.
        EXPECT_EQ(board_flash_option_reloads(), 1u);
        kivo_hal_flash_init();
        EXPECT_EQ(board_flash_option_reloads(), 1u);
        // The controller is locked again.
        EXPECT_TRUE(board_flash_read_cr() & BOARD_FLASH_CR_LOCK);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST_F(FlashTest, OtpBlocksDecideTheHardwareIdentity) {
    // other differs from the build target, so a valid OTP recording it must report a mismatch.
    const uint8_t build = PENDRIX_HW_TARGET;
    const uint8_t other = build + 2;
    struct Case {
        BoardOtpContent otp;
        uint8_t otp_target;
        std::string model;
        std::string version;
        uint8_t target;
        bool match;
        std::string log;
    };
    // A valid OTP reports the target written into it, and that target also appears in the version
    // string. Empty OTP reports Unknown and falls back to the build target, which counts as a
    // match.
    const Case cases[] = {
        {BoardOtpContent::Valid, build, "PDX-U5A1", "1.F" + std::to_string(build) + ".B1.C1", build, true,
         "OTP1: valid, OTP2: empty, OTP3: empty, OTP4: empty"},
        {BoardOtpContent::Valid, other, "PDX-U5A1", "1.F" + std::to_string(other) + ".B1.C1", other, false,
         "OTP1: valid, OTP2: empty, OTP3: empty, OTP4: empty"},
        {BoardOtpContent::Empty, other, "Unknown", "Unknown", build, true,
         "OTP1: empty, OTP2: empty, OTP3: empty, OTP4: empty"},
    };
    for(const auto& c : cases) {
        // These settings are applied before hal_run, so the board starts with this OTP content.
        hal_test_settings().otp = c.otp;
        hal_test_settings().otp_hw_target = c.otp_target;
        std::string model, version;
        uint8_t target = 0;
        bool match = false;
        uint8_t mac0 = 0;
        const auto run = hal_run([&] {
            model = kivo_hal_version_get_model_code();
            version = kivo_hal_version_get_hw_version_code();
            target = kivo_hal_version_get_hw_target();
            match = kivo_hal_version_check_target_match();
            mac0 = kivo_hal_version_get_state()->usb_mac[0];
        });
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(model, c.model);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(match, c.match);
        EXPECT_EQ(mac0, 0x02); // recorded address and fallback prefix both start 02
        // The log must describe the state of each OTP block, not just the first.
        EXPECT_NE(run.log.find(c.log), std::string::npos) << run.log;
    }
}

TEST_F(FlashTest, OtpBlocksAreConsecutive128ByteBlocks) {
    const auto run = hal_run([] {
        const uint32_t first = kivo_hal_flash_otp_get_block_address(KivoHalOtpBlockOtp1);
        // Each block starts 128 bytes after the previous one, so Otp4 sits 3 * 128 = 384 bytes
        // after Otp1.
        EXPECT_EQ(kivo_hal_flash_otp_get_block_address(KivoHalOtpBlockOtp2), first + 128);
        EXPECT_EQ(kivo_hal_flash_otp_get_block_address(KivoHalOtpBlockOtp4), first + 384);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

} // namespace
