// The DfuSe writer against Debian's dfu-util tools: dfu-suffix accepts what it writes,
// and for the same elements it writes what dfuse-pack (with dfu-suffix) writes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "toolbox/stream/memory_stream.h"
#include "toolbox/update_lib/dfu_file.h"
#include "toolbox/update_lib/dfu_writer.h"

namespace fs = std::filesystem;

namespace {

// The vendor, product and device values that dfu-suffix is expected to print back, in that order,
// for a file written with these ids.
constexpr DfuValidationParams device_ids = {0x0483, 0xDF11, 0xFFFF};

// The same seed always gives the same bytes, so a failing comparison can be reproduced. Each byte
// keeps only the low 8 bits of one generator output.
std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(size);
    for(auto& b : data) b = static_cast<uint8_t>(rng());
    return data;
}

// The sink that collects the writer's output: each chunk is appended in the order it arrives.
// Returning true lets the write go on; RefusedSinkStopsTheWrite shows what a false return does.
bool to_vector(const uint8_t* data, size_t size, void* context) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), data, data + size);
    return true;
}

// Writes the targets and also checks that the bytes produced match the size
// dfu_writer_get_file_size predicts for the same targets. EXPECT is used rather than ASSERT, so
// the caller still gets whatever was collected. The target count is passed as a uint8_t.
std::vector<uint8_t> write_dfu(const std::vector<DfuWriterTarget>& targets, const DfuValidationParams& ids) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(dfu_writer_write(&ids, targets.data(), static_cast<uint8_t>(targets.size()), to_vector, &out));
    EXPECT_EQ(out.size(), dfu_writer_get_file_size(targets.data(), static_cast<uint8_t>(targets.size())));
    return out;
}

uint32_t le32(const std::vector<uint8_t>& data, size_t offset) {
    // Little-endian read with no bounds check: offset + 3 must lie inside data. Only the top byte
    // is cast first, because 0x80 or more shifted 24 places as an int would reach the sign bit;
    // the other shifts fit in an int.
    return data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 | uint32_t(data[offset + 3]) << 24;
}

