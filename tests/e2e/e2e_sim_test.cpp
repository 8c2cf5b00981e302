// End-to-end runs of pendrix-sim as a process: a whole update from a package built
// and installed by pendrix-pack, and every failure that a package or a device
// setting can provoke, each with its exit status, status text and #[stage-percent].
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "e2e_support.h"
#include "tools/pack/demo_inputs.h"
#include "tools/pack/pack_build.h"
#include "tools/pack/pack_format.h"
#include "tools/pack/pack_install.h"

using namespace e2e;

namespace {

struct Report {
    std::string result, status;
    int stage = -1, stage_progress = -1, overall = -1;
    std::vector<int> stages;
    long virtual_ms = -1, heap_total = -1, heap_min_free = -1;
};

Report read_report(const fs::path& path) {
    Report r;
    std::string text = slurp(path);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(text.c_str()), cJSON_Delete);
    if(!j) return r;
    auto str = [&](const char* k) {
        const cJSON* m = cJSON_GetObjectItemCaseSensitive(j.get(), k);
        return cJSON_IsString(m) ? std::string(m->valuestring) : std::string("?");
    };
    auto num = [&](const char* k) {
        const cJSON* m = cJSON_GetObjectItemCaseSensitive(j.get(), k);
        return cJSON_IsNumber(m) ? long(m->valuedouble) : -1L;
    };
    r.result = str("result");
    r.status = str("status");
    r.stage = int(num("stage"));
    r.stage_progress = int(num("stage_progress"));
    r.overall = int(num("overall_progress"));
    r.virtual_ms = num("virtual_ms");
    r.heap_total = num("heap_total");
    r.heap_min_free = num("heap_min_free");
    const cJSON* stages = cJSON_GetObjectItemCaseSensitive(j.get(), "stages");
    const cJSON* s = nullptr;
    cJSON_ArrayForEach(s, stages) {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(s, "stage");
        if(cJSON_IsNumber(n)) r.stages.push_back(n->valueint);
    }
    return r;
}

// One device: a card, a state directory and the package on the card.
struct Device {
    fs::path root, card, state, inputs, package;
    fs::path ext() const { return card / "ext"; }
    fs::path on_card(const char* name) const { return ext() / "update" / "e2e" / name; }
};

class SimEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        inputs_ = scratch("inputs");
        pack::DemoSizes sizes;
        sizes.firmware = 40960 + 300;
        sizes.radio = 9000;
        sizes.coproc = 7000;
        sizes.resource_files = 24;
        sizes.old_resource_files = 10;
        std::string error;
        ASSERT_TRUE(pack::demo_inputs_generate(inputs_.string(), "", sizes, 7, error)) << error;
    }

    Device device(const std::string& name, const std::string& session = "all") {
        Device d;
        d.root = scratch(name);
        d.card = d.root / "card";
        d.state = d.root / "state";
        d.inputs = inputs_;
        d.package = d.root / "pkg";
        std::string error, report;
        pack::DemoSizes none;
        none.resource_files = 0;
        pack::BuildOptions o;
        o.out = d.package.string();
        o.target = 7;
        o.name = "e2e";
        o.timestamp = 1767225600;
        o.firmware = (inputs_ / "firmware.bin").string();
        o.radio = (inputs_ / "radio.rps").string();
        o.coproc_fw = (inputs_ / "coproc.rps").string();
        o.resources = (inputs_ / "resources").string();
        EXPECT_TRUE(pack::pack_build(o, report, error)) << error;
        fs::create_directories(d.card);
        EXPECT_TRUE(pack::pack_install({d.card.string(), d.package.string(), session}, report, error)) << error;
        return d;
    }

    Process sim(const Device& d, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {PENDRIX_SIM_BIN, "--card", d.card.string(), "--state", d.state.string(),
                                         "--report", (d.root / "report.json").string(), "--quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process(argv);
    }

    Process check(const Device& d, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {PENDRIX_PACK_BIN, "check", "--card", d.card.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process(argv);
    }

    static void edit_manifest(const Device& d, const std::function<void(cJSON*)>& edit) {
        std::string text = slurp(d.on_card(pack::kManifestName));
        cJSON* j = cJSON_Parse(text.c_str());
        ASSERT_NE(j, nullptr);
        edit(j);
        char* printed = cJSON_Print(j);
        put(d.on_card(pack::kManifestName), printed);
        cJSON_free(printed);
        cJSON_Delete(j);
    }

    static void put_dfu(const Device& d, uint32_t address, pack::DfuIds ids = {}) {
        std::vector<uint8_t> fw = bytes_of(inputs_ / "firmware.bin");
        pack::write_file(d.on_card(pack::kDfuName).string(), pack::dfu_build({{address, fw}}, ids));
    }

    static fs::path inputs_;
};

fs::path SimEndToEnd::inputs_;

// The DfuSe file of the test firmware: 11 + 274 + 8 + 41260 + 16 = 41569 bytes; the
// CRC pass last reports after 81 pieces of 512 bytes, 41472 * 100 / 41569 = 99 %.
constexpr const char* kDfuFailurePercent = "99";

struct FailureCase {
    const char* name;
    std::function<void(const Device&)> setup;
    std::vector<std::string> sim_args;
    std::string status;
    bool package_fault; // pendrix-pack check must predict it (given the same --hw-target)
};

TEST_F(SimEndToEnd, EveryPackageAndSettingFailureShowsItsText) {
    const std::vector<FailureCase> cases = {
        {"wrong_updater_hw", [](const Device&) {}, {"--hw-target", "3"}, "Wrong Updater HW\n#[1-13]", true},
        {"no_pointer", [](const Device& d) { fs::remove(d.ext() / ".sys_update.txt"); }, {},
         "Manifest pointer error\n#[1-14]", true},
        {"pointer_line_end",
         [](const Device& d) { put(d.ext() / ".sys_update.txt", "/ext/update/e2e/update.json\n"); }, {},
         "Manifest pointer error\n#[1-20]", true},
        {"unparsable_manifest", [](const Device& d) { put(d.on_card(pack::kManifestName), "{\"version\": 1,"); }, {},
         "Manifest load error\n#[1-21]", true},
        {"version_2",
         [](const Device& d) {
             edit_manifest(d, [](cJSON* j) { cJSON_ReplaceItemInObject(j, "version", cJSON_CreateNumber(2)); });
         },
         {}, "Wrong package version\n#[1-40]", true},
        {"target_mismatch",
         [](const Device& d) {
             edit_manifest(d, [](cJSON* j) { cJSON_ReplaceItemInObject(j, "target", cJSON_CreateNumber(8)); });
         },
         {}, "HW Target mismatch\n#[1-50]", true},
        {"stage_crc_mismatch", [](const Device& d) { put(d.on_card(pack::kStageName), "not the stage\n"); }, {},
         "Manifest load error\n#[1-27]", true},
        {"missing_dfu", [](const Device& d) { fs::remove(d.on_card(pack::kDfuName)); }, {}, "No DFU file\n#[1-60]", true},
        {"damaged_dfu",
         [](const Device& d) {
             auto b = bytes_of(d.on_card(pack::kDfuName));
             b[b.size() / 2] ^= 0x20;
             pack::write_file(d.on_card(pack::kDfuName).string(), b);
         },
         {}, std::string("DFU file CRC mismatch\n#[2-") + kDfuFailurePercent + "]", true},
        {"wrong_dfu_vendor", [](const Device& d) { put_dfu(d, 0x08000000, {0x0484, 0xDF11, 0xFFFF}); }, {},
         std::string("DFU file CRC mismatch\n#[2-") + kDfuFailurePercent + "]", true},
        {"misaligned_element", [](const Device& d) { put_dfu(d, 0x08001000); }, {}, "Flash write error\n#[3-0]", true},
        // A card whose external partition has no room left for the resources: refused
        // before anything is removed.
        {"card_full", [](const Device&) {}, {"--card-size", "262148K"}, "SD I/O error\n#[9-5]", false},
        {"damaged_archive",
         [](const Device& d) {
             // Break the header checksum of the fourth member.
             auto b = bytes_of(d.on_card(pack::kResourcesName));
             size_t pos = 0;
             for(int member = 0; member < 3; member++) {
                 uint64_t size = std::strtoull(reinterpret_cast<const char*>(&b[pos + 124]), nullptr, 8);
                 pos += 512 + (size + 511) / 512 * 512;
             }
             b[pos + 148] = '9';
             pack::write_file(d.on_card(pack::kResourcesName).string(), b);
         },
         {}, "SD I/O error\n#[9-1]", true},
    };

    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d = device(c.name);
        c.setup(d);
        std::string expected = c.status;
        if(c.package_fault) {
            Process p = check(d, c.sim_args); // the device settings both tools share
            EXPECT_EQ(p.status, 1) << p.out << p.err;
            EXPECT_EQ(p.out, expected + "\n") << p.err;
        }
        Process run = sim(d, c.sim_args);
        Report r = read_report(d.root / "report.json");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(r.result, "failure");
        EXPECT_EQ(r.status, expected);
        EXPECT_EQ(r.stage, 13);
        ASSERT_FALSE(r.stages.empty());
        EXPECT_EQ(r.stages.back(), 13);
        EXPECT_TRUE(fs::exists(d.ext() / ".update_session.json")) << "the session stays after a failure";
        EXPECT_NE(run.err.find("result:            failure"), std::string::npos) << run.err;
    }
}

