/*
 * Turns the kernel's exit status and the updater's last stage into a result with a process exit
 * status, and counts what the run left on the card. Both counting entry points build two reader
 * callbacks and hand them to one shared counter: one reader reads any file, the other only files
 * this run wrote. The card is either a path resolved through pack::card_lookup or a card image
 * read through SimCardImageReader. The counter follows the card's pointer file to a manifest, then
 * to the compressed resource archive, and compares each regular tar member with the file of the
 * same name under /ext. The session-file checks only test whether the name exists.
 */
#include "sim_outcome.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "kernel/sim_kernel.h"
#include "sim_card_image.h"
#include "tools/pack/pack_compress.h"
#include "tools/pack/pack_format.h"
#include "tools/pack/pack_install.h"

// The order of the checks matters. A restart decides the outcome before the kernel status is
// looked at, so any restart is a success when the Completed stage was reached and a failure
// otherwise. Example: with no restart, failed true and kernel status 1, the result is Failure with
// exit status 1; the same with kernel status 2 falls through to Crash with exit status 3.
SimOutcome sim_outcome(int kernel_status, bool restarted, bool completed, bool failed) {
    if(restarted) return completed ? SimOutcome{SimResult::Success, 0} : SimOutcome{SimResult::Failure, 1};
    if(kernel_status == SIM_KERNEL_EXIT_CRASH) return {SimResult::Crash, 3};
    if(kernel_status == kSimPowerCutStatus) return {SimResult::PowerCut, kSimExitPowerCut};
    if(kernel_status == SIM_KERNEL_EXIT_DEADLOCK || kernel_status == SIM_KERNEL_EXIT_RUN_LIMIT) {
        return {SimResult::Stalled, 4};
    }
    // The Error stage alone does not make a failure; the kernel must also have ended with status
    // 1.
    if(failed && kernel_status == 1) return {SimResult::Failure, 1};
    // Any other end of the run came from somewhere the simulator does not know.
    return {SimResult::Crash, 3};
}

namespace {

// Reads a card file by its card path; false when it is missing or unreadable.
using CardRead = std::function<bool(const std::string& card_path, std::vector<uint8_t>& out)>;

// `read_member` reads a member's file only if this run wrote it.
uint64_t count_extracted(const CardRead& read, const CardRead& read_member) {
    std::vector<uint8_t> pointer, manifest, archive;
    // The chain returns 0 at the first missing link: no pointer file or an empty one, no manifest,
    // JSON that does not parse, a missing or empty updater_resources string, or an archive that
    // cannot be read.
    if(!read("/ext/.sys_update.txt", pointer) || pointer.empty()) return 0;
    // The pointer file's whole content, byte for byte, is taken as the manifest's card path.
    std::string manifest_path(pointer.begin(), pointer.end());
    if(!read(manifest_path, manifest)) return 0;
    // cJSON_Parse needs a NUL-terminated string, and the file's bytes carry none.
    manifest.push_back(0);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(reinterpret_cast<const char*>(manifest.data())),
                                                       cJSON_Delete);
    const cJSON* res = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "updater_resources") : nullptr;
    if(!cJSON_IsString(res) || !*res->valuestring) return 0;
    // The resource name is relative to the manifest's directory: for /ext/a/m.json and r.tar the
    // archive is /ext/a/r.tar. With no '/' in the path, rfind gives npos and substr keeps the
    // whole path.
    std::string dir = manifest_path.substr(0, manifest_path.rfind('/'));
    std::vector<uint8_t> stored;
    if(!read(dir + "/" + res->valuestring, stored)) return 0;
    std::string why;
    if(!pack::archive_decompress(stored, archive, why)) archive.clear(); // what a damaged one holds counts for nothing

    std::vector<pack::TarEntryInfo> entries;
    // The result of tar_inspect is not checked; each entry it listed is still bounded by the
    // archive size below.
    pack::tar_inspect(archive, entries, why);
    uint64_t count = 0;
    std::vector<uint8_t> content;
    for(const auto& e : entries) {
        // Only type '0' entries count, and an entry whose bytes from header_offset would run past
        // the end of the archive is skipped.
        if(e.type != '0' || e.header_offset + e.size > archive.size()) continue;
        // A member lives at /ext plus its tar name; a file this run did not write, or one of
        // another size, does not count.
        if(!read_member("/ext/" + e.name, content) || content.size() != e.size) continue;
        // An empty member counts on its matching size alone.
        if(e.size == 0 || std::memcmp(content.data(), archive.data() + e.header_offset, e.size) == 0) count++;
    }
    return count;
}

} // namespace

uint64_t sim_count_extracted_resources(const std::string& card, std::filesystem::file_time_type since) {
    // card_lookup gives an empty host path for a card path the card does not hold.
    const auto read = [&](const std::string& card_path, std::vector<uint8_t>& out) {
        const std::string host = pack::card_lookup(card, card_path);
        return !host.empty() && pack::read_file(host, out);
    };
    const auto read_fresh = [&](const std::string& card_path, std::vector<uint8_t>& out) {
        const std::string host = pack::card_lookup(card, card_path);
        if(host.empty()) return false;
        std::error_code ec;
        auto written = std::filesystem::last_write_time(host, ec);
        // A file counts as fresh when its host modification time is at or after `since`; if the
        // time cannot be read, the file is dropped.
        return !ec && written >= since && pack::read_file(host, out);
    };
    return count_extracted(read, read_fresh);
}

uint64_t sim_count_extracted_resources_image(const std::string& image,
                                            const std::function<bool(uint32_t sector)>& written) {
    SimCardImageReader reader(image);
    // An image that cannot be opened counts 0.
    if(!reader.ok()) return 0;
    const auto read = [&](const std::string& path, std::vector<uint8_t>& out) { return reader.read(path, out); };
    const auto read_written = [&](const std::string& path, std::vector<uint8_t>& out) {
        return reader.read_written(path, out, written);
    };
    return count_extracted(read, read_written);
}

bool sim_session_file_left_image(const std::string& image) {
    SimCardImageReader reader(image);
    return reader.exists("/ext/.update_session.json");
}

bool sim_session_file_left(const std::string& card) {
    // Any existing entry under that name counts, whatever it holds.
    return !pack::card_lookup(card, "/ext/.update_session.json").empty();
}
