/*
 * Keeps the record of one simulated update and renders it three ways: a live terminal status line,
 * a text summary and a JSON report. on_progress takes each progress report and keeps the latest
 * status and percentages. Whenever the reported stage changes to a new nonzero value, it opens a
 * stage record and closes the previous one at that moment. finish sets the result and closes the
 * last stage. summary and report_json combine this state with run figures the caller passes in,
 * and report_json lets a callback add more sections before printing.
 */
#include "sim_run_record.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>

// Running, and any value outside the enum, are named "running".
const char* sim_result_name(SimResult result) {
    switch(result) {
    case SimResult::Success:
        return "success";
    case SimResult::Failure:
        return "failure";
    case SimResult::Crash:
        return "crash";
    case SimResult::Stalled:
        return "stalled";
    case SimResult::PowerCut:
        return "power_cut";
    case SimResult::Running:
        break;
    }
    return "running";
}

void SimRunRecord::on_progress(
    const char* status, unsigned stage, unsigned stage_percent, unsigned percent, uint64_t now_us) {
    // A null status becomes an empty string.
    status_ = status ? status : "";
    stage_percent_ = stage_percent;
    percent_ = percent;
    // Stage 0 never opens a record, and a repeat of the current stage extends its record instead
    // of starting another. Example: stages 0, 3, 3, 5 at 1, 2, 4 and 9 s give stage 3 from 2 to 9
    // s and stage 5 from 9 to 9 s.
    if(stage != 0 && (stages_.empty() || stages_.back().stage != stage)) {
        if(!stages_.empty()) stages_.back().end_us = now_us;
        // A stage record keeps the status text of its first report.
        stages_.push_back({stage, status_, now_us, now_us});
    }
    // A stage-0 report keeps the last stage number, while the percentages still follow the report.
    if(stage != 0) stage_ = stage;
    // Every report moves the open stage's end to now, so the stage always reaches the latest
    // report.
    if(!stages_.empty()) stages_.back().end_us = now_us;
}

void SimRunRecord::finish(SimResult result, uint64_t now_us) {
    result_ = result;
    if(!stages_.empty()) stages_.back().end_us = now_us;
}

