// The co-processor stage pairs inside the update worker: retries at falling rates,
// the fault modes of the model, the error texts with #[stage-percent], and the
// overall progress.
#include <gtest/gtest.h>

#include "coproc_device.h"
#include "system/updater/update_executor/update_task.h"

namespace coproc_test {
namespace {

using pendrix::coproc::coproc_fault_parse;

class CoprocStageTest : public CoprocDeviceTest {
protected:
    // Collapses runs of equal stages, so reports in stages 1, 1, 5, 5, 6 give {1, 5, 6}; a stage
    // entered again after another one appears a second time.
    std::vector<int> stages_entered() const {
        std::vector<int> stages;
        for(const Report& r : reports) {
            if(stages.empty() || stages.back() != r.stage) stages.push_back(r.stage);
        }
        return stages;
    }
    // Needs at least one report.
    const Report& last() const { return reports.back(); }
};

TEST_F(CoprocStageTest, BothImagesInstallAndTheDeviceRestarts) {
    Bytes radio = random_bytes(300 * 1024, 10);
    Bytes firmware = random_bytes(100 * 1024, 11);
    put(radio_path, radio);
    put(firmware_path, firmware);
    EXPECT_TRUE(run_update(true, true)) << log;
    EXPECT_EQ(state_file("coproc/nwp_slot0.rps"), radio);
    EXPECT_EQ(state_file("coproc/m4_slot1.rps"), firmware);
    EXPECT_EQ(stages_entered(), (std::vector<int>{1, 5, 6, 7, 8, 12}));
    // The full rate together with a single "Attempt 1/3" per image shows that neither upload was
    // throttled.
    EXPECT_EQ(model->transfer_baud(), 921600u);
    // One first attempt for each of the two images.
    EXPECT_EQ(log_count("Attempt 1/3"), 2u);
    EXPECT_FALSE(log_has("Attempt 2/3"));
    EXPECT_TRUE(log_has("Starting 917 NWP update from: /ext/update/pkg/radio.rps"));
    EXPECT_TRUE(log_has("917 NWP flashed"));
    EXPECT_TRUE(log_has("917 FW flashed"));
    // The radio stack first, then the firmware.
    EXPECT_LT(log.find("917 NWP flashed"), log.find("Starting 917 FW update"));
    // The worker leaves the co-processor running its firmware.
    EXPECT_EQ(model->mode(), pendrix::coproc::CoprocModel::Mode::Firmware);
}

TEST_F(CoprocStageTest, RadioStackMovesTheOverallProgressByItsWeights) {
    put(radio_path, random_bytes(200 * 1024, 12));
    EXPECT_TRUE(run_update(true, false)) << log;
    // Only the radio stack: 202 + 52 points.
    int previous = 0;
    bool in_install = false;
    for(const Report& r : reports) {
        if(r.stage == 1) continue; // 1 until the total is known, then 0
        EXPECT_GE(r.percent, previous) << r.status;
        previous = r.percent;
        if(r.stage == 6 && !in_install) {
            in_install = true;
            // With 202 points for the write and 52 for the install, entering the install reports
            // 202 * 100 / 254 = 79 after integer division.
            EXPECT_EQ(r.percent, 202 * 100 / 254); // the whole write stage is done
            EXPECT_EQ(r.status, "Installing 917 Radio FW");
        }
    }
    EXPECT_TRUE(in_install);
    // The upload's last report within the write stage: 99 % of 202 points.
    int last_write = 0;
    for(const Report& r : reports) {
        if(r.stage == 5) last_write = r.percent;
    }
    // 99 * 202 / 100 = 199 points, and 199 * 100 / 254 = 78, so the write stage never reaches the
    // 79 reported when the install begins.
    EXPECT_EQ(last_write, (99 * 202 / 100) * 100 / 254);
    // The install ends at 100 in its own report, and then the final stage 12 follows.
    EXPECT_EQ(reports[reports.size() - 2].stage, 6);
    EXPECT_EQ(reports[reports.size() - 2].percent, 100);
    EXPECT_EQ(last().stage, 12);
}

TEST_F(CoprocStageTest, FaultModesRetryOrFailWithTheirTexts) {
    struct Case {
        const char* fault;
        bool radio; // else the firmware
        bool empty_image;
        int failed_attempts;
        bool installed;
        const char* failure_log; // logged by each failed attempt
        const char* status_prefix; // final status text without the percentage ("" on success)
    };
    const Case cases[] = {
        {"silent", false, false, 3, false, "Watchdog expired", "917 FW write: error\n#[7-0]"},
        {"silent", true, false, 3, false, "Watchdog expired", "Unknown error\n#[5-0]"},
        {"fail", false, false, 3, false, "Install failed", "917 FW write: error\n#[8-0]"},
        {"fail", true, false, 3, false, "Install failed", "Failed to start C2\n#[6-0]"},
        {"none", false, true, 3, false, "Install failed", "917 FW write: error\n#[8-0]"},
        {"no-verdict", false, false, 3, false, "Watchdog expired", "Unknown error\n#[8-9"},
        {"garble-above=460800", true, false, 1, true, "Watchdog expired", ""},
        {"nak=5", false, false, 1, true, "NAK received", ""},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.radio ? " radio" : " firmware") + (c.empty_image ? " empty" : ""));
        // Each case calls SetUp and TearDown itself for a fresh directory, model_config and model;
        // the framework's own pair still wraps the whole test.
        SetUp();
        // Parsed before run_update, because run builds the model from model_config.
        ASSERT_TRUE(coproc_fault_parse(c.fault, model_config.fault));
        Bytes image = c.empty_image ? Bytes{} : random_bytes(20000, 13);
        put(c.radio ? radio_path : firmware_path, image);
        // Exactly one of the two images is updated per case.
        const bool restarted = run_update(c.radio, !c.radio);
        const char* kind = c.radio ? "917 NWP" : "917 FW";
        EXPECT_EQ(restarted, c.installed) << log;
        EXPECT_EQ(log_count(std::string(kind) + " update attempt"), static_cast<size_t>(c.failed_attempts));
        // At least, since a failure text may be logged more than once per attempt.
        EXPECT_GE(log_count(c.failure_log), static_cast<size_t>(c.failed_attempts));
        EXPECT_EQ(log_has(std::string(kind) + " update failed after all retries"), !c.installed);
        // Expects every failed attempt plus the succeeding one with a throttle ratio of attempt
        // minus one: a success after one failure must log "Attempt 2/3 for 917 FW update
        // (baud_throttle_ratio: 1)".
        for(int attempt = 1; attempt <= c.failed_attempts + (c.installed ? 1 : 0); attempt++) {
            EXPECT_TRUE(log_has("Attempt " + std::to_string(attempt) + "/3 for " + kind +
                                " update (baud_throttle_ratio: " + std::to_string(attempt - 1) + ")"));
        }
        if(c.installed) {
            EXPECT_EQ(state_file(c.radio ? "coproc/nwp_slot0.rps" : "coproc/m4_slot1.rps"), image);
            // Both succeeding cases recover on their second attempt.
            EXPECT_EQ(model->transfer_baud(), 460800u); // the second attempt's rate
            EXPECT_EQ(last().stage, 12);
        } else {
            EXPECT_EQ(last().stage, 13);
            // rfind with position 0 is a starts-with test, so "#[8-9" pins only the first digit of
            // the no-verdict percentage.
            EXPECT_EQ(last().status.rfind(c.status_prefix, 0), 0u) << last().status;
            EXPECT_EQ(model->installed(c.radio ? "nwp" : "m4", c.radio ? 0 : 1), nullptr);
        }
        TearDown();
    }
}

TEST_F(CoprocStageTest, NoVerdictWaitsTheInstallTimeOutAfterTheIdleTimeOut) {
    ASSERT_TRUE(coproc_fault_parse("no-verdict", model_config.fault));
    put(firmware_path, random_bytes(20000, 14));
    EXPECT_FALSE(run_update(false, true));
    size_t from = 0;
    for(int attempt = 0; attempt < 3; attempt++) {
        long uploaded = log_time_ms("Kermit upload complete", from);
        long switched = log_time_ms("Setting install timeout to 15 seconds", from);
        long expired = log_time_ms("Watchdog expired", from);
        ASSERT_GE(uploaded, 0);
        // Each attempt must wait 3000 ms after the upload before switching to the install timeout,
        // and then 15000 ms more, each within 10 ms.
        EXPECT_NEAR(switched - uploaded, 3000, 10);
        EXPECT_NEAR(expired - switched, 15000, 10);
        // Moves past this attempt's watchdog line, so the next pass finds the next attempt's three
        // lines.
        from = log.find("Watchdog expired", from) + 1;
    }
}

} // namespace
} // namespace coproc_test
