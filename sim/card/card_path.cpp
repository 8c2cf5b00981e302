#include "card/card_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kMaxNameLength = 255;
// Remembered folders hold a descriptor each: well below the host's usual limit of
// 1,024 open files, whatever the card holds.
constexpr size_t kMaxRememberedFolders = 256;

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
// rebuilt when the directory changed some other way (its identity differs from what
// was seen last, or one of its times moved later than the last change made here).
struct DirIndex {
    dev_t device = 0;
    ino_t inode = 0;
    // The directory's modification and status-change times: both move with every entry
    // made or removed, and the second cannot be set back by a tool.
    timespec modified{};
    timespec changed{};
    // Changes made here since the times were seen, and the host clock just after the
    // last of them: times up to that instant are this back-end's own.
    bool own_changes = false;
    timespec own_changes_until{};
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

bool not_later(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// True when the index still describes the directory whose stat is st.
bool index_is_current(DirIndex& index, const struct stat& st) {
    if(index.device != st.st_dev || index.inode != st.st_ino) return false;
    if(same_time(index.modified, st.st_mtim) && same_time(index.changed, st.st_ctim)) return true;
    // The directory's times moved: by this back-end's own changes alone when they lie no
    // later than the last of them.
    if(index.own_changes && not_later(st.st_mtim, index.own_changes_until) &&
       not_later(st.st_ctim, index.own_changes_until)) {
        index.modified = st.st_mtim;
        index.changed = st.st_ctim;
        index.own_changes = false;
        return true;
    }
    return false;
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
    if(found != indexes().end() && index_is_current(found->second, st)) return &found->second;
    DIR* handle = opendir(dir.c_str());
    if(!handle) {
        indexes().erase(dir);
        return nullptr;
    }
    DirIndex index;
    index.device = st.st_dev;
    index.inode = st.st_ino;
    index.modified = st.st_mtim;
    index.changed = st.st_ctim;
    while(struct dirent* entry = readdir(handle)) {
        if(!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        // Two host names that differ only in case: the first one listed stands for both.
        if(!index.names.emplace(folded(entry->d_name), entry->d_name).second) index.case_twins = true;
    }
    closedir(handle);
    return &(indexes()[dir] = std::move(index));
}

// After a change of dir made here: the index takes the change, and the directory's
// next times up to now are known to be this change's.
void note_change(const std::string& path, bool added) {
    size_t slash = path.rfind('/');
    if(slash == std::string::npos) return;
    const std::string dir = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if(!added) indexes().erase(path); // a removed folder's own index goes with it
    auto found = indexes().find(dir);
    if(found == indexes().end()) return;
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
    index.own_changes = true;
    clock_gettime(CLOCK_REALTIME, &index.own_changes_until);
}

// Finds the entry of dir (open as dir_fd) whose name equals name ignoring case; an
// exact match wins. `st` holds the entry's lstat when `have_st` comes back true;
// `dir_st` is dir's stat when the caller has just taken it (else null). With a
// current index of dir a missing name costs no look-up on the host.
bool find_entry(int dir_fd, const std::string& dir, const struct stat* dir_st, const std::string& name,
                std::string& actual, struct stat& st, bool& have_st) {
    have_st = false;
    if(dir_st) {
        auto known = indexes().find(dir);
        if(known != indexes().end() && index_is_current(known->second, *dir_st)) {
            auto found = known->second.names.find(folded(name));
            if(found == known->second.names.end()) return false;
            actual = found->second;
            return true;
        }
    }
    have_st = fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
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

// A folder resolved before: its host path (links resolved), that path relative to the
// partition directory, the directory it was and a path descriptor of it.
struct ResolvedFolder {
    std::string host;
    std::string relative;
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;
};

struct FolderCache {
    std::unordered_map<std::string, ResolvedFolder> folders;
    ~FolderCache() { clear(); }
    void erase(std::unordered_map<std::string, ResolvedFolder>::iterator it) {
        if(it->second.fd >= 0) close(it->second.fd);
        folders.erase(it);
    }
    void clear() {
        for(auto& [key, folder] : folders) {
            if(folder.fd >= 0) close(folder.fd);
        }
        folders.clear();
    }
};

FolderCache& resolved_folders() {
    static FolderCache all;
    return all;
}

// Path descriptors of the partition directories, by their canonical path.
struct RootCache {
    std::unordered_map<std::string, int> fds;
    ~RootCache() { clear(); }
    void clear() {
        for(auto& [path, fd] : fds) close(fd);
        fds.clear();
    }
};

RootCache& roots() {
    static RootCache all;
    return all;
}

int open_folder(const std::string& path) {
    return open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The descriptor of the partition directory (-1 when it cannot be opened).
int root_fd(const std::string& partition_root) {
    auto found = roots().fds.find(partition_root);
    if(found != roots().fds.end()) return found->second;
    int fd = open_folder(partition_root);
    if(fd >= 0) roots().fds[partition_root] = fd;
    return fd;
}

// True when the partition directory held was removed (a partition replaced from
// outside the run): it is let go, and the next use opens the one at its path.
bool root_was_removed(const std::string& partition_root) {
    auto found = roots().fds.find(partition_root);
    if(found == roots().fds.end()) return false;
    struct stat st;
    if(fstat(found->second, &st) == 0 && st.st_nlink > 0) return false;
    close(found->second);
    roots().fds.erase(found);
    resolved_folders().clear();
    return true;
}

} // namespace

void card_path_note_folder_changed() {
    resolved_folders().clear();
}

void card_path_note_folder_removed(const std::string& host_path) {
    auto& folders = resolved_folders().folders;
    for(auto it = folders.begin(); it != folders.end();) {
        auto next = std::next(it);
        if(card_path_is_inside(host_path, it->second.host)) resolved_folders().erase(it);
        it = next;
    }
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
    roots().clear();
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

namespace {

// Resolves the components below the partition directory (see card_path_resolve).
CardResult resolve_components(const std::string& partition_root, const std::vector<std::string>& components,
                              CardPath& out, bool& missed_in_root) {
    out = CardPath{};
    missed_in_root = false;
    const int root = root_fd(partition_root);
    if(root < 0) return card_result_from_errno(errno);
    std::string current = partition_root;
    int current_fd = root;
    int walked_fd = -1; // a descriptor opened during this walk and not remembered
    struct Closer {
        int& fd;
        ~Closer() {
            if(fd >= 0) close(fd);
        }
    } closer{walked_fd};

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
        auto known = resolved_folders().folders.find(folder_key);
        if(known != resolved_folders().folders.end()) {
            struct stat st;
            const ResolvedFolder& folder = known->second;
            if(fstatat(root, folder.relative.empty() ? "." : folder.relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode) && st.st_dev == folder.device && st.st_ino == folder.inode) {
                current = folder.host;
                current_fd = folder.fd;
                first = components.size() - 1;
                folder_st = st;
                have_folder_st = true;
            } else {
                resolved_folders().erase(known);
            }
        }
    }

    for(size_t i = first; i < components.size(); i++) {
        const bool last = i + 1 == components.size();
        std::string actual;
        struct stat st;
        bool have_st = false;
        bool found = find_entry(current_fd, current, have_folder_st ? &folder_st : nullptr, components[i], actual, st,
                                have_st);
        if(found && !have_st) {
            if(fstatat(current_fd, actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if(errno != ENOENT) return card_result_from_errno(errno);
                found = false; // gone from outside since the index saw it
            }
        }
        if(!found) {
            missed_in_root = current_fd == root;
            if(!last) return CardNoPath;
            out.host = current + "/" + components[i];
            out.dir_fd = current_fd;
            out.name = components[i];
            return CardOk;
        }
        std::string path = current + "/" + actual;
        const std::string entry = path;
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
            const int fd = is_link ? open_folder(path) : openat(current_fd, actual.c_str(),
                                                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if(fd < 0) return card_result_from_errno(errno);
            if(walked_fd >= 0) close(walked_fd);
            walked_fd = fd;
            current = path;
            current_fd = fd;
            folder_st = st;
            have_folder_st = true;
            if(i + 2 == components.size()) {
                ResolvedFolder folder{current, "", st.st_dev, st.st_ino, fd};
                if(current.size() > partition_root.size()) folder.relative = current.substr(partition_root.size() + 1);
                // A few hundred folders at most stay open; any one may go to make room.
                if(resolved_folders().folders.size() >= kMaxRememberedFolders) {
                    resolved_folders().erase(resolved_folders().folders.begin());
                }
                auto previous = resolved_folders().folders.find(folder_key);
                if(previous != resolved_folders().folders.end()) resolved_folders().erase(previous);
                resolved_folders().folders[folder_key] = folder;
                walked_fd = -1; // the remembered folder owns it now
            }
        } else {
            out.host = path;
            out.entry = entry;
            out.is_link = is_link;
            out.exists = true;
            out.is_dir = S_ISDIR(st.st_mode);
            out.is_root = path == partition_root;
            out.size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
            out.dir_fd = current_fd;
            out.name = actual;
        }
    }
    return CardOk;
}

} // namespace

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

    if(components.empty()) {
        out.host = partition_root;
        out.exists = true;
        out.is_dir = true;
        out.is_root = true;
        return CardOk;
    }
    for(bool renewed : {false, true}) {
        bool missed_in_root = false;
        CardResult result = resolve_components(partition_root, components, out, missed_in_root);
        // A name missing from the partition directory may have been looked for in one
        // removed from outside the run: once more through the directory now at its path.
        if(renewed || !missed_in_root || !root_was_removed(partition_root)) return result;
    }
    return CardOk;
}
