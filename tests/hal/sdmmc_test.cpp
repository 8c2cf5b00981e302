// The SD/MMC driver against the SDMMC controller and card models: identification of
// each kind, bus and clock, block transfers, every failure the driver reports, and the
// models' refusals of a host that breaks the protocol.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "hal_test_support.h"
#include "kivo/core/kernel.h"
#include "kivo_hal/kivo_hal.h"
#include "kivo_hal/kivo_hal_cortex.h"
#include "kivo_hal/kivo_hal_sdmmc.h"
#include "kivo_hal/kivo_hal_sdmmc_i.h"
#include "models/board/board_card_timing.h"
#include "models/board/board_sdcard.h"
#include "models/board/board_sdmmc.h"

namespace fs = std::filesystem;

namespace {

// Each test gets fresh board, card and timing settings and its own temporary directory, named by
// process id and test name, so concurrent test processes never share a card image.
class SdmmcTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_settings_reset();
        board_sdcard_settings_reset();
        board_card_timing_reset();
        dir = fs::temp_directory_path() / ("hal_sdmmc_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever a previous run with the same process id and test name left behind before
        // the directory is made again.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Card settings are reset here too, so the image path of this test does not carry over
        // once its directory is gone.
        board_sdcard_settings_reset();
        fs::remove_all(dir);
    }

    // A card image of `bytes` (sparse, zero) filled with a pattern in its first blocks.
    std::string make_image(uint64_t bytes, BoardSdCardKind kind = BoardSdCardKind::SdHc) {
        const std::string path = (dir / "card.img").string();
        {
            std::ofstream out(path, std::ios::binary);
        }
        // Grows the empty file to its full size without writing it, so even the 40 GiB image only
        // stores the 32 KiB head on a file system with sparse files.
        fs::resize_file(path, bytes);
        std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
        std::vector<uint8_t> head(64 * 512);
        // Byte i gets i*13 plus its block number (i >> 9), so each of the 64 head blocks holds
        // different bytes.
        for(size_t i = 0; i < head.size(); i++) head[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
        io.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        // Every call writes the same card.img path, so the tests that loop simply replace the card
        // for each case.
        board_sdcard_settings().image_path = path;
        board_sdcard_settings().kind = kind;
        return path;
    }

    // Reads straight from the image file, not through the driver, to check what the card model
    // actually stored or will return.
    std::vector<uint8_t> image_blocks(uint64_t block, uint32_t count) {
        std::ifstream in(board_sdcard_settings().image_path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(block * 512));
        std::vector<uint8_t> data(count * 512);
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return data;
    }

    // full_init makes the Test thread call kivo_hal_init before the body.
    static HalRunOptions full() {
        HalRunOptions o;
        o.full_init = true;
        return o;
    }

    // Brings the card up through the driver and returns what the driver read of it.
    static KivoHalSdInfo card_info() {
        KivoHalSdInfo info{};
        // A failing ASSERT_TRUE only returns from the lambda, so card_info then hands back a
        // zeroed info.
        hal_run(
            [&] {
                ASSERT_TRUE(kivo_hal_sdmmc_init_card());
                kivo_hal_sdmmc_get_card_info(&info);
            },
            full());
        return info;
    }

    fs::path dir;
};

// Seed plus i*7 plus the block number, which differs from the image's head pattern, so written
// blocks can be told from the original ones.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for(size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return data;
}

