// Pointer file, manifest and package check, and the session file, on the simulated
// device with the storage service over a host card.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "device_fixture.h"
#include "kivo/rtos/rtos.h"
#include "kivo/core/memmgr.h"
#include "kivo/core/record.h"
#include "kivo/core/string.h"
#include "models/board/board_settings.h"
#include "system/updater/session/session_config.h"
#include "toolbox/update_lib/update_config.h"

namespace updater_test {
namespace {

// Holds the path of the manifest to use.
constexpr const char* pointer_path = "/ext/.sys_update.txt";
// Paths named in a manifest are taken relative to this file's directory, /ext/update/pkg.
constexpr const char* manifest_path = "/ext/update/pkg/update.json";
// Selects which groups the update installs (SessionTest).
constexpr const char* session_path = "/ext/.update_session.json";

// --- Manifest parsing, in memory ---

struct Parsed {
    bool ok;
    uint32_t version, crc;
    uint8_t target;
    std::string dfu, name;
};

// The getters are read even when init fails. For failing input only ok is checked.
Parsed parse(const std::string& json) {
    UpdateManifest* manifest = updater_manifest_alloc();
    Parsed p{};
    p.ok = updater_manifest_init_from_memory(manifest, reinterpret_cast<const uint8_t*>(json.data()), json.size());
    p.version = updater_manifest_get_version(manifest);
    p.crc = updater_manifest_get_updater_stage_crc32(manifest);
    p.target = updater_manifest_get_target(manifest);
    p.dfu = kivo_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathDfu));
    p.name = kivo_string_get_cstr(manifest->update_name);
    updater_manifest_free(manifest);
    return p;
}

TEST(UpdateManifestParse, FieldConversions) {
    Parsed p = parse(R"({"version": 1, "target": 7, "updater_stage_crc32": 4294967295,
                        "updater_dfu": "fw.dfu", "update_name": "Pendrix 1.2"})");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.target, 7);
    EXPECT_EQ(p.crc, 4294967295u); // all 32 bits, not clamped to the largest signed value
    EXPECT_EQ(p.dfu, "fw.dfu");
    EXPECT_EQ(p.name, "Pendrix 1.2");

    // Missing keys and keys of the wrong type take their defaults.
    p = parse(R"({"version": "1", "target": "7", "updater_dfu": 5})");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.version, 0u);
    EXPECT_EQ(p.target, 0);
    EXPECT_EQ(p.dfu, "");

    // Keys ignore letter case, the first occurrence counts, numbers are truncated, and
    // the target keeps its low 8 bits.
    p = parse(R"({"VERSION": 1.9, "version": 2, "Target": 263, "updater_stage_crc32": 12.7})");
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.target, 7);
    EXPECT_EQ(p.crc, 12u);

    // Numbers outside the 32-bit range do not wrap into a valid-looking value.
    p = parse(R"({"version": -1, "updater_stage_crc32": 1e20})");
    EXPECT_EQ(p.version, 0u);
    EXPECT_EQ(p.crc, 0u);

    // Plain text and an unclosed object both make init fail.
    EXPECT_FALSE(parse("not json").ok);
    EXPECT_FALSE(parse("{\"version\": 1").ok);
}

TEST(UpdateManifestParse, ReusedManifestIsResetToDefaults) {
    UpdateManifest* manifest = updater_manifest_alloc();
    const std::string first = R"({"version": 1, "updater_dfu": "a.dfu", "updater_resources": "r.tar"})";
    const std::string second = R"({"updater_dfu": "b.dfu"})";
    ASSERT_TRUE(updater_manifest_init_from_memory(manifest, (const uint8_t*)first.data(), first.size()));
    // The second init starts from defaults: version and resources set by the first are gone.
    ASSERT_TRUE(updater_manifest_init_from_memory(manifest, (const uint8_t*)second.data(), second.size()));
    EXPECT_EQ(manifest->version, 0u);
    EXPECT_STREQ(kivo_string_get_cstr(manifest->updater_dfu), "b.dfu");
    EXPECT_TRUE(kivo_string_empty(manifest->updater_resources));
    EXPECT_EQ(updater_manifest_get_path(manifest, static_cast<UpdateManifestPath>(5)), nullptr);
    updater_manifest_free(manifest);
    // Freeing null returns without stopping.
    updater_manifest_free(nullptr);
}

