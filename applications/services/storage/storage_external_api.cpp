// Client side: each call packages one request for the service thread and waits
// for its answer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "services/storage/storage_i.h"

#define TAG "StorageApi"

// Largest piece one read or write request carries (its count is 16 bits).
#define STORAGE_MAX_TRANSFER 65535u
// The only bit the close subscriber sets in an opener's private event flag, and the only bit the
// opener waits on.
#define STORAGE_CLOSE_EVENT_FLAG 1u

// Caps each transfer piece. For example, min(150000, 65535) gives 65535.
static uint32_t storage_min_u32(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Blocking round trip behind every call in this file: a fresh event flag per request carries the
// answer. data and ret usually live in the caller's stack frame, and returning only after the done
// bit keeps them alive while the service fills them.
static void storage_request(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    kivo_check(storage);
    KivoApiLock lock = kivo_event_flag_alloc();
    StorageMessage message = {
        .lock = lock,
        .command = command,
        .data = data,
        .return_data = ret,
    };
    kivo_check(kivo_message_queue_put(storage->message_queue, &message, KivoWaitForever) == KivoStatusOk);
    // Waits without a timeout, so a request the service never answers blocks the caller for good.
    kivo_event_flag_wait(lock, STORAGE_API_LOCK_DONE, KivoFlagWaitAny, KivoWaitForever);
    kivo_event_flag_free(lock);
}

// For commands that need only the handle. The zeroed record leaves every other field 0, and unlike
// path requests no thread id is sent.
static SAReturn storage_file_request(File* file, StorageCommand command) {
    kivo_check(file);
    SAData data;
    memset(&data, 0, sizeof(data));
    data.file.file = file;
    SAReturn ret = {};
    storage_request(file->storage, command, &data, &ret);
    return ret;
}

// Shared by remove, mkdir and the card commands. The calling thread's id goes with the path.
static SAReturn storage_path_request(Storage* storage, StorageCommand command, const char* path) {
    SAData data;
    memset(&data, 0, sizeof(data));
    data.path.path = path;
    data.path.thread_id = kivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, command, &data, &ret);
    return ret;
}

// ---- Handles ----

File* storage_file_alloc(Storage* storage) {
    kivo_check(storage);
    File* file = (File*)calloc(1, sizeof(File));
    // calloc already zeroed error_id and file_id. Closed is set explicitly so storage_file_free
    // sends no close for a handle that was never opened.
    file->type = FileTypeClosed;
    file->storage = storage;
    KIVO_LOG_T(TAG, "File/Dir %p alloc", (void*)file);
    return file;
}

void storage_file_free(File* file) {
    kivo_check(file);
    // An open handle is closed before its memory is released. The type chosen at open time decides
    // whether a directory close or a file close is sent.
    if(storage_file_is_open(file)) {
        if(storage_file_is_dir(file)) {
            storage_dir_close(file);
        } else {
            storage_file_close(file);
        }
    }
    KIVO_LOG_T(TAG, "File/Dir %p free", (void*)file);
    free(file);
}

bool storage_file_is_open(File* file) {
    kivo_check(file);
    // Reads only the client-side type, which the open calls set before their request is sent.
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    kivo_check(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    kivo_check(file);
    // Written during requests on this handle. The open-retry loop and the transfer loop read it
    // after each request to decide whether to go on.
    return file->error_id;
}

int32_t storage_file_get_internal_error(File* file) {
    kivo_check(file);
    return file->internal_error_id;
}

const char* storage_file_get_error_desc(File* file) {
    return filesystem_api_error_get_desc(storage_file_get_error(file));
}

const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}

KivoPubSub* storage_get_pubsub(Storage* storage) {
    kivo_check(storage);
    return storage->pubsub;
}

// ---- Opening with waiting ----

static void storage_close_event_callback(const void* message, void* context) {
    // Any file or directory close published on the storage's pubsub sets the bit, not only a close
    // of the path being waited for. A waiter woken by an unrelated close simply sends the open
    // again.
    const StorageEvent* event = (const StorageEvent*)message;
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        kivo_event_flag_set((KivoEventFlag*)context, STORAGE_CLOSE_EVENT_FLAG);
    }
}

// Sends the open request again each time some handle closes, for as long as the
// path is held by another handle. The subscription comes first so that a close
// between a refused attempt and the wait still wakes us.
static bool storage_open_waiting(File* file, StorageCommand command, SAData* data) {
    KivoEventFlag* closed = kivo_event_flag_alloc();
    KivoPubSubSubscription* subscription =
        kivo_pubsub_subscribe(file->storage->pubsub, storage_close_event_callback, closed);
    SAReturn ret;
    while(true) {
        // Reset each attempt so a result left from a refused attempt is never read.
        ret = {};
        storage_request(file->storage, command, data, &ret);
        // Only a refusal with FSE_ALREADY_OPEN is retried; success or any other error ends the
        // loop. Example: a path held by another handle gives false with FSE_ALREADY_OPEN, the
        // thread sleeps until some close, then resends the same data record.
        if(ret.bool_value || file->error_id != FSE_ALREADY_OPEN) break;
        // No timeout: if the holder never closes, the opener stays blocked here.
        kivo_event_flag_wait(closed, STORAGE_CLOSE_EVENT_FLAG, KivoFlagWaitAny, KivoWaitForever);
    }
    // Unsubscribed before the flag is freed, so the callback cannot set a freed flag.
    kivo_pubsub_unsubscribe(file->storage->pubsub, subscription);
    kivo_event_flag_free(closed);
    return ret.bool_value;
}

