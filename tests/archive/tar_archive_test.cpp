// The tar archive module on the storage service: archives made by GNU tar, gzip and the
// heatshrink encoder unpack to exactly what GNU tar extracts (links aside, which the
// device skips); hostile member names write nothing outside the destination.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "device_fixture.h"
#include "heatshrink_encode.h"
#include "kernel/sim_kernel.h"
#include "microtar/microtar.h"
#include "toolbox/tar/tar_archive.h"

using namespace archive_test;
namespace fs = std::filesystem;

namespace {

// Fixture for comparing what the device unpacks with what GNU tar extracts from the same archive;
// counter gives each reference extraction a folder of its own.
class TarArchiveTest : public DeviceTest {
protected:
    // Names of the link entries in an archive, as GNU tar lists them.
    std::vector<std::string> link_entries(const std::string& archive) {
        // Reads the verbose listing and keeps entries whose mode column starts with 'h' or 'l',
        // the two kinds of link GNU tar lists.
        std::vector<std::string> names;
        std::istringstream in(capture("tar -tvf " + archive));
        std::string line;
        while(std::getline(in, line)) {
            if(line.empty() || (line[0] != 'h' && line[0] != 'l')) continue;
            std::istringstream fields(line);
            std::string f[6];
            // Six whitespace-separated fields are mode, owner/group, size, date, time and name, so
            // f[5] is the entry's name (a symlink line's " -> target" tail is never read).
            for(auto& x : f) fields >> x;
            // Archives made from "." list names as "./x"; stripping that makes them match the keys
            // tree() returns.
            if(f[5].starts_with("./")) f[5] = f[5].substr(2);
            names.push_back(f[5]);
        }
        return names;
    }

    // What GNU tar extracts, less the link entries the device does not extract.
    std::map<std::string, std::string> gnu_extraction(const std::string& archive) {
        // A new numbered folder per call, so two extractions in one test never mix their trees.
        fs::path out = dir.path() / ("gnu-" + std::to_string(counter++));
        fs::create_directories(out);
        shell("tar -xf " + archive + " -C " + out.string());
        auto expected = tree(out);
        // Link entries are dropped because the device skips them (the tests check its "not
        // extracting unsupported type" log line), so the two trees can only match without them.
        for(auto& link : link_entries(archive)) expected.erase(link);
        return expected;
    }