TEST(UpdateManifestParse, NullArgumentsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UpdateManifest* manifest = updater_manifest_alloc();
    const uint8_t json[] = "{}";
    // The comma operator runs crash_report_to_stderr inside the death statement, so it takes
    // effect in the child process that actually crashes.
    EXPECT_DEATH((crash_report_to_stderr(), updater_manifest_init_from_memory(nullptr, json, 2)), "kivo_check failed");
    EXPECT_DEATH((crash_report_to_stderr(), updater_manifest_init_from_memory(manifest, nullptr, 2)),
                 "kivo_check failed");
    // A size of zero is refused like a null pointer.
    EXPECT_DEATH((crash_report_to_stderr(), updater_manifest_init_from_memory(manifest, json, 0)),
                 "kivo_check failed");
    EXPECT_DEATH((crash_report_to_stderr(), update_config_read_pointer_file(nullptr, nullptr)), "kivo_check failed");
    updater_manifest_free(manifest);
}

// --- On the device ---

class UpdateConfigTest : public DeviceTest {
protected:
    // Reads the pointer file on the device; returns the result and the path read.
    bool read_pointer(std::string* path) {
        // Set inside the run body and read after run returns.
        bool result = false;
        EXPECT_EQ(run([&] {
                      Storage* storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
                      // Preset to "stale" so the test sees whether a failed read leaves old text
                      // behind. PointerFile expects "" after a failure.
                      KivoString* out = kivo_string_alloc_set_str("stale");
                      result = update_config_read_pointer_file(storage, out);
                      *path = kivo_string_get_cstr(out);
                      kivo_string_free(out);
                      kivo_record_close(RECORD_STORAGE);
                  }),
                  body_done_status);
        return result;
    }

    struct Loaded {
        UpdateConfigValidation result;
        std::string stage, dfu, resources, radio, name;
    };

    // Copies the manifest paths after update_config_load whatever its result, so failing cases
    // still return their strings.
    Loaded load(const std::string& path) {
        Loaded loaded{};
        EXPECT_EQ(run([&] {
                      UpdateConfig* config = update_config_alloc();
                      loaded.result = update_config_load(config, path.c_str());
                      const UpdateManifest* m = update_config_get_manifest(config);
                      loaded.stage = kivo_string_get_cstr(m->updater_stage);
                      loaded.dfu = kivo_string_get_cstr(m->updater_dfu);
                      loaded.resources = kivo_string_get_cstr(m->updater_resources);
                      loaded.radio = kivo_string_get_cstr(m->updater_sil_radio_fw);
                      loaded.name = kivo_string_get_cstr(m->update_name);
                      update_config_free(config);
                  }),
                  body_done_status);
        return loaded;
    }

    // Matches the "stage.bin" named by manifest().
    void put_stage(const Bytes& content) { put("/ext/update/pkg/stage.bin", content); }

    // Version 1 and the board's own target, so both checks pass. extra is inserted after the CRC
    // and must start with a comma.
    std::string manifest(const std::string& extra, uint32_t crc) {
        return "{\"version\": 1, \"target\": " + std::to_string(board_settings().otp_hw_target) +
               ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " + std::to_string(crc) + extra + "}";
    }
};

