#pragma once
// `pendrix-pack build`: an update package directory from firmware, co-processor
// images and a resource directory.
#include <cstdint>
#include <string>

namespace pack {

// Fixed file names inside a package directory.
constexpr const char* kManifestName = "update.json";
constexpr const char* kStageName = "updater_stage.bin";
constexpr const char* kDfuName = "firmware.dfu";
constexpr const char* kRadioName = "917_radio.rps";
constexpr const char* kCoprocName = "917_firmware.rps";
constexpr const char* kResourcesName = "resources.tar";

struct BuildOptions {
    std::string out;
    int target = -1;
    std::string name;
    std::string firmware; // raw binary, becomes a DfuSe file at `address`
    uint32_t address = 0x08000000;
    std::string dfu; // or a ready DfuSe file
    std::string radio;
    std::string coproc_fw;
    std::string resources;
    std::string compress = "none"; // the resource archive: none, gzip or heatshrink
    std::string stage;
    uint64_t timestamp = 0; // for the resource Manifest and archive
};

// Writes the package into a temporary directory beside `out` and renames it into
// place only when everything succeeded. `report` gets a short listing.
bool pack_build(const BuildOptions& options, std::string& report, std::string& error);

// Parses "0x..." or decimal; false on anything else.
bool parse_u32(const std::string& text, uint32_t& value);

} // namespace pack
