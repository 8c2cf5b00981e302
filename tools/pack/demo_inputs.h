#pragma once
// Inputs for the demonstration update, generated on demand (nothing binary is kept
// in the repository): firmware and co-processor images, a new resource tree, and a
// card that holds an older resource set with its Manifest.
#include <cstdint>
#include <string>

namespace pack {

struct DemoSizes {
    size_t firmware = 1024 * 1024 + 4096; // ~1 MiB, not a whole number of pages
    size_t radio = 1536 * 1024 + 77; // ~1.5 MiB
    size_t coproc = 600 * 1024 + 13; // ~600 KiB
    unsigned resource_files = 300;
    unsigned old_resource_files = 120;
};

// Writes DIR/firmware.bin, DIR/radio.rps, DIR/coproc.rps, DIR/resources/, the
// PNG frames of two spinners (DIR/spinner_back/: 16 x 16, DIR/spinner_front/: 8 x 8,
// a rotating arc) and, when
// `card` is not empty, an older resource set with its Manifest into card/ext.
bool demo_inputs_generate(const std::string& dir, const std::string& card, const DemoSizes& sizes, uint32_t seed,
                          std::string& error);

} // namespace pack