TEST_F(UpdateConfigTest, PointerFile) {
    std::string path;
    // With no pointer file, the read fails and the output string is emptied.
    EXPECT_FALSE(read_pointer(&path));
    EXPECT_EQ(path, "");
    EXPECT_TRUE(log_has("Ptr open failed: /ext/.sys_update.txt, Err: file/dir not exist")) << log;

    put(pointer_path, "");
    EXPECT_FALSE(read_pointer(&path));
    // An empty file opens but reads 0 bytes, which counts as a failure.
    EXPECT_TRUE(log_has("Ptr read failed: OK, Bytes: 0")) << log;

    // A 300-character path: only the first 255 characters are kept.
    const std::string long_path = "/ext/" + std::string(295, 'a');
    put(pointer_path, long_path);
    EXPECT_TRUE(read_pointer(&path));
    EXPECT_EQ(path, long_path.substr(0, 255));

    // Taken verbatim: a line end stays part of the path, and no manifest has that name.
    put(pointer_path, std::string(manifest_path) + "\n");
    EXPECT_TRUE(read_pointer(&path));
    EXPECT_EQ(path, std::string(manifest_path) + "\n");
    put(manifest_path, manifest("", 0));
    // No file has the name ending in a line feed, so the manifest path is invalid.
    EXPECT_EQ(load(path).result, UpdateConfigValidationManifestPathInvalid);
    EXPECT_TRUE(log_has("Failed to open manifest")) << log;
}

TEST_F(UpdateConfigTest, PathsArePrefixedFromTheManifestDirectory) {
    Bytes stage = random_bytes(3000, 1);
    put_stage(stage);
    // An empty resources path stays empty and gets no prefix. Spaces and leading and trailing
    // slashes are trimmed from the radio path before the directory is prefixed. update_name is
    // kept exactly as written.
    put(manifest_path, manifest(R"(, "updater_dfu": "firmware.dfu", "updater_resources": "",
        "updater_sil_radio_fw": " /radio/stack.rps/ ", "update_name": " nightly/ ")",
                                crc32_of(stage)));
    const Loaded loaded = load(manifest_path);
    EXPECT_EQ(loaded.result, UpdateConfigValidationOK);
    EXPECT_EQ(loaded.stage, "/ext/update/pkg/stage.bin");
    EXPECT_EQ(loaded.dfu, "/ext/update/pkg/firmware.dfu");
    EXPECT_EQ(loaded.radio, "/ext/update/pkg/radio/stack.rps");
    EXPECT_EQ(loaded.resources, "");
    EXPECT_EQ(loaded.name, " nightly/ ");
    EXPECT_TRUE(log_has("Updater stage from manifest: /ext/update/pkg/stage.bin")) << log;
}

TEST_F(UpdateConfigTest, StageCrcWithEveryBitSet) {
    // Four bytes chosen so that the file's CRC-32 is 0xFFFFFFFF.
    Bytes stage = random_bytes(1000, 2);
    const uint32_t tail = ~crc32_of(stage);
    for(int i = 0; i < 4; i++) stage.push_back(static_cast<uint8_t>(tail >> (8 * i)));
    // Confirms the appended bytes give the wanted CRC before the test relies on it.
    ASSERT_EQ(crc32_of(stage), 0xFFFFFFFFu);
    put_stage(stage);
    put(manifest_path, manifest("", 4294967295u));
    EXPECT_EQ(load(manifest_path).result, UpdateConfigValidationOK) << log;
}

