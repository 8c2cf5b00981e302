#pragma once
// How a run ended, in the simulator's terms, and the figures read from the card.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "sim_run_record.h"

struct SimOutcome {
    SimResult result;
    int exit_status;
};

// From the kernel's exit status and what the run showed: a restart after the
// Completed stage is a success; a restart without it, or the Error stage, a failure.
SimOutcome sim_outcome(int kernel_status, bool restarted, bool completed, bool failed);

// The kernel's exit status of a run whose power was cut (--power-cut-at), and the
// simulator's exit status for it.
constexpr int kSimPowerCutStatus = 6;
constexpr int kSimExitPowerCut = 5;

// Members of the package's resource archive that the card holds byte for byte (the
// package found through the card's pointer file); 0 when there is none.
// Only files written since `since` count, so a card that still holds the files of
// an earlier run does not report them as extracted by this one.
uint64_t sim_count_extracted_resources(const std::string& card, std::filesystem::file_time_type since);

// Whether the card still holds the session file "/ext/.update_session.json" (a file or
// anything else under that name). After a success it must be gone: otherwise the next
// start repeats the whole update.
bool sim_session_file_left(const std::string& card);

// The same on a card image. An image keeps no time of writing (every file carries the
// file system's fixed time stamp): a member counts when the card took a write of a
// sector of its content during the run (`written`, by image sector), or, for an empty
// member, of the sector holding its directory entry.
uint64_t sim_count_extracted_resources_image(const std::string& image,
                                            const std::function<bool(uint32_t sector)>& written);
bool sim_session_file_left_image(const std::string& image);
