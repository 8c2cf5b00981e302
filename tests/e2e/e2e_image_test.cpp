// The whole update on a card image: each case runs once on a folder card and once on
// an image made from the same folder, read by the device through its SD/MMC driver,
// the SD card model and its own file system. Both runs must end alike (exit status,
// status text and #[stage-percent]), leave the same files on the card, and the image
// must pass fsck.exfat afterwards.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <functional>
#include <memory>

#include "e2e_cases.h"
#include "e2e_image.h"
#include "e2e_support.h"
#include "tools/pack/pack_build.h"
#include "tools/pack/pack_format.h"
#include "tools/pack/pack_install.h"

using namespace e2e;

namespace {

// 320 MiB, the size of every image unless a table case gives its own image_bytes.
constexpr uint64_t kImageBytes = 320ull << 20;

// Fields keep -1, "" or false when the report lacks them or cannot be parsed, so two runs missing
// the same field still compare equal.
struct Outcome {
    int status = -1;
    std::string result, text;
    long virtual_ms = -1;
    long resource_files = -1;
    bool session_file_left = false;
};

// Takes the exit status from the process and the rest from its JSON report. Only fields of the
// expected JSON type are read.
Outcome outcome_of(const Process& run, const fs::path& report) {
    Outcome o;
    o.status = run.status;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(slurp(report).c_str()), cJSON_Delete);
    if(!j) return o;
    const cJSON* r = cJSON_GetObjectItemCaseSensitive(j.get(), "result");
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(j.get(), "status");
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(j.get(), "virtual_ms");
    if(cJSON_IsString(r)) o.result = r->valuestring;
    if(cJSON_IsString(s)) o.text = s->valuestring;
    if(cJSON_IsNumber(v)) o.virtual_ms = long(v->valuedouble);
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(j.get(), "resource_files_extracted");
    if(cJSON_IsNumber(n)) o.resource_files = long(n->valuedouble);
    o.session_file_left = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j.get(), "session_file_left"));
    return o;
}

using Change = std::function<void(const fs::path& ext)>;

// Toggles bit 0x20 of the byte at `offset`, which must lie inside the file.
void flip(const fs::path& file, size_t offset) {
    auto b = bytes_of(file);
    b[offset] ^= 0x20;
    pack::write_file(file.string(), b);
}

class ImageEndToEnd : public ::testing::Test {
protected:
    // Generates the inputs and the card holding the older resource set once for the suite. Each
    // test copies from inputs_ and never changes it.
    static void SetUpTestSuite() {
        inputs_ = scratch("image_inputs");
        std::string error;
        ASSERT_TRUE(generate_test_inputs(inputs_, error, inputs_ / "card")) << error;
    }
    static fs::path inputs_;
};

fs::path ImageEndToEnd::inputs_;