// Expected block counts are the image size over 512, e.g. 64 MiB gives 131072 and 40 GiB gives
// 83886080; the SDXC row is the SdHc kind on a 40 GiB image.
TEST_F(SdmmcTest, IdentifiesEachKindOfCardAndRunsItAtItsFastestClock) {
    const struct {
        const char* name;
        BoardSdCardKind kind;
        uint64_t bytes;
        KivoHalSdType type;
        KivoHalSdVersion version;
        KivoHalSdSpeed speed;
        uint32_t blocks;
        uint64_t clock_hz;
        bool high_speed;
        bool ddr;
    } cases[] = {
        {"SDHC", BoardSdCardKind::SdHc, 64ull << 20, KivoHalSdTypeHCXC, KivoHalSdVersion2, KivoHalSdSpeedUltraHigh,
         131072, 40000000, true, false},
        {"SDXC", BoardSdCardKind::SdHc, 40ull << 30, KivoHalSdTypeHCXC, KivoHalSdVersion2, KivoHalSdSpeedUltraHigh,
         83886080, 40000000, true, false},
        {"SDSC 2.0", BoardSdCardKind::SdSc, 64ull << 20, KivoHalSdTypeSC, KivoHalSdVersion2, KivoHalSdSpeedNormal,
         131072, 20000000, false, false},
        {"SDSC 1.x, 2 GiB", BoardSdCardKind::SdScV1, 2ull << 30, KivoHalSdTypeSC, KivoHalSdVersion1,
         KivoHalSdSpeedNormal, 4194304, 20000000, false, false},
        {"eMMC 8 GiB", BoardSdCardKind::Emmc, 8ull << 30, KivoHalSdTypeMMCHighCapacity, KivoHalSdVersion1,
         KivoHalSdSpeedNormal, 16777216, 40000000, true, true},
        {"eMMC 64 MiB", BoardSdCardKind::Emmc, 64ull << 20, KivoHalSdTypeMMCLowCapacity, KivoHalSdVersion1,
         KivoHalSdSpeedNormal, 131072, 40000000, true, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_image(c.bytes, c.kind);
        KivoHalSdInfo info{};
        bool ok = false;
        const auto run = hal_run(
            [&] {
                ok = kivo_hal_sdmmc_init_card();
                kivo_hal_sdmmc_get_card_info(&info);
            },
            full());
        ASSERT_EQ(run.status, 0);
        ASSERT_TRUE(ok) << run.log;
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.speed, c.speed);
        EXPECT_EQ(info.logical_block_count, c.blocks);
        EXPECT_EQ(info.logical_block_size, 512u);
        // High-speed SD and both eMMC rows expect 40 MHz; the SDSC rows stay at 20 MHz without
        // high speed.
        EXPECT_EQ(board_sdmmc_card_clock_hz(), c.clock_hz);
        const auto& stats = board_sdcard_stats();
        EXPECT_EQ(stats.bus_width, 4);
        EXPECT_EQ(stats.high_speed, c.high_speed);
        EXPECT_EQ(stats.ddr, c.ddr);
        // The streamed message is only built when the expectation fails, so front() is read only
        // when the list is non-empty.
        EXPECT_TRUE(stats.violations.empty()) << stats.violations.front();
        EXPECT_EQ(board_sdmmc_violation_count(), 0u) << board_sdmmc_last_violation();
        // MMC is tried first; an SD card leaves its trace in the log.
        const bool sd = c.kind != BoardSdCardKind::Emmc;
        EXPECT_EQ(run.log.find("MMC init failed, trying SD card") != std::string::npos, sd) << run.log;
        // Each kind's identity in its own CID layout.
        EXPECT_EQ(info.manufacturer_id, sd ? 0x03 : 0x15);
        EXPECT_STREQ(info.oem_id, sd ? "SD" : "01");
        EXPECT_STREQ(info.product_name, sd ? "PDX08" : "8GTF4R");
        EXPECT_EQ(info.product_revision_major, 1);
        EXPECT_EQ(info.product_revision_minor, 0);
        EXPECT_EQ(info.product_serial_number, 0x1A2B3C4Du);
        EXPECT_EQ(info.manufacturing_year, 2025);
        EXPECT_EQ(info.manufacturing_month, 6);
    }
}

TEST_F(SdmmcTest, DecodesTheEmmcCidByItsOwnLayout) {
    // The four-bit MDT year: counted from 1997 up to EXT_CSD_REV 4, later 2013 to
    // 2025 with 2010 to 2012 at the top codes.
    const struct {
        uint8_t rev;
        uint16_t year;
        uint8_t month;
    } cases[] = {
        {7, 2013, 1}, {7, 2025, 12}, {7, 2010, 3}, {7, 2012, 9}, {4, 1997, 5}, {4, 2012, 11}, {3, 2004, 2},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rev " << int(c.rev) << ", " << c.year);
        // A 64 MiB eMMC in every case, with only the EXT_CSD revision and the date changing
        // between cases.
        make_image(64ull << 20, BoardSdCardKind::Emmc);
        auto& s = board_sdcard_settings();
        s.emmc_ext_csd_rev = c.rev;
        s.manufacturing_year = c.year;
        s.manufacturing_month = c.month;
        s.emmc_manufacturer_id = 0x90;
        s.emmc_oem_id = 0x4A;
        // Seven bytes copy the six-character name and its terminator.
        std::memcpy(s.emmc_product_name, "H8G4aZ", 7);
        s.product_revision = 0x57;
        s.product_serial_number = 0xC0FFEE11;
        const KivoHalSdInfo info = card_info();
        EXPECT_EQ(info.manufacturer_id, 0x90);
        // The OEM byte 0x4A is reported as the two-character text "4A".
        EXPECT_STREQ(info.oem_id, "4A");
        EXPECT_STREQ(info.product_name, "H8G4aZ");
        // product_revision 0x57 splits into nibbles: major 5, minor 7.
        EXPECT_EQ(info.product_revision_major, 5);
        EXPECT_EQ(info.product_revision_minor, 7);
        EXPECT_EQ(info.product_serial_number, 0xC0FFEE11u);
        EXPECT_EQ(info.manufacturing_year, c.year);
        EXPECT_EQ(info.manufacturing_month, c.month);
    }
}

