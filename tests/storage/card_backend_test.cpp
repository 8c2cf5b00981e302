// The host-directory card back-end through its operation table, as the storage
// service drives it: open modes, result mapping, listing, case-insensitive names,
// escape attempts, space arithmetic, format and partitioning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "card/card_result.h"
#include "card_fixture.h"
#include "kivo/core/log.h"
#include "services/storage/storage_i.h"
#include "services/storage/storage_posix.h"
#include "services/storage/storages/storage_ext.h"

namespace {

// The fixture mounts partition 0 (bkp_) and partition 1 (ext_) over the host directories that
// card_ provides. Tests drive ext_ through its operation table, the way the storage service would.
class CardBackend : public ::testing::Test {
protected:
    // Each StorageData is initialised before storage_ext_init binds it to a partition index. The
    // card must be found (storage_ext_init_bsp returns 0) before either volume is mounted.
    void SetUp() override {
        storage_data_init(&bkp_);
        storage_data_init(&ext_);
        storage_ext_init(&bkp_, 0);
        storage_ext_init(&ext_, 1);
        ASSERT_EQ(storage_ext_init_bsp(), 0);
        ASSERT_EQ(storage_ext_mount(&bkp_), FSE_OK);
        ASSERT_EQ(storage_ext_mount(&ext_), FSE_OK);
        ASSERT_EQ(ext_.status, StorageStatusOK);
    }
    // storage_has_file skips handles that close() has already popped, so no handle is closed
    // twice. Every File is still deleted here, whether or not a test closed it.
    void TearDown() override {
        for(File* file : open_) {
            if(storage_has_file(file, &ext_)) {
                if(file->type == FileTypeOpenDir) {
                    api().dir.close(&ext_, file);
                } else {
                    api().file.close(&ext_, file);
                }
                storage_pop_storage_file(file, &ext_);
            }
            // open_ owns every handle that handle() allocates. This releases them even when an
            // ASSERT ended the test early.
            delete file;
        }
    }

    // This returns ext_'s operation table. Tests that need partition 0 call bkp_.fs_api directly.
    const FS_Api& api() { return *ext_.fs_api; }

    // A registered handle, as the service registers it before calling the back-end.
    File* handle(const char* service_path, FileType type, FS_AccessMode mode = FSAM_READ) {
        // The File is value-initialised, and only its type is set before registration.
        File* file = new File{};
        file->type = type;
        // Registration takes the path as a KivoString. The string is freed as soon as the push
        // returns.
        KivoString* path = kivo_string_alloc_set_str(service_path);
        storage_push_storage_file(file, path, mode, &ext_);
        kivo_string_free(path);
        open_.push_back(file);
        return file;
    }

    File* open_file(const char* path, FS_AccessMode access, FS_OpenMode mode, bool* ok) {
        File* file = handle(path, FileTypeOpenFile, access);
        *ok = api().file.open(&ext_, file, path, access, mode);
        return file;
    }

    // The back-end close matching the handle's type runs before it is unregistered. The File
    // object itself stays in open_ until TearDown deletes it.
    void close(File* file) {
        if(file->type == FileTypeOpenDir) {
            api().dir.close(&ext_, file);
        } else {
            api().file.close(&ext_, file);
        }
        storage_pop_storage_file(file, &ext_);
    }

    // Passing nullptr for info only asks whether the path resolves, and with which result.
    FS_Error stat(const char* path, FileInfo* info = nullptr) { return api().common.stat(&ext_, path, info); }

