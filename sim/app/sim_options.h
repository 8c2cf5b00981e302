#pragma once
// The command line of pendrix-sim.
#include <cstdint>
#include <optional>
#include <string>

#include "models/usb_source/usb_source.h"
#include "sim_power.h"

struct SimOptions {
    std::string card;
    std::string card_image; // --card-image FILE (exclusive with --card)
    std::optional<uint64_t> format; // --format SIZE: make FILE a blank card of SIZE first
    std::string card_type = "sdhc"; // --card-type sdhc|sdsc|sdsc-v1|emmc
    bool card_write_protect = false; // --card-fault write-protect
    uint64_t card_answer_limit = 0; // --card-fault silent-after=N
    std::string state = "./pendrix-state";
    std::optional<uint8_t> hw_target;
    bool otp_empty = false;
    std::string coproc_fault = "none";
    std::optional<uint64_t> card_size;
    SimBatteryOption battery; // --battery
    pendrix::usb::UsbSourceConfig usb; // --usb, --pd-revision, --pd-hard-resets (default: PD, 5 V 3 A and 9 V 2 A)
    bool realtime = false;
    double max_time_s = 600;
    double stall_guard_s = 30; // --stall-guard: host seconds without virtual time passing
    std::optional<double> power_cut_s; // --power-cut-at
    std::optional<double> hard_fault_s; // --hard-fault-at
    std::string report;
    bool quiet = false;
    std::string screens; // --screens DIR: PNG pictures of the displays
    bool view = false; // --view: the displays live on the terminal
    bool display_test = false; // --display-test: test patterns on the displays
    bool help = false;
    bool version = false;
};

// Parses the arguments; false with a one-line `error` for a bad option.
bool sim_options_parse(int argc, const char* const* argv, SimOptions& options, std::string& error);

// "8G", "512M", "64K" or a byte count.
bool sim_parse_size(const std::string& text, uint64_t& bytes);

extern const char* const kSimUsage;