// Each test gets a scratch directory for the files the command-line tools read and write, and it
// is removed again after the test.
class DfuWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent test processes apart. Tests in one process reuse the
        // name, and TearDown empties it between them.
        dir = fs::temp_directory_path() / ("dfu_writer_test_" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes the bytes to a file in the scratch directory and returns its path, ready to pass on a
    // command line.
    std::string save(const std::string& name, const std::vector<uint8_t>& data) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return path;
    }
    // Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
    static std::vector<uint8_t> load(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Runs a shell command with both stdout and stderr sent to out.txt, then loads that text into
    // output. Each call overwrites output, so "<< output" after a check shows the last command's
    // text.
    int run(const std::string& command) {
        const std::string line = command + " >" + (dir / "out.txt").string() + " 2>&1";
        const int status = std::system(line.c_str());
        output.clear();
        const auto bytes = load((dir / "out.txt").string());
        output.assign(bytes.begin(), bytes.end());
        // Gives the exit code, or -1 when the command did not exit normally, for example when it
        // was killed by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir;
    std::string output;
};

TEST_F(DfuWriterTest, AcceptedByDfuSuffix) {
    const auto image = random_bytes(20000, 1);
    const DfuWriterElement element = {0x08000000, image.data(), uint32_t(image.size())};
    // One unnamed-to-the-tool target, alternate setting 0, named "ST..." and holding one element
    // at 0x08000000.
    const auto file = write_dfu({{0, "ST...", &element, 1}}, device_ids);

    // The suffix CRC makes the CRC over the whole file all ones.
    EXPECT_EQ(crc32(0, file.data(), uInt(file.size())), 0xFFFFFFFFu);
    // The 32-bit field at offset 6 of the prefix holds the image size. Here it excludes the
    // 16-byte suffix, so it is the file size minus 16.
    EXPECT_EQ(le32(file, 6), file.size() - 16);

    // ASSERT, so that the text searches below never run on the output of a failed command.
    ASSERT_EQ(run("dfu-suffix -c " + save("ours.dfu", file)), 0) << output;
    EXPECT_NE(output.find("BCD device:\t0xFFFF"), std::string::npos) << output;
    EXPECT_NE(output.find("Product ID:\t0xDF11"), std::string::npos) << output;
    EXPECT_NE(output.find("Vendor ID:\t0x0483"), std::string::npos) << output;
    // 0x011A is not among device_ids: the writer sets it itself.
    EXPECT_NE(output.find("BCD DFU:\t0x011A"), std::string::npos) << output;

    // dfu-suffix does check the CRC: one changed data byte is refused.
    auto damaged = file;
    // Offset 400 lies in the image data: 11 bytes of prefix, 274 of target prefix and 8 of element
    // header end at 293.
    damaged[400] ^= 0x01;
    // The damaged copy must make dfu-suffix exit with a nonzero code.
    EXPECT_NE(run("dfu-suffix -c " + save("damaged.dfu", damaged)), 0) << output;
}

TEST_F(DfuWriterTest, SameBytesAsDfusePack) {
    const auto first = random_bytes(20000, 2);
    const auto second = random_bytes(100, 3);
    const std::string first_path = save("first.bin", first);
    const std::string second_path = save("second.bin", second);
    const std::string packed = (dir / "packed.dfu").string();
    // dfuse-pack puts both binaries as two elements of one target, at the given addresses.
    ASSERT_EQ(run("dfuse-pack -b 0x08000000:" + first_path + " -b 0x08200000:" + second_path + " " + packed), 0)
        << output;
    // Removes the suffix dfuse-pack wrote, so the next call can add one carrying the same ids and
    // DFU version as ours.
    ASSERT_EQ(run("dfu-suffix -D " + packed), 0) << output;
    ASSERT_EQ(run("dfu-suffix -v 0x0483 -p 0xdf11 -d 0xffff -S 0x011a -a " + packed), 0) << output;

    const DfuWriterElement elements[] = {
        {0x08000000, first.data(), uint32_t(first.size())},
        {0x08200000, second.data(), uint32_t(second.size())},
    };
    // dfuse-pack names its target "ST...". Its image size counts the suffix too, where
    // ours is the file size without the suffix; everything else, the CRC aside, is equal.
    auto ours = write_dfu({{0, "ST...", elements, 2}}, device_ids);
    auto theirs = load(packed);
    // Equal sizes are required first, because the erases below cut both files at the same offsets.
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(le32(ours, 6), ours.size() - 16);
    // dfuse-pack's size field counts all bytes of the file, suffix included.
    EXPECT_EQ(le32(theirs, 6), theirs.size());
    // The trailing 4-byte CRCs differ only because the size fields differ, so both are dropped.
    for(auto* file : {&ours, &theirs}) file->erase(file->end() - 4, file->end());
    // Drops the size field at bytes 6 to 9. What is left, including the suffix ids, must match
    // byte for byte.
    for(auto* file : {&ours, &theirs}) file->erase(file->begin() + 6, file->begin() + 10);
    EXPECT_EQ(ours, theirs);
}

TEST_F(DfuWriterTest, SeveralTargetsAndEmptyElements) {
    const auto image = random_bytes(10, 4);
    // An element with no data and zero size: only its 8-byte header is written.
    const DfuWriterElement empty = {0x08002000, nullptr, 0};
    const DfuWriterElement small = {0x08004000, image.data(), 10};
    const auto file = write_dfu({{0, nullptr, &empty, 1}, {1, "second", &small, 1}}, {0x1234, 0x5678, 0x9ABC});

    // Prefix 11, then target prefix 274 plus element header 8 for the empty element, then 274 + 8
    // + 10 bytes of data, then a 16-byte suffix: 601 bytes in all.
    ASSERT_EQ(file.size(), 11u + (274 + 8) + (274 + 8 + 10) + 16);
    EXPECT_EQ(file[10], 2); // targets
    EXPECT_EQ(file[11 + 7], 0); // first target not named
    EXPECT_EQ(le32(file, 11 + 266), 8u); // its size: one element header
    EXPECT_EQ(file[11 + 282 + 6], 1); // alternate setting of the second
    EXPECT_EQ(le32(file, 11 + 282 + 270), 1u); // its element count
    // The all-ones CRC over the whole file holds with several targets too.
    EXPECT_EQ(crc32(0, file.data(), uInt(file.size())), 0xFFFFFFFFu);
    ASSERT_EQ(run("dfu-suffix -c " + save("two.dfu", file)), 0) << output;
    EXPECT_NE(output.find("Vendor ID:\t0x1234"), std::string::npos) << output;
}

TEST_F(DfuWriterTest, RefusedSinkStopsTheWrite) {
    const auto image = random_bytes(100, 5);
    const DfuWriterElement element = {0x08000000, image.data(), 100};
    const DfuWriterTarget target = {0, nullptr, &element, 1};
    size_t calls = 0;
    // The counter lives in the context. The sink accepts calls 1 and 2 and refuses the third.
    auto refuse_third = [](const uint8_t*, size_t, void* context) { return ++*static_cast<size_t*>(context) < 3; };
    EXPECT_FALSE(dfu_writer_write(&device_ids, &target, 1, refuse_third, &calls));
    // Exactly three calls: after the first refusal the writer makes no further call and returns
    // false.
    EXPECT_EQ(calls, 3u);
}

TEST_F(DfuWriterTest, ImageTooLargeForTheFormat) {
    // Two elements of 3 GiB (never read: the size check comes first).
    static const uint8_t byte = 0;
    // Together the elements hold 0x180000000 bytes, more than a 32-bit size field can hold. Their
    // data pointers point at a single byte.
    const DfuWriterElement huge[] = {{0, &byte, 0xC0000000u}, {0, &byte, 0xC0000000u}};
    const DfuWriterTarget target = {0, nullptr, huge, 2};
    // A file size of 0 is how an oversized image is reported.
    EXPECT_EQ(dfu_writer_get_file_size(&target, 1), 0u);
    std::vector<uint8_t> out;
    EXPECT_FALSE(dfu_writer_write(&device_ids, &target, 1, to_vector, &out));
    // No bytes reached the sink before the refusal.
    EXPECT_TRUE(out.empty());
}

} // namespace

