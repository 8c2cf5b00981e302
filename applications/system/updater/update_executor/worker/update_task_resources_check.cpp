#include "system/updater/update_executor/worker/update_task_resources_check.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"
#include "services/storage/storage_batch.h"
#include "system/updater/update_executor/update_task_i.h"
#include "system/updater/update_executor/worker/update_task_resources.h"
#include "toolbox/path.h"
#include "toolbox/update_lib/resources/manifest.h"

#define TAG "UpdExecTask"

#define RESOURCES_ROOT "/ext"
#define RESOURCES_MANIFEST_PATH "/ext/Manifest"

// Paths are remembered by a 64-bit hash of the name as the card compares it (letter
// case folded, trailing dots and spaces of each component dropped); the two low bits
// hold the kind. The table is filled up to 7/8 of its slots, at most 65,536 slots of 8
// bytes (512 KiB, 768 KiB while it grows): a resource set of 50,000 files in a few
// hundred folders fits, and an archive with more distinct paths than this is refused
// rather than checked in part.
#define PATH_SET_MAX_ENTRIES 57344u
#define PATH_SET_FIRST_CAPACITY 256u
#define PATH_KIND_MASK 3u
#define PATH_KIND_FILE 1u
#define PATH_KIND_DIR 2u

typedef struct {
    uint64_t* slots; // 0: free
    size_t capacity; // a power of two, at least 8/7 of the count
    size_t count;
} PathSet;

// A question to the card about one path of the archive, answered when the batch is
// waited for.
typedef struct {
    KivoString* path; // the card path asked about
    bool is_folder;
    FileInfo info;
    FS_Error error;
} PendingStat;

typedef struct {
    UpdateExecutorTask* task;
    PathSet members; // files and folders of the archive, those above members included
    KivoString* full_path;
    uint64_t cluster_bytes;
    uint64_t need_clusters;
    ResourceCheckResult verdict;
    // The stats of the card go out in batches while the scan goes on; the answers are
    // judged in member order, so the first refused member decides as it would one at a
    // time.
    StorageBatch* batch;
    PendingStat pending[STORAGE_BATCH_SIZE];
    uint32_t pending_count;
} ResourceCheck;

