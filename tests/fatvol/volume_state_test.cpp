// What a volume carries beside files: the exFAT up-case table (the standard one
// written, a volume's own one used, a damaged one replaced), the dirty flag and
// PercentInUse, the FAT32 FSInfo, and damaged chains that must end in a result.
#include <cstring>
#include <fstream>
#include <functional>

#include "fatvol_fixture.h"

using namespace fatvol_test;

namespace {

uint32_t ld32(const Bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}
uint64_t ld64(const Bytes& b, size_t at) {
    uint64_t v;
    memcpy(&v, &b[at], 8);
    return v;
}
void st32(Bytes& b, size_t at, uint32_t v) {
    memcpy(&b[at], &v, 4);
}
void st64(Bytes& b, size_t at, uint64_t v) {
    memcpy(&b[at], &v, 8);
}

// The layout of a whole-device exFAT image, read from its boot sector and root.
struct ExfatLayout {
    uint64_t fat = 0; // byte offsets
    uint64_t heap = 0;
    uint32_t cluster_bytes = 0;
    uint32_t clusters = 0;
    uint64_t root = 0;
    size_t upcase_entry = 0; // byte offset of the 0x82 entry
    uint32_t upcase_cluster = 0;
    uint64_t upcase_length = 0;

    uint64_t cluster(uint32_t c) const { return heap + uint64_t(c - 2) * cluster_bytes; }
};

ExfatLayout exfat_layout(const Bytes& image) {
    ExfatLayout l;
    l.fat = uint64_t(ld32(image, 80)) * 512;
    l.heap = uint64_t(ld32(image, 88)) * 512;
    l.cluster_bytes = 512u << image[109];
    l.clusters = ld32(image, 92);
    l.root = l.cluster(ld32(image, 96));
    for(size_t at = l.root; at < l.root + l.cluster_bytes; at += 32) {
        if(image[at] == 0x82) {
            l.upcase_entry = at;
            l.upcase_cluster = ld32(image, at + 20);
            l.upcase_length = ld64(image, at + 24);
            break;
        }
    }
    return l;
}

Bytes upcase_table(const Bytes& image) {
    ExfatLayout l = exfat_layout(image);
    uint64_t at = l.cluster(l.upcase_cluster);
    return Bytes(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + l.upcase_length));
}

uint32_t table_checksum(const Bytes& table) {
    uint32_t sum = 0;
    for(uint8_t b : table) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
    return sum;
}

std::string make_exfat(const TempDir& dir, const std::string& name, bool ours) {
    std::string path = dir.str() + "/" + name;
    {
        Image img;
        img.create(path, 32u << 20);
        if(ours) { EXPECT_EQ(fatvol_mkfs(img.device(), 0, FatVolFormatExfat), FatVolOk); }
    }
    if(!ours) {
        ShellResult r = shell("mkfs.exfat '" + path + "'");
        EXPECT_EQ(r.status, 0) << r.output;
    }
    return path;
}

// Mixed-case names beyond Latin-1, each with the same name in another case.
const struct {
    const char* created;
    const char* looked_up;
} kCaseNames[] = {
    {"/Ǆemal ǉubav.txt", "/ǆEMAL Ǉubav.TXT"}, // Latin Extended-B
    {"/Ωμέγα.bin", "/ΩΜΈΓΑ.BIN"}, // Greek with tonos
    {"/Привет мир", "/пРИВЕТ МИР"}, // Cyrillic
    {"/Բարեւ", "/բԱՐԵՒ"}, // Armenian
    {"/Ḁḃḉ ẞ", "/ḁḂḈ ẞ"}, // Latin Extended Additional
    {"/ⓐⓑ Ⅻ", "/ⒶⒷ ⅻ"}, // circled letters, Roman numerals
    {"/Ⰰⰱ", "/ⰰⰁ"}, // Glagolitic
    {"/ｆｕｌｌ", "/ＦＵＬＬ"}, // fullwidth
};

