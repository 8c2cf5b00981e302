// File-system drivers by drive letter.
#include "px_internal.h"

namespace {

// Keeps a table of file-system drivers, each under a drive letter from A to Z, and forwards file
// and directory calls to the driver that a path selects. A path starting with a letter and a colon
// goes to that letter's driver with the prefix stripped. Any other path goes whole to the default
// letter's driver, if one is set. When two drivers share a letter, the one registered last is
// used. Open calls fill a PxFsFile or PxFsDir with the driver and its handle, and later calls go
// through that pair until close clears it. An operation the driver leaves null returns
// PxFsResultUnknown.
PxFsDriver* find(char letter) {
    for (uint32_t i = px_globals.fs_driver_count; i > 0; i--) {
        if (px_globals.fs_drivers[i - 1]->letter == letter) return px_globals.fs_drivers[i - 1];
    }
    return nullptr;
}

// The driver of a path and the path as the driver sees it.
PxFsDriver* resolve(const char* path, const char** rest) {
    // Only upper-case letters count as drive letters, so "c:/x" goes whole to the default driver.
    if (path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        *rest = path + 2;
        return find(path[0]);
    }
    *rest = path;
    // A default letter of 0 means there is no default driver.
    return px_globals.fs_default_letter != 0 ? find(px_globals.fs_default_letter) : nullptr;
}

}  // namespace

void px_fs_drv_register(PxFsDriver* drv) {
    px_check(drv != nullptr && drv->letter >= 'A' && drv->letter <= 'Z');
    // Registration fails the check once the fixed table is full.
    px_check(px_globals.fs_driver_count < sizeof(px_globals.fs_drivers) / sizeof(px_globals.fs_drivers[0]));
    px_globals.fs_drivers[px_globals.fs_driver_count++] = drv;
}

// Removes the first match only and keeps the order of the rest. A driver that is not registered is
// ignored.
void px_fs_drv_unregister(PxFsDriver* drv) {
    for (uint32_t i = 0; i < px_globals.fs_driver_count; i++) {
        if (px_globals.fs_drivers[i] == drv) {
            for (uint32_t j = i + 1; j < px_globals.fs_driver_count; j++) px_globals.fs_drivers[j - 1] = px_globals.fs_drivers[j];
            px_globals.fs_driver_count--;
            return;
        }
    }
}

void px_fs_set_default_letter(char letter) { px_globals.fs_default_letter = letter; }

PxFsResult px_fs_open(PxFsFile* file, const char* path, PxFsMode mode) {
    px_check(file != nullptr && path != nullptr);
    // The handle fields are cleared first, so a failed open leaves the file marked as not open.
    file->drv = nullptr;
    file->file = nullptr;
    const char* rest;
    PxFsDriver* drv = resolve(path, &rest);
    if (drv == nullptr || drv->open == nullptr) return PxFsResultNotFound;
    void* handle = drv->open(drv, rest, mode);
    // A null handle from the driver counts as not found.
    if (handle == nullptr) return PxFsResultNotFound;
    file->drv = drv;
    file->file = handle;
    return PxFsResultOk;
}

PxFsResult px_fs_close(PxFsFile* file) {
    px_check(file != nullptr && file->drv != nullptr);
    // A driver with no close callback counts as success, and the file is cleared either way.
    PxFsResult r = file->drv->close != nullptr ? file->drv->close(file->drv, file->file) : PxFsResultOk;
    file->drv = nullptr;
    file->file = nullptr;
    return r;
}

PxFsResult px_fs_read(PxFsFile* file, void* buf, uint32_t count, uint32_t* read) {
    px_check(file != nullptr && file->drv != nullptr && read != nullptr);
    *read = 0;
    if (file->drv->read == nullptr) return PxFsResultUnknown;
    return file->drv->read(file->drv, file->file, buf, count, read);
}

PxFsResult px_fs_write(PxFsFile* file, const void* buf, uint32_t count, uint32_t* written) {
    px_check(file != nullptr && file->drv != nullptr && written != nullptr);
    *written = 0;
    if (file->drv->write == nullptr) return PxFsResultUnknown;
    return file->drv->write(file->drv, file->file, buf, count, written);
}

PxFsResult px_fs_seek(PxFsFile* file, uint32_t pos, PxFsWhence whence) {
    // whence must be a known value no greater than PxFsSeekEnd.
    px_check(file != nullptr && file->drv != nullptr && whence <= PxFsSeekEnd);
    if (file->drv->seek == nullptr) return PxFsResultUnknown;
    return file->drv->seek(file->drv, file->file, pos, whence);
}

PxFsResult px_fs_tell(PxFsFile* file, uint32_t* pos) {
    px_check(file != nullptr && file->drv != nullptr && pos != nullptr);
    if (file->drv->tell == nullptr) return PxFsResultUnknown;
    return file->drv->tell(file->drv, file->file, pos);
}

PxFsResult px_fs_dir_open(PxFsDir* dir, const char* path) {
    px_check(dir != nullptr && path != nullptr);
    dir->drv = nullptr;
    dir->dir = nullptr;
    const char* rest;
    PxFsDriver* drv = resolve(path, &rest);
    if (drv == nullptr || drv->dir_open == nullptr) return PxFsResultNotFound;
    void* handle = drv->dir_open(drv, rest);
    if (handle == nullptr) return PxFsResultNotFound;
    dir->drv = drv;
    dir->dir = handle;
    return PxFsResultOk;
}

PxFsResult px_fs_dir_read(PxFsDir* dir, char* name, uint32_t name_len) {
    px_check(dir != nullptr && dir->drv != nullptr && name != nullptr && name_len > 0);
    if (dir->drv->dir_read == nullptr) return PxFsResultUnknown;
    return dir->drv->dir_read(dir->drv, dir->dir, name, name_len);
}

PxFsResult px_fs_dir_close(PxFsDir* dir) {
    px_check(dir != nullptr && dir->drv != nullptr);
    // A driver with no dir_close callback counts as success, and the directory is cleared either
    // way.
    PxFsResult r = dir->drv->dir_close != nullptr ? dir->drv->dir_close(dir->drv, dir->dir) : PxFsResultOk;
    dir->drv = nullptr;
    dir->dir = nullptr;
    return r;
}
