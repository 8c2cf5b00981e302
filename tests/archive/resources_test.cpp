// Resource manifest reader and the resource stages of the update task, on the
// simulated card.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_fixture.h"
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

TEST_F(ManifestTest, SizeWithoutDigitsEndsTheReading) {
    walk("V:1\nF:" + hash32 + ":abc:x.txt\nD:after\n");
    EXPECT_EQ(forward, (std::vector<Read>{{1, "1", 0}}));
    EXPECT_EQ(backward, (std::vector<Read>{{1, "1", 0}}));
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

    // Damaged archive: the old set is gone, unpacking fails.
    write_file(card / "ext" / "update" / "res.tar", pseudo_random(3000, 5));
    EXPECT_FALSE(run_stages());
    EXPECT_EQ(stages_entered(), (std::vector<int>{9, 10, 11}));
    EXPECT_FALSE(fs::exists(card / "ext" / "a.txt"));
}
