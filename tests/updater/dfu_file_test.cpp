// The DfuSe reader on the simulated device: header checks, the CRC pass, and the walk
// over targets and elements as the callbacks see it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fixture.h"
#include "kivo/core/record.h"
#include "services/storage/storage.h"
#include "toolbox/update_lib/dfu_file.h"

namespace updater_test {
namespace {

// The flash starts at base and is split into 8192-byte pages, 512 of them (see flash_end below);
// device_ids are the identifiers the reader matches the suffix against.
constexpr uint32_t base = 0x08000000;
constexpr uint32_t page = 8192;
constexpr DfuValidationParams device_ids = {0x0483, 0xDF11, 0xFFFF};
constexpr const char* dfu_path = "/ext/fw.dfu";

// What the walk handed over. The page callback has no context, hence one recorder.
struct Chunk {
    uint16_t page;
    Bytes data;
};
struct Walk {
    std::vector<Chunk> chunks;
    std::vector<int> progress;
    std::vector<size_t> addresses_checked;
    // The default SIZE_MAX makes check_address accept every address from base upward.
    size_t reject_from = SIZE_MAX; // addresses at or above are rejected
    // Set to make record_chunk report failure after recording the page, so the walk's stop path
    // can be tested.
    bool refuse_pages = false;
};
// Points at the current fixture's record; SetUp sets it before any callback can run.
Walk* walk;

bool record_chunk(uint16_t page_index, const uint8_t* data, uint16_t length) {
    // The chunk is recorded before the result is returned, so a refused page still shows up in
    // chunks.
    walk->chunks.push_back({page_index, Bytes(data, data + length)});
    return !walk->refuse_pages;
}
void record_progress(uint8_t progress, void*) {
    walk->progress.push_back(progress);
}
bool check_address(size_t address) {
    walk->addresses_checked.push_back(address);
    // Every queried address is logged, then accepted only within [base, reject_from).
    return address >= base && address < walk->reject_from;
}

class DfuFileTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        walk = &recorded;
    }

    // Opens the card's DFU file and runs `body` with it.
    void with_file(const std::function<void(File*)>& body) {
        // The ASSERT inside the lambda returns only from the lambda; the outer check that the run
        // ended with body_done_status shows the body returned rather than the device restarting.
        ASSERT_EQ(run([&] {
                      Storage* storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
                      File* file = storage_file_alloc(storage);
                      ASSERT_TRUE(storage_file_open(file, dfu_path, FSAM_READ, FSOM_OPEN_EXISTING));
                      body(file);
                      storage_file_free(file);
                      kivo_record_close(RECORD_STORAGE);
                  }),
                  body_done_status);
    }

    uint8_t headers(const Bytes& dfu) {
        put(dfu_path, dfu);
        // Preset to a value the reader does not return here, so a body that never ran stands out
        // from a rejection (0).
        uint8_t targets = 0xEE;
        with_file([&](File* file) { targets = dfu_file_validate_headers(file, &device_ids); });
        return targets;
    }

    // Walks the file; returns the walk's result.
    bool process(const Bytes& dfu, bool with_address_check = true) {
        put(dfu_path, dfu);
        bool result = false;
        with_file([&](File* file) {
            // Header validation runs first and its target count tells the walk how many targets to
            // process.
            const uint8_t targets = dfu_file_validate_headers(file, &device_ids);
            ASSERT_GT(targets, 0);
            const DfuUpdateTask task = {
                record_chunk, record_progress, with_address_check ? check_address : nullptr, nullptr};
            result = dfu_file_process_targets(&task, file, targets);
        });
        return result;
    }

    Walk recorded;
};

