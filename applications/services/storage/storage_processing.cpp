// Performs one client request against the storage it names.
#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "services/storage/storage_i.h"
#include "services/storage/storages/storage_ext.h"

#define TAG "StorageProcessing"

// FS_CALL picks one entry of a storage's back-end function table, so FS_CALL(storage,
// file.read)(storage, ...) runs that storage's read. The card back end installs one shared table
// for both storages and tells them apart by storage->data.
#define FS_CALL(storage, fn) ((storage)->fs_api->fn)

// ---- Paths ----

StorageType storage_get_type_by_path(const char* path) {
    kivo_check(path);
    size_t length = strlen(path);
    // Only the first 4 characters choose the storage, and a longer path must go on with '/' at
    // index 4. So "/extra" is refused at index 4, whatever the prefixes are. A path of exactly 4
    // characters compares 4 bytes; a shorter one compares length + 1 bytes, its terminator
    // included.
    if(length > 4 && path[4] != '/') return ST_MAX;
    // Shorter paths compare their terminating zero too, so "/ex" is no storage.
    if(memcmp(path, STORAGE_EXT_PATH_PREFIX, length < 4 ? length + 1 : 4) == 0) return ST_EXT;
    if(memcmp(path, STORAGE_BKP_PATH_PREFIX, length < 4 ? length + 1 : 4) == 0) return ST_BKP;
    // storage_get_data turns ST_MAX into FSE_INVALID_NAME, so an unrecognised path fails every
    // request that needs a storage.
    return ST_MAX;
}

static StorageType storage_get_type_by_string(KivoString* path) {
    return storage_get_type_by_path(kivo_string_get_cstr(path));
}

// Drops every trailing '/': "/ext/a//" goes from size 8 down to 6, giving "/ext/a", and "/"
// becomes the empty string. An inner "//" is kept.
void storage_path_trim_trailing_slashes(KivoString* path) {
    kivo_check(path);
    size_t size = kivo_string_size(path);
    while(size > 0 && kivo_string_get_char(path, size - 1) == '/') size--;
    kivo_string_left(path, size);
}

// *storage is written for any valid type, even when FSE_NOT_READY is returned; for ST_MAX or above
// it is left untouched. Only StorageStatusOK gives FSE_OK.
FS_Error storage_get_data(Storage* app, StorageType type, StorageData** storage) {
    kivo_check(app && storage);
    if(type >= ST_MAX) return FSE_INVALID_NAME;
    *storage = &app->storage[type];
    if(storage_data_status(*storage) != StorageStatusOK) return FSE_NOT_READY;
    return FSE_OK;
}

// The back-end path of a service path: the storage's prefix followed by the
// path without its first 4 characters.
static const char* storage_backend_path(Storage* app, StorageType type, KivoString* path) {
    // Every caller reaches this only after storage_get_data accepted the type, so the crash guards
    // the array index rather than client input.
    if(type > ST_EXT) kivo_crash("Invalid storage type");
    StorageData* storage = &app->storage[type];
    kivo_string_set_str(app->path_storage, FS_CALL(storage, storage.prefix)(storage));
    const char* service_path = kivo_string_get_cstr(path);
    if(strlen(service_path) > 4) kivo_string_cat_str(app->path_storage, service_path + 4);
    return kivo_string_get_cstr(app->path_storage);
}

static FS_Error storage_process_common_mkdir(Storage* app, KivoString* path);

