/*
 * Writes the demonstration inputs from one seeded std::mt19937: three raw images of random bytes
 * (the firmware with zeroed runs), a tree of small files, two sets of grey ring-spinner PNG frames
 * encoded with zlib, and optionally a card holding an older file tree with its Manifest.
 * demo_inputs_generate drives everything and passes the same generator to each helper in a fixed
 * order. One seed therefore reproduces every byte, while reordering or adding a call changes all
 * content written after it. The card part scans a staging tree with resource_set_scan before
 * copying it into the card, so the Manifest describes the copied files.
 */
#include "demo_inputs.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "pack_format.h"
#include "resource_set.h"

namespace fs = std::filesystem;

namespace pack {

namespace {

// Takes the low 8 bits of each 32-bit draw, one draw per byte; n of 0 gives an empty vector and
// makes no draw.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> out(n);
    for(auto& b : out) b = uint8_t(rng());
    return out;
}

// Firmware-like content: a vector table, then code-like words and some runs of zeros.
std::vector<uint8_t> firmware_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> out = random_bytes(rng, n);
    // Zeroes 512 bytes at the start of every 64 KiB block that still has more than 4096 bytes
    // after it. For the default 1 MiB + 4096 bytes that is 16 runs, at 0 to 15 x 65536; the block
    // at 1048576 is skipped because 1048576 + 4096 is not below n. The bytes are drawn first, so
    // the zeroing makes no draws of its own.
    for(size_t i = 0; i + 4096 < n; i += 65536) std::fill(out.begin() + long(i), out.begin() + long(i + 512), 0);
    return out;
}

// Folders of every generated tree, parents listed before children; write_tree picks each file's
// folder from this list by a generator draw.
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
        // For I = 0, 17, 34 and so on the size is 0 and no size draw is made, which shifts all
        // later draws compared with a non-empty file.
        size_t size = i % 17 == 0 ? 0 : 64 + rng() % 12000;
        std::vector<uint8_t> data;
        if(i % 2) {
            std::string text;
            while(text.size() < size) text += "Pendrix resource " + std::string(tag) + " " + std::to_string(i) + "\n";
            // The text grows in whole lines until it reaches size, then only the first size bytes
            // are kept, so the last line is usually cut.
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


// A PNG (8-bit RGB) of `width` x `height` pixels 0xRRGGBB.
bool write_png(const fs::path& path, unsigned width, unsigned height, const std::vector<uint32_t>& pixels) {
    // Expects pixels to hold width x height values in row order. Each scanline gets a filter-type
    // byte and three bytes per pixel, so 16 x 16 gives 16 x (1 + 48) = 784 raw bytes; zlib's
    // compress wraps them in the zlib stream an IDAT chunk carries. Returns false if compression
    // or the write fails.
    std::vector<uint8_t> raw;
    for(unsigned y = 0; y < height; y++) {
        raw.push_back(0); // no filter
        for(unsigned x = 0; x < width; x++) {
            uint32_t c = pixels[y * width + x];
            raw.push_back(uint8_t(c >> 16));
            raw.push_back(uint8_t(c >> 8));
            raw.push_back(uint8_t(c));
        }
    }
    uLongf packed_size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packed_size);
    if(compress(packed.data(), &packed_size, raw.data(), uLong(raw.size())) != Z_OK) return false;
    packed.resize(packed_size);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for(int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
    };
    // Each chunk is the big-endian length of the data alone, the four type letters, the data, then
    // a CRC-32 over type and data but not the length.
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        be32(png, uint32_t(data.size()));
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        be32(png, uint32_t(crc32(0, body.data(), uInt(body.size()))));
    };
    std::vector<uint8_t> header;
    be32(header, width);
    be32(header, height);
    // After width and height: bit depth 8, colour type 2 (truecolour), then compression, filter
    // and interlace methods 0.
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return write_file(path.string(), png);
}