TEST_F(UpdateConfigTest, ValidationResults) {
    const Bytes stage = random_bytes(700, 3);
    const uint32_t crc = crc32_of(stage);
    const std::string target = std::to_string(board_settings().otp_hw_target);
    // Masked to 8 bits like the target field, so a target of 255 gives 0.
    const std::string other_target = std::to_string((board_settings().otp_hw_target + 1) & 0xFF);

    struct Case {
        const char* what;
        std::string manifest; // empty: no manifest file
        bool stage_file;
        UpdateConfigValidation expected;
        std::string log_line;
    };
    // Checks are listed in the order the loader makes them. "version before target" has both wrong
    // and must report the version.
    const Case cases[] = {
        {"no manifest", "", true, UpdateConfigValidationManifestPathInvalid,
         "Failed to open manifest '/ext/update/pkg/update.json'"},
        {"empty manifest", " ", true, UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"not JSON", "version=1", true, UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"no version", "{\"target\": " + target + "}", true, UpdateConfigValidationOutdatedManifestVersion,
         "Manifest version mismatch: expected 1, got 0"},
        {"version as text", "{\"version\": \"1\"}", true, UpdateConfigValidationOutdatedManifestVersion,
         "Manifest version mismatch: expected 1, got 0"},
        {"version before target", "{\"version\": 2, \"target\": " + other_target + "}", true,
         UpdateConfigValidationOutdatedManifestVersion, "got 2"},
        {"target", "{\"version\": 1, \"target\": " + other_target + "}", true, UpdateConfigValidationTargetMismatch,
         "Target mismatch: manifest for '" + other_target + "', device is '" + target + "'"},
        {"no stage path", "{\"version\": 1, \"target\": " + target + "}", true, UpdateConfigValidationStageMissing,
         "Stage path is empty in manifest"},
        {"no stage file", manifest("", crc), false, UpdateConfigValidationStageMissing,
         "Failed to open stage file /ext/update/pkg/stage.bin"},
        {"stage damaged", manifest("", crc ^ 1), true, UpdateConfigValidationStageIntegrityError,
         "CRC mismatch: expected"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the package directory so files from the previous case do not carry over.
        std::filesystem::remove_all(host_path("/ext/update"));
        if(c.stage_file) put_stage(stage);
        // " " stands for an empty manifest file, kept apart from "" meaning no file at all.
        if(!c.manifest.empty()) put(manifest_path, c.manifest == " " ? std::string() : c.manifest);
        EXPECT_EQ(load(manifest_path).result, c.expected);
        EXPECT_TRUE(log_has(c.log_line)) << log;
        // A version failure ends the checks before the target is compared.
        if(c.expected == UpdateConfigValidationOutdatedManifestVersion) {
            EXPECT_FALSE(log_has("Target mismatch")) << log;
        }
    }
}

TEST_F(UpdateConfigTest, OversizedManifestIsRefused) {
    // Valid JSON with version 1, but over 200 KiB, is refused as an invalid manifest.
    std::string big = "{\"version\": 1, \"pad\": \"" + std::string(200 * 1024, 'x') + "\"}";
    put(manifest_path, big);
    EXPECT_EQ(load(manifest_path).result, UpdateConfigValidationManifestInvalid);
}

// --- Session file ---

class SessionTest : public DeviceTest {
protected:
    UpdaterSessionConfig load_session(bool* result = nullptr) {
        UpdaterSessionConfig config;
        // Fills the struct so that flags load does not set show up in the result.
        memset(&config, 0xAA, sizeof(config)); // neither true nor false
        bool ok = false;
        EXPECT_EQ(run([&] { ok = updater_session_config_load(&config); }), body_done_status);
        if(result) *result = ok;
        return config;
    }

    // The members of the session file on the card (-1 absent, 0 false, 1 true, 2 other).
    std::map<std::string, int> members() {
        std::map<std::string, int> out;
        // get reads the file from the card. If parsing fails, the EXPECT reports the text, the
        // loop is skipped and the map comes back empty.
        cJSON* root = cJSON_Parse(get(session_path).c_str());
        EXPECT_NE(root, nullptr) << get(session_path);
        for(cJSON* item = root ? root->child : nullptr; item; item = item->next) {
            out[item->string] = cJSON_IsTrue(item) ? 1 : cJSON_IsFalse(item) ? 0 : 2;
        }
        cJSON_Delete(root);
        return out;
    }

    // Fixed order: u5 firmware, 917 firmware, 917 radio stack, resources.
    static std::vector<bool> flags(const UpdaterSessionConfig& c) {
        return {c.do_update_u5_firmware, c.do_update_917_firmware, c.do_update_917_radio_stack,
                c.do_update_resources};
    }
};

// The session file as rewritten when every group is selected: four members, all true.
const std::map<std::string, int> all_selected = {
    {"do_update_u5_firmware", 1},
    {"do_update_917_firmware", 1},
    {"do_update_917_radio_stack", 1},
    {"do_update_resources", 1},
};

TEST_F(SessionTest, AbsentDamagedOrPartialSelectsEverything) {
    // Absent, empty, a truncated object and a truncated array: each one is damaged.
    for(const char* content : {(const char*)nullptr, "", "{\"do_update_u5_firmware\": fal", "[1, 2"}) {
        SCOPED_TRACE(content ? content : "(absent)");
        // Removes the file left by the previous iteration so the absent case really has no file.
        std::filesystem::remove(host_path(session_path));
        if(content) put(session_path, content);
        bool result = false;
        EXPECT_EQ(flags(load_session(&result)), std::vector<bool>({true, true, true, true}));
        EXPECT_TRUE(result);
        EXPECT_EQ(members(), all_selected);
    }
}

TEST_F(SessionTest, MissingKeysAreAddedAndOthersKept) {
    put(session_path, R"({"do_update_resources": false, "note": "kept"})");
    // The three missing keys default to true; resources keeps its false.
    EXPECT_EQ(flags(load_session()), std::vector<bool>({true, true, true, false}));
    auto expected = all_selected;
    expected["do_update_resources"] = 0;
    // "note" is kept in the rewritten file as a non-boolean member.
    expected["note"] = 2;
    EXPECT_EQ(members(), expected);
}

TEST_F(SessionTest, NumberInsteadOfBooleanCountsAsAbsent) {
    put(session_path, R"({"do_update_u5_firmware": 0, "do_update_917_firmware": false,
        "do_update_917_radio_stack": false, "do_update_resources": false})");
    // The number 0 is not a boolean, so u5 is selected and rewritten as true.
    EXPECT_EQ(flags(load_session()), std::vector<bool>({true, false, false, false}));
    EXPECT_EQ(members().at("do_update_u5_firmware"), 1);
}

