// The displays of pendrix-sim run as a process: the display test's grey ramp comes
// back from the OLED model as pictures (--screens), in the report, and on a terminal
// (--view), never on standard output when it is not a terminal.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <memory>

#include "e2e_support.h"
#include "panel/sim_png.h"

using namespace e2e;

namespace {

TEST(SimDisplays, DisplayTestPicturesReachTheScreensTheReportAndTheTerminal) {
    fs::path dir = scratch("displays");
    fs::create_directories(dir / "card" / "bkp");
    fs::create_directories(dir / "card" / "ext");
    // No update on the card: the run fails after 2 s of virtual time, with the
    // display test drawing a frame every 100 ms meanwhile.
    Process p = run_process({PENDRIX_SIM_BIN, "--quiet", "--card", (dir / "card").string(), "--state",
                             (dir / "state").string(), "--display-test", "--view", "--screens",
                             (dir / "shots").string(), "--report", (dir / "report.json").string()});
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_EQ(p.out.find("\033["), std::string::npos) << "--view stays off without a terminal";
    EXPECT_EQ(p.err.find("SSD1320"), std::string::npos) << p.err;

    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(slurp(dir / "report.json").c_str()), cJSON_Delete);
    ASSERT_TRUE(j);
    const cJSON* back = nullptr;
    const cJSON* d = nullptr;
    cJSON_ArrayForEach(d, cJSON_GetObjectItemCaseSensitive(j.get(), "displays")) {
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(d, "name");
        if(cJSON_IsString(name) && std::string(name->valuestring) == "back") back = d;
    }
    ASSERT_NE(back, nullptr);
    const double frames = cJSON_GetObjectItemCaseSensitive(back, "frames")->valuedouble;
    EXPECT_GE(frames, 15);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(back, "torn_frames")->valuedouble, 0);
    const std::string final_picture = cJSON_GetObjectItemCaseSensitive(back, "picture")->valuestring;
    EXPECT_EQ(fs::path(final_picture).filename(), "back-final.png");

    // The final picture: the display test's bands, dark on the left, white on the right.
    SimImage image;
    ASSERT_TRUE(sim_png_read(final_picture, image));
    const unsigned scale = sim_png_scale_for(160);
    auto pixel = [&](unsigned x, unsigned y) {
        return image.pixels[size_t(y * scale + scale / 2) * image.width + x * scale + scale / 2];
    };
    EXPECT_EQ(pixel(0, 10), 0u);
    EXPECT_EQ(pixel(159, 10), 0xFFFFFFu);
    EXPECT_LT(pixel(40, 10) & 0xFF, pixel(120, 10) & 0xFF);
    size_t pictures = 0;
    for(const auto& entry : fs::directory_iterator(dir / "shots"))
        if(entry.path().filename().string().rfind("back-0000", 0) == 0) pictures++;
    EXPECT_EQ(double(pictures), cJSON_GetObjectItemCaseSensitive(back, "pictures_written")->valuedouble);

    // On a terminal the panel is drawn in half blocks above the log.
    std::string cmd = std::string(PENDRIX_SIM_BIN) + " --quiet --display-test --view --card '" +
                      (dir / "card").string() + "' --state '" + (dir / "state").string() + "'";
    Process tty = run_process({"/usr/bin/script", "-qfec", "stty rows 40 cols 100; " + cmd, "/dev/null"});
    EXPECT_NE(tty.out.find("\u2580"), std::string::npos);
    EXPECT_NE(tty.out.find("back\033[0m 160x80 (reduced)"), std::string::npos) << "100 columns: half size";
    EXPECT_NE(tty.out.find("\033[r"), std::string::npos) << "the terminal is given back at the end";
}

} // namespace
