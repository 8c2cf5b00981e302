// `pendrix-pack card ...` and `install --card-image`: files go in and out of a card
// image formatted as the device formats a card; fsck.exfat finds both partitions
// clean afterwards.
#include <cstring>
#include <filesystem>

#include "fatvol_fixture.h"
#include "tools/pack/pack_card.h"

using namespace fatvol_test;

namespace {

// Before each test a fresh 600 MiB card image is formatted with pack::card_format in the test's
// own temp directory, so tests never share state; out_ and error_ hold the text of the last
// command run through run().
class PackCard : public ::testing::Test {
protected:
    void SetUp() override {
        require_tool("fsck.exfat");
        image_ = dir_.str() + "/card.img";
        std::string out, error;
        ASSERT_TRUE(pack::card_format(image_, 600ull << 20, out, error)) << error;
    }

    // Both buffers are cleared first, so after a call out_ and error_ hold only that command's
    // text; the image path and the argument list are bundled into a pack::CardCommand and the
    // command's bool result is returned unchanged.
    bool run(bool (*command)(const pack::CardCommand&, std::string&, std::string&), std::vector<std::string> paths) {
        out_.clear();
        error_.clear();
        return command({image_, std::move(paths)}, out_, error_);
    }

    // Reads sector 0 of the image and takes the first two MBR entries, each 16 bytes from offset
    // 446, with the start sector at +8 and the sector count at +12; each partition is cut out with
    // dd (start × 512 bytes skipped, size × 512 copied) and must pass fsck.exfat -n with status 0.
    void expect_clean() {
        uint8_t mbr[512];
        Image img;
        img.open(image_);
        ASSERT_EQ(img.device()->api->read(img.device(), mbr, 0, 1), FatVolBlockOk);
        // The image is closed before dd and fsck read the same file on the host.
        img.close();
        for(int i = 0; i < 2; i++) {
            uint32_t start, size;
            memcpy(&start, mbr + 446 + 16 * i + 8, 4);
            memcpy(&size, mbr + 446 + 16 * i + 12, 4);
            // The same part.img is rewritten for each partition, so the second fsck sees only
            // partition 2.
            std::string part = dir_.str() + "/part.img";
            shell("dd if='" + image_ + "' of='" + part + "' bs=1M iflag=skip_bytes,count_bytes skip=" +
                  std::to_string(uint64_t(start) * 512) + " count=" + std::to_string(uint64_t(size) * 512) +
                  " conv=sparse status=none");
            ShellResult r = shell("fsck.exfat -n '" + part + "'");
            EXPECT_EQ(r.status, 0) << "partition " << i + 1 << "\n" << r.output;
        }
    }