TEST_F(SdmmcTest, DecodesTheSdStatusAndTheCsd) {
    make_image(64ull << 20);
    // With the UHS speed grade at 0 the driver reports High speed, where the default SDHC of the
    // first test reports UltraHigh.
    board_sdcard_settings().uhs_speed_grade = 0;
    const KivoHalSdInfo info = card_info();
    EXPECT_EQ(info.speed, KivoHalSdSpeedHigh);
    // The driver's global `sdmmc` state is still readable after hal_run returns, which is why the
    // decoded fields are checked here.
    EXPECT_EQ(sdmmc.status.speed_class, 4);
    EXPECT_EQ(sdmmc.status.allocation_unit_size, 9);
    EXPECT_EQ(sdmmc.status.uhs_speed_grade, 0);
    EXPECT_EQ(sdmmc.status.erase_size, 0x40);
    EXPECT_EQ(sdmmc.csd.csd_struct, 1);
    // With CSD structure 1 the capacity is (C_SIZE + 1) x 512 KiB, so 127 gives 128 x 512 KiB = 64
    // MiB, the image size.
    EXPECT_EQ(sdmmc.csd.device_size, 127u);
    // Block lengths are powers of two: 9 means 512 bytes.
    EXPECT_EQ(sdmmc.csd.rd_block_len, 9);
    EXPECT_EQ(sdmmc.csd.card_comd_classes, 0x5B5);
    EXPECT_EQ(sdmmc.csd.copy_flag, 1);
    EXPECT_EQ(sdmmc.csd.temp_wr_protect, 0);
    EXPECT_EQ(sdmmc.csd.max_wr_block_len, 9);
}

TEST_F(SdmmcTest, MovesBlocksBothWaysAlignedOrNot) {
    for(auto kind : {BoardSdCardKind::SdHc, BoardSdCardKind::SdSc, BoardSdCardKind::Emmc}) {
        SCOPED_TRACE(static_cast<int>(kind));
        make_image(64ull << 20, kind);
        // Taken from the file before the run: blocks 3 to 11 of the head pattern, which both reads
        // must return.
        const auto expected_head = image_blocks(3, 9);
        const auto data = pattern(12 * 512, 0x41);
        std::vector<uint8_t> aligned_read(9 * 512), odd_read;
        // The card model's counters per command index; 17 and 18 are single and multiple block
        // reads, 24 and 25 single and multiple block writes.
        const auto commands = [](uint8_t index) { return board_sdcard_stats().by_index[index]; };
        uint64_t multi_reads = 0, single_reads = 0, multi_writes = 0, single_writes = 0;
        const auto run = hal_run(
            [&] {
                ASSERT_TRUE(kivo_hal_sdmmc_init_card());
                ASSERT_TRUE(kivo_hal_sdmmc_read_blocks(aligned_read.data(), 3, 9, 10000));
                // At an odd address the blocks go through the bounce buffer, still in
                // one command.
                alignas(4) static uint8_t storage[9 * 512 + 4];
                // Sampled right before the call, so the differences count only this one transfer's
                // commands.
                const uint64_t single_before = commands(17), multi_before = commands(18);
                ASSERT_TRUE(kivo_hal_sdmmc_read_blocks(storage + 1, 3, 9, 10000));
                single_reads = commands(17) - single_before;
                multi_reads = commands(18) - multi_before;
                odd_read.assign(storage + 1, storage + 1 + 9 * 512);
                // Writes: 5 blocks aligned at 1000, 7 blocks from an odd address at 2000.
                ASSERT_TRUE(kivo_hal_sdmmc_write_blocks(data.data(), 1000, 5, 10000));
                // The last 7 blocks of `data` go to an odd address, to be written at block 2000.
                std::memcpy(storage + 3, data.data() + 5 * 512, 7 * 512);
                const uint64_t single_w = commands(24), multi_w = commands(25);
                ASSERT_TRUE(kivo_hal_sdmmc_write_blocks(storage + 3, 2000, 7, 10000));
                single_writes = commands(24) - single_w;
                multi_writes = commands(25) - multi_w;
                // The card stays usable after successful transfers, unlike in the failure cases
                // below.
                EXPECT_TRUE(kivo_hal_sd_alive());
            },
            full());
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(aligned_read, expected_head);
        EXPECT_EQ(odd_read, expected_head);
        EXPECT_EQ(single_reads, 0u);
        EXPECT_EQ(multi_reads, 1u);
        EXPECT_EQ(single_writes, 0u);
        EXPECT_EQ(multi_writes, 1u);
        // The two writes split `data`: blocks 0 to 4 at 1000, blocks 5 to 11 at 2000.
        EXPECT_EQ(image_blocks(1000, 5), std::vector<uint8_t>(data.begin(), data.begin() + 5 * 512));
        EXPECT_EQ(image_blocks(2000, 7), std::vector<uint8_t>(data.begin() + 5 * 512, data.end()));
        EXPECT_TRUE(board_sdcard_stats().violations.empty()) << board_sdcard_stats().violations.front();
        EXPECT_EQ(board_sdmmc_violation_count(), 0u) << board_sdmmc_last_violation();
    }
}

