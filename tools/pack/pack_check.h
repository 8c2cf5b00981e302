#pragma once
// `pendrix-pack check`: the device's own verdict on a card. The updater firmware
// runs the whole update on the simulated device against a throw-away copy of the
// card, with an erased flash and a fresh device state, all in a temporary folder;
// the card itself is only read. Beside the device's verdict, every file listed in
// the package's stage index is checked against its CRC-32 and size there.
#include <cstdint>
#include <optional>
#include <string>

namespace pack {

struct CheckOptions {
    std::string card;
    int hw_target = -1; // the device's hardware target; -1: the build's own
    std::optional<uint64_t> card_size; // the card's capacity; unset: the simulator's default
};

struct CheckResult {
    bool setup_ok = false; // false: the check could not run (`error` says why)
    std::string error;
    bool device_ok = false; // the device installed the update and restarted
    bool index_ok = false; // every file matches the stage index (or there is no index)
    bool ok = false; // device_ok and index_ok
    std::string status; // device failure: "text\n#[stage-percent]" as the device shows it
    std::string summary; // device success: what it installed
    std::string findings; // the device's error and warning lines, stage index findings
    uint64_t virtual_us = 0; // the device's time for the run
    uint64_t wall_us = 0; // the host's time for the whole check
};

CheckResult pack_check(const CheckOptions& options);

} // namespace pack