namespace {

// Keeps a multi-line status on one output line.
std::string one_line(const std::string& text) {
    std::string out = text;
    for(char& c : out) {
        if(c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

std::string seconds(uint64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.3f s", double(us) / 1e6);
    return buf;
}

} // namespace

std::string SimRunRecord::status_line(unsigned width) const {
    char head[160];
    std::snprintf(head, sizeof(head), " stage %u %3u%%  overall %3u%% ", stage_, stage_percent_, percent_);
    std::string text = one_line(status_.empty() ? "Starting" : status_);
    unsigned bar = 20;
    std::string bar_text = "[";
    // The bar has 20 cells filled by the overall percentage in integer arithmetic: 45% gives
    // 45*20/100 = 9 '#'.
    for(unsigned i = 0; i < bar; i++) bar_text += i < percent_ * bar / 100 ? '#' : '-';
    bar_text += "]";
    std::string line = text;
    // The status text gets the width left after head, bar and one spare column, and never less
    // than 10 columns. With width 80 and a 28-character head, fixed is 28+22+1 = 51, and the text
    // is cut or padded with spaces to 29 columns.
    size_t fixed = std::string(head).size() + bar_text.size() + 1;
    size_t room = width > fixed + 10 ? width - fixed : 10;
    if(line.size() > room) line.resize(room);
    line.resize(room, ' ');
    return line + head + bar_text;
}

std::string SimRunRecord::summary(const SimRunFigures& f) const {
    char ratio[64];
    // Speed is virtual time over wall time, or a dash when no wall time was measured: 60 s virtual
    // in 20 s wall reads "3.0 x".
    if(f.wall_us > 0) {
        std::snprintf(ratio, sizeof(ratio), "%.1f x the device's speed", double(f.virtual_us) / double(f.wall_us));
    } else {
        std::snprintf(ratio, sizeof(ratio), "-");
    }
    std::string s;
    s += "==== pendrix-sim summary ====\n";
    s += "result:            " + std::string(sim_result_name(result_)) + "\n";
    s += "status:            " + one_line(status_) + "\n";
    s += "stage:             " + std::to_string(stage_) + " at " + std::to_string(stage_percent_) +
         "%, overall " + std::to_string(percent_) + "%\n";
    s += "virtual time:      " + seconds(f.virtual_us) + "\n";
    s += "wall time:         " + seconds(f.wall_us) + "\n";
    s += "speed:             " + std::string(ratio) + "\n";
    // The CPU line appears only when CPU time was measured.
    if(f.cpu_us > 0) {
        char cpu[96];
        std::snprintf(cpu, sizeof(cpu), "%.3f s (virtual / CPU %.1f)", double(f.cpu_us) / 1e6,
                      double(f.virtual_us) / double(f.cpu_us));
        s += "host CPU time:     " + std::string(cpu) + ", " + std::to_string(f.task_switches) + " task switches\n";
    }
    s += "flash pages:       " + std::to_string(f.pages_written) + " written\n";
    s += "co-processor:      " + std::to_string(f.coproc_images) + " image(s) installed\n";
    s += "resource files:    " + std::to_string(f.resource_files) + " extracted\n";
    // A session file left after a success is flagged, because the next start repeats the update;
    // after any other result it is reported as kept.
    if(!f.session_file_left) {
        s += "session file:      deleted\n";
    } else if(result_ == SimResult::Success) {
        s += "session file:      NOT DELETED - the next start repeats the whole update\n";
    } else {
        s += "session file:      kept\n";
    }
    s += "device heap:       " + std::to_string(f.heap_total) + " bytes, minimum free " +
         std::to_string(f.heap_min_free) + " (peak use " + std::to_string(f.heap_total - f.heap_min_free) + ")\n";
    for(const auto& d : f.displays) {
        // Names are padded to a column: a name shorter than 10 characters gets 10 minus its length
        // in spaces after the colon, any other gets one space.
        s += "display " + d.name + ":" + std::string(d.name.size() < 10 ? 10 - d.name.size() : 1, ' ') +
             std::to_string(d.frames) + " frames shown";
        if(d.torn_frames) s += ", " + std::to_string(d.torn_frames) + " torn";
        if(!d.picture.empty()) s += ", final picture " + d.picture;
        s += "\n";
    }
    return s;
}

std::string SimRunRecord::report_json(const SimRunFigures& f, const std::function<void(cJSON*)>& extra) const {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(j.get(), "result", sim_result_name(result_));
    cJSON_AddStringToObject(j.get(), "status", status_.c_str());
    cJSON_AddNumberToObject(j.get(), "stage", stage_);
    cJSON_AddNumberToObject(j.get(), "stage_progress", stage_percent_);
    cJSON_AddNumberToObject(j.get(), "overall_progress", percent_);
    // Times are written as whole milliseconds, truncated.
    cJSON_AddNumberToObject(j.get(), "virtual_ms", double(f.virtual_us / 1000));
    cJSON_AddNumberToObject(j.get(), "wall_ms", double(f.wall_us / 1000));
    cJSON_AddNumberToObject(j.get(), "cpu_ms", double(f.cpu_us / 1000));
    cJSON_AddNumberToObject(j.get(), "task_switches", double(f.task_switches));
    cJSON_AddNumberToObject(j.get(), "heap_total", double(f.heap_total));
    cJSON_AddNumberToObject(j.get(), "heap_min_free", double(f.heap_min_free));
    cJSON_AddNumberToObject(j.get(), "flash_pages_written", double(f.pages_written));
    cJSON_AddNumberToObject(j.get(), "coproc_images_installed", f.coproc_images);
    cJSON_AddNumberToObject(j.get(), "resource_files_extracted", double(f.resource_files));
    cJSON* displays = cJSON_AddArrayToObject(j.get(), "displays");
    for(const auto& d : f.displays) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", d.name.c_str());
        cJSON_AddNumberToObject(o, "frames", double(d.frames));
        cJSON_AddNumberToObject(o, "torn_frames", double(d.torn_frames));
        // Without a picture, the picture is null and the contact sheet and picture count are left
        // out.
        if(d.picture.empty()) {
            cJSON_AddNullToObject(o, "picture");
        } else {
            cJSON_AddStringToObject(o, "picture", d.picture.c_str());
            cJSON_AddStringToObject(o, "contact_sheet", d.sheet.c_str());
            cJSON_AddNumberToObject(o, "pictures_written", double(d.pictures_written));
        }
        cJSON_AddItemToArray(displays, o);
    }
    cJSON_AddBoolToObject(j.get(), "session_file_left", f.session_file_left);
    cJSON* stages = cJSON_AddArrayToObject(j.get(), "stages");
    for(const auto& st : stages_) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "stage", st.stage);
        cJSON_AddStringToObject(o, "text", st.text.c_str());
        cJSON_AddNumberToObject(o, "start_virtual_ms", double(st.start_us / 1000));
        cJSON_AddNumberToObject(o, "end_virtual_ms", double(st.end_us / 1000));
        cJSON_AddItemToArray(stages, o);
    }
    cJSON* threads = cJSON_AddArrayToObject(j.get(), "threads");
    for(const auto& t : f.thread_stacks) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", t.name.c_str());
        cJSON_AddNumberToObject(o, "stack_size", double(t.declared));
        cJSON_AddNumberToObject(o, "stack_used", double(t.used));
        cJSON_AddNumberToObject(o, "host_stack_used", double(t.host_used));
        cJSON_AddBoolToObject(o, "stack_overflow", t.overflowed);
        cJSON_AddItemToArray(threads, o);
    }
    // The stall section appears only when there is a stall report; an empty task is written as
    // null.
    if(!f.stall_report.empty()) {
        cJSON* stall = cJSON_AddObjectToObject(j.get(), "stall");
        cJSON_AddStringToObject(stall, "report", f.stall_report.c_str());
        if(f.stall_task.empty()) {
            cJSON_AddNullToObject(stall, "task");
        } else {
            cJSON_AddStringToObject(stall, "task", f.stall_task.c_str());
        }
    }
    // extra runs last, so its sections follow the record's own.
    if(extra) extra(j.get());
    // cJSON_Print allocates the text, which is freed with cJSON_free once it has been copied; the
    // tree itself is freed by the unique_ptr.
    char* text = cJSON_Print(j.get());
    std::string out = std::string(text) + "\n";
    cJSON_free(text);
    return out;
}