// Unaligned transfers longer than the bounce buffer: one command per 64 blocks (the
// last one shorter), a single block on its own; every byte lands where it belongs,
// the neighbours of the transfer untouched, both ways.
TEST_F(SdmmcTest, UnalignedTransfersGoInBounceBufferSizedCommands) {
    const struct {
        uint32_t blocks;
        unsigned offset; // of the buffer from a word boundary
        uint64_t singles, multis; // commands of each kind, each way
    } cases[] = {
        {1, 1, 1, 0}, {2, 2, 0, 1}, {64, 3, 0, 1}, {65, 1, 1, 1}, {127, 1, 0, 2}, {150, 2, 0, 3}, {128, 3, 0, 2},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.blocks) + " blocks at +" + std::to_string(c.offset));
        make_image(64ull << 20);
        const auto data = pattern(c.blocks * 512, static_cast<uint8_t>(c.blocks));
        // The blocks just before and just after the transfer, taken from the file, must be
        // unchanged afterwards.
        const auto before = image_blocks(499, 1), after = image_blocks(500 + c.blocks, 1);
        std::vector<uint8_t> read_back;
        uint64_t w1 = 0, wn = 0, r1 = 0, rn = 0;
        const auto commands = [](uint8_t index) { return board_sdcard_stats().by_index[index]; };
        const auto run = hal_run(
            [&] {
                ASSERT_TRUE(kivo_hal_sdmmc_init_card());
                // Room for the 150-block case at an offset of up to 3 bytes.
                alignas(4) static uint8_t storage[150 * 512 + 4];
                std::memcpy(storage + c.offset, data.data(), data.size());
                uint64_t a1 = commands(24), an = commands(25);
                ASSERT_TRUE(kivo_hal_sdmmc_write_blocks(storage + c.offset, 500, c.blocks, 10000));
                w1 = commands(24) - a1;
                wn = commands(25) - an;
                // Filling with 0xEE before the read lets the byte just past the transfer show
                // whether the read overran.
                std::memset(storage, 0xEE, sizeof(storage));
                a1 = commands(17);
                an = commands(18);
                ASSERT_TRUE(kivo_hal_sdmmc_read_blocks(storage + c.offset, 500, c.blocks, 10000));
                r1 = commands(17) - a1;
                rn = commands(18) - an;
                read_back.assign(storage + c.offset, storage + c.offset + data.size());
                // Still inside `storage`, since the offset is at most 3 and the transfer at most
                // 150 blocks.
                EXPECT_EQ(storage[c.offset + data.size()], 0xEE) << "read past the end of the buffer";
                EXPECT_TRUE(kivo_hal_sd_alive());
            },
            full());
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(image_blocks(500, c.blocks), data);
        EXPECT_EQ(read_back, data);
        EXPECT_EQ(image_blocks(499, 1), before);
        EXPECT_EQ(image_blocks(500 + c.blocks, 1), after);
        EXPECT_EQ(w1, c.singles);
        EXPECT_EQ(wn, c.multis);
        EXPECT_EQ(r1, c.singles);
        EXPECT_EQ(rn, c.multis);
        EXPECT_TRUE(board_sdcard_stats().violations.empty()) << board_sdcard_stats().violations.front();
        EXPECT_EQ(board_sdmmc_violation_count(), 0u) << board_sdmmc_last_violation();
    }
}