    // card_ is built when the fixture is constructed, so its host directories exist before SetUp
    // mounts anything.
    TempCard card_;
    StorageData bkp_{};
    StorageData ext_{};
    std::vector<File*> open_;
};

TEST_F(CardBackend, OpenModesKeepTheirMeaningAndRawCodes) {
    card_.write_host_file(card_.ext("existing.txt"), "hello");
    struct {
        const char* path;
        FS_AccessMode access;
        FS_OpenMode mode;
        bool ok;
        FS_Error error;
        // This is the card-level code left in internal_error_id. Two different raw codes,
        // CardNoFile and CardNoPath, both map to FSE_NOT_EXIST.
        int32_t raw;
    } cases[] = {
        {"1://missing.txt", FSAM_READ, FSOM_OPEN_EXISTING, false, FSE_NOT_EXIST, CardNoFile},
        {"1://nodir/missing.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, false, FSE_NOT_EXIST, CardNoPath},
        {"1://existing.txt", FSAM_WRITE, FSOM_CREATE_NEW, false, FSE_EXIST, CardExist},
        {"1://existing.txt", FSAM_READ, FSOM_OPEN_EXISTING, true, FSE_OK, CardOk},
        {"1://", FSAM_READ, FSOM_OPEN_EXISTING, false, FSE_INVALID_NAME, CardInvalidName},
    };
    // Each case opens a fresh handle. Both the mapped error and the raw code must match, even when
    // ok is true.
    for(const auto& c : cases) {
        bool ok = false;
        File* file = open_file(c.path, c.access, c.mode, &ok);
        EXPECT_EQ(ok, c.ok) << c.path;
        EXPECT_EQ(file->error_id, c.error) << c.path;
        EXPECT_EQ(file->internal_error_id, c.raw) << c.path;
        // Handles are closed even after a failed open, because registration happened before the
        // open.
        close(file);
    }
    // The read-only OPEN_EXISTING case on the missing name must leave no file behind on the host.
    EXPECT_FALSE(std::filesystem::exists(card_.ext("missing.txt"))) << "OPEN_EXISTING creates nothing";

    bool ok = false;
    // OPEN_APPEND starts at the end of the file, so " world" follows "hello" rather than
    // overwriting it.
    File* append = open_file("1://existing.txt", FSAM_WRITE, FSOM_OPEN_APPEND, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(api().file.write(&ext_, append, " world", 6), 6);
    close(append);
    EXPECT_EQ(card_.read_host_file(card_.ext("existing.txt")), "hello world");

    File* reader = open_file("1://existing.txt", FSAM_READ, FSOM_OPEN_EXISTING, &ok);
    char buffer[4];
    // The denied write returns 0 and sets FSE_DENIED, but the handle stays usable. The read that
    // follows still gets 4 bytes of "hello world".
    EXPECT_EQ(api().file.write(&ext_, reader, "x", 1), 0) << "writing a file opened for reading";
    EXPECT_EQ(reader->error_id, FSE_DENIED);
    EXPECT_EQ(api().file.read(&ext_, reader, buffer, 4), 4);
    close(reader);

    // CREATE_ALWAYS on an existing file truncates it to zero bytes.
    File* truncating = open_file("1://existing.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(api().file.size(&ext_, truncating), 0u);
    // A write-only handle refuses reads in the same way a read-only one refuses writes.
    EXPECT_EQ(api().file.read(&ext_, truncating, buffer, 1), 0) << "reading a file opened for writing only";
    EXPECT_EQ(truncating->error_id, FSE_DENIED);
    close(truncating);

    // OPEN_ALWAYS creates the missing file, and it exists on the host once the handle is closed.
    File* created = open_file("1://new.bin", FSAM_READ_WRITE, FSOM_OPEN_ALWAYS, &ok);
    ASSERT_TRUE(ok);
    close(created);
    EXPECT_TRUE(std::filesystem::exists(card_.ext("new.bin")));
}

TEST_F(CardBackend, SeekPastTheEndExtendsOnlyWritableFiles) {
    card_.write_host_file(card_.ext("data.bin"), "0123456789");
    bool ok = false;
    File* reader = open_file("1://data.bin", FSAM_READ, FSOM_OPEN_EXISTING, &ok);
    // An absolute seek to 100 on the 10-byte read-only file still succeeds, but the position stops
    // at 10 and eof becomes true.
    ASSERT_TRUE(api().file.seek(&ext_, reader, 100, true));
    EXPECT_EQ(api().file.tell(&ext_, reader), 10u) << "a read-only file stops at its end";
    EXPECT_TRUE(api().file.eof(&ext_, reader));
    ASSERT_TRUE(api().file.seek(&ext_, reader, 4, true));
    // The absolute seek to 4 is followed by a relative seek of 3, which gives 4 + 3 = 7.
    ASSERT_TRUE(api().file.seek(&ext_, reader, 3, false));
    EXPECT_EQ(api().file.tell(&ext_, reader), 7u) << "relative seeks move forward from the position";
    close(reader);

    File* writer = open_file("1://data.bin", FSAM_READ_WRITE, FSOM_OPEN_EXISTING, &ok);
    // On a writable handle the same kind of seek grows the file to 20 bytes. The "X" then lands at
    // position 20, and seeking back to 5 and truncating leaves "01234".
    ASSERT_TRUE(api().file.seek(&ext_, writer, 20, true));
    EXPECT_EQ(api().file.size(&ext_, writer), 20u);
    EXPECT_EQ(api().file.write(&ext_, writer, "X", 1), 1);
    ASSERT_TRUE(api().file.seek(&ext_, writer, 5, true));
    ASSERT_TRUE(api().file.truncate(&ext_, writer));
    EXPECT_EQ(api().file.size(&ext_, writer), 5u);
    EXPECT_TRUE(api().file.sync(&ext_, writer));
    close(writer);
    EXPECT_EQ(card_.read_host_file(card_.ext("data.bin")), "01234");

    // Reads and writes go on from where the last one stopped.
    File* editor = open_file("1://data.bin", FSAM_READ_WRITE, FSOM_OPEN_EXISTING, &ok);
    // Trace from "01234": the seek to 1 puts "AB" over positions 1 and 2. Reading 3 bytes from
    // position 3 returns only "34", and the position becomes 5, which equals the size, so eof is
    // true. The "+" then appends, giving "0AB34+" of size 6.
    ASSERT_TRUE(api().file.seek(&ext_, editor, 1, true));
    EXPECT_EQ(api().file.write(&ext_, editor, "AB", 2), 2);
    char rest[4] = {};
    EXPECT_EQ(api().file.read(&ext_, editor, rest, 3), 2);
    EXPECT_STREQ(rest, "34");
    EXPECT_EQ(api().file.tell(&ext_, editor), 5u);
    EXPECT_TRUE(api().file.eof(&ext_, editor));
    EXPECT_EQ(api().file.write(&ext_, editor, "+", 1), 1);
    EXPECT_EQ(api().file.size(&ext_, editor), 6u);
    close(editor);
    EXPECT_EQ(card_.read_host_file(card_.ext("data.bin")), "0AB34+");
}

// The test expects "Sub" before "a_long_name.txt". This matches byte order, where uppercase
// letters sort before lowercase ones.
TEST_F(CardBackend, DirectoryListingEndsWithNotExistAndTruncatesNames) {
    card_.write_host_file(card_.ext("dir/a_long_name.txt"), "12345");
    std::filesystem::create_directories(card_.ext("dir/Sub"));
    File* dir = handle("/ext/dir", FileTypeOpenDir, FSAM_READ);
    ASSERT_TRUE(api().dir.open(&ext_, dir, "1://dir"));

    FileInfo info{};
    char name[4];
    // The name buffer is only 4 bytes, so longer names are cut to fit.
    ASSERT_TRUE(api().dir.read(&ext_, dir, &info, name, sizeof(name)));
    EXPECT_STREQ(name, "Sub");
    EXPECT_TRUE(file_info_is_dir(&info));
    ASSERT_TRUE(api().dir.read(&ext_, dir, &info, name, sizeof(name)));
    EXPECT_STREQ(name, "a_l") << "a 4-byte buffer gets 3 characters and the terminator";
    EXPECT_FALSE(file_info_is_dir(&info));
    EXPECT_EQ(info.size, 5u);
    // A null info and name with size 0 are accepted. After the last entry, the read returns false
    // and sets FSE_NOT_EXIST rather than an error.
    EXPECT_FALSE(api().dir.read(&ext_, dir, nullptr, nullptr, 0));
    EXPECT_EQ(dir->error_id, FSE_NOT_EXIST);

    // Rewind restarts the listing from its first entry, so a further read succeeds again.
    ASSERT_TRUE(api().dir.rewind(&ext_, dir));
    EXPECT_TRUE(api().dir.read(&ext_, dir, nullptr, nullptr, 0));
    close(dir);

    // A failed directory open still leaves a registered handle, which close() must unregister.
    File* missing = handle("/ext/none", FileTypeOpenDir, FSAM_READ);
    EXPECT_FALSE(api().dir.open(&ext_, missing, "1://none"));
    EXPECT_EQ(missing->error_id, FSE_NOT_EXIST);
    close(missing);
}

TEST_F(CardBackend, RemoveAndMkdirResults) {
    card_.write_host_file(card_.ext("full/file"), "x");
    // Removing a directory with entries is refused with FSE_DENIED rather than removing its
    // contents.
    EXPECT_EQ(api().common.remove(&ext_, "1://full"), FSE_DENIED) << "non-empty directory";
    EXPECT_EQ(api().common.remove(&ext_, "1://nothing"), FSE_NOT_EXIST);
    EXPECT_EQ(api().common.remove(&ext_, "1://full/file"), FSE_OK);
    EXPECT_EQ(api().common.remove(&ext_, "1://full"), FSE_OK);
    // "1:/" names the partition root, which is reported as an invalid name rather than as denied.
    EXPECT_EQ(api().common.remove(&ext_, "1:/"), FSE_INVALID_NAME) << "the root cannot go";

    // mkdir makes one level only, so "a/b" needs "a" to exist first. Once "a" exists, a second
    // mkdir of it returns FSE_EXIST.
    EXPECT_EQ(api().common.mkdir(&ext_, "1://a/b"), FSE_NOT_EXIST) << "missing parent";
    EXPECT_EQ(api().common.mkdir(&ext_, "1://a"), FSE_OK);
    EXPECT_EQ(api().common.mkdir(&ext_, "1://a"), FSE_EXIST);
    EXPECT_EQ(api().common.mkdir(&ext_, "1://a/b"), FSE_OK);
    FileInfo info{};
    EXPECT_EQ(stat("1://a/b", &info), FSE_OK);
    EXPECT_TRUE(file_info_is_dir(&info));
}

TEST_F(CardBackend, NamesCompareWithoutCaseAndKeepTheCaseGiven) {
    card_.write_host_file(card_.ext("Update/Manifest"), "V:1");
    FileInfo info{};
    EXPECT_EQ(stat("1://UPDATE/MANIFEST", &info), FSE_OK);
    EXPECT_EQ(info.size, 3u);
    // Trailing dots and spaces are dropped from each component, so "Update." and "Manifest. ."
    // resolve to the same entries. A component of three dots is refused as a name.
    EXPECT_EQ(stat("1://Update./Manifest. .", &info), FSE_OK) << "trailing dots and spaces are dropped";
    EXPECT_EQ(stat("1://Update/...", &info), FSE_INVALID_NAME);

    bool ok = false;
    File* reader = open_file("1://update/manifest", FSAM_READ, FSOM_OPEN_EXISTING, &ok);
    ASSERT_TRUE(ok);
    char text[4] = {};
    EXPECT_EQ(api().file.read(&ext_, reader, text, 3), 3);
    EXPECT_STREQ(text, "V:1");
    close(reader);

    // mkdir matches the existing "Update" case-insensitively and reports FSE_EXIST instead of
    // making a second folder.
    EXPECT_EQ(api().common.mkdir(&ext_, "1://UPDATE"), FSE_EXIST);
    // CREATE_ALWAYS with a differently cased name truncates the existing "Manifest" rather than
    // making a new host file.
    File* writer = open_file("1://update/MANIFEST", FSAM_WRITE, FSOM_CREATE_ALWAYS, &ok);
    ASSERT_TRUE(ok);
    close(writer);
    EXPECT_TRUE(std::filesystem::exists(card_.ext("Update/Manifest"))) << "the existing entry is reused";
    EXPECT_FALSE(std::filesystem::exists(card_.ext("Update/MANIFEST")));

    EXPECT_EQ(api().common.mkdir(&ext_, "1://update/NewDir"), FSE_OK);
    EXPECT_TRUE(std::filesystem::is_directory(card_.ext("Update/NewDir"))) << "creation keeps the case given";
    // equivalent_path compares whole service paths without regard to case. A different final name
    // still makes them unequal.
    EXPECT_TRUE(api().common.equivalent_path("/ext/Update/x", "/EXT/update/X"));
    EXPECT_FALSE(api().common.equivalent_path("/ext/Update/x", "/ext/update/y"));
}

// Names in another case and missing names are found through an index of each folder:
// it must follow every change, the back-end's own and those made on the host beside
// it, and a name that two host entries share in different cases.
TEST_F(CardBackend, FolderIndexFollowsEveryChange) {
    // The 300 files give one folder many entries to index. Each name is created with mixed case.
    ASSERT_EQ(api().common.mkdir(&ext_, "1://Big"), FSE_OK);
    bool ok = false;
    for(int i = 0; i < 300; i++) {
        const std::string path = "1://big/File" + std::to_string(i) + ".BIN";
        // close runs before the ASSERT reads ok, so a failed create still unregisters its handle.
        close(open_file(path.c_str(), FSAM_WRITE, FSOM_CREATE_NEW, &ok));
        ASSERT_TRUE(ok) << path;
    }
    // The host names keep the case given at creation: "Big" from mkdir and "File299.BIN" from the
    // open.
    EXPECT_TRUE(std::filesystem::exists(card_.ext("Big/File299.BIN")));
    // Each step, then a table of names and whether they are there now.
    struct Step {
        // The steps run in order, and each one builds on the card state left by the steps before
        // it.
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<const char*, FS_Error>> names;
    } steps[] = {
        {"created here", [] {}, {{"1://BIG/file7.bin", FSE_OK}, {"1://big/FILE299.bin", FSE_OK}, {"1://big/file300.bin", FSE_NOT_EXIST}}},
        {"removed here", [&] { EXPECT_EQ(api().common.remove(&ext_, "1://big/FILE5.bin"), FSE_OK); },
         {{"1://big/file5.bin", FSE_NOT_EXIST}, {"1://big/File5.BIN", FSE_NOT_EXIST}, {"1://big/file6.bin", FSE_OK}}},
        {"created on the host", [&] { card_.write_host_file(card_.ext("Big/Outside.txt"), "o"); },
         {{"1://big/OUTSIDE.TXT", FSE_OK}}},
        {"removed on the host", [&] { std::filesystem::remove(card_.ext("Big/File10.BIN")); },
         {{"1://big/file10.bin", FSE_NOT_EXIST}, {"1://big/outside.txt", FSE_OK}}},
        {"twins on the host, one removed here",
         [&] {
             // Two host files differ only in case. stat must find one of them, and removing one
             // spelling must leave the other findable under either case.
             card_.write_host_file(card_.ext("Big/twin.txt"), "t");
             card_.write_host_file(card_.ext("Big/TWIN.txt"), "T");
             EXPECT_EQ(stat("1://big/Twin.TXT"), FSE_OK);
             EXPECT_EQ(api().common.remove(&ext_, "1://big/twin.txt"), FSE_OK);
         },
         {{"1://big/Twin.TXT", FSE_OK}, {"1://big/twin.TXT", FSE_OK}}},
        {"folder removed and made again", [&] {
             // Looking into "Sub" before removing it makes the back-end resolve that folder. The
             // folder made again as "SUB", with "Inner" added by the host, must then be found.
             EXPECT_EQ(api().common.mkdir(&ext_, "1://big/Sub"), FSE_OK);
             EXPECT_EQ(stat("1://big/SUB/none"), FSE_NOT_EXIST);
             EXPECT_EQ(api().common.remove(&ext_, "1://BIG/sub"), FSE_OK);
             EXPECT_EQ(api().common.mkdir(&ext_, "1://big/SUB"), FSE_OK);
             card_.write_host_file(card_.ext("Big/SUB/Inner"), "i");
         },
         {{"1://big/sub/INNER", FSE_OK}, {"1://big/Sub", FSE_OK}}},
        // Folders resolved before are remembered: each must still be the folder it was.
        {"folder made again on the host in another case", [&] {
             EXPECT_TRUE(std::filesystem::exists(card_.ext("Big/SUB"))) << "made here in the case given";
             std::filesystem::remove_all(card_.ext("Big/SUB"));
             // The host replaces "SUB" with "sUb" holding only "Other". "Inner" from the old
             // folder must no longer resolve.
             card_.write_host_file(card_.ext("Big/sUb/Other"), "o");
         },
         {{"1://big/SUB/other", FSE_OK}, {"1://big/sub/INNER", FSE_NOT_EXIST}}},
        {"folder replaced on the host by a link out of the card", [&] {
             card_.write_host_file(card_.outside("secret.txt"), "secret");
             std::filesystem::remove_all(card_.ext("Big/sUb"));
             // The folder is swapped for a symlink to a directory outside the card. Names reached
             // through it are denied, not read through the link.
             ASSERT_EQ(symlink(card_.outside().c_str(), card_.ext("Big/sUb").c_str()), 0);
         },
         {{"1://big/SUB/secret.txt", FSE_DENIED}, {"1://big/sub/other", FSE_DENIED}}},
    };
    // SCOPED_TRACE labels every failure with the step it came from.
    for(Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for(auto& [name, expected] : step.names) EXPECT_EQ(stat(name), expected) << name;
    }
    // A name created again after its removal keeps the case given then.
    close(open_file("1://big/file5.bin", FSAM_WRITE, FSOM_CREATE_NEW, &ok));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(std::filesystem::exists(card_.ext("Big/file5.bin")));
    // The symlink is left in place, because the back-end only refuses it and never removes it.
    EXPECT_TRUE(std::filesystem::is_symlink(card_.ext("Big/sUb")));
}

// Folders are remembered (open) between requests and names indexed from this
// back-end's own changes; what the host does to them meanwhile must still count.
TEST_F(CardBackend, RememberedFoldersFollowTheHost) {
    bool ok = false;
    // Each create closes its handle right away. ok is read only after the close.
    auto create = [&](const char* path) {
        close(open_file(path, FSAM_WRITE, FSOM_CREATE_NEW, &ok));
        EXPECT_TRUE(ok) << path;
    };
    ASSERT_EQ(api().common.mkdir(&ext_, "1://Dir"), FSE_OK);
    create("1://dir/Mine.bin");
    // This mixed-case lookup makes the back-end resolve and remember "Dir" before the host changes
    // it.
    EXPECT_EQ(stat("1://DIR/mine.BIN"), FSE_OK);
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<const char*, FS_Error>> names;
    } steps[] = {
        // The folder's time moves past this back-end's last change: a host change.
        {"made on the host just after a change here", [&] {
             create("1://dir/Second.bin");
             card_.write_host_file(card_.ext("Dir/Late.txt"), "l");
             const auto later = std::filesystem::last_write_time(card_.ext("Dir")) + std::chrono::seconds(2);
             // "Second.bin" is made by the back-end, and "Late.txt" by the host just after. The
             // folder time is then set 2 s later than that, and both names must still resolve.
             std::filesystem::last_write_time(card_.ext("Dir"), later);
         },
         {{"1://dir/LATE.TXT", FSE_OK}, {"1://dir/second.BIN", FSE_OK}}},
        {"partition folder replaced on the host", [&] {
             // Removing the whole partition directory also takes away "Dir". write_host_file then
             // rebuilds the tree with only "Fresh/New.txt".
             std::filesystem::remove_all(card_.ext());
             card_.write_host_file(card_.ext("Fresh/New.txt"), "n");
         },
         {{"1://fresh/new.TXT", FSE_OK}, {"1://DIR/mine.bin", FSE_NOT_EXIST}, {"1://NEW.txt", FSE_NOT_EXIST}}},
        {"folder moved out of the card", [&] {
             EXPECT_EQ(stat("1://fresh/absent"), FSE_NOT_EXIST); // remembers "fresh"
             std::filesystem::create_directories(card_.outside());
             // "Fresh" was resolved just before it moved. Once it is outside the card, neither it
             // nor its contents may be reached through the remembered folder.
             std::filesystem::rename(card_.ext("Fresh"), card_.outside("Fresh"));
         },
         {{"1://fresh/new.txt", FSE_NOT_EXIST}, {"1://fresh", FSE_NOT_EXIST}}},
    };
    for(Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for(auto& [name, expected] : step.names) EXPECT_EQ(stat(name), expected) << name;
    }
    // A create inside the moved folder fails with FSE_NOT_EXIST. The host file must not appear at
    // the folder's new place.
    File* file = open_file("1://fresh/made.txt", FSAM_WRITE, FSOM_CREATE_NEW, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(file->error_id, FSE_NOT_EXIST);
    close(file);
    EXPECT_FALSE(std::filesystem::exists(card_.outside("Fresh/made.txt"))) << "nothing is made outside the card";
    // The remove fails in the same way, and the file outside the card survives it.
    EXPECT_EQ(api().common.remove(&ext_, "1://fresh/new.txt"), FSE_NOT_EXIST);
    EXPECT_TRUE(std::filesystem::exists(card_.outside("Fresh/New.txt")));
}

TEST_F(CardBackend, ManyFoldersKeepFewHostFilesOpen) {
    auto open_descriptors = [] {
        // Counts entries of the process's descriptor directory on Linux. The iterator's own
        // descriptor is counted in both readings, so it cancels out.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    const auto before = open_descriptors();
    bool ok = false;
    // 600 folders are each made and then used to create a file, so every one of them is resolved
    // at least once.
    for(int i = 0; i < 600; i++) {
        const std::string folder = "1://f" + std::to_string(i);
        ASSERT_EQ(api().common.mkdir(&ext_, folder.c_str()), FSE_OK);
        const std::string path = folder + "/inner";
        close(open_file(path.c_str(), FSAM_WRITE, FSOM_CREATE_NEW, &ok));
        ASSERT_TRUE(ok) << path;
    }
    // Fewer than 300 extra descriptors may stay open, which rules out keeping one open per
    // remembered folder.
    EXPECT_LT(open_descriptors() - before, 300);
    for(int i = 0; i < 600; i++) {
        // All 600 folders and files must still resolve afterwards under uppercase spellings.
        const std::string path = "1://F" + std::to_string(i) + "/INNER";
        EXPECT_EQ(stat(path.c_str()), FSE_OK) << path;
    }
}

TEST_F(CardBackend, NoPathLeavesThePartition) {
    card_.write_host_file(card_.outside("secret.txt"), "secret");
    card_.write_host_file(card_.bkp("backup.bin"), "bkp");
    card_.write_host_file(card_.ext("inside/real.txt"), "real");
    // out_dir points at the outside directory, and out_file at an outside file.
    ASSERT_EQ(symlink(card_.outside().c_str(), card_.ext("out_dir").c_str()), 0);
    ASSERT_EQ(symlink(card_.outside("secret.txt").c_str(), card_.ext("out_file").c_str()), 0);
    // The relative "../bkp" link reaches the other partition, and "dangling" points at an outside
    // path that does not exist yet.
    ASSERT_EQ(symlink("../bkp", card_.ext("other_partition").c_str()), 0);
    ASSERT_EQ(symlink(card_.outside("created_by_link").c_str(), card_.ext("dangling").c_str()), 0);
    // in_link is relative and stays inside the partition, so it must keep working.
    ASSERT_EQ(symlink("inside", card_.ext("in_link").c_str()), 0);

    // The list covers a lexical escape with "..", links out of the card, a link named in another
    // case, and a dangling link.
    const char* denied[] = {
        "1://..",
        "1://../bkp/backup.bin",
        "1://inside/../../bkp/backup.bin",
        "1://out_dir/secret.txt",
        "1://OUT_DIR",
        "1://out_file",
        "1://other_partition/backup.bin",
        "1://dangling",
    };
    for(const char* path : denied) {
        EXPECT_EQ(stat(path), FSE_DENIED) << path;
        bool ok = true;
        // OPEN_ALWAYS through the dangling link would create its target if followed. The host
        // check further down confirms nothing was made.
        File* file = open_file(path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS, &ok);
        EXPECT_FALSE(ok) << path;
        EXPECT_EQ(file->error_id, FSE_DENIED) << path;
        close(file);
        EXPECT_EQ(api().common.remove(&ext_, path), FSE_DENIED) << path;
        // The directory handle is registered under the same back-end path that it tries to open.
        File* dir = handle(path, FileTypeOpenDir);
        EXPECT_FALSE(api().dir.open(&ext_, dir, path)) << path;
        close(dir);
    }
    // mkdir through the outside link is also denied, so no "new" appears outside the card.
    EXPECT_EQ(api().common.mkdir(&ext_, "1://out_dir/new"), FSE_DENIED);
    EXPECT_FALSE(std::filesystem::exists(card_.outside("created_by_link")));
    EXPECT_FALSE(std::filesystem::exists(card_.outside("new")));
    EXPECT_EQ(card_.read_host_file(card_.outside("secret.txt")), "secret");
    EXPECT_TRUE(std::filesystem::exists(card_.bkp("backup.bin")));

    // ".." that stays inside and links that stay inside work.
    FileInfo info{};
    // A ".." that goes up and back down stays inside the partition and resolves normally.
    EXPECT_EQ(stat("1://inside/../inside/real.txt", &info), FSE_OK);
    EXPECT_EQ(stat("1://in_link/real.txt", &info), FSE_OK);
    EXPECT_EQ(info.size, 4u);
    ASSERT_EQ(symlink("inside/real.txt", card_.ext("file_link").c_str()), 0);
    // Removing a link deletes only the link, and its target file is kept.
    EXPECT_EQ(api().common.remove(&ext_, "1://file_link"), FSE_OK);
    EXPECT_FALSE(std::filesystem::is_symlink(card_.ext("file_link")));
    EXPECT_TRUE(std::filesystem::exists(card_.ext("inside/real.txt"))) << "removing a link keeps its target";
}

TEST_F(CardBackend, NamesFatCannotStoreAreInvalid) {
    // Each name holds a character FAT cannot store: the reserved punctuation, a backslash, control
    // byte 1, or a tab inside a directory component.
    const char* names[] = {"1://a:b", "1://a*b", "1://a?b", "1://a\"b", "1://a<b", "1://a>b",
                           "1://a|b", "1://a\\b", "1://a\001b", "1://dir\tname/x"};
    for(const char* path : names) {
        EXPECT_EQ(stat(path), FSE_INVALID_NAME) << path;
        EXPECT_EQ(api().common.mkdir(&ext_, path), FSE_INVALID_NAME) << path;
        bool ok = true;
        File* file = open_file(path, FSAM_WRITE, FSOM_CREATE_ALWAYS, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(file->error_id, FSE_INVALID_NAME) << path;
        close(file);
    }
    // A single 256-character component is one over the 255 limit.
    EXPECT_EQ(stat(("1://" + std::string(256, 'n')).c_str()), FSE_INVALID_NAME) << "longer than 255";
}

TEST_F(CardBackend, HostFailuresBecomeResults) {
    card_.write_host_file(card_.ext("plain"), "x");
    // A path that uses a regular file as a directory reports FSE_NOT_EXIST, the same as a missing
    // path.
    EXPECT_EQ(stat("1://plain/below"), FSE_NOT_EXIST) << "a file used as a directory";
    EXPECT_EQ(api().common.mkdir(&ext_, "1://plain/below"), FSE_NOT_EXIST);

    // The partition directory vanishes under the mounted volume.
    std::filesystem::remove_all(card_.ext());
    // Only failure is required here, so the exact error code is left open.
    EXPECT_NE(stat("1://plain"), FSE_OK);
    bool ok = true;
    File* file = open_file("1://new", FSAM_WRITE, FSOM_CREATE_ALWAYS, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(file->error_id, FSE_OK);
    close(file);
    File* dir = handle("/ext", FileTypeOpenDir);
    EXPECT_FALSE(api().dir.open(&ext_, dir, "1:/"));
    close(dir);
    uint64_t total = 0;
    // fs_info still returns FSE_OK with the directory gone. A null free-space pointer is accepted.
    EXPECT_EQ(api().common.fs_info(&ext_, "1:/", &total, nullptr), FSE_OK);
}

TEST_F(CardBackend, SpaceIsCountedInClusters) {
    uint64_t total = 0;
    uint64_t free_space = 0;
    // The backup partition is 256 MiB and starts with all of it free.
    ASSERT_EQ(bkp_.fs_api->common.fs_info(&bkp_, "0:/", &total, &free_space), FSE_OK);
    EXPECT_EQ(total, 256ull << 20);
    EXPECT_EQ(free_space, total);
    card_.write_host_file(card_.bkp("five_k"), std::string(5000, 'x'));
    std::filesystem::create_directories(card_.bkp("dir"));
    ASSERT_EQ(bkp_.fs_api->common.fs_info(&bkp_, "0:/", nullptr, &free_space), FSE_OK);
    // The 5000-byte file takes ceil(5000 / 4096) = 2 clusters, and the directory takes 1. Free
    // space drops by 8192 + 4096 = 12288 bytes.
    EXPECT_EQ(free_space, total - 2 * 4096 - 4096) << "4 KiB clusters: two for the file, one for the directory";

    ASSERT_EQ(api().common.fs_info(&ext_, "1:/", &total, &free_space), FSE_OK);
    // The default card is 8 GiB, and the external partition gets all but the 256 MiB backup
    // partition.
    EXPECT_EQ(total, (8ull << 30) - (256ull << 20));

    SDInfo info{};
    ASSERT_EQ(api().storage.info(&ext_, &info), FSE_OK);
    EXPECT_EQ(info.fs_type, FST_EXFAT);
    // cluster_size is counted in sectors: 64 × 512 bytes gives 32 KiB clusters.
    EXPECT_EQ(info.cluster_size, 64);
    EXPECT_EQ(info.sector_size, 512);
    // (8 GiB − 256 MiB) / 1024 = 8388608 − 262144 = 8126464 KiB, which is a whole number of 512
    // KiB units.
    EXPECT_EQ(info.kb_total, 8126464u);
    EXPECT_EQ(info.kb_total % 512, 0u);
    EXPECT_STREQ(info.label, "Pendrix SD");
    EXPECT_EQ(info.manufacturer_id, 0x03);
    // Only the first five bytes of product_name are compared.
    EXPECT_EQ(std::string(info.product_name, 5), "PDX08");
    EXPECT_EQ(info.manufacturing_year, 2025);
}

TEST_F(CardBackend, FormatEmptiesOneVolumeAndRemounts) {
    card_.write_host_file(card_.ext("a/b/c.txt"), "abc");
    card_.write_host_file(card_.bkp("keep"), "k");
    card_.write_host_file(card_.outside("target"), "t");
    ASSERT_EQ(symlink(card_.outside().c_str(), card_.ext("link").c_str()), 0);
    // A file is removed through the back-end before formatting, so the format starts from a volume
    // the back-end has already changed.
    ASSERT_EQ(api().common.remove(&ext_, "1://a/b/c.txt"), FSE_OK);
    // Formatting empties only the external partition. The link inside it is deleted, not followed,
    // and the backup partition is left alone.
    ASSERT_EQ(api().storage.format(&ext_), FSE_OK);
    EXPECT_EQ(ext_.status, StorageStatusOK);
    EXPECT_TRUE(std::filesystem::is_empty(card_.ext()));
    EXPECT_TRUE(std::filesystem::exists(card_.bkp("keep")));
    EXPECT_TRUE(std::filesystem::exists(card_.outside("target"))) << "a link is removed, not followed";
    SDInfo info{};
    ASSERT_EQ(api().storage.info(&ext_, &info), FSE_OK);
    // The label is present after formatting, unlike after partitioning, which writes none.
    EXPECT_STREQ(info.label, "Pendrix SD");

    // Unmount moves the volume to StorageStatusNotReady, and mount brings it back to
    // StorageStatusOK.
    EXPECT_EQ(api().storage.unmount(&ext_), FSE_OK);
    EXPECT_EQ(ext_.status, StorageStatusNotReady);
    EXPECT_EQ(api().storage.mount(&ext_), FSE_OK);
    EXPECT_EQ(ext_.status, StorageStatusOK);
}

TEST(CardPartitions, SmallCardIsLaidOutInCylinders) {
    PendrixCardSettings settings;
    settings.size_bytes = 2000000ull * 512;
    // The card settings must be in place before storage_ext_init_bsp looks for the card.
    TempCard card(settings);
    StorageData bkp{};
    StorageData ext{};
    storage_data_init(&bkp);
    storage_data_init(&ext);
    storage_ext_init(&bkp, 0);
    storage_ext_init(&ext, 1);
    ASSERT_EQ(storage_ext_init_bsp(), 0);
    ASSERT_EQ(storage_ext_mount(&bkp), FSE_OK);
    ASSERT_EQ(storage_ext_mount(&ext), FSE_OK);
    card.write_host_file(card.bkp("old"), "x");
    // One file is placed in each partition so that the partitioning can be seen to empty both of
    // them.
    card.write_host_file(card.ext("old"), "x");

    ASSERT_EQ(storage_ext_mk_partititons(), FSE_OK);
    EXPECT_TRUE(std::filesystem::is_empty(card.bkp()));
    EXPECT_TRUE(std::filesystem::is_empty(card.ext()));
    // 2,000,000 sectors: 32 heads, cylinders of 2016 sectors. 524,288 rounds down
    // to 524,160; partition 2 starts at the next cylinder boundary and keeps the
    // whole cylinders that fit on the card.
    uint64_t total = 0;
    ASSERT_EQ(bkp.fs_api->common.fs_info(&bkp, "0:/", &total, nullptr), FSE_OK);
    // 524160 / 2016 = 260 whole cylinders for the backup partition.
    EXPECT_EQ(total, 524160ull * 512);
    ASSERT_EQ(ext.fs_api->common.fs_info(&ext, "1:/", &total, nullptr), FSE_OK);
    EXPECT_EQ(total % (64 * 512), 0u);
    // The card holds 2000000 / 2016 = 992 whole cylinders, and after the first 260, at most 732
    // (1475712 sectors) remain. The file system total must also be whole 64-sector clusters.
    EXPECT_LE(total, 1475712ull * 512);
    SDInfo info{};
    ASSERT_EQ(ext.fs_api->storage.info(&ext, &info), FSE_OK);
    EXPECT_STREQ(info.label, "") << "partitioning writes no label";
    EXPECT_EQ(info.fs_type, FST_EXFAT);
}

TEST(CardStartup, MissingCardAndLinkedPartitionAreRefused) {
    PendrixCardSettings absent;
    absent.present = false;
    TempCard card(absent);
    // A card marked absent makes the board setup fail.
    EXPECT_NE(storage_ext_init_bsp(), 0);

    TempCard linked;
    std::filesystem::create_directories(linked.root());
    std::filesystem::create_directories(linked.outside());
    // Here the card root exists but its "ext" entry is a symlink to a directory outside it. The
    // setup refuses that as well.
    ASSERT_EQ(symlink(linked.outside().c_str(), (linked.root() + "/ext").c_str()), 0);
    EXPECT_NE(storage_ext_init_bsp(), 0) << "a partition directory that is a link";
}

} // namespace

namespace {

// Misuse stops the system; the crash report goes to the log handlers, shown here
// on standard error.
void crash_to_stderr() {
    kivo_log_init();
    // The handler writes the raw log bytes to standard error, where EXPECT_DEATH looks for
    // "kivo_check failed".
    kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); }, nullptr});
}

TEST(StorageMisuse, StopsTheSystem) {
    // With the threadsafe style, each death block runs in a freshly started child process. That is
    // why each block installs its own log handler.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            crash_to_stderr();
            file_info_is_dir(nullptr);
        },
        "kivo_check failed");
    EXPECT_DEATH(
        {
            crash_to_stderr();
            // The back-end asks for the state of a handle the service never registered.
            StorageData storage{};
            storage_data_init(&storage);
            File file{};
            storage_get_storage_file_data(&file, &storage);
        },
        "kivo_check failed");
    EXPECT_DEATH(
        {
            crash_to_stderr();
            Storage app{};
            storage_posix_api_init(&app);
            storage_posix_api_init(&app);
        },
        "kivo_check failed");
    EXPECT_DEATH(
        {
            crash_to_stderr();
            storage_file_alloc(nullptr);
        },
        "kivo_check failed");
}

} // namespace

