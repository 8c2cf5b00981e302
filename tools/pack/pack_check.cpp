#include "pack_check.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "pack_build.h"
#include "pack_compress.h"
#include "pack_format.h"
#include "pack_install.h"

#ifndef PENDRIX_HW_TARGET
#define PENDRIX_HW_TARGET 7
#endif

namespace fs = std::filesystem;

namespace pack {

namespace {

struct ErrorRow {
    unsigned stage, min, max;
    const char* text;
};

constexpr ErrorRow kErrorTable[] = {
    {1, 0, 13, "Wrong Updater HW"},
    {1, 14, 20, "Manifest pointer error"},
    {1, 21, 30, "Manifest load error"},
    {1, 31, 40, "Wrong package version"},
    {1, 41, 50, "HW Target mismatch"},
    {1, 51, 60, "No DFU file"},
    {1, 61, 80, "No Radio file"},
    {7, 0, 100, "917 FW write: error"},
    {8, 0, 10, "917 FW write: error"},
    {5, 11, 100, "Stack install: wait failed"},
    {6, 0, 10, "Failed to start C2"},
    {2, 0, 1, "Failed to open DFU file"},
    {2, 1, 97, "DFU file read error"},
    {2, 98, 100, "DFU file CRC mismatch"},
    {3, 0, 100, "Flash write error"},
    {4, 0, 100, "Flash compare error"},
    {9, 0, 100, "SD I/O error"},
    {10, 0, 100, "SD I/O error"},
    {11, 0, 100, "SD I/O error"},
};

// The stage-1 percentages at which the updater's worker reports each failed check.
struct Stage1Checkpoints {
    unsigned hw = 13;
    unsigned pointer = 14;
    unsigned manifest_open = 20;
    unsigned manifest_parse = 21;
    unsigned stage_missing = 24;
    unsigned stage_crc = 27;
    unsigned resources = 30;
    unsigned version = 40;
    unsigned target = 50;
    unsigned dfu = 60;
    unsigned coproc = 70;
    unsigned radio = 80;
};
constexpr Stage1Checkpoints kStage1;

CheckResult fail(unsigned stage, unsigned percent, const std::string& detail) {
    CheckResult r;
    r.status = std::string(device_error_text(stage, percent)) + "\n#[" + std::to_string(stage) + "-" +
               std::to_string(percent) + "]";
    r.detail = detail;
    return r;
}

const cJSON* item_ci(const cJSON* object, const char* key) {
    // First member whose name matches without regard to ASCII letter case.
    for(const cJSON* m = object ? object->child : nullptr; m; m = m->next) {
        if(m->string && strcasecmp(m->string, key) == 0) return m;
    }
    return nullptr;
}

std::string json_string(const cJSON* object, const char* key) {
    const cJSON* m = item_ci(object, key);
    return cJSON_IsString(m) ? std::string(m->valuestring) : std::string();
}

// "a/b" joined as the updater's path_append does: one "/" between, the appended
// part's surrounding blanks and slashes removed.
std::string path_append(const std::string& dir, std::string rel) {
    size_t b = rel.find_first_not_of(" \t/");
    size_t e = rel.find_last_not_of(" \t/");
    rel = b == std::string::npos ? "" : rel.substr(b, e - b + 1);
    return dir + "/" + rel;
}

// Percentage the CRC pass leaves behind: it reports after every read that ends on
// a multiple of 512 bytes.
unsigned crc_pass_percent(uint64_t size) {
    if(size < 512) return 0;
    return unsigned((size / 512 * 512) * 100 / size);
}

} // namespace

const char* device_error_text(unsigned stage, unsigned percent) {
    for(const auto& row : kErrorTable) {
        if(row.stage == stage && percent >= row.min && percent <= row.max) return row.text;
    }
    return "Unknown error";
}

std::string card_lookup(const std::string& card, const std::string& card_path) {
    if(card_path.rfind("/ext/", 0) != 0 && card_path.rfind("/bkp/", 0) != 0) return "";
    fs::path cur = card;
    size_t pos = 1;
    while(pos <= card_path.size()) {
        size_t next = card_path.find('/', pos);
        if(next == std::string::npos) next = card_path.size();
        std::string comp = card_path.substr(pos, next - pos);
        pos = next + 1;
        if(comp.empty() || comp == ".") continue;
        if(comp == "..") return "";
        std::error_code ec;
        fs::path found;
        for(fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec)) {
            if(strcasecmp(it->path().filename().c_str(), comp.c_str()) == 0) {
                found = it->path();
                break;
            }
        }
        if(found.empty() || fs::is_symlink(fs::symlink_status(found, ec))) return "";
        cur = found;
    }
    return cur.string();
}

