// End-to-end runs of pendrix-sim as a process: a whole update from a package built
// and installed by pendrix-pack, and every failure that a package or a device
// setting can provoke, each with its exit status, status text and #[stage-percent].
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "e2e_cases.h"
#include "e2e_support.h"
#include "tools/pack/demo_inputs.h"
#include "tools/pack/pack_build.h"
#include "tools/pack/pack_format.h"
#include "tools/pack/pack_install.h"
#include "updater_screens.h"

using namespace e2e;

namespace {

// The last pictures that runs with --screens left (dirs) are those the updater's
// screens show after the reports given for each (rendered in this process, all on
// one device, on a card without spinner files).
void expect_final_screens(const std::vector<std::pair<fs::path, std::vector<ScreenReport>>>& runs) {
    std::vector<std::vector<ScreenReport>> reports;
    for(const auto& run : runs) reports.push_back(run.second);
    TestDir card;
    std::vector<Panels> expected;
    std::string log;
    ASSERT_TRUE(render_updater_screens(card.path(), reports, expected, &log)) << log;
    for(size_t i = 0; i < runs.size(); i++) {
        const fs::path& dir = runs[i].first;
        Panels shown;
        ASSERT_TRUE(panel_from_screens_png((dir / "back-final.png").string(), 160, 80, shown.back)) << dir;
        ASSERT_TRUE(panel_from_screens_png((dir / "front-final.png").string(), 72, 16, shown.front)) << dir;
        EXPECT_TRUE(shown.back == expected[i].back) << "back display of " << dir;
        EXPECT_TRUE(shown.front == expected[i].front) << "front display of " << dir;
    }
}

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


class SimEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        inputs_ = scratch("inputs");
        std::string error;
        ASSERT_TRUE(generate_test_inputs(inputs_, error)) << error;
    }

    Device device(const std::string& name, const std::string& session = "all") {
        return make_device(scratch(name), inputs_, session);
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

    static fs::path inputs_;
};

fs::path SimEndToEnd::inputs_;


// The error and warning lines of a device log, without tick and colour: "[E][Tag] text".
std::vector<std::string> error_and_warning_lines(const std::string& log) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while(pos < log.size()) {
        size_t end = log.find("\r\n", pos);
        if(end == std::string::npos) end = log.size();
        std::string line = log.substr(pos, end - pos), plain;
        pos = end + 2;
        for(size_t i = 0; i < line.size(); i++) {
            if(line[i] == '\033') {
                while(i < line.size() && line[i] != 'm') i++;
            } else {
                plain += line[i];
            }
        }
        size_t level = plain.find("] ") == std::string::npos ? std::string::npos : plain.find('[');
        if(level != std::string::npos && (plain.compare(level, 4, "[E][") == 0 || plain.compare(level, 4, "[W][") == 0)) {
            lines.push_back(plain.substr(level));
        }
    }
    return lines;
}