namespace {

TEST(CardSpace, AFullCardTakesOnlyWhatFits) {
    PendrixCardSettings settings;
    // The external partition is sixteen 4 KiB clusters, so every cluster used or freed below is
    // visible in the counts.
    settings.size_bytes = (256ull << 20) + 16 * 4096; // the external partition: sixteen 4 KiB clusters
    TempCard card(settings);
    StorageData bkp{};
    StorageData ext{};
    storage_data_init(&bkp);
    storage_data_init(&ext);
    storage_ext_init(&bkp, 0);
    storage_ext_init(&ext, 1);
    ASSERT_EQ(storage_ext_init_bsp(), 0);
    // Only the external volume is mounted, since the backup partition plays no part here.
    ASSERT_EQ(storage_ext_mount(&ext), FSE_OK);
    const FS_Api& api = *ext.fs_api;

    ASSERT_EQ(api.common.mkdir(&ext, "1://dir"), FSE_OK); // one cluster
    // The File lives on the stack, so it is popped and its path freed by hand before the test
    // ends.
    File file{};
    file.type = FileTypeOpenFile;
    KivoString* path = kivo_string_alloc_set_str("/ext/dir/big");
    storage_push_storage_file(&file, path, FSAM_WRITE, &ext);
    ASSERT_TRUE(api.file.open(&ext, &file, "1://dir/big", FSAM_WRITE, FSOM_CREATE_ALWAYS));
    std::vector<uint8_t> data(40000, 0xAB);
    EXPECT_EQ(api.file.write(&ext, &file, data.data(), 40000), 40000);
    // After the directory, 15 clusters (61440 bytes) are free. The first write takes 40000 bytes,
    // so the second gets 61440 − 40000 = 21440, without setting an error.
    EXPECT_EQ(api.file.write(&ext, &file, data.data(), 40000), 15 * 4096 - 40000) << "short, as a full card";
    EXPECT_EQ(file.error_id, FSE_OK);
    // Once the card is full, a further write returns 0. Creating a folder is then denied for lack
    // of a free cluster.
    EXPECT_EQ(api.file.write(&ext, &file, data.data(), 1), 0);
    uint64_t free_space = 1;
    ASSERT_EQ(api.common.fs_info(&ext, "1:/", nullptr, &free_space), FSE_OK);
    EXPECT_EQ(free_space, 0u);
    EXPECT_EQ(api.common.mkdir(&ext, "1://more"), FSE_DENIED);

    // Cutting the file gives clusters back.
    ASSERT_TRUE(api.file.seek(&ext, &file, 4096, true));
    // Cutting the file to 4096 bytes leaves it one cluster and frees 14. The new folder then takes
    // one of those.
    ASSERT_TRUE(api.file.truncate(&ext, &file));
    EXPECT_EQ(api.common.mkdir(&ext, "1://more"), FSE_OK);
    ASSERT_TRUE(api.file.seek(&ext, &file, 1 << 20, true));
    // 16 clusters minus one each for "dir" and "more" leaves 14 for the file, so it can grow to 14
    // × 4096 = 57344 bytes.
    EXPECT_EQ(api.file.tell(&ext, &file), 14u * 4096) << "extending by seeking stops where the card is full";
    api.file.close(&ext, &file);
    storage_pop_storage_file(&file, &ext);
    kivo_string_free(path);

    EXPECT_EQ(api.common.remove(&ext, "1://dir/big"), FSE_OK);
    ASSERT_EQ(api.common.fs_info(&ext, "1:/", nullptr, &free_space), FSE_OK);
    // With the file gone, only "dir" and "more" hold clusters, which leaves 16 − 2 = 14 free.
    EXPECT_EQ(free_space, 14u * 4096);
}

} // namespace
