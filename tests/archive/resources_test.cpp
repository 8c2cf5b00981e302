// Resource manifest reader and the resource stages of the update task, on the
// simulated card.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_fixture.h"
#include "heatshrink_encode.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/memmgr.h"
#include "microtar/microtar.h"
#include "system/updater/update_executor/update_task_i.h"
#include "system/updater/update_executor/worker/update_task_resources.h"
#include "toolbox/update_lib/resources/manifest.h"
#include "toolbox/update_lib/update_manifest.h"

using namespace archive_test;
namespace fs = std::filesystem;

namespace {

const std::string hash32 = "00112233445566778899aabbccddeeff";

struct Read {
    int type;
    std::string name;
    uint32_t size;
    bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Read& r) {
    return out << "{" << r.type << " " << r.name << " " << r.size << "}";
}

std::string read_text(const fs::path& path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

Read as_read(const ResourceManifestEntry* e) {
    return Read{e->type, kivo_string_get_cstr(e->name), e->size};
}

class ResourcesTest : public DeviceTest {
protected:
    struct Report {
        int stage;
        int stage_progress;
        bool operator==(const Report&) const = default;
    };

    static void on_progress(const char*, UpdateExecutorTaskStage, uint8_t, void* context) {
        auto* self = (ResourcesTest*)context;
        const UpdateExecutorTaskState* state = update_executor_task_get_state(self->task);
        self->reports.push_back({state->stage, state->stage_progress});
    }

    // Runs the resource stages once, the archive at /ext/update/res.tar.
    bool run_stages(bool selected = true) {
        bool result = false;
        reports.clear();
        EXPECT_EQ(run([&](Storage*) {
            task = update_executor_task_alloc();
            std::string json = R"({"version":1,"target":7,"updater_resources":"/ext/update/res.tar"})";
            updater_manifest_init_from_memory(
                update_config_get_manifest(task->config), (const uint8_t*)json.data(), json.size());
            task->state.groups = (UpdateExecutorTaskStageGroup)(
                UpdateExecutorTaskStageGroupPrepare | (selected ? UpdateExecutorTaskStageGroupResources : 0));
            task->state.total_progress_points = 25;
            update_executor_task_set_progress_callback(task, on_progress, this);
            // As the firmware stage leaves it: the task's file holds the DFU file open.
            if(!held_open.empty()) {
                EXPECT_TRUE(update_executor_task_open_file(task, held_open.c_str()));
            }
            result = update_task_handle_resources(task);
        }), 0);
        return result;
    }

    std::vector<int> stages_entered() const {
        std::vector<int> stages;
        for(auto& r : reports) {
            if(stages.empty() || stages.back() != r.stage) stages.push_back(r.stage);
        }
        return stages;
    }

    std::vector<int> progress_of(int stage) const {
        std::vector<int> values;
        for(auto& r : reports) {
            if(r.stage == stage) values.push_back(r.stage_progress);
        }
        return values;
    }

    UpdateExecutorTask* task = nullptr;
    std::vector<Report> reports;
    std::string held_open;
};

struct ManifestTest : DeviceTest {
    std::vector<Read> forward, backward;
    bool fresh_previous_null = false;

    void walk(const std::string& text) {
        write_file(card / "ext" / "Manifest", text);
        forward.clear();
        backward.clear();
        ASSERT_EQ(run([&](Storage* storage) {
            ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
            ASSERT_TRUE(resource_manifest_reader_open(reader, "/ext/Manifest"));
            fresh_previous_null = resource_manifest_reader_previous(reader) == nullptr;
            ResourceManifestEntry* e;
            while((e = resource_manifest_reader_next(reader))) forward.push_back(as_read(e));
            for(int guard = 0; guard < 1000 && (e = resource_manifest_reader_previous(reader)); guard++) {
                backward.push_back(as_read(e));
            }
            resource_manifest_reader_free(reader);
        }), 0);
    }
};

} // namespace

TEST_F(ManifestTest, ReadsForwardsThenBackwards) {
    walk("V:1\nT:42\nD:apps\nF:" + hash32 + ":12:apps/x.txt\n");
    std::vector<Read> expected = {{1, "1", 0}, {2, "42", 0}, {3, "apps", 0}, {4, "apps/x.txt", 12}};
    EXPECT_EQ(forward, expected);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(backward, expected);
    EXPECT_TRUE(fresh_previous_null);
}

TEST_F(ManifestTest, FileLineDetails) {
    bool ok = false;
    write_file(card / "ext" / "Manifest", "F:" + hash32 + ":4294967295:a:b:c\n");
    ASSERT_EQ(run([&](Storage* storage) {
        ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, "/ext/Manifest"));
        ResourceManifestEntry* e = resource_manifest_reader_next(reader);
        ASSERT_NE(e, nullptr);
        const uint8_t hash[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        EXPECT_EQ(memcmp(e->hash, hash, 16), 0);
        EXPECT_EQ(e->size, 4294967295u);
        EXPECT_STREQ(kivo_string_get_cstr(e->name), "a:b:c"); // the path keeps its colons
        EXPECT_EQ(resource_manifest_reader_next(reader), nullptr);
        resource_manifest_reader_free(reader);
        ResourceManifestReader* missing = resource_manifest_reader_alloc(storage);
        EXPECT_FALSE(resource_manifest_reader_open(missing, "/ext/NoSuchManifest"));
        resource_manifest_reader_free(missing);
        ok = true;
    }), 0);
    EXPECT_TRUE(ok);
}