TEST_F(SessionTest, CompleteFileIsNotRewritten) {
    const std::string text =
        R"({"do_update_u5_firmware":true,"do_update_917_firmware":false,"do_update_917_radio_stack":true,"do_update_resources":false})";
    put(session_path, text);
    EXPECT_EQ(flags(load_session()), std::vector<bool>({true, false, true, false}));
    // Every key is present, so the file keeps its exact text, compact form included.
    EXPECT_EQ(get(session_path), text);
}

// A session file larger than any real one is damaged, whatever it holds: every group
// is selected, the file is replaced, and it is never read into the heap.
TEST_F(SessionTest, OversizedFileCountsAsDamaged) {
    std::string numbers = "[";
    // "1" followed by 24999 ",1" pieces gives 49999 bytes, plus the two brackets.
    for(int i = 0; i < 25000; i++) numbers += i ? ",1" : "1";
    numbers += "]"; // about 50 KB; its parse alone would use up the device heap
    const std::string all_off =
        R"({"do_update_u5_firmware": false, "do_update_917_firmware": false, "do_update_917_radio_stack": false, "do_update_resources": false})";
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"a long JSON array", numbers},
        {"a valid session padded to 1 MiB", all_off + std::string(1 << 20, ' ')},
        {"a valid session padded just past 4 KiB", all_off + std::string(4097 - all_off.size(), '\n')},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(session_path, c.content);
        UpdaterSessionConfig config;
        bool ok = false;
        // The minimum free heap only falls. Its drop across the load bounds the peak heap the load
        // used, here below 8192 bytes.
        size_t lowest_before = 0, lowest_after = 0;
        EXPECT_EQ(run([&] {
                      lowest_before = memmgr_get_minimum_free_heap();
                      ok = updater_session_config_load(&config);
                      lowest_after = memmgr_get_minimum_free_heap();
                  }),
                  body_done_status)
            << log;
        EXPECT_TRUE(ok);
        EXPECT_EQ(flags(config), std::vector<bool>({true, true, true, true}));
        EXPECT_EQ(members(), all_selected);
        EXPECT_LT(lowest_before - lowest_after, 8192u);
    }
    // At the limit the file is still read.
    put(session_path, all_off + std::string(4096 - all_off.size(), ' '));
    EXPECT_EQ(flags(load_session()), std::vector<bool>({false, false, false, false}));
}

