#include "sim_outcome.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kernel/sim_kernel.h"
#include "tools/pack/pack_compress.h"
#include "tools/pack/pack_format.h"
#include "tools/pack/pack_install.h"

SimOutcome sim_outcome(int kernel_status, bool restarted, bool completed, bool failed) {
    if(restarted) return completed ? SimOutcome{SimResult::Success, 0} : SimOutcome{SimResult::Failure, 1};
    if(kernel_status == SIM_KERNEL_EXIT_CRASH) return {SimResult::Crash, 3};
    if(kernel_status == kSimPowerCutStatus) return {SimResult::PowerCut, kSimExitPowerCut};
    if(kernel_status == SIM_KERNEL_EXIT_DEADLOCK || kernel_status == SIM_KERNEL_EXIT_RUN_LIMIT) {
        return {SimResult::Stalled, 4};
    }
    if(failed && kernel_status == 1) return {SimResult::Failure, 1};
    // Any other end of the run came from somewhere the simulator does not know.
    return {SimResult::Crash, 3};
}

uint64_t sim_count_extracted_resources(const std::string& card, std::filesystem::file_time_type since) {
    std::vector<uint8_t> pointer, manifest, archive;
    std::string pointer_path = pack::card_lookup(card, "/ext/.sys_update.txt");
    if(pointer_path.empty() || !pack::read_file(pointer_path, pointer) || pointer.empty()) return 0;
    std::string manifest_path(pointer.begin(), pointer.end());
    std::string manifest_host = pack::card_lookup(card, manifest_path);
    if(manifest_host.empty() || !pack::read_file(manifest_host, manifest)) return 0;
    manifest.push_back(0);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(reinterpret_cast<const char*>(manifest.data())),
                                                       cJSON_Delete);
    const cJSON* res = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "updater_resources") : nullptr;
    if(!cJSON_IsString(res) || !*res->valuestring) return 0;
    std::string dir = manifest_path.substr(0, manifest_path.rfind('/'));
    std::string archive_host = pack::card_lookup(card, dir + "/" + res->valuestring);
    std::vector<uint8_t> stored;
    if(archive_host.empty() || !pack::read_file(archive_host, stored)) return 0;
    std::string why;
    if(!pack::archive_decompress(stored, archive, why)) archive.clear(); // what a damaged one holds counts for nothing

    std::vector<pack::TarEntryInfo> entries;
    pack::tar_inspect(archive, entries, why);
    uint64_t count = 0;
    std::vector<uint8_t> content;
    for(const auto& e : entries) {
        if(e.type != '0' || e.header_offset + e.size > archive.size()) continue;
        std::string host = pack::card_lookup(card, "/ext/" + e.name);
        if(host.empty()) continue;
        std::error_code ec;
        auto written = std::filesystem::last_write_time(host, ec);
        if(ec || written < since) continue;
        if(!pack::read_file(host, content) || content.size() != e.size) continue;
        if(e.size == 0 || std::memcmp(content.data(), archive.data() + e.header_offset, e.size) == 0) count++;
    }
    return count;
}

bool sim_session_file_left(const std::string& card) {
    return !pack::card_lookup(card, "/ext/.update_session.json").empty();
}
