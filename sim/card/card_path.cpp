#include "card/card_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxNameLength = 255;

char fold(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// Finds the entry of dir whose name equals name ignoring case; an exact match wins.
bool find_entry(const std::string& dir, const std::string& name, std::string& actual) {
    struct stat st;
    if(lstat((dir + "/" + name).c_str(), &st) == 0) {
        actual = name;
        return true;
    }
    DIR* handle = opendir(dir.c_str());
    if(!handle) return false;
    bool found = false;
    while(struct dirent* entry = readdir(handle)) {
        if(card_path_names_equal(entry->d_name, name)) {
            actual = entry->d_name;
            found = true;
            break;
        }
    }
    closedir(handle);
    return found;
}

} // namespace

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

    for(size_t i = 0; i < components.size(); i++) {
        bool last = i + 1 == components.size();
        std::string actual;
        if(!find_entry(current, components[i], actual)) {
            if(!last) return CardNoPath;
            out.host = current + "/" + components[i];
            return CardOk;
        }
        std::string path = current + "/" + actual;
        const std::string entry = path;
        struct stat st;
        if(lstat(path.c_str(), &st) != 0) return card_result_from_errno(errno);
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
        } else {
            out.host = path;
            out.entry = entry;
            out.is_link = is_link;
            out.exists = true;
            out.is_dir = S_ISDIR(st.st_mode);
            out.is_root = path == partition_root;
        }
    }
    return CardOk;
}