// Deep nesting makes a session file damaged too: the parser goes one call deeper per
// level, and the worker thread that loads the file has a stack of 5120 bytes. Loading
// such a file takes no more stack than loading a plain one (on the host, whose frames
// are larger, the parser took about 94 KiB for it).
TEST_F(SessionTest, DeepNestingCountsAsDamaged) {
    const std::string plain =
        R"({"do_update_u5_firmware": false, "do_update_917_firmware": false, "do_update_917_radio_stack": false, "do_update_resources": false})";
    auto stack_used_by_load = [&](const std::string& content, UpdaterSessionConfig& config) {
        put(session_path, content);
        size_t used = 0;
        EXPECT_EQ(run([&] {
                      const UBaseType_t before = uxTaskGetStackHighWaterMark(nullptr);
                      updater_session_config_load(&config);
                      // The high-water mark is the least free stack so far, in StackType_t units.
                      // Its drop across the load, times the unit size, is the stack the load used
                      // beyond earlier peaks.
                      used = (before - uxTaskGetStackHighWaterMark(nullptr)) * sizeof(StackType_t);
                  }),
                  body_done_status);
        return used;
    };
    UpdaterSessionConfig config;
    // A file that is rewritten as well (three keys are added), for a fair comparison.
    const size_t plain_used = stack_used_by_load(R"({"do_update_u5_firmware": false})", config);
    EXPECT_EQ(flags(config), std::vector<bool>({false, true, true, true}));

    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"2000 nested arrays", std::string(2000, '[') + std::string(2000, ']')},
        {"17 nested objects around the keys", std::string(16, '[') + plain + std::string(16, ']')},
        {"unclosed nesting", std::string(4000, '{')},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t used = stack_used_by_load(c.content, config);
        EXPECT_EQ(flags(config), std::vector<bool>({true, true, true, true}));
        EXPECT_EQ(members(), all_selected);
        // (The host measures in pages; the parser took tens of KiB here.)
        EXPECT_LE(used, plain_used + 16384) << plain_used;
    }
    // Sixteen levels, brackets inside strings not counted, are still read.
    put(session_path, R"({"note": [[[[[[[[[[[[[[["[[[[{{{{"]]]]]]]]]]]]]]], "do_update_resources": false})");
    // Only resources is given, as false, so the other three default to true.
    EXPECT_EQ(flags(load_session()), std::vector<bool>({true, true, true, false}));
}

// A key given twice: the first member counts (a member that is no boolean selects its
// group), and the file keeps one member per key, so the next run reads the same.
TEST_F(SessionTest, RepeatedKeysLeaveOneMemberEach) {
    // For u5, the first member is "yes", not a boolean, so u5 is selected. For the 917 firmware,
    // the first member is false. The radio stack is true and resources false.
    put(session_path, R"({"do_update_u5_firmware": "yes", "do_update_u5_firmware": false,
        "do_update_917_firmware": false, "note": 1, "do_update_917_firmware": true,
        "do_update_917_radio_stack": true, "do_update_resources": false, "do_update_resources": false})");
    const std::vector<bool> expected = {true, false, true, false};
    EXPECT_EQ(flags(load_session()), expected);
    // The second load reads the file the first one rewrote and must give the same flags.
    EXPECT_EQ(flags(load_session()), expected) << get(session_path);

    std::map<std::string, int> count;
    cJSON* root = cJSON_Parse(get(session_path).c_str());
    ASSERT_NE(root, nullptr);
    for(cJSON* item = root->child; item; item = item->next) count[item->string]++;
    cJSON_Delete(root);
    EXPECT_EQ(count, (std::map<std::string, int>{{"do_update_u5_firmware", 1},
                                                  {"do_update_917_firmware", 1},
                                                  {"do_update_917_radio_stack", 1},
                                                  {"do_update_resources", 1},
                                                  {"note", 1}}));
    // u5's "yes" has been replaced by true, the duplicates are gone and "note" is kept.
    auto kept = all_selected;
    kept["do_update_917_firmware"] = 0;
    kept["do_update_resources"] = 0;
    kept["note"] = 2;
    EXPECT_EQ(members(), kept);
}

TEST_F(SessionTest, Delete) {
    put(session_path, "{}");
    bool first = false, second = false;
    EXPECT_EQ(run([&] {
                  // The first call removes the file. The second finds nothing to remove and still
                  // returns true.
                  first = updater_session_config_delete();
                  second = updater_session_config_delete(); // already gone
              }),
              body_done_status);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(has(session_path));
}

} // namespace
} // namespace updater_test