TEST_F(DfuFileTest, HeaderChecks) {
    const Bytes good = make_dfu_with_dfu_util(root, {{base, random_bytes(100, 1)}});
    EXPECT_EQ(headers(good), 1);
    // dfuse-pack's image size is the whole file; the project's writer leaves out the suffix.
    ASSERT_EQ(good[6] | good[7] << 8 | good[8] << 16, int(good.size()));
    const Bytes ours = make_dfu({{base, random_bytes(100, 1)}});
    EXPECT_EQ(headers(ours), 1);
    Bytes ours_off = ours;
    // The project's file is accepted with its own size, so one more makes it no longer match.
    ours_off[6]++;
    EXPECT_EQ(headers(ours_off), 0);

    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    // Suffix fields are located from the end: length byte at size-5, bcdDFU low byte at size-10,
    // vendor at size-12, product at size-14, device at size-16; each case changes one byte and
    // must be rejected.
    auto from_end = [&](size_t n) { return good.size() - n; };
    const Case cases[] = {
        {"signature", 0, 'd'},
        {"prefix version", 5, 2},
        {"image size one above the file size", 6, static_cast<uint8_t>(good[6] + 1)},
        {"image size one below the file size", 6, static_cast<uint8_t>(good[6] - 1)},
        {"image size 15 below the file size", 6, static_cast<uint8_t>(good[6] - 15)},
        {"suffix length 15", from_end(5), 15},
        {"bcdDFU 0x0100", from_end(10), 0x00},
        {"vendor 0x0484", from_end(12), 0x84},
        {"product", from_end(14), 0x12},
        {"device", from_end(16), 0x00},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        bad[c.offset] = c.value;
        EXPECT_EQ(headers(bad), 0);
    }
    // 20 bytes cannot hold the 11-byte prefix plus the 16-byte suffix.
    EXPECT_EQ(headers(Bytes(good.begin(), good.begin() + 20)), 0); // shorter than prefix and suffix
}

TEST_F(DfuFileTest, CrcCoversEveryByte) {
    const Bytes good = make_dfu_with_dfu_util(root, {{base, random_bytes(3000, 2)}});
    put(dfu_path, good);
    bool ok = false;
    with_file([&](File* file) { ok = dfu_file_validate_crc(file, record_progress, nullptr); });
    EXPECT_TRUE(ok);
    // Reported every 512 bytes read, so a partial last piece never shows 100.
    EXPECT_EQ(recorded.progress.front(), 512 * 100 / int(good.size()));
    EXPECT_LT(recorded.progress.back(), 100);

    // One flipped bit at the start, in the middle, in the suffix length byte and in the stored CRC
    // itself must each fail; a null progress callback is accepted.
    for(size_t offset : {size_t(0), size_t(300), good.size() / 2, good.size() - 5, good.size() - 1}) {
        SCOPED_TRACE(offset);
        Bytes bad = good;
        bad[offset] ^= 0x10;
        put(dfu_path, bad);
        with_file([&](File* file) { ok = dfu_file_validate_crc(file, nullptr, nullptr); });
        EXPECT_FALSE(ok);
    }
}

TEST_F(DfuFileTest, ElementIsHandedOverPageByPage) {
    const Bytes data = random_bytes(20000, 3);
    // 20000 bytes from page 1 give pages 1, 2 and 3 with 8192, 8192 and 3616 bytes.
    ASSERT_TRUE(process(make_dfu_with_dfu_util(root, {{base + page, data}})));
    ASSERT_EQ(recorded.chunks.size(), 3u);
    EXPECT_EQ(recorded.chunks[0].page, 1);
    EXPECT_EQ(recorded.chunks[1].page, 2);
    EXPECT_EQ(recorded.chunks[2].page, 3);
    EXPECT_EQ(recorded.chunks[0].data, Bytes(data.begin(), data.begin() + 8192));
    EXPECT_EQ(recorded.chunks[1].data, Bytes(data.begin() + 8192, data.begin() + 16384));
    EXPECT_EQ(recorded.chunks[2].data, Bytes(data.begin() + 16384, data.end()));
    // Progress starts at 0 and follows each page: 8192*100/20000 = 40, 16384*100/20000 = 81, then
    // 100.
    EXPECT_EQ(recorded.progress, std::vector<int>({0, 40, 81, 100}));
}

TEST_F(DfuFileTest, SeveralElementsAndTheSecondBank) {
    // Page 300 lies in the second bank: its index must reach the callback unwrapped.
    const Bytes first = random_bytes(100, 4), second = random_bytes(8192, 5), third = random_bytes(10, 6);
    // 100 and 10 bytes each fit one chunk and the middle element is exactly one page, hence three
    // chunks; page 511 is the last page of the flash.
    ASSERT_TRUE(process(make_dfu_with_dfu_util(
        root, {{base, first}, {base + 300 * page, second}, {base + 511 * page, third}})));
    ASSERT_EQ(recorded.chunks.size(), 3u);
    EXPECT_EQ(recorded.chunks[0].page, 0);
    EXPECT_EQ(recorded.chunks[1].page, 300);
    EXPECT_EQ(recorded.chunks[1].data, second);
    EXPECT_EQ(recorded.chunks[2].page, 511);
    EXPECT_EQ(recorded.chunks[2].data, third);
}

