#include "card/card_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kMaxNameLength = 255;

char fold(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

std::string folded(const std::string& name) {
    std::string out = name;
    for(char& c : out) c = fold(c);
    return out;
}

// The names of one host directory by their folded form, so that a name given in
// another case (or one that is missing) costs a hash look-up instead of a scan of the
// directory: without it every new file of a big folder scanned the whole folder.
// The index is kept up to date by this back-end's own changes (card_path_note_*) and
// rebuilt when the directory changed some other way (its identity or modification
// time differs from what was seen last).
struct DirIndex {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    bool case_twins = false; // two host names differ only in case
    std::unordered_map<std::string, std::string> names; // folded -> as stored
};

std::unordered_map<std::string, DirIndex>& indexes() {
    static std::unordered_map<std::string, DirIndex> all;
    return all;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The index of dir, current with the directory; null when dir cannot be read.
// `known` is the directory's stat when the caller has just taken it.
DirIndex* dir_index(const std::string& dir, const struct stat* known) {
    struct stat st;
    if(known) {
        st = *known;
    } else if(stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        indexes().erase(dir);
        return nullptr;
    }
    auto found = indexes().find(dir);
    if(found != indexes().end() && found->second.device == st.st_dev && found->second.inode == st.st_ino &&
       same_time(found->second.modified, st.st_mtim)) {
        return &found->second;
    }
    DIR* handle = opendir(dir.c_str());
    if(!handle) {
        indexes().erase(dir);
        return nullptr;
    }
    DirIndex index;
    index.device = st.st_dev;
    index.inode = st.st_ino;
    index.modified = st.st_mtim;
    while(struct dirent* entry = readdir(handle)) {
        if(!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        // Two host names that differ only in case: the first one listed stands for both.
        if(!index.names.emplace(folded(entry->d_name), entry->d_name).second) index.case_twins = true;
    }
    closedir(handle);
    return &(indexes()[dir] = std::move(index));
}

// After a change of dir made here: the index takes the change and the directory's new
// modification time, so it stays valid.
void note_change(const std::string& path, bool added) {
    size_t slash = path.rfind('/');
    if(slash == std::string::npos) return;
    const std::string dir = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if(!added) indexes().erase(path); // a removed folder's own index goes with it
    auto found = indexes().find(dir);
    if(found == indexes().end()) return;
    struct stat st;
    if(stat(dir.c_str(), &st) != 0) {
        indexes().erase(found);
        return;
    }
    DirIndex& index = found->second;
    if(added) {
        index.names.emplace(folded(name), name);
    } else {
        auto entry = index.names.find(folded(name));
        if(index.case_twins) {
            indexes().erase(found); // its twin may stand for the name now: list anew
            return;
        }
        if(entry != index.names.end() && entry->second == name) index.names.erase(entry);
    }
    index.modified = st.st_mtim;
}

// Finds the entry of dir whose name equals name ignoring case; an exact match wins.
// `st` holds the entry's lstat when `have_st` comes back true; `dir_st` is dir's stat
// when the caller has just taken it (else null).
bool find_entry(const std::string& dir, const struct stat* dir_st, const std::string& name, std::string& actual,
                struct stat& st, bool& have_st) {
    have_st = lstat((dir + "/" + name).c_str(), &st) == 0;
    if(have_st) {
        actual = name;
        return true;
    }
    DirIndex* index = dir_index(dir, dir_st);
    if(!index) return false;
    auto found = index->names.find(folded(name));
    if(found == index->names.end()) return false;
    actual = found->second;
    return true;
}

// A folder resolved before: its host path (links resolved) and the directory it was.
struct ResolvedFolder {
    std::string host;
    dev_t device = 0;
    ino_t inode = 0;
};

std::unordered_map<std::string, ResolvedFolder>& resolved_folders() {
    static std::unordered_map<std::string, ResolvedFolder> all;
    return all;
}

} // namespace

void card_path_note_folder_changed() {
    resolved_folders().clear();
}

void card_path_note_created(const std::string& host_path) {
    note_change(host_path, true);
}

void card_path_note_removed(const std::string& host_path) {
    note_change(host_path, false);
}

void card_path_forget_indexes() {
    indexes().clear();
    resolved_folders().clear();
}

bool card_path_names_equal(const std::string& a, const std::string& b) {
    if(a.size() != b.size()) return false;
    for(size_t i = 0; i < a.size(); i++) {
        if(fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool card_path_name_is_valid(const std::string& name) {
    if(name.empty() || name.size() > kMaxNameLength) return false;
    for(unsigned char c : name) {
        if(c < 0x20 || c == 0x7F) return false;
        if(strchr("\\:*?\"<>|", c)) return false;
    }
    return true;
}

bool card_path_is_inside(const std::string& partition_root, const std::string& path) {
    if(path == partition_root) return true;
    return path.size() > partition_root.size() && path.compare(0, partition_root.size(), partition_root) == 0 &&
           path[partition_root.size()] == '/';
}

CardResult card_path_resolve(const std::string& partition_root, const char* backend_path, CardPath& out) {
    out = CardPath{};
    // Skip the drive prefix ("1:").
    const char* cursor = backend_path;
    const char* colon = strchr(backend_path, ':');
    if(colon) cursor = colon + 1;

    std::vector<std::string> components;
    while(*cursor) {
        while(*cursor == '/') cursor++;
        if(!*cursor) break;
        const char* end = strchr(cursor, '/');
        std::string name = end ? std::string(cursor, size_t(end - cursor)) : std::string(cursor);
        cursor = end ? end : cursor + strlen(cursor);
        if(name == ".") continue;
        if(name == "..") {
            // Climbing above the partition root would leave the partition.
            if(components.empty()) return CardDenied;
            components.pop_back();
            continue;
        }
        // FAT drops trailing dots and spaces: "Manifest." names "Manifest".
        while(!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
        if(!card_path_name_is_valid(name)) return CardInvalidName;
        components.push_back(name);
    }

    std::string current = partition_root;
    if(components.empty()) {
        out.host = current;
        out.exists = true;
        out.is_dir = true;
        out.is_root = true;
        return CardOk;
    }

    // The folder that holds the last component, when it was resolved before and is
    // still the same directory.
    size_t first = 0;
    std::string folder_key;
    struct stat folder_st;
    bool have_folder_st = false;
    if(components.size() > 1) {
        folder_key = partition_root;
        for(size_t i = 0; i + 1 < components.size(); i++) {
            folder_key += '/';
            folder_key += components[i];
        }
        auto known = resolved_folders().find(folder_key);
        if(known != resolved_folders().end()) {
            struct stat st;
            if(lstat(known->second.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
               st.st_dev == known->second.device && st.st_ino == known->second.inode) {
                current = known->second.host;
                first = components.size() - 1;
                folder_st = st;
                have_folder_st = true;
            } else {
                resolved_folders().erase(known);
            }
        }
    }

    for(size_t i = first; i < components.size(); i++) {
        bool last = i + 1 == components.size();
        std::string actual;
        struct stat st;
        bool have_st = false;
        if(!find_entry(current, have_folder_st ? &folder_st : nullptr, components[i], actual, st, have_st)) {
            if(!last) return CardNoPath;
            out.host = current + "/" + components[i];
            return CardOk;
        }
        std::string path = current + "/" + actual;
        const std::string entry = path;
        if(!have_st && lstat(path.c_str(), &st) != 0) return card_result_from_errno(errno);
        const bool is_link = S_ISLNK(st.st_mode);
        if(is_link) {
            // A link is followed only while it stays inside the partition.
            char resolved[PATH_MAX];
            if(!realpath(path.c_str(), resolved)) return CardDenied;
            path = resolved;
            if(!card_path_is_inside(partition_root, path)) return CardDenied;
            if(stat(path.c_str(), &st) != 0) return card_result_from_errno(errno);
        }
        if(!last) {
            if(!S_ISDIR(st.st_mode)) return CardNoPath;
            current = path;
            folder_st = st;
            have_folder_st = true;
            if(i + 2 == components.size()) {
                resolved_folders()[folder_key] = ResolvedFolder{current, st.st_dev, st.st_ino};
            }
        } else {
            out.host = path;
            out.entry = entry;
            out.is_link = is_link;
            out.exists = true;
            out.is_dir = S_ISDIR(st.st_mode);
            out.is_root = path == partition_root;
            out.size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
        }
    }
    return CardOk;
}