TEST(UpcaseTable, OursIsTheStandardOneAndFoldsEveryScriptItCovers) {
    require_tool("mkfs.exfat");
    require_tool("fsck.exfat");
    TempDir dir;
    std::string ours = make_exfat(dir, "ours.img", true);
    std::string theirs = make_exfat(dir, "theirs.img", false);
    // Byte for byte the table mkfs.exfat writes, and so its checksum.
    Bytes table = upcase_table(read_host_file(ours));
    EXPECT_EQ(table, upcase_table(read_host_file(theirs)));
    ExfatLayout l = exfat_layout(read_host_file(ours));
    EXPECT_EQ(ld32(read_host_file(ours), l.upcase_entry + 4), table_checksum(table));
    for(const std::string& path : {ours, theirs}) {
        SCOPED_TRACE(path);
        {
            Image img;
            img.open(path);
            ASSERT_EQ(img.mount(), FatVolOk);
            EXPECT_EQ(fatvol_upcase_source(img.volume), FatVolUpcaseStandard);
            for(const auto& n : kCaseNames) ASSERT_EQ(put(img.volume, n.created, pattern(100, 1)), FatVolOk) << n.created;
            for(const auto& n : kCaseNames) {
                FatVolInfo info;
                EXPECT_EQ(fatvol_stat(img.volume, n.looked_up, &info), FatVolOk) << n.looked_up;
                EXPECT_STREQ(info.name, n.created + 1);
                // The other case is the same name: no second file.
                EXPECT_EQ(put(img.volume, n.looked_up, pattern(50, 2)), FatVolOk);
            }
            EXPECT_EQ(list(img.volume, "/").size(), std::size(kCaseNames));
        }
        // fsck checks the name hashes against the volume's table.
        ShellResult fsck = shell("fsck.exfat -n '" + path + "'");
        EXPECT_EQ(fsck.status, 0) << fsck.output;
    }
}

