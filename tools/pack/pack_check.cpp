#include "pack_check.h"

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "pack_format.h"
#include "pack_install.h"
#include "sim_device_run.h"
#include "sim_displays.h"
#include "sim_power.h"

namespace fs = std::filesystem;

namespace pack {

namespace {

// The log line with the stage file's card path, as the updater resolved it.
constexpr const char* kStagePathLine = "Updater stage from manifest: ";
// First line of the stage index `pendrix-pack build` writes.
constexpr const char* kStageIndexHead = "Pendrix update package\n";
// Log lines shown after a crash or a stall.
constexpr size_t kLogTailLines = 20;

// A temporary folder, removed with everything in it.
struct TempDir {
    fs::path path;
    ~TempDir() {
        std::error_code ec;
        if(!path.empty()) fs::remove_all(path, ec);
    }
};

bool make_temp_dir(TempDir& dir, std::string& error) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if(ec) base = "/tmp";
    std::string pattern = (base / "pendrix-check-XXXXXX").string();
    if(!mkdtemp(pattern.data())) {
        error = "cannot create a temporary folder in " + base.string() + ": " + std::strerror(errno);
        return false;
    }
    dir.path = pattern;
    return true;
}

// Where the card and its copy lie; links are resolved against these.
struct CardCopy {
    fs::path card; // canonical
    fs::path copy;
};

// Copies the card folder `from` into `to`: folders, files, and symbolic links as
// links. A link to an absolute place inside the card is made to point to the same
// place inside the copy, so the copy follows (or refuses) it as the card does.
// Anything else (a socket, a device) is not copied.
bool copy_tree(const CardCopy& roots, const fs::path& from, const fs::path& to, std::string& error) {
    std::error_code ec;
    fs::create_directory(to, ec);
    if(ec) {
        error = "cannot create " + to.string() + ": " + ec.message();
        return false;
    }
    fs::directory_iterator it(from, ec);
    if(ec) {
        error = "cannot read the card folder " + from.string() + ": " + ec.message();
        return false;
    }
    for(fs::directory_iterator end; it != end; it.increment(ec)) {
        if(ec) break;
        const fs::path source = it->path();
        const fs::path dest = to / source.filename();
        fs::file_status st = fs::symlink_status(source, ec);
        if(ec) break;
        if(fs::is_symlink(st)) {
            fs::path target = fs::read_symlink(source, ec);
            if(ec) break;
            if(target.is_absolute()) {
                std::error_code resolve_ec;
                fs::path resolved = fs::weakly_canonical(target, resolve_ec);
                fs::path rel = resolve_ec ? fs::path() : resolved.lexically_relative(roots.card);
                if(!rel.empty() && *rel.begin() != "..") target = (roots.copy / rel).lexically_normal();
            }
            fs::create_symlink(target, dest, ec);
        } else if(fs::is_directory(st)) {
            if(!copy_tree(roots, source, dest, error)) return false;
        } else if(fs::is_regular_file(st)) {
            fs::copy_file(source, dest, ec);
        }
        if(ec) {
            error = "cannot copy " + source.string() + ": " + ec.message();
            return false;
        }
    }
    if(ec) {
        error = "cannot read the card folder " + from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool copy_card(const fs::path& card, const fs::path& to, std::string& error) {
    std::error_code ec;
    CardCopy roots{fs::canonical(card, ec), to};
    if(ec) {
        error = "cannot read the card folder " + card.string() + ": " + ec.message();
        return false;
    }
    return copy_tree(roots, roots.card, to, error);
}

// Lines ended by `end` ("\r\n" in the device's log, where a message may hold a "\n"
// of its own; "\n" in the stage index).
std::vector<std::string> lines_of(const std::string& text, const char* end = "\n") {
    std::vector<std::string> lines;
    const size_t end_size = std::strlen(end);
    size_t pos = 0;
    while(pos < text.size()) {
        size_t at = text.find(end, pos);
        if(at == std::string::npos) at = text.size();
        lines.push_back(text.substr(pos, at - pos));
        pos = at + end_size;
    }
    return lines;
}

// A log line without its tick and colour escapes: "[E][Tag] message".
std::string plain_log_line(const std::string& line) {
    std::string out;
    for(size_t i = 0; i < line.size(); i++) {
        if(line[i] == '\033') {
            while(i < line.size() && line[i] != 'm') i++;
            continue;
        }
        out += line[i];
    }
    size_t bracket = out.find('[');
    if(bracket != std::string::npos && out.find_first_not_of("0123456789 ") == bracket) out.erase(0, bracket);
    return out;
}

// The device's error and warning lines, one a line, prefixed "device: ".
std::string device_findings(const std::vector<std::string>& log) {
    std::string out;
    for(const auto& line : log) {
        std::string plain = plain_log_line(line);
        if(plain.rfind("[E][", 0) == 0 || plain.rfind("[W][", 0) == 0) out += "device: " + plain + "\n";
    }
    return out;
}

std::string seconds(uint64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f s", double(us) / 1e6);
    return buf;
}

// Checks every file the stage index lists against its CRC-32 and size, on the card
// itself (read only). `stage_path` is the stage file as the device found it.
// False with a line per finding in `findings`; true when every file matches or the
// stage file is no index (that is noted).
bool verify_stage_index(const std::string& card, const std::string& stage_path, std::string& findings) {
    std::string stage_host = card_lookup(card, stage_path);
    std::error_code ec;
    std::vector<uint8_t> stage;
    if(stage_host.empty() || !fs::is_regular_file(stage_host, ec) || !read_file(stage_host, stage)) return true;
    std::string text(stage.begin(), stage.end());
    if(text.rfind(kStageIndexHead, 0) != 0) {
        findings += "note: the stage file " + stage_path + " is no package index; the package's files were not checked\n";
        return true;
    }
    const std::string dir = stage_path.substr(0, stage_path.rfind('/'));
    bool ok = true;
    for(std::string line : lines_of(text)) {
        if(!line.empty() && line.back() == '\r') line.pop_back();
        // "CRC32HEX SIZE NAME"
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        if(sp1 != 8 || sp2 == std::string::npos || line.find_first_not_of("0123456789abcdefABCDEF") != 8 ||
           line.find_first_not_of("0123456789", sp1 + 1) != sp2) {
            continue; // the index's head lines
        }
        const uint32_t want_crc = uint32_t(std::strtoul(line.substr(0, 8).c_str(), nullptr, 16));
        const uint64_t want_size = std::strtoull(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str(), nullptr, 10);
        const std::string name = line.substr(sp2 + 1);
        // Only plain names: the index names files beside itself.
        if(name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\\') != std::string::npos) {
            findings += "stage index: the entry \"" + name + "\" is not a file name of the package\n";
            ok = false;
            continue;
        }
        const std::string card_path = dir + "/" + name;
        const std::string host = card_lookup(card, card_path);
        std::vector<uint8_t> data;
        if(host.empty()) {
            findings += "stage index: " + card_path + " is listed but not on the card\n";
            ok = false;
            continue;
        }
        if(!fs::is_regular_file(host, ec)) {
            findings += "stage index: " + card_path + " is listed but is not a file\n";
            ok = false;
            continue;
        }
        if(!read_file(host, data)) {
            findings += "stage index: " + card_path + " cannot be read\n";
            ok = false;
            continue;
        }
        const uint32_t crc = index_crc32(data);
        if(data.size() == want_size && crc != want_crc && has_dfu_suffix(data) && crc32_of(data) == want_crc) {
            // An index of an older pendrix-pack, with the CRC-32 of the whole DfuSe file.
            findings += "note: the stage index lists the CRC-32 of the whole DfuSe file " + card_path +
                        ", which is the same for every valid DfuSe file; the file was not checked\n";
        } else if(crc != want_crc || data.size() != want_size) {
            findings += "stage index: " + card_path + " has CRC-32 " + hex32(crc) + " and " +
                        std::to_string(data.size()) + " bytes, the index lists " + hex32(want_crc) + " and " +
                        std::to_string(want_size) + "\n";
            ok = false;
        }
    }
    return ok;
}

std::string stage_path_from_log(const std::vector<std::string>& log) {
    std::string path;
    for(const auto& line : log) {
        size_t at = line.find(kStagePathLine);
        if(at != std::string::npos) path = line.substr(at + std::strlen(kStagePathLine));
    }
    return path;
}

// What the device installed, from the run.
std::string install_summary(const SimDeviceRun& run) {
    std::string s = "the device installs the update in " + seconds(run.figures.virtual_us) + ":\n";
    if(run.figures.pages_written) s += "flash: " + std::to_string(run.figures.pages_written) + " pages written\n";
    for(const auto& image : run.coproc_images) {
        s += std::string(image.kind == "nwp" ? "co-processor radio stack: " : "co-processor firmware: ") +
             std::to_string(image.size) + " bytes\n";
    }
    bool resources = false;
    for(const auto& st : run.record.stages()) resources = resources || st.stage == 11;
    if(resources) s += "resources: " + std::to_string(run.figures.resource_files) + " files extracted\n";
    return s;
}

} // namespace

CheckResult pack_check(const CheckOptions& o) {
    CheckResult r;
    const auto wall_start = std::chrono::steady_clock::now();
    std::error_code ec;
    if(!fs::is_directory(o.card, ec)) {
        r.error = "card directory " + o.card + " does not exist";
        return r;
    }
    TempDir temp;
    if(!make_temp_dir(temp, r.error)) return r;
    const fs::path card = temp.path / "card";
    const fs::path state = temp.path / "state";
    if(!copy_card(o.card, card, r.error)) return r;
    if(!sim_state_dir_usable(state.string(), r.error)) return r;

    SimDeviceSettings device;
    device.card = card.string();
    device.state = state.string();
    if(o.hw_target >= 0) device.hw_target = uint8_t(o.hw_target);
    device.card_size = o.card_size;
    std::string log;
    device.log_sink = [&log](const uint8_t* data, size_t size) {
        log.append(reinterpret_cast<const char*>(data), size);
    };
    std::string kernel_report;
    device.kernel_report = [&kernel_report](const char* text) { kernel_report += text; };
    // The device's other parts as pendrix-sim has them by default: the battery, the
    // charger and the USB-C source, the panels (no pictures, no terminal view).
    const SimOptions defaults;
    SimPower power(defaults.battery, defaults.usb);
    SimDisplays displays;
    device.attach_models = [&power, &displays, &defaults](std::string& error) {
        power.attach();
        if(displays.attach(defaults, error)) return true;
        power.detach();
        return false;
    };
    device.detach_models = [&power, &displays](SimRunFigures& figures) {
        displays.finish(figures);
        power.detach();
    };
    SimDeviceRun run = sim_device_run(device);
    if(!run.started) {
        r.error = run.error;
        return r;
    }
    r.setup_ok = true;
    r.virtual_us = run.figures.virtual_us;

    const std::vector<std::string> lines = lines_of(log, "\r\n");
    r.findings = device_findings(lines);
    const SimRunRecord& record = run.record;
    switch(run.outcome.result) {
    case SimResult::Success:
        r.device_ok = true;
        r.summary = install_summary(run);
        break;
    case SimResult::Failure:
        r.status = record.status();
        break;
    case SimResult::Crash:
    case SimResult::Stalled:
    case SimResult::PowerCut:
    case SimResult::Running: {
        // No Fail screen: the device stays on the last status it showed.
        r.status = (record.status().empty() ? std::string("Starting") : record.status()) + "\n#[" +
                   std::to_string(record.stage()) + "-" + std::to_string(record.stage_percent()) + "]";
        r.findings += run.outcome.result == SimResult::Stalled
                          ? (run.run_limit_reached ? "the device did not finish within " + seconds(run.figures.virtual_us)
                                                   : std::string("the device stalled"))
                          : std::string("the firmware halted");
        r.findings += "; the end of its log:\n";
        size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
        for(size_t i = first; i < lines.size(); i++) r.findings += "  " + plain_log_line(lines[i]) + "\n";
        r.findings += kernel_report;
        break;
    }
    }

    const std::string stage_path = stage_path_from_log(lines);
    r.index_ok = stage_path.empty() || verify_stage_index(o.card, stage_path, r.findings);
    r.ok = r.device_ok && r.index_ok;
    r.wall_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - wall_start)
                             .count());
    return r;
}

} // namespace pack