// Co-processor faults: the boot loader model misbehaves as the device setting says.
// Radio stack first: the first failing stage pair is 5/6. A fault that the retries at
// falling baud rates get around ends in success.
struct CoprocCase {
    const char* fault;
    int exit_status;
    std::string status;
    std::vector<std::string> log_lines; // lines the log must hold
};

TEST_F(SimEndToEnd, CoprocessorFaultsFailOrRetryAsTheDeviceDoes) {
    const std::vector<CoprocCase> cases = {
        // Nothing after the reset: each attempt's watchdog ends it at stage 5, 0 %,
        // which has no text of its own.
        {"silent", 1, "Unknown error\n#[5-0]",
         {"917 NWP update attempt 1 failed", "917 NWP update attempt 3 failed", "917 NWP update failed after all retries"}},
        // The image goes up, then no verdict: the install time-out of 30 s runs out
        // at the end of each attempt, its progress at 99 % when the watchdog ends it;
        // stage 6 above 10 % has no text of its own.
        {"no-verdict", 1, "Unknown error\n#[6-99]", {"Setting install timeout to 30 seconds", "917 NWP update failed after all retries"}},
        // "Upgradation Failed" right after the upload, before the install time-out
        // starts counting: stage 6 at 0 %.
        {"fail", 1, "Failed to start C2\n#[6-0]", {"Install failed", "917 NWP update failed after all retries"}},
        // Garbled at every rate the client tries (and at 115200 after the reset).
        {"garble-above=100000", 1, "Unknown error\n#[5-0]", {"917 NWP update failed after all retries"}},
        // Garbled at 921600 and 460800, clean at 230400: the third attempt succeeds.
        {"garble-above=300000", 0, "Restarting...",
         {"917 NWP update attempt 1 failed", "917 NWP update attempt 2 failed", "Attempt 3/3 for 917 NWP update",
          "917 NWP flashed"}},
        // A NAK on the 3rd packet of the first transfer: the sender does not retransmit,
        // the attempt fails, the next one goes through.
        {"nak=3", 0, "Restarting...", {"Kermit error", "917 NWP update attempt 1 failed", "917 NWP flashed"}},
        // Only the texts the updater waits for, without pauses: the verdict right behind
        // the last acknowledgement. Each image goes in at the first attempt.
        {"terse", 0, "Restarting...", {"Attempt 1/3 for 917 NWP update", "917 NWP flashed", "Attempt 1/3 for 917 FW update", "917 FW flashed"}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Device d = device(std::string("coproc_") + c.fault, "radio,coproc");
        std::vector<std::string> argv = {PENDRIX_SIM_BIN, "--card", d.card.string(), "--state", d.state.string(),
                                         "--report", (d.root / "report.json").string(), "--coproc-fault", c.fault};
        Process run = run_process(argv);
        Report r = read_report(d.root / "report.json");
        EXPECT_EQ(run.status, c.exit_status) << run.err;
        if(!c.status.empty()) {
            EXPECT_EQ(r.status, c.status);
        }
        for(const auto& line : c.log_lines) EXPECT_NE(run.out.find(line), std::string::npos) << line;
        if(c.exit_status == 0) {
            EXPECT_EQ(r.result, "success");
            EXPECT_EQ(bytes_of(d.state / "coproc" / "nwp_slot0.rps"), bytes_of(inputs_ / "radio.rps"));
            EXPECT_EQ(bytes_of(d.state / "coproc" / "m4_slot1.rps"), bytes_of(inputs_ / "coproc.rps"));
            EXPECT_FALSE(fs::exists(d.ext() / ".update_session.json"));
        } else {
            EXPECT_EQ(r.result, "failure");
            EXPECT_FALSE(fs::exists(d.state / "coproc" / "nwp_slot0.rps"));
            EXPECT_TRUE(fs::exists(d.ext() / ".update_session.json"));
        }
        std::printf("[ %s ] exit %d, status \"%s\", %ld ms virtual\n", c.fault, run.status, r.status.c_str(),
                    r.virtual_ms);
    }
}

// The main job: the demo package (firmware ~1 MiB, radio stack ~1.5 MiB, co-processor
// firmware ~600 KiB, a few hundred resource files) over a card with an older set.
TEST_F(SimEndToEnd, DemoPackageInstallsExactlyWhatItHolds) {
    Device d;
    d.root = scratch("demo");
    d.card = d.root / "card";
    d.state = d.root / "state";
    d.inputs = d.root / "in";
    std::string error, report;
    ASSERT_TRUE(pack::demo_inputs_generate(d.inputs.string(), d.card.string(), pack::DemoSizes{}, 1, error)) << error;
    std::string old_manifest = slurp(d.ext() / "Manifest");
    ASSERT_NE(old_manifest.find(":legacy/deep/gone.txt\n"), std::string::npos);

    Process build = run_process({PENDRIX_PACK_BIN, "build", "--out", (d.root / "pkg").string(), "--target", "7",
                                 "--name", "e2e", "--firmware", (d.inputs / "firmware.bin").string(), "--radio",
                                 (d.inputs / "radio.rps").string(), "--coproc-fw", (d.inputs / "coproc.rps").string(),
                                 "--resources", (d.inputs / "resources").string()});
    ASSERT_EQ(build.status, 0) << build.err;
    Process install = run_process({PENDRIX_PACK_BIN, "install", "--card", d.card.string(), (d.root / "pkg").string(),
                                   "--session", "all"});
    ASSERT_EQ(install.status, 0) << install.err;
    Process verdict = check(d);
    ASSERT_EQ(verdict.status, 0) << verdict.out << verdict.err;
    auto update_dir = tree(d.ext() / "update");

    Process run = sim(d);
    Report r = read_report(d.root / "report.json");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(r.result, "success");
    EXPECT_EQ(r.status, "Restarting...");
    EXPECT_EQ(r.stages, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_GT(r.heap_total, 0);
    EXPECT_GT(r.heap_min_free, 0);
    EXPECT_LT(r.heap_min_free, r.heap_total);

    // Flash: the image at the base, every other byte erased.
    std::vector<uint8_t> flash = bytes_of(d.state / "flash.bin");
    std::vector<uint8_t> fw = bytes_of(d.inputs / "firmware.bin");
    ASSERT_EQ(flash.size(), size_t(4) << 20);
    EXPECT_TRUE(std::equal(fw.begin(), fw.end(), flash.begin()));
    EXPECT_EQ(std::count(flash.begin() + long(fw.size()), flash.end(), 0xFF), long(flash.size() - fw.size()));

    // Co-processor: both images in their slots, byte for byte.
    EXPECT_EQ(bytes_of(d.state / "coproc" / "nwp_slot0.rps"), bytes_of(d.inputs / "radio.rps"));
    EXPECT_EQ(bytes_of(d.state / "coproc" / "m4_slot1.rps"), bytes_of(d.inputs / "coproc.rps"));

    // Card: the new resource set and its Manifest, nothing of the old set, the package
    // and the pointer file untouched, the session file gone.
    auto expected = tree(d.inputs / "resources");
    expected["Manifest"] = "";
    expected["update/"] = "";
    for(const auto& [name, content] : update_dir) expected["update/" + name] = content;
    expected[".sys_update.txt"] = "/ext/update/e2e/update.json";
    auto card = tree(d.ext());
    std::string manifest = card["Manifest"];
    card["Manifest"] = "";
    EXPECT_EQ(card, expected);
    // The Manifest is the archive's first member, as the package tool wrote it.
    std::string archive = update_dir["e2e/" + std::string(pack::kResourcesName)];
    ASSERT_GT(archive.size(), 1024u);
    EXPECT_EQ(archive.substr(0, 9), std::string("Manifest\0", 9));
    EXPECT_EQ(manifest, archive.substr(512, std::strtoull(archive.c_str() + 124, nullptr, 8)));
    EXPECT_EQ(manifest.find("old_"), std::string::npos);
    EXPECT_FALSE(fs::exists(d.ext() / ".update_session.json"));
    EXPECT_NE(run.err.find("result:            success"), std::string::npos) << run.err;
    // Every member of the archive (its Manifest included) counts as extracted.
    size_t members = std::count_if(expected.begin(), expected.end(), [](const auto& entry) {
        return !entry.first.empty() && entry.first.back() != '/' && entry.first.rfind("update/", 0) != 0 &&
               entry.first != ".sys_update.txt";
    });
    EXPECT_NE(run.err.find("resource files:    " + std::to_string(members) + " extracted"), std::string::npos)
        << run.err;

    // A later run that stops before the resources counts none of the files the first
    // run left on the card.
    Process again = run_process({PENDRIX_PACK_BIN, "install", "--card", d.card.string(), (d.root / "pkg").string(),
                                 "--session", "all"});
    ASSERT_EQ(again.status, 0) << again.err;
    Process wrong_hw = sim(d, {"--hw-target", "3"});
    EXPECT_EQ(wrong_hw.status, 1) << wrong_hw.err;
    EXPECT_NE(wrong_hw.err.find("resource files:    0 extracted"), std::string::npos) << wrong_hw.err;
    std::printf("demo: %ld ms virtual, heap %ld bytes, minimum free %ld\n", r.virtual_ms, r.heap_total,
                r.heap_min_free);
}

// A device with an installed resource set and a package whose resources cannot be
// installed whole: the run fails before the clean-up, with the reason as the percentage
// of stage 9, and the card is left exactly as it was. Before, these wiped the installed
// set (or, for a member naming a file the updater holds open, stalled for ever).
TEST_F(SimEndToEnd, ResourceRefusalsLeaveTheCardAsItWas) {
    struct Case {
        const char* name;
        std::string session;
        std::vector<std::string> sim_args;
        std::function<void(const fs::path&)> add_resources; // to the new resource tree
        std::function<void(const Device&)> setup;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"no_room", "resources", {"--card-size", "262148K"}, nullptr, nullptr, "SD I/O error\n#[9-5]"},
        {"member_is_the_archive", "resources", {},
         [](const fs::path& res) { put(res / "update" / "e2e" / pack::kResourcesName, "x"); }, nullptr,
         "SD I/O error\n#[9-4]"},
        {"member_is_the_dfu_file", "firmware,resources", {},
         [](const fs::path& res) { put(res / "Update" / "E2E" / pack::kDfuName, "x"); }, nullptr,
         "SD I/O error\n#[9-4]"},
        {"file_over_a_user_folder", "resources", {}, nullptr,
         [](const Device& d) {
             // The first file of the new set, made a folder holding a file of the user's.
             std::string first;
             for(const auto& [name, content] : tree(d.inputs / "resources")) {
                 if(name.back() != '/') {
                     first = name;
                     break;
                 }
             }
             put(d.ext() / first / "mine.txt", "mine");
         },
         "SD I/O error\n#[9-3]"},
        {"old_manifest_line_of_190_KB", "resources", {}, nullptr,
         [](const Device& d) {
             std::string m = slurp(d.ext() / "Manifest");
             put(d.ext() / "Manifest", m + "F:00112233445566778899aabbccddeeff:1:" + std::string(190000, 'a') + "\n");
         },
         "SD I/O error\n#[9-6]"},
    };
    pack::DemoSizes sizes;
    sizes.firmware = 20000;
    sizes.radio = 1000;
    sizes.coproc = 1000;
    sizes.resource_files = 40;
    sizes.old_resource_files = 10;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        d.root = scratch(c.name);
        d.card = d.root / "card";
        d.state = d.root / "state";
        d.inputs = d.root / "in";
        std::string error, report;
        ASSERT_TRUE(pack::demo_inputs_generate(d.inputs.string(), d.card.string(), sizes, 5, error)) << error;
        if(c.add_resources) c.add_resources(d.inputs / "resources");
        pack::BuildOptions o;
        o.out = (d.root / "pkg").string();
        o.target = 7;
        o.name = "e2e";
        o.timestamp = 1767225600;
        o.firmware = (d.inputs / "firmware.bin").string();
        o.resources = (d.inputs / "resources").string();
        ASSERT_TRUE(pack::pack_build(o, report, error)) << error;
        ASSERT_TRUE(pack::pack_install({d.card.string(), o.out, c.session}, report, error)) << error;
        if(c.setup) c.setup(d);
        auto before = tree(d.ext());
        ASSERT_GT(before.count("Manifest"), 0u);

        Process run = sim(d, c.sim_args);
        Report r = read_report(d.root / "report.json");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.stages.back(), 13);
        EXPECT_TRUE(tree(d.ext()) == before) << "the card changed";
        std::printf("%s: heap minimum free %ld of %ld\n", c.name, r.heap_min_free, r.heap_total);
    }
}

