// The card back-end over a host directory: FS_Api for both storages, card
// start-up, mounting, formatting, information and partitioning. Every host
// failure becomes a card result and from there an FS_Error; nothing here stops
// the system because of what the host file system does.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/card_path.h"
#include "card/card_result.h"
#include "card/card_time.h"
#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "fatfs/sd_disk.h"
#include "services/storage/storages/storage_ext.h"
#include "services/storage/storages/storage_ext_sdmmc.h"

#define TAG "StorageExt"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint64_t kBackupRequestSectors = 524288;
constexpr int kDriveCount = 2;
const char* const kPartitionDirs[kDriveCount] = {"bkp", "ext"};

struct CardVolume {
    int drive = 0;
    char prefix[4] = {};
    std::string root; // canonical host directory of the partition, empty until the card is ready
    // Clusters in use: counted from the directory at fs_info (or the first write
    // after mounting) and kept up to date by this back-end's own changes.
    uint64_t used_clusters = 0;
    bool used_known = false;
};

struct CardFile;
struct CardDir;

struct CardState {
    PendrixCardSettings settings;
    // Handles the firmware has open. A run can end with some still open (a restart,
    // a crash, a power cut); the next power-on closes them.
    std::set<CardFile*> open_files;
    std::set<CardDir*> open_dirs;
    int next_drive = 0;
    CardVolume volumes[kDriveCount];
    uint64_t partition_sectors[kDriveCount] = {};
    std::string labels[kDriveCount];
    SDFsType fs_types[kDriveCount] = {FST_EXFAT, FST_EXFAT};
    bool ready = false;
    unsigned image_inits = 0; // storages started on a card image in this run
};

CardState& card() {
    static CardState state;
    return state;
}

void card_reset_layout(CardState& state) {
    uint64_t total = state.settings.size_bytes / kSectorSize;
    uint64_t backup = std::min<uint64_t>(state.settings.backup_bytes / kSectorSize, total);
    state.partition_sectors[0] = backup;
    state.partition_sectors[1] = total - backup;
    state.labels[0] = state.settings.label;
    state.labels[1] = state.settings.label;
    state.fs_types[0] = FST_EXFAT;
    state.fs_types[1] = FST_EXFAT;
}

// An open file keeps its position and size itself, as the file system's file object
// does: reads and writes go to the host at that position, and nothing asks the host
// for them again. A change of the file from outside the run while it is open is not
// seen by the handle (as another handle's writes are not seen by a file object).
struct CardFile {
    int fd = -1;
    bool can_read = false;
    bool can_write = false;
    uint64_t position = 0;
    uint64_t size = 0;
    CardFileTime time;
};

struct CardDir {
    std::string host;
    std::vector<std::string> names;
    size_t index = 0;
};

CardVolume* volume_of(StorageData* storage) {
    kivo_check(storage && storage->data);
    return static_cast<CardVolume*>(storage->data);
}

CardResult resolve(StorageData* storage, const char* path, CardPath& out) {
    CardVolume* volume = volume_of(storage);
    if(!card().ready || volume->root.empty()) return CardNotReady;
    return card_path_resolve(volume->root, path, out);
}

bool finish(File* file, CardResult result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
    return file->error_id == FSE_OK;
}

// Sectors per cluster of an exFAT volume of the given size.
uint32_t cluster_sectors(uint64_t sectors) {
    if(sectors <= 524288) return 8; // up to 256 MiB: 4 KiB
    if(sectors <= 67108864) return 64; // up to 32 GiB: 32 KiB
    return 256; // 128 KiB
}