TEST_F(SdmmcTest, EdgesOfTheCard) {
    make_image(64ull << 20);
    hal_run(
        [&] {
            ASSERT_TRUE(kivo_hal_sdmmc_init_card());
            const uint64_t commands = board_sdmmc_command_count();
            alignas(4) uint8_t block[1024];
            // A count of 0 succeeds at any address without sending a command.
            EXPECT_TRUE(kivo_hal_sdmmc_read_blocks(block, 5, 0, 10000));
            EXPECT_TRUE(kivo_hal_sdmmc_write_blocks(block, 5, 0, 10000));
            EXPECT_EQ(board_sdmmc_command_count(), commands) << "0 blocks touch nothing";
            // A 64 MiB card has blocks 0 to 131071: the last block reads, two blocks from there
            // cross the end, and 131072 is one past it.
            EXPECT_TRUE(kivo_hal_sdmmc_read_blocks(block, 131071, 1, 10000));
            EXPECT_FALSE(kivo_hal_sdmmc_read_blocks(block, 131071, 2, 10000));
            EXPECT_FALSE(kivo_hal_sdmmc_write_blocks(block, 131072, 1, 10000));
            // Unlike the failures below, refusing an out-of-range address leaves the card usable.
            EXPECT_TRUE(kivo_hal_sd_alive());
            EXPECT_NE(hal_run_log().find("Address out of range"), std::string::npos);
        },
        full());
}

// Virtual time of transfers: bus time at the negotiated clock and width plus the card's
// access and programming times; writes are slower than reads.
TEST_F(SdmmcTest, TransfersCostTheCardsTime) {
    make_image(64ull << 20);
    uint64_t read_us = 0, write_us = 0, small_write_us = 0;
    hal_run(
        [&] {
            ASSERT_TRUE(kivo_hal_sdmmc_init_card());
            static uint8_t buffer[128 * 512] __attribute__((aligned(4)));
            // The core's cycle counter divided by 160 gives microseconds, i.e. 160 cycles per
            // microsecond.
            const auto now = [] { return static_cast<uint64_t>(kivo_hal_cortex_get_cycle_count()) / 160; };
            uint64_t a = now();
            ASSERT_TRUE(kivo_hal_sdmmc_read_blocks(buffer, 0, 128, 10000));
            read_us = now() - a;
            a = now();
            ASSERT_TRUE(kivo_hal_sdmmc_write_blocks(buffer, 0, 128, 10000));
            write_us = now() - a;
            a = now();
            ASSERT_TRUE(kivo_hal_sdmmc_write_blocks(buffer, 0, 1, 10000));
            small_write_us = now() - a;
        },
        full());
    // 64 KiB at 40 MHz on 4 lines: 128 x 1044 clocks = 3.3 ms, plus 0.25 ms access.
    EXPECT_GE(read_us, 3500u);
    EXPECT_LE(read_us, 4200u);
    // Plus 40 us programming per block and the 1.2 ms commit.
    EXPECT_GE(write_us, 3300u + 128 * 40 + 1200);
    EXPECT_LE(write_us, 3300u + 128 * 40 + 1200 + 800);
    // One block: its 40 us programming plus the 1.2 ms commit, at least 1240 us and at most 1600
    // us.
    EXPECT_GE(small_write_us, 1200u + 40);
    EXPECT_LE(small_write_us, 1600u);
}