CheckResult pack_check(const CheckOptions& o) {
    std::error_code ec;
    const unsigned build_target = PENDRIX_HW_TARGET;
    const unsigned device_target = o.hw_target >= 0 ? unsigned(o.hw_target) : build_target;

    // Stage 1: hardware, pointer, session, manifest, groups, files.
    if(device_target != build_target) {
        return fail(1, kStage1.hw, "the device's hardware target " + std::to_string(device_target) +
                                       " is not the updater's " + std::to_string(build_target));
    }
    std::string pointer_path = card_lookup(o.card, std::string("/ext/") + kPointerFile);
    std::vector<uint8_t> pointer;
    if(pointer_path.empty() || !read_file(pointer_path, pointer) || pointer.empty()) {
        return fail(1, kStage1.pointer, "no pointer file /ext/.sys_update.txt, or it is empty");
    }
    if(pointer.size() > 255) pointer.resize(255);
    std::string manifest_path(pointer.begin(), pointer.end());
    manifest_path = manifest_path.substr(0, strnlen(manifest_path.c_str(), manifest_path.size()));

    bool do_firmware = true, do_coproc = true, do_radio = true, do_resources = true;
    std::string session_path = card_lookup(o.card, std::string("/ext/") + kSessionFile);
    std::vector<uint8_t> session;
    if(!session_path.empty() && read_file(session_path, session)) {
        session.push_back(0);
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> s(
            cJSON_Parse(reinterpret_cast<const char*>(session.data())), cJSON_Delete);
        auto flag = [&](const char* key, bool& value) {
            const cJSON* m = s ? cJSON_GetObjectItemCaseSensitive(s.get(), key) : nullptr;
            value = cJSON_IsBool(m) ? cJSON_IsTrue(m) : true;
        };
        flag("do_update_u5_firmware", do_firmware);
        flag("do_update_917_firmware", do_coproc);
        flag("do_update_917_radio_stack", do_radio);
        flag("do_update_resources", do_resources);
    }

    std::string manifest_host = card_lookup(o.card, manifest_path);
    std::vector<uint8_t> manifest;
    if(manifest_host.empty() || !fs::is_regular_file(manifest_host, ec) || !read_file(manifest_host, manifest)) {
        return fail(1, kStage1.manifest_open, "the pointer file names \"" + manifest_path + "\", which is not on the card");
    }
    manifest.push_back(0);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(
        manifest.size() > 1 ? cJSON_Parse(reinterpret_cast<const char*>(manifest.data())) : nullptr, cJSON_Delete);
    if(!json) return fail(1, kStage1.manifest_parse, "the manifest " + manifest_path + " is not JSON");

    const cJSON* version = item_ci(json.get(), "version");
    uint32_t v = cJSON_IsNumber(version) ? uint32_t(version->valuedouble) : 0;
    if(v != 1) return fail(1, kStage1.version, "manifest version " + std::to_string(v) + ", the updater reads 1");
    const cJSON* target = item_ci(json.get(), "target");
    unsigned t = cJSON_IsNumber(target) ? unsigned(target->valueint) & 0xFF : 0;
    if(t != device_target) {
        return fail(1, kStage1.target, "package for target " + std::to_string(t) + ", device is " +
                                           std::to_string(device_target));
    }
    std::string dir = manifest_path.substr(0, manifest_path.rfind('/'));
    auto path_of = [&](const char* key) {
        std::string rel = json_string(json.get(), key);
        return rel.empty() ? rel : path_append(dir, rel);
    };
    std::string stage = path_of("updater_stage");
    std::string stage_host = stage.empty() ? "" : card_lookup(o.card, stage);
    std::vector<uint8_t> stage_data;
    if(stage_host.empty() || !read_file(stage_host, stage_data)) {
        return fail(1, kStage1.stage_missing, "the stage file " + (stage.empty() ? "(none)" : stage) + " is missing");
    }
    const cJSON* crc_item = item_ci(json.get(), "updater_stage_crc32");
    uint32_t expected = cJSON_IsNumber(crc_item) ? uint32_t(crc_item->valuedouble) : 0;
    if(crc32_of(stage_data) != expected) {
        return fail(1, kStage1.stage_crc, "stage file CRC-32 " + hex32(crc32_of(stage_data)) + ", manifest says " +
                                              hex32(expected));
    }

    std::string dfu = do_firmware ? path_of("updater_dfu") : "";
    std::string coproc = do_coproc ? path_of("updater_sil_fw") : "";
    std::string radio = do_radio ? path_of("updater_sil_radio_fw") : "";
    std::string resources = do_resources ? path_of("updater_resources") : "";
    std::string dfu_host = dfu.empty() ? "" : card_lookup(o.card, dfu);
    std::string coproc_host = coproc.empty() ? "" : card_lookup(o.card, coproc);
    std::string radio_host = radio.empty() ? "" : card_lookup(o.card, radio);
    std::string resources_host = resources.empty() ? "" : card_lookup(o.card, resources);
    if(!dfu.empty() && dfu_host.empty()) return fail(1, kStage1.dfu, "DFU file " + dfu + " is missing");
    if(!coproc.empty() && coproc_host.empty()) return fail(1, kStage1.coproc, "co-processor firmware " + coproc + " is missing");
    if(!radio.empty() && radio_host.empty()) return fail(1, kStage1.radio, "radio-stack image " + radio + " is missing");
    if(!resources.empty() && resources_host.empty()) {
        return fail(1, kStage1.resources, "resource archive " + resources + " is missing");
    }

    CheckResult r;
    r.summary = "package \"" + json_string(json.get(), "update_name") + "\" for target " + std::to_string(t) + "\n";

    // Stages 2-4: the DFU image.
    if(!dfu.empty()) {
        std::vector<uint8_t> file;
        if(!read_file(dfu_host, file)) return fail(2, 0, "cannot read " + dfu);
        unsigned p = crc_pass_percent(file.size());
        DfuInfo info = dfu_inspect(file);
        if(!info.crc_ok) return fail(2, p, "the DFU file's suffix CRC does not match its content");
        if(!info.headers_ok) return fail(2, p, "DFU file: " + info.header_problem);
        for(const auto& e : info.elements) {
            if(e.address % kFlashPageSize != 0) {
                return fail(3, 0, "DFU element at 0x" + hex32(e.address) + " is not on a page boundary");
            }
            bool inside = e.address >= kFlashBase && uint64_t(e.address) + e.size <= uint64_t(kFlashBase) + kFlashSize;
            if(!inside) {
                r.warnings += "DFU element at 0x" + hex32(e.address) + " lies outside the flash and will be skipped\n";
                continue;
            }
            uint64_t avail = e.offset <= file.size() ? file.size() - e.offset : 0;
            if(avail < e.size) {
                uint64_t done = avail / kFlashPageSize * kFlashPageSize;
                return fail(3, unsigned(done * 100 / e.size), "DFU element at 0x" + hex32(e.address) + " is cut short");
            }
            r.summary += "flash: " + std::to_string(e.size) + " bytes at 0x" + hex32(e.address) + " (" +
                         std::to_string((e.size + kFlashPageSize - 1) / kFlashPageSize) + " pages)\n";
        }
    }
    // Stages 5-8: the co-processor images go to its boot loader as they are.
    if(!radio.empty()) r.summary += "co-processor radio stack: " + std::to_string(fs::file_size(radio_host, ec)) + " bytes\n";
    if(!coproc.empty()) r.summary += "co-processor firmware: " + std::to_string(fs::file_size(coproc_host, ec)) + " bytes\n";

    // Stages 9-11: the resource archive (plain, gzip or heatshrink) must read through to
    // its end record; the updater refuses a damaged one before removing anything (#[9-1]).
    if(!resources.empty()) {
        std::vector<uint8_t> archive, tar;
        if(!read_file(resources_host, archive)) return fail(11, 0, "cannot read " + resources);
        std::vector<TarEntryInfo> entries;
        std::string why;
        bool good = archive_decompress(archive, tar, why) && tar_inspect(tar, entries, why);
        if(!good) return fail(9, 1, "resource archive: " + why);
        size_t files = 0, dirs = 0;
        for(const auto& e : entries) (e.type == '5' ? dirs : files)++;
        r.summary += "resources: " + std::to_string(files) + " files, " + std::to_string(dirs) + " folders\n";
    }
    r.ok = true;
    return r;
}

} // namespace pack