// A volume whose own table differs (here: ASCII letters are not folded, and 'Q' is
// the upper case of '#') is compared and hashed by that table.
TEST(UpcaseTable, AVolumesOwnTableIsUsed) {
    require_tool("mkfs.exfat");
    require_tool("fsck.exfat");
    TempDir dir;
    std::string path = make_exfat(dir, "own.img", false);
    Bytes image = read_host_file(path);
    ExfatLayout l = exfat_layout(image);
    // An uncompressed table of the first 256 characters.
    Bytes table(512);
    for(uint32_t c = 0; c < 256; c++) {
        uint16_t up = static_cast<uint16_t>(c);
        if(c >= 0xE0 && c <= 0xFE && c != 0xF7) up = static_cast<uint16_t>(c - 0x20);
        if(c == '#') up = 'Q';
        memcpy(&table[c * 2], &up, 2);
    }
    ASSERT_LE(table.size(), l.cluster_bytes * 2u);
    std::copy(table.begin(), table.end(), image.begin() + static_cast<long>(l.cluster(l.upcase_cluster)));
    st32(image, l.upcase_entry + 4, table_checksum(table));
    st64(image, l.upcase_entry + 24, table.size());
    write_host_file(path, image);
    {
        Image img;
        img.open(path);
        ASSERT_EQ(img.mount(), FatVolOk);
        EXPECT_EQ(fatvol_upcase_source(img.volume), FatVolUpcaseOwn);
        ASSERT_EQ(put(img.volume, "/abc", pattern(10, 1)), FatVolOk);
        ASSERT_EQ(put(img.volume, "/ABC", pattern(20, 2)), FatVolOk);
        ASSERT_EQ(put(img.volume, "/àé#", pattern(30, 3)), FatVolOk);
        FatVolInfo info;
        ASSERT_EQ(fatvol_stat(img.volume, "/abc", &info), FatVolOk);
        EXPECT_EQ(info.size, 10u);
        ASSERT_EQ(fatvol_stat(img.volume, "/ÀÉQ", &info), FatVolOk);
        EXPECT_EQ(info.size, 30u);
        EXPECT_EQ(fatvol_stat(img.volume, "/Abc", &info), FatVolNoFile);
        EXPECT_EQ(fatvol_stat(img.volume, "/ÀÉ#", &info), FatVolOk);
        EXPECT_EQ(list(img.volume, "/").size(), 3u);
    }
    ShellResult fsck = shell("fsck.exfat -n '" + path + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// A table that cannot be trusted is replaced by the built-in one: the volume mounts,
// says so, and its names still fold by the standard table.
TEST(UpcaseTable, ADamagedTableIsReplacedByTheBuiltInOne) {
    require_tool("mkfs.exfat");
    TempDir dir;
    std::string base = make_exfat(dir, "base.img", false);
    const Bytes clean = read_host_file(base);
    const ExfatLayout l = exfat_layout(clean);
    const struct {
        const char* name;
        void (*damage)(Bytes&, const ExfatLayout&);
    } cases[] = {
        {"checksum", [](Bytes& b, const ExfatLayout& l) { b[l.cluster(l.upcase_cluster) + 200] ^= 0x01; }},
        {"too long", [](Bytes& b, const ExfatLayout& l) { st64(b, l.upcase_entry + 24, 200000); }},
        {"outside the heap", [](Bytes& b, const ExfatLayout& l) { st32(b, l.upcase_entry + 20, l.clusters + 5); }},
        {"chain breaks off",
         [](Bytes& b, const ExfatLayout& l) {
             // Longer than its one cluster: the FAT says it ends there.
             st64(b, l.upcase_entry + 24, l.cluster_bytes + 512u);
         }},
        {"no table entry", [](Bytes& b, const ExfatLayout& l) { b[l.upcase_entry] = 0x02; }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = clean;
        c.damage(image, l);
        std::string path = dir.str() + "/damaged.img";
        write_host_file(path, image);
        Image img;
        img.open(path);
        ASSERT_EQ(img.mount(), FatVolOk);
        EXPECT_EQ(fatvol_upcase_source(img.volume), FatVolUpcaseDamaged);
        ASSERT_EQ(put(img.volume, "/Привет", pattern(10, 1)), FatVolOk);
        FatVolInfo info;
        EXPECT_EQ(fatvol_stat(img.volume, "/пРИВЕТ", &info), FatVolOk);
    }
}

// ---- exFAT boot region ----

// The main boot region is used when its checksum holds, the backup one when only that
// one's does, and neither kind of damage is taken for a volume.
TEST(ExfatBootRegion, TheBackupStandsInForADamagedMainRegion) {
    require_tool("mkfs.exfat");
    TempDir dir;
    std::string base = make_exfat(dir, "base.img", false);
    {
        Image img;
        img.open(base);
        ASSERT_EQ(img.mount(), FatVolOk);
        ASSERT_EQ(put(img.volume, "/kept.bin", pattern(9000, 7)), FatVolOk);
    }
    const Bytes clean = read_host_file(base);
    const struct {
        const char* name;
        std::vector<size_t> flips; // bytes inverted
        FatVolResult mount;
    } cases[] = {
        {"flags and PercentInUse only", {112}, FatVolOk},
        {"main boot sector", {92}, FatVolOk}, // its cluster count
        {"main extended boot sector", {3 * 512 + 100}, FatVolOk},
        {"main checksum sector", {11 * 512 + 8}, FatVolOk},
        {"both regions", {92, 12 * 512 + 92}, FatVolNoFilesystem},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = clean;
        for(size_t at : c.flips) image[at] = static_cast<uint8_t>(~image[at]);
        std::string path = dir.str() + "/damaged.img";
        write_host_file(path, image);
        Image img;
        img.open(path);
        ASSERT_EQ(img.mount(), c.mount);
        if(c.mount != FatVolOk) continue;
        EXPECT_EQ(fatvol_cluster_count(img.volume), ld32(clean, 92));
        Bytes read;
        ASSERT_EQ(get(img.volume, "/kept.bin", &read), FatVolOk);
        EXPECT_EQ(read, pattern(9000, 7));
    }
}

// ---- exFAT entry sets ----

// An entry set that does not hold together (its checksum, its count of secondary
// entries, a name longer than its name entries) is skipped as if deleted: not listed,
// not found, and its name can be made anew; the files around it are untouched.
TEST(ExfatEntrySets, DamagedSetsAreSkipped) {
    TempDir dir;
    std::string base = dir.str() + "/base.img";
    {
        Image img;
        img.create(base, 8u << 20);
        ASSERT_EQ(fatvol_mkfs(img.device(), 0, FatVolFormatExfat), FatVolOk);
        ASSERT_EQ(img.mount(), FatVolOk);
        ASSERT_EQ(put(img.volume, "/before.txt", pattern(100, 1)), FatVolOk);
        ASSERT_EQ(put(img.volume, "/victim.txt", pattern(200, 2)), FatVolOk);
        ASSERT_EQ(put(img.volume, "/after.txt", pattern(300, 3)), FatVolOk);
    }
    const Bytes clean = read_host_file(base);
    size_t set = 0;
    for(size_t at = 0; at + 96 <= clean.size(); at += 32) {
        if(clean[at] == 0x85 && clean[at + 32] == 0xC0 && clean[at + 66] == 'v' && clean[at + 68] == 'i') {
            set = at;
            break;
        }
    }
    ASSERT_NE(set, 0u);
    auto fix_checksum = [](Bytes& b, size_t at) {
        uint32_t count = b[at + 1] + 1u;
        uint16_t sum = 0;
        for(size_t k = 0; k < count * 32; k++) {
            if(k == 2 || k == 3) continue;
            sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b[at + k]);
        }
        memcpy(&b[at + 2], &sum, 2);
    };
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"checksum", [&](Bytes& b) { b[set + 66] = 'V'; }},
        {"more secondaries than a set has", [&](Bytes& b) { b[set + 1] = 40; }},
        {"name longer than its entries",
         [&](Bytes& b) {
             b[set + 32 + 3] = 200;
             fix_checksum(b, set);
         }},
        {"no stream entry",
         [&](Bytes& b) {
             b[set + 32] = 0xC1;
             fix_checksum(b, set);
         }},
        // Whole sets whose names could lead a walk out of the folder.
        {"name \"..\"",
         [&](Bytes& b) {
             b[set + 32 + 3] = 2;
             b[set + 66] = '.';
             b[set + 68] = '.';
             fix_checksum(b, set);
         }},
        {"'/' in the name",
         [&](Bytes& b) {
             b[set + 68] = '/';
             fix_checksum(b, set);
         }},
        {"NUL in the name",
         [&](Bytes& b) {
             b[set + 68] = 0;
             fix_checksum(b, set);
         }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = clean;
        c.damage(image);
        std::string path = dir.str() + "/damaged.img";
        write_host_file(path, image);
        Image img;
        img.open(path);
        ASSERT_EQ(img.mount(), FatVolOk);
        std::vector<std::string> names = list(img.volume, "/");
        EXPECT_EQ(names, (std::vector<std::string>{"before.txt", "after.txt"}));
        FatVolInfo info;
        EXPECT_EQ(fatvol_stat(img.volume, "/victim.txt", &info), FatVolNoFile);
        ASSERT_EQ(put(img.volume, "/victim.txt", pattern(50, 4)), FatVolOk);
        Bytes read;
        ASSERT_EQ(get(img.volume, "/victim.txt", &read), FatVolOk);
        EXPECT_EQ(read, pattern(50, 4));
        ASSERT_EQ(get(img.volume, "/before.txt", &read), FatVolOk);
        EXPECT_EQ(read, pattern(100, 1));
        ASSERT_EQ(get(img.volume, "/after.txt", &read), FatVolOk);
        EXPECT_EQ(read, pattern(300, 3));
    }
}

// ---- The dirty flag ----

struct FlagCase {
    const char* name;
    uint64_t bytes;
    FatVolFormatKind kind;
    size_t offset; // of the flag byte in the boot sector
    uint8_t mask;
};

const FlagCase kFlagCases[] = {
    {"fat12", 2u << 20, FatVolFormatAny, 37, 0x01},
    {"fat16", 16u << 20, FatVolFormatAny, 37, 0x01},
    {"fat32", 600u << 20, FatVolFormatAny, 65, 0x01},
    {"exfat", 16u << 20, FatVolFormatExfat, 106, 0x02},
};

class DirtyFlag : public ::testing::TestWithParam<FlagCase> {};

// The image's boot sector.
Bytes boot_sector(const std::string& path) {
    Bytes b(512);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), 512);
    return b;
}