    int counter = 0;
};

// The -n flag leaves the original name and time out of the gzip header, so the output depends only
// on the data.
Bytes gzip_file(const Bytes& data) {
    TempDir tmp;
    write_file(tmp.path() / "in", data);
    shell("gzip -n -c " + tmp.str() + "/in > " + tmp.str() + "/in.gz");
    return read_file(tmp.path() / "in.gz");
}

// Seven header bytes, the magic "HSDS", version 1, window w and lookahead l, then the encoded
// stream; UnusableInput alters these same bytes to make files that must not open.
Bytes heatshrink_file(const Bytes& data, uint8_t w, uint8_t l) {
    Bytes out = {'H', 'S', 'D', 'S', 1, w, l};
    const Bytes stream = test_support::heatshrink_encode(data, w, l);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// A tar written by microtar into memory, for archives GNU tar will not make.
struct TarBuilder {
    Bytes data;
    mtar_t tar;
    // Appends every byte and reports the full size, so microtar never sees a short write.
    static int write(void* stream, const void* in, unsigned size) {
        auto* b = (Bytes*)stream;
        b->insert(b->end(), (const uint8_t*)in, (const uint8_t*)in + size);
        return (int)size;
    }
    static int close(void*) { return 0; }
    TarBuilder() {
        // One static ops table serves every builder: it carries no state, and the per-builder
        // context is &data. No read or seek is given, so the builder can only write.
        static const mtar_ops_t ops = {nullptr, write, nullptr, close};
        mtar_init(&tar, MTAR_WRITE, &ops, &data);
    }
    TarBuilder& file(const std::string& name, const std::string& content) {
        EXPECT_EQ(mtar_write_file_header(&tar, name.c_str(), content.size()), 0);
        EXPECT_EQ(mtar_write_data(&tar, content.data(), (unsigned)content.size()), 0);
        return *this;
    }
    TarBuilder& dir(const std::string& name) {
        EXPECT_EQ(mtar_write_dir_header(&tar, name.c_str()), 0);
        return *this;
    }
    TarBuilder& special(const std::string& name, uint8_t type) {
        // Only name and type are set; size stays zero, so no data block follows such an entry.
        memset(&tar.header, 0, sizeof(tar.header));
        strcpy(tar.header.name, name.c_str());
        tar.header.type = type;
        EXPECT_EQ(mtar_write_header(&tar, &tar.header), 0);
        return *this;
    }
    // mtar_finalize appends the end-of-archive record; the returned bytes are a copy of data.
    Bytes finish() {
        mtar_finalize(&tar);
        return data;
    }
};

// When opened is false, unpacking was never tried and unpacked keeps its false.
struct Unpack {
    bool opened = false;
    bool unpacked = false;
};

// Makes the destination, opens, unpacks only when the open succeeded, and frees the archive in
// every case, so the caller can remove the file straight after.
Unpack unpack(Storage* storage, const char* path, TarOpenMode mode, const char* to = "/ext/out") {
    Unpack result;
    storage_simply_mkdir(storage, to);
    TarArchive* archive = tar_archive_alloc(storage);
    result.opened = tar_archive_open(archive, path, mode);
    if(result.opened) result.unpacked = tar_archive_unpack_to(archive, to, nullptr);
    tar_archive_free(archive);
    return result;
}

} // namespace

// Each case builds its archive with a shell command whose ARCHIVE and SRC placeholders are filled
// in below, then checks the device's unpacking against GNU tar's extraction of the same bytes.
TEST_F(TarArchiveTest, GnuTarArchivesUnpackAsGnuTarExtractsThem) {
    make_sample_tree(dir.path() / "src");
    struct Case {
        std::string name;
        std::string make; // shell command writing the archive file
        TarOpenMode mode;
    } cases[] = {
        {"ustar.tar", "tar --format=ustar --exclude='res/gggg*' -cf ARCHIVE -C SRC res", TarOpenModeRead},
        {"gnu.tar", "tar --format=gnu -cf ARCHIVE -C SRC res", TarOpenModeRead},
        {"pax.tar", "tar --format=pax -cf ARCHIVE -C SRC res", TarOpenModeReadAuto},
        {"dot.tar", "tar -cf ARCHIVE -C SRC/res .", TarOpenModeRead}, // "./" names
        {"gnu.tar.gz", "tar --format=gnu -cf - -C SRC res | gzip -c > ARCHIVE", TarOpenModeReadGzip},
        {"auto.tar.gz", "tar -cf - -C SRC res | gzip -c > ARCHIVE", TarOpenModeReadAuto},
    };
    for(Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = dir.str() + "/" + c.name;
        std::string cmd = c.make;
        // ARCHIVE appears once in every command, SRC may appear more than once (the dot.tar case),
        // hence the loop on the next line.
        cmd.replace(cmd.find("ARCHIVE"), 7, archive);
        while(cmd.find("SRC") != std::string::npos) cmd.replace(cmd.find("SRC"), 3, dir.str() + "/src");
        shell(cmd);
        // The card's ext folder is rebuilt per case, so the tree comparison sees only this case's
        // output.
        fs::remove_all(card / "ext");
        fs::create_directories(card / "ext");
        fs::copy_file(archive, card / "ext" / "a.tar");
        Unpack result;
        ASSERT_EQ(run([&](Storage* storage) { result = unpack(storage, "/ext/a.tar", c.mode); }), 0);
        EXPECT_TRUE(result.opened);
        EXPECT_TRUE(result.unpacked);
        std::string plain = archive;
        // For gzip cases the reference comes from the gzip -dc output, so GNU tar reads the plain
        // bytes the device had to decompress itself.
        if(c.name.ends_with(".gz")) {
            plain = archive + ".plain";
            shell("gzip -dc " + archive + " > " + plain);
        }
        auto expected = gnu_extraction(plain);
        // A floor on the reference's size keeps an empty sample tree from making the equality
        // below pass for nothing.
        EXPECT_GE(expected.size(), 9u);
        EXPECT_EQ(tree(card / "ext" / "out"), expected);
        // Every case holds link entries, so the skip must have been logged.
        EXPECT_TRUE(log_has("not extracting unsupported type"));
        // Only auto mode names what it detected; the explicit modes log nothing to check.
        if(c.mode == TarOpenModeReadAuto) {
            EXPECT_TRUE(log_has(c.name.ends_with(".gz") ? "Gzip detected" : "Tarball detected"));
        }
    }
}

// The same tar is encoded at four window/lookahead pairs and each file is unpacked twice, by
// detection into /ext/a and by explicit mode into /ext/b; both must equal one GNU tar reference.
TEST_F(TarArchiveTest, HeatshrinkArchivesAtSeveralSizes) {
    make_sample_tree(dir.path() / "src");
    std::string archive = dir.str() + "/h.tar";
    shell("tar --format=gnu -cf " + archive + " -C " + dir.str() + "/src res");
    auto expected = gnu_extraction(archive);
    const uint8_t sizes[][2] = {{8, 4}, {11, 4}, {13, 6}, {15, 14}};
    for(auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << "window " << (int)s[0] << " lookahead " << (int)s[1]);
        fs::remove_all(card / "ext");
        write_file(card / "ext" / "h.bin", heatshrink_file(read_file(archive), s[0], s[1]));
        Unpack auto_mode, explicit_mode;
        ASSERT_EQ(run([&](Storage* storage) {
            auto_mode = unpack(storage, "/ext/h.bin", TarOpenModeReadAuto, "/ext/a");
            explicit_mode = unpack(storage, "/ext/h.bin", TarOpenModeReadHeatshrink, "/ext/b");
        }), 0);
        EXPECT_TRUE(auto_mode.opened && auto_mode.unpacked);
        EXPECT_TRUE(explicit_mode.opened && explicit_mode.unpacked);
        EXPECT_TRUE(log_has("Heatshrink detected"));
        EXPECT_EQ(tree(card / "ext" / "a"), expected);
        EXPECT_EQ(tree(card / "ext" / "b"), expected);
    }
}

