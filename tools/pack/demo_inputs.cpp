#include "demo_inputs.h"

#include <filesystem>
#include <random>
#include <vector>

#include "pack_format.h"
#include "resource_set.h"

namespace fs = std::filesystem;

namespace pack {

namespace {

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> out(n);
    for(auto& b : out) b = uint8_t(rng());
    return out;
}

// Firmware-like content: a vector table, then code-like words and some runs of zeros.
std::vector<uint8_t> firmware_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> out = random_bytes(rng, n);
    for(size_t i = 0; i + 4096 < n; i += 65536) std::fill(out.begin() + long(i), out.begin() + long(i + 512), 0);
    return out;
}

const char* kFolders[] = {"apps", "apps/clock", "apps/weather", "apps/weather/icons", "fonts", "fonts/bitmap",
                          "images", "images/boot", "images/status", "sounds", "locale", "locale/de", "locale/fr"};

bool write_tree(const fs::path& root, std::mt19937& rng, unsigned files, const char* tag, std::string& error) {
    std::error_code ec;
    for(const char* f : kFolders) fs::create_directories(root / f, ec);
    if(ec) {
        error = "cannot create " + root.string() + ": " + ec.message();
        return false;
    }
    const char* exts[] = {".bin", ".txt", ".png", ".fnt", ".json"};
    for(unsigned i = 0; i < files; i++) {
        const char* folder = kFolders[rng() % std::size(kFolders)];
        fs::path p = root / folder / (std::string(tag) + "_" + std::to_string(i) + exts[i % std::size(exts)]);
        size_t size = i % 17 == 0 ? 0 : 64 + rng() % 12000;
        std::vector<uint8_t> data;
        if(i % 2) {
            std::string text;
            while(text.size() < size) text += "Pendrix resource " + std::string(tag) + " " + std::to_string(i) + "\n";
            data.assign(text.begin(), text.begin() + long(size));
        } else {
            data = random_bytes(rng, size);
        }
        if(!write_file(p.string(), data)) {
            error = "cannot write " + p.string();
            return false;
        }
    }
    return true;
}

} // namespace

bool demo_inputs_generate(const std::string& dir, const std::string& card, const DemoSizes& sizes, uint32_t seed,
                          std::string& error) {
    std::mt19937 rng(seed);
    fs::path d = dir;
    std::error_code ec;
    fs::remove_all(d / "resources", ec);
    fs::create_directories(d, ec);
    if(ec) {
        error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    if(!write_file((d / "firmware.bin").string(), firmware_bytes(rng, sizes.firmware)) ||
       !write_file((d / "radio.rps").string(), random_bytes(rng, sizes.radio)) ||
       !write_file((d / "coproc.rps").string(), random_bytes(rng, sizes.coproc))) {
        error = "cannot write the demo images into " + dir;
        return false;
    }
    if(!write_tree(d / "resources", rng, sizes.resource_files, "new", error)) return false;

    if(!card.empty()) {
        // The card as the previous update left it: an older set, partly under
        // names the new set no longer has, and a folder that goes away.
        fs::path ext = fs::path(card) / "ext";
        fs::create_directories(fs::path(card) / "bkp", ec);
        fs::path staging = d / "old_resources";
        fs::remove_all(staging, ec);
        if(!write_tree(staging, rng, sizes.old_resource_files, "old", error)) return false;
        fs::create_directories(staging / "legacy" / "deep", ec);
        write_file((staging / "legacy" / "deep" / "gone.txt").string(), std::string("removed by the update\n"));
        write_file((staging / "apps" / "new_1.txt").string(), std::string("older content of a kept name\n"));
        ResourceSet set;
        if(!resource_set_scan(staging.string(), set, error)) return false;
        fs::create_directories(ext, ec);
        fs::copy(staging, ext, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if(ec) {
            error = "cannot copy the old resource set to " + ext.string() + ": " + ec.message();
            return false;
        }
        if(!write_file((ext / "Manifest").string(), resource_manifest_text(set, "1", 1767225600))) {
            error = "cannot write the card's Manifest";
            return false;
        }
        fs::remove_all(staging, ec);
    }
    return true;
}

} // namespace pack
