/*
 * Puts a package folder onto a card directory and points the device at it. install_prepare reads
 * the package manifest and takes its update_name, which must be a valid FAT folder name. It also
 * turns an optional session word list into JSON through session_json. pack_install then copies the
 * package's regular files into a hidden temporary folder under ext/update and swaps it in for any
 * earlier install by renaming. Last, it writes the pointer file and, when a list was given, the
 * session file, each through replace_file. card_lookup separately resolves a card path inside the
 * directory, ignoring letter case.
 */
#include "pack_install.h"

#include <cjson/cJSON.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "pack_build.h"
#include "pack_format.h"

namespace fs = std::filesystem;

namespace pack {

std::string card_lookup(const std::string& card, const std::string& card_path) {
    // Only paths under /ext/ or /bkp/ resolve, so substr(1, 3) yields "ext" or "bkp": the
    // partition whose canonical path bounds every symlink target below.
    if(card_path.rfind("/ext/", 0) != 0 && card_path.rfind("/bkp/", 0) != 0) return "";
    std::error_code root_ec;
    const fs::path partition = fs::canonical(fs::path(card) / card_path.substr(1, 3), root_ec);
    if(root_ec) return "";
    fs::path cur = card;
    size_t pos = 1;
    // Walks one component at a time. "/ext/Update//a" gives "ext", "Update", "" and "a", and the
    // empty one is skipped. The loop ends when pos passes size(), one past the last separator.
    while(pos <= card_path.size()) {
        size_t next = card_path.find('/', pos);
        if(next == std::string::npos) next = card_path.size();
        std::string comp = card_path.substr(pos, next - pos);
        pos = next + 1;
        if(comp.empty() || comp == ".") continue;
        // ".." is refused rather than resolved, so a path cannot climb out by name.
        if(comp == "..") return "";
        std::error_code ec;
        fs::path found = cur / comp; // the name as given, else one that differs in case
        // symlink_status counts a dangling link as existing, so it is not replaced by a
        // case-insensitive match. Instead it fails at canonical below.
        if(!fs::exists(fs::symlink_status(found, ec))) {
            found.clear();
            // The first entry matching without regard to case wins, so directory order decides
            // between names that differ only in case. An iteration error leaves found empty and
            // the lookup fails.
            for(fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec)) {
                if(strcasecmp(it->path().filename().c_str(), comp.c_str()) == 0) {
                    found = it->path();
                    break;
                }
            }
        }
        if(found.empty()) return "";
        if(fs::is_symlink(fs::symlink_status(found, ec))) {
            // Followed only where it stays inside its partition, as the card does.
            fs::path target = fs::canonical(found, ec);
            if(ec) return "";
            fs::path rel = target.lexically_relative(partition);
            // A relative path starting with ".." means the target escaped the partition. An empty
            // one means no relative path exists. A target equal to the partition gives "." and is
            // allowed.
            if(rel.empty() || *rel.begin() == "..") return "";
            // Later components are looked up under the resolved target, not under the link.
            found = target;
        }
        cur = found;
    }
    return cur.string();
}

bool session_json(const std::string& list, std::string& json, std::string& error) {
    bool firmware = false, radio = false, coproc = false, resources = false;
    std::stringstream words(list);
    std::string w;
    // Words must match exactly, so spaces or capitals are rejected. An empty word from
    // "firmware,,radio" is ignored like "none". "none" clears nothing: "all,none" still sets every
    // flag.
    while(std::getline(words, w, ',')) {
        if(w == "firmware") firmware = true;
        else if(w == "radio") radio = true;
        else if(w == "coproc") coproc = true;
        else if(w == "resources") resources = true;
        else if(w == "all") firmware = radio = coproc = resources = true;
        else if(w == "none" || w.empty()) {
        } else {
            error = "unknown session group \"" + w + "\" (firmware, radio, coproc, resources, all, none)";
            return false;
        }
    }
    // "coproc" sets do_update_917_firmware and "radio" sets do_update_917_radio_stack. For
    // example, "radio,coproc" gives false, true, true, false in the key order written.
    json = std::string("{\n") + "\t\"do_update_u5_firmware\":\t" + (firmware ? "true" : "false") + ",\n" +
           "\t\"do_update_917_firmware\":\t" + (coproc ? "true" : "false") + ",\n" +
           "\t\"do_update_917_radio_stack\":\t" + (radio ? "true" : "false") + ",\n" +
           "\t\"do_update_resources\":\t" + (resources ? "true" : "false") + "\n}";
    return true;
}

namespace {

// Replaces `dest` by writing `data` beside it and renaming.
bool replace_file(const fs::path& dest, const std::string& data, std::string& error) {
    // The temporary name carries the process id and sits in dest's directory, so the rename stays
    // on one filesystem and replaces dest in one step.
    fs::path tmp = dest.parent_path() / (dest.filename().string() + ".tmp-" + std::to_string(getpid()));
    if(!write_file(tmp.string(), data)) {
        error = "cannot write " + tmp.string();
        return false;
    }
    std::error_code ec;
    fs::rename(tmp, dest, ec);
    if(ec) {
        // Removing the temporary on failure leaves no stray file beside dest.
        fs::remove(tmp, ec);
        error = "cannot write " + dest.string();
        return false;
    }
    return true;
}

} // namespace