// Bytes the entries of the open directory `handle` occupy in whole clusters (a
// directory takes one). Entries are looked at relative to their directory: a card of
// many files costs one short look-up each, not a walk of the whole path.
uint64_t used_bytes_in(DIR* handle, uint64_t cluster_bytes) {
    uint64_t used = 0;
    const int dir_fd = dirfd(handle);
    while(struct dirent* entry = readdir(handle)) {
        if(!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        struct stat st;
        if(fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if(S_ISDIR(st.st_mode)) {
            used += cluster_bytes;
            int inner_fd = openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if(inner_fd < 0) continue;
            DIR* inner = fdopendir(inner_fd);
            if(!inner) {
                close(inner_fd);
                continue;
            }
            used += used_bytes_in(inner, cluster_bytes);
            closedir(inner);
        } else if(S_ISREG(st.st_mode)) {
            used += (uint64_t(st.st_size) + cluster_bytes - 1) / cluster_bytes * cluster_bytes;
        }
    }
    return used;
}

uint64_t used_bytes(const std::string& dir, uint64_t cluster_bytes) {
    DIR* handle = opendir(dir.c_str());
    if(!handle) return 0;
    uint64_t used = used_bytes_in(handle, cluster_bytes);
    closedir(handle);
    return used;
}

// Removes everything inside dir (links themselves, never what they point at).
CardResult wipe_directory(const std::string& dir) {
    card_path_forget_indexes();
    DIR* handle = opendir(dir.c_str());
    if(!handle) return card_result_from_errno(errno);
    CardResult result = CardOk;
    std::vector<std::string> names;
    while(struct dirent* entry = readdir(handle)) {
        if(strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
    }
    closedir(handle);
    for(const std::string& name : names) {
        std::string path = dir + "/" + name;
        struct stat st;
        if(lstat(path.c_str(), &st) != 0) continue;
        if(S_ISDIR(st.st_mode)) {
            CardResult inner = wipe_directory(path);
            if(inner != CardOk) result = inner;
            if(rmdir(path.c_str()) != 0) result = card_result_from_errno(errno);
        } else if(unlink(path.c_str()) != 0) {
            result = card_result_from_errno(errno);
        }
    }
    return result;
}

bool make_directory(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// ---- Space ----

uint64_t volume_cluster_bytes(const CardVolume* volume) {
    return uint64_t(cluster_sectors(card().partition_sectors[volume->drive])) * kSectorSize;
}

uint64_t volume_clusters(const CardVolume* volume) {
    uint64_t sectors = card().partition_sectors[volume->drive];
    return sectors / cluster_sectors(sectors);
}

uint64_t clusters_for(uint64_t bytes, uint64_t cluster_bytes) {
    return (bytes + cluster_bytes - 1) / cluster_bytes;
}

void refresh_used(CardVolume* volume) {
    uint64_t cluster_bytes = volume_cluster_bytes(volume);
    volume->used_clusters = used_bytes(volume->root, cluster_bytes) / cluster_bytes;
    volume->used_known = true;
}

uint64_t free_clusters(CardVolume* volume) {
    if(!volume->used_known) refresh_used(volume);
    uint64_t total = volume_clusters(volume);
    return volume->used_clusters >= total ? 0 : total - volume->used_clusters;
}

// The largest size a file of `size` bytes can grow to with the clusters left.
uint64_t growth_limit(CardVolume* volume, uint64_t size) {
    uint64_t cluster_bytes = volume_cluster_bytes(volume);
    return (clusters_for(size, cluster_bytes) + free_clusters(volume)) * cluster_bytes;
}

void account_resize(CardVolume* volume, uint64_t old_size, uint64_t new_size) {
    if(!volume->used_known) return;
    uint64_t cluster_bytes = volume_cluster_bytes(volume);
    uint64_t before = clusters_for(old_size, cluster_bytes);
    uint64_t after = clusters_for(new_size, cluster_bytes);
    if(after >= before) {
        volume->used_clusters += after - before;
    } else {
        volume->used_clusters -= std::min(volume->used_clusters, before - after);
    }
}

// ---- Files ----

bool file_open(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    CardFile* handle = new CardFile();
    card().open_files.insert(handle);
    storage_set_storage_file_data(file, handle, storage);
    handle->can_read = access_mode & FSAM_READ;
    handle->can_write = access_mode & FSAM_WRITE;

    CardPath target;
    CardResult result = resolve(storage, path, target);
    if(result != CardOk) return finish(file, result);
    if(target.is_root) return finish(file, CardInvalidName);
    card_time_metadata(1, 0);

    bool create = open_mode & (FSOM_OPEN_ALWAYS | FSOM_OPEN_APPEND | FSOM_CREATE_NEW | FSOM_CREATE_ALWAYS);
    if(target.exists) {
        if(open_mode & FSOM_CREATE_NEW) return finish(file, CardExist);
        if(target.is_dir) return finish(file, create ? CardDenied : CardNoFile);
    } else if(!create) {
        return finish(file, CardNoFile);
    }

    int flags = O_CLOEXEC | O_NOFOLLOW | (handle->can_write ? O_RDWR : O_RDONLY);
    if(!target.exists) flags |= O_CREAT | O_EXCL;
    if((open_mode & FSOM_CREATE_ALWAYS) && target.exists) flags |= O_TRUNC;
    const uint64_t old_size = (flags & O_TRUNC) ? target.size : 0;
    // Through a link, what it points at (inside the partition); else the entry in its folder.
    auto open_target = [&](int how) {
        return target.is_link ? open(target.host.c_str(), how, 0644)
                              : openat(target.dir_fd, target.name.c_str(), how, 0644);
    };
    int fd = open_target(flags);
    if(fd < 0 && (flags & O_TRUNC) && errno == EACCES) {
        // Truncating a file opened without write access: do it through a second descriptor.
        int writer = open_target(O_CLOEXEC | O_NOFOLLOW | O_WRONLY | O_TRUNC);
        if(writer >= 0) {
            close(writer);
            fd = open_target(flags & ~O_TRUNC);
        }
    }
    if(fd < 0) return finish(file, card_result_from_errno(errno));
    if(!target.exists) card_path_note_created(target.host);
    if(flags & O_TRUNC) account_resize(volume_of(storage), old_size, 0);
    // A new entry, or a truncated file's entry and allocation.
    if(flags & O_CREAT) card_time_metadata(0, 1);
    if((flags & O_TRUNC) && old_size) card_time_metadata(0, 2);
    handle->fd = fd;
    handle->size = target.exists && !(flags & O_TRUNC) ? target.size : 0;
    if(open_mode & FSOM_OPEN_APPEND) handle->position = handle->size;
    return finish(file, CardOk);
}

CardFile* file_handle(StorageData* storage, File* file) {
    return static_cast<CardFile*>(storage_get_storage_file_data(file, storage));
}

bool file_close(StorageData* storage, File* file) {
    CardFile* handle = file_handle(storage, file);
    CardResult result = CardOk;
    if(!handle) {
        result = CardInvalidObject;
    } else {
        if(handle->fd < 0) {
            result = CardInvalidObject;
        } else {
            card_time_flush(handle->time);
        }
        if(handle->fd >= 0 && close(handle->fd) != 0) {
            result = card_result_from_errno(errno);
        }
        card().open_files.erase(handle);
        delete handle;
        storage_set_storage_file_data(file, nullptr, storage);
    }
    return finish(file, result);
}

// A handle whose open failed has no descriptor: every operation on it is refused.
CardFile* open_handle(StorageData* storage, File* file) {
    CardFile* handle = file_handle(storage, file);
    if(!handle || handle->fd < 0) {
        finish(file, CardInvalidObject);
        return nullptr;
    }
    return handle;
}

uint16_t file_read(StorageData* storage, File* file, void* buff, uint16_t bytes_to_read) {
    CardFile* handle = open_handle(storage, file);
    if(!handle) return 0;
    if(!handle->can_read) {
        finish(file, CardDenied);
        return 0;
    }
    const uint64_t start = handle->position;
    size_t done = 0;
    CardResult result = CardOk;
    while(done < bytes_to_read) {
        ssize_t count =
            pread(handle->fd, static_cast<uint8_t*>(buff) + done, bytes_to_read - done, off_t(start + done));
        if(count < 0) {
            if(errno == EINTR) continue;
            result = CardDiskErr;
            break;
        }
        if(count == 0) break;
        done += size_t(count);
    }
    handle->position += done;
    if(result == CardOk) card_time_read(handle->time, start, done);
    finish(file, result);
    return uint16_t(done);
}

uint16_t file_write(StorageData* storage, File* file, const void* buff, uint16_t bytes_to_write) {
    CardFile* handle = open_handle(storage, file);
    if(!handle) return 0;
    if(!handle->can_write) {
        finish(file, CardDenied);
        return 0;
    }
    const uint64_t position = handle->position;
    const uint64_t size = handle->size;
    // A full card takes only what fits and reports no error, as on the device.
    CardVolume* volume = volume_of(storage);
    const uint64_t limit = growth_limit(volume, size);
    size_t allowed = bytes_to_write;
    if(position + allowed > limit) allowed = limit > position ? size_t(limit - position) : 0;

    size_t done = 0;
    while(done < allowed) {
        ssize_t count =
            pwrite(handle->fd, static_cast<const uint8_t*>(buff) + done, allowed - done, off_t(position + done));
        if(count < 0) {
            if(errno == EINTR) continue;
            // A full card moves fewer bytes without an error, as on the device.
            finish(file, errno == ENOSPC ? CardOk : CardDiskErr);
            break;
        }
        done += size_t(count);
    }
    handle->position = position + done;
    handle->size = std::max(size, handle->position);
    account_resize(volume, size, handle->size);
    card_time_write(handle->time, position, done);
    if(done == allowed) finish(file, CardOk);
    return uint16_t(done);
}

bool file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    CardFile* handle = open_handle(storage, file);
    if(!handle) return false;
    uint64_t target = from_start ? uint64_t(offset) : handle->position + offset;
    const uint64_t size = handle->size;
    if(target > size) {
        if(handle->can_write) {
            // Seeking past the end of a file open for writing extends it, as far as the card allows.
            CardVolume* volume = volume_of(storage);
            target = std::min(target, growth_limit(volume, size));
            if(ftruncate(handle->fd, off_t(target)) != 0) return finish(file, card_result_from_errno(errno));
            account_resize(volume, size, target);
            handle->size = target;
        } else {
            target = size;
        }
    }
    handle->position = target;
    return finish(file, CardOk);
}

uint64_t file_tell(StorageData* storage, File* file) {
    CardFile* handle = open_handle(storage, file);
    if(!handle) return 0;
    file->error_id = FSE_OK;
    return handle->position;
}

uint64_t file_size_of(StorageData* storage, File* file) {
    CardFile* handle = open_handle(storage, file);
    if(!handle) return 0;
    file->error_id = FSE_OK;
    return handle->size;
}

bool file_truncate(StorageData* storage, File* file) {
    CardFile* handle = open_handle(storage, file);
    if(!handle) return false;
    if(!handle->can_write) return finish(file, CardDenied);
    if(ftruncate(handle->fd, off_t(handle->position)) != 0) return finish(file, card_result_from_errno(errno));
    if(handle->position < handle->size) account_resize(volume_of(storage), handle->size, handle->position);
    handle->size = handle->position;
    return finish(file, CardOk);
}

bool file_sync(StorageData* storage, File* file) {
    CardFile* handle = open_handle(storage, file);
    if(!handle) return false;
    if(handle->can_write && fdatasync(handle->fd) != 0) return finish(file, card_result_from_errno(errno));
    card_time_flush(handle->time);
    return finish(file, CardOk);
}

bool file_eof(StorageData* storage, File* file) {
    CardFile* handle = open_handle(storage, file);
    if(!handle) return false;
    const bool at_end = handle->position >= handle->size;
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    return at_end;
}

// ---- Directories ----

CardResult list_directory(CardDir& dir) {
    dir.names.clear();
    dir.index = 0;
    DIR* handle = opendir(dir.host.c_str());
    if(!handle) return card_result_from_errno(errno);
    while(struct dirent* entry = readdir(handle)) {
        if(strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) dir.names.push_back(entry->d_name);
    }
    closedir(handle);
    std::sort(dir.names.begin(), dir.names.end());
    return CardOk;
}

bool dir_open(StorageData* storage, File* file, const char* path) {
    CardDir* handle = new CardDir();
    card().open_dirs.insert(handle);
    storage_set_storage_file_data(file, handle, storage);
    CardPath target;
    CardResult result = resolve(storage, path, target);
    if(result != CardOk) return finish(file, result);
    if(!target.exists || !target.is_dir) return finish(file, CardNoPath);
    handle->host = target.host;
    return finish(file, list_directory(*handle));
}

bool dir_close(StorageData* storage, File* file) {
    CardDir* handle = static_cast<CardDir*>(storage_get_storage_file_data(file, storage));
    card().open_dirs.erase(handle);
    delete handle;
    storage_set_storage_file_data(file, nullptr, storage);
    return finish(file, handle ? CardOk : CardInvalidObject);
}

bool dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    CardDir* handle = static_cast<CardDir*>(storage_get_storage_file_data(file, storage));
    if(!handle || handle->host.empty()) return finish(file, CardInvalidObject);
    if(handle->index >= handle->names.size()) {
        if(name && name_length) name[0] = '\0';
        file->internal_error_id = CardOk;
        file->error_id = FSE_NOT_EXIST;
        return false;
    }
    // A directory sector holds a handful of entries.
    if(handle->index % 8 == 0) card_time_metadata(1, 0);
    const std::string& entry = handle->names[handle->index++];
    if(fileinfo) {
        *fileinfo = FileInfo{};
        struct stat st;
        std::string path = handle->host + "/" + entry;
        if(lstat(path.c_str(), &st) == 0) {
            if(S_ISLNK(st.st_mode)) {
                // Only a link that stays inside the partition is looked through.
                char resolved[PATH_MAX];
                CardVolume* volume = volume_of(storage);
                if(!realpath(path.c_str(), resolved) || !card_path_is_inside(volume->root, resolved) ||
                   stat(resolved, &st) != 0) {
                    st = {};
                }
            }
            if(S_ISDIR(st.st_mode)) {
                fileinfo->flags = FSF_DIRECTORY;
            } else {
                fileinfo->size = uint64_t(st.st_size);
            }
        }
    }
    if(name && name_length) {
        size_t length = std::min<size_t>(entry.size(), name_length - 1);
        memcpy(name, entry.data(), length);
        name[length] = '\0';
    }
    return finish(file, CardOk);
}

bool dir_rewind(StorageData* storage, File* file) {
    CardDir* handle = static_cast<CardDir*>(storage_get_storage_file_data(file, storage));
    if(!handle || handle->host.empty()) return finish(file, CardInvalidObject);
    return finish(file, list_directory(*handle));
}

// ---- Common ----

FS_Error common_stat(StorageData* storage, const char* path, FileInfo* fileinfo) {
    CardPath target;
    CardResult result = resolve(storage, path, target);
    if(result != CardOk) return storage_ext_parse_error(result);
    card_time_metadata(1, 0);
    if(!target.exists) return storage_ext_parse_error(CardNoFile);
    if(fileinfo) {
        // What the resolution found (for a link: what it points at).
        *fileinfo = FileInfo{};
        if(target.is_dir) {
            fileinfo->flags = FSF_DIRECTORY;
        } else {
            fileinfo->size = target.size;
        }
    }
    return FSE_OK;
}

FS_Error common_remove(StorageData* storage, const char* path) {
    CardPath target;
    CardResult result = resolve(storage, path, target);
    if(result != CardOk) return storage_ext_parse_error(result);
    if(target.is_root) return storage_ext_parse_error(CardInvalidName);
    if(!target.exists) return storage_ext_parse_error(CardNoFile);
    const uint64_t size = target.is_link || target.is_dir ? 0 : target.size;
    // A link goes itself; what it points at stays.
    int status = unlinkat(target.dir_fd, target.name.c_str(), target.is_dir && !target.is_link ? AT_REMOVEDIR : 0);
    card_time_metadata(1, 0);
    if(status != 0) return storage_ext_parse_error(card_result_from_errno(errno));
    card_path_note_removed(target.entry.empty() ? target.host : target.entry);
    if(target.is_link) {
        card_path_note_folder_changed();
    } else if(target.is_dir) {
        card_path_note_folder_removed(target.host);
    }
    card_time_metadata(0, 2);
    CardVolume* volume = volume_of(storage);
    if(target.is_dir && !target.is_link && volume->used_known && volume->used_clusters > 0) {
        volume->used_clusters--;
    } else if(!target.is_link) {
        account_resize(volume, size, 0);
    }
    return FSE_OK;
}

FS_Error common_mkdir(StorageData* storage, const char* path) {
    CardPath target;
    CardResult result = resolve(storage, path, target);
    if(result != CardOk) return storage_ext_parse_error(result);
    if(target.is_root) return storage_ext_parse_error(CardInvalidName);
    if(target.exists) return storage_ext_parse_error(CardExist);
    CardVolume* volume = volume_of(storage);
    if(free_clusters(volume) == 0) return storage_ext_parse_error(CardDenied); // a directory needs a cluster
    card_time_metadata(1, 0);
    if(mkdirat(target.dir_fd, target.name.c_str(), 0755) != 0) {
        return storage_ext_parse_error(errno == ENOENT ? CardNoPath : card_result_from_errno(errno));
    }
    // A new folder changes how no remembered folder resolves: a name that resolved
    // before cannot be made again (in any case).
    card_path_note_created(target.host);
    card_time_metadata(0, 3);
    volume->used_clusters++;
    return FSE_OK;
}

struct VolumeSpace {
    uint64_t clusters;
    uint64_t free_clusters;
    uint32_t cluster_sectors;
};

// `count` walks the partition, so that what reached the directory another way is
// counted too; otherwise the count kept since the last walk serves.
CardResult volume_space(StorageData* storage, VolumeSpace& space, bool count) {
    CardVolume* volume = volume_of(storage);
    if(!card().ready || volume->root.empty()) return CardNotReady;
    space.cluster_sectors = cluster_sectors(card().partition_sectors[volume->drive]);
    space.clusters = volume_clusters(volume);
    if(count || !volume->used_known) refresh_used(volume);
    space.free_clusters = free_clusters(volume);
    return CardOk;
}

FS_Error common_fs_info(StorageData* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    (void)fs_path;
    VolumeSpace space;
    CardResult result = volume_space(storage, space, true);
    if(result != CardOk) return storage_ext_parse_error(result);
    if(total_space) *total_space = space.clusters * space.cluster_sectors * kSectorSize;
    if(free_space) *free_space = space.free_clusters * space.cluster_sectors * kSectorSize;
    return FSE_OK;
}

bool common_equivalent_path(const char* path1, const char* path2) {
    return strcasecmp(path1, path2) == 0;
}

// ---- Storage ----

FS_Error storage_format(StorageData* storage) {
    CardVolume* volume = volume_of(storage);
    CardState& state = card();
    storage->status = StorageStatusNotAccessible;
    if(!state.ready || volume->root.empty()) return storage_ext_parse_error(CardNotReady);
    CardResult result = wipe_directory(volume->root);
    volume->used_known = false;
    if(result != CardOk) return storage_ext_parse_error(result);
    state.fs_types[volume->drive] = FST_EXFAT;
    storage->status = StorageStatusNoFS;
    state.labels[volume->drive] = "Pendrix SD";
    storage->status = StorageStatusNotMounted;
    return storage_ext_mount(storage);
}

FS_Error storage_info(StorageData* storage, SDInfo* info) {
    kivo_check(info);
    CardVolume* volume = volume_of(storage);
    CardState& state = card();
    memset(info, 0, sizeof(*info));
    CardResult result = state.ready ? CardOk : CardNotReady;
    if(result == CardOk) {
        strncpy(info->label, state.labels[volume->drive].c_str(), sizeof(info->label) - 1);
        // The firmware asks for the card information right after a free-space query,
        // which has just counted what is stored; the count kept since then serves.
        VolumeSpace space;
        result = volume_space(storage, space, false);
        if(result == CardOk) {
            info->fs_type = state.fs_types[volume->drive];
            info->kb_total = uint32_t(space.clusters * space.cluster_sectors / 1024 * 512);
            info->kb_free = uint32_t(space.free_clusters * space.cluster_sectors / 1024 * 512);
            info->cluster_size = uint16_t(space.cluster_sectors);
            info->sector_size = kSectorSize;
        }
    }
    if(state.settings.present) {
        const PendrixCardIdentity& id = state.settings.identity;
        info->manufacturer_id = id.manufacturer_id;
        memcpy(info->oem_id, id.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, id.product_name, sizeof(id.product_name));
        info->product_revision_major = id.product_revision_major;
        info->product_revision_minor = id.product_revision_minor;
        info->product_serial_number = id.product_serial_number;
        info->manufacturing_month = id.manufacturing_month;
        info->manufacturing_year = id.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

const char* storage_prefix(StorageData* storage) {
    return volume_of(storage)->prefix;
}

FS_Error storage_mount_proxy(StorageData* storage) {
    return storage_ext_mount(storage);
}

FS_Error storage_unmount_proxy(StorageData* storage) {
    return storage_ext_unmount(storage);
}

const FS_Api card_fs_api = {
    .file =
        {
            .open = file_open,
            .close = file_close,
            .read = file_read,
            .write = file_write,
            .seek = file_seek,
            .tell = file_tell,
            .truncate = file_truncate,
            .size = file_size_of,
            .sync = file_sync,
            .eof = file_eof,
        },
    .dir =
        {
            .open = dir_open,
            .close = dir_close,
            .read = dir_read,
            .rewind = dir_rewind,
        },
    .common =
        {
            .stat = common_stat,
            .remove = common_remove,
            .mkdir = common_mkdir,
            .fs_info = common_fs_info,
            .equivalent_path = common_equivalent_path,
        },
    .storage =
        {
            .mount = storage_mount_proxy,
            .unmount = storage_unmount_proxy,
            .format = storage_format,
            .info = storage_info,
            .prefix = storage_prefix,
        },
};

// Cylinder arithmetic of the partition table: 63 x H sectors per cylinder.
uint64_t cylinder_sectors(uint64_t card_sectors) {
    for(uint64_t heads : {16, 32, 64, 128}) {
        if(card_sectors / heads <= 64574) return 63 * heads;
    }
    return 63 * 255;
}

} // namespace

void pendrix_card_configure(const PendrixCardSettings& settings) {
    CardState& state = card();
    for(CardFile* handle : state.open_files) {
        if(handle->fd >= 0) close(handle->fd);
        delete handle;
    }
    for(CardDir* handle : state.open_dirs) delete handle;
    state = CardState{};
    state.settings = settings;
    card_path_forget_indexes();
    card_reset_layout(state);
}

PendrixCardSettings pendrix_card_settings() {
    return card().settings;
}

// A card image is the SD card model's: the storages go through the SD back-end, the
// file system library and the SD/MMC driver, as on the device.
static bool card_is_image(void) {
    return card().settings.image;
}

void storage_ext_init(StorageData* storage, uint8_t logical_unit) {
    if(card_is_image()) {
        // The first storage of a start hands the card over (the back-end starts afresh).
        if(card().image_inits++ % kDriveCount == 0) {
            const StorageExtSdmmcCard sd = {sd_disk_device(), sd_disk_init_card, sd_disk_card_info};
            storage_ext_sdmmc_set_card(&sd);
        }
        storage_ext_sdmmc_init(storage, logical_unit);
        return;
    }
    (void)logical_unit; // the card has one unit; the drive number follows the order of initialisation
    kivo_check(storage);
    CardState& state = card();
    // Drives are handed out in order; a new start of the service (a restarted
    // device in the same process) begins again at drive 0.
    const int drive = state.next_drive;
    state.next_drive = (state.next_drive + 1) % kDriveCount;
    CardVolume* volume = &state.volumes[drive];
    volume->drive = drive;
    volume->prefix[0] = char('0' + volume->drive);
    volume->prefix[1] = ':';
    volume->prefix[2] = '/';
    volume->prefix[3] = '\0';
    volume->root.clear();
    storage->data = volume;
    storage->fs_api = &card_fs_api;
}

int storage_ext_init_bsp(void) {
    if(card_is_image()) return storage_ext_sdmmc_init_bsp();
    CardState& state = card();
    state.ready = false;
    card_path_forget_indexes(); // a new start of the card: nothing seen before is trusted
    if(!state.settings.present) return 1;
    if(state.partition_sectors[0] == 0 && state.partition_sectors[1] == 0) card_reset_layout(state);
    const std::string& root = state.settings.root;
    if(root.empty() || !make_directory(root)) return 1;
    char resolved[PATH_MAX];
    if(!realpath(root.c_str(), resolved)) return 1;
    for(int drive = 0; drive < kDriveCount; drive++) {
        std::string dir = std::string(resolved) + "/" + kPartitionDirs[drive];
        struct stat st;
        if(lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return 1; // a link or a file: not a partition
        if(!make_directory(dir)) return 1;
        state.volumes[drive].root = dir;
    }
    state.ready = true;
    return 0;
}

FS_Error storage_ext_mount(StorageData* storage) {
    if(card_is_image()) return storage_ext_sdmmc_mount(storage);
    CardVolume* volume = volume_of(storage);
    struct stat st;
    if(!card().ready || volume->root.empty()) return storage_ext_parse_error(CardNotReady);
    if(stat(volume->root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return storage_ext_parse_error(CardNoFilesystem);
    }
    volume->used_known = false;
    storage->status = StorageStatusOK;
    return FSE_OK;
}

FS_Error storage_ext_unmount(StorageData* storage) {
    if(card_is_image()) return storage_ext_sdmmc_unmount(storage);
    volume_of(storage);
    storage->status = StorageStatusNotReady;
    return FSE_OK;
}

FS_Error storage_ext_mk_partititons(void) {
    if(card_is_image()) return storage_ext_sdmmc_mk_partititons();
    CardState& state = card();
    if(!state.ready) {
        KIVO_LOG_E(TAG, "disk_ioctl failed: %d", int(CardNotReady));
        return FSE_INTERNAL;
    }
    uint64_t card_sectors = state.settings.size_bytes / kSectorSize;
    if(card_sectors <= kBackupRequestSectors) {
        KIVO_LOG_E(TAG, "f_fdisk failed: %d", int(CardMkfsAborted));
        return storage_ext_parse_error(CardMkfsAborted);
    }
    uint64_t second_request = card_sectors - kBackupRequestSectors;
    KIVO_LOG_D(TAG, "Partitions requested: %llu and %llu sectors", (unsigned long long)kBackupRequestSectors,
               (unsigned long long)second_request);
    // Sizes rounded down to whole cylinders; partition 1 starts at sector 63,
    // partition 2 at the next cylinder boundary.
    uint64_t cylinder = cylinder_sectors(card_sectors);
    uint64_t first = kBackupRequestSectors / cylinder * cylinder;
    uint64_t second_start = (63 + first + cylinder - 1) / cylinder * cylinder;
    uint64_t second = second_request / cylinder * cylinder;
    if(second_start + second > card_sectors) second = (card_sectors - second_start) / cylinder * cylinder;
    state.partition_sectors[0] = first;
    state.partition_sectors[1] = second;

    const char* const mkfs_failures[kDriveCount] = {"f_mkfs \"0:/\" failed: %d", "f_mkfs \"1:/\" failed: %d"};
    for(int drive = 0; drive < kDriveCount; drive++) {
        CardResult result = wipe_directory(state.volumes[drive].root);
        state.volumes[drive].used_known = false;
        if(result != CardOk) {
            KIVO_LOG_E(TAG, mkfs_failures[drive], int(result));
            return storage_ext_parse_error(result);
        }
        state.fs_types[drive] = FST_EXFAT;
        state.labels[drive].clear();
    }
    return FSE_OK;
}