TEST_F(SdmmcTest, FailuresAreReportedAndLeaveTheCardDead) {
    // Timeouts of 1 and 2 ms are far below the transfer time: by the timing test 128 blocks take
    // about 3.5 ms to read, so 256 cannot finish in 1 ms.
    const struct {
        const char* name;
        bool write_protect;
        int answers; // commands the card answers after start-up (-1: all)
        bool write;
        uint32_t count;
        uint32_t timeout_ms;
        const char* log;
    } cases[] = {
        {"write protected", true, -1, true, 4, 10000, "sdmmc_write_blocks_dma failed with error 0x00000400"},
        {"write protected (call)", true, -1, true, 1, 10000,
         "sdmmc_write_blocks_dma call failed for 1 blocks at 0x00000010"},
        {"silent card, read", false, 0, false, 4, 10000,
         "SDMMC_CmdReadSingle/MultiBlock failed with error 0x00000004"},
        {"silent card, read (call)", false, 0, false, 4, 10000,
         "sdmmc_read_blocks_dma call failed for 4 blocks at 0x00000010"},
        {"silent card, write", false, 0, true, 2, 10000, "sdmmc_write_blocks_dma failed with error 0x00000004"},
        {"completion too late", false, -1, false, 256, 1, "DMA operation timeout for 256 blocks at 0x00000010"},
        {"completion too late, write", false, -1, true, 64, 2, "DMA operation timeout for 64 blocks at 0x00000010"},
        // The card takes the read, sends the data and dies before the stop command.
        {"card dies before CMD12", false, 1, false, 4, 10000, "DMA operation error 0x00000004 for 4 blocks at 0x00000010"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_image(64ull << 20);
        board_sdcard_settings().write_protect = c.write_protect;
        bool result = true;
        bool alive = true;
        const auto run = hal_run(
            [&] {
                ASSERT_TRUE(kivo_hal_sdmmc_init_card());
                // Set only after init, so start-up completes; 0 silences the card for every later
                // command, 1 lets it answer just the read command.
                if(c.answers >= 0) board_sdcard_set_answer_limit(uint64_t(c.answers));
                // 128 KiB, enough for the largest case; static keeps it off the Test thread's
                // stack.
                static uint8_t buffer[256 * 512] __attribute__((aligned(4)));
                result = c.write ? kivo_hal_sdmmc_write_blocks(buffer, 16, c.count, c.timeout_ms)
                                 : kivo_hal_sdmmc_read_blocks(buffer, 16, c.count, c.timeout_ms);
                alive = kivo_hal_sd_alive();
            },
            full());
        ASSERT_EQ(run.status, 0);
        EXPECT_FALSE(result);
        // Every case must both fail the call and leave the card marked dead.
        EXPECT_FALSE(alive);
        // Every case transfers at block 16, which the log prints as 0x00000010.
        EXPECT_NE(run.log.find(c.log), std::string::npos) << run.log;
    }
}

TEST_F(SdmmcTest, DataErrorsOfTheTransferAreReportedWithTheirBits) {
    make_image(64ull << 20);
    bool result = true;
    const auto run = hal_run(
        [&] {
            ASSERT_TRUE(kivo_hal_sdmmc_init_card());
            // The host forgets the bus width: the card's 4-bit data fails its CRC.
            sdmmc_ll_set_clock(sdmmc_ll_clock() & ~BOARD_SDMMC_CLKCR_WIDBUS_MASK);
            alignas(4) static uint8_t buffer[4 * 512];
            result = kivo_hal_sdmmc_read_blocks(buffer, 0, 4, 10000);
        },
        full());
    EXPECT_FALSE(result);
    // Error bit 0x00000002 for 4 blocks at block 0.
    EXPECT_NE(run.log.find("DMA operation error 0x00000002 for 4 blocks at 0x00000000"), std::string::npos) << run.log;
}

TEST_F(SdmmcTest, NoCardInTheSlot) {
    bool ok = true;
    // No image is made, so the slot is as empty as SetUp's reset leaves it.
    const auto run = hal_run([&] { ok = kivo_hal_sdmmc_init_card(); }, full());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(kivo_hal_sd_alive());
    // The log must show MMC power-on failing, the fallback to SD, and SD power-on failing as well.
    for(const char* line : {"sdmmc_mmc_power_on failed with error 0x10000000", "MMC init failed, trying SD card",
                            "sdmmc_power_on failed with error 0x10000000", "sdmmc_init_card failed",
                            "SD card init failed"})
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
}

TEST_F(SdmmcTest, WriteProtectedCardStillReads) {
    make_image(64ull << 20);
    board_sdcard_settings().write_protect = true;
    hal_run(
        [&] {
            ASSERT_TRUE(kivo_hal_sdmmc_init_card());
            // The card's write protection shows in the CSD's temporary write-protect bit, yet
            // reads still succeed.
            EXPECT_EQ(sdmmc.csd.temp_wr_protect, 1);
            alignas(4) uint8_t block[512];
            EXPECT_TRUE(kivo_hal_sdmmc_read_blocks(block, 0, 1, 10000));
        },
        full());
}

// --- The models refuse what a card and the controller would refuse ---------------

// Brings the controller up at 400 kHz, 1 bit, as the driver's low-speed start does.
void raw_power_up(uint32_t divider = 200) {
    // Hardware flow control stays on so the FIFO does not overrun at this speed.
    sdmmc_ll_set_clock(divider | BOARD_SDMMC_CLKCR_HWFC_EN);
    sdmmc_ll_power_on();
    // At 400 kHz the 74 clocks a card needs before its first command take 185 us; 200 us covers
    // them.
    kivo_delay_us(200);
}

// A card in the transfer state through the raw command layer (SD, 1-bit, 400 kHz).
void raw_select_sd() {
    raw_power_up();
    sdmmc_ll_cmd_go_idle();
    // CMD8 with 0x1AA is the standard voltage check with its echo pattern.
    ASSERT_EQ(sdmmc_ll_command(8, 0x1AA, SdmmcResponseShort, false), 0u);
    uint32_t ocr = 0;
    // ACMD41 repeats until OCR bit 31 (power-up done) sets; the argument has bit 30 (HCS) set, and
    // the loop has no bound of its own.
    while(!(ocr & 0x80000000u)) {
        ASSERT_EQ(sdmmc_ll_cmd_app(0), 0u);
        ASSERT_EQ(sdmmc_ll_command(41, 0xC1100000u, SdmmcResponseShortNoCrc, false), 0u);
        ocr = sdmmc_ll_response(0);
    }
    ASSERT_EQ(sdmmc_ll_command(2, 0, SdmmcResponseLong, false), 0u);
    ASSERT_EQ(sdmmc_ll_command(3, 0, SdmmcResponseShort, false), 0u);
    // CMD3's response carries the new RCA in its upper 16 bits; it is stored where the driver
    // keeps it, then the card is selected.
    sdmmc.card_rca = sdmmc_ll_response(0) >> 16;
    ASSERT_EQ(sdmmc_ll_cmd_select(sdmmc.card_rca), 0u);
}

TEST_F(SdmmcTest, ModelsRefuseABrokenHost) {
    const struct {
        const char* name;
        std::function<void()> body;
        const char* card_violation; // substring of the card's complaint (or null)
        const char* host_violation; // substring of the controller's complaint (or null)
    } cases[] = {
        {"identification above 400 kHz",
         [] {
             raw_power_up(2); // 40 MHz
             sdmmc_ll_cmd_go_idle();
             EXPECT_EQ(sdmmc_ll_command(8, 0x1AA, SdmmcResponseShort, false), SDMMC_ERROR_CMD_RSP_TIMEOUT);
         },
         "above the card's 400000 Hz", nullptr},
        {"first command before 74 clocks",
         [] {
             // No wait after power-on, so CMD0 goes out before the 74 clocks have passed.
             sdmmc_ll_set_clock(200 | BOARD_SDMMC_CLKCR_HWFC_EN);
             sdmmc_ll_power_on();
             sdmmc_ll_cmd_go_idle();
         },
         nullptr, "74 clocks"},
        {"command while not powered",
         [] {
             sdmmc_ll_set_clock(200);
             // Without sdmmc_ll_power_on the command times out.
             EXPECT_EQ(sdmmc_ll_cmd_go_idle(), (uint32_t)KivoHalSdErrorTimeout);
         },
         nullptr, "not powered"},
        {"read in the idle state is illegal",
         [] {
             raw_power_up();
             sdmmc_ll_cmd_go_idle();
             EXPECT_EQ(sdmmc_ll_command(17, 0, SdmmcResponseShort, false), SDMMC_ERROR_CMD_RSP_TIMEOUT);
             // Reported with the next answered command.
             EXPECT_EQ(sdmmc_ll_command(8, 0x1AA, SdmmcResponseShort, false), 0u);
             // CMD8's R7 response has no card status, so the illegal-command bit first appears in
             // CMD55's R1.
             EXPECT_EQ(sdmmc_ll_cmd_app(0), (uint32_t)KivoHalSdErrorIllegalCmd);
         },
         nullptr, nullptr},
        {"HC card asked without HCS stays busy",
         [] {
             raw_power_up();
             sdmmc_ll_cmd_go_idle();
             sdmmc_ll_command(8, 0x1AA, SdmmcResponseShort, false);
             // Without bit 30 (HCS) an HC card never reports power-up done, however often it is
             // asked; neither model records a violation for it.
             for(int i = 0; i < 400; i++) {
                 sdmmc_ll_cmd_app(0);
                 sdmmc_ll_command(41, 0x00100000u, SdmmcResponseShortNoCrc, false);
                 EXPECT_FALSE(sdmmc_ll_response(0) & 0x80000000u);
             }
         },
         nullptr, nullptr},
        {"data on 4 lines to a 1-bit card",
         [] {
             raw_select_sd();
             // Only the host moves to 4 lines; the card was never switched, so the data fails its
             // CRC.
             sdmmc_ll_set_clock(200 | BOARD_SDMMC_CLKCR_WIDBUS_4 | BOARD_SDMMC_CLKCR_HWFC_EN);
             uint8_t out[512];
             sdmmc_ll_data_config(512, 512, true, nullptr);
             EXPECT_EQ(sdmmc_ll_command_r1(17, 0, true), 0u);
             EXPECT_EQ(sdmmc_ll_read_fifo(out, 512, 5000, false), (uint32_t)KivoHalSdErrorDataCrcFail);
         },
         "data on 4 lines, card on 1", nullptr},
        {"data block size other than the card's",
         [] {
             raw_select_sd();
             uint8_t out[512];
             // The host expects 256-byte blocks while the card sends 512.
             sdmmc_ll_data_config(512, 256, true, nullptr);
             EXPECT_EQ(sdmmc_ll_command_r1(17, 0, true), 0u);
             EXPECT_EQ(sdmmc_ll_read_fifo(out, 512, 5000, false), (uint32_t)KivoHalSdErrorDataCrcFail);
         },
         "host block size 256", nullptr},
        {"read without CMDTRANS",
         [] {
             raw_select_sd();
             // Passing false leaves CMDTRANS clear, which the controller model records as a
             // violation.
             sdmmc_ll_command_r1(17, 0, false);
         },
         nullptr, "without CMDTRANS"},
        {"FIFO overrun without flow control",
         [] {
             raw_select_sd();
             // Flow control off and nobody draining the FIFO: one 512-byte block on one line at
             // 400 kHz takes about 10 ms, well within the 20 ms wait, so the FIFO overruns.
             sdmmc_ll_set_clock(200);
             sdmmc_ll_data_config(512, 512, true, nullptr);
             EXPECT_EQ(sdmmc_ll_command_r1(17, 0, true), 0u);
             kivo_delay_ms(20);
             EXPECT_TRUE(board_sdmmc_fw_read(BOARD_SDMMC_STAR) & BOARD_SDMMC_STA_RXOVERR);
         },
         nullptr, nullptr},
        {"DMA base off a word",
         [] {
             raw_select_sd();
             alignas(4) static uint8_t buffer[516];
             // A DMA base 2 bytes off a word makes the internal DMA stop with its transfer error
             // flag.
             sdmmc_ll_data_config(512, 512, true, buffer + 2);
             EXPECT_EQ(sdmmc_ll_command_r1(17, 0, true), 0u);
             kivo_delay_ms(5);
             EXPECT_TRUE(board_sdmmc_fw_read(BOARD_SDMMC_STAR) & BOARD_SDMMC_STA_IDMATE);
         },
         nullptr, "not word aligned"},
        {"DDR on a 1-bit bus",
         [] {
             raw_power_up();
             // DDR is set while the width bits say 1 line.
             sdmmc_ll_set_clock(200 | BOARD_SDMMC_CLKCR_DDR);
         },
         nullptr, "DDR needs"},
        {"eMMC switch to DDR before high speed",
         [] {
             // Only with an eMMC; the case's card is set below.
             raw_power_up();
             sdmmc_ll_cmd_go_idle();
             uint32_t ocr = 0;
             while(!(ocr & 0x80000000u)) {
                 // CMD1 repeats until OCR bit 31 (power-up done) sets.
                 ASSERT_EQ(sdmmc_ll_command(1, 0xC0FF8000u, SdmmcResponseShortNoCrc, false), 0u);
                 ocr = sdmmc_ll_response(0);
             }
             ASSERT_EQ(sdmmc_ll_command(2, 0, SdmmcResponseLong, false), 0u);
             // For an MMC the host assigns the RCA, here 2 in CMD3's upper 16 bits.
             ASSERT_EQ(sdmmc_ll_command_r1(3, 2u << 16, false), 0u);
             sdmmc.card_rca = 2;
             ASSERT_EQ(sdmmc_ll_cmd_select(2), 0u);
             // SWITCH in write-byte mode (3) sets EXT_CSD byte 183, the bus width, to 5, a DDR
             // width, with high speed never enabled first.
             EXPECT_EQ(sdmmc_ll_command_r1(6, (3u << 24) | (183u << 16) | (5u << 8), false), 0u);
             uint32_t status = 0;
             // The wait lets the switch finish before the status read shows SWITCH_ERROR.
             kivo_delay_ms(2);
             ASSERT_EQ(sdmmc_ll_cmd_send_status(&status), 0u);
             EXPECT_TRUE(status & SDMMC_R1_SWITCH_ERROR);
         },
         "SWITCH refused", nullptr},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case gets an eMMC only if its name contains "eMMC"; all others get an SDHC.
        make_image(64ull << 20, std::strstr(c.name, "eMMC") ? BoardSdCardKind::Emmc : BoardSdCardKind::SdHc);
        board_card_timing()->power_up_us = 1000;
        const auto run = hal_run(c.body, full());
        ASSERT_EQ(run.status, 0) << run.log;
        const auto& v = board_sdcard_stats().violations;
        // Any of the card's recorded complaints may match, while for the controller only its last
        // one is checked.
        if(c.card_violation) {
            bool found = false;
            for(const auto& text : v) found |= text.find(c.card_violation) != std::string::npos;
            EXPECT_TRUE(found) << (v.empty() ? std::string("no card violation") : v.back());
        }
        if(c.host_violation) {
            EXPECT_NE(std::string(board_sdmmc_last_violation()).find(c.host_violation), std::string::npos)
                << board_sdmmc_last_violation();
        }
    }
}

} // namespace
