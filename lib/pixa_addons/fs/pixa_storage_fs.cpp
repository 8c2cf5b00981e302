/*
 * Adapts the storage service to the graphics library's file-system driver interface.
 * pixa_storage_driver_init fills the static driver record with the callbacks below, keeps the
 * opened storage record as user data, registers the driver and makes it the default drive. Each
 * file or directory handle given to the library is a storage File, allocated on open and freed on
 * close whether or not the close succeeded. Reads, writes and tells always report success, so
 * callers must compare the returned count with the one they asked for.
 */
#include "pixa_addons/fs/pixa_storage_fs.h"

#include "kivo/core/check.h"
#include "kivo/core/record.h"
#include "services/storage/storage.h"

static PxFsDriver pixa_storage_fs;

static Storage* pixa_storage_fs_storage(PxFsDriver* drv) {
    kivo_check(drv);
    kivo_check(drv->user_data);
    return static_cast<Storage*>(drv->user_data);
}

static void* pixa_storage_fs_open(PxFsDriver* drv, const char* path, PxFsMode mode) {
    File* file = storage_file_alloc(pixa_storage_fs_storage(drv));
    // Any mode other than read opens read-write, and only existing files are opened, so no mode
    // creates a file.
    const FS_AccessMode access = (mode == PxFsModeRead) ? FSAM_READ : FSAM_READ_WRITE;
    if(!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return NULL;
    }
    return file;
}

static PxFsResult pixa_storage_fs_close(PxFsDriver* drv, void* file_p) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    const bool closed = storage_file_close(file);
    storage_file_free(file);
    return closed ? PxFsResultOk : PxFsResultHwError;
}

static PxFsResult pixa_storage_fs_read(PxFsDriver* drv, void* file, void* buf, uint32_t count, uint32_t* read) {
    (void)drv;
    const uint32_t got = storage_file_read(static_cast<File*>(file), buf, count);
    if(read != NULL) *read = got;
    return PxFsResultOk;
}

static PxFsResult pixa_storage_fs_write(
    PxFsDriver* drv,
    void* file,
    const void* buf,
    uint32_t count,
    uint32_t* written) {
    (void)drv;
    const uint32_t put = storage_file_write(static_cast<File*>(file), buf, count);
    if(written != NULL) *written = put;
    return PxFsResultOk;
}

static PxFsResult pixa_storage_fs_seek(PxFsDriver* drv, void* file_p, uint32_t pos, PxFsWhence whence) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    uint64_t target = pos;
    if(whence == PxFsSeekCur) {
        // Computed in 64 bits: a position of 4294967290 plus 10 exceeds UINT32_MAX and is rejected
        // below rather than wrapping.
        target = pos + storage_file_tell(file);
    } else if(whence == PxFsSeekEnd) {
        const uint64_t size = storage_file_size(file);
        // From the end, pos counts backwards and clamps at 0. With size 100, pos 30 gives 70 and
        // pos 150 gives 0.
        target = (size >= pos) ? size - pos : 0;
    }
    if(target > UINT32_MAX) return PxFsResultHwError;
    return storage_file_seek(file, static_cast<uint32_t>(target), true) ? PxFsResultOk : PxFsResultHwError;
}

static PxFsResult pixa_storage_fs_tell(PxFsDriver* drv, void* file, uint32_t* pos) {
    (void)drv;
    const uint64_t at = storage_file_tell(static_cast<File*>(file));
    // The 64-bit position is truncated to 32 bits without a range check.
    if(pos != NULL) *pos = static_cast<uint32_t>(at);
    return PxFsResultOk;
}

static void* pixa_storage_fs_dir_open(PxFsDriver* drv, const char* path) {
    File* dir = storage_file_alloc(pixa_storage_fs_storage(drv));
    if(!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return NULL;
    }
    return dir;
}

static PxFsResult pixa_storage_fs_dir_read(PxFsDriver* drv, void* dir, char* name, uint32_t name_len) {
    (void)drv;
    // The storage call takes a 16-bit length, so larger buffers are clamped; for example, 70000
    // becomes 65535.
    const uint16_t length = name_len > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(name_len);
    return storage_dir_read(static_cast<File*>(dir), NULL, name, length) ? PxFsResultOk : PxFsResultHwError;
}

static PxFsResult pixa_storage_fs_dir_close(PxFsDriver* drv, void* dir_p) {
    (void)drv;
    File* dir = static_cast<File*>(dir_p);
    const bool closed = storage_dir_close(dir);
    storage_file_free(dir);
    return closed ? PxFsResultOk : PxFsResultHwError;
}

PxFsDriver* pixa_storage_fs_driver(void) {
    return &pixa_storage_fs;
}

void pixa_storage_driver_init(void) {
    pixa_storage_fs.letter = PIXA_STORAGE_FS_LETTER;
    pixa_storage_fs.user_data = kivo_record_open(RECORD_STORAGE);
    pixa_storage_fs.open = pixa_storage_fs_open;
    pixa_storage_fs.close = pixa_storage_fs_close;
    pixa_storage_fs.read = pixa_storage_fs_read;
    pixa_storage_fs.write = pixa_storage_fs_write;
    pixa_storage_fs.seek = pixa_storage_fs_seek;
    pixa_storage_fs.tell = pixa_storage_fs_tell;
    pixa_storage_fs.dir_open = pixa_storage_fs_dir_open;
    pixa_storage_fs.dir_read = pixa_storage_fs_dir_read;
    pixa_storage_fs.dir_close = pixa_storage_fs_dir_close;
    px_fs_drv_register(&pixa_storage_fs);
    px_fs_set_default_letter(PIXA_STORAGE_FS_LETTER);
}