// Packages whose resource archive is compressed: the device detects the kind from the
// first bytes, and the tool's check reads them too.
TEST_F(SimEndToEnd, CompressedResourceArchivesInstall) {
    for(const char* kind : {"gzip", "heatshrink"}) {
        SCOPED_TRACE(kind);
        Device d;
        d.root = scratch(std::string("compressed_") + kind);
        d.card = d.root / "card";
        d.state = d.root / "state";
        d.inputs = inputs_;
        Process build = run_process({PENDRIX_PACK_BIN, "build", "--out", (d.root / "pkg").string(), "--target", "7",
                                     "--name", "e2e", "--resources", (d.inputs / "resources").string(), "--compress",
                                     kind});
        ASSERT_EQ(build.status, 0) << build.err;
        fs::create_directories(d.card);
        Process install = run_process({PENDRIX_PACK_BIN, "install", "--card", d.card.string(),
                                       (d.root / "pkg").string(), "--session", "resources"});
        ASSERT_EQ(install.status, 0) << install.err;
        Process verdict = check(d);
        EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;

        Process run = sim(d);
        Report r = read_report(d.root / "report.json");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(r.stages, (std::vector<int>{1, 11, 12}));
        auto expected = tree(d.inputs / "resources");
        auto card = tree(d.ext());
        for(const auto& [name, content] : expected) EXPECT_EQ(card[name], content) << name;
        EXPECT_GT(card.count("Manifest"), 0u);
        EXPECT_NE(run.err.find("resource files:    " + std::to_string(std::count_if(expected.begin(), expected.end(),
                                                                                 [](const auto& e) {
                                                                                     return e.first.back() != '/';
                                                                                 }) + 1) +
                               " extracted"),
                  std::string::npos)
            << run.err;
    }
}