// Every case runs twice: `pendrix-pack check` on the card, which must leave it as it
// was, then the device itself. Both must come to the same verdict: the same status
// text and #[stage-percent] for a failure, a success for a success (where check
// exits 1 only for files that differ from the package's stage index).
TEST_F(SimEndToEnd, CheckAndDeviceAgreeOnEveryPackageAndSettingFailure) {
    const std::vector<DeviceCase> cases = device_cases();

    std::vector<std::pair<fs::path, std::vector<ScreenReport>>> fail_screens;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d = device(c.name);
        c.setup(d);
        auto card_before = tree(d.card);
        Process verdict = check(d, c.settings);
        EXPECT_EQ(tree(d.card), card_before) << "check leaves the card as it was";

        std::vector<std::string> argv = {PENDRIX_SIM_BIN, "--card", d.card.string(), "--state", d.state.string(),
                                         "--report", (d.root / "report.json").string(),
                                         "--screens", (d.root / "screens").string()};
        argv.insert(argv.end(), c.settings.begin(), c.settings.end());
        Process run = run_process(argv);
        Report r = read_report(d.root / "report.json");
        ASSERT_TRUE(r.result == "success" || r.result == "failure") << r.result << "\n" << run.err;
        for(const auto& line : error_and_warning_lines(run.out)) {
            EXPECT_NE(verdict.err.find("device: " + line + "\n"), std::string::npos) << line << "\n" << verdict.err;
        }
        if(r.result == "success") {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(r.status, kSuccess);
            EXPECT_EQ(verdict.out.rfind("the device installs the update in ", 0), 0u) << verdict.out << verdict.err;
            if(verdict.status != 0) {
                EXPECT_EQ(verdict.status, 1);
                EXPECT_NE(verdict.err.find("stage index: "), std::string::npos) << verdict.err;
            }
        } else {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(r.stage, 13);
            ASSERT_FALSE(r.stages.empty());
            EXPECT_EQ(r.stages.back(), 13);
            EXPECT_TRUE(fs::exists(d.ext() / ".update_session.json")) << "the session stays after a failure";
            EXPECT_NE(run.err.find("result:            failure"), std::string::npos) << run.err;
            EXPECT_EQ(verdict.status, 1) << verdict.out << verdict.err;
            EXPECT_EQ(verdict.out, r.status + "\n") << verdict.err;
            // The device stops on the Fail screen with the report's text (compared below).
            fail_screens.push_back({d.root / "screens", {{r.status, UpdateExecutorTaskStageError, 0}}});
        }
        if(c.status) {
            EXPECT_EQ(r.status.rfind(*c.status, 0), 0u) << r.status;
        }
        std::printf("[ %s ] device: \"%s\", check exit %d\n", c.name, r.status.c_str(), verdict.status);
    }
    expect_final_screens(fail_screens);
}

// Beside the device's verdict, check compares every file the stage index lists
// (CRC-32 and size) on the card. The device does not read the index, so these
// packages install; check exits 1 and names the file.
TEST_F(SimEndToEnd, CheckComparesEveryFileWithTheStageIndex) {
    // The stage file `text` in place of the index, with its CRC in the manifest.
    auto stage = [](std::string text) {
        return [text](const Device& d) {
            put(d.on_card(pack::kStageName), text);
            std::vector<uint8_t> bytes(text.begin(), text.end());
            manifest_number("updater_stage_crc32", double(pack::crc32_of(bytes)))(d);
        };
    };
    struct Row {
        const char* name;
        const char* session;
        CardChange setup;
        int exit_status;
        std::string finding; // a line check writes to standard error
    };
    const std::string dir = "/ext/update/e2e/";
    const Row rows[] = {
        {"as_built", "all", nothing(), 0, ""},
        {"radio_image_changed", "all", damage(pack::kRadioName, 100, 0x01), 1,
         "stage index: " + dir + pack::kRadioName + " has CRC-32 "},
        {"deselected_file_missing", "firmware", remove_file(pack::kResourcesName), 1,
         "stage index: " + dir + pack::kResourcesName + " is listed but not on the card"},
        {"deselected_file_a_folder", "firmware", folder_for(pack::kCoprocName), 1,
         "stage index: " + dir + pack::kCoprocName + " is listed but is not a file"},
        {"entry_leaving_the_package", "firmware", stage("Pendrix update package\n00000000 0 ../../.sys_update.txt\n"), 1,
         "stage index: the entry \"../../.sys_update.txt\" is not a file name of the package"},
        // Another valid image of the same size: the device takes it, the index tells.
        {"dfu_content_changed", "firmware", dfu_content_changed(), 1,
         "stage index: " + dir + pack::kDfuName + " has CRC-32 "},
        {"older_index_of_a_dfu_file", "firmware", stage("Pendrix update package\nFFFFFFFF 41569 firmware.dfu\n"), 0,
         "note: the stage index lists the CRC-32 of the whole DfuSe file " + dir + pack::kDfuName},
        {"stage_of_another_tool", "firmware", stage("a stage binary\n"), 0,
         "note: the stage file " + dir + pack::kStageName + " is no package index"},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Device d = device(std::string("index_") + row.name, row.session);
        row.setup(d);
        Process verdict = check(d);
        EXPECT_EQ(verdict.status, row.exit_status) << verdict.out << verdict.err;
        EXPECT_EQ(verdict.out.rfind("the device installs the update in ", 0), 0u) << verdict.out << verdict.err;
        if(row.finding.empty()) {
            EXPECT_EQ(verdict.err.find("stage index"), std::string::npos) << verdict.err;
        } else {
            EXPECT_NE(verdict.err.find(row.finding), std::string::npos) << verdict.err;
        }
    }
}

