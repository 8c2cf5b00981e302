#pragma once
// One run of the simulated device: the card and the board set up as a device
// setting says, the updater firmware booted on a fresh simulated CPU, and the run
// followed until the device restarts, the update fails (plus a short linger), the
// firmware crashes or the device stalls. Used by pendrix-sim and by
// `pendrix-pack check`; runs follow one another in a process, they never nest.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/board/board_sdcard.h"
#include "sim_outcome.h"
#include "sim_run_record.h"

struct SimDeviceRun;

struct SimDeviceSettings {
    std::string card; // DIR holding bkp/ and ext/
    // Or a card image in the slot (then `card` is unused): the SD card model over the
    // file, of this kind, with its faults.
    std::string card_image;
    BoardSdCardKind card_kind = BoardSdCardKind::SdHc;
    bool card_write_protect = false;
    uint64_t card_answer_limit = 0; // the card answers this many commands, then nothing (0: no limit)
    std::string state; // device state directory (must exist and take files)
    std::optional<uint8_t> hw_target;
    bool otp_empty = false;
    std::string coproc_fault = "none";
    std::optional<uint64_t> card_size;
    bool realtime = false;
    double max_time_s = 600;
    // Host seconds virtual time may stand still before the run is a stall (0: never).
    double stall_guard_s = 30;
    // The power goes away at this virtual instant (seconds), if it comes before
    // max_time_s; reaching max_time_s is a power cut as well (the device stalled).
    std::optional<double> power_cut_s;
    // The processor takes a HardFault at this virtual instant (seconds): the firmware's
    // crash path, as a failing part would make it take.
    std::optional<double> hard_fault_s;
    // Every byte the device writes to its log port (USART6), as it comes.
    std::function<void(const uint8_t* data, size_t size)> log_sink;
    // After each progress report of the update task was recorded (`stage` as the task
    // reported it), on the reporting firmware thread.
    std::function<void(const SimRunRecord& record, unsigned stage)> on_progress;
    // The kernel's report of a stall (every thread and what it waits on).
    std::function<void(const char* text)> kernel_report;
    // The stall guard ends the process from its own thread, the simulation's thread
    // stopped where a task spun: the run is finished there as any other end (figures,
    // device state saved) and passed here to report; returns the exit status (null:
    // the outcome's).
    std::function<int(const SimDeviceRun& run)> on_stall_exit;
    // The firmware's main on the simulated CPU (null: the updater firmware's).
    void (*firmware_main)(void* arg) = nullptr;
    // Further models: attached once the board is powered and the co-processor model
    // attached (false with `error` ends the run before it starts), detached after the
    // run, before the board powers off, adding their figures.
    std::function<bool(std::string& error)> attach_models;
    std::function<void(SimRunFigures& figures)> detach_models;
};

// What the co-processor model holds after the run, per image.
struct SimCoprocImage {
    std::string kind; // "nwp" (radio stack) or "m4" (firmware)
    unsigned slot = 0;
    uint64_t size = 0;
};

struct SimDeviceRun {
    bool started = false; // false: attach_models refused (`error` says why), nothing ran
    std::string error;
    SimRunRecord record;
    SimOutcome outcome{SimResult::Running, 0};
    SimRunFigures figures;
    bool run_limit_reached = false; // max_time_s reached
    bool power_cut = false; // power_cut_s reached
    // The device state (flash, backup registers, co-processor images) that could not
    // be saved after the run, with the reason; empty when all was.
    std::string state_error;
    std::vector<SimCoprocImage> coproc_images;
};

// Runs the device once. Resource files are counted on the card as the run left it.
SimDeviceRun sim_device_run(const SimDeviceSettings& settings);

// The state directory exists (it is created, with coproc/) and takes files, and every
// state file in it that exists can be read and written and has the size the device's
// memory has (flash.bin 4 MiB, backup.bin its registers and backup memory). False with
// a one-line `error` otherwise.
bool sim_state_dir_usable(const std::string& dir, std::string& error);

// The card directory's bkp/ and ext/ are folders where they exist (the card makes
// absent ones); false with a one-line `error` for a file or a link in their place.
bool sim_card_dir_usable(const std::string& dir, std::string& error);
