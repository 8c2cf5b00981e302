// The package tool: formats checked against independent readers (GNU tar,
// dfu-util, md5sum), refusal of bad input without a half-written package, and the
// card layout written by install.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/pack/pack_build.h"
#include "tools/pack/pack_check.h"
#include "tools/pack/pack_compress.h"
#include "tools/pack/pack_format.h"
#include "tools/pack/pack_install.h"
#include "tools/pack/resource_set.h"

namespace fs = std::filesystem;

namespace {

// Runs cmd through the shell and returns only its standard output, which is why callers append
// 2>&1 when they want errors; status receives the exit code, or -1 when the shell did not exit
// normally.
std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while(p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int rc = p ? pclose(p) : -1;
    if(status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

class PackTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name make the folder unique per test and per run, and any
        // leftover from an interrupted run is removed first.
        dir = fs::temp_directory_path() / ("pack_tool_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A fixed target, name and timestamp keep every build reproducible; the name "test" becomes
    // the folder that install creates under ext/update.
    pack::BuildOptions options() {
        pack::BuildOptions o;
        o.out = (dir / "pkg").string();
        o.target = 7;
        o.name = "test";
        o.timestamp = 1767225600;
        return o;
    }
    fs::path dir;
};

TEST_F(PackTool, FirmwareBecomesDfuSeThatDfuUtilAccepts) {
    std::string bin(20000, '\0');
    // A varying pattern rather than zeros, so a shifted or truncated payload fails the byte
    // comparisons below.
    for(size_t i = 0; i < bin.size(); i++) bin[i] = char(i * 7 + 3);
    put(dir / "fw.bin", bin);
    auto o = options();
    o.firmware = (dir / "fw.bin").string();
    o.address = 0x08004000;
    std::string report, error;
    ASSERT_TRUE(pack::pack_build(o, report, error)) << error;

    fs::path dfu = dir / "pkg" / pack::kDfuName;
    int rc = 0;
    // dfu-suffix -c only reads and checks the 16-byte suffix; the expected lines are the
    // identifiers the tool must write there.
    std::string out = run("dfu-suffix -c '" + dfu.string() + "' 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Vendor ID:\t0x0483"), std::string::npos) << out;
    EXPECT_NE(out.find("Product ID:\t0xDF11"), std::string::npos) << out;
    EXPECT_NE(out.find("BCD device:\t0xFFFF"), std::string::npos) << out;
    EXPECT_NE(out.find("BCD DFU:\t0x011A"), std::string::npos) << out;

    // dfuse-pack builds the same container from the same binary; the layout must
    // agree apart from the target name and the prefix's image size, which dfuse-pack
    // counts with the suffix and the updater without it.
    std::vector<uint8_t> ours, theirs;
    ASSERT_TRUE(pack::read_file(dfu.string(), ours));
    std::string ref = (dir / "ref.dfu").string();
    run("dfuse-pack -b 0x08004000:'" + (dir / "fw.bin").string() + "' -D 0x0483:0xdf11 '" + ref + "' 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(pack::read_file(ref, theirs));
    {
        ASSERT_EQ(ours.size(), theirs.size());
        // The first six bytes are the DfuSe signature and format version, and byte 10 is the
        // target count.
        EXPECT_EQ(std::memcmp(ours.data(), theirs.data(), 6), 0);
        EXPECT_EQ(ours[10], theirs[10]);
        // Bytes 6 to 9, read little-endian; for the tool's file this must equal the file size
        // minus the 16-byte suffix.
        uint32_t image_size = ours[6] | (ours[7] << 8) | (ours[8] << 16) | (uint32_t(ours[9]) << 24);
        EXPECT_EQ(image_size, ours.size() - 16);
        // Skips the 11-byte prefix and the first 266 bytes of the target prefix, which end with
        // the target name, and stops before the suffix, whose CRC changes with that name.
        EXPECT_TRUE(std::equal(ours.begin() + 11 + 266, ours.end() - 16, theirs.begin() + 11 + 266));
    }

    // dfuse-pack's file, given the updater's identifiers, is taken as it is.
    run("dfu-suffix -D '" + ref + "' >/dev/null 2>&1 && dfu-suffix -v 0x0483 -p 0xdf11 -d 0xffff -S 0x011a -a '" + ref +
        "' >/dev/null 2>&1");
    // Replacing the suffix with one carrying the updater's vendor, product, device and DFU version
    // gives a file built elsewhere; pack_build must accept it through the dfu option instead of
    // firmware.
    auto o2 = options();
    o2.out = (dir / "pkg2").string();
    o2.dfu = ref;
    EXPECT_TRUE(pack::pack_build(o2, report, error)) << error;

    // The tool's own file must hold a single element at the requested address, with exactly the
    // input bytes at its offset.
    pack::DfuInfo info = pack::dfu_inspect(ours);
    EXPECT_TRUE(info.crc_ok);
    EXPECT_TRUE(info.headers_ok) << info.header_problem;
    ASSERT_EQ(info.elements.size(), 1u);
    EXPECT_EQ(info.elements[0].address, 0x08004000u);
    EXPECT_EQ(info.elements[0].size, 20000u);
    EXPECT_EQ(std::memcmp(bin.data(), ours.data() + info.elements[0].offset, bin.size()), 0);

    // One changed byte anywhere breaks the whole-file CRC.
    ours[ours.size() / 2] ^= 1;
    EXPECT_FALSE(pack::dfu_inspect(ours).crc_ok);
}

TEST_F(PackTool, ResourceArchiveAndManifestMatchGnuTarAndMd5sum) {
    fs::path res = dir / "res";
    put(res / "top.txt", "top\n");
    put(res / "a" / "b" / "deep.bin", std::string(1500, 'x'));
    put(res / "a" / "empty.txt", "");
    // 90 characters of folder plus the file name exceed tar's 100-byte name field, so this entry
    // needs the ustar prefix split; the manifest must still list the folder.
    std::string long_dir(90, 'd');
    put(res / long_dir / "long_file_name_that_pushes_the_path_past_one_hundred.txt", "long\n");
    auto o = options();
    o.resources = res.string();
    std::string report, error;
    ASSERT_TRUE(pack::pack_build(o, report, error)) << error;

    fs::path x = dir / "x";
    fs::create_directories(x);
    int rc = 0;
    std::string out = run("tar -xf '" + (dir / "pkg" / pack::kResourcesName).string() + "' -C '" + x.string() + "' 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    out = run("diff -r '" + res.string() + "' '" + x.string() + "' 2>&1", &rc);
    // diff -r finds only the generated Manifest as extra, so every file, the empty file and the
    // nested folders came back with the same content.
    EXPECT_EQ(out, "Only in " + x.string() + ": Manifest\n");

    std::string manifest = slurp(x / "Manifest");
    std::string md5 = run("cd '" + res.string() + "' && md5sum a/b/deep.bin | cut -d' ' -f1");
    // Drops the newline that ends md5sum's output.
    md5.pop_back();
    // Manifest file lines read F:md5:size:path, checked here against md5sum's digest.
    EXPECT_NE(manifest.find("F:" + md5 + ":1500:a/b/deep.bin\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("F:d41d8cd98f00b204e9800998ecf8427e:0:a/empty.txt\n"), std::string::npos) << manifest;
    // rfind at position 0 tests that the manifest starts with the version and the timestamp set in
    // options().
    EXPECT_EQ(manifest.rfind("V:1\nT:1767225600\n", 0), 0u) << manifest;
    // Every folder is listed, parent before child, and before the files inside it.
    size_t a = manifest.find("D:a\n"), ab = manifest.find("D:a/b\n"), f = manifest.find(":a/b/deep.bin\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(ab, std::string::npos);
    EXPECT_LT(a, ab);
    EXPECT_LT(ab, f);
    EXPECT_NE(manifest.find("D:" + long_dir + "\n"), std::string::npos);

    // The archive opens with the Manifest, as the updater writes it to the card first.
    std::string list = run("tar -tf '" + (dir / "pkg" / pack::kResourcesName).string() + "'");
    EXPECT_EQ(list.rfind("Manifest\n", 0), 0u) << list;
}

// --compress: the same archive as gzip (gzip(1) unpacks it) or heatshrink (the "HSDS"
// header the updater detects), named in the manifest; the tool reads both back.
TEST_F(PackTool, CompressedResourceArchives) {
    fs::path res = dir / "res";
    put(res / "a" / "b.txt", std::string(5000, 'b'));
    auto o = options();
    o.resources = res.string();
    std::string report, error;
    ASSERT_TRUE(pack::pack_build(o, report, error)) << error;
    // The uncompressed build comes first and is the reference that each compressed form must
    // decompress back to.
    std::string plain = slurp(dir / "pkg" / pack::kResourcesName);
    for(const char* kind : {"gzip", "heatshrink"}) {
        SCOPED_TRACE(kind);
        o.compress = kind;
        // Each pass rebuilds into the same folder, so the check below also shows that the plain
        // archive left by the earlier build is gone.
        ASSERT_TRUE(pack::pack_build(o, report, error)) << error;
        bool gz = std::string(kind) == "gzip";
        fs::path file = dir / "pkg" / (gz ? "resources.tar.gz" : "resources.tar.hs");
        ASSERT_TRUE(fs::exists(file));
        EXPECT_FALSE(fs::exists(dir / "pkg" / pack::kResourcesName));
        EXPECT_NE(slurp(dir / "pkg" / "update.json").find("\"updater_resources\":\t\"" + file.filename().string()),
                  std::string::npos);
        std::string stored = slurp(file);
        // 5000 identical bytes compress to well under a quarter of the tar size in both formats.
        EXPECT_LT(stored.size(), plain.size() / 4);
        if(gz) {
            EXPECT_EQ(run("gzip -dc '" + file.string() + "'"), plain);
        } else {
            EXPECT_EQ(stored.substr(0, 7), std::string("HSDS\x01\x0d\x05", 7));
        }
        std::vector<uint8_t> tar;
        ASSERT_TRUE(pack::archive_decompress(std::vector<uint8_t>(stored.begin(), stored.end()), tar, error)) << error;
        EXPECT_TRUE(std::string(tar.begin(), tar.end()) == plain);
        // With the last five bytes dropped, archive_decompress must refuse the cut gzip stream and
        // accept the cut heatshrink one.
        std::vector<uint8_t> cut(stored.begin(), stored.end() - 5);
        EXPECT_EQ(pack::archive_decompress(cut, tar, error), !gz); // heatshrink has no end marker
    }
    o.compress = "zip";
    // An unknown --compress value is refused, and the error names the option.
    EXPECT_FALSE(pack::pack_build(o, report, error));
    EXPECT_NE(error.find("--compress"), std::string::npos);
}

TEST_F(PackTool, BadInputIsRefusedAndLeavesNoPackage) {
    put(dir / "fw.bin", std::string(100, 'f'));
    put(dir / "empty.bin", "");
    // Each case gives a label, a setup that applies one bad input to fresh options, and text the
    // error must contain.
    struct Case {
        const char* what;
        std::function<void(pack::BuildOptions&)> setup;
        const char* message;
    };
    // Each setup uses its own resource folder (r1 to r5), because files put by earlier cases stay
    // in dir for the rest of the test.
    const Case cases[] = {
        {"missing firmware", [&](auto& o) { o.firmware = (dir / "nope.bin").string(); }, "does not exist"},
        {"empty radio image", [&](auto& o) { o.radio = (dir / "empty.bin").string(); }, "is empty"},
        {"address off a page", [&](auto& o) { o.firmware = (dir / "fw.bin").string(); o.address = 0x08001000; },
         "not on a 8192-byte flash page boundary"},
        {"address outside the flash", [&](auto& o) { o.firmware = (dir / "fw.bin").string(); o.address = 0x08400000; },
         "does not fit the internal flash"},
        {"colon in a resource name", [&](auto& o) { put(dir / "r1" / "a:b.txt", "x"); o.resources = (dir / "r1").string(); },
         "':' that FAT cannot store"},
        {"question mark in a folder name", [&](auto& o) { put(dir / "r2" / "what?" / "x", "x"); o.resources = (dir / "r2").string(); },
         "'?' that FAT cannot store"},
        {"names differing only in case", [&](auto& o) {
             // Both files can exist on this filesystem, but a case-insensitive FAT card could hold
             // only one of them.
             put(dir / "r3" / "Logo.png", "1"); put(dir / "r3" / "logo.png", "2"); o.resources = (dir / "r3").string(); },
         "differ only in letter case"},
        {"root Manifest", [&](auto& o) { put(dir / "r4" / "MANIFEST", "x"); o.resources = (dir / "r4").string(); },
         "generated Manifest"},
        {"symbolic link", [&](auto& o) {
             put(dir / "r5" / "real.txt", "x"); fs::create_symlink("real.txt", dir / "r5" / "link.txt");
             o.resources = (dir / "r5").string(); },
         "symbolic link"},
        {"name the card cannot hold", [&](auto& o) { o.name = "bad/name"; }, "cannot be a folder name"},
        {"firmware and dfu together", [&](auto& o) { o.firmware = o.dfu = (dir / "fw.bin").string(); }, "not both"},
        {"dfu that is not DfuSe", [&](auto& o) { o.dfu = (dir / "fw.bin").string(); }, "DFU file"},
    };
    // A good package is already in place: a refused build must leave it untouched.
    auto good = options();
    good.firmware = (dir / "fw.bin").string();
    std::string report, error;
    ASSERT_TRUE(pack::pack_build(good, report, error)) << error;
    // The good package's manifest is the fingerprint compared after every refused build.
    std::string before = slurp(dir / "pkg" / pack::kManifestName);

    for(const auto& c : cases) {
        auto o = options();
        c.setup(o);
        error.clear();
        EXPECT_FALSE(pack::pack_build(o, report, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        // Unchanged manifest bytes show the earlier package was not overwritten; the loop below
        // checks that no ".pkg.tmp" entry is left in the test folder.
        EXPECT_EQ(slurp(dir / "pkg" / pack::kManifestName), before) << c.what;
        for(const auto& e : fs::directory_iterator(dir)) {
            EXPECT_EQ(e.path().filename().string().find(".pkg.tmp"), std::string::npos) << c.what;
        }
    }
}

TEST_F(PackTool, InstallWritesPointerWithoutLineEndAndSession) {
    put(dir / "radio.rps", std::string(3000, 'r'));
    auto o = options();
    o.radio = (dir / "radio.rps").string();
    std::string report, error;
    ASSERT_TRUE(pack::pack_build(o, report, error)) << error;
    fs::path card = dir / "card";
    fs::create_directories(card);
    // Arguments are the card folder, the package folder and the session groups to switch on.
    ASSERT_TRUE(pack::pack_install({card.string(), o.out, "radio,resources"}, report, error)) << error;

    EXPECT_EQ(slurp(card / "ext" / ".sys_update.txt"), "/ext/update/test/update.json");
    EXPECT_EQ(slurp(card / "ext" / "update" / "test" / pack::kRadioName), std::string(3000, 'r'));
    std::string session = slurp(card / "ext" / ".update_session.json");
    // Only the groups named at install are true in the session file; both firmware groups stay
    // false.
    EXPECT_NE(session.find("\"do_update_917_radio_stack\":\ttrue"), std::string::npos) << session;
    EXPECT_NE(session.find("\"do_update_resources\":\ttrue"), std::string::npos) << session;
    EXPECT_NE(session.find("\"do_update_u5_firmware\":\tfalse"), std::string::npos) << session;
    EXPECT_NE(session.find("\"do_update_917_firmware\":\tfalse"), std::string::npos) << session;

    // pack_check reads the installed card back and must report it as ok.
    pack::CheckResult r = pack::pack_check({card.string(), -1});
    EXPECT_TRUE(r.ok) << r.status << " " << r.detail;

    // The stage file written without --stage indexes the package, so its CRC in the
    // manifest vouches for every file.
    std::string stage = slurp(card / "ext" / "update" / "test" / pack::kStageName);
    std::vector<uint8_t> radio;
    ASSERT_TRUE(pack::read_file((dir / "radio.rps").string(), radio));
    // A stage line reads CRC, size and name; the expected CRC comes from the same crc32_of and
    // hex32 that the tool uses.
    EXPECT_NE(stage.find(pack::hex32(pack::crc32_of(radio)) + " 3000 " + pack::kRadioName + "\n"), std::string::npos)
        << stage;
    std::string installed = slurp(card / "ext" / "update" / "test" / pack::kManifestName);
    std::vector<uint8_t> stage_bytes(stage.begin(), stage.end());
    // The manifest stores the stage file's CRC in decimal, so this one value covers every file the
    // stage lists.
    EXPECT_NE(installed.find("\"updater_stage_crc32\":\t" + std::to_string(pack::crc32_of(stage_bytes))),
              std::string::npos)
        << installed;
    EXPECT_NE(r.summary.find("radio stack: 3000 bytes"), std::string::npos) << r.summary;

    // Each comma-separated group is checked, and an unknown one is refused by name.
    EXPECT_FALSE(pack::pack_install({card.string(), o.out, "firmware,wifi"}, report, error));
    EXPECT_NE(error.find("unknown session group \"wifi\""), std::string::npos) << error;
    // A card folder that does not exist is refused.
    EXPECT_FALSE(pack::pack_install({(dir / "nocard").string(), o.out, ""}, report, error));

    // The folder name comes from the package's manifest: one that would leave the
    // card's update folder is refused, and nothing is written.
    std::string manifest = slurp(dir / "pkg" / pack::kManifestName);
    size_t at = manifest.find("\"test\"");
    ASSERT_NE(at, std::string::npos);
    // Length 6 covers "test" with its quotes, so the manifest's name becomes a path climbing out
    // of the update folder.
    put(dir / "pkg" / pack::kManifestName, manifest.replace(at, 6, "\"../../outside\""));
    fs::path other = dir / "card2";
    fs::create_directories(other);
    EXPECT_FALSE(pack::pack_install({other.string(), o.out, ""}, report, error));
    EXPECT_NE(error.find("cannot be a folder name on the card"), std::string::npos) << error;
    // The name is refused before anything is written: neither a folder outside nor the pointer
    // file appears.
    EXPECT_FALSE(fs::exists(dir / "outside"));
    EXPECT_FALSE(fs::exists(other / "ext" / ".sys_update.txt"));
}

TEST(PackFormat, FatNamesAndTarNameSplit) {
    struct Row {
        const char* name;
        bool ok;
    };
    // The rows mix names FAT accepts, including non-ASCII bytes and an inner space, with ones it
    // rejects: empty, dot-dot, tab, reserved characters, a trailing dot or space, and a leading
    // space.
    const Row rows[] = {{"icon.png", true}, {"Umlaut-\xc3\xa4.txt", true}, {"a b", true},  {"", false},
                        {"..", false},      {"tab\there", false},             {"x|y", false}, {"trailing.", false},
                        {"trailing ", false}, {" leading", false},            {"a\\b", false}};
    for(const auto& r : rows) {
        std::string why;
        EXPECT_EQ(pack::fat_name_ok(r.name, why), r.ok) << r.name;
    }
    std::string prefix, name;
    // The ustar header splits a long path at a '/' into a prefix of at most 155 bytes and a name
    // of at most 100, so 150 and 99 fit while 160 and 101 do not.
    EXPECT_TRUE(pack::tar_split_name(std::string(150, 'p') + "/" + std::string(99, 'n'), prefix, name));
    EXPECT_EQ(prefix, std::string(150, 'p'));
    EXPECT_EQ(name, std::string(99, 'n'));
    EXPECT_FALSE(pack::tar_split_name(std::string(160, 'p') + "/" + std::string(99, 'n'), prefix, name));
    EXPECT_FALSE(pack::tar_split_name(std::string(50, 'p') + "/" + std::string(101, 'n'), prefix, name));
}

} // namespace