// check's own errors: exit 2 with one line, nothing on standard output.
TEST_F(SimEndToEnd, CheckCommandLineErrors) {
    fs::path root = scratch("check_cli");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{}, "check needs --card DIR"},
        {{"--card", (root / "missing").string()}, "card directory " + (root / "missing").string() + " does not exist"},
        {{"--card", root.string(), "--hw-target", "256"}, "--hw-target must be a number from 0 to 255"},
        {{"--card", root.string(), "--card-size", "lots"}, "--card-size must be a size such as 8G or 512M"},
    };
    for(const auto& row : rows) {
        std::vector<std::string> argv = {PENDRIX_PACK_BIN, "check"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        Process p = run_process(argv);
        EXPECT_EQ(p.status, 2) << row.message;
        EXPECT_EQ(p.err.rfind("pendrix-pack: " + row.message, 0), 0u) << p.err;
        EXPECT_EQ(p.out, "");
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
    auto card_before = tree(d.card);
    Process verdict = check(d);
    ASSERT_EQ(verdict.status, 0) << verdict.out << verdict.err;
    EXPECT_EQ(tree(d.card), card_before) << "check leaves the card as it was";
    auto update_dir = tree(d.ext() / "update");

    Process run = sim(d, {"--screens", (d.root / "screens").string()});
    Report r = read_report(d.root / "report.json");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(r.result, "success");
    EXPECT_EQ(r.status, "Restarting...");
    // The Success screen is up when the device restarts (the inputs carry no spinners).
    expect_final_screens({{d.root / "screens", {{r.status, UpdateExecutorTaskStageCompleted, 100}}}});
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
        {{}, "--card DIR or --card-image FILE is required"},
        {{"--card", (root / "missing").string()}, "card directory " + (root / "missing").string() + " does not exist"},
        {{"--card", (root / "card").string(), "--state", (root / "plainfile" / "state").string()}, "state directory"},
        {{"--card", (root / "card").string(), "--hw-target", "300"}, "--hw-target must be a number from 0 to 255"},
        {{"--card", (root / "card").string(), "--coproc-fault", "sometimes"}, "--coproc-fault must be"},
        {{"--card", (root / "card").string(), "--card-size", "lots"}, "--card-size must be"},
        {{"--card", (root / "card").string(), "--max-time", "-1"}, "--max-time must be"},
        {{"--card", (root / "card").string(), "--usb", "usb3"}, "--usb: bad USB source 'usb3'"},
        {{"--card", (root / "card").string(), "--usb", "pd:9V2A"}, "--usb: a PD source's first capability is fixed 5V"},
        {{"--card", (root / "card").string(), "--usb", "pd:5V3A,pps11-3.3V3A"}, "--usb: bad voltage range"},
        {{"--card", (root / "card").string(), "--usb", "pd:5V3A,pps3.3-11V3A", "--pd-revision", "2"},
         "--usb: PPS capabilities need --pd-revision 3"},
        {{"--card", (root / "card").string(), "--pd-revision", "1"}, "--pd-revision must be 2 or 3"},
        {{"--card", (root / "card").string(), "--pd-hard-resets", "x"}, "--pd-hard-resets must be a number"},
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

// State files and card folders the simulator cannot use are set-up errors (exit 2, one
// line, the device never starts), never repaired in silence nor taken for a device
// failure; a state file that cannot be written after the run is reported (exit 2).
TEST_F(SimEndToEnd, UnusableStateAndCardAreSetUpErrors) {
    struct Row {
        const char* name;
        std::function<void(const Device&)> setup;
        std::vector<std::string> args;
        std::string message;
        bool needs_permissions = false; // root reads and writes any file whatever its mode
    };
    const Row rows[] = {
        {"short_flash", [](const Device& d) { put(d.state / "flash.bin", std::string(1000, '\xff')); }, {},
         "flash image " + std::string("STATE/flash.bin is damaged: 1000 bytes, not 4194304")},
        {"long_flash", [](const Device& d) { put(d.state / "flash.bin", std::string((4 << 20) + 1, '\xff')); }, {},
         "flash image STATE/flash.bin is damaged: 4194305 bytes, not 4194304"},
        {"folder_flash", [](const Device& d) { fs::create_directories(d.state / "flash.bin"); }, {},
         "flash image STATE/flash.bin is not a file"},
        {"readonly_flash",
         [](const Device& d) {
             put(d.state / "flash.bin", std::string(4 << 20, '\xff'));
             fs::permissions(d.state / "flash.bin", fs::perms::owner_read);
         },
         {}, "flash image STATE/flash.bin cannot be read and written", true},
        {"damaged_backup", [](const Device& d) { put(d.state / "backup.bin", "garbage"); }, {},
         "backup register file STATE/backup.bin is damaged: 7 bytes, not 2177"},
        {"folder_slot", [](const Device& d) { fs::create_directories(d.state / "coproc" / "m4_slot1.rps"); }, {},
         "co-processor image STATE/coproc/m4_slot1.rps is not a file"},
        {"unreadable_slot",
         [](const Device& d) {
             put(d.state / "coproc" / "nwp_slot0.rps", "image");
             fs::permissions(d.state / "coproc" / "nwp_slot0.rps", fs::perms::none);
         },
         {}, "co-processor image STATE/coproc/nwp_slot0.rps cannot be read and written", true},
        {"coproc_file",
         [](const Device& d) {
             fs::remove_all(d.state / "coproc");
             put(d.state / "coproc", "x");
         },
         {}, "state directory STATE"},
        {"ext_file",
         [](const Device& d) {
             fs::remove_all(d.ext());
             put(d.ext(), "x");
         },
         {}, "card directory CARD: ext is not a folder"},
        {"bkp_file",
         [](const Device& d) {
             fs::remove_all(d.card / "bkp");
             put(d.card / "bkp", "x");
         },
         {}, "card directory CARD: bkp is not a folder"},
        {"max_time_below_resolution", nullptr, {"--max-time", "0.0000004"},
         "--max-time must be at least 0.000001 s, the resolution of the device's clock"},
        {"power_cut_below_resolution", nullptr, {"--power-cut-at", "1e-9"},
         "--power-cut-at must be at least 0.000001 s"},
    };
    for(const Row& row : rows) {
        if(row.needs_permissions && geteuid() == 0) {
            std::printf("[ %s ] not checked: running as root\n", row.name);
            continue;
        }
        Device d = device(std::string("setup_") + row.name, "coproc");
        fs::create_directories(d.state / "coproc");
        if(row.setup) row.setup(d);
        // What the set-up left, by name and size (the device never ran, so nothing changes).
        auto listing = [&d] {
            std::vector<std::string> entries;
            for(const auto& [name, content] : tree(d.root)) entries.push_back(name + " " + std::to_string(content.size()));
            return entries;
        };
        const std::vector<std::string> before = listing();
        Process run = sim(d, row.args);
        std::string message = row.message;
        for(auto [token, path] : {std::pair<std::string, fs::path>{"STATE", d.state}, {"CARD", d.card}}) {
            if(size_t at = message.find(token); at != std::string::npos) message.replace(at, token.size(), path.string());
        }
        EXPECT_EQ(run.status, 2) << row.name << "\n" << run.err;
        EXPECT_EQ(run.err.rfind("pendrix-sim: " + message, 0), 0u) << row.name << "\n" << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << row.name << "\n" << run.err;
        EXPECT_EQ(listing(), before) << row.name << ": nothing ran";
    }

    // The co-processor image cannot be stored at the end of its transfer: the update
    // goes on, and the simulator says that the state was not saved.
    Device d = device("slot_not_saved", "coproc");
    fs::create_directories(d.state / "coproc" / "m4_slot1.rps.tmp");
    put(d.state / "coproc" / "m4_slot1.rps.tmp" / "blocker", "a folder where the image is written");
    Process run = sim(d);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("pendrix-sim: the device state was not saved: cannot write the co-processor image " +
                           (d.state / "coproc" / "m4_slot1.rps").string()),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(d.state / "coproc" / "m4_slot1.rps"));
}

// A power cut during the update: the run stops there (exit 5, result "power_cut"), the
// same cut leaves the same flash, and a rerun installs the update whole.
TEST_F(SimEndToEnd, PowerCutStopsTheRunAndARerunCompletesIt) {
    std::vector<uint8_t> fw = bytes_of(inputs_ / "firmware.bin");
    std::vector<std::vector<uint8_t>> flashes;
    for(const char* name : {"cut_a", "cut_b"}) {
        Device d = device(name, "firmware");
        // A flash image of zeros: every erase and program in progress shows.
        fs::create_directories(d.state);
        put(d.state / "flash.bin", std::string(4 << 20, '\0'));
        Process cut = sim(d, {"--power-cut-at", "0.9"});
        Report r = read_report(d.root / "report.json");
        EXPECT_EQ(cut.status, 5) << cut.err;
        EXPECT_EQ(r.result, "power_cut");
        EXPECT_EQ(r.virtual_ms, 900);
        EXPECT_NE(cut.err.find("pendrix-sim: the power was cut at 0.9 s before the update ended"), std::string::npos)
            << cut.err;
        flashes.push_back(bytes_of(d.state / "flash.bin"));
        Process rerun = sim(d);
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        std::vector<uint8_t> flash = bytes_of(d.state / "flash.bin");
        EXPECT_TRUE(std::equal(fw.begin(), fw.end(), flash.begin())) << name;
    }
    EXPECT_EQ(flashes[0], flashes[1]) << "the same cut leaves the same flash";
}

// A crash during the update (a HardFault while the firmware is written): exit 3,
// result "crash", and the firmware's crash report on standard error as well as on
// the log, with or without the log on standard output.
TEST_F(SimEndToEnd, CrashReportReachesStandardError) {
    Device d = device("crash", "firmware");
    for(bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "--quiet" : "log on standard output");
        std::vector<std::string> argv = {PENDRIX_SIM_BIN, "--card", d.card.string(), "--state", d.state.string(),
                                         "--report", (d.root / "report.json").string(), "--hard-fault-at", "0.5"};
        if(quiet) argv.push_back("--quiet");
        Process run = run_process(argv);
        EXPECT_EQ(run.status, 3) << run.err;
        Report r = read_report(d.root / "report.json");
        EXPECT_EQ(r.result, "crash");
        // The fault comes at 0.5 s; the report then takes its time on the log port.
        EXPECT_GE(r.virtual_ms, 500);
        EXPECT_LT(r.virtual_ms, 600);
        const size_t crash = run.err.find("[CRASH]");
        ASSERT_NE(crash, std::string::npos) << run.err;
        EXPECT_NE(run.err.find("HardFault", crash), std::string::npos) << run.err;
        EXPECT_LT(crash, run.err.find("result:")) << "the report comes before the summary";
        if(quiet) {
            EXPECT_TRUE(run.out.empty()) << run.out;
        } else {
            EXPECT_NE(run.out.find("[CRASH]"), std::string::npos) << "the log has it too";
            EXPECT_EQ(run.err.find(run.out.substr(0, run.out.find('\n'))), std::string::npos)
                << "only the report, not the whole log";
        }
    }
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