TEST_F(DfuFileTest, MisalignedElementFailsTheWalk) {
    EXPECT_FALSE(process(make_dfu(
        {{base + 4096, random_bytes(100, 7)}, {base + page, random_bytes(100, 8)}})));
    EXPECT_TRUE(recorded.chunks.empty()); // nothing handed over, and the walk stopped
}

TEST_F(DfuFileTest, RejectedElementIsSkipped) {
    // The first element ends past the accepted range; the walk skips it and goes on.
    recorded.reject_from = base + 4 * page;
    const Bytes kept = random_bytes(500, 9);
    ASSERT_TRUE(process(make_dfu({{base + 2 * page, random_bytes(3 * page, 10)}, {base + page, kept}})));
    ASSERT_EQ(recorded.chunks.size(), 1u);
    EXPECT_EQ(recorded.chunks[0].page, 1);
    EXPECT_EQ(recorded.chunks[0].data, kept);
    // Progress restarts for each element, and the skipped element still reports 0 and 100.
    EXPECT_EQ(recorded.progress, std::vector<int>({0, 100, 0, 100}));
    EXPECT_TRUE(log_has("Update task address callback failed for element at 0x08004000, size 24576, skipping"))
        << log;
}

TEST_F(DfuFileTest, ElementEndingAtTheEndOfTheRangeIsTaken) {
    // The last byte is checked, not the first address after the element.
    recorded.reject_from = base + 4 * page;
    const Bytes data = random_bytes(2 * page, 11);
    ASSERT_TRUE(process(make_dfu({{base + 2 * page, data}})));
    ASSERT_EQ(recorded.chunks.size(), 2u);
    // Exactly two queries: the first address, and the last byte, which lies just below
    // reject_from, so the element is taken.
    EXPECT_EQ(recorded.addresses_checked, std::vector<size_t>({base + 2 * page, base + 4 * page - 1}));
}

TEST_F(DfuFileTest, RefusedPageFailsTheWalk) {
    recorded.refuse_pages = true;
    EXPECT_FALSE(process(make_dfu({{base, random_bytes(2 * page, 12)}})));
    // The first page is refused, so the second is never handed over.
    EXPECT_EQ(recorded.chunks.size(), 1u);
}

TEST_F(DfuFileTest, FileEndingEarly) {
    // Two targets promised, one present: the walk ends after it with success.
    Bytes dfu = make_dfu({{base, random_bytes(100, 13)}});
    // Byte 10 of the prefix is the target count; the CRC is recomputed so that the count is the
    // only inconsistency.
    dfu[10] = 2;
    fix_dfu_crc(dfu);
    EXPECT_TRUE(process(dfu));
    EXPECT_EQ(recorded.chunks.size(), 1u);

    // An element longer than the image, whether it reaches past the file or only into
    // the suffix: the walk fails before handing anything over (the suffix is no flash
    // content).
    for(uint32_t extra : {65536u, 16u, 1u}) {
        SCOPED_TRACE(extra);
        recorded = {};
        dfu = make_dfu({{base, random_bytes(3 * page, 14)}});
        // The element size follows the 11-byte prefix, the 274-byte target prefix and the 4-byte
        // element address, stored least significant first; 65536 extra runs past the file, 16
        // reaches exactly to its end through the suffix and 1 ends inside the suffix.
        const size_t element_size_offset = 11 + 274 + 4;
        const uint32_t size = 3 * page + extra;
        for(int i = 0; i < 4; i++) dfu[element_size_offset + i] = static_cast<uint8_t>(size >> (8 * i));
        fix_dfu_crc(dfu);
        EXPECT_FALSE(process(dfu));
        EXPECT_TRUE(recorded.chunks.empty());
    }
}

TEST_F(DfuFileTest, ElementOutsideTheFlashIsSkippedWhateverItsAlignment) {
    // Option bytes (0x1FFF7800 is not on an 8 KiB page) in a second target, beyond
    // the accepted range.
    recorded.reject_from = base + 512 * page;
    const Bytes kept = random_bytes(300, 16);
    // The third field puts the option bytes in target 1; reject_from at the end of the flash makes
    // the address check refuse them.
    ASSERT_TRUE(process(make_dfu_with_dfu_util(root, {{base, kept}, {0x1FFF7800, random_bytes(40, 17), 1}})));
    ASSERT_EQ(recorded.chunks.size(), 1u);
    EXPECT_EQ(recorded.chunks[0].data, kept);
    EXPECT_TRUE(log_has("Update task address callback failed for element at 0x1FFF7800, size 40, skipping")) << log;
}

