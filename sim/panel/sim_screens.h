#pragma once
// --screens DIR: a PNG of a panel each time its picture changes, named after the
// panel and the virtual time ("back-000012.345678s.png"), and at the end of the run
// the final picture ("back-final.png") and a contact sheet of the run
// ("back-sheet.png": up to 64 pictures spread evenly over the run, in order, left to
// right and top to bottom). The files are written by a host thread of their own, so
// that the simulated device does not wait for the PNG encoder. Host code.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "panel/sim_panel.h"
#include "panel/sim_png.h"

struct SimScreensPanelResult {
    std::string name;
    uint64_t frames = 0;
    uint64_t torn_frames = 0;
    uint64_t pictures_written = 0;
    std::string final_picture; // path of "<name>-final.png"
    std::string sheet; // path of "<name>-sheet.png"
};

class SimScreens {
public:
    ~SimScreens();
    // Creates `dir` if needed; false with `error` when it cannot be used.
    bool start(const std::string& dir, std::string& error);
    // Writes the final pictures and contact sheets of every registered panel and
    // stops watching. Call while the panels are still registered.
    void finish();
    const std::vector<SimScreensPanelResult>& results() const { return results_; }
    // Files that could not be written.
    const std::vector<std::string>& errors() const { return errors_; }

    // "000012.345678s": the name part of a picture taken at `time_us`.
    static std::string time_label(uint64_t time_us);

private:
    struct Kept {
        uint64_t time_us;
        std::vector<uint32_t> pixels;
    };
    struct PanelState {
        std::vector<uint32_t> last_written;
        uint64_t written = 0;
        uint64_t seen = 0; // pictures offered to the sheet
        uint64_t stride = 1;
        std::vector<Kept> kept;
    };
    struct Job {
        std::string path;
        unsigned width, height;
        std::vector<uint32_t> pixels;
    };
    void on_change(const SimPanel& panel, uint64_t time_us);
    void writer();
    void stop_writer();
    void keep(PanelState& state, uint64_t time_us, const std::vector<uint32_t>& pixels);
    SimImage sheet(const SimPanel& panel, const PanelState& state) const;

    std::string dir_;
    int observer_ = 0;
    std::map<std::string, PanelState> states_;
    std::vector<SimScreensPanelResult> results_;
    std::vector<std::string> errors_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};
