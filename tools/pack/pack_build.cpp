/*
 * Turns build options into an update package directory. pack_build checks the options and reads
 * each input: a raw firmware binary is wrapped as a one-element DfuSe file, while a given DFU file
 * is inspected and its elements placed against the internal flash. A resource folder becomes an
 * archive with a generated Manifest and optional compression. The stage file is taken as given or
 * built as a text index of the other files, and its CRC-32 goes into a JSON manifest made with
 * cJSON. Everything is written into a temporary sibling directory that then replaces the output by
 * rename, with the previous output moved aside and restored if that rename fails.
 */
#include "pack_build.h"
#include "pack_compress.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "pack_format.h"
#include "resource_set.h"

namespace fs = std::filesystem;

namespace pack {

// Base 0: "0x08000000" is hex and "010" is octal 8. The first-character test is needed because
// strtoull skips leading spaces and takes a sign, so "+5", " 5" or "-0" would otherwise parse.
// errno catches values past unsigned long long, *end rejects trailing text, the limit rejects
// 4294967296, and value is written only on success.
bool parse_u32(const std::string& text, uint32_t& value) {
    if(text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if(errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    value = uint32_t(v);
    return true;
}

namespace {

// The start must be on a flash page and the whole image must lie inside the flash; the end is
// summed in 64 bits so a high address plus size cannot wrap back into range. With the 8192-byte
// page the pendrix-pack usage text gives, 0x08002000 passes the page test and 0x08001000 fails it.
bool check_element_placement(uint32_t address, uint64_t size, std::string& error) {
    if(address % kFlashPageSize != 0) {
        error = "address 0x" + hex32(address) + " is not on a " + std::to_string(kFlashPageSize) +
                "-byte flash page boundary";
        return false;
    }
    if(address < kFlashBase || uint64_t(address) + size > uint64_t(kFlashBase) + kFlashSize) {
        error = "image of " + std::to_string(size) + " bytes at 0x" + hex32(address) +
                " does not fit the internal flash 0x" + hex32(kFlashBase) + "-0x" + hex32(kFlashBase + kFlashSize);
        return false;
    }
    return true;
}

// Three separate messages: missing or not a regular file, unreadable, or empty; an empty input is
// refused.
bool read_input(const std::string& path, const char* what, std::vector<uint8_t>& data, std::string& error) {
    std::error_code ec;
    if(!fs::is_regular_file(path, ec)) {
        error = std::string(what) + " " + path + " does not exist or is not a file";
        return false;
    }
    if(!read_file(path, data)) {
        error = std::string("cannot read ") + what + " " + path;
        return false;
    }
    if(data.empty()) {
        error = std::string(what) + " " + path + " is empty";
        return false;
    }
    return true;
}

// The stage file the tool writes when none is given: a text index of the package,
// one line per file with its CRC-32 (see index_crc32) and size, so that the
// manifest's stage CRC also vouches for the rest of the package.
std::string stage_index(const BuildOptions& o, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
    // Called before the stage file and manifest join files, so the index lists only the firmware,
    // radio, co-processor and resource files, in that order. After the name and target lines, each
    // line is the hex32 of index_crc32, the decimal size and the package file name.
    std::string text = "Pendrix update package\nname: " + o.name + "\ntarget: " + std::to_string(o.target) + "\n";
    for(const auto& [name, data] : files) {
        text += hex32(index_crc32(data)) + " " + std::to_string(data.size()) + " " + name + "\n";
    }
    return text;
}

// Removes its directory on destruction unless keep is set, so every early return in pack_build
// after the temporary directory exists cleans it up.
struct TempDir {
    fs::path path;
    bool keep = false;
    ~TempDir() {
        if(!keep && !path.empty()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

} // namespace

// On any failure before the final renames, out itself is not touched; error holds one message for
// the first problem found.
bool pack_build(const BuildOptions& o, std::string& report, std::string& error) {
    if(o.out.empty()) {
        error = "--out DIR is required";
        return false;
    }
    ArchiveCompression compression = ArchiveCompression::None;
    // Compression, target and name are all checked before any input file is read.
    if(!parse_compression(o.compress, compression)) {
        error = "--compress takes none, gzip or heatshrink";
        return false;
    }
    if(o.target < 0 || o.target > 255) {
        error = "--target N is required (0 to 255)";
        return false;
    }
    std::string why;
    // NAME becomes a folder name on the card, so it must pass fat_name_ok; why carries the reason
    // for a refusal.
    if(!fat_name_ok(o.name, why)) {
        error = "--name \"" + o.name + "\" cannot be a folder name on the card: " + why;
        return false;
    }
    if(!o.firmware.empty() && !o.dfu.empty()) {
        error = "give either --firmware or --dfu, not both";
        return false;
    }

    // Pairs of package file name and bytes; this order is the order of the stage index lines and
    // of writing.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    std::string listing;

    if(!o.firmware.empty()) {
        std::vector<uint8_t> bin;
        if(!read_input(o.firmware, "firmware", bin, error)) return false;
        if(!check_element_placement(o.address, bin.size(), error)) return false;
        files.emplace_back(kDfuName, dfu_build({DfuElement{o.address, std::move(bin)}}));
        listing += "firmware: " + std::to_string(files.back().second.size()) + " bytes DfuSe at 0x" +
                   hex32(o.address) + "\n";
    } else if(!o.dfu.empty()) {
        std::vector<uint8_t> dfu;
        if(!read_input(o.dfu, "DFU file", dfu, error)) return false;
        DfuInfo info = dfu_inspect(dfu);
        // Checks run as CRC, headers, truncation, then each element's placement, and only the
        // first problem is reported; a passing file is kept byte for byte, not rebuilt.
        if(!info.crc_ok) {
            error = "DFU file " + o.dfu + ": suffix CRC does not match its content";
            return false;
        }
        if(!info.headers_ok) {
            error = "DFU file " + o.dfu + ": " + info.header_problem;
            return false;
        }
        if(info.truncated) {
            error = "DFU file " + o.dfu + ": a target or element runs past the end of the file";
            return false;
        }
        for(const auto& e : info.elements) {
            if(!check_element_placement(e.address, e.size, error)) {
                // Prefixes check_element_placement's message so it names the DFU file and reads as
                // "element address ..." or "element image ...".
                error = "DFU file " + o.dfu + ": element " + error;
                return false;
            }
        }
        files.emplace_back(kDfuName, std::move(dfu));
        listing += "firmware: DfuSe file with " + std::to_string(info.elements.size()) + " element(s)\n";
    }
    if(!o.radio.empty()) {
        std::vector<uint8_t> data;
        if(!read_input(o.radio, "radio-stack image", data, error)) return false;
        files.emplace_back(kRadioName, std::move(data));
        listing += "radio stack: " + std::to_string(files.back().second.size()) + " bytes\n";
    }
    if(!o.coproc_fw.empty()) {
        std::vector<uint8_t> data;
        if(!read_input(o.coproc_fw, "co-processor firmware", data, error)) return false;
        files.emplace_back(kCoprocName, std::move(data));
        listing += "co-processor firmware: " + std::to_string(files.back().second.size()) + " bytes\n";
    }
    if(!o.resources.empty()) {
        ResourceSet set;
        if(!resource_set_scan(o.resources, set, error)) return false;
        // The Manifest lies at the archive root with set version "1" and the build timestamp,
        // which resource_archive_build also receives, cut to 32 bits.
        std::string manifest = resource_manifest_text(set, "1", o.timestamp);
        std::vector<uint8_t> archive;
        if(!resource_archive_build(set, manifest, uint32_t(o.timestamp), archive, error)) return false;
        size_t n_files = 0, n_dirs = 0;
        // Counts entries by kind for the report only.
        for(const auto& e : set.entries) (e.is_directory ? n_dirs : n_files)++;
        files.emplace_back(resources_file_name(compression), archive_compress(compression, archive));
        listing += "resources: " + std::to_string(n_files) + " files in " + std::to_string(n_dirs) +
                   " folders, archive " + std::to_string(files.back().second.size()) + " bytes\n";
    }

    std::vector<uint8_t> stage;
    if(!o.stage.empty()) {
        std::error_code ec;
        if(!fs::is_regular_file(o.stage, ec) || !read_file(o.stage, stage)) {
            error = "stage file " + o.stage + " does not exist or cannot be read";
            return false;
        }
    } else {
        std::string text = stage_index(o, files);
        stage.assign(text.begin(), text.end());
    }
    // The CRC covers the stage bytes exactly as they will be written into the package.
    uint32_t stage_crc = crc32_of(stage);

    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_CreateObject(), cJSON_Delete);
    // Returns the name only if that file was added, so the JSON always has every key, with an
    // empty string for parts not in the package.
    auto path_of = [&](const char* name) {
        for(const auto& f : files) {
            if(f.first == name) return std::string(name);
        }
        return std::string();
    };
    cJSON_AddNumberToObject(json.get(), "version", 1);
    cJSON_AddNumberToObject(json.get(), "target", o.target);
    cJSON_AddStringToObject(json.get(), "update_name", o.name.c_str());
    cJSON_AddStringToObject(json.get(), "updater_stage", kStageName);
    // cJSON keeps numbers as double, which holds any 32-bit CRC exactly.
    cJSON_AddNumberToObject(json.get(), "updater_stage_crc32", double(stage_crc));
    cJSON_AddStringToObject(json.get(), "updater_dfu", path_of(kDfuName).c_str());
    cJSON_AddStringToObject(json.get(), "updater_sil_radio_fw", path_of(kRadioName).c_str());
    cJSON_AddStringToObject(json.get(), "updater_sil_fw", path_of(kCoprocName).c_str());
    // Looked up by the same compression-dependent name used when the archive was added.
    cJSON_AddStringToObject(json.get(), "updater_resources", path_of(resources_file_name(compression)).c_str());
    // cJSON_Print allocates the text; it is copied with a trailing newline added, then released
    // with cJSON_free.
    char* printed = cJSON_Print(json.get());
    std::string manifest_text = std::string(printed) + "\n";
    cJSON_free(printed);

    // Everything goes into a temporary directory beside the destination first.
    fs::path out = fs::absolute(o.out).lexically_normal();
    // A trailing slash leaves an empty filename after normalising, as in /a/pkg/; its parent
    // /a/pkg is the path the temporary and old names are built from.
    if(out.filename().empty()) out = out.parent_path();
    std::error_code ec;
    // An existing output is replaced only when it is an empty directory or already holds a package
    // manifest; anything else is refused.
    if(fs::exists(out, ec)) {
        bool empty = fs::is_directory(out, ec) && fs::is_empty(out, ec);
        if(!empty && !fs::exists(out / kManifestName, ec)) {
            error = "output " + out.string() + " exists and is not an update package; not replacing it";
            return false;
        }
    }
    fs::create_directories(out.parent_path(), ec);
    TempDir tmp;
    // The name .NAME.tmp-PID sits in the same parent so the final rename stays on one filesystem,
    // and the process id keeps separate processes apart; a leftover with the same id is cleared
    // first.
    tmp.path = out.parent_path() / (std::string(".") + out.filename().string() + ".tmp-" + std::to_string(getpid()));
    fs::remove_all(tmp.path, ec);
    if(!fs::create_directory(tmp.path, ec)) {
        error = "cannot create " + tmp.path.string() + ": " + ec.message();
        return false;
    }
    // Stage and manifest are added only now, after stage_index ran, so the index never lists them.
    files.emplace_back(kStageName, std::move(stage));
    files.emplace_back(kManifestName, std::vector<uint8_t>(manifest_text.begin(), manifest_text.end()));
    for(const auto& [name, data] : files) {
        if(!write_file((tmp.path / name).string(), data)) {
            error = "cannot write " + (tmp.path / name).string();
            return false;
        }
    }
    // The old package moves aside under .NAME.old-PID, the new one moves in, and if that fails the
    // old one is moved back.
    fs::path old = out.parent_path() / ("." + out.filename().string() + ".old-" + std::to_string(getpid()));
    bool had_old = fs::exists(out, ec);
    if(had_old) {
        fs::rename(out, old, ec);
        if(ec) {
            error = "cannot move the previous " + out.string() + " aside: " + ec.message();
            return false;
        }
    }
    fs::rename(tmp.path, out, ec);
    if(ec) {
        error = "cannot move the package into " + out.string() + ": " + ec.message();
        if(had_old) fs::rename(old, out, ec);
        return false;
    }
    // keep stops TempDir's destructor from acting once tmp.path has been renamed to out.
    tmp.keep = true;
    // The previous package is deleted only after the new one is in place.
    if(had_old) fs::remove_all(old, ec);

    report = "package \"" + o.name + "\" for target " + std::to_string(o.target) + " in " + out.string() + "\n" +
             listing + "stage file CRC-32: " + hex32(stage_crc) + "\n";
    return true;
}

} // namespace pack