// Lines that carry no entry between entries: the backward walk still returns every
// entry exactly once, in reverse.
TEST_F(ManifestTest, BackwardWalkOverLinesWithoutEntries) {
    const std::string f31 = "F:" + hash32.substr(1) + ":5:skipped.txt";
    const std::string texts[] = {
        "V:1\n\nX:unknown\nT:42\n" + f31 + "\nD:apps\n\n\nF:" + hash32 + ":12:apps/x.txt\n",
        "\n\nV:1\r\nT:2\r\n  D:a  \r\n\t\r\nD:a/b\r\nF:" + hash32 + ":7:a/b/c",  // no final line feed
        "X\nV:1\nX\nX\nD:d\nX\n",
        "D:only",
        "\n\n\n",
        "",
    };
    const std::vector<std::vector<Read>> expected = {
        {{1, "1", 0}, {2, "42", 0}, {3, "apps", 0}, {4, "apps/x.txt", 12}},
        {{1, "1", 0}, {2, "2", 0}, {3, "a", 0}, {3, "a/b", 0}, {4, "a/b/c", 7}},
        {{1, "1", 0}, {3, "d", 0}},
        {{3, "only", 0}},
        {},
        {},
    };
    for(size_t i = 0; i < std::size(texts); i++) {
        SCOPED_TRACE(i);
        walk(texts[i]);
        EXPECT_EQ(forward, expected[i]);
        std::vector<Read> reversed(expected[i].rbegin(), expected[i].rend());
        EXPECT_EQ(backward, reversed);
    }
}

// A manifest of thousands of lines of many lengths, so that lines straddle every
// boundary of the blocks the reader fetches: both walks still return every entry once,
// and the reading costs requests per block of lines, not per line (each request to the
// storage service is two task switches: reading this file a line at a time took over
// twenty requests a line on the way back).
TEST_F(ManifestTest, LongManifestReadsInBlocksBothWays) {
    std::string text = "V:7\nT:1700000000\n";
    std::vector<Read> expected = {{1, "7", 0}, {2, "1700000000", 0}};
    for(int i = 0; i < 3000; i++) {
        const std::string name = "dir" + std::to_string(i % 7) + "/" + std::string(size_t(i % 97), 'n') + std::to_string(i);
        if(i % 50 == 0) {
            text += "D:" + name + "\r\n";
            expected.push_back({3, name, 0});
        } else {
            text += "F:" + hash32 + ":" + std::to_string(i) + ":" + name + "\n";
            expected.push_back({4, name, (uint32_t)i});
        }
        if(i % 13 == 0) text += "\n  \nX:not an entry\n";
    }
    write_file(card / "ext" / "Manifest", text);
    std::vector<Read> got, back;
    uint64_t switches = 0;
    ASSERT_EQ(run([&](Storage* storage) {
        ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, "/ext/Manifest"));
        const uint64_t before = sim_kernel_switch_count();
        ResourceManifestEntry* e;
        while((e = resource_manifest_reader_next(reader))) got.push_back(as_read(e));
        while((e = resource_manifest_reader_previous(reader))) back.push_back(as_read(e));
        resource_manifest_rewind(reader);
        e = resource_manifest_reader_next(reader);
        if(e) got.push_back(as_read(e)); // after a rewind reading starts over
        switches = sim_kernel_switch_count() - before;
        resource_manifest_reader_free(reader);
    }), 0);
    ASSERT_EQ(got.size(), expected.size() + 1);
    EXPECT_EQ(got.back(), expected.front());
    got.pop_back();
    EXPECT_EQ(got, expected);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(back, expected);
    EXPECT_GT(text.size(), 200000u);
    // About one request per 4 KiB forwards and three backwards (two switches each);
    // a request per line would be over 6,000 switches.
    EXPECT_LT(switches, text.size() / 4096 * 10 + 40);
}