// Each case builds and installs the package into its own copy of the shared card, applies its
// change to ext/, and only then makes the image. Both runs therefore start from the same content,
// which the first image_tree comparison confirms.
TEST_F(ImageEndToEnd, UpdateOnAnImageEndsAsOnAFolderAndLeavesTheSameCard) {
    const fs::path package_dir = "update/e2e";
    const struct {
        const char* name;
        Change change;
        const char* status; // beginning of the status both runs end with
    } cases[] = {
        {"success", [](const fs::path&) {}, "Restarting..."},
        {"no_pointer", [](const fs::path& ext) { fs::remove(ext / ".sys_update.txt"); },
         "Manifest pointer error\n#[1-14]"},
        {"damaged_dfu", [&](const fs::path& ext) { flip(ext / package_dir / pack::kDfuName, 20000); },
         "DFU file CRC mismatch"},
        {"empty_coproc_image", [&](const fs::path& ext) { put(ext / package_dir / pack::kCoprocName, ""); },
         "917 FW write: error\n#[8-0]"},
        {"damaged_archive",
         [&](const fs::path& ext) {
             // The fourth member's header checksum.
             const fs::path tar = ext / package_dir / pack::kResourcesName;
             // Steps over the first three members. Each member is a 512-byte header plus its data
             // rounded up to 512, with the size in octal at header offset 124. For example, sizes
             // 0, 700 and 100 give pos 512, then 512 + 512 + 1024 = 2048, then 2048 + 512 + 512 =
             // 3072.
             auto b = bytes_of(tar);
             size_t pos = 0;
             for(int member = 0; member < 3; member++) {
                 uint64_t size = std::strtoull(reinterpret_cast<const char*>(&b[pos + 124]), nullptr, 8);
                 pos += 512 + (size + 511) / 512 * 512;
             }
             // Byte 148 opens the header's checksum field; '9' is no octal digit, so the fourth
             // header no longer checks out.
             b[pos + 148] = '9';
             pack::write_file(tar.string(), b);
         },
         "SD I/O error\n#[9-1]"},
        {"old_manifest_line_of_190_KB",
         [](const fs::path& ext) {
             // old.txt exists so the first F: line names a real file. The second line's name is
             // 190000 'a' characters, making that one line about 190 KB.
             put(ext / "old.txt", "x");
             put(ext / "Manifest", "V:1\nT:1767225600\nF:9dd4e461268c8034f5c8564e155c67a6:1:old.txt\n"
                                   "F:00112233445566778899aabbccddeeff:1:" + std::string(190000, 'a') + "\n");
         },
         "SD I/O error\n#[9-6]"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = scratch(std::string("image_") + c.name);
        const fs::path folder = root / "card", image = root / "card.img";
        // Each case gets a fresh copy of the shared card, so no case sees another's changes.
        fs::copy(inputs_ / "card", folder, fs::copy_options::recursive);
        pack::BuildOptions o;
        o.out = (root / "pkg").string();
        o.target = 7;
        o.name = "e2e";
        o.timestamp = 1767225600;
        o.firmware = (inputs_ / "firmware.bin").string();
        o.radio = (inputs_ / "radio.rps").string();
        o.coproc_fw = (inputs_ / "coproc.rps").string();
        o.resources = (inputs_ / "resources").string();
        std::string error, report;
        ASSERT_TRUE(pack::pack_build(o, report, error)) << error;
        ASSERT_TRUE(pack::pack_install({folder.string(), o.out, "all"}, report, error)) << error;
        c.change(folder / "ext");
        // The image is made after the change, so both runs meet the same damage.
        ASSERT_TRUE(image_from_folder(folder, image, kImageBytes, error)) << error;
        EXPECT_EQ(image_tree(image), tree(folder)) << "the image holds the folder card";

        // The runs use separate state folders, state_f and state_i, so their flash and
        // co-processor slots can be compared afterwards.
        const Process on_folder =
            run_process({PENDRIX_SIM_BIN, "--card", folder.string(), "--state", (root / "state_f").string(),
                         "--report", (root / "folder.json").string(), "--quiet"});
        const Process on_image =
            run_process({PENDRIX_SIM_BIN, "--card-image", image.string(), "--state", (root / "state_i").string(),
                         "--report", (root / "image.json").string(), "--quiet"});
        const Outcome f = outcome_of(on_folder, root / "folder.json");
        const Outcome i = outcome_of(on_image, root / "image.json");
        // rfind at position 0 tests for a prefix. Only the folder run is checked against the
        // case's expected beginning; the image run must then match the folder run's text exactly.
        EXPECT_EQ(f.text.rfind(c.status, 0), 0u) << f.text << "\n" << on_folder.err;
        EXPECT_EQ(i.text, f.text) << on_image.err;
        EXPECT_EQ(i.result, f.result);
        EXPECT_EQ(i.status, f.status);
        // Compared again after both runs: whatever the device wrote or removed must be the same on
        // the image as on the folder.
        EXPECT_EQ(image_tree(image), tree(folder)) << "both runs leave the same card";
        EXPECT_EQ(image_fsck(image), "");
        // The flash and the co-processor slots come out the same.
        EXPECT_EQ(tree(root / "state_i"), tree(root / "state_f"));
        // Device time is printed for information only and is not compared.
        std::printf("[ %s ] \"%s\": folder %.3f s, image %.3f s of device time\n", c.name, i.text.c_str(),
                    f.virtual_ms / 1000.0, i.virtual_ms / 1000.0);
    }
}

// The whole table of package and device-setting cases: each runs on a folder card and
// on an image made from the same folder (before either run), and both runs end alike:
// exit status, result, status text with #[stage-percent], the resource files counted
// as extracted, the session file, the card's content, the flash and the co-processor
// slots; the image passes fsck.exfat afterwards.
TEST_F(ImageEndToEnd, EveryTableCaseEndsOnAnImageAsOnAFolder) {
    // Counts the cases that really ran. The final check then requires more than 40 of them.
    unsigned ran = 0;
    for(const DeviceCase& c : device_cases()) {
        SCOPED_TRACE(c.name);
        if(c.not_on_image) {
            std::printf("[ %s ] not on an image: %s\n", c.name, c.not_on_image);
            continue;
        }
        Device d = make_device(scratch(std::string("table_") + c.name), inputs_);
        (c.image_setup ? c.image_setup : c.setup)(d);
        const fs::path image = d.root / "card.img";
        std::string error;
        // image_bytes 0 selects kImageBytes.
        ASSERT_TRUE(image_from_folder(d.card, image, c.image_bytes ? c.image_bytes : kImageBytes, error)) << error;

        std::vector<std::string> folder_args = {PENDRIX_SIM_BIN, "--card", d.card.string(), "--state",
                                                (d.root / "state_f").string(), "--report",
                                                (d.root / "folder.json").string(), "--quiet"};
        std::vector<std::string> image_args = {PENDRIX_SIM_BIN, "--card-image", image.string(), "--state",
                                               (d.root / "state_i").string(), "--report",
                                               (d.root / "image.json").string(), "--quiet"};
        // The folder run gets every setting, and the image run gets all of them except --card-size
        // and its value.
        folder_args.insert(folder_args.end(), c.settings.begin(), c.settings.end());
        for(size_t i = 0; i < c.settings.size(); i++) {
            // An image's capacity is its file's size.
            if(c.settings[i] == "--card-size") {
                // Skips the value that follows --card-size as well.
                i++;
                continue;
            }
            image_args.push_back(c.settings[i]);
        }
        const Process on_folder = run_process(folder_args);
        const Process on_image = run_process(image_args);
        const Outcome f = outcome_of(on_folder, d.root / "folder.json");
        const Outcome i = outcome_of(on_image, d.root / "image.json");
        // A case whose status is nullopt only tests that the two runs agree.
        if(c.status) {
            EXPECT_EQ(f.text.rfind(*c.status, 0), 0u) << f.text << "\n" << on_folder.err;
        }
        EXPECT_EQ(i.status, f.status) << on_image.err;
        EXPECT_EQ(i.result, f.result);
        EXPECT_EQ(i.text, f.text) << on_image.err;
        EXPECT_EQ(i.resource_files, f.resource_files);
        EXPECT_EQ(i.session_file_left, f.session_file_left);
        EXPECT_EQ(image_tree(image), tree(d.card)) << "both runs leave the same card";
        EXPECT_EQ(image_fsck(image), "");
        EXPECT_EQ(tree(d.root / "state_i"), tree(d.root / "state_f")) << "the same flash and co-processor slots";
        std::printf("[ %s ] \"%s\": folder %.3f s, image %.3f s of device time\n", c.name, i.text.c_str(),
                    f.virtual_ms / 1000.0, i.virtual_ms / 1000.0);
        ran++;
    }
    EXPECT_GT(ran, 40u);
}

// The middle of stage 11 (unpacking) in a run's report, in seconds.
double unpack_middle_s(const fs::path& report) {
    // Returns -1 when the report does not parse or has no stage 11. For example, stage 11 from
    // 4000 ms to 6000 ms gives (4000 + 6000) / 2000 = 5.0 s.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(slurp(report).c_str()), cJSON_Delete);
    if(!j) return -1;
    const cJSON* st = nullptr;
    cJSON_ArrayForEach(st, cJSON_GetObjectItemCaseSensitive(j.get(), "stages")) {
        if(cJSON_GetObjectItemCaseSensitive(st, "stage")->valueint != 11) continue;
        return (cJSON_GetObjectItemCaseSensitive(st, "start_virtual_ms")->valuedouble +
                cJSON_GetObjectItemCaseSensitive(st, "end_virtual_ms")->valuedouble) / 2000.0;
    }
    return -1;
}

// The resource files a run counts as extracted are those it wrote, on an image as on a
// folder card (where the files' times tell): the card already holds the archive's last
// members byte for byte (no Manifest lists them, so the clean-up leaves them) and the
// power goes in the middle of the unpacking, before they are reached. They do not
// count; every other member on the card does, and a rerun counts them all.
TEST_F(ImageEndToEnd, ExtractedCountIsWhatTheRunWrote) {
    const fs::path root = scratch("count");
    // Installs with session "resources".
    Device d = make_device(root, inputs_, "resources");
    std::vector<uint8_t> archive = bytes_of(d.on_card(pack::kResourcesName));
    std::vector<pack::TarEntryInfo> entries, files;
    std::string error;
    ASSERT_TRUE(pack::tar_inspect(archive, entries, error)) << error;
    // Only regular files ('0') with content are counted as members to place or find.
    for(const auto& e : entries) {
        if(e.type == '0' && e.size > 0) files.push_back(e);
    }
    // A member's bytes in the archive.
    auto member = [&](const pack::TarEntryInfo& e) {
        return std::string(archive.begin() + long(e.header_offset), archive.begin() + long(e.header_offset + e.size));
    };
    // The last three files go onto the card before any run. Requiring more than six files leaves
    // members both before the cut and among those already there.
    constexpr size_t kAhead = 3;
    ASSERT_GT(files.size(), 2 * kAhead);
    for(size_t i = files.size() - kAhead; i < files.size(); i++) {
        const auto& e = files[i];
        put(d.ext() / e.name, member(e));
    }
    // The image is made after the members are placed, so it holds them too.
    ASSERT_TRUE(image_from_folder(d.card, root / "card.img", kImageBytes, error)) << error;

    for(const bool on_image : {false, true}) {
        SCOPED_TRACE(on_image ? "image" : "folder");
        // One run on a fresh copy of the card (`name`), its outcome and the members the
        // card holds afterwards.
        auto run = [&](const std::string& name, const std::vector<std::string>& extra, size_t& holding) {
            // Each run works in its own folder on a fresh copy of the card: copy_image for the
            // image, keeping its holes, and a recursive copy for the folder.
            const fs::path dir = root / ((on_image ? "i_" : "f_") + name);
            fs::create_directories(dir);
            std::vector<std::string> argv = {PENDRIX_SIM_BIN, "--state", (dir / "state").string(), "--report",
                                             (dir / "r.json").string(), "--quiet"};
            if(on_image) {
                EXPECT_TRUE(copy_image(root / "card.img", dir / "card.img"));
                argv.insert(argv.end(), {"--card-image", (dir / "card.img").string()});
            } else {
                fs::copy(d.card, dir / "card", fs::copy_options::recursive);
                argv.insert(argv.end(), {"--card", (dir / "card").string()});
            }
            argv.insert(argv.end(), extra.begin(), extra.end());
            const Process p = run_process(argv);
            const auto card = on_image ? image_tree(dir / "card.img") : tree(dir / "card");
            holding = 0;
            // A member counts as held only when ext/ has a file at its name whose content equals
            // its bytes exactly.
            for(const auto& e : entries) {
                const auto it = card.find("ext/" + e.name);
                if(e.type == '0' && it != card.end() && it->second == member(e)) holding++;
            }
            return std::make_pair(p, dir);
        };
        size_t holding = 0;
        auto [whole, whole_dir] = run("whole", {}, holding);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const Outcome all = outcome_of(whole, whole_dir / "r.json");
        // In a whole run, the count reported equals the members the card ends up holding.
        EXPECT_EQ(size_t(all.resource_files), holding);
        const double cut = unpack_middle_s(whole_dir / "r.json");
        ASSERT_GT(cut, 0);
        // The power is cut at the middle of the unpacking, passed in seconds; the run must end
        // with status 5.
        auto [cut_run, cut_dir] = run("cut", {"--power-cut-at", std::to_string(cut)}, holding);
        ASSERT_EQ(cut_run.status, 5) << cut_run.err;
        const Outcome part = outcome_of(cut_run, cut_dir / "r.json");
        // The three members already placed plus at least two the run wrote. For example, 10 held
        // after the cut means the report must say 7.
        EXPECT_GT(holding, kAhead + 1);
        EXPECT_EQ(size_t(part.resource_files), holding - kAhead) << "the members already on the card do not count";
        std::printf("[ %s ] cut at %.3f s: %ld of %ld members extracted\n", on_image ? "image" : "folder", cut,
                    part.resource_files, all.resource_files);
    }
}

// --format 300M creates an image of exactly 300 << 20 bytes with empty bkp/ and ext/. With no
// pointer file, the run ends with status 1 and the pointer error, and the image passes fsck.
TEST_F(ImageEndToEnd, FormatMakesABlankCardTheDeviceReads) {
    const fs::path root = scratch("image_format");
    const fs::path image = root / "blank.img";
    const Process run = run_process({PENDRIX_SIM_BIN, "--card-image", image.string(), "--format", "300M", "--state",
                                     (root / "state").string(), "--report", (root / "r.json").string(), "--quiet"});
    const Outcome o = outcome_of(run, root / "r.json");
    EXPECT_EQ(o.status, 1) << run.err;
    EXPECT_EQ(o.text, "Manifest pointer error\n#[1-14]") << run.err;
    EXPECT_EQ(fs::file_size(image), 300ull << 20);
    EXPECT_EQ(image_fsck(image), "");
    const auto content = image_tree(image);
    EXPECT_EQ(content, (std::map<std::string, std::string>{{"bkp/", ""}, {"ext/", ""}}));
}

// Each row is an invalid card option or combination. The run must exit with status 2 and name the
// problem on stderr. odd.img's 1000 bytes are not a whole number of 512-byte sectors.
TEST_F(ImageEndToEnd, CardOptionsAreCheckedBeforeTheRun) {
    const fs::path root = scratch("image_options");
    put(root / "odd.img", std::string(1000, '\0'));
    const struct {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"--card", root.string(), "--card-image", (root / "x.img").string()}, "exclude each other"},
        {{"--format", "1G", "--card", root.string()}, "--format needs --card-image"},
        {{"--card-image", (root / "missing.img").string()}, "does not exist"},
        {{"--card-image", (root / "odd.img").string()}, "512-byte sectors"},
        {{"--card-image", (root / "x.img").string(), "--card-type", "mmc"}, "--card-type must be"},
        {{"--card", root.string(), "--card-fault", "write-protect"}, "need --card-image"},
    };
    for(const auto& row : rows) {
        std::vector<std::string> argv = {PENDRIX_SIM_BIN, "--state", (root / "state").string()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const Process run = run_process(argv);
        EXPECT_EQ(run.status, 2) << row.message;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    }
}

} // namespace
