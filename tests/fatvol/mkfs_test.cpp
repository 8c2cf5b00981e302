// Making file systems: the FAT type follows the volume's size, exFAT on request;
// every fresh volume (and one with a label) passes fsck and is read by mtools. Card
// images that are damaged or hostile never crash, hang or exhaust the library.
#include <cstring>
#include <random>

#include "fatvol_fixture.h"

using namespace fatvol_test;

namespace {

struct MkfsCase {
    const char* name;
    uint64_t bytes;
    FatVolFormatKind kind;
    FatVolType type;
    const char* label;
    const char* label_read; // what the volume answers afterwards
};

const MkfsCase kMkfsCases[] = {
    {"fat12_1m", 1u << 20, FatVolFormatAny, FatVolTypeFat12, "small", "SMALL"},
    {"fat16_8m", 8u << 20, FatVolFormatAny, FatVolTypeFat16, "Pendrix SD", "PENDRIX SD"},
    {"fat16_300m", 300u << 20, FatVolFormatAny, FatVolTypeFat16, "", ""},
    {"fat32_600m", 600u << 20, FatVolFormatAny, FatVolTypeFat32, "Pendrix SD", "PENDRIX SD"},
    {"exfat_8m", 8u << 20, FatVolFormatExfat, FatVolTypeExfat, "Pendrix SD", "Pendrix SD"},
    {"exfat_600m", 600u << 20, FatVolFormatExfat, FatVolTypeExfat, "Ünïcödé", "Ünïcödé"},
};

class Mkfs : public ::testing::TestWithParam<MkfsCase> {};

TEST_P(Mkfs, MakesACleanVolumeOfTheRightType) {
    const MkfsCase& c = GetParam();
    const bool fat = c.type != FatVolTypeExfat;
    require_tool(fat ? "fsck.fat" : "fsck.exfat");
    require_tool("mcopy");
    TempDir dir;
    std::string path = dir.str() + "/vol.img";
    Image img;
    img.create(path, c.bytes);
    ASSERT_EQ(fatvol_mkfs(img.device(), 0, c.kind), FatVolOk);
    ASSERT_EQ(img.mount(), FatVolOk);
    EXPECT_EQ(fatvol_type(img.volume), c.type);
    uint32_t free_clusters = 0;
    ASSERT_EQ(fatvol_free_clusters(img.volume, &free_clusters), FatVolOk);
    // Everything is free but the root directory (and on exFAT the bitmap and the
    // 5836-byte standard up-case table).
    const uint32_t cluster_bytes = fatvol_sectors_per_cluster(img.volume) * 512u;
    const uint32_t bitmap = (fatvol_cluster_count(img.volume) / 8 + cluster_bytes) / cluster_bytes;
    const uint32_t table = (5836 + cluster_bytes - 1) / cluster_bytes;
    EXPECT_LE(fatvol_cluster_count(img.volume) - free_clusters, fat ? 1u : 1u + bitmap + table);
    if(*c.label) {
        ASSERT_EQ(fatvol_label_set(img.volume, c.label), FatVolOk);
    }
    Bytes data = pattern(123457, 5);
    ASSERT_EQ(put(img.volume, "/Some File.bin", data), FatVolOk);
    char label[64];
    ASSERT_EQ(fatvol_label_get(img.volume, label, sizeof(label)), FatVolOk);
    EXPECT_STREQ(label, c.label_read);
    img.close();
    ShellResult fsck = shell(std::string(fat ? "fsck.fat" : "fsck.exfat") + " -n '" + path + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    if(fat) {
        std::string out = dir.str() + "/out.bin";
        ShellResult r = shell("MTOOLS_SKIP_CHECK=1 mcopy -i '" + path + "' '::/Some File.bin' '" + out + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_host_file(out), data);
        if(*c.label) {
            ShellResult l = shell("MTOOLS_SKIP_CHECK=1 mlabel -i '" + path + "' -s ::");
            EXPECT_NE(l.output.find(c.label_read), std::string::npos) << l.output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Mkfs, ::testing::ValuesIn(kMkfsCases),
    [](const ::testing::TestParamInfo<MkfsCase>& info) { return std::string(info.param.name); });

TEST(MkfsLimits, RefusesWhatCannotHoldAVolume) {
    TempDir dir;
    Image img;
    img.create(dir.str() + "/tiny.img", 32 * 512);
    EXPECT_EQ(fatvol_mkfs(img.device(), 0, FatVolFormatAny), FatVolMkfsAborted);
    EXPECT_EQ(fatvol_mkfs(img.device(), 0, FatVolFormatExfat), FatVolMkfsAborted);
    // No partition table: a partition cannot be formatted or mounted.
    EXPECT_EQ(fatvol_mkfs(img.device(), 1, FatVolFormatAny), FatVolNoFilesystem);
    EXPECT_EQ(img.mount(1), FatVolNoFilesystem);
    EXPECT_EQ(img.mount(0), FatVolNoFilesystem);
}

// A card of other sizes: heads by the sector count, sizes in whole cylinders, and a
// request larger than the card takes what is left.
TEST(Fdisk, LaysPartitionsInCylinders) {
    struct Case {
        uint32_t sectors;
        uint32_t heads;
    } cases[] = {{1000000, 16}, {2000000, 32}, {8000000, 128}, {15523840, 255}};
    TempDir dir;
    for(const Case& c : cases) {
        Image img;
        img.create(dir.str() + "/card.img", uint64_t(c.sectors) * 512);
        const uint32_t sizes[2] = {524288, c.sectors}; // the second asks for too much
        ASSERT_EQ(fatvol_fdisk(img.device(), sizes, 2), FatVolOk);
        uint8_t mbr[512];
        ASSERT_EQ(img.device()->api->read(img.device(), mbr, 0, 1), FatVolBlockOk);
        uint32_t cylinder = 63 * c.heads;
        uint32_t start1, size1, start2, size2;
        memcpy(&start1, mbr + 446 + 8, 4);
        memcpy(&size1, mbr + 446 + 12, 4);
        memcpy(&start2, mbr + 462 + 8, 4);
        memcpy(&size2, mbr + 462 + 12, 4);
        EXPECT_EQ(start1, 63u) << c.sectors;
        EXPECT_EQ(start1 + size1, 524288 / cylinder * cylinder) << c.sectors;
        EXPECT_EQ(start2, start1 + size1) << c.sectors;
        EXPECT_EQ(start2 % cylinder, 0u) << c.sectors;
        EXPECT_EQ(size2 % cylinder, 0u) << c.sectors;
        EXPECT_LE(start2 + size2, c.sectors) << c.sectors;
        EXPECT_GT(start2 + size2 + cylinder, c.sectors) << c.sectors;
        // The head count shows in the CHS end address of partition 1.
        EXPECT_EQ(mbr[446 + 5] + 1u, c.heads > 254 ? 255u : c.heads) << c.sectors;
    }
}

// Damaged volumes: random bytes of the metadata (boot sector, FAT, directories)
// overwritten, then everything the device would do to a card. Any result is fine;
// a crash, a hang or a heap overrun is not (the sanitizer build checks the last).
TEST(Robustness, DamagedVolumesAreHandledSafely) {
    struct Kind {
        FatVolFormatKind kind;
        uint64_t bytes;
    } kinds[] = {{FatVolFormatAny, 2u << 20}, {FatVolFormatAny, 16u << 20}, {FatVolFormatExfat, 8u << 20}};
    TempDir dir;
    std::mt19937 rng(1234);
    for(const Kind& k : kinds) {
        std::string base = dir.str() + "/base.img";
        {
            Image img;
            img.create(base, k.bytes);
            ASSERT_EQ(fatvol_mkfs(img.device(), 0, k.kind), FatVolOk);
            ASSERT_EQ(img.mount(), FatVolOk);
            ASSERT_EQ(fatvol_mkdir(img.volume, "/dir"), FatVolOk);
            for(int i = 0; i < 20; i++) {
                ASSERT_EQ(put(img.volume, "/dir/a file with a long name " + std::to_string(i), pattern(i * 700, i)), FatVolOk);
            }
            ASSERT_EQ(put(img.volume, "/big", pattern(100000, 99)), FatVolOk);
        }
        Bytes clean = read_host_file(base);
        for(int round = 0; round < 60; round++) {
            Bytes damaged = clean;
            // Damage within the first 300 KiB, where every layout keeps its metadata.
            int hits = 1 + static_cast<int>(rng() % 40);
            for(int h = 0; h < hits; h++) {
                size_t at = rng() % (300 * 1024);
                damaged[at] = static_cast<uint8_t>(rng());
            }
            write_host_file(base, damaged);
            Image img;
            img.open(base);
            if(img.mount() != FatVolOk) continue;
            uint32_t free_clusters;
            fatvol_free_clusters(img.volume, &free_clusters);
            char label[64];
            fatvol_label_get(img.volume, label, sizeof(label));
            for(const std::string& d : {std::string("/"), std::string("/dir")}) {
                for(const std::string& name : list(img.volume, d)) {
                    Bytes data;
                    get(img.volume, (d == "/" ? "" : d) + "/" + name, &data);
                }
            }
            put(img.volume, "/dir/new file", pattern(5000, round));
            fatvol_unlink(img.volume, "/big");
            fatvol_unlink(img.volume, "/dir/a file with a long name 3");
            fatvol_mkdir(img.volume, "/dir/sub");
            fatvol_rename(img.volume, "/dir/a file with a long name 4", "/moved");
        }
    }
}

} // namespace

namespace {

// An exFAT file whose valid data ends before its size (as drivers leave a file they
// preallocated): the rest reads as zeros, and opening it for writing makes the zeros
// real.
TEST(ExfatValidLength, DataPastTheValidLengthReadsAsZeros) {
    require_tool("fsck.exfat");
    TempDir dir;
    std::string path = dir.str() + "/vol.img";
    Bytes data = pattern(10000, 9);
    {
        Image img;
        img.create(path, 8u << 20);
        ASSERT_EQ(fatvol_mkfs(img.device(), 0, FatVolFormatExfat), FatVolOk);
        ASSERT_EQ(img.mount(), FatVolOk);
        ASSERT_EQ(put(img.volume, "/p.bin", data), FatVolOk);
    }
    // Find the file's entry set and lower its valid data length to 3000.
    Bytes image = read_host_file(path);
    const uint8_t name[] = {'p', 0, '.', 0, 'b', 0, 'i', 0, 'n', 0};
    size_t at = 0;
    for(size_t i = 0; i + 96 <= image.size(); i += 32) {
        if(image[i] == 0x85 && image[i + 32] == 0xC0 && image[i + 64] == 0xC1 && memcmp(&image[i + 66], name, 10) == 0) {
            at = i;
            break;
        }
    }
    ASSERT_NE(at, 0u);
    uint64_t valid = 3000;
    memcpy(&image[at + 32 + 8], &valid, 8);
    uint16_t sum = 0;
    for(size_t k = 0; k < 96; k++) {
        if(k == 2 || k == 3) continue;
        sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + image[at + k]);
    }
    memcpy(&image[at + 2], &sum, 2);
    write_host_file(path, image);
    ShellResult fsck = shell("fsck.exfat -n '" + path + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;

    Bytes expected = data;
    std::fill(expected.begin() + 3000, expected.end(), 0);
    Image img;
    img.open(path);
    ASSERT_EQ(img.mount(), FatVolOk);
    Bytes read;
    ASSERT_EQ(get(img.volume, "/p.bin", &read), FatVolOk);
    EXPECT_EQ(read, expected);
    FatVolFile* f = fatvol_file_alloc();
    ASSERT_EQ(fatvol_file_open(img.volume, f, "/p.bin", FATVOL_READ | FATVOL_WRITE), FatVolOk);
    ASSERT_EQ(fatvol_file_close(f), FatVolOk);
    fatvol_file_free(f);
    img.close();
    // On disk now: zeros past 3000, valid to the end.
    img.open(path);
    ASSERT_EQ(img.mount(), FatVolOk);
    ASSERT_EQ(get(img.volume, "/p.bin", &read), FatVolOk);
    EXPECT_EQ(read, expected);
    img.close();
    Bytes after = read_host_file(path);
    uint64_t valid_after;
    memcpy(&valid_after, &after[at + 32 + 8], 8);
    EXPECT_EQ(valid_after, 10000u);
    fsck = shell("fsck.exfat -n '" + path + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

} // namespace