// Frames of a spinner: a quarter-and-a-bit arc of a ring that fades towards its tail,
// turned by one step per frame, over a faint full ring.
bool write_spinner_frames(const fs::path& dir, unsigned size, unsigned frames, std::string& error) {
    // Clearing dir first drops frames left by an earlier run that made more frames.
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    // For size 16: centre 7.5, outer 7.7, inner 7.7 - max(1.5, 2.67) = 5.03, a ring about 2.7
    // pixels thick; for size 8: centre 3.5, outer 3.7, inner 2.2, because the 1.5 floor beats 8 /
    // 6.
    const double centre = (size - 1) / 2.0;
    const double outer = size / 2.0 - 0.3;
    const double inner = outer - std::max(1.5, size / 6.0);
    const double arc = 2.2; // radians
    for(unsigned f = 0; f < frames; f++) {
        // head steps one whole turn over `frames`: with 12 frames the arc turns 30 degrees per
        // frame.
        const double head = 2 * M_PI * f / frames;
        std::vector<uint32_t> pixels(size * size, 0);
        for(unsigned y = 0; y < size; y++) {
            for(unsigned x = 0; x < size; x++) {
                const double dx = x - centre, dy = y - centre;
                const double r = std::sqrt(dx * dx + dy * dy);
                if(r < inner || r > outer) continue;
                // How far behind the head, clockwise, in radians.
                double behind = std::fmod(head - std::atan2(dy, dx) + 4 * M_PI, 2 * M_PI);
                // behind above lands in [0, 2 pi): head is at least 0 and atan2 at most pi, so
                // adding 4 pi keeps the fmod argument positive; with image y growing downward,
                // atan2 grows clockwise on screen. Every ring pixel starts at the faint level
                // 0x30.
                unsigned level = 0x30;
                // Within arc radians of the head the level fades linearly from 0xFF: behind = 1.1
                // gives 0xFF x 0.5 = 127. Past about 1.79 radians the fade falls below 0x30 and
                // the base level wins.
                if(behind < arc) level = std::max(level, unsigned(0xFF * (1.0 - behind / arc)));
                pixels[y * size + x] = level << 16 | level << 8 | level;
            }
        }
        char name[32];
        // Two digits keep frame_00 to frame_11 in order when sorted by name.
        std::snprintf(name, sizeof(name), "frame_%02u.png", f);
        if(!write_png(dir / name, size, size, pixels)) {
            error = "cannot write " + (dir / name).string();
            return false;
        }
    }
    return true;
}

} // namespace

// Only DIR/resources is cleared; other files in dir stay and the three images are rewritten in
// place.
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
    // The || chain evaluates left to right, so the generator feeds firmware, radio, then coproc,
    // always before the trees.
    if(!write_file((d / "firmware.bin").string(), firmware_bytes(rng, sizes.firmware)) ||
       !write_file((d / "radio.rps").string(), random_bytes(rng, sizes.radio)) ||
       !write_file((d / "coproc.rps").string(), random_bytes(rng, sizes.coproc))) {
        error = "cannot write the demo images into " + dir;
        return false;
    }
    if(!write_tree(d / "resources", rng, sizes.resource_files, "new", error)) return false;
    // The spinners make no generator draws, so their frames are the same for every seed.
    if(!write_spinner_frames(d / "spinner_back", 16, 12, error) ||
       !write_spinner_frames(d / "spinner_front", 8, 8, error)) {
        return false;
    }

    if(!card.empty()) {
        // The card as the previous update left it: an older set, partly under
        // names the new set no longer has, and a folder that goes away.
        fs::path ext = fs::path(card) / "ext";
        // card/bkp is only created, left empty; files go to card/ext.
        fs::create_directories(fs::path(card) / "bkp", ec);
        fs::path staging = d / "old_resources";
        fs::remove_all(staging, ec);
        // The old tree uses the tag "old", so its names differ from the new tree's, except for the
        // file added below.
        if(!write_tree(staging, rng, sizes.old_resource_files, "old", error)) return false;
        fs::create_directories(staging / "legacy" / "deep", ec);
        write_file((staging / "legacy" / "deep" / "gone.txt").string(), std::string("removed by the update\n"));
        // new_1.txt is the name the new tree gives its file 1 (tag new, I = 1, extension .txt),
        // though the new tree puts that file in a folder drawn from the generator, not necessarily
        // apps.
        write_file((staging / "apps" / "new_1.txt").string(), std::string("older content of a kept name\n"));
        ResourceSet set;
        // Scanned before the copy, so the Manifest lists the staging files, including
        // legacy/deep/gone.txt and the extra apps file.
        if(!resource_set_scan(staging.string(), set, error)) return false;
        fs::create_directories(ext, ec);
        fs::copy(staging, ext, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if(ec) {
            error = "cannot copy the old resource set to " + ext.string() + ": " + ec.message();
            return false;
        }
        // Set version "1" and a fixed timestamp rather than the clock, so repeated runs write the
        // same Manifest.
        if(!write_file((ext / "Manifest").string(), resource_manifest_text(set, "1", 1767225600))) {
            error = "cannot write the card's Manifest";
            return false;
        }
        // The staging tree is removed once card/ext holds its copy.
        fs::remove_all(staging, ec);
    }
    return true;
}

} // namespace pack