TEST_F(ManifestTest, SizeWithoutDigitsEndsTheReading) {
    walk("V:1\nF:" + hash32 + ":abc:x.txt\nD:after\n");
    EXPECT_EQ(forward, (std::vector<Read>{{1, "1", 0}}));
    EXPECT_EQ(backward, (std::vector<Read>{{1, "1", 0}}));
}

// One very long line (as a damaged card may hold) is read past, not kept: the heap does
// not grow with it, an error line names it, reading ends there and the reader counts
// as damaged. A line of the longest path that a manifest can list is still read.
TEST_F(ManifestTest, OverLongLineIsRefusedWithoutTakingTheHeap) {
    const std::string longest_path(1023, 'p');
    write_file(card / "ext" / "Manifest", "V:1\nF:" + hash32 + ":5:" + longest_path + "\nF:" + hash32 + ":1:" +
                                              std::string(190000, 'a') + "\nD:after\n");
    std::vector<Read> got, back;
    bool damaged = false, fresh_damaged = true;
    size_t heap_used = 0;
    ASSERT_EQ(run([&](Storage* storage) {
        ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, "/ext/Manifest"));
        fresh_damaged = resource_manifest_reader_is_damaged(reader);
        size_t low_before = memmgr_get_minimum_free_heap();
        ResourceManifestEntry* e;
        while((e = resource_manifest_reader_next(reader))) got.push_back(as_read(e));
        while((e = resource_manifest_reader_previous(reader))) back.push_back(as_read(e));
        heap_used = low_before - memmgr_get_minimum_free_heap();
        damaged = resource_manifest_reader_is_damaged(reader);
        resource_manifest_reader_free(reader);
    }), 0);
    EXPECT_EQ(got, (std::vector<Read>{{1, "1", 0}, {4, longest_path, 5}}));
    EXPECT_EQ(back, (std::vector<Read>{{4, longest_path, 5}, {1, "1", 0}}));
    EXPECT_FALSE(fresh_damaged);
    EXPECT_TRUE(damaged);
    EXPECT_TRUE(log_has("is longer than 1088 bytes: refused"));
    EXPECT_LT(heap_used, 8192u);
}

TEST_F(ResourcesTest, ReplacesTheInstalledResourceSet) {
    // Installed set: two folders, three files, and a user file the manifest does not
    // list (its folder must stay).
    write_file(card / "ext" / "Manifest",
               "V:1\nT:100\nD:old\nD:old/deep\nD:keep\nF:" + hash32 + ":1:old/a.txt\nF:" + hash32 +
                   ":1:old/deep/b.txt\nF:" + hash32 + ":1:keep/c.txt\n");
    write_file(card / "ext" / "old" / "a.txt", std::string("a"));
    write_file(card / "ext" / "old" / "deep" / "b.txt", std::string("b"));
    write_file(card / "ext" / "keep" / "c.txt", std::string("c"));
    write_file(card / "ext" / "keep" / "user.txt", std::string("mine"));

    // New set, made by GNU tar, with its own Manifest.
    fs::path src = dir.path() / "new";
    write_file(src / "Manifest", "V:2\nD:fonts\nF:" + hash32 + ":3:fonts/f.bin\n");
    write_file(src / "fonts" / "f.bin", pseudo_random(3, 1));
    write_file(src / "apps" / "nested" / "deeper" / "x.bin", pseudo_random(40000, 2));
    write_file(src / "empty.txt", Bytes());
    shell("tar --format=gnu -cf " + dir.str() + "/res.tar -C " + src.string() + " Manifest fonts apps empty.txt");
    fs::create_directories(card / "ext" / "update");
    fs::copy_file(dir.path() / "res.tar", card / "ext" / "update" / "res.tar");

    ASSERT_TRUE(run_stages());

    EXPECT_FALSE(fs::exists(card / "ext" / "old"));
    EXPECT_TRUE(fs::exists(card / "ext" / "keep" / "user.txt"));
    EXPECT_FALSE(fs::exists(card / "ext" / "keep" / "c.txt"));
    auto got = tree(card / "ext");
    got.erase("update");
    got.erase("update/res.tar");
    got.erase("keep");
    got.erase("keep/user.txt");
    EXPECT_EQ(got, tree(src));
    EXPECT_EQ(stages_entered(), (std::vector<int>{9, 10, 11}));
    EXPECT_EQ(progress_of(9), (std::vector<int>{0, 0, 25, 50}));
    EXPECT_EQ(progress_of(10), (std::vector<int>{0, 0, 25, 50}));
    std::vector<int> unpack = progress_of(11);
    EXPECT_TRUE(std::is_sorted(unpack.begin(), unpack.end()));
    EXPECT_LT(unpack.back(), 100);
    // Deeper folders first, and the folder holding a user file stays with an error line.
    size_t deep = log.find("Removing folder /ext/old/deep");
    size_t old = log.find("Removing folder /ext/old\r");
    EXPECT_NE(deep, std::string::npos);
    EXPECT_NE(old, std::string::npos);
    EXPECT_LT(deep, old);
    EXPECT_TRUE(log_has("/ext/keep remove failed, cause"));
}

