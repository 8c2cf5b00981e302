#pragma once
// The end-to-end table of package and device-setting cases, shared by the runs on a
// folder card and on a card image: a device (card, state, package) and the changes
// each case makes to the installed package or the card before the run.
#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tools/pack/pack_build.h"
#include "tools/pack/pack_format.h"

namespace e2e {

// One device: a card, a state directory and the package on the card.
struct Device {
    fs::path root, card, state, inputs, package;
    fs::path ext() const { return card / "ext"; }
    fs::path on_card(const char* name) const { return ext() / "update" / "e2e" / name; }
};

// The inputs of the test package (a small firmware, co-processor images and 24
// resource files) generated into `dir`, and when `card` is given a card holding the
// older resource set there; false with `error` on failure.
bool generate_test_inputs(const fs::path& dir, std::string& error, const fs::path& card = {});

// A device under `root` whose folder card holds the package built from `inputs` and
// installed with `session`.
Device make_device(const fs::path& root, const fs::path& inputs, const std::string& session = "all");

// The options the test package is built with, from the shared inputs.
pack::BuildOptions package_options(const Device& d);
void build_and_install(const Device& d, const pack::BuildOptions& o, const std::string& session);
void edit_manifest(const Device& d, const std::function<void(cJSON*)>& edit);

// The DfuSe file of the test firmware: 11 + 274 + 8 + 41260 + 16 = 41569 bytes; the
// CRC pass last reports after 81 pieces of 512 bytes, 41472 * 100 / 41569 = 99 %.
constexpr const char* kDfuFailurePercent = "99";

// Set-ups of a case, each a change to the installed package or the card.
using CardChange = std::function<void(const Device&)>;

CardChange nothing();
CardChange remove_file(const char* name);
CardChange replace_file(const char* name, std::string content);
// The package file becomes an empty folder of the same name.
CardChange folder_for(const char* name);
CardChange manifest_number(const char* key, double value);
CardChange manifest_string(const char* key, std::string value);
// Flips bits of the byte at `offset` (from the end when negative) of a package file.
CardChange damage(const char* name, long offset, uint8_t bits);
// One byte of the DFU image's content changed, its CRC made right again.
CardChange dfu_content_changed();

// What the device must show: the whole status, or its beginning (where the stage
// percentage depends on the damage); kSuccess for an update that goes through;
// nullopt where only the agreement of check and device is tested.
extern const std::string kSuccess;

struct DeviceCase {
    const char* name;
    CardChange setup;
    std::vector<std::string> settings; // device settings, given to both pendrix-sim and pendrix-pack check
    std::optional<std::string> status;
    // On a card image: why the case cannot run there (null: it runs); the image's size
    // when the case needs one of its own (0: the usual size) and the set-up there (null:
    // `setup`), for both runs the image's are compared with.
    const char* not_on_image = nullptr;
    uint64_t image_bytes = 0;
    CardChange image_setup = nullptr;
};

// Every package and device-setting case of the table.
std::vector<DeviceCase> device_cases();

} // namespace e2e
