#pragma once
// What the simulator learns about one run: every progress report of the updater,
// the stages it entered with their virtual times, and the figures of the summary
// and the JSON report.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct cJSON;

// PowerCut: the power went away (--power-cut-at) before the update ended.
enum class SimResult { Running, Success, Failure, Crash, Stalled, PowerCut };

const char* sim_result_name(SimResult result);

struct SimStageRecord {
    unsigned stage = 0;
    std::string text;
    uint64_t start_us = 0;
    uint64_t end_us = 0;
};

// One display panel over the run.
struct SimDisplayFigures {
    std::string name;
    uint64_t frames = 0; // frames the panel showed
    uint64_t torn_frames = 0;
    uint64_t pictures_written = 0; // with --screens
    std::string picture; // the final picture's file (with --screens)
    std::string sheet; // the contact sheet's file (with --screens)
};

struct SimRunFigures {
    uint64_t virtual_us = 0;
    uint64_t wall_us = 0;
    uint64_t cpu_us = 0; // host processor time of the whole process
    uint64_t task_switches = 0; // host thread hand-offs, the main cost of a run's wall time
    uint64_t pages_written = 0;
    unsigned coproc_images = 0;
    uint64_t resource_files = 0;
    size_t heap_total = 0;
    size_t heap_min_free = 0;
    std::vector<SimDisplayFigures> displays;
    bool session_file_left = false; // the card still holds /ext/.update_session.json
    // Each thread's stack: declared device size, deepest use (device bytes, from the
    // host stack's use and the kernel's host-to-device allowance) and host bytes.
    struct ThreadStack {
        std::string name;
        uint64_t declared = 0;
        uint64_t used = 0;
        uint64_t host_used = 0;
        bool overflowed = false;
    };
    std::vector<ThreadStack> thread_stacks;
    // When the stall guard ended the run: the kernel's report and the spinning task
    // (empty for the firmware's main or an interrupt handler).
    std::string stall_report;
    std::string stall_task;
};

class SimRunRecord {
public:
    // One progress report (stage as the task reports it, its percentage, overall).
    void on_progress(const char* status, unsigned stage, unsigned stage_percent, unsigned percent, uint64_t now_us);
    // Closes the last stage at the end of the run.
    void finish(SimResult result, uint64_t now_us);

    SimResult result() const { return result_; }
    const std::string& status() const { return status_; }
    unsigned stage() const { return stage_; }
    unsigned stage_percent() const { return stage_percent_; }
    unsigned percent() const { return percent_; }
    const std::vector<SimStageRecord>& stages() const { return stages_; }
    bool completed() const { return stage_ == 12; }
    bool failed() const { return stage_ == 13; }

    // One terminal line: status text, stage and overall percentages, a bar.
    std::string status_line(unsigned width) const;
    std::string summary(const SimRunFigures& figures) const;
    // `extra` adds further sections (the power side) to the report object.
    std::string report_json(const SimRunFigures& figures, const std::function<void(cJSON*)>& extra = {}) const;

private:
    SimResult result_ = SimResult::Running;
    std::string status_;
    unsigned stage_ = 0;
    unsigned stage_percent_ = 0;
    unsigned percent_ = 0;
    std::vector<SimStageRecord> stages_;
};