bool install_prepare(const InstallOptions& o, std::string& name, std::string& session, std::string& error) {
    fs::path pkg = o.package;
    std::vector<uint8_t> manifest;
    // An empty package is refused here, because "" / kManifestName would read a manifest from the
    // current directory.
    if(o.package.empty() || !read_file((pkg / kManifestName).string(), manifest)) {
        error = "no package manifest " + (pkg / kManifestName).string();
        return false;
    }
    // session is left empty when no list is given, and pack_install reads that as "write no
    // session file".
    if(!o.session.empty() && !session_json(o.session, session, error)) return false;

    // cJSON_Parse needs NUL-terminated text, and the bytes read carry no terminator.
    manifest.push_back(0);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(
        cJSON_Parse(reinterpret_cast<const char*>(manifest.data())), cJSON_Delete);
    // A failed parse gives a null json and so a null name_item, which cJSON_IsString rejects.
    const cJSON* name_item = json ? cJSON_GetObjectItemCaseSensitive(json.get(), "update_name") : nullptr;
    if(!cJSON_IsString(name_item)) {
        error = (pkg / kManifestName).string() + " is not a package manifest with an update_name";
        return false;
    }
    name = name_item->valuestring;
    std::string why;
    // The name becomes a folder under /ext/update, so it must pass the same FAT rules as resource
    // names.
    if(!fat_name_ok(name, why)) {
        error = "update_name \"" + name + "\" cannot be a folder name on the card: " + why;
        return false;
    }
    return true;
}

bool pack_install(const InstallOptions& o, std::string& report, std::string& error) {
    std::error_code ec;
    // Only the card itself must already exist. The update and bkp folders under it are created as
    // needed.
    if(o.card.empty() || !fs::is_directory(o.card, ec)) {
        error = "card directory " + o.card + " does not exist";
        return false;
    }
    fs::path pkg = o.package;
    std::string name, session;
    if(!install_prepare(o, name, session, error)) return false;

    fs::path ext = fs::path(o.card) / "ext";
    fs::create_directories(ext / "update", ec);
    fs::create_directories(fs::path(o.card) / "bkp", ec);
    if(ec) {
        error = "cannot create the update folder on " + o.card + ": " + ec.message();
        return false;
    }
    fs::path dest = ext / "update" / name;
    // The leading dot hides the half-copied folder. remove_all clears a leftover from an earlier
    // run that had the same process id.
    fs::path tmp = ext / "update" / ("." + name + ".tmp-" + std::to_string(getpid()));
    fs::remove_all(tmp, ec);
    fs::create_directory(tmp, ec);
    size_t copied = 0;
    for(fs::directory_iterator it(pkg, ec), end; !ec && it != end; it.increment(ec)) {
        // Only regular files are copied, so subfolders are skipped. copied counts files for the
        // report.
        if(!it->is_regular_file()) continue;
        fs::copy_file(it->path(), tmp / it->path().filename(), ec);
        if(ec) break;
        copied++;
    }
    if(ec) {
        error = "cannot copy the package to the card: " + ec.message();
        fs::remove_all(tmp, ec);
        return false;
    }
    fs::path old = ext / "update" / ("." + name + ".old-" + std::to_string(getpid()));
    // The earlier install is moved aside before the new one takes its name. On failure the
    // temporary is removed and the old folder renamed back.
    bool had_old = fs::exists(dest, ec);
    if(had_old) fs::rename(dest, old, ec);
    fs::rename(tmp, dest, ec);
    if(ec) {
        error = "cannot move the package into " + dest.string() + ": " + ec.message();
        fs::remove_all(tmp, ec);
        if(had_old) fs::rename(old, dest, ec);
        return false;
    }
    // The old folder is deleted only once the new one is in place.
    if(had_old) fs::remove_all(old, ec);

    // The pointer file holds the manifest's card path and no line end.
    std::string pointer = "/ext/update/" + name + "/" + kManifestName;
    // Written after the package is in place, so the pointer does not name a missing folder. A name
    // "v2" gives "/ext/update/v2/" followed by kManifestName.
    if(!replace_file(ext / kPointerFile, pointer, error)) return false;
    report = "installed " + std::to_string(copied) + " files in /ext/update/" + name + "\npointer: " + pointer + "\n";
    if(!session.empty()) {
        if(!replace_file(ext / kSessionFile, session, error)) return false;
        report += "session: " + o.session + "\n";
    } else if(fs::exists(ext / kSessionFile, ec)) {
        report += "note: the card's existing session file /ext/" + std::string(kSessionFile) + " stays and applies\n";
    }
    return true;
}

} // namespace pack
