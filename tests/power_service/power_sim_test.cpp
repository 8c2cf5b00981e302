// pendrix-sim's power side as a process: the --battery option and the power section
// of the report, with the whole update running beside the power service.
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

// The returned pointer frees the parsed tree with cJSON_Delete when it goes out of scope. A file
// that does not parse gives a null pointer.
Json read_json(const fs::path& path) {
    return Json(cJSON_Parse(slurp(path).c_str()), cJSON_Delete);
}

// Keys must match exactly, including case. A missing key gives a null pointer, so callers check
// the type before reading a value.
const cJSON* item(const cJSON* object, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

// A card with the demo package (small images) installed for `session`.
fs::path prepare(const std::string& name, const std::string& session) {
    // The scratch directory holds three trees: "in" for the generated inputs, "card" for the
    // simulated card, and "pkg" for the built package.
    fs::path root = scratch(name);
    std::string error;
    pack::DemoSizes sizes;
    sizes.firmware = 64 * 1024;
    sizes.radio = 512 * 1024;
    sizes.coproc = 256 * 1024;
    sizes.resource_files = 20;
    sizes.old_resource_files = 5;
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void, and this one returns a path. A failed step is recorded, but the remaining
    // steps still run.
    EXPECT_TRUE(pack::demo_inputs_generate((root / "in").string(), (root / "card").string(), sizes, 3, error)) << error;
    // Builds a package for target 7 named "pw" from the generated images and resource folder. On a
    // non-zero exit status, the tool's standard error is shown.
    Process build = run_process({PENDRIX_PACK_BIN, "build", "--out", (root / "pkg").string(), "--target", "7",
                                 "--name", "pw", "--firmware", (root / "in" / "firmware.bin").string(), "--radio",
                                 (root / "in" / "radio.rps").string(), "--coproc-fw",
                                 (root / "in" / "coproc.rps").string(), "--resources",
                                 (root / "in" / "resources").string()});
    EXPECT_EQ(build.status, 0) << build.err;
    // Installs the built package onto the card directory under the given session name. The callers
    // here all pass "radio".
    Process install =
        run_process({PENDRIX_PACK_BIN, "install", "--card", (root / "card").string(), (root / "pkg").string(),
                     "--session", session});
    EXPECT_EQ(install.status, 0) << install.err;
    return root;
}

// Every run uses the same card, state directory and report path under the test's root. The extra
// options are appended last, so each test adds only what it varies.
Process sim(const fs::path& root, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {PENDRIX_SIM_BIN, "--card", (root / "card").string(), "--state",
                                     (root / "state").string(), "--report", (root / "report.json").string(),
                                     "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv);
}

TEST(PowerSim, BadBatteryValuesAreUsageErrors) {
    fs::path root = scratch("battery-args");
    fs::create_directories(root / "card");
    // The rejected values are: empty, non-numeric, one millivolt below 2800, one above 4200, a
    // unit suffix, a negative number, and "ABSENT" in capitals. The lowercase "absent" is accepted
    // in AbsentBatteryStillUpdates, so the word is matched case-sensitively.
    for(const char* bad : {"", "abc", "2799", "4201", "3700mV", "-1", "ABSENT"}) {
        SCOPED_TRACE(bad);
        Process p = sim(root, {"--battery", bad});
        // Exit status 2 is the usage-error status. The exact message is checked on the next line.
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err, "pendrix-sim: --battery must be absent or a voltage in mV from 2800 to 4200 "
                         "(see pendrix-sim --help)\n");
    }
    // The option without a value also exits with status 2. Its message is not checked here.
    Process missing = sim(root, {"--battery"});
    EXPECT_EQ(missing.status, 2);
    // The help text must list the option in its "MV|absent" form.
    Process help = run_process({PENDRIX_SIM_BIN, "--help"});
    EXPECT_NE(help.out.find("--battery MV|absent"), std::string::npos) << help.out;
}

// The co-processor groups only: seconds of update with the power service at work,
// the USB-C source (PD, 5 V 3 A and 9 V 2 A) negotiated up to 9 V.
TEST(PowerSim, UpdateSucceedsAndTheReportShowsTheContractAndBattery) {
    fs::path root = prepare("power-pd", "radio");
    // No --battery option is passed, so the report below must show a battery present and charging.
    Process run = sim(root, {});
    // ASSERT ends the test here if the simulator failed, so a missing or stale report is never
    // read.
    ASSERT_EQ(run.status, 0) << run.err;
    Json report = read_json(root / "report.json");
    ASSERT_TRUE(report);
    const cJSON* power = item(report.get(), "power");
    ASSERT_TRUE(cJSON_IsObject(power));
    EXPECT_TRUE(cJSON_IsTrue(item(power, "reported")));
    EXPECT_TRUE(cJSON_IsTrue(item(power, "usb_connected")));
    EXPECT_TRUE(cJSON_IsTrue(item(power, "battery_present")));
    const cJSON* contract = item(power, "contract");
    ASSERT_TRUE(cJSON_IsObject(contract)) << slurp(root / "report.json");
    EXPECT_EQ(item(contract, "voltage_mv")->valueint, 9000);
    EXPECT_EQ(item(contract, "current_ma")->valueint, 2000);
    EXPECT_STREQ(item(contract, "type")->valuestring, "fixed");
    // Position 2 is the second source offer listed above (9 V 2 A). It matches the voltage and
    // current checked just before.
    EXPECT_EQ(item(contract, "object_position")->valueint, 2);
    // Half charged and charging.
    EXPECT_NEAR(item(power, "battery_voltage_mv")->valuedouble, 3790, 80);
    EXPECT_TRUE(cJSON_IsTrue(item(power, "charging")));
    EXPECT_STREQ(item(power, "battery_state")->valuestring, "Normal");
    // Empty arrays mean that during the run there were no battery state changes, no charger
    // problems and no USB findings.
    EXPECT_EQ(cJSON_GetArraySize(item(power, "battery_transitions")), 0);
    EXPECT_EQ(cJSON_GetArraySize(item(item(power, "charger"), "problems")), 0);
    EXPECT_EQ(cJSON_GetArraySize(item(power, "usb_findings")), 0) << slurp(root / "report.json");
    // The standard-error summary is matched as a fixed string, so its column padding must stay
    // exactly as written.
    EXPECT_NE(run.err.find("power:             USB connected, contract 9000 mV 2000 mA, fixed, object 2"),
              std::string::npos)
        << run.err;
}

TEST(PowerSim, AbsentBatteryStillUpdates) {
    fs::path root = prepare("power-nobat", "radio");
    // The lowercase word is the accepted spelling, unlike the capitalised one rejected above.
    Process run = sim(root, {"--battery", "absent"});
    ASSERT_EQ(run.status, 0) << run.err;
    Json report = read_json(root / "report.json");
    const cJSON* power = item(report.get(), "power");
    ASSERT_TRUE(cJSON_IsObject(power));
    EXPECT_TRUE(cJSON_IsFalse(item(power, "battery_present")));
    EXPECT_TRUE(cJSON_IsFalse(item(power, "charging")));
    // No charging, so no USB PD: the Type-C current is all there is.
    EXPECT_TRUE(cJSON_IsNull(item(power, "contract")));
    // The summary on standard error reports the absent battery in the same padded column layout as
    // the power line.
    EXPECT_NE(run.err.find("battery:           absent"), std::string::npos) << run.err;
}

} // namespace