// Rewrites an alias prefix in place into a path on the external storage for the app of thread_id.
// The data alias becomes <ext prefix>/apps_data/<appid> and the assets alias becomes <ext
// prefix>/apps_assets/<appid>, with the rest of the path kept after it. A path with neither prefix
// is left as it is.
void storage_process_alias(Storage* app, KivoString* path, KivoThreadId thread_id, bool create_folders) {
    kivo_check(app && path);
    if(kivo_string_start_with_str(path, STORAGE_APP_DATA_PATH_PREFIX)) {
        const char* appid = kivo_thread_get_appid(thread_id);
        KivoString* app_dir = kivo_string_alloc_printf(STORAGE_EXT_PATH_PREFIX "/apps_data/%s", appid);
        kivo_string_replace_at(path, 0, strlen(STORAGE_APP_DATA_PATH_PREFIX), kivo_string_get_cstr(app_dir));
        // With create_folders, the app's data directory is checked on the back end. If that fails
        // for any reason, the storage not being ready included, apps_data and then the app's
        // directory are created. The mkdir results are ignored. The assets alias never creates
        // folders.
        if(create_folders) {
            StorageData* storage;
            FS_Error error = storage_get_data(app, ST_EXT, &storage);
            if(error == FSE_OK) {
                // The back-end path lives in app->path_storage while the aliased request path
                // lives in app->path_aliased, so building it here does not clobber the request
                // path.
                error = FS_CALL(storage, common.stat)(
                    storage, storage_backend_path(app, ST_EXT, app_dir), NULL);
            }
            if(error != FSE_OK) {
                KivoString* parent = kivo_string_alloc_set_str(STORAGE_EXT_PATH_PREFIX "/apps_data");
                // The parent is made before the app's directory. Both go through the normal mkdir
                // checks, so a read-only storage refuses each with FSE_DENIED.
                storage_process_common_mkdir(app, parent);
                storage_process_common_mkdir(app, app_dir);
                kivo_string_free(parent);
            }
        }
        kivo_string_free(app_dir);
    } else if(kivo_string_start_with_str(path, STORAGE_APP_ASSETS_PATH_PREFIX)) {
        const char* appid = kivo_thread_get_appid(thread_id);
        KivoString* app_dir = kivo_string_alloc_printf(STORAGE_EXT_PATH_PREFIX "/apps_assets/%s", appid);
        kivo_string_replace_at(path, 0, strlen(STORAGE_APP_ASSETS_PATH_PREFIX), kivo_string_get_cstr(app_dir));
        kivo_string_free(app_dir);
    }
}

// Copies the request path into the work string and resolves its alias.
static KivoString* storage_alias_request_path(
    Storage* app, const char* path, KivoThreadId thread_id, bool create_folders) {
    // Returns app->path_aliased itself, not a copy. It holds this request's path until
    // storage_process_message empties it, and a second call within the same request would
    // overwrite it.
    kivo_check(path);
    kivo_string_set_str(app->path_aliased, path);
    storage_process_alias(app, app->path_aliased, thread_id, create_folders);
    return app->path_aliased;
}

// ---- Handles ----

static StorageData* storage_get_storage_by_file(Storage* app, File* file) {
    // A handle belongs to the first storage whose open-file list holds it. A handle in neither
    // list gives null, which every handle operation turns into FSE_INVALID_PARAMETER.
    for(uint8_t type = 0; type < ST_MAX; type++) {
        if(storage_has_file(file, &app->storage[type])) return &app->storage[type];
    }
    return NULL;
}

static bool storage_process_file_open(
    Storage* app, File* file, KivoString* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    // Checks run in order: storage readiness, then an open of the same path, then write
    // permission. Each failure leaves its code in file->error_id and returns false before the back
    // end is called.
    StorageType type = storage_get_type_by_string(path);
    StorageData* storage;
    file->error_id = storage_get_data(app, type, &storage);
    if(file->error_id != FSE_OK) return false;

    if(storage_path_already_open(path, access_mode, storage)) {
        file->error_id = FSE_ALREADY_OPEN;
        return false;
    }
    if(access_mode & FSAM_WRITE) {
        if(storage_is_read_only(storage)) {
            file->error_id = FSE_DENIED;
            return false;
        }
        // The timestamp is stamped before the back-end open, so it changes even if that open then
        // fails.
        storage_data_timestamp(storage);
    }
    // The record goes onto the storage's list before the back-end open because the back end
    // attaches its own handle to it; sd_file_open does this through storage_set_storage_file_data.
    // The record stays on the list when the back-end open fails.
    storage_push_storage_file(file, path, access_mode, storage);
    const char* backend_path = storage_backend_path(app, type, path);
    return FS_CALL(storage, file.open)(storage, file, backend_path, access_mode, open_mode);
}

static bool storage_process_dir_open(Storage* app, File* file, KivoString* path) {
    StorageType type = storage_get_type_by_string(path);
    StorageData* storage;
    file->error_id = storage_get_data(app, type, &storage);
    if(file->error_id != FSE_OK) return false;

    // A directory is registered with access mode 0, with neither the read bit nor the write bit
    // set.
    if(storage_path_already_open(path, (FS_AccessMode)0, storage)) {
        file->error_id = FSE_ALREADY_OPEN;
        return false;
    }
    storage_push_storage_file(file, path, (FS_AccessMode)0, storage);
    const char* backend_path = storage_backend_path(app, type, path);
    return FS_CALL(storage, dir.open)(storage, file, backend_path);
}