    TempDir dir_;
    std::string image_;
    std::string out_, error_;
};

TEST_F(PackCard, FilesGoInAndOut) {
    std::string host = dir_.str() + "/in.bin";
    Bytes data = pattern(250000, 3);
    write_host_file(host, data);
    ASSERT_TRUE(run(pack::card_put, {host, "/ext/apps/Data/Big File.bin"})) << error_;
    ASSERT_TRUE(run(pack::card_put, {host, "/bkp/copy.bin"})) << error_;
    // Naming "/ext/apps", which already exists, still succeeds, and "/ext/empty/inner" creates its
    // missing parent "empty" as well.
    ASSERT_TRUE(run(pack::card_mkdir, {"/ext/empty/inner", "/ext/apps"})) << error_;
    // The path's case differs from the stored "apps/Data", so the lookup must ignore case; a file
    // is listed as its size, a tab and its name.
    ASSERT_TRUE(run(pack::card_ls, {"/ext/APPS/data"})) << error_;
    EXPECT_EQ(out_, "250000\tBig File.bin\n");
    // With no paths, both partition roots are listed, each under a "name:" header, with folders
    // shown as "dir", a tab and the name with a trailing slash.
    ASSERT_TRUE(run(pack::card_ls, {})) << error_;
    EXPECT_EQ(out_, "/bkp:\n250000\tcopy.bin\n/ext:\ndir\tapps/\ndir\tempty/\n");
    std::string back = dir_.str() + "/out.bin";
    ASSERT_TRUE(run(pack::card_get, {"/ext/apps/data/big file.BIN", back})) << error_;
    EXPECT_EQ(read_host_file(back), data);

    // Refused: a non-empty folder, a missing file, paths outside the partitions.
    EXPECT_FALSE(run(pack::card_rm, {"/ext/empty"}));
    EXPECT_NE(error_.find("denied"), std::string::npos) << error_;
    EXPECT_FALSE(run(pack::card_get, {"/ext/none", back}));
    EXPECT_NE(error_.find("no such file"), std::string::npos) << error_;
    // A ".." that would lead from /ext into /bkp is refused.
    EXPECT_FALSE(run(pack::card_get, {"/ext/../bkp/copy.bin", back}));
    EXPECT_FALSE(run(pack::card_ls, {"/home"}));
    EXPECT_FALSE(run(pack::card_put, {host, "/ext/bad|name"}));

    // Removal runs in argument order, so "inner" is gone before its parent "/ext/empty" is
    // removed, and that parent is empty by then.
    ASSERT_TRUE(run(pack::card_rm, {"/ext/empty/inner", "/ext/empty", "/bkp/copy.bin"})) << error_;
    ASSERT_TRUE(run(pack::card_ls, {"/ext", "/bkp"})) << error_;
    // /bkp still prints its header even though it now holds nothing.
    EXPECT_EQ(out_, "/ext:\ndir\tapps/\n/bkp:\n");
    expect_clean();
}

// A whole folder goes in and comes out again with the same tree, empty folders and
// empty files included; into a card folder that has other files, they stay.
TEST_F(PackCard, FoldersGoInAndOutWhole) {
    namespace fs = std::filesystem;
    const fs::path in = dir_.str() + "/tree";
    fs::create_directories(in / "Deep" / "er");
    write_host_file(in / "a.bin", pattern(70000, 1));
    write_host_file(in / "empty.txt", {});
    write_host_file(in / "Deep" / "er" / "b.bin", pattern(513, 2));
    fs::create_directories(in / "nothing");
    std::string host = dir_.str() + "/one.bin";
    write_host_file(host, pattern(10, 3));
    // kept.bin is placed in /ext/data before the folder copy, so the copy must merge into the
    // existing folder and leave kept.bin in place.
    ASSERT_TRUE(run(pack::card_put, {host, "/ext/data/kept.bin"})) << error_;
    ASSERT_TRUE(run(pack::card_put, {in.string(), "/ext/data"})) << error_;
    // The count covers files only: a.bin, empty.txt and Deep/er/b.bin make 3, and the folders are
    // not counted.
    EXPECT_EQ(out_, "3 files to /ext/data\n");
    const fs::path out = dir_.str() + "/back";
    ASSERT_TRUE(run(pack::card_get, {"/EXT/Data", out.string()})) << error_;
    // Four files come back, the three copied in plus kept.bin; the mixed-case source path must
    // still match.
    EXPECT_EQ(out_, "4 files from /EXT/Data\n");
    EXPECT_EQ(read_host_file(out / "a.bin"), pattern(70000, 1));
    EXPECT_EQ(read_host_file(out / "empty.txt"), Bytes{});
    EXPECT_EQ(read_host_file(out / "Deep" / "er" / "b.bin"), pattern(513, 2));
    EXPECT_EQ(read_host_file(out / "kept.bin"), pattern(10, 3));
    EXPECT_TRUE(fs::is_directory(out / "nothing"));
    // The whole partition.
    ASSERT_TRUE(run(pack::card_get, {"/ext", (dir_.str() + "/all").c_str()})) << error_;
    // Fetching the partition root puts its contents under all/, so the tree appears as
    // all/data/....
    EXPECT_EQ(read_host_file(dir_.str() + "/all/data/Deep/er/b.bin"), pattern(513, 2));
    expect_clean();
}

// A package folder holds a manifest whose update_name "spring" names the target folder
// /ext/update/spring, together with one payload file.
TEST_F(PackCard, InstallPutsThePackageOnTheImage) {
    std::string pkg = dir_.str() + "/pkg";
    std::filesystem::create_directories(pkg);
    std::string manifest = "{\"update_name\": \"spring\", \"version\": 1}";
    write_host_file(pkg + "/update.json", Bytes(manifest.begin(), manifest.end()));
    Bytes radio = pattern(90000, 4);
    write_host_file(pkg + "/radio.rps", radio);
    std::string report, error;
    pack::InstallOptions o;
    o.package = pkg;
    o.session = "radio,resources";
    // Both files, update.json and radio.rps, are counted in the report line.
    ASSERT_TRUE(pack::pack_install_image(o, image_, report, error)) << error;
    EXPECT_NE(report.find("installed 2 files in /ext/update/spring"), std::string::npos) << report;
    // Again, with other content: the package is replaced as a whole.
    radio = pattern(1000, 5);
    write_host_file(pkg + "/radio.rps", radio);
    o.session = "";
    ASSERT_TRUE(pack::pack_install_image(o, image_, report, error)) << error;
    // With an empty session option, the report names an existing session file, so the second
    // install leaves the session from the first one in place.
    EXPECT_NE(report.find("existing session file"), std::string::npos) << report;

    std::string back = dir_.str() + "/back";
    // The pointer file holds the card path of the installed manifest as plain text.
    ASSERT_TRUE(run(pack::card_get, {"/ext/.sys_update.txt", back})) << error_;
    Bytes pointer = read_host_file(back);
    EXPECT_EQ(std::string(pointer.begin(), pointer.end()), "/ext/update/spring/update.json");
    ASSERT_TRUE(run(pack::card_get, {"/ext/.update_session.json", back})) << error_;
    Bytes session = read_host_file(back);
    // The key with a tab after the colon comes from the "radio" entry of the first install's
    // session list.
    EXPECT_NE(std::string(session.begin(), session.end()).find("\"do_update_917_radio_stack\":\ttrue"), std::string::npos);
    ASSERT_TRUE(run(pack::card_get, {"/ext/update/spring/radio.rps", back})) << error_;
    // The payload holds the second install's 1000 bytes, not the first install's 90000.
    EXPECT_EQ(read_host_file(back), radio);
    ASSERT_TRUE(run(pack::card_ls, {"/ext/update"})) << error_;
    EXPECT_EQ(out_, "dir\tspring/\n"); // no temporary folders left
    expect_clean();
}

} // namespace