bool flag_set(const std::string& path, const FlagCase& c) {
    return (boot_sector(path)[c.offset] & c.mask) != 0;
}

// Set while a change is not yet all on the card, clear once it is; a cut leaves it
// set, and a volume found dirty stays dirty until fsck has seen it.
TEST_P(DirtyFlag, TellsWhetherTheVolumeIsConsistent) {
    const FlagCase& c = GetParam();
    const bool fat = c.kind != FatVolFormatExfat;
    const std::string fsck = fat ? "fsck.fat" : "fsck.exfat";
    require_tool(fsck);
    TempDir dir;
    std::string path = dir.str() + "/vol.img";
    {
        Image img;
        img.create(path, c.bytes);
        ASSERT_EQ(fatvol_mkfs(img.device(), 0, c.kind), FatVolOk);
        ASSERT_EQ(img.mount(), FatVolOk);
        EXPECT_FALSE(flag_set(path, c));
        ASSERT_EQ(put(img.volume, "/one.bin", pattern(300000, 1)), FatVolOk);
        ASSERT_EQ(fatvol_mkdir(img.volume, "/dir"), FatVolOk);
        EXPECT_FALSE(flag_set(path, c)) << "after complete operations";
        FatVolFile* f = fatvol_file_alloc();
        ASSERT_EQ(fatvol_file_open(img.volume, f, "/dir/open.bin", FATVOL_WRITE | FATVOL_CREATE_ALWAYS), FatVolOk);
        Bytes data = pattern(20000, 2);
        size_t done;
        ASSERT_EQ(fatvol_file_write(f, data.data(), data.size(), &done), FatVolOk);
        ASSERT_EQ(fatvol_file_sync(f), FatVolOk);
        EXPECT_TRUE(flag_set(path, c)) << "a file open for writing";
        ASSERT_EQ(fatvol_file_close(f), FatVolOk);
        fatvol_file_free(f);
        EXPECT_FALSE(flag_set(path, c)) << "after the close";
        uint32_t free_clusters;
        ASSERT_EQ(fatvol_free_clusters(img.volume, &free_clusters), FatVolOk);
        if(!fat) {
            uint32_t clusters = fatvol_cluster_count(img.volume);
            EXPECT_EQ(boot_sector(path)[112], (clusters - free_clusters) * 100u / clusters) << "PercentInUse";
        }
        ASSERT_EQ(fatvol_unmount(img.volume), FatVolOk);
        EXPECT_FALSE(flag_set(path, c));
    }
    ShellResult clean = shell(fsck + " -n '" + path + "'");
    EXPECT_EQ(clean.status, 0) << clean.output;
    // A cut in the middle of a write leaves the flag set (the cut comes after the
    // file's entry is made, while its clusters and data are being written).
    {
        Image img;
        img.open(path);
        ASSERT_EQ(img.mount(), FatVolOk);
        card_image_cut_after(img.image, 8);
        EXPECT_NE(put(img.volume, "/two.bin", pattern(100000, 3)), FatVolOk);
        fatvol_volume_free(img.volume);
        img.volume = nullptr;
    }
    EXPECT_TRUE(flag_set(path, c));
    if(fat) {
        ShellResult check = shell(fsck + " -n '" + path + "'");
        EXPECT_NE(check.output.find("Dirty bit is set"), std::string::npos) << check.output;
    }
    // Mounted dirty: complete operations do not make it look clean.
    {
        Image img;
        img.open(path);
        ASSERT_EQ(img.mount(), FatVolOk);
        ASSERT_EQ(put(img.volume, "/three.bin", pattern(1000, 4)), FatVolOk);
        ASSERT_EQ(fatvol_unmount(img.volume), FatVolOk);
    }
    EXPECT_TRUE(flag_set(path, c));
    ShellResult repair = shell(fsck + (fat ? " -a '" : " -y '") + path + "'");
    EXPECT_LE(repair.status, 1) << repair.output;
    if(fat) { EXPECT_FALSE(flag_set(path, c)); }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DirtyFlag, ::testing::ValuesIn(kFlagCases),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// ---- FAT32 FSInfo ----

// The FSInfo's free count is used when it can be trusted, and counted otherwise.
TEST(FsInfo, IsTrustedOnlyWhenValidInRangeAndClean) {
    require_tool("mkfs.vfat");
    require_tool("fsck.fat");
    TempDir dir;
    std::string path = dir.str() + "/vol.img";
    { Image blank; blank.create(path, 64u << 20); }
    ShellResult made = shell("mkfs.vfat -F 32 -s 1 '" + path + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    {
        Image img;
        img.open(path);
        ASSERT_EQ(img.mount(), FatVolOk);
        ASSERT_EQ(put(img.volume, "/data.bin", pattern(1000000, 1)), FatVolOk);
        ASSERT_EQ(fatvol_unmount(img.volume), FatVolOk);
    }
    // The count kept on sync agrees with the FAT.
    ShellResult fsck = shell("fsck.fat -n '" + path + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    const Bytes clean = read_host_file(path);
    const size_t fsinfo = (clean[48] | (clean[49] << 8)) * 512u;
    const uint32_t truth = ld32(clean, fsinfo + 488);
    const struct {
        const char* name;
        uint32_t count;
        uint32_t hint;
        bool break_signature;
        bool dirty;
        bool trusted;
    } cases[] = {
        {"valid", truth - 7, 3, false, false, true},
        {"zero", 0, 3, false, false, true},
        {"bad signature", truth - 7, 3, true, false, false},
        {"beyond the volume", 0x7FFFFFF0u, 0xFFFFFFF0u, false, false, false},
        {"unknown", 0xFFFFFFFFu, 0xFFFFFFFFu, false, false, false},
        {"left dirty", truth - 7, 3, false, true, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = clean;
        st32(image, fsinfo + 488, c.count);
        st32(image, fsinfo + 492, c.hint);
        if(c.break_signature) image[fsinfo + 484] ^= 0xFF;
        if(c.dirty) image[65] |= 0x01;
        write_host_file(path, image);
        Image img;
        img.open(path);
        ASSERT_EQ(img.mount(), FatVolOk);
        uint32_t free_clusters = 0;
        ASSERT_EQ(fatvol_free_clusters(img.volume, &free_clusters), FatVolOk);
        EXPECT_EQ(free_clusters, c.trusted ? c.count : truth);
        // Allocation works whatever the FSInfo said (a zero is checked by a count).
        ASSERT_EQ(put(img.volume, "/more.bin", pattern(5000, 2)), FatVolOk);
        Bytes read;
        ASSERT_EQ(get(img.volume, "/data.bin", &read), FatVolOk);
        EXPECT_EQ(read, pattern(1000000, 1));
    }
}

// ---- Damaged chains ----

// Chains that loop or leave the volume, and entries that point outside it, end in
// FatVolInternal: no hang, no read or write outside the data area.
TEST(DamagedChains, EndInAResult) {
    require_tool("mkfs.vfat");
    TempDir dir;
    std::string path = dir.str() + "/vol.img";
    { Image blank; blank.create(path, 16u << 20); }
    ShellResult made = shell("mkfs.vfat -F 16 -s 1 '" + path + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    {
        Image img;
        img.open(path);
        ASSERT_EQ(img.mount(), FatVolOk);
        ASSERT_EQ(fatvol_mkdir(img.volume, "/DIR"), FatVolOk);
        for(int i = 0; i < 40; i++) ASSERT_EQ(put(img.volume, "/DIR/F" + std::to_string(i), pattern(10, i)), FatVolOk);
        ASSERT_EQ(put(img.volume, "/FILE.BIN", pattern(5000, 1)), FatVolOk);
    }
    const Bytes clean = read_host_file(path);
    const uint32_t reserved = clean[14] | (clean[15] << 8);
    const uint32_t fat_sectors = clean[22] | (clean[23] << 8);
    const uint32_t root_entries = clean[17] | (clean[18] << 8);
    const size_t fat = reserved * 512u;
    const size_t root = (reserved + clean[16] * fat_sectors) * 512u;
    const size_t data = root + root_entries * 32u;
    // The root entries of /DIR and /FILE.BIN.
    size_t dir_entry = 0, file_entry = 0;
    for(size_t at = root; at < data; at += 32) {
        if(memcmp(&clean[at], "DIR        ", 11) == 0) dir_entry = at;
        if(memcmp(&clean[at], "FILE    BIN", 11) == 0) file_entry = at;
    }
    ASSERT_NE(dir_entry, 0u);
    ASSERT_NE(file_entry, 0u);
    const uint16_t dir_first = static_cast<uint16_t>(clean[dir_entry + 26] | (clean[dir_entry + 27] << 8));
    const uint16_t file_first = static_cast<uint16_t>(clean[file_entry + 26] | (clean[file_entry + 27] << 8));
    auto fat_set = [&](Bytes& b, uint32_t cluster, uint16_t value) { memcpy(&b[fat + cluster * 2], &value, 2); };
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
        bool dir_broken;
        bool file_broken;
    } cases[] = {
        {"directory loops", [&](Bytes& b) { fat_set(b, dir_first, dir_first); }, true, false},
        {"directory leaves the volume", [&](Bytes& b) { fat_set(b, dir_first, 0xFFF0); }, true, false},
        {"file loops", [&](Bytes& b) { fat_set(b, file_first + 3, file_first); }, false, false},
        {"file chain ends early", [&](Bytes& b) { fat_set(b, file_first + 3, 0); }, false, true},
        {"file starts at cluster 1", [&](Bytes& b) { b[file_entry + 26] = 1; b[file_entry + 27] = 0; }, false, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = clean;
        c.damage(image);
        write_host_file(path, image);
        {
            Image img;
            img.open(path);
            ASSERT_EQ(img.mount(), FatVolOk);
            FatVolDir* d = fatvol_dir_alloc();
            FatVolResult r = fatvol_dir_open(img.volume, d, "/DIR");
            FatVolInfo info;
            int listed = 0;
            while(r == FatVolOk) {
                r = fatvol_dir_read(d, &info);
                if(r != FatVolOk || info.name[0] == 0) break;
                listed++;
            }
            fatvol_dir_close(d);
            fatvol_dir_free(d);
            if(c.dir_broken) {
                EXPECT_EQ(r, FatVolInternal);
            } else {
                EXPECT_EQ(listed, 40);
            }
            FatVolResult made_file = put(img.volume, "/DIR/NEW", pattern(10, 1));
            if(c.dir_broken) { EXPECT_EQ(made_file, FatVolInternal); }
            Bytes read;
            FatVolResult got = get(img.volume, "/FILE.BIN", &read);
            if(c.file_broken) { EXPECT_EQ(got, FatVolInternal); }
            // Writing into the damaged file stays inside the data area.
            FatVolFile* f = fatvol_file_alloc();
            if(fatvol_file_open(img.volume, f, "/FILE.BIN", FATVOL_READ | FATVOL_WRITE) == FatVolOk) {
                Bytes junk(3000, 0xEE);
                size_t done;
                fatvol_file_seek(f, 0);
                fatvol_file_write(f, junk.data(), junk.size(), &done);
                fatvol_file_close(f);
            }
            fatvol_file_free(f);
        }
        Bytes after = read_host_file(path);
        // The junk went to data clusters only, never into the FAT or a directory.
        size_t junk_in_metadata = 0;
        for(size_t at = 0; at < data; at++) junk_in_metadata += after[at] == 0xEE && image[at] != 0xEE;
        EXPECT_EQ(junk_in_metadata, 0u);
    }
}

} // namespace