TEST_F(ResourcesTest, WithoutManifestUnpackingStartsAtOnce) {
    write_file(card / "ext" / "update" / "res.tar", Bytes(1024, 0)); // an empty archive
    ASSERT_TRUE(run_stages());
    EXPECT_TRUE(log_has("No existing manifest"));
    EXPECT_EQ(stages_entered(), (std::vector<int>{11}));
}

TEST_F(ResourcesTest, AbsentFilesAndUnsafePathsInTheOldManifest) {
    write_file(card / "ext" / "update" / "res.tar", Bytes(1024, 0));
    write_file(card / "bkp" / "precious.bin", std::string("keep me"));
    write_file(card / "ext" / "outside.txt", std::string("keep me too"));
    write_file(card / "ext" / "Manifest", "F:" + hash32 + ":1:gone.txt\nF:" + hash32 + ":1:../bkp/precious.bin\nF:" +
                                              hash32 + ":1:sub/../outside.txt\nD:..\nF:" + hash32 + ":1:\nD:./\n");
    ASSERT_TRUE(run_stages());
    EXPECT_TRUE(fs::exists(card / "bkp" / "precious.bin"));
    EXPECT_TRUE(fs::exists(card / "ext" / "outside.txt"));
    EXPECT_TRUE(fs::exists(card / "ext"));
    EXPECT_FALSE(log_has("gone.txt remove failed"));
    EXPECT_EQ(log_count("Not removing"), 5u);
    EXPECT_EQ(progress_of(9), (std::vector<int>{0, 0, 20, 40, 60}));
}

TEST_F(ResourcesTest, UnpackProgressCountsTheArchiveSizePlusOne) {
    // A 1024-byte archive: one empty file's header, then the end record. The callback
    // runs after the header (512 bytes read): 512 * 100 / 1025 = 49.
    Bytes archive;
    mtar_t* tar = (mtar_t*)malloc(sizeof(mtar_t));
    static const mtar_ops_t ops = {
        nullptr,
        [](void* s, const void* in, unsigned n) {
            ((Bytes*)s)->insert(((Bytes*)s)->end(), (const uint8_t*)in, (const uint8_t*)in + n);
            return (int)n;
        },
        nullptr, nullptr};
    mtar_init(tar, MTAR_WRITE, &ops, &archive);
    mtar_write_file_header(tar, "empty", 0);
    free(tar);
    archive.resize(1024, 0);
    write_file(card / "ext" / "update" / "res.tar", archive);
    ASSERT_TRUE(run_stages());
    EXPECT_EQ(progress_of(11), (std::vector<int>{0, 49}));
    EXPECT_TRUE(fs::exists(card / "ext" / "empty"));
}

