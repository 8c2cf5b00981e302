#pragma once
// `pendrix-pack check`: the updater's package checks, run on the host against a card
// directory, with the status text and #[stage-percent] the device would show.
#include <string>

namespace pack {

struct CheckOptions {
    std::string card;
    int hw_target = -1; // the device's hardware target; -1: the build's own
};

struct CheckResult {
    bool ok = false;
    std::string status; // for a bad package: "text\n#[stage-percent]"
    std::string detail; // why, in words
    std::string summary; // for a good package: what would be installed
    std::string warnings;
};

CheckResult pack_check(const CheckOptions& options);

// The updater's error table: text for a stage and stage percentage.
const char* device_error_text(unsigned stage, unsigned percent);

// Resolves a card path ("/ext/...") inside `card` the way the card compares names
// (without regard to letter case); empty when it leaves the card or does not exist.
std::string card_lookup(const std::string& card, const std::string& card_path);

} // namespace pack