static bool storage_process_close(Storage* app, File* file) {
    StorageData* storage = storage_get_storage_by_file(app, file);
    if(!storage) {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    bool result;
    StorageEvent event;
    // The handle's type selects the back-end close. Any other type is refused before the record or
    // the back end is touched.
    if(file->type == FileTypeOpenDir) {
        result = FS_CALL(storage, dir.close)(storage, file);
        event.type = StorageEventTypeDirClose;
    } else if(file->type == FileTypeOpenFile) {
        result = FS_CALL(storage, file.close)(storage, file);
        event.type = StorageEventTypeFileClose;
    } else {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    // The record is popped and the event published whatever the back end returned. The caller
    // receives the back end's result.
    storage_pop_storage_file(file, storage);
    kivo_pubsub_publish(app->pubsub, &event);
    file->type = FileTypeClosed;
    return result;
}

// Looks up the handle's storage; a handle neither storage holds is refused.
#define STORAGE_FILE_STORAGE_OR(app, file, fail_value)              \
    StorageData* storage = storage_get_storage_by_file(app, file); \
    if(!storage) {                                                  \
        (file)->error_id = FSE_INVALID_PARAMETER;                   \
        return fail_value;                                          \
    }

// Refuses with FSE_DENIED on a read-only storage. Otherwise it stamps the timestamp before the
// operation runs, so a write, truncate or sync changes it even when the back end then fails. It
// reads the local `storage` declared by STORAGE_FILE_STORAGE_OR, so it must come after that macro.
#define STORAGE_FILE_WRITABLE_OR(storage, file, fail_value) \
    if(storage_is_read_only(storage)) {                     \
        (file)->error_id = FSE_DENIED;                      \
        return fail_value;                                  \
    }                                                       \
    storage_data_timestamp(storage);

// A result of 0 means either a refused handle or nothing read; callers tell the two apart by
// file->error_id.
static uint16_t storage_process_file_read(Storage* app, File* file, void* buff, uint16_t size) {
    STORAGE_FILE_STORAGE_OR(app, file, 0);
    return FS_CALL(storage, file.read)(storage, file, buff, size);
}

static uint16_t storage_process_file_write(Storage* app, File* file, const void* buff, uint16_t size) {
    STORAGE_FILE_STORAGE_OR(app, file, 0);
    STORAGE_FILE_WRITABLE_OR(storage, file, 0);
    return FS_CALL(storage, file.write)(storage, file, buff, size);
}

// How offset combines with the current position is up to the back end. The card back end adds it
// to the current position unless from_start is set.
static bool storage_process_file_seek(Storage* app, File* file, uint32_t offset, bool from_start) {
    STORAGE_FILE_STORAGE_OR(app, file, false);
    return FS_CALL(storage, file.seek)(storage, file, offset, from_start);
}

static uint64_t storage_process_file_tell(Storage* app, File* file) {
    STORAGE_FILE_STORAGE_OR(app, file, 0);
    return FS_CALL(storage, file.tell)(storage, file);
}

static bool storage_process_file_truncate(Storage* app, File* file) {
    STORAGE_FILE_STORAGE_OR(app, file, false);
    STORAGE_FILE_WRITABLE_OR(storage, file, false);
    return FS_CALL(storage, file.truncate)(storage, file);
}

static uint64_t storage_process_file_size(Storage* app, File* file) {
    STORAGE_FILE_STORAGE_OR(app, file, 0);
    return FS_CALL(storage, file.size)(storage, file);
}

static bool storage_process_file_sync(Storage* app, File* file) {
    STORAGE_FILE_STORAGE_OR(app, file, false);
    STORAGE_FILE_WRITABLE_OR(storage, file, false);
    return FS_CALL(storage, file.sync)(storage, file);
}

static bool storage_process_file_eof(Storage* app, File* file) {
    STORAGE_FILE_STORAGE_OR(app, file, false);
    return FS_CALL(storage, file.eof)(storage, file);
}

static bool storage_process_dir_read(Storage* app, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    STORAGE_FILE_STORAGE_OR(app, file, false);
    return FS_CALL(storage, dir.read)(storage, file, fileinfo, name, name_length);
}

static bool storage_process_dir_rewind(Storage* app, File* file) {
    STORAGE_FILE_STORAGE_OR(app, file, false);
    return FS_CALL(storage, dir.rewind)(storage, file);
}

// ---- Paths ----

static FS_Error storage_process_common_timestamp(Storage* app, KivoString* path, uint32_t* timestamp) {
    // The timestamp is only read here; on a storage that isn't ready the error comes back and
    // *timestamp is left as it was.
    StorageData* storage;
    FS_Error error = storage_get_data(app, storage_get_type_by_string(path), &storage);
    if(error == FSE_OK) {
        kivo_check(timestamp);
        *timestamp = storage_data_get_timestamp(storage);
    }
    return error;
}

// The path without empty and "." components, for comparing names of one entry.
static void storage_path_collapse(const char* path, KivoString* out) {
    // Rebuilds the path one component at a time, each with a single leading '/'. "//a/./b/" gives
    // "/a/b", and "/" or "./" give the empty string. ".." components are kept as they are.
    kivo_string_reset(out);
    const char* at = path;
    while(*at) {
        while(*at == '/') at++;
        const char* end = at;
        while(*end && *end != '/') end++;
        size_t len = (size_t)(end - at);
        if(len > 0 && !(len == 1 && at[0] == '.')) {
            kivo_string_push_back(out, '/');
            for(size_t i = 0; i < len; i++) kivo_string_push_back(out, at[i]);
        }
        at = end;
    }
}

// Whether a handle holds the entry `path` open, under any spelling the volume takes
// for the same entry.
static bool storage_path_held_open(KivoString* path, StorageData* storage) {
    // With no open files the answer is false, without allocating any strings.
    if(!storage->files) return false;
    KivoString* wanted = kivo_string_alloc();
    KivoString* held = kivo_string_alloc();
    storage_path_collapse(kivo_string_get_cstr(path), wanted);
    bool found = false;
    for(StorageFile* record = storage->files; record && !found; record = record->next) {
        storage_path_collapse(kivo_string_get_cstr(record->path), held);
        // Both sides are collapsed and then compared by the back end's own rule; the card back end
        // ignores ASCII case. So "/ext/A/./b" and "/ext//a/b" collapse to "/ext/A/b" and
        // "/ext/a/b" and match.
        found = FS_CALL(storage, common.equivalent_path)(kivo_string_get_cstr(wanted), kivo_string_get_cstr(held));
    }
    kivo_string_free(held);
    kivo_string_free(wanted);
    return found;
}

static FS_Error storage_process_common_stat(Storage* app, KivoString* path, FileInfo* fileinfo) {
    StorageType type = storage_get_type_by_string(path);
    StorageData* storage;
    FS_Error error = storage_get_data(app, type, &storage);
    if(error != FSE_OK) return error;
    error = FS_CALL(storage, common.stat)(storage, storage_backend_path(app, type, path), fileinfo);
    // FSF_OPEN is added only after a successful stat that has a fileinfo to fill.
    if(error == FSE_OK && fileinfo && storage_path_held_open(path, storage)) fileinfo->flags |= FSF_OPEN;
    return error;
}

// Only an exact string match with a record's path counts here. No collapsing or back-end
// equivalence is applied.
static bool storage_path_open_anywhere(KivoString* path, StorageData* storage) {
    for(StorageFile* record = storage->files; record; record = record->next) {
        if(kivo_string_cmp(record->path, path) == 0) return true;
    }
    return false;
}

static FS_Error storage_process_common_remove(Storage* app, KivoString* path) {
    StorageType type = storage_get_type_by_string(path);
    StorageData* storage;
    FS_Error error = storage_get_data(app, type, &storage);
    if(error != FSE_OK) return error;
    // An open entry is refused before the read-only check, so it reports FSE_ALREADY_OPEN even on
    // a read-only storage. The timestamp changes only once both checks pass.
    if(storage_path_open_anywhere(path, storage)) return FSE_ALREADY_OPEN;
    if(storage_is_read_only(storage)) return FSE_DENIED;
    storage_data_timestamp(storage);
    return FS_CALL(storage, common.remove)(storage, storage_backend_path(app, type, path));
}

static FS_Error storage_process_common_mkdir(Storage* app, KivoString* path) {
    StorageType type = storage_get_type_by_string(path);
    StorageData* storage;
    FS_Error error = storage_get_data(app, type, &storage);
    if(error != FSE_OK) return error;
    if(storage_is_read_only(storage)) return FSE_DENIED;
    storage_data_timestamp(storage);
    return FS_CALL(storage, common.mkdir)(storage, storage_backend_path(app, type, path));
}

// This exported form takes a C string and resolves no alias. The path is copied into a KivoString
// because storage_backend_path needs one, and the copy is freed after the back-end call.
FS_Error storage_process_common_fs_info(
    Storage* app, const char* path, uint64_t* total_space, uint64_t* free_space) {
    StorageType type = storage_get_type_by_path(path);
    StorageData* storage;
    FS_Error error = storage_get_data(app, type, &storage);
    if(error != FSE_OK) return error;
    KivoString* service_path = kivo_string_alloc_set_str(path);
    const char* backend_path = storage_backend_path(app, type, service_path);
    error = FS_CALL(storage, common.fs_info)(storage, backend_path, total_space, free_space);
    kivo_string_free(service_path);
    return error;
}

static bool storage_process_common_equivalent_path(
    Storage* app, const char* path1, const char* path2, bool check_subdir, KivoThreadId thread_id) {
    // Works on copies, so the caller's strings are unchanged. Trailing slashes go first, then
    // aliases are resolved without creating folders.
    KivoString* first = kivo_string_alloc_set_str(path1);
    KivoString* second = kivo_string_alloc_set_str(path2);
    storage_path_trim_trailing_slashes(first);
    storage_path_trim_trailing_slashes(second);
    storage_process_alias(app, first, thread_id, false);
    storage_process_alias(app, second, thread_id, false);
    if(check_subdir) {
        // Whether path 2 lies inside path 1.
        kivo_string_push_back(first, '/');
        kivo_string_push_back(second, '/');
        kivo_string_left(second, kivo_string_size(first));
    }
    bool result = false;
    StorageType type = storage_get_type_by_string(first);
    StorageData* storage;
    // Paths on different storages, or on a storage that isn't ready, are never equivalent.
    if(type == storage_get_type_by_string(second) && storage_get_data(app, type, &storage) == FSE_OK) {
        result = FS_CALL(storage, common.equivalent_path)(kivo_string_get_cstr(first), kivo_string_get_cstr(second));
    }
    kivo_string_free(first);
    kivo_string_free(second);
    return result;
}

// ---- Card control ----

typedef enum : uint8_t {
    StorageSdActionFormat,
    StorageSdActionUnmount,
    StorageSdActionMount,
} StorageSdAction;

static FS_Error storage_process_sd_action(Storage* app, KivoString* path, StorageSdAction action) {
    StorageData* storage;
    FS_Error error = storage_get_data(app, storage_get_type_by_string(path), &storage);
    if(error != FSE_OK) return error;
    // A read-only storage refuses format, unmount and mount alike, and the action runs only on a
    // storage that storage_get_data reports ready.
    if(storage_is_read_only(storage)) return FSE_DENIED;
    switch(action) {
    case StorageSdActionFormat:
        error = FS_CALL(storage, storage.format)(storage);
        break;
    case StorageSdActionUnmount:
        error = FS_CALL(storage, storage.unmount)(storage);
        break;
    case StorageSdActionMount:
        error = FS_CALL(storage, storage.mount)(storage);
        break;
    }
    // The timestamp is stamped after the action whatever its result.
    storage_data_timestamp(storage);
    return error;
}

static FS_Error storage_process_sd_info(Storage* app, KivoString* path, SDInfo* info) {
    StorageData* storage;
    FS_Error error = storage_get_data(app, storage_get_type_by_string(path), &storage);
    if(error != FSE_OK) return error;
    // info is checked only after the storage was found ready, so a bad path returns its error even
    // with a null info.
    kivo_check(info);
    error = FS_CALL(storage, storage.info)(storage, info);
    storage_data_timestamp(storage);
    return error;
}

static FS_Error storage_process_sd_status(Storage* app, KivoString* path) {
    StorageData* storage;
    // Reports only whether the path's storage is ready: FSE_OK, FSE_NOT_READY, or FSE_INVALID_NAME
    // for a path on no storage.
    return storage_get_data(app, storage_get_type_by_string(path), &storage);
}

static FS_Error storage_process_sd_mk_partitions(Storage* app, KivoString* path) {
    // The aliased path must be exactly "/". Both storages are checked for read-only because the
    // card is repartitioned as a whole.
    if(kivo_string_cmp_str(path, "/") != 0) return FSE_INVALID_NAME;
    for(uint8_t type = 0; type < ST_MAX; type++) {
        if(storage_is_read_only(&app->storage[type])) return FSE_DENIED;
    }
    FS_Error error = storage_ext_mk_partititons();
    for(uint8_t type = 0; type < ST_MAX; type++) {
        // Both timestamps change whatever storage_ext_mk_partititons returned.
        storage_data_timestamp(&app->storage[type]);
    }
    return error;
}

static void storage_process_shutdown(Storage* app) {
    // Syncs every handle opened for write on each writable storage. The sync results are ignored.
    for(uint8_t type = 0; type < ST_MAX; type++) {
        StorageData* storage = &app->storage[type];
        if(storage_is_read_only(storage)) continue;
        for(StorageFile* record = storage->files; record; record = record->next) {
            if(record->access_mode & FSAM_WRITE) storage_process_file_sync(app, record->file);
        }
    }
    // Clears the bit that marks the service as accepting requests.
    kivo_event_flag_clear(app->shutdown_gate, STORAGE_GATE_OPEN);
    KIVO_LOG_I(TAG, "Storage shutdown done");
}

// ---- Dispatch ----

void storage_process_message(Storage* app, StorageMessage* message) {
    // One request is handled completely before its lock is set. Path results share
    // app->path_aliased and app->path_storage, so requests must not overlap.
    kivo_check(app && message);
    SAData* data = message->data;
    SAReturn* ret = message->return_data;

    switch(message->command) {
    case StorageCommandFileOpen: {
        // Folders for an app-data alias are created only for file open, directory open, mkdir and
        // resolve-path. All other requests alias without creating folders.
        KivoString* path = storage_alias_request_path(app, data->fopen.path, data->fopen.thread_id, true);
        ret->bool_value = storage_process_file_open(
            app, data->fopen.file, path, data->fopen.access_mode, data->fopen.open_mode);
        break;
    }
    case StorageCommandFileClose:
    case StorageCommandDirClose:
        // A single close serves files and directories; storage_process_close picks by the handle's
        // own type.
        ret->bool_value = storage_process_close(app, data->file.file);
        break;
    case StorageCommandFileRead:
        ret->uint16_value =
            storage_process_file_read(app, data->fread.file, data->fread.buff, data->fread.bytes_to_read);
        break;
    case StorageCommandFileWrite:
        ret->uint16_value =
            storage_process_file_write(app, data->fwrite.file, data->fwrite.buff, data->fwrite.bytes_to_write);
        break;
    case StorageCommandFileSeek:
        ret->bool_value =
            storage_process_file_seek(app, data->fseek.file, data->fseek.offset, data->fseek.from_start);
        break;
    case StorageCommandFileTell:
        ret->uint64_value = storage_process_file_tell(app, data->file.file);
        break;
    case StorageCommandFileTruncate:
        ret->bool_value = storage_process_file_truncate(app, data->file.file);
        break;
    case StorageCommandFileSize:
        ret->uint64_value = storage_process_file_size(app, data->file.file);
        break;
    case StorageCommandFileSync:
        ret->bool_value = storage_process_file_sync(app, data->file.file);
        break;
    case StorageCommandFileEof:
        ret->bool_value = storage_process_file_eof(app, data->file.file);
        break;
    case StorageCommandDirOpen: {
        KivoString* path = storage_alias_request_path(app, data->dopen.path, data->dopen.thread_id, true);
        ret->bool_value = storage_process_dir_open(app, data->dopen.file, path);
        break;
    }
    case StorageCommandDirRead:
        ret->bool_value = storage_process_dir_read(
            app, data->dread.file, data->dread.fileinfo, data->dread.name, data->dread.name_length);
        break;
    case StorageCommandDirRewind:
        ret->bool_value = storage_process_dir_rewind(app, data->file.file);
        break;
    case StorageCommandCommonTimestamp: {
        KivoString* path =
            storage_alias_request_path(app, data->ctimestamp.path, data->ctimestamp.thread_id, false);
        ret->error_value = storage_process_common_timestamp(app, path, data->ctimestamp.timestamp);
        break;
    }
    case StorageCommandCommonStat: {
        KivoString* path = storage_alias_request_path(app, data->cstat.path, data->cstat.thread_id, false);
        ret->error_value = storage_process_common_stat(app, path, data->cstat.fileinfo);
        break;
    }
    case StorageCommandCommonRemove: {
        KivoString* path = storage_alias_request_path(app, data->path.path, data->path.thread_id, false);
        ret->error_value = storage_process_common_remove(app, path);
        break;
    }
    case StorageCommandCommonMkDir: {
        KivoString* path = storage_alias_request_path(app, data->path.path, data->path.thread_id, true);
        ret->error_value = storage_process_common_mkdir(app, path);
        break;
    }
    case StorageCommandCommonFSInfo: {
        KivoString* path =
            storage_alias_request_path(app, data->cfsinfo.fs_path, data->cfsinfo.thread_id, false);
        StorageData* storage;
        // Handled inline rather than through storage_process_common_fs_info, so the aliased path
        // is used and is_read_only is filled.
        FS_Error error = storage_get_data(app, storage_get_type_by_string(path), &storage);
        if(error == FSE_OK) {
            // is_read_only must be non-null only when the storage is ready. An error returns
            // before it is read.
            kivo_check(data->cfsinfo.is_read_only);
            *data->cfsinfo.is_read_only = storage_is_read_only(storage);
            const char* backend_path = storage_backend_path(app, storage_get_type_by_string(path), path);
            error = FS_CALL(storage, common.fs_info)(
                storage, backend_path, data->cfsinfo.total_space, data->cfsinfo.free_space);
        }
        ret->error_value = error;
        break;
    }
    case StorageCommandSDFormat: {
        KivoString* path = storage_alias_request_path(app, data->path.path, data->path.thread_id, false);
        ret->error_value = storage_process_sd_action(app, path, StorageSdActionFormat);
        break;
    }
    case StorageCommandSDMakePartitions: {
        KivoString* path = storage_alias_request_path(app, data->path.path, data->path.thread_id, false);
        ret->error_value = storage_process_sd_mk_partitions(app, path);
        break;
    }
    case StorageCommandSDUnmount: {
        KivoString* path = storage_alias_request_path(app, data->path.path, data->path.thread_id, false);
        ret->error_value = storage_process_sd_action(app, path, StorageSdActionUnmount);
        break;
    }
    case StorageCommandSDMount: {
        KivoString* path = storage_alias_request_path(app, data->path.path, data->path.thread_id, false);
        ret->error_value = storage_process_sd_action(app, path, StorageSdActionMount);
        break;
    }
    case StorageCommandSDInfo: {
        KivoString* path = storage_alias_request_path(app, data->sdinfo.path, data->sdinfo.thread_id, false);
        ret->error_value = storage_process_sd_info(app, path, data->sdinfo.info);
        break;
    }
    case StorageCommandSDStatus: {
        KivoString* path = storage_alias_request_path(app, data->path.path, data->path.thread_id, false);
        ret->error_value = storage_process_sd_status(app, path);
        break;
    }
    case StorageCommandCommonResolvePath:
        kivo_check(data->cresolvepath.path);
        // Rewrites the caller's own string in place. No field of ret is set.
        storage_process_alias(app, data->cresolvepath.path, data->cresolvepath.thread_id, true);
        break;
    case StorageCommandCommonEquivalentPath:
        ret->bool_value = storage_process_common_equivalent_path(
            app,
            data->cequivpath.path1,
            data->cequivpath.path2,
            data->cequivpath.check_subdir,
            data->cequivpath.thread_id);
        break;
    case StorageCommandBackupReadOnly:
        // Only the backup storage's read-only flag is changed here. The request always reports
        // true.
        storage_set_read_only(&app->storage[ST_BKP], data->readonly.readonly);
        ret->bool_value = true;
        break;
    case StorageCommandCommonShutdown:
        // No field of ret is set.
        storage_process_shutdown(app);
        break;
    default:
        // Any command value outside the cases above stops the system.
        kivo_crash("Unknown storage command");
    }

    // Emptied, not released: the work strings keep their reserved capacity.
    kivo_string_left(app->path_aliased, 0);
    kivo_string_left(app->path_storage, 0);
    // The lock is set last, after every result and the work-string cleanup, so the waiting client
    // reads complete results.
    kivo_event_flag_set(message->lock, STORAGE_API_LOCK_DONE);
}