TEST_F(ResourcesTest, FailuresAndTheUnselectedGroup) {
    // Not selected: nothing happens, success.
    write_file(card / "ext" / "Manifest", "F:" + hash32 + ":1:a.txt\n");
    write_file(card / "ext" / "a.txt", std::string("a"));
    EXPECT_TRUE(run_stages(false));
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(fs::exists(card / "ext" / "a.txt"));

    // Missing archive: fails as the unpack stage, before anything is removed.
    EXPECT_FALSE(run_stages());
    EXPECT_EQ(stages_entered(), (std::vector<int>{11}));
    EXPECT_TRUE(fs::exists(card / "ext" / "a.txt"));

    // Damaged archive: refused before the clean-up, the old set stays.
    write_file(card / "ext" / "update" / "res.tar", pseudo_random(3000, 5));
    EXPECT_FALSE(run_stages());
    EXPECT_EQ(stages_entered(), (std::vector<int>{9}));
    EXPECT_TRUE(fs::exists(card / "ext" / "a.txt"));
}

namespace {

struct Member {
    std::string name;
    std::string data;
    char type = '0';
};

// A ustar archive of exactly these members (names as given, nothing normalised).
Bytes tar_of(const std::vector<Member>& members) {
    Bytes archive;
    mtar_t* tar = (mtar_t*)calloc(1, sizeof(mtar_t));
    static const mtar_ops_t ops = {
        nullptr,
        [](void* s, const void* in, unsigned n) {
            ((Bytes*)s)->insert(((Bytes*)s)->end(), (const uint8_t*)in, (const uint8_t*)in + n);
            return (int)n;
        },
        nullptr, nullptr};
    mtar_init(tar, MTAR_WRITE, &ops, &archive);
    for(const Member& m : members) {
        mtar_header_t h = {};
        snprintf(h.name, sizeof(h.name), "%s", m.name.c_str());
        h.type = (uint8_t)m.type;
        h.size = m.type == '0' ? m.data.size() : 0;
        h.mode = 0644;
        EXPECT_EQ(mtar_write_header(tar, &h), MTAR_ESUCCESS) << m.name;
        if(m.type == '0' && !m.data.empty()) mtar_write_data(tar, m.data.data(), (unsigned)m.data.size());
    }
    mtar_finalize(tar);
    free(tar);
    return archive;
}

Bytes gzip_of(const Bytes& data, const std::string& options = "-6") {
    TempDir dir;
    write_file(dir.path() / "in", data);
    shell("gzip " + options + " -n -c " + dir.str() + "/in > " + dir.str() + "/in.gz");
    return read_file(dir.path() / "in.gz");
}

// The heatshrink archive file: the "HSDS" header (version, window, lookahead), then
// the stream.
Bytes heatshrink_file_of(const Bytes& data) {
    Bytes out = {'H', 'S', 'D', 'S', 1, 11, 4};
    Bytes stream = test_support::heatshrink_encode(data, 11, 4);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

} // namespace

// Every archive that cannot be unpacked whole is refused before anything is removed:
// the installed set stays, the stage reported is the first resource stage with the
// reason as its percentage, and no member reaches the card.
TEST_F(ResourcesTest, ArchivesThatCannotBeInstalledWholeLeaveTheInstalledSet) {
    const std::string old_manifest = "V:1\nD:old\nF:" + hash32 + ":3:old/a.txt\nF:" + hash32 + ":4:keep.txt\n";
    const Bytes good = tar_of({{"Manifest", "V:2\n"}, {"new/b.txt", "bbb"}, {"top.txt", "t"}});
    Bytes bad_checksum = good;
    bad_checksum[1024 + 148] ^= 0x01; // the second member's header (Manifest's data is one block)
    Bytes gz_bad_check = gzip_of(good);
    gz_bad_check[gz_bad_check.size() - 6] ^= 0x10;
    const std::string long_line = "F:" + hash32 + ":1:" + std::string(200000, 'a') + "\n";

    struct Case {
        const char* what;
        Bytes archive;
        int reason; // the stage percentage shown
        std::function<void()> setup;
        const char* held_open; // opened through the task's file before the stages
    };
    const std::vector<Case> cases = {
        {"random bytes", pseudo_random(3000, 5), 1, nullptr, nullptr},
        {"a broken header checksum", bad_checksum, 1, nullptr, nullptr},
        {"cut inside the last member", Bytes(good.begin(), good.begin() + 1024 + 512 + 100), 1, nullptr, nullptr},
        {"gzip whose check fails after the last byte", gz_bad_check, 1, nullptr, nullptr},
        {"a member leading out of /ext", tar_of({{"new/b.txt", "b"}, {"../escape.txt", "x"}}), 2, nullptr, nullptr},
        {"a symbolic link", tar_of({{"new/b.txt", "b"}, {"link", "", '2'}}), 2, nullptr, nullptr},
        {"a name the card cannot store", tar_of({{"new/b.txt", "b"}, {"new/bad:name.txt", "x"}}), 2, nullptr,
         nullptr},
        {"a file where the card has a folder", tar_of({{"new/b.txt", "b"}, {"fonts/big.bin", "x"}}), 3,
         [&] { write_file(card / "ext" / "fonts" / "big.bin" / "user.txt", std::string("mine")); }, nullptr},
        {"a folder where the card has a file", tar_of({{"new/b.txt", "b"}, {"data/x.txt", "x"}}), 3,
         [&] { write_file(card / "ext" / "data", std::string("mine")); }, nullptr},
        {"a file and a folder of one name", tar_of({{"new/b.txt", "b"}, {"x", "1"}, {"X/y", "2"}}), 3, nullptr,
         nullptr},
        {"a folder entry and a file of one name", tar_of({{"d/", "", '5'}, {"new/b.txt", "b"}, {"d", "1"}}), 3,
         nullptr, nullptr},
        {"the archive itself", tar_of({{"new/b.txt", "b"}, {"update/res.tar", "x"}}), 4, nullptr, nullptr},
        {"the archive itself, spelled otherwise", tar_of({{"new/b.txt", "b"}, {"./UPDATE//Res.tar", "x"}}), 4,
         nullptr, nullptr},
        {"the DFU file the firmware stage holds open", tar_of({{"new/b.txt", "b"}, {"update/fw.dfu", "x"}}), 4,
         [&] { write_file(card / "ext" / "update" / "fw.dfu", std::string("dfu")); }, "/ext/update/fw.dfu"},
        {"an old manifest line of 200 KB", good, 6,
         [&] { write_file(card / "ext" / "Manifest", old_manifest + long_line + "F:" + hash32 + ":1:keep.txt\n"); },
         nullptr},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(card / "ext");
        write_file(card / "ext" / "Manifest", old_manifest);
        write_file(card / "ext" / "old" / "a.txt", std::string("aaa"));
        write_file(card / "ext" / "keep.txt", std::string("keep"));
        write_file(card / "ext" / "update" / "res.tar", c.archive);
        if(c.setup) c.setup();
        const std::string manifest_before = read_text(card / "ext" / "Manifest");
        held_open = c.held_open ? c.held_open : "";

        EXPECT_FALSE(run_stages());
        EXPECT_EQ(stages_entered(), (std::vector<int>{9}));
        EXPECT_EQ(progress_of(9), (std::vector<int>{c.reason}));
        EXPECT_TRUE(log_has("Resource archive refused, the installed resources stay"));
        EXPECT_FALSE(log_has("Removing"));
        EXPECT_EQ(read_text(card / "ext" / "old" / "a.txt"), "aaa");
        EXPECT_EQ(read_text(card / "ext" / "keep.txt"), "keep");
        EXPECT_EQ(read_text(card / "ext" / "Manifest"), manifest_before);
        EXPECT_FALSE(fs::exists(card / "ext" / "new"));
        EXPECT_FALSE(fs::exists(card / "escape.txt"));
    }
    held_open.clear();
}

// The check remembers 8 bytes a path: an archive with more distinct paths than it
// keeps (16,384) is refused whole rather than checked in part, and the heap stays small.
TEST_F(ResourcesTest, TooManyPathsAreRefusedNotHalfChecked) {
    std::vector<Member> members;
    for(int i = 0; i <= 57344; i++) {
        std::string name = "d";
        name += std::to_string(i);
        name += '/';
        members.push_back({name, "", '5'});
    }
    write_file(card / "ext" / "update" / "res.tar", tar_of(members));
    write_file(card / "ext" / "keep.txt", std::string("keep"));
    write_file(card / "ext" / "Manifest", "F:" + hash32 + ":4:keep.txt\n");
    EXPECT_FALSE(run_stages());
    EXPECT_EQ(progress_of(9), (std::vector<int>{2}));
    EXPECT_TRUE(log_has("Resource archive holds more than 57344 paths: refused"));
    EXPECT_TRUE(fs::exists(card / "ext" / "keep.txt"));
    EXPECT_FALSE(fs::exists(card / "ext" / "d0"));
}

// Archives other tools make: compressed ones are detected from their first bytes (a
// gzip file of several members included), and members whose folders the archive does
// not list get them created.
TEST_F(ResourcesTest, CompressedArchivesAndMissingFolders) {
    fs::path src = dir.path() / "new";
    write_file(src / "Manifest", "V:2\n");
    write_file(src / "fonts" / "f.bin", pseudo_random(70000, 7));
    write_file(src / "a" / "b" / "c" / "deep.txt", std::string("deep"));
    write_file(src / "empty.txt", Bytes());
    // Files only: no folder entries, so a/, a/b/, a/b/c/ and fonts/ come from nowhere.
    shell("cd " + src.string() + " && tar --format=ustar -cf " + dir.str() + "/plain.tar Manifest fonts/f.bin " +
          "a/b/c/deep.txt empty.txt");
    const Bytes plain = read_file(dir.path() / "plain.tar");
    const size_t half = plain.size() / 2;
    Bytes two_members = gzip_of(Bytes(plain.begin(), plain.begin() + (long)half));
    Bytes second = gzip_of(Bytes(plain.begin() + (long)half, plain.end()), "-1");
    two_members.insert(two_members.end(), second.begin(), second.end());

    struct Case {
        const char* what;
        Bytes archive;
    } cases[] = {
        {"plain tar, files only", plain},
        {"gzip", gzip_of(plain)},
        {"gzip of two members", two_members},
        {"heatshrink", heatshrink_file_of(plain)},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(card / "ext");
        write_file(card / "ext" / "Manifest", "D:old\nF:" + hash32 + ":1:old/x.txt\n");
        write_file(card / "ext" / "old" / "x.txt", std::string("x"));
        write_file(card / "ext" / "update" / "res.tar", c.archive);
        ASSERT_TRUE(run_stages());
        EXPECT_EQ(stages_entered(), (std::vector<int>{9, 10, 11}));
        auto got = tree(card / "ext");
        got.erase("update");
        got.erase("update/res.tar");
        EXPECT_EQ(got, tree(src));
    }
}

// Room on the card is counted in clusters: an archive that fits only once the old set
// is gone is installed; one cluster more than free plus freed is refused up front.
TEST_F(ResourcesTest, SpaceIsCheckedBeforeTheCleanUp) {
    card_size = (256ull << 20) + (6ull << 20);
    const uint64_t old_clusters = 200;
    write_file(card / "ext" / "Manifest", "F:" + hash32 + ":1:old.bin\n");
    write_file(card / "ext" / "old.bin", Bytes(old_clusters * 4096 - 100, 1));
    // A placeholder at least as large as any archive below holds the archive's place.
    write_file(card / "ext" / "update" / "res.tar", Bytes(64 * 1024, 0));
    uint64_t free_bytes = 0, cluster = 0;
    ASSERT_EQ(run([&](Storage* storage) {
        bool read_only = false;
        SDInfo info = {};
        ASSERT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free_bytes, &read_only), FSE_OK);
        ASSERT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        cluster = (uint64_t)info.cluster_size * info.sector_size;
    }), 0);
    ASSERT_EQ(cluster, 4096u);
    const uint64_t free_clusters = free_bytes / cluster;

    // One cluster for the archive's Manifest, the rest for one file of zeros (the gzip
    // archive stays far below the placeholder).
    auto archive_needing = [&](uint64_t clusters) {
        return gzip_of(tar_of({{"Manifest", "F:" + hash32 + ":1:big.bin\n"},
                               {"big.bin", std::string((clusters - 1) * cluster, '\0')}}));
    };
    // More than free + freed (free may grow by the placeholder's 16 clusters).
    write_file(card / "ext" / "update" / "res.tar", archive_needing(free_clusters + 16 + old_clusters + 1));
    EXPECT_FALSE(run_stages());
    EXPECT_EQ(progress_of(9), (std::vector<int>{5}));
    EXPECT_TRUE(log_has("Resources need"));
    EXPECT_EQ(fs::file_size(card / "ext" / "old.bin"), old_clusters * 4096 - 100);
    EXPECT_FALSE(fs::exists(card / "ext" / "big.bin"));

    // More than free alone, but within free + freed.
    write_file(card / "ext" / "update" / "res.tar", archive_needing(free_clusters + old_clusters));
    EXPECT_TRUE(run_stages());
    EXPECT_FALSE(fs::exists(card / "ext" / "old.bin"));
    EXPECT_EQ(fs::file_size(card / "ext" / "big.bin"), (free_clusters + old_clusters - 1) * cluster);
}
