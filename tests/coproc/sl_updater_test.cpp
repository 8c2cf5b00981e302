// The boot-loader client against the co-processor model on the simulated device.
#include <gtest/gtest.h>

#include "coproc_device.h"
#include "system/updater/sl_updater/sl_updater.h"

namespace coproc_test {
namespace {

struct Progress {
    SlUpdaterProgressPhase phase;
    int percent;
};

class SlUpdaterTest : public CoprocDeviceTest {
protected:
    // One client, `attempts` runs at the throttles given.
    std::vector<bool> run_client(const char* path, bool stack, const std::vector<uint8_t>& throttles, uint8_t timeout = 30) {
        std::vector<bool> results;
        progress.clear();
        run([&] {
            SlUpdater* updater = sl_updater_alloc();
            sl_updater_set_progress_callback(
                updater,
                [](SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
                    static_cast<std::vector<Progress>*>(context)->push_back({phase, percent});
                },
                &progress);
            for(uint8_t throttle : throttles) results.push_back(sl_updater_run(updater, path, stack, timeout, throttle));
            sl_updater_free(updater);
        });
        return results;
    }
    std::vector<Progress> progress;
};

TEST_F(SlUpdaterTest, RadioStackInstallsAtFullSpeed) {
    Bytes image = random_bytes(64 * 1024, 1);
    put(radio_path, image);
    EXPECT_EQ(run_client(radio_path, true, {0}), std::vector<bool>{true}) << log;
    EXPECT_EQ(state_file("coproc/nwp_slot0.rps"), image);
    EXPECT_EQ(model->transfer_baud(), 921600u);
    if(getenv("COPROC_SHOW_LOG")) printf("%s", log.c_str());
}

} // namespace
} // namespace coproc_test
