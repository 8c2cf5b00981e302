// Device runs one after another in one process (as pendrix-pack check and the
// benchmarks make them): each starts from a clean device whatever ran before it,
// a card folder or a card image, and installs the whole update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_image.h"
#include "e2e_support.h"
#include "sim_device_run.h"
#include "sim_displays.h"
#include "sim_options.h"
#include "sim_power.h"
#include "tools/pack/demo_inputs.h"
#include "tools/pack/pack_build.h"
#include "tools/pack/pack_card.h"
#include "tools/pack/pack_install.h"

using namespace e2e;

namespace {

// A small update (some firmware pages, both co-processor images, a handful of
// resource files over an older set) on a card folder and on a card image.
class SimRunOrderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new fs::path(scratch("run_order"));
        pack::DemoSizes sizes;
        sizes.firmware = 40000;
        sizes.radio = 30000;
        sizes.coproc = 20000;
        sizes.resource_files = 12;
        sizes.old_resource_files = 6;
        std::string error, report, out;
        const fs::path& b = *base_;
        ready_ = pack::demo_inputs_generate((b / "in").string(), (b / "card").string(), sizes, 3, error);
        pack::BuildOptions o;
        o.out = (b / "pkg").string();
        o.target = 7;
        o.name = "order";
        o.timestamp = 1767225600;
        o.firmware = (b / "in/firmware.bin").string();
        o.radio = (b / "in/radio.rps").string();
        o.coproc_fw = (b / "in/coproc.rps").string();
        o.resources = (b / "in/resources").string();
        ready_ = ready_ && pack::pack_build(o, report, error);
        const std::string image = (b / "card.img").string();
        ready_ = ready_ && pack::card_format(image, 512ull << 20, out, error);
        ready_ = ready_ && pack::card_put({image, {(b / "card/ext").string(), "/ext"}}, out, error);
        ready_ = ready_ && pack::pack_install_image({"", o.out, "all"}, image, report, error);
        ready_ = ready_ && pack::pack_install({(b / "card").string(), o.out, "all"}, report, error);
        if(!ready_) std::fprintf(stderr, "%s\n", error.c_str());
        pages_ = (sizes.firmware + 8191) / 8192;
        files_ = sizes.resource_files;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*base_, ec);
        delete base_;
    }

    // One device run on a fresh copy of the folder card or the image.
    static SimDeviceRun run(bool image, unsigned index, std::string& log) {
        const fs::path dir = *base_ / ("run" + std::to_string(index));
        fs::create_directories(dir / "state");
        SimDeviceSettings s;
        if(image) {
            EXPECT_TRUE(copy_image(*base_ / "card.img", dir / "card.img"));
            s.card_image = (dir / "card.img").string();
        } else {
            fs::copy(*base_ / "card", dir / "card", fs::copy_options::recursive);
            s.card = (dir / "card").string();
        }
        s.state = (dir / "state").string();
        s.log_sink = [&log](const uint8_t* data, size_t size) { log.append(reinterpret_cast<const char*>(data), size); };
        // The charger, the battery, the USB source and both panels, as pendrix-sim has them.
        SimOptions options;
        SimPower power(options.battery, options.usb);
        SimDisplays displays;
        s.attach_models = [&](std::string& error) {
            power.attach();
            return displays.attach(options, error);
        };
        s.detach_models = [&](SimRunFigures& figures) {
            displays.finish(figures);
            power.detach();
        };
        return sim_device_run(s);
    }

    static fs::path* base_;
    static bool ready_;
    static uint64_t pages_;
    static unsigned files_;
};

fs::path* SimRunOrderTest::base_ = nullptr;
bool SimRunOrderTest::ready_ = false;
uint64_t SimRunOrderTest::pages_ = 0;
unsigned SimRunOrderTest::files_ = 0;

TEST_F(SimRunOrderTest, EveryRunInstallsTheUpdateWhateverRanBefore) {
    ASSERT_TRUE(ready_);
    // Folder then image (the order that used to lose the image's external partition),
    // image then folder, and image after image.
    const std::vector<bool> order = {false, true, false, true, true};
    for(size_t i = 0; i < order.size(); i++) {
        SCOPED_TRACE(std::string("run ") + std::to_string(i) + (order[i] ? " on the card image" : " on the card folder"));
        std::string log;
        const SimDeviceRun r = run(order[i], unsigned(i), log);
        const SimRunFigures& f = r.figures;
        const std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        EXPECT_EQ(log.find("mount failed"), std::string::npos) << tail;
        EXPECT_EQ(r.outcome.result, SimResult::Success) << r.record.status() << "\n" << tail;
        EXPECT_EQ(f.pages_written, pages_);
        EXPECT_EQ(f.coproc_images, 2u);
        EXPECT_GE(f.resource_files, files_);
        EXPECT_FALSE(f.session_file_left);
    }
}

} // namespace