// The destination is /ext itself, with a folder entry written before the file inside it.
TEST_F(TarArchiveTest, DirectoryThenFileInIt) {
    write_file(card / "ext" / "t.tar", TarBuilder().dir("a").file("a/b.txt", "bee").finish());
    Unpack result;
    ASSERT_EQ(run([&](Storage* storage) { result = unpack(storage, "/ext/t.tar", TarOpenModeRead, "/ext"); }), 0);
    EXPECT_TRUE(result.unpacked);
    EXPECT_TRUE(fs::is_directory(card / "ext" / "a"));
    EXPECT_EQ(read_file(card / "ext" / "a" / "b.txt"), (Bytes{'b', 'e', 'e'}));
    EXPECT_TRUE(log_has("Restoring '/ext'"));
}

// Inputs that must never unpack: random bytes, heatshrink headers that are short (5 of 7 bytes),
// carry window 40, or have the wrong magic, absent files, an unknown mode, a member cut at 3000 of
// 5000 bytes, and a header whose name no longer matches its checksum.
TEST_F(TarArchiveTest, UnusableInput) {
    write_file(card / "ext" / "random.bin", pseudo_random(100, 21));
    write_file(card / "ext" / "random2.bin", pseudo_random(100, 22));
    write_file(card / "ext" / "short.hs", Bytes{'H', 'S', 'D', 'S', 1});
    write_file(card / "ext" / "badsizes.hs", Bytes{'H', 'S', 'D', 'S', 1, 40, 2, 0, 0});
    write_file(card / "ext" / "nohs.hs", Bytes{'X', 'S', 'D', 'S', 1, 8, 4, 0, 0});
    Bytes tar = TarBuilder().file("x.txt", std::string(5000, 'x')).finish();
    write_file(card / "ext" / "truncated.tar", Bytes(tar.begin(), tar.begin() + 3000));
    Bytes bad_sum = tar;
    // Changing the first name byte leaves the stored checksum stale, so the file opens but its
    // header is refused.
    bad_sum[0] = 'y';
    write_file(card / "ext" / "badsum.tar", bad_sum);
    struct Case {
        const char* path;
        TarOpenMode mode;
        bool opens;
    } cases[] = {
        {"/ext/random.bin", TarOpenModeReadAuto, true},
        {"/ext/short.hs", TarOpenModeReadHeatshrink, false},
        {"/ext/badsizes.hs", TarOpenModeReadHeatshrink, false},
        {"/ext/nohs.hs", TarOpenModeReadHeatshrink, false},
        {"/ext/missing.tar", TarOpenModeRead, false},
        {"/ext/missing.tar", TarOpenModeReadAuto, false},
        {"/ext/random2.bin", (TarOpenMode)'z', false},
        {"/ext/truncated.tar", TarOpenModeRead, true},
        {"/ext/badsum.tar", TarOpenModeRead, true},
    };
    // Results are gathered inside run and checked afterwards, since the checks need the whole log.
    std::vector<Unpack> results(std::size(cases));
    std::vector<FS_Error> removed(std::size(cases));
    ASSERT_EQ(run([&](Storage* storage) {
        for(size_t i = 0; i < std::size(cases); i++) {
            // Each path is removed right after its attempt; FSE_OK shows the failed open or unpack
            // left no handle behind.
            results[i] = unpack(storage, cases[i].path, cases[i].mode);
            // Nothing keeps the file open afterwards: it can be removed at once.
            removed[i] = storage_common_remove(storage, cases[i].path);
        }
    }), 0);
    for(size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(results[i].opened, cases[i].opens);
        EXPECT_FALSE(results[i].unpacked);
        // An absent file cannot be removed, so its answer is not checked.
        if(std::string(cases[i].path) != "/ext/missing.tar") {
            EXPECT_EQ(removed[i], FSE_OK);
        }
    }
    EXPECT_TRUE(log_has("File format cannot be recognized, assuming TAR"));
    EXPECT_TRUE(log_has("Cannot open file: /ext/missing.tar"));
    // The 5000-byte member of the cut archive must not appear complete.
    EXPECT_FALSE(fs::exists(card / "ext" / "out" / "x.txt") && fs::file_size(card / "ext" / "out" / "x.txt") == 5000);
}

