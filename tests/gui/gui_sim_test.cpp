// pendrix-sim with the GUI in the service table: the update runs to its restart
// while the GUI renders and flushes into both display services, and the panels'
// pictures come out through --screens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "tools/pack/demo_inputs.h"

using namespace e2e;

namespace {

TEST(GuiSim, TheUpdateSucceedsWithTheGuiRunning) {
    const fs::path root = scratch("gui-sim");
    std::string error;
    pack::DemoSizes sizes;
    sizes.resource_files = 40;
    sizes.old_resource_files = 10;
    ASSERT_TRUE(pack::demo_inputs_generate((root / "in").string(), (root / "card").string(), sizes, 5, error)) << error;
    Process version = run_process({PENDRIX_SIM_BIN, "--version"});
    const size_t at = version.out.find("hardware target: ");
    ASSERT_NE(at, std::string::npos) << version.out;
    const std::string target = version.out.substr(at + 17, version.out.find('\n', at) - at - 17);
    Process build = run_process({PENDRIX_PACK_BIN, "build", "--out", (root / "pkg").string(), "--target", target,
                                 "--name", "gui", "--firmware", (root / "in" / "firmware.bin").string(), "--radio",
                                 (root / "in" / "radio.rps").string(), "--coproc-fw",
                                 (root / "in" / "coproc.rps").string(), "--resources",
                                 (root / "in" / "resources").string()});
    ASSERT_EQ(build.status, 0) << build.err;
    Process install = run_process(
        {PENDRIX_PACK_BIN, "install", "--card", (root / "card").string(), (root / "pkg").string(), "--session", "resources"});
    ASSERT_EQ(install.status, 0) << install.err;

    Process run = run_process({PENDRIX_SIM_BIN, "--card", (root / "card").string(), "--state", (root / "state").string(),
                               "--screens", (root / "screens").string()});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    // Six services, the GUI among them, and no word from the graphics library.
    EXPECT_NE(run.out.find("Starting 6 services"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("[Gui]"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("result:            success"), std::string::npos) << run.err;
    // Both panels showed frames the GUI flushed.
    EXPECT_TRUE(fs::exists(root / "screens" / "back-final.png"));
    EXPECT_TRUE(fs::exists(root / "screens" / "front-final.png"));
    EXPECT_EQ(run.err.find("display back:      0 frames"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("display front:     0 frames"), std::string::npos) << run.err;
}

} // namespace