// ---- Files ----

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    kivo_check(file);
    SAData data;
    memset(&data, 0, sizeof(data));
    data.fopen.file = file;
    data.fopen.path = path;
    data.fopen.access_mode = access_mode;
    data.fopen.open_mode = open_mode;
    data.fopen.thread_id = kivo_thread_get_current_id();
    // Set before the request because storage_file_is_open and storage_file_free read this field.
    file->type = FileTypeOpenFile;
    bool result = storage_open_waiting(file, StorageCommandFileOpen, &data);
    // file_id is the value the service assigned to the handle.
    KIVO_LOG_T(TAG, "File %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

bool storage_file_close(File* file) {
    bool result = storage_file_request(file, StorageCommandFileClose).bool_value;
    KIVO_LOG_T(TAG, "File %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return result;
}

// Reads (StorageCommandFileRead) or writes (StorageCommandFileWrite) `size` bytes at
// `buff` in requests of at most STORAGE_MAX_TRANSFER bytes; stops at an error or a
// short piece. Returns the bytes moved.
static uint32_t storage_file_transfer(File* file, StorageCommand command, uint8_t* buff, uint32_t size) {
    kivo_check(file);
    // With size 0 the loop never runs: no request is sent and 0 is returned.
    uint32_t total = 0;
    while(total < size) {
        // Example: 150000 bytes go as pieces of 65535, 65535 and 18930. The cast cannot lose bits
        // because the minimum is at most 65535.
        uint16_t piece = (uint16_t)storage_min_u32(size - total, STORAGE_MAX_TRANSFER);
        SAData data;
        memset(&data, 0, sizeof(data));
        if(command == StorageCommandFileRead) {
            data.fread.file = file;
            data.fread.buff = buff + total;
            data.fread.bytes_to_read = piece;
        } else {
            data.fwrite.file = file;
            data.fwrite.buff = buff + total;
            data.fwrite.bytes_to_write = piece;
        }
        SAReturn ret = {};
        storage_request(file->storage, command, &data, &ret);
        // Counts what the service reports moved, which can be less than the piece.
        total += ret.uint16_value;
        // A short piece ends the transfer as well as an error, so a read reaching end of file
        // returns the shorter total without another request.
        if(file->error_id != FSE_OK || ret.uint16_value < piece) break;
    }
    return total;
}

uint32_t storage_file_read(File* file, void* buff, uint32_t bytes_to_read) {
    return storage_file_transfer(file, StorageCommandFileRead, (uint8_t*)buff, bytes_to_read);
}

uint32_t storage_file_write(File* file, const void* buff, uint32_t bytes_to_write) {
    // Only read from: the service copies the bytes out.
    return storage_file_transfer(file, StorageCommandFileWrite, (uint8_t*)buff, bytes_to_write);
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    kivo_check(file);
    SAData data;
    memset(&data, 0, sizeof(data));
    data.fseek.file = file;
    data.fseek.offset = offset;
    // Passed as is; the service decides how the offset is applied for each value of from_start.
    data.fseek.from_start = from_start;
    SAReturn ret = {};
    storage_request(file->storage, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    // The 64-bit field of the answer is used here and by storage_file_size.
    return storage_file_request(file, StorageCommandFileTell).uint64_value;
}

bool storage_file_truncate(File* file) {
    return storage_file_request(file, StorageCommandFileTruncate).bool_value;
}

uint64_t storage_file_size(File* file) {
    return storage_file_request(file, StorageCommandFileSize).uint64_value;
}

bool storage_file_sync(File* file) {
    return storage_file_request(file, StorageCommandFileSync).bool_value;
}

bool storage_file_eof(File* file) {
    return storage_file_request(file, StorageCommandFileEof).bool_value;
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info = {};
    // Any stat error, not found included, gives false, and so does an existing directory.
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

// ---- Directories ----

bool storage_dir_open(File* file, const char* path) {
    kivo_check(file);
    SAData data;
    memset(&data, 0, sizeof(data));
    data.dopen.file = file;
    data.dopen.path = path;
    data.dopen.thread_id = kivo_thread_get_current_id();
    // Same ordering as storage_file_open: the type reads as directory before the request goes out.
    file->type = FileTypeOpenDir;
    bool result = storage_open_waiting(file, StorageCommandDirOpen, &data);
    KIVO_LOG_T(TAG, "Dir %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

bool storage_dir_close(File* file) {
    bool result = storage_file_request(file, StorageCommandDirClose).bool_value;
    KIVO_LOG_T(TAG, "Dir %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return result;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    kivo_check(file);
    SAData data;
    memset(&data, 0, sizeof(data));
    data.dread.file = file;
    data.dread.fileinfo = fileinfo;
    data.dread.name = name;
    data.dread.name_length = name_length;
    SAReturn ret = {};
    storage_request(file->storage, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

bool storage_dir_rewind(File* file) {
    return storage_file_request(file, StorageCommandDirRewind).bool_value;
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info = {};
    // Mirror of storage_file_exists: true only for a stat that succeeds on a directory.
    return storage_common_stat(storage, path, &info) == FSE_OK && file_info_is_dir(&info);
}

// ---- Paths ----

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    SAData data;
    memset(&data, 0, sizeof(data));
    data.ctimestamp.path = path;
    // The service writes the result through this pointer; the return value is only the error.
    data.ctimestamp.timestamp = timestamp;
    data.ctimestamp.thread_id = kivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonTimestamp, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    SAData data;
    memset(&data, 0, sizeof(data));
    data.cstat.path = path;
    data.cstat.fileinfo = fileinfo;
    data.cstat.thread_id = kivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonStat, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandCommonRemove, path).error_value;
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandCommonMkDir, path).error_value;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error error = storage_common_mkdir(storage, path);
    // An existing entry counts as success, so repeated calls on one path return true.
    return error == FSE_OK || error == FSE_EXIST;
}

FS_Error storage_common_fs_info(
    Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only) {
    // Only is_read_only is checked here; total_space and free_space are passed to the service as
    // given.
    kivo_check(is_read_only);
    SAData data;
    memset(&data, 0, sizeof(data));
    data.cfsinfo.fs_path = fs_path;
    data.cfsinfo.total_space = total_space;
    data.cfsinfo.free_space = free_space;
    data.cfsinfo.is_read_only = is_read_only;
    data.cfsinfo.thread_id = kivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonFSInfo, &data, &ret);
    return ret.error_value;
}

void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, KivoString* path) {
    kivo_check(path);
    SAData data;
    memset(&data, 0, sizeof(data));
    // The service rewrites this string in place; the answer carries nothing that is read here.
    data.cresolvepath.path = path;
    data.cresolvepath.thread_id = kivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonResolvePath, &data, &ret);
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    SAData data;
    memset(&data, 0, sizeof(data));
    data.cequivpath.path1 = path1;
    data.cequivpath.path2 = path2;
    data.cequivpath.check_subdir = check_subdir;
    data.cequivpath.thread_id = kivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

void storage_get_next_filename(
    Storage* storage,
    const char* dirname,
    const char* filename,
    const char* fileextension,
    KivoString* nextfilename,
    uint8_t max_len) {
    kivo_check(storage && dirname && filename && fileextension && nextfilename);
    KivoString* candidate = kivo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t num = 0;
    // Stat runs with no FileInfo, and any error ends the search. Example: with log.txt and
    // log1.txt present and log2.txt absent, num ends at 2.
    while(storage_common_stat(storage, kivo_string_get_cstr(candidate), NULL) == FSE_OK) {
        num++;
        kivo_string_printf(candidate, "%s/%s%d%s", dirname, filename, num, fileextension);
    }
    // The number is appended only if one was needed and max_len exceeds the base name's length;
    // otherwise the bare filename is returned. The result holds no directory or extension: "log2"
    // in the example above.
    if(num && max_len > strlen(filename)) {
        kivo_string_printf(nextfilename, "%s%d", filename, num);
    } else {
        kivo_string_printf(nextfilename, "%s", filename);
    }
    kivo_string_free(candidate);
}

// ---- Card and service control ----

FS_Error storage_sd_format(Storage* storage, const char* path) {
    // Each card command is a plain path request that returns the service's error.
    return storage_path_request(storage, StorageCommandSDFormat, path).error_value;
}

FS_Error storage_sd_mk_partitions(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDMakePartitions, path).error_value;
}

FS_Error storage_sd_unmount(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDUnmount, path).error_value;
}

FS_Error storage_sd_mount(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDMount, path).error_value;
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    // info must be non-null; the service fills it.
    kivo_check(info);
    SAData data;
    memset(&data, 0, sizeof(data));
    data.sdinfo.path = path;
    data.sdinfo.info = info;
    data.sdinfo.thread_id = kivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandSDInfo, &data, &ret);
    return ret.error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDStatus, path).error_value;
}

bool storage_backup_set_read_only(Storage* storage, bool read_only) {
    SAData data;
    memset(&data, 0, sizeof(data));
    // No thread id is sent with this request.
    data.readonly.readonly = read_only;
    SAReturn ret = {};
    storage_request(storage, StorageCommandBackupReadOnly, &data, &ret);
    return ret.bool_value;
}

// Returns only once the service has answered the shutdown request.
void storage_common_shutdown(Storage* storage) {
    SAData data;
    memset(&data, 0, sizeof(data));
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonShutdown, &data, &ret);
}