// Of seven members, five lead out of /ext/out and each gives one error line; "/abs.txt" loses its
// leading slash and lands inside, with good.txt.
TEST_F(TarArchiveTest, HostileNamesWriteNothingOutsideTheDestination) {
    write_file(card / "ext" / "evil.tar", TarBuilder()
                                               .file("../escape1.txt", "1")
                                               .file("sub/../../escape2.txt", "2")
                                               .file("ok/../../../../escape3.txt", "3")
                                               .dir("../escdir")
                                               .file("/abs.txt", "abs")
                                               .file("./dot/../..", "4")
                                               .file("good.txt", "good")
                                               .finish());
    Unpack result;
    ASSERT_EQ(run([&](Storage* storage) { result = unpack(storage, "/ext/evil.tar", TarOpenModeRead, "/ext/out"); }), 0);
    EXPECT_TRUE(result.opened);
    EXPECT_FALSE(result.unpacked); // refused members make the answer false...
    // ...but the walk went on: the harmless members are there, and nothing else.
    std::map<std::string, std::string> expected = {{"abs.txt", "abs"}, {"good.txt", "good"}};
    EXPECT_EQ(tree(card / "ext" / "out"), expected);
    auto ext = tree(card / "ext");
    // Everything under ext is either the archive or inside out.
    for(auto& [name, content] : ext) EXPECT_TRUE(name == "evil.tar" || name.starts_with("out")) << name;
    // The card's root holds only ext and bkp besides ext's own entries.
    EXPECT_EQ(tree(card).size(), ext.size() + 2); // ext/ and bkp/ themselves
    EXPECT_EQ(log_count("[E][TarArch]"), 5u);
}

