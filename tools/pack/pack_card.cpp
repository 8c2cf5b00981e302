/*
 * Carries out the card commands and the card-image install on a card image file, through the
 * firmware's FAT/exFAT library. Each command opens a Card, turns every card path into a volume and
 * a volume path with resolve, which mounts that partition on first use, and then works on the
 * volume through the small read, write, folder and tree helpers here. Results come back as true or
 * false, with the text to print in `out` and the reason for a failure in `error`. The Card
 * destructor unmounts and frees whatever was mounted, so every early return leaves the image
 * closed.
 */
#include "pack_card.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "card/card_image.h"
#include "fatvol/fatvol.h"
#include "pack_build.h"
#include "pack_format.h"

namespace fs = std::filesystem;

namespace pack {

namespace {

// Any result code not listed here, including ones added later, comes out as "failed".
const char* result_text(FatVolResult r) {
    switch(r) {
    case FatVolOk:
        return "ok";
    case FatVolDiskError:
        return "the image could not be read or written";
    case FatVolInternal:
        return "the file system is damaged";
    case FatVolNotReady:
        return "the card is not ready";
    case FatVolNoFile:
        return "no such file";
    case FatVolNoPath:
        return "no such folder";
    case FatVolInvalidName:
        return "a name the card cannot store";
    case FatVolDenied:
        return "denied (full, not empty, or the wrong kind)";
    case FatVolExist:
        return "exists already";
    case FatVolWriteProtected:
        return "write protected";
    case FatVolNoFilesystem:
        return "no FAT or exFAT file system";
    default:
        return "failed";
    }
}

// The two partitions of an image, mounted as needed.
class Card {
public:
    // Only volumes that are really mounted are unmounted, but every allocated slot is freed,
    // including one whose mount failed.
    ~Card() {
        for(FatVolVolume* v : volumes_) {
            if(v) {
                if(fatvol_is_mounted(v)) fatvol_unmount(v);
                fatvol_volume_free(v);
            }
        }
        card_image_close(image_);
    }

    // `writable` decides whether later writes through this Card can reach the image;
    // card_image_open fills `error` itself when it returns null.
    bool open(const std::string& path, bool writable, std::string& error) {
        image_ = card_image_open(path, writable, &error);
        return image_ != nullptr;
    }