// What the writer makes reads back through the image checks and walks straight from
// memory: the CRC holds, the headers give the targets, and the walk hands over every
// element page by page at its address. One changed byte fails the CRC.
TEST_F(DfuWriterTest, WrittenImageReadsBackFromMemory) {
    const auto first = random_bytes(20000, 7);
    const auto second = random_bytes(100, 8);
    // 20000 bytes at 0x08000000 and 100 bytes at 0x08010000, one element per target.
    const DfuWriterElement elements[] = {{0x08000000, first.data(), 20000}, {0x08010000, second.data(), 100}};
    // Both targets use alternate setting 0. Only the first is named, and each takes one element.
    const DfuWriterTarget targets[] = {{0, "Internal Flash", elements, 1}, {0, nullptr, elements + 1, 1}};
    std::vector<uint8_t> file;
    ASSERT_TRUE(dfu_writer_write(&device_ids, targets, 2, to_vector, &file));

    // Static so that the callback, a lambda with no captures, can reach it. It is cleared because
    // it outlives each run of the test.
    static std::vector<std::pair<uint16_t, std::vector<uint8_t>>> pages;
    pages.clear();
    // Only the first callback, the page writer, is set; the other three are null.
    const DfuUpdateTask task = {
        [](uint16_t page, const uint8_t* data, uint16_t length) {
            pages.push_back({page, std::vector<uint8_t>(data, data + length)});
            return true;
        },
        nullptr,
        nullptr,
        nullptr};
    // A view over file's bytes: file must stay alive and unchanged until stream_free.
    Stream* stream = memory_stream_alloc_view(file.data(), file.size());
    EXPECT_TRUE(dfu_stream_validate_crc(stream, nullptr, nullptr));
    // validate_headers returns the number of targets found, and that count is handed to the next
    // two calls.
    EXPECT_EQ(dfu_stream_validate_headers(stream, &device_ids), 2);
    EXPECT_TRUE(dfu_stream_validate_elements(stream, 2));
    EXPECT_TRUE(dfu_stream_process_targets(&task, stream, 2));
    stream_free(stream);
    // Pages are 8 KiB, numbered from 0x08000000. The 20000 bytes fill page 0 (0 to 8191) and page
    // 1 (8192 to 16383). Page 2 takes the last 3616 bytes from offset 16384. 0x08010000 is 65536
    // bytes in, which is page 8.
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[0].first, 0);
    EXPECT_EQ(pages[1].first, 1);
    EXPECT_EQ(pages[2].first, 2);
    EXPECT_EQ(pages[2].second, std::vector<uint8_t>(first.begin() + 16384, first.end()));
    EXPECT_EQ(pages[3].first, 8);
    EXPECT_EQ(pages[3].second, second);

    // Flips a bit in the first byte, in a target prefix (offset 300) and in the last byte, which
    // is part of the suffix CRC itself.
    for(size_t at : {size_t(0), size_t(300), file.size() - 1}) {
        std::vector<uint8_t> changed = file;
        changed[at] ^= 0x20;
        Stream* damaged = memory_stream_alloc_view(changed.data(), changed.size());
        EXPECT_FALSE(dfu_stream_validate_crc(damaged, nullptr, nullptr)) << at;
        stream_free(damaged);
    }
}