// A file callback sees every entry, links and FIFOs included, and can refuse any; write mode has
// no read progress.
TEST_F(TarArchiveTest, SpecialEntriesAndFilters) {
    write_file(card / "ext" / "s.tar", TarBuilder()
                                            .file("a.txt", "a")
                                            .special("link", MTAR_TSYM)
                                            .special("fifo", MTAR_TFIFO)
                                            .file("b.txt", "b")
                                            .finish());
    struct Seen {
        std::vector<std::string> names;
        bool answer;
    };
    // Both unpack runs use one opened archive; accept still receiving both files shows each unpack
    // starts again from the archive's first member.
    Seen refuse{{}, false}, accept{{}, true};
    auto filter = [](const char* name, bool, void* context) {
        auto* seen = (Seen*)context;
        seen->names.push_back(name);
        return seen->answer;
    };
    // write_progress starts true so that only the call can make it false.
    bool refused_ok = false, accepted_ok = false, write_progress = true, read_progress = false;
    uint64_t processed = 0, total = 0;
    ASSERT_EQ(run([&](Storage* storage) {
        storage_simply_mkdir(storage, "/ext/r");
        storage_simply_mkdir(storage, "/ext/k");
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/s.tar", TarOpenModeRead));
        tar_archive_set_file_callback(archive, filter, &refuse);
        refused_ok = tar_archive_unpack_to(archive, "/ext/r", nullptr);
        tar_archive_set_file_callback(archive, filter, &accept);
        accepted_ok = tar_archive_unpack_to(archive, "/ext/k", nullptr);
        read_progress = tar_archive_get_read_progress(archive, &processed, &total);
        tar_archive_free(archive);

        TarArchive* writer = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(writer, "/ext/w.tar", TarOpenModeWrite));
        write_progress = tar_archive_get_read_progress(writer, nullptr, nullptr);
        tar_archive_free(writer);
    }), 0);
    // Refusing every entry is not a failure: the unpack still answers true and writes nothing,
    // logging one skip per entry (four).
    EXPECT_TRUE(refused_ok);
    EXPECT_TRUE(tree(card / "ext" / "r").empty());
    EXPECT_EQ(log_count("filter: skipping entry"), 4u);
    EXPECT_TRUE(accepted_ok);
    EXPECT_EQ(refuse.names, (std::vector<std::string>{"a.txt", "link", "fifo", "b.txt"}));
    EXPECT_EQ(tree(card / "ext" / "k"), (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", "b"}}));
    // Accepted entries reach the type check, where the link and the FIFO are skipped.
    EXPECT_EQ(log_count("not extracting unsupported type"), 2u);
    EXPECT_TRUE(read_progress);
    // The total is the archive file's size in bytes.
    EXPECT_EQ(total, fs::file_size(card / "ext" / "s.tar"));
    EXPECT_FALSE(write_progress);
}

// A folder already stands where the member's file must go, so every open of it fails.
TEST_F(TarArchiveTest, FileThatCannotBeOpenedIsRetriedTenTimes) {
    // The member's name is taken by a folder on the card: every open fails.
    write_file(card / "ext" / "m.tar", TarBuilder().file("taken/x.txt", "x").finish());
    write_file(card / "ext" / "out" / "taken" / "x.txt" / "inside.txt", std::string("mine"));
    Unpack result;
    ASSERT_EQ(run([&](Storage* storage) { result = unpack(storage, "/ext/m.tar", TarOpenModeRead); }), 0);
    EXPECT_FALSE(result.unpacked);
    // Ten failures are logged, the counter in each line falling to 0.
    EXPECT_EQ(log_count("Failed to open '/ext/out/taken/x.txt', reties: "), 10u);
    EXPECT_TRUE(log_has("reties: 0"));
    // 10 waits of 25 ms make at least 250,000 µs of virtual time.
    EXPECT_GE(virtual_us, 250000u); // 10 waits of 25 ms in virtual time
}

// Folders the archive does not list are created for its members, as tar does; only the
// first member of a missing folder costs the extra requests.
TEST_F(TarArchiveTest, MissingFoldersOfMembersAreCreated) {
    // Three members and no folder entries: nodir, a, a/b and a/b/c must all be made, a/b once only
    // though two members need it.
    write_file(card / "ext" / "m.tar",
               TarBuilder().file("nodir/x.txt", "x").file("a/b/c/y.txt", "y").file("a/b/z.txt", "z").finish());
    Unpack result;
    ASSERT_EQ(run([&](Storage* storage) { result = unpack(storage, "/ext/m.tar", TarOpenModeRead); }), 0);
    EXPECT_TRUE(result.unpacked);
    EXPECT_EQ(tree(card / "ext" / "out"), (std::map<std::string, std::string>{{"a", "<dir>"},
                                                                             {"a/b", "<dir>"},
                                                                             {"a/b/c", "<dir>"},
                                                                             {"a/b/c/y.txt", "y"},
                                                                             {"a/b/z.txt", "z"},
                                                                             {"nodir", "<dir>"},
                                                                             {"nodir/x.txt", "x"}}));
    // No failed open is logged, so each missing folder is made before the member's first open is
    // tried.
    EXPECT_FALSE(log_has("Failed to open"));
}

// Members of every size around the pieces the archive is read in (a plain archive is
// read ahead 32 KiB a request): each arrives whole, the progress the callback sees
// only grows and ends at the archive's size, and the many small members cost requests
// for writing them, not three more each for reading the archive.
TEST_F(TarArchiveTest, MembersAcrossReadAheadPiecesArriveWhole) {
    // Sizes sit on each side of the 512-byte block and the 16 KiB and 32 KiB marks, with 70,000
    // spanning several read-ahead pieces and two small members after.
    const size_t sizes[] = {0, 1, 511, 512, 513, 16383, 16384, 16385, 32767, 32768, 32769, 70000, 100, 7};
    TarBuilder builder;
    std::map<std::string, std::string> expected;
    for(size_t i = 0; i < std::size(sizes); i++) {
        Bytes content = pseudo_random(sizes[i], (uint32_t)i + 10);
        const std::string name = "m" + std::to_string(i) + ".bin";
        builder.file(name, std::string(content.begin(), content.end()));
        expected[name] = std::string(content.begin(), content.end());
    }
    // 200 small members in one folder give the request count something to grow with.
    for(int i = 0; i < 200; i++) {
        const std::string name = "small/s" + std::to_string(i);
        builder.file(name, std::to_string(i));
        expected[name] = std::to_string(i);
    }
    // The builder writes no folder entry for small; the tree shows it because run makes
    // /ext/out/small.
    expected["small"] = "<dir>";
    const Bytes archive_bytes = builder.finish();
    write_file(card / "ext" / "r.tar", archive_bytes);
    struct Seen {
        uint64_t processed, total;
    };
    // Static so the capture-less lambda below, passed as a plain function pointer, can reach it;
    // cleared so a repeated run starts empty.
    static std::vector<Seen> seen;
    seen.clear();
    uint64_t switches = 0;
    bool unpacked = false;
    ASSERT_EQ(run([&](Storage* storage) {
        storage_simply_mkdir(storage, "/ext/out");
        storage_simply_mkdir(storage, "/ext/out/small");
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/r.tar", TarOpenModeRead));
        // The archive is its own callback context, so each call records how far reading had got
        // when that member's header was read.
        tar_archive_set_file_callback(
            archive,
            [](const char*, bool, void* context) {
                Seen s{};
                tar_archive_get_read_progress((TarArchive*)context, &s.processed, &s.total);
                seen.push_back(s);
                return true;
            },
            archive);
        const uint64_t before = sim_kernel_switch_count();
        unpacked = tar_archive_unpack_to(archive, "/ext/out", nullptr);
        switches = sim_kernel_switch_count() - before;
        tar_archive_free(archive);
    }), 0);
    EXPECT_TRUE(unpacked);
    EXPECT_EQ(tree(card / "ext" / "out"), expected);
    ASSERT_EQ(seen.size(), std::size(sizes) + 200);
    for(size_t i = 0; i < seen.size(); i++) {
        // Total stays the archive's size throughout; processed must rise strictly with every
        // member.
        EXPECT_EQ(seen[i].total, archive_bytes.size());
        if(i > 0) {
            EXPECT_GT(seen[i].processed, seen[i - 1].processed) << i;
        }
    }
    // The first call comes after one 512-byte header and nothing else.
    EXPECT_EQ(seen[0].processed, 512u) << "the first member's header";
    // Open, write and close for each member with data (two switches a request), the
    // archive read in pieces; reading each member on its own would add over 1,200.
    EXPECT_LT(switches, (std::size(sizes) + 200) * 3 * 2 + 200);
}

// A card that fills up takes short writes without an error: the log says the card is
// full, not "OK".
TEST_F(TarArchiveTest, AFullCardIsNamedAsTheCause) {
    // A 257 MiB card, small enough to fill quickly.
    card_size = (256ull << 20) + (1ull << 20);
    Unpack result;
    ASSERT_EQ(run([&](Storage* storage) {
        File* f = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/t.tar", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        Bytes tar = TarBuilder().file("big.bin", std::string(300 << 10, 'b')).finish();
        // The archive is written before the filler, so the fill leaves room for it already taken.
        ASSERT_EQ(storage_file_write(f, tar.data(), (uint32_t)tar.size()), tar.size());
        storage_file_free(f);
        // Fill the card up to its last 100 KiB.
        uint64_t free_bytes = 0;
        bool read_only = false;
        ASSERT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free_bytes, &read_only), FSE_OK);
        File* filler = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(filler, "/ext/filler.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        std::string block(4096, 'f');
        // Writes 4096-byte blocks while at least one fits in free minus 100 KiB, leaving between
        // 100 and 104 KiB free, well short of the 300 KiB member.
        for(uint64_t left = free_bytes - (100 << 10); left >= block.size(); left -= block.size()) {
            ASSERT_EQ(storage_file_write(filler, block.data(), (uint32_t)block.size()), block.size());
        }
        storage_file_free(filler);
        result = unpack(storage, "/ext/t.tar", TarOpenModeRead);
    }), 0);
    EXPECT_TRUE(result.opened);
    EXPECT_FALSE(result.unpacked);
    // The short write gives no error code; the log must still name the full card rather than print
    // the code's "OK" text.
    EXPECT_TRUE(log_has("Writing '/ext/out/big.bin' failed: the card is full (")) << log;
    EXPECT_FALSE(log_has("failed: OK"));
}