    // The volume and volume path of a card path; false with `error` for a path
    // outside both partitions.
    bool resolve(const std::string& card_path, FatVolVolume** volume, std::string* path, std::string& error) {
        // Slot 1 holds /ext, mounted as partition 2, and slot 0 holds /bkp, mounted as partition
        // 1.
        std::string p = card_path;
        int index;
        // The prefix matches without regard to case and must end the path or be followed by '/'.
        // So "/EXT/a" and "/bkp" match, but "/extra" does not.
        auto starts = [&](const char* prefix) {
            size_t n = strlen(prefix);
            return strncasecmp(p.c_str(), prefix, n) == 0 && (p.size() == n || p[n] == '/');
        };
        if(starts("/ext")) index = 1;
        else if(starts("/bkp")) index = 0;
        else {
            error = card_path + ": card paths begin with /ext or /bkp";
            return false;
        }
        std::string rest;
        // Both prefixes are four characters long, so the walk starts at the slash after them. Each
        // turn takes the text up to the next slash. For "/Ext//a/./b" the parts are "", "a", "."
        // and "b", and rest becomes "/a/b".
        size_t pos = 4;
        while(pos < p.size()) {
            size_t next = p.find('/', pos + 1);
            if(next == std::string::npos) next = p.size();
            std::string comp = p.substr(pos + 1, next - pos - 1);
            pos = next;
            if(comp.empty() || comp == ".") continue;
            if(comp == "..") {
                error = card_path + ": \"..\" is not allowed in a card path";
                return false;
            }
            rest += "/" + comp;
        }
        // A partition is mounted only the first time a path in it is resolved, and it stays
        // mounted for the life of the Card.
        if(!volumes_[index]) {
            volumes_[index] = fatvol_volume_alloc();
            FatVolResult r = fatvol_mount(volumes_[index], card_image_device(image_), uint8_t(index + 1));
            if(r != FatVolOk) {
                error = std::string(index ? "/ext" : "/bkp") + ": " + result_text(r);
                return false;
            }
        }
        *volume = volumes_[index];
        *path = rest.empty() ? "/" : rest;
        return true;
    }

private:
    CardImage* image_ = nullptr;
    FatVolVolume* volumes_[2] = {};
};

// Fills `error` and returns false, so a caller can write `return failed(...)` in one step.
bool failed(const std::string& what, FatVolResult r, std::string& error) {
    error = what + ": " + result_text(r);
    return false;
}

// Makes every folder of `path` (a volume path) up to and including its last part.
FatVolResult make_folders(FatVolVolume* v, const std::string& path) {
    // The search starts at 1 to skip the leading slash. For "/a/b/c" the prefixes are "/a", "/a/b"
    // and "/a/b/c", the last one taken with npos as the whole path. An existing entry passes only
    // if it is a folder; an existing file gives FatVolDenied.
    for(size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        FatVolResult r = fatvol_mkdir(v, prefix.c_str());
        if(r != FatVolOk && r != FatVolExist) return r;
        if(r == FatVolExist) {
            FatVolInfo info;
            r = fatvol_stat(v, prefix.c_str(), &info);
            if(r != FatVolOk) return r;
            if(!(info.attributes & FATVOL_ATTR_DIRECTORY)) return FatVolDenied;
        }
        if(slash == std::string::npos) return FatVolOk;
    }
}

// FATVOL_CREATE_ALWAYS creates the file or cuts an existing one to nothing. A short write counts
// as FatVolDenied. The file is always closed and freed; a close error is returned only when the
// open and write had succeeded.
FatVolResult write_whole(FatVolVolume* v, const std::string& path, const std::vector<uint8_t>& data) {
    FatVolFile* f = fatvol_file_alloc();
    FatVolResult r = fatvol_file_open(v, f, path.c_str(), FATVOL_WRITE | FATVOL_CREATE_ALWAYS);
    size_t done = 0;
    if(r == FatVolOk) r = fatvol_file_write(f, data.data(), data.size(), &done);
    if(r == FatVolOk && done != data.size()) r = FatVolDenied;
    FatVolResult c = fatvol_file_close(f);
    fatvol_file_free(f);
    return r == FatVolOk ? c : r;
}

// Writes `data` beside `path` and renames it into place.
FatVolResult replace_whole(FatVolVolume* v, const std::string& path, const std::vector<uint8_t>& data) {
    // The process id keeps the temporary name apart from other runs. A missing old file is fine,
    // as on a first write, and the old file is removed before the rename.
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    FatVolResult r = write_whole(v, tmp, data);
    if(r != FatVolOk) return r;
    r = fatvol_unlink(v, path.c_str());
    if(r != FatVolOk && r != FatVolNoFile) return r;
    return fatvol_rename(v, tmp.c_str(), path.c_str());
}

// Deletes a file, or a folder with everything in it, deepest entries first. A missing path returns
// fatvol_stat's error, which callers such as pack_install_image use to tell "nothing there" apart.
FatVolResult remove_tree(FatVolVolume* v, const std::string& path) {
    FatVolInfo info;
    FatVolResult r = fatvol_stat(v, path.c_str(), &info);
    if(r != FatVolOk) return r;
    if(info.attributes & FATVOL_ATTR_DIRECTORY) {
        std::vector<std::string> names;
        FatVolDir* d = fatvol_dir_alloc();
        r = fatvol_dir_open(v, d, path.c_str());
        auto entry = std::make_unique<FatVolInfo>();
        while(r == FatVolOk && (r = fatvol_dir_read(d, entry.get())) == FatVolOk && entry->name[0]) names.emplace_back(entry->name);
        fatvol_dir_close(d);
        fatvol_dir_free(d);
        if(r != FatVolOk) return r;
        for(const std::string& name : names) {
            r = remove_tree(v, path + "/" + name);
            if(r != FatVolOk) return r;
        }
    }
    return fatvol_unlink(v, path.c_str());
}

// Reads the whole file `path` of a volume.
FatVolResult read_whole(FatVolVolume* v, const std::string& path, std::vector<uint8_t>& data) {
    FatVolFile* f = fatvol_file_alloc();
    FatVolResult r = fatvol_file_open(v, f, path.c_str(), FATVOL_READ);
    if(r == FatVolOk) {
        // The buffer is sized from the file's recorded size. Reading fewer bytes than that is
        // reported as FatVolInternal, and the close result is not checked.
        data.resize(fatvol_file_size(f));
        size_t done = 0;
        r = fatvol_file_read(f, data.data(), data.size(), &done);
        if(r == FatVolOk && done != data.size()) r = FatVolInternal;
        fatvol_file_close(f);
    }
    fatvol_file_free(f);
    return r;
}

// Folders deeper than this are taken for a loop in a damaged card's folder tree.
constexpr unsigned kGetTreeDepth = 64;

// Copies the folder `path` of a volume, with everything in it, to the host folder `host`
// (made as needed); counts the files. `failed_at` names what could not be copied.
FatVolResult get_tree(FatVolVolume* v, const std::string& path, const fs::path& host, size_t& files,
                      std::string& failed_at, unsigned depth = 0) {
    // With this limit the walk gives up on a folder more than 64 levels below the starting one and
    // reports FatVolInternal with that path.
    if(depth > kGetTreeDepth) {
        failed_at = path;
        return FatVolInternal;
    }
    std::error_code ec;
    // The host folder is made before the listing, so an empty card folder still gives an empty
    // host folder.
    fs::create_directories(host, ec);
    if(ec) {
        failed_at = host.string();
        return FatVolDenied;
    }
    std::vector<std::pair<std::string, bool>> entries;
    FatVolDir* d = fatvol_dir_alloc();
    FatVolResult r = fatvol_dir_open(v, d, path.c_str());
    auto info = std::make_unique<FatVolInfo>();
    // The whole listing, with a folder flag for each entry, is read before anything is copied, so
    // only one card folder is open at a time during the recursion.
    while(r == FatVolOk && (r = fatvol_dir_read(d, info.get())) == FatVolOk && info->name[0])
        entries.emplace_back(info->name, (info->attributes & FATVOL_ATTR_DIRECTORY) != 0);
    fatvol_dir_close(d);
    fatvol_dir_free(d);
    if(r != FatVolOk) {
        failed_at = path;
        return r;
    }
    // For the volume root, base is empty so that children come out as "/name" and not "//name".
    const std::string base = path == "/" ? "" : path;
    for(const auto& [name, is_dir] : entries) {
        const std::string child = base + "/" + name;
        if(is_dir) {
            r = get_tree(v, child, host / name, files, failed_at, depth + 1);
            if(r != FatVolOk) return r;
            continue;
        }
        std::vector<uint8_t> data;
        r = read_whole(v, child, data);
        if(r != FatVolOk) {
            failed_at = child;
            return r;
        }
        if(!write_file((host / name).string(), data)) {
            failed_at = (host / name).string();
            return FatVolDenied;
        }
        files++;
    }
    return FatVolOk;
}

// Copies the host folder `host` with everything in it into the folder `path` of a
// volume (made as needed); links and other non-files are skipped.
FatVolResult put_tree(FatVolVolume* v, const fs::path& host, const std::string& path, size_t& files,
                      std::string& failed_at) {
    // The root of a volume is never created; any other target folder is made together with its
    // parents.
    FatVolResult r = path == "/" ? FatVolOk : make_folders(v, path);
    if(r != FatVolOk) {
        failed_at = path;
        return r;
    }
    const std::string base = path == "/" ? "" : path;
    std::error_code ec;
    // The error_code form of the iterator ends the loop on an error instead of throwing, and the
    // check after the loop turns that error into FatVolDenied.
    for(fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string child = base + "/" + it->path().filename().string();
        // The link test comes first because is_directory and is_regular_file follow links, so a
        // link to a folder is skipped as well.
        if(it->is_symlink()) continue;
        if(it->is_directory()) {
            r = put_tree(v, it->path(), child, files, failed_at);
            if(r != FatVolOk) return r;
        } else if(it->is_regular_file()) {
            std::vector<uint8_t> data;
            if(!read_file(it->path().string(), data)) {
                failed_at = it->path().string();
                return FatVolDenied;
            }
            r = write_whole(v, child, data);
            if(r != FatVolOk) {
                failed_at = child;
                return r;
            }
            files++;
        }
    }
    if(ec) {
        failed_at = host.string();
        return FatVolDenied;
    }
    return FatVolOk;
}

} // namespace

bool card_format(const std::string& image, uint64_t bytes, std::string& out, std::string& error) {
    if(!card_image_format(image, bytes, &error)) return false;
    // The count uses 512-byte sectors: for example, 1073741824 bytes gives 2097152.
    out = image + ": " + std::to_string(bytes / 512) + " sectors, /bkp and /ext exFAT\n";
    return true;
}

bool card_ls(const CardCommand& c, std::string& out, std::string& error) {
    Card card;
    if(!card.open(c.image, false, error)) return false;
    std::vector<std::string> paths = c.paths;
    // With no paths, the roots of both partitions are listed.
    if(paths.empty()) paths = {"/bkp", "/ext"};
    for(const std::string& card_path : paths) {
        FatVolVolume* v;
        std::string path;
        if(!card.resolve(card_path, &v, &path, error)) return false;
        auto info = std::make_unique<FatVolInfo>();
        // A partition root needs no stat, since "/" is always a folder.
        bool is_dir = path == "/";
        if(!is_dir) {
            FatVolResult r = fatvol_stat(v, path.c_str(), info.get());
            if(r != FatVolOk) return failed(card_path, r, error);
            is_dir = info->attributes & FATVOL_ATTR_DIRECTORY;
            if(!is_dir) {
                // A file is printed as "SIZE<TAB>CARDPATH" and needs no folder heading.
                out += std::to_string(info->size) + "\t" + card_path + "\n";
                continue;
            }
        }
        // A heading names each folder only when several paths were asked for.
        if(paths.size() > 1) out += card_path + ":\n";
        FatVolDir* d = fatvol_dir_alloc();
        FatVolResult r = fatvol_dir_open(v, d, path.c_str());
        while(r == FatVolOk && (r = fatvol_dir_read(d, info.get())) == FatVolOk && info->name[0]) {
            bool dir = info->attributes & FATVOL_ATTR_DIRECTORY;
            out += (dir ? std::string("dir") : std::to_string(info->size)) + "\t" + info->name + (dir ? "/" : "") + "\n";
        }
        fatvol_dir_close(d);
        fatvol_dir_free(d);
        if(r != FatVolOk) return failed(card_path, r, error);
    }
    return true;
}

bool card_get(const CardCommand& c, std::string& out, std::string& error) {
    if(c.paths.size() != 2) {
        error = "card get takes a card path and a host file or folder";
        return false;
    }
    Card card;
    if(!card.open(c.image, false, error)) return false;
    FatVolVolume* v;
    std::string path;
    if(!card.resolve(c.paths[0], &v, &path, error)) return false;
    auto info = std::make_unique<FatVolInfo>();
    // If the stat fails, the path is treated as a file, and read_whole then reports why it cannot
    // be read.
    if(path == "/" || (fatvol_stat(v, path.c_str(), info.get()) == FatVolOk &&
                       (info->attributes & FATVOL_ATTR_DIRECTORY))) {
        // A folder: its whole tree.
        size_t files = 0;
        std::string failed_at;
        FatVolResult r = get_tree(v, path, c.paths[1], files, failed_at);
        if(r != FatVolOk) return failed(failed_at, r, error);
        out = std::to_string(files) + " files from " + c.paths[0] + "\n";
        return true;
    }
    std::vector<uint8_t> data;
    FatVolResult r = read_whole(v, path, data);
    if(r != FatVolOk) return failed(c.paths[0], r, error);
    if(!write_file(c.paths[1], data)) {
        error = "cannot write " + c.paths[1];
        return false;
    }
    out = std::to_string(data.size()) + " bytes from " + c.paths[0] + "\n";
    return true;
}

bool card_put(const CardCommand& c, std::string& out, std::string& error) {
    if(c.paths.size() != 2) {
        error = "card put takes a host file or folder and a card path";
        return false;
    }
    std::error_code ec;
    // The host side is checked and read before the image is opened for writing. A failing
    // is_directory counts as "not a folder", so read_file reports the problem.
    const bool folder = fs::is_directory(c.paths[0], ec);
    std::vector<uint8_t> data;
    if(!folder && !read_file(c.paths[0], data)) {
        error = "cannot read " + c.paths[0];
        return false;
    }
    Card card;
    if(!card.open(c.image, true, error)) return false;
    FatVolVolume* v;
    std::string path;
    if(!card.resolve(c.paths[1], &v, &path, error)) return false;
    if(folder) {
        size_t files = 0;
        std::string failed_at;
        FatVolResult r = put_tree(v, c.paths[0], path, files, failed_at);
        if(r != FatVolOk) return failed(failed_at, r, error);
        out = std::to_string(files) + " files to " + c.paths[1] + "\n";
        return true;
    }
    size_t slash = path.rfind('/');
    // rfind returns 0 for a file directly in the root, such as "/name", so no folders are made
    // then. For "/a/b/f", "/a/b" is made first.
    if(slash > 0) {
        FatVolResult r = make_folders(v, path.substr(0, slash));
        if(r != FatVolOk) return failed(c.paths[1], r, error);
    }
    FatVolResult r = write_whole(v, path, data);
    if(r != FatVolOk) return failed(c.paths[1], r, error);
    out = std::to_string(data.size()) + " bytes to " + c.paths[1] + "\n";
    return true;
}

// fatvol_unlink takes files and empty folders only. The first failure stops the command, and paths
// removed before it stay removed.
bool card_rm(const CardCommand& c, std::string& out, std::string& error) {
    (void)out;
    Card card;
    if(!card.open(c.image, true, error)) return false;
    for(const std::string& card_path : c.paths) {
        FatVolVolume* v;
        std::string path;
        if(!card.resolve(card_path, &v, &path, error)) return false;
        FatVolResult r = fatvol_unlink(v, path.c_str());
        if(r != FatVolOk) return failed(card_path, r, error);
    }
    return true;
}

bool card_mkdir(const CardCommand& c, std::string& out, std::string& error) {
    (void)out;
    Card card;
    if(!card.open(c.image, true, error)) return false;
    for(const std::string& card_path : c.paths) {
        FatVolVolume* v;
        std::string path;
        if(!card.resolve(card_path, &v, &path, error)) return false;
        // Naming a bare partition is accepted and does nothing.
        if(path == "/") continue;
        FatVolResult r = make_folders(v, path);
        if(r != FatVolOk) return failed(card_path, r, error);
    }
    return true;
}

// Builds /ext/update/NAME in a hidden temporary folder, puts it in place of any older package only
// once every file has been written, and then writes the pointer file and, when there is one, the
// session file at the root of /ext.
bool pack_install_image(const InstallOptions& o, const std::string& image, std::string& report, std::string& error) {
    std::string name, session;
    if(!install_prepare(o, name, session, error)) return false;
    Card card;
    if(!card.open(image, true, error)) return false;
    FatVolVolume* v;
    std::string root;
    if(!card.resolve("/ext", &v, &root, error)) return false;
    FatVolResult r = make_folders(v, "/update");
    if(r != FatVolOk) return failed("/ext/update", r, error);
    std::string dest = "/update/" + name;
    // The leading dot hides the half-written folder, and the process id sets it apart from other
    // runs. A leftover of the same name is removed first; only FatVolInternal stops the install
    // there, since a missing folder is the usual case.
    std::string tmp = "/update/." + name + ".tmp-" + std::to_string(getpid());
    if(remove_tree(v, tmp) == FatVolInternal) return failed("/ext" + tmp, FatVolInternal, error);
    r = fatvol_mkdir(v, tmp.c_str());
    if(r != FatVolOk) return failed("/ext" + tmp, r, error);
    size_t copied = 0;
    std::error_code ec;
    // Only regular files directly in the package folder are copied; subfolders and other entries
    // are passed over.
    for(fs::directory_iterator it(o.package, ec), end; !ec && it != end; it.increment(ec)) {
        if(!it->is_regular_file()) continue;
        std::vector<uint8_t> data;
        if(!read_file(it->path().string(), data)) {
            error = "cannot read " + it->path().string();
            return false;
        }
        r = write_whole(v, tmp + "/" + it->path().filename().string(), data);
        if(r != FatVolOk) {
            remove_tree(v, tmp);
            return failed("/ext" + tmp + "/" + it->path().filename().string(), r, error);
        }
        copied++;
    }
    // The old package goes only once the new one is complete.
    r = remove_tree(v, dest);
    // FatVolNoFile means there was no earlier package of this name, as on a first install.
    if(r != FatVolOk && r != FatVolNoFile) return failed("/ext" + dest, r, error);
    r = fatvol_rename(v, tmp.c_str(), dest.c_str());
    if(r != FatVolOk) return failed("/ext" + dest, r, error);
    // The pointer file holds the card path of the new manifest as text, for example
    // "/ext/update/NAME/update.json". replace_whole writes it beside the old one first.
    std::string pointer = "/ext/update/" + name + "/" + kManifestName;
    r = replace_whole(v, std::string("/") + kPointerFile, std::vector<uint8_t>(pointer.begin(), pointer.end()));
    if(r != FatVolOk) return failed(std::string("/ext/") + kPointerFile, r, error);
    report = "installed " + std::to_string(copied) + " files in /ext/update/" + name + "\npointer: " + pointer + "\n";
    if(!session.empty()) {
        r = replace_whole(v, std::string("/") + kSessionFile, std::vector<uint8_t>(session.begin(), session.end()));
        if(r != FatVolOk) return failed(std::string("/ext/") + kSessionFile, r, error);
        report += "session: " + o.session + "\n";
    } else if(fatvol_stat(v, (std::string("/") + kSessionFile).c_str(), nullptr) == FatVolOk) {
        report += "note: the card's existing session file /ext/" + std::string(kSessionFile) + " stays and applies\n";
    }
    return true;
}

} // namespace pack
