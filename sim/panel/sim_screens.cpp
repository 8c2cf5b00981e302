/*
 * Saves a PNG each time a panel shows a new picture, and at the end writes a final picture and a
 * contact sheet per panel. on_change runs as a panel observer in the simulation's context: it
 * skips repeats, samples pictures for the sheet through keep, and queues a write job. writer
 * encodes the queued jobs on its own thread, and mutex_ guards jobs_, stopping_ and errors_
 * between the two. finish stops observing, drains the queue, then writes the end files.
 */
#include "panel/sim_screens.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {
constexpr size_t kSheetPictures = 64;
constexpr unsigned kSheetColumns = 4;
constexpr unsigned kSheetGap = 8;
constexpr uint32_t kSheetBackground = 0x1C2430;
} // namespace

std::string SimScreens::time_label(uint64_t time_us) {
    char text[32];
    // 12345678 us gives "000012.345678s". The zero padding keeps file names in time order for runs
    // below a million seconds.
    std::snprintf(text, sizeof(text), "%06llu.%06llus", static_cast<unsigned long long>(time_us / 1000000),
                  static_cast<unsigned long long>(time_us % 1000000));
    return text;
}

bool SimScreens::start(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The is_directory check refuses a path that exists but is not a directory.
    if(ec || !std::filesystem::is_directory(dir)) {
        error = "screens directory " + dir + " cannot be created" + (ec ? ": " + ec.message() : "");
        return false;
    }
    dir_ = dir;
    thread_ = std::thread([this] { writer(); });
    observer_ = sim_panel_add_observer([this](const SimPanel& panel, uint64_t time_us) { on_change(panel, time_us); });
    return true;
}

void SimScreens::keep(PanelState& state, uint64_t time_us, const std::vector<uint32_t>& pixels) {
    // Every stride-th picture; when the sheet is full, every other one is dropped and
    // the stride doubles, so the kept pictures stay spread over the whole run.
    if(state.seen++ % state.stride != 0) return;
    state.kept.push_back({time_us, pixels});
    // At stride 1, pictures 0 to 63 are kept. Then the list halves to 0, 2, ..., 62 at stride 2
    // and refills with 64, 66, ... up to 126, when it halves again to every fourth picture. Once
    // it has overflowed, a sheet holds 32 to 63 evenly spaced pictures.
    if(state.kept.size() >= kSheetPictures) {
        std::vector<Kept> halved;
        for(size_t i = 0; i < state.kept.size(); i += 2) halved.push_back(std::move(state.kept[i]));
        state.kept = std::move(halved);
        state.stride *= 2;
    }
}

void SimScreens::on_change(const SimPanel& panel, uint64_t time_us) {
    PanelState& state = states_[panel.name];
    // The first picture is always saved. Later pictures equal to the last saved one are neither
    // written nor offered to the sheet.
    if(state.written > 0 && state.last_written == panel.pixels) return;
    state.last_written = panel.pixels;
    state.written++;
    keep(state, time_us, panel.pixels);
    // Only the queue is locked. The job takes its own copy of the pixels, since the model may
    // change them after this call returns.
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({dir_ + "/" + panel.name + "-" + time_label(time_us) + ".png", panel.width, panel.height, panel.pixels});
    wake_.notify_one();
}

void SimScreens::writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    for(;;) {
        // The writer exits only with an empty queue, so jobs left when stopping_ is set are still
        // written. The lock is dropped while encoding so that on_change is not held up.
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if(jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        std::string error;
        bool ok = sim_png_write_magnified(job.path, job.width, job.height, job.pixels, sim_png_scale_for(job.width), error);
        lock.lock();
        if(!ok) errors_.push_back(error);
    }
}

void SimScreens::stop_writer() {
    // The thread is not joinable when start never ran or after a join, so finish and the
    // destructor may both call this.
    if(!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

SimScreens::~SimScreens() {
    // The observer holds `this`, so it is removed before the object goes away.
    if(observer_) sim_panel_remove_observer(observer_);
    stop_writer();
}

SimImage SimScreens::sheet(const SimPanel& panel, const PanelState& state) const {
    // Thumbnails aim at 320 pixels across, with a scale of at least 2; width 64 gives 5. Ten kept
    // pictures give 4 columns and 3 rows. With none kept, a single cell shows the current picture.
    const unsigned scale = std::max(2u, 320u / std::max(1u, panel.width));
    const size_t count = std::max<size_t>(1, state.kept.size());
    const unsigned columns = unsigned(std::min<size_t>(kSheetColumns, count));
    const unsigned rows = unsigned((count + columns - 1) / columns);
    SimImage probe = sim_png_magnify(panel.width, panel.height, panel.pixels, scale);
    SimImage out;
    out.width = columns * (probe.width + kSheetGap) + kSheetGap;
    out.height = rows * (probe.height + kSheetGap) + kSheetGap;
    out.pixels.assign(size_t(out.width) * out.height, kSheetBackground);
    for(size_t i = 0; i < state.kept.size(); i++) {
        SimImage thumb = sim_png_magnify(panel.width, panel.height, state.kept[i].pixels, scale);
        unsigned x = kSheetGap + unsigned(i % columns) * (probe.width + kSheetGap);
        unsigned y = kSheetGap + unsigned(i / columns) * (probe.height + kSheetGap);
        sim_image_blit(out, thumb, x, y);
    }
    if(state.kept.empty()) sim_image_blit(out, probe, kSheetGap, kSheetGap);
    return out;
}

void SimScreens::finish() {
    if(observer_) sim_panel_remove_observer(observer_);
    observer_ = 0;
    stop_writer(); // every picture of the run is written
    if(dir_.empty()) return;
    results_.clear();
    for(const SimPanel* panel : sim_panel_list()) {
        PanelState& state = states_[panel->name];
        // Adding the current picture when it differs from the last kept one makes each sheet end
        // with what the panel shows at the end of the run.
        if(state.kept.empty() || state.kept.back().pixels != panel->pixels) {
            state.kept.push_back({panel->changed_at_us, panel->pixels});
        }
        SimScreensPanelResult result;
        result.name = panel->name;
        result.frames = panel->frames;
        result.torn_frames = panel->torn_frames;
        result.pictures_written = state.written;
        std::string error;
        result.final_picture = dir_ + "/" + panel->name + "-final.png";
        if(!sim_png_write_magnified(result.final_picture, panel->width, panel->height, panel->pixels,
                                    sim_png_scale_for(panel->width), error)) {
            // The writer has been joined, so errors_ is used here without the lock.
            errors_.push_back(error);
            result.final_picture.clear();
        }
        result.sheet = dir_ + "/" + panel->name + "-sheet.png";
        if(!sim_png_write(result.sheet, sheet(*panel, state), error)) {
            errors_.push_back(error);
            result.sheet.clear();
        }
        results_.push_back(result);
    }
}