// The scan reads every entry as unpacking would judge it, writes nothing, and fails for
// damage anywhere, also after the end record of a compressed archive.
TEST_F(TarArchiveTest, ScanJudgesNamesAsUnpackingDoes) {
    // One entry of each kind unpacking judges: root, absolute, doubled and "./" parts, trailing
    // slash, leading "..", an inner "..", a bare "." and a symlink.
    Bytes tar = TarBuilder()
                    .dir("/")
                    .file("/abs/x.txt", "1")
                    .file("./a//b/./c.txt", "22")
                    .dir("d/e/")
                    .file("../up.txt", "3")
                    .file("s/../t.txt", "4")
                    .file(".", "5")
                    .special("lnk", MTAR_TSYM)
                    .finish();
    write_file(card / "ext" / "t.tar", tar);
    write_file(card / "ext" / "t.gz", gzip_file(tar));
    Bytes broken = gzip_file(tar);
    broken[broken.size() - 2] ^= 1; // the stored length of the data
    write_file(card / "ext" / "broken.gz", broken);

    struct Seen {
        std::string name, path;
        int type;
        uint64_t size;
        bool operator==(const Seen&) const = default;
    };
    // Paths are normalised (leading slash, "./" and doubled slashes dropped, trailing slash
    // removed); any ".." part or a bare "." is refused with no path, even "s/../t.txt", which
    // would stay inside.
    const std::vector<Seen> expected = {
        {"/", "", TarEntryTypeDirectory, 0},
        {"/abs/x.txt", "abs/x.txt", TarEntryTypeFile, 1},
        {"./a//b/./c.txt", "a/b/c.txt", TarEntryTypeFile, 2},
        {"d/e/", "d/e", TarEntryTypeDirectory, 0},
        {"../up.txt", "(refused)", TarEntryTypeFile, 1},
        {"s/../t.txt", "(refused)", TarEntryTypeFile, 1},
        {".", "(refused)", TarEntryTypeFile, 1},
        {"lnk", "lnk", TarEntryTypeOther, 0},
    };
    struct Scan {
        std::vector<Seen> seen;
        bool result = false;
    };
    auto on_entry = [](const TarArchiveEntry* e, void* context) {
        ((Scan*)context)->seen.push_back({e->name, e->path ? e->path : "(refused)", e->type, e->size});
        return true;
    };
    Scan plain, gz, bad, stopped;
    ASSERT_EQ(run([&](Storage* storage) {
        // All three open in auto mode; the broken gzip gives every entry yet the scan fails, since
        // its damage only shows once the data after the end record is checked.
        for(auto [path, scan] : {std::pair{"/ext/t.tar", &plain}, {"/ext/t.gz", &gz}, {"/ext/broken.gz", &bad}}) {
            TarArchive* archive = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(archive, path, TarOpenModeReadAuto));
            scan->result = tar_archive_scan(archive, on_entry, scan);
            tar_archive_free(archive);
        }
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/t.tar", TarOpenModeRead));
        // This callback answers false on the second entry: the scan stops there and returns false.
        stopped.result = tar_archive_scan(
            archive,
            [](const TarArchiveEntry* e, void* context) {
                ((Scan*)context)->seen.push_back({e->name, "", e->type, e->size});
                return ((Scan*)context)->seen.size() < 2;
            },
            &stopped);
        tar_archive_free(archive);
    }), 0);
    EXPECT_TRUE(plain.result);
    EXPECT_EQ(plain.seen, expected);
    EXPECT_TRUE(gz.result);
    EXPECT_EQ(gz.seen, expected);
    EXPECT_FALSE(bad.result); // every entry came out, the end of the data is wrong
    EXPECT_EQ(bad.seen, expected);
    EXPECT_FALSE(stopped.result);
    EXPECT_EQ(stopped.seen.size(), 2u);
    // Only t.tar, t.gz and broken.gz are under ext, so no scan wrote anything.
    EXPECT_EQ(tree(card / "ext").size(), 3u); // nothing written
}