// A session file that cannot be deleted after a successful run: the device restarts
// (the update is installed), and the simulator says the next start repeats the update.
TEST_F(SimEndToEnd, SessionFileLeftAfterSuccessIsReported) {
    Device d = device("session_left", "resources");
    fs::remove(d.ext() / ".update_session.json");
    put(d.ext() / ".update_session.json" / "blocker.txt", "a folder in its place cannot be removed");
    Process run = sim(d);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("session file:      NOT DELETED"), std::string::npos) << run.err;
    std::string report = slurp(d.root / "report.json");
    EXPECT_NE(report.find("\"session_file_left\":\ttrue"), std::string::npos) << report;

    Device fine = device("session_deleted", "resources");
    Process ok = sim(fine);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.err.find("session file:      deleted"), std::string::npos) << ok.err;
    EXPECT_NE(slurp(fine.root / "report.json").find("\"session_file_left\":\tfalse"), std::string::npos);
}

// The command line: set-up errors are exit 2 with one clear line; a device that does
// not finish within --max-time is stalled (4).
TEST_F(SimEndToEnd, CommandLineErrorsAndTheTimeLimit) {
    fs::path root = scratch("cli");
    fs::create_directories(root / "card");
    put(root / "plainfile", "x");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{"--bogus"}, "unknown argument --bogus"},
        {{}, "--card DIR is required"},
        {{"--card", (root / "missing").string()}, "card directory " + (root / "missing").string() + " does not exist"},
        {{"--card", (root / "card").string(), "--state", (root / "plainfile" / "state").string()}, "state directory"},
        {{"--card", (root / "card").string(), "--hw-target", "300"}, "--hw-target must be a number from 0 to 255"},
        {{"--card", (root / "card").string(), "--coproc-fault", "sometimes"}, "--coproc-fault must be"},
        {{"--card", (root / "card").string(), "--card-size", "lots"}, "--card-size must be"},
        {{"--card", (root / "card").string(), "--max-time", "-1"}, "--max-time must be"},
    };
    for(const auto& row : rows) {
        std::vector<std::string> argv = {PENDRIX_SIM_BIN};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        Process p = run_process(argv);
        EXPECT_EQ(p.status, 2) << row.message;
        EXPECT_EQ(p.err.rfind("pendrix-sim: " + row.message, 0), 0u) << p.err;
        EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
        EXPECT_EQ(p.out, "");
    }

    Process version = run_process({PENDRIX_SIM_BIN, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("hardware target: 7\n"), std::string::npos) << version.out;

    // The boot loader never answers the install: the 5 s limit comes first.
    Device d = device("time_limit", "radio");
    Process run = run_process({PENDRIX_SIM_BIN, "--card", d.card.string(), "--state", d.state.string(), "--report",
                               (d.root / "report.json").string(), "--quiet", "--coproc-fault", "no-verdict",
                               "--max-time", "5"});
    Report r = read_report(d.root / "report.json");
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_EQ(r.result, "stalled");
    EXPECT_EQ(r.virtual_ms, 5000);
    EXPECT_EQ(r.stage, 6);
    EXPECT_NE(run.err.find("virtual time limit of 5 s"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "--quiet keeps the log off standard output";
}

// On a terminal, standard error carries the live status line; elsewhere it does not.
TEST_F(SimEndToEnd, LiveStatusLineOnlyOnATerminal) {
    Device d = device("terminal", "firmware");
    std::string cmd = std::string(PENDRIX_SIM_BIN) + " --quiet --card '" + d.card.string() + "' --state '" +
                      d.state.string() + "'";
    // script(1) gives the simulator a pseudo-terminal; its output is what the terminal saw.
    Process tty = run_process({"/usr/bin/script", "-qfec", cmd, "/dev/null"});
    EXPECT_EQ(tty.status, 0) << tty.out;
    EXPECT_NE(tty.out.find("\r\033[KWriting flash"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("overall"), std::string::npos);
    EXPECT_NE(tty.out.find("[####################]"), std::string::npos) << "the bar reaches its end";

    fs::remove_all(d.state);
    Process plain = run_process({PENDRIX_SIM_BIN, "--quiet", "--card", d.card.string(), "--state", d.state.string()});
    EXPECT_EQ(plain.status, 0) << "without the session file the whole package is installed again";
    EXPECT_EQ(plain.err.find("\033[K"), std::string::npos) << plain.err;
}

} // namespace
