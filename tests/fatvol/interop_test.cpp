// The library against the standard tools, both ways: volumes made by mkfs.vfat and
// mkfs.exfat (with files put in by mcopy on FAT) are read byte for byte; every volume
// the library writes passes fsck.fat -n / fsck.exfat -n, and mtools reads its files
// back byte for byte.
#include <map>

#include "fatvol_fixture.h"

using namespace fatvol_test;

namespace {

enum class Kind { Fat12, Fat16, Fat32, Exfat };

struct KindCase {
    const char* name;
    Kind kind;
    uint64_t bytes;
    const char* mkfs; // the Debian command, the image path appended
    FatVolType type;
};

const KindCase kKinds[] = {
    {"fat12", Kind::Fat12, 4u << 20, "mkfs.vfat -F 12 -n FOREIGN", FatVolTypeFat12},
    {"fat16", Kind::Fat16, 32u << 20, "mkfs.vfat -F 16 -n FOREIGN", FatVolTypeFat16},
    {"fat32", Kind::Fat32, 64u << 20, "mkfs.vfat -F 32 -s 1 -n FOREIGN", FatVolTypeFat32},
    {"exfat", Kind::Exfat, 64u << 20, "mkfs.exfat -L Foreign", FatVolTypeExfat},
};

bool is_fat(Kind kind) {
    return kind != Kind::Exfat;
}

std::string mtools(const std::string& command, const std::string& image, const std::string& args) {
    return "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + command + " -i '" + image + "' " + args;
}

void expect_fsck_clean(Kind kind, const std::string& image) {
    std::string command = is_fat(kind) ? "fsck.fat -n '" + image + "'" : "fsck.exfat -n '" + image + "'";
    ShellResult r = shell(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
}

void require_tools() {
    for(const char* tool : {"mkfs.vfat", "fsck.fat", "mkfs.exfat", "fsck.exfat", "mcopy", "mmd", "mdir"}) require_tool(tool);
}

// The files the foreign tools put in.
std::map<std::string, Bytes> foreign_files() {
    std::map<std::string, Bytes> files;
    files["/SHORT.TXT"] = pattern(100, 1);
    files["/empty"] = {};
    files["/A long file name with spaces.data"] = pattern(300 * 1024 + 17, 2);
    files["/lower.txt"] = pattern(512, 3);
    files["/dir/sub/deep file.bin"] = pattern(70000, 4);
    for(int i = 0; i < 40; i++) files["/dir/many/file number " + std::to_string(i) + ".txt"] = pattern(i * 37, 10 + i);
    return files;
}

class ForeignVolume : public ::testing::TestWithParam<KindCase> {};

TEST_P(ForeignVolume, IsReadByteForByte) {
    require_tools();
    const KindCase& c = GetParam();
    TempDir dir;
    std::string image = dir.str() + "/card.img";
    { Image blank; blank.create(image, c.bytes); }
    ShellResult made = shell(std::string(c.mkfs) + " '" + image + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    std::map<std::string, Bytes> files;
    if(is_fat(c.kind)) {
        files = foreign_files();
        for(const auto& [path, data] : files) {
            std::filesystem::path host = dir.path() / "host";
            write_host_file(host, data);
            // Each missing parent level (mmd makes one at a time; existing ones fail).
            for(size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
                shell(mtools("mmd", image, "'::" + path.substr(0, slash) + "'"));
            ShellResult r = shell(mtools("mcopy", image, "-o '" + host.string() + "' '::" + path + "'"));
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
    Image img;
    img.open(image);
    ASSERT_EQ(img.mount(), FatVolOk);
    EXPECT_EQ(fatvol_type(img.volume), c.type);
    char label[64];
    ASSERT_EQ(fatvol_label_get(img.volume, label, sizeof(label)), FatVolOk);
    EXPECT_STREQ(label, is_fat(c.kind) ? "FOREIGN" : "Foreign");
    for(const auto& [path, data] : files) {
        Bytes read;
        ASSERT_EQ(get(img.volume, path, &read), FatVolOk) << path;
        EXPECT_EQ(read, data) << path;
    }
    if(is_fat(c.kind)) {
        // Names keep their case in listings; lookups ignore it.
        std::vector<std::string> root = list(img.volume, "/");
        for(const char* name : {"SHORT.TXT", "empty", "A long file name with spaces.data", "lower.txt", "dir"}) {
            EXPECT_NE(std::find(root.begin(), root.end(), name), root.end()) << name;
        }
        EXPECT_EQ(list(img.volume, "/dir/many").size(), 40u);
        FatVolInfo info;
        ASSERT_EQ(fatvol_stat(img.volume, "/DIR/SUB/DEEP FILE.BIN", &info), FatVolOk);
        EXPECT_EQ(info.size, 70000u);
        EXPECT_STREQ(info.name, "deep file.bin");
        ASSERT_EQ(fatvol_stat(img.volume, "/Dir", &info), FatVolOk);
        EXPECT_TRUE(info.attributes & FATVOL_ATTR_DIRECTORY);
        Bytes read;
        EXPECT_EQ(get(img.volume, "/LOWER.TXT", &read), FatVolOk);
    }
    // Free space agrees with what the tools report as used: every cluster is either
    // free or part of something, so the count is at most the total.
    uint32_t free_clusters = 0;
    ASSERT_EQ(fatvol_free_clusters(img.volume, &free_clusters), FatVolOk);
    EXPECT_LT(free_clusters, fatvol_cluster_count(img.volume));
    EXPECT_GT(free_clusters, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignVolume, ::testing::ValuesIn(kKinds),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// A workload of creates, writes, appends, truncates, renames, removes and
// directories; `expected` is what must be on the volume afterwards.
void workload(FatVolVolume* v, std::map<std::string, Bytes>* expected) {
    ASSERT_EQ(fatvol_mkdir(v, "/res"), FatVolOk);
    ASSERT_EQ(fatvol_mkdir(v, "/res/icons"), FatVolOk);
    ASSERT_EQ(fatvol_mkdir(v, "/gone"), FatVolOk);
    for(int i = 0; i < 60; i++) {
        std::string path = "/res/icons/icon_with_a_long_name_" + std::to_string(i) + ".png";
        Bytes data = pattern(static_cast<size_t>(i) * 523 + 1, 100 + i);
        ASSERT_EQ(put(v, path, data), FatVolOk) << path;
        (*expected)[path] = data;
    }
    // Every third removed, leaving holes in the directory and the FAT.
    for(int i = 0; i < 60; i += 3) {
        std::string path = "/res/icons/icon_with_a_long_name_" + std::to_string(i) + ".png";
        ASSERT_EQ(fatvol_unlink(v, path.c_str()), FatVolOk) << path;
        expected->erase(path);
    }
    // A large file, overwritten in the middle, then cut.
    Bytes big = pattern(1500 * 1024 + 3, 7);
    ASSERT_EQ(put(v, "/big.bin", big), FatVolOk);
    FatVolFile* f = fatvol_file_alloc();
    ASSERT_EQ(fatvol_file_open(v, f, "/BIG.BIN", FATVOL_READ | FATVOL_WRITE), FatVolOk);
    Bytes patch = pattern(10000, 8);
    ASSERT_EQ(fatvol_file_seek(f, 333333), FatVolOk);
    size_t done;
    ASSERT_EQ(fatvol_file_write(f, patch.data(), patch.size(), &done), FatVolOk);
    std::copy(patch.begin(), patch.end(), big.begin() + 333333);
    ASSERT_EQ(fatvol_file_seek(f, 700001), FatVolOk);
    ASSERT_EQ(fatvol_file_truncate(f), FatVolOk);
    big.resize(700001);
    ASSERT_EQ(fatvol_file_close(f), FatVolOk);
    (*expected)["/big.bin"] = big;
    // Appends and an extension by seeking (zero-filled).
    Bytes log = pattern(1000, 9);
    ASSERT_EQ(put(v, "/log.txt", log), FatVolOk);
    ASSERT_EQ(fatvol_file_open(v, f, "/log.txt", FATVOL_WRITE | FATVOL_OPEN_APPEND), FatVolOk);
    Bytes more = pattern(5000, 10);
    ASSERT_EQ(fatvol_file_write(f, more.data(), more.size(), &done), FatVolOk);
    log.insert(log.end(), more.begin(), more.end());
    ASSERT_EQ(fatvol_file_seek(f, 20000), FatVolOk);
    log.resize(20000, 0);
    ASSERT_EQ(fatvol_file_close(f), FatVolOk);
    (*expected)["/log.txt"] = log;
    // Emptied by create-always, and a file truncated to nothing.
    ASSERT_EQ(put(v, "/big2.bin", pattern(200000, 11)), FatVolOk);
    ASSERT_EQ(put(v, "/big2.bin", Bytes{}), FatVolOk);
    (*expected)["/big2.bin"] = {};
    ASSERT_EQ(put(v, "/cut.bin", pattern(9000, 12)), FatVolOk);
    ASSERT_EQ(fatvol_file_open(v, f, "/cut.bin", FATVOL_WRITE), FatVolOk);
    ASSERT_EQ(fatvol_file_truncate(f), FatVolOk);
    ASSERT_EQ(fatvol_file_close(f), FatVolOk);
    (*expected)["/cut.bin"] = {};
    fatvol_file_free(f);
    // Renames: within a directory, across directories, a directory with content.
    ASSERT_EQ(fatvol_rename(v, "/log.txt", "/res/journal.txt"), FatVolOk);
    (*expected)["/res/journal.txt"] = (*expected)["/log.txt"];
    expected->erase("/log.txt");
    ASSERT_EQ(fatvol_rename(v, "/res/icons", "/icons moved"), FatVolOk);
    std::map<std::string, Bytes> renamed;
    for(auto& [path, data] : *expected) {
        if(path.rfind("/res/icons/", 0) == 0) renamed["/icons moved/" + path.substr(11)] = data;
        else renamed[path] = data;
    }
    *expected = renamed;
    ASSERT_EQ(fatvol_unlink(v, "/gone"), FatVolOk);
    // 8.3 names that collide with generated short names, and mixed case.
    for(const char* name : {"/MiXeD.TxT", "/lower.bin", "/UPPER.BIN", "/two.dots.name", "/A long name.txt", "/ALONGN~1.TXT"}) {
        Bytes data = pattern(77, name[1]);
        ASSERT_EQ(put(v, name, data), FatVolOk) << name;
        (*expected)[name] = data;
    }
}

class OwnWrites : public ::testing::TestWithParam<KindCase> {};

TEST_P(OwnWrites, PassFsckAndReadBackWithTheTools) {
    require_tools();
    const KindCase& c = GetParam();
    TempDir dir;
    std::string image = dir.str() + "/card.img";
    { Image blank; blank.create(image, c.bytes); }
    ShellResult made = shell(std::string(c.mkfs) + " '" + image + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    std::map<std::string, Bytes> expected;
    {
        Image img;
        img.open(image);
        ASSERT_EQ(img.mount(), FatVolOk);
        workload(img.volume, &expected);
        if(HasFatalFailure()) return;
        ASSERT_EQ(fatvol_unmount(img.volume), FatVolOk);
    }
    expect_fsck_clean(c.kind, image);
    if(is_fat(c.kind)) {
        for(const auto& [path, data] : expected) {
            std::string out = dir.str() + "/out";
            std::filesystem::remove(out);
            ShellResult r = shell(mtools("mcopy", image, "'::" + path + "' '" + out + "'"));
            ASSERT_EQ(r.status, 0) << path << "\n" << r.output;
            EXPECT_EQ(read_host_file(out), data) << path;
        }
    }
    Image img;
    img.open(image);
    ASSERT_EQ(img.mount(), FatVolOk);
    for(const auto& [path, data] : expected) {
        Bytes read;
        ASSERT_EQ(get(img.volume, path, &read), FatVolOk) << path;
        EXPECT_EQ(read, data) << path;
    }
    EXPECT_EQ(list(img.volume, "/icons moved").size(), 40u);
    EXPECT_EQ(list(img.volume, "/res").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OwnWrites, ::testing::ValuesIn(kKinds),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

} // namespace
