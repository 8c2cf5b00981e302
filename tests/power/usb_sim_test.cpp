// pendrix-sim with each power situation on the USB-C port: the update runs to its
// restart and the report's power section shows the contract the firmware reached, or
// the Type-C current without one, and the source model found nothing wrong.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tools/pack/demo_inputs.h"

using namespace e2e;

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Case-sensitive lookup of a key in a cJSON object. It yields null when the key is absent, so each
// later ->valueint relies on the report carrying that key.
const cJSON* item(const cJSON* object, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

// A card with a demo package, co-processor radio stack only: about 15 s of update,
// long enough for three hard resets and a PPS keep-alive.
fs::path prepare(const std::string& name) {
    // Each case gets its own scratch directory, named after the case, so runs share no card, state
    // or report.
    fs::path root = scratch(name);
    std::string error;
    pack::DemoSizes sizes;
    sizes.firmware = 64 * 1024;
    sizes.radio = 1024 * 1024;
    sizes.coproc = 128 * 1024;
    sizes.resource_files = 5;
    sizes.old_resource_files = 2;
    // EXPECT is used instead of ASSERT because gtest's ASSERT macros work only in functions
    // returning void. A failed step here is recorded, and the function still returns root.
    EXPECT_TRUE(pack::demo_inputs_generate((root / "in").string(), (root / "card").string(), sizes, 3, error)) << error;
    // Packs the generated firmware, radio image, co-processor image and resources into a package
    // under pkg.
    Process build = run_process({PENDRIX_PACK_BIN, "build", "--out", (root / "pkg").string(), "--target", "7",
                                 "--name", "usb", "--firmware", (root / "in" / "firmware.bin").string(), "--radio",
                                 (root / "in" / "radio.rps").string(), "--coproc-fw",
                                 (root / "in" / "coproc.rps").string(), "--resources",
                                 (root / "in" / "resources").string()});
    EXPECT_EQ(build.status, 0) << build.err;
    // Installs the package onto the card with the radio session. The simulator then runs the
    // update from this card.
    Process install = run_process(
        {PENDRIX_PACK_BIN, "install", "--card", (root / "card").string(), (root / "pkg").string(), "--session", "radio"});
    EXPECT_EQ(install.status, 0) << install.err;
    return root;
}

} // namespace

TEST(UsbSim, EachPowerSituationUpdatesAndReportsItsContract) {
    // One row per power situation. A non-zero mv expects a contract on both sides; zero expects
    // none. For example, 'pd' offers 5 V/3 A and 9 V/2 A and expects the second object, 9000 mV at
    // 2000 mA. 'pd rev2' leaves the 12 V offer and takes 9 V at 3 A.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int mv; // 0: no contract
        int ma;
        const char* type;
        int position;
        int passive_ma; // without a contract; 0: the sink never started (no VBUS)
        // Compared exactly with the source's hard_resets_sent. Only the 'hard resets' row expects
        // three, and that row expects no contract but 3000 mA passive current.
        int hard_resets;
        // Only whether any PPS keep-alive was sent is checked, not how many. Only the 'pps only'
        // row, which reaches 9000 mV through the PPS object at position 2, expects them.
        bool keep_alive;
    } cases[] = {
        {"none", {"--usb", "none"}, 0, 0, nullptr, 0, 0, 0, false},
        {"typec", {"--usb", "typec-1.5A"}, 0, 0, nullptr, 0, 1500, 0, false},
        {"pd", {"--usb", "pd:5V3A,9V2A"}, 9000, 2000, "fixed", 2, 0, 0, false},
        {"pd rev2", {"--usb", "pd:5V3A,9V3A,12V1.5A", "--pd-revision", "2"}, 9000, 3000, "fixed", 2, 0, 0, false},
        {"pps only", {"--usb", "pd:5V3A,pps3.3-11V3A"}, 9000, 3000, "pps", 2, 0, 0, true},
        {"hard resets", {"--usb", "pd:5V3A,9V2A", "--pd-hard-resets", "3"}, 0, 0, nullptr, 0, 3000, 3, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path root = prepare(std::string("usb-") + c.name);
        // Every run uses the same base command. --report names the JSON file read back below, and
        // the case's --usb and PD options are appended after it.
        std::vector<std::string> argv = {PENDRIX_SIM_BIN, "--card", (root / "card").string(), "--state",
                                         (root / "state").string(), "--report", (root / "report.json").string(),
                                         "--quiet"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process run = run_process(argv);
        ASSERT_EQ(run.status, 0) << run.err;
        // The unique_ptr frees the parsed tree with cJSON_Delete. cJSON_Parse returns null on
        // malformed JSON, which the next assertion catches.
        Json report(cJSON_Parse(slurp(root / "report.json").c_str()), cJSON_Delete);
        ASSERT_TRUE(report);
        const cJSON* power = item(report.get(), "power");
        ASSERT_TRUE(cJSON_IsObject(power));
        const cJSON* source = item(power, "usb_source");
        ASSERT_TRUE(cJSON_IsObject(source));
        // The firmware-side findings must be empty in every case, contract or not. So must the
        // source model's finding count and its UCPD list.
        EXPECT_EQ(cJSON_GetArraySize(item(power, "usb_findings")), 0) << slurp(root / "report.json");
        EXPECT_EQ(item(source, "finding_count")->valueint, 0);
        EXPECT_EQ(cJSON_GetArraySize(item(source, "ucpd_findings")), 0);
        EXPECT_EQ(item(source, "hard_resets_sent")->valueint, c.hard_resets);
        EXPECT_EQ(item(source, "pps_keep_alives")->valueint > 0, c.keep_alive);
        const cJSON* contract = item(power, "contract");
        const cJSON* agreed = item(source, "contract");
        // The firmware's report names its fields voltage_mv, current_ma and object_position; the
        // source model names them mv, ma and position. Both must carry the row's numbers.
        if(c.mv) {
            // The firmware's view and the source's agree.
            ASSERT_TRUE(cJSON_IsObject(contract)) << slurp(root / "report.json");
            EXPECT_EQ(item(contract, "voltage_mv")->valueint, c.mv);
            EXPECT_EQ(item(contract, "current_ma")->valueint, c.ma);
            EXPECT_STREQ(item(contract, "type")->valuestring, c.type);
            EXPECT_EQ(item(contract, "object_position")->valueint, c.position);
            ASSERT_TRUE(cJSON_IsObject(agreed));
            EXPECT_EQ(item(agreed, "mv")->valueint, c.mv);
            EXPECT_EQ(item(agreed, "ma")->valueint, c.ma);
            EXPECT_STREQ(item(agreed, "type")->valuestring, c.type);
            EXPECT_EQ(item(agreed, "position")->valueint, c.position);
            // Every contract row expects exactly two sink capability entries in the source's
            // record.
            EXPECT_EQ(cJSON_GetArraySize(item(source, "sink_capabilities")), 2);
        } else {
            // cJSON_IsNull is false for a missing item, so both keys must be present and
            // explicitly null.
            EXPECT_TRUE(cJSON_IsNull(contract));
            EXPECT_TRUE(cJSON_IsNull(agreed));
            // A non-zero passive_ma means VBUS was up without a contract, for example 1500 mA for
            // typec-1.5A. Zero is the 'none' row, where the firmware must not report a USB
            // connection.
            if(c.passive_ma) {
                EXPECT_EQ(item(power, "passive_current_ma")->valueint, c.passive_ma) << slurp(root / "report.json");
            } else {
                EXPECT_FALSE(cJSON_IsTrue(item(power, "usb_connected")));
            }
        }
    }
}