static uint64_t path_hash(const char* path, size_t length) {
    uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a
    size_t at = 0;
    while(at < length) {
        size_t end = at;
        while(end < length && path[end] != '/') end++;
        size_t kept = end;
        while(kept > at && (path[kept - 1] == '.' || path[kept - 1] == ' ')) kept--;
        for(size_t i = at; i < kept; i++) {
            char c = path[i];
            if(c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
            hash = (hash ^ (uint8_t)c) * 0x100000001b3ull;
        }
        hash = (hash ^ (uint8_t)'/') * 0x100000001b3ull;
        at = end + 1;
    }
    hash &= ~(uint64_t)PATH_KIND_MASK;
    return hash ? hash : (PATH_KIND_MASK + 1);
}

static void path_set_place(uint64_t* slots, size_t capacity, uint64_t value) {
    size_t at = (size_t)(value >> 2) & (capacity - 1);
    while(slots[at]) at = (at + 1) & (capacity - 1);
    slots[at] = value;
}

// Records `kind` for the path; answers the kind recorded before (0 for a new path), or
// -1 when the set is full.
static int path_set_add(PathSet* set, const char* path, size_t length, uint32_t kind) {
    uint64_t hash = path_hash(path, length);
    if(set->slots) {
        size_t at = (size_t)(hash >> 2) & (set->capacity - 1);
        while(set->slots[at]) {
            if((set->slots[at] & ~(uint64_t)PATH_KIND_MASK) == hash) return (int)(set->slots[at] & PATH_KIND_MASK);
            at = (at + 1) & (set->capacity - 1);
        }
    }
    if(set->count >= PATH_SET_MAX_ENTRIES) return -1;
    if((set->count + 1) * 8 > set->capacity * 7) {
        size_t capacity = set->capacity ? set->capacity * 2 : PATH_SET_FIRST_CAPACITY;
        uint64_t* slots = (uint64_t*)calloc(capacity, sizeof(uint64_t));
        for(size_t i = 0; i < set->capacity; i++) {
            if(set->slots[i]) path_set_place(slots, capacity, set->slots[i]);
        }
        free(set->slots);
        set->slots = slots;
        set->capacity = capacity;
    }
    path_set_place(set->slots, set->capacity, hash | kind);
    set->count++;
    return 0;
}

static void path_set_clear(PathSet* set) {
    free(set->slots);
    memset(set, 0, sizeof(*set));
}

static uint64_t clusters_of(uint64_t bytes, uint64_t cluster_bytes) {
    return (bytes + cluster_bytes - 1) / cluster_bytes;
}

static bool resource_check_refuse(ResourceCheck* check, ResourceCheckResult verdict) {
    check->verdict = verdict;
    return false;
}

// A result of the card other than "exists" and "does not exist".
static bool resource_check_card_refusal(ResourceCheck* check, FS_Error error, const char* path) {
    if(error == FSE_INVALID_NAME) {
        KIVO_LOG_E(TAG, "Resource '%s': the card cannot store this name", path);
        return resource_check_refuse(check, ResourceCheckMemberRefused);
    }
    KIVO_LOG_E(TAG, "Resource '%s': the card answers %s", path, storage_error_get_desc(error));
    return resource_check_refuse(check, ResourceCheckCardError);
}

static bool resource_check_judge(ResourceCheck* check, const PendingStat* stat) {
    const char* path = kivo_string_get_cstr(stat->path);
    if(stat->is_folder) {
        if(stat->error == FSE_NOT_EXIST) {
            check->need_clusters++; // a new folder takes a cluster
            return true;
        }
        if(stat->error != FSE_OK) return resource_check_card_refusal(check, stat->error, path);
        if(!file_info_is_dir(&stat->info)) {
            KIVO_LOG_E(TAG, "Resource folder '%s' is a file on the card", path);
            return resource_check_refuse(check, ResourceCheckMemberCollides);
        }
        return true;
    }
    if(stat->error != FSE_OK && stat->error != FSE_NOT_EXIST) return resource_check_card_refusal(check, stat->error, path);
    if(stat->error == FSE_OK && file_info_is_dir(&stat->info)) {
        KIVO_LOG_E(TAG, "Resource file '%s' would replace a folder on the card", path);
        return resource_check_refuse(check, ResourceCheckMemberCollides);
    }
    // Unpacking would wait for ever for that handle to close.
    if(stat->error == FSE_OK && (stat->info.flags & FSF_OPEN)) {
        KIVO_LOG_E(TAG, "Resource file '%s' is held open (the update itself reads it)", path);
        return resource_check_refuse(check, ResourceCheckMemberHeldOpen);
    }
    return true;
}

// Waits for the stats sent so far and judges them in order: false when one of them
// refuses the archive (the verdict is then set).
static bool resource_check_settle(ResourceCheck* check) {
    storage_batch_wait(check->batch);
    uint32_t count = check->pending_count;
    check->pending_count = 0;
    for(uint32_t i = 0; i < count; i++) {
        if(!resource_check_judge(check, &check->pending[i])) return false;
    }
    return true;
}

// Asks the card about `path` (copied); the answer is judged later, in order.
static bool resource_check_ask(ResourceCheck* check, const char* path, bool is_folder) {
    if(check->pending_count == STORAGE_BATCH_SIZE && !resource_check_settle(check)) return false;
    PendingStat* stat = &check->pending[check->pending_count++];
    kivo_string_set_str(stat->path, path);
    stat->is_folder = is_folder;
    stat->info = FileInfo{};
    stat->error = FSE_OK;
    storage_batch_common_stat(check->batch, kivo_string_get_cstr(stat->path), &stat->info, &stat->error);
    return true;
}

static bool resource_check_too_many(ResourceCheck* check) {
    if(!resource_check_settle(check)) return false;
    KIVO_LOG_E(TAG, "Resource archive holds more than %u paths: refused", PATH_SET_MAX_ENTRIES);
    return resource_check_refuse(check, ResourceCheckMemberRefused);
}

// The folder made of the first `length` characters of a member path.
static bool resource_check_folder(ResourceCheck* check, const char* path, size_t length) {
    int known = path_set_add(&check->members, path, length, PATH_KIND_DIR);
    if(known < 0) return resource_check_too_many(check);
    if(known == PATH_KIND_DIR) return true;
    kivo_string_set_str(check->full_path, path);
    kivo_string_left(check->full_path, length);
    KivoString* folder = kivo_string_alloc_set_str(RESOURCES_ROOT);
    path_append(folder, kivo_string_get_cstr(check->full_path));
    bool result;
    if(known == PATH_KIND_FILE) {
        result = resource_check_settle(check);
        if(result) {
            KIVO_LOG_E(TAG, "Resource '%s' is a file and a folder of the archive", kivo_string_get_cstr(folder));
            result = resource_check_refuse(check, ResourceCheckMemberCollides);
        }
    } else {
        result = resource_check_ask(check, kivo_string_get_cstr(folder), true);
    }
    kivo_string_free(folder);
    return result;
}

static bool resource_check_file(ResourceCheck* check, const char* path, uint64_t size) {
    int known = path_set_add(&check->members, path, strlen(path), PATH_KIND_FILE);
    if(known < 0) return resource_check_too_many(check);
    path_concat(RESOURCES_ROOT, path, check->full_path);
    const char* full_path = kivo_string_get_cstr(check->full_path);
    if(known == PATH_KIND_DIR) {
        if(!resource_check_settle(check)) return false;
        KIVO_LOG_E(TAG, "Resource '%s' is a file and a folder of the archive", full_path);
        return resource_check_refuse(check, ResourceCheckMemberCollides);
    }
    if(known == 0 && !resource_check_ask(check, full_path, false)) return false;
    // A member given twice is written twice: counting both errs on the safe side.
    check->need_clusters += clusters_of(size, check->cluster_bytes);
    return true;
}

static bool resource_check_entry(const TarArchiveEntry* entry, void* context) {
    ResourceCheck* check = (ResourceCheck*)context;
    if(entry->type == TarEntryTypeOther) {
        if(!resource_check_settle(check)) return false;
        KIVO_LOG_E(TAG, "Resource archive member \"%s\" is neither a file nor a folder", entry->name);
        return resource_check_refuse(check, ResourceCheckMemberRefused);
    }
    if(!entry->path) {
        if(!resource_check_settle(check)) return false;
        KIVO_LOG_E(TAG, "Resource archive member \"%s\" has a name that unpacking refuses", entry->name);
        return resource_check_refuse(check, ResourceCheckMemberRefused);
    }
    const char* path = entry->path;
    if(!*path) return true; // the destination itself
    // The folders above the member, which unpacking creates when they are missing.
    for(const char* slash = strchr(path, '/'); slash; slash = strchr(slash + 1, '/')) {
        if(!resource_check_folder(check, path, (size_t)(slash - path))) return false;
    }
    if(entry->type == TarEntryTypeDirectory) return resource_check_folder(check, path, strlen(path));
    return resource_check_file(check, path, entry->size);
}

// Clusters the clean-up gives back: files of the old manifest that exist and can be
// removed (not held open), each counted once. Also finds a manifest too damaged to use.
static ResourceCheckResult resource_check_old_manifest(ResourceCheck* check, bool count_freed, uint64_t* freed) {
    *freed = 0;
    ResourceManifestReader* reader = resource_manifest_reader_alloc(check->task->storage);
    if(!resource_manifest_reader_open(reader, RESOURCES_MANIFEST_PATH)) {
        resource_manifest_reader_free(reader);
        return ResourceCheckOk; // nothing to clean up
    }
    PathSet seen = {};
    ResourceManifestEntry* entry;
    while((entry = resource_manifest_reader_next(reader))) {
        if(!count_freed || entry->type != ResourceManifestEntryTypeFile) continue;
        const char* name = kivo_string_get_cstr(entry->name);
        if(!update_task_resource_path_is_removable(name)) continue;
        int known = path_set_add(&seen, name, strlen(name), PATH_KIND_FILE);
        if(known != 0) continue; // already counted, or too many to tell: count no more
        path_concat(RESOURCES_ROOT, name, check->full_path);
        FileInfo info = {};
        if(storage_common_stat(check->task->storage, kivo_string_get_cstr(check->full_path), &info) == FSE_OK &&
           !file_info_is_dir(&info) && !(info.flags & FSF_OPEN)) {
            *freed += clusters_of(info.size, check->cluster_bytes);
        }
    }
    bool damaged = resource_manifest_reader_is_damaged(reader);
    path_set_clear(&seen);
    resource_manifest_reader_free(reader);
    if(damaged) {
        KIVO_LOG_E(TAG, RESOURCES_MANIFEST_PATH " is damaged: the installed set cannot be removed whole");
        return ResourceCheckManifestDamaged;
    }
    return ResourceCheckOk;
}

ResourceCheckResult update_task_check_resources(UpdateExecutorTask* task, TarArchive* archive) {
    kivo_check(task && archive);
    KIVO_LOG_I(TAG, "Checking the resource archive");
    uint64_t free_bytes = 0;
    bool read_only = false;
    SDInfo info = {};
    FS_Error error = storage_common_fs_info(task->storage, RESOURCES_ROOT, nullptr, &free_bytes, &read_only);
    if(error == FSE_OK) error = storage_sd_info(task->storage, RESOURCES_ROOT, &info);
    if(error != FSE_OK || info.cluster_size == 0 || info.sector_size == 0) {
        KIVO_LOG_E(TAG, "No free space or cluster size of " RESOURCES_ROOT ": %s", storage_error_get_desc(error));
        return ResourceCheckCardError;
    }

    ResourceCheck check = {
        .task = task,
        .members = {},
        .full_path = kivo_string_alloc(),
        .cluster_bytes = (uint64_t)info.cluster_size * info.sector_size,
        .need_clusters = 0,
        .verdict = ResourceCheckOk,
        .batch = storage_batch_alloc(task->storage),
        .pending = {},
        .pending_count = 0,
    };
    for(PendingStat& stat : check.pending) stat.path = kivo_string_alloc();
    bool scanned = tar_archive_scan(archive, resource_check_entry, &check);
    // The answers still outstanding belong to members before wherever the scan stopped.
    if(check.verdict == ResourceCheckOk && resource_check_settle(&check) && !scanned) {
        check.verdict = ResourceCheckArchiveDamaged;
    }
    storage_batch_free(check.batch);
    for(PendingStat& stat : check.pending) kivo_string_free(stat.path);
    path_set_clear(&check.members);

    if(check.verdict == ResourceCheckOk) {
        uint64_t free_clusters = free_bytes / check.cluster_bytes;
        uint64_t freed = 0;
        // The old files are looked at only when the free space alone is too small.
        check.verdict = resource_check_old_manifest(&check, check.need_clusters > free_clusters, &freed);
        if(check.verdict == ResourceCheckOk && check.need_clusters > free_clusters + freed) {
            KIVO_LOG_E(TAG, "Resources need %lu clusters of %lu bytes; free %lu, freed by the clean-up %lu",
                       (unsigned long)check.need_clusters, (unsigned long)check.cluster_bytes,
                       (unsigned long)free_clusters, (unsigned long)freed);
            check.verdict = ResourceCheckNoSpace;
        }
    }
    kivo_string_free(check.full_path);
    return check.verdict;
}