TEST_F(DfuFileTest, WildcardIdentifiersInTheSuffix) {
    struct Case {
        uint16_t vendor, product, device;
        uint8_t targets;
    };
    // A field is accepted when it matches the expected value or is 0xFFFF in the file; a concrete
    // device value of 0x0200 is refused even though the expected device is 0xFFFF.
    const Case cases[] = {
        {0xFFFF, 0xDF11, 0xFFFF, 1},
        {0x0483, 0xFFFF, 0xFFFF, 1},
        {0xFFFF, 0xFFFF, 0xFFFF, 1},
        {0x0484, 0xFFFF, 0xFFFF, 0}, // a wildcard does not excuse another field
        {0xFFFF, 0xDF12, 0xFFFF, 0},
        {0xFFFF, 0xFFFF, 0x0200, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << " " << c.product << " " << c.device);
        EXPECT_EQ(headers(make_dfu_with_dfu_util(root, {{base, random_bytes(100, 18)}}, c.vendor, c.product, c.device)),
                  c.targets);
    }
}

// The check before writing, element by element; each refusal names its reason.
TEST_F(DfuFileTest, ElementsAreCheckedBeforeAnythingIsWritten) {
    // 512 pages of 8192 bytes end the flash at 0x08400000, so flash_end - page is 0x083FE000 and
    // base + 100 is 0x08000064, as in the messages below.
    constexpr uint32_t flash_end = base + 512 * page;
    struct Case {
        const char* what;
        std::vector<DfuElementSpec> elements;
        const char* refusal; // null: accepted
    };
    // Elements wholly outside the flash are let through here, but alignment is checked even for an
    // empty element, and "earlier" means earlier in the file: the element at base + 2 pages is
    // listed before the one at base + page whose 8193 bytes spill into page 2.
    const Case cases[] = {
        {"first and last page of the flash", {{base, random_bytes(page, 1)}, {flash_end - page, random_bytes(page, 2)}},
         nullptr},
        {"neighbouring pages", {{base, random_bytes(page, 3)}, {base + page, random_bytes(page, 4)}}, nullptr},
        {"elements outside the flash beside one inside",
         {{base - page, random_bytes(10, 5)}, {flash_end, random_bytes(10, 6)}, {base + 4 * page, random_bytes(10, 7)}},
         nullptr},
        {"an empty element inside besides one with data", {{base, {}}, {base + page, random_bytes(10, 8)}}, nullptr},
        {"one byte past the end of the flash", {{flash_end - page, random_bytes(page + 1, 9)}},
         "Element at 0x083FE000, size 8193 does not fit in the flash"},
        {"off a page", {{base + 16, random_bytes(10, 10)}}, "Element at 0x08000010 is not at the start of a flash page"},
        {"an empty element off a page", {{base + page, random_bytes(10, 11)}, {base + 100, {}}},
         "Element at 0x08000064 is not at the start of a flash page"},
        {"only empty elements", {{base, {}}}, "No element of the image lies in the flash"},
        {"an element ending on the page another starts",
         {{base + 2 * page, random_bytes(10, 12)}, {base + page, random_bytes(page + 1, 13)}},
         "Element at 0x08002000, size 8193 shares a flash page with an earlier element"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(dfu_path, make_dfu(c.elements));
        bool accepted = false;
        with_file([&](File* file) {
            const uint8_t targets = dfu_file_validate_headers(file, &device_ids);
            ASSERT_EQ(targets, 1);
            accepted = dfu_file_validate_elements(file, targets);
        });
        // The log is printed on a mismatch so the refusal reason, or its absence, can be seen.
        EXPECT_EQ(accepted, c.refusal == nullptr) << log;
        if(c.refusal) {
            EXPECT_TRUE(log_has(c.refusal)) << log;
        }
    }
}

TEST_F(DfuFileTest, ElementOutsideTheFlashWithoutAddressCheckFails) {
    // With no address callback an element below the flash fails the walk outright instead of being
    // skipped.
    EXPECT_FALSE(process(make_dfu({{base - page, random_bytes(100, 15)}}), false));
    EXPECT_TRUE(recorded.chunks.empty());
}

} // namespace
} // namespace updater_test
