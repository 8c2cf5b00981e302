// End-to-end runs of pendrix-sim as a process: a whole update from a package built
// and installed by pendrix-pack, and every failure that a package or a device
// setting can provoke, each with its exit status, status text and #[stage-percent].
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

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
    bool package_fault; // pendrix-pack check must predict it
};

TEST_F(SimEndToEnd, EveryPackageAndSettingFailureShowsItsText) {
    const std::vector<FailureCase> cases = {
        {"wrong_updater_hw", [](const Device&) {}, {"--hw-target", "3"}, "Wrong Updater HW\n#[1-13]", false},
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
         {}, "", true},
    };

    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d = device(c.name);
        c.setup(d);
        std::string expected = c.status;
        if(c.package_fault) {
            Process p = check(d);
            EXPECT_EQ(p.status, 1) << p.out << p.err;
            if(expected.empty()) {
                // Where an unpack stops depends on the damage: the tool predicts it.
                expected = p.out.substr(0, p.out.size() - 1);
                EXPECT_EQ(expected.rfind("SD I/O error\n#[11-", 0), 0u) << expected;
            }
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

} // namespace
