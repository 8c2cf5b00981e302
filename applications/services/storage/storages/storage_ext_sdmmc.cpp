// The SD card back-end on fatvol: FS_Api for both storages, card start-up,
// mounting, formatting, information and partitioning.
#include "services/storage/storages/storage_ext_sdmmc.h"

#include <stdlib.h>
#include <string.h>

#include "fatvol/fatvol.h"
#include "kivo/core/check.h"
#include "kivo/core/log.h"

#define TAG "StorageExt"

// One drive per partition; drive d sits on partition d + 1.
#define SDMMC_DRIVES 2u
// Size in sectors of the first partition made by storage_ext_sdmmc_mk_partititons. The second
// partition gets the remaining sectors.
#define SDMMC_BACKUP_SECTORS 524288u

// The back-end state of one storage.
typedef struct {
    // Volume object of this drive, mounted on partition drive + 1 while the storage is usable.
    FatVolVolume* fs;
    char* path; // "N:/", also the back-end path prefix
    uint8_t drive;
} SDData;

// State shared by both storages: the card, the drive the next init takes, and each drive's SDData,
// which is kept across service restarts.
static struct {
    StorageExtSdmmcCard card;
    uint8_t next_drive;
    SDData* drives[SDMMC_DRIVES];
} sdmmc;

void storage_ext_sdmmc_set_card(const StorageExtSdmmcCard* card) {
    // card->device must be non-null. Clearing drops the cached drive states without freeing them,
    // so the next init allocates fresh ones.
    kivo_check(card && card->device);
    // A new card for a new start of the system: what an earlier boot allocated is gone
    // with its RAM (on the host, the device heap of an earlier run in the same process).
    memset(&sdmmc, 0, sizeof(sdmmc));
    sdmmc.card = *card;
}

// Any result not listed, including codes from partitioning or formatting, maps to FSE_INTERNAL.
FS_Error storage_ext_sdmmc_parse_error(int32_t result) {
    switch(result) {
    case FatVolOk:
        return FSE_OK;
    case FatVolNotReady:
        return FSE_NOT_READY;
    case FatVolNoFile:
    case FatVolNoPath:
    case FatVolNoFilesystem:
        return FSE_NOT_EXIST;
    case FatVolInvalidName:
        return FSE_INVALID_NAME;
    case FatVolDenied:
        return FSE_DENIED;
    case FatVolExist:
        return FSE_EXIST;
    case FatVolInvalidObject:
    case FatVolInvalidParameter:
        return FSE_INVALID_PARAMETER;
    default:
        return FSE_INTERNAL;
    }
}

static SDData* sd_data(StorageData* storage) {
    // A storage not set up by storage_ext_sdmmc_init has null data and stops here.
    kivo_check(storage && storage->data);
    return (SDData*)storage->data;
}

// Keeps the raw result in internal_error_id and the mapped code in error_id. Only FSE_OK returns
// true.
static bool sd_finish(File* file, FatVolResult result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_sdmmc_parse_error(result);
    return file->error_id == FSE_OK;
}

// The volume path of a back-end path ("N:/a/./b/../c" -> "/a/c"): "." steps are
// dropped, ".." goes up (never above the partition's root: FatVolDenied), and like
// the card's file system, trailing dots and spaces of a name are dropped. The
// result is allocated; null with `*result` set when the path is refused.
static char* sd_volume_path(const char* path, FatVolResult* result) {
    // Without a colon the whole string is treated as the volume path.
    const char* colon = strchr(path, ':');
    const char* p = colon ? colon + 1 : path;
    size_t length = strlen(p);
    // Each component is written as '/' plus at most its own length, so the output grows by at most
    // one leading '/'. That happens when the text after the colon has none, as "N:a" gives "/a".
    // Adding the terminator makes length + 2.
    char* out = (char*)malloc(length + 2);
    size_t o = 0;
    out[0] = 0;
    while(*p) {
        while(*p == '/') p++;
        if(!*p) break;
        const char* end = p;
        while(*end && *end != '/') end++;
        size_t n = (size_t)(end - p);
        if(n == 1 && p[0] == '.') {
            // this directory
        } else if(n == 2 && p[0] == '.' && p[1] == '.') {
            // Example: "N:/a/../.." leaves "" after "a/..", and the last ".." then is refused with
            // FatVolDenied.
            if(o == 0) {
                free(out);
                *result = FatVolDenied;
                return nullptr;
            }
            while(o > 0 && out[o - 1] != '/') o--;
            if(o > 0) o--;
            out[o] = 0;
        } else {
            while(n > 0 && (p[n - 1] == '.' || p[n - 1] == ' ')) n--;
            if(n == 0) {
                free(out);
                *result = FatVolInvalidName;
                return nullptr;
            }
            out[o++] = '/';
            memcpy(out + o, p, n);
            o += n;
            out[o] = 0;
        }
        p = end;
    }
    *result = FatVolOk;
    return out;
}

static bool sd_ready(SDData* sd) {
    // Ready needs both a card and a mounted volume. An unmounted drive answers FatVolNotReady.
    return sdmmc.card.device && fatvol_is_mounted(sd->fs);
}

// ---- Files ----

static bool sd_file_open(
    StorageData* storage, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    SDData* sd = sd_data(storage);
    // The handle is allocated and attached before any check, so a failed open still leaves it on
    // the file for sd_file_close to free.
    FatVolFile* handle = fatvol_file_alloc();
    storage_set_storage_file_data(file, handle, storage);
    uint8_t mode = 0;
    if(access_mode & FSAM_READ) mode |= FATVOL_READ;
    if(access_mode & FSAM_WRITE) mode |= FATVOL_WRITE;
    if(open_mode & FSOM_OPEN_ALWAYS) mode |= FATVOL_OPEN_ALWAYS;
    if(open_mode & FSOM_OPEN_APPEND) mode |= FATVOL_OPEN_APPEND;
    if(open_mode & FSOM_CREATE_NEW) mode |= FATVOL_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= FATVOL_CREATE_ALWAYS;
    if(!sd_ready(sd)) return sd_finish(file, FatVolNotReady);
    FatVolResult result;
    char* volume_path = sd_volume_path(path, &result);
    if(!volume_path) return sd_finish(file, result);
    // The partition's root cannot be opened as a file.
    if(volume_path[0] == 0) {
        result = FatVolInvalidName;
    } else {
        result = fatvol_file_open(sd->fs, handle, volume_path, mode);
    }
    free(volume_path);
    return sd_finish(file, result);
}

static FatVolFile* sd_file(StorageData* storage, File* file) {
    return (FatVolFile*)storage_get_storage_file_data(file, storage);
}

static bool sd_file_close(StorageData* storage, File* file) {
    FatVolFile* handle = sd_file(storage, file);
    // A file whose handle was never attached, or was already closed, gets FatVolInvalidObject.
    if(!handle) return sd_finish(file, FatVolInvalidObject);
    FatVolResult result = fatvol_file_close(handle);
    fatvol_file_free(handle);
    // Detaching after free makes a second close fail with FatVolInvalidObject instead of reusing
    // freed memory.
    storage_set_storage_file_data(file, nullptr, storage);
    return sd_finish(file, result);
}

static uint16_t sd_file_read(StorageData* storage, File* file, void* buff, uint16_t bytes_to_read) {
    FatVolFile* handle = sd_file(storage, file);
    size_t done = 0;
    // The byte count done is returned even on error. A missing handle reads nothing.
    FatVolResult result = handle ? fatvol_file_read(handle, buff, bytes_to_read, &done) : FatVolInvalidObject;
    sd_finish(file, result);
    return (uint16_t)done;
}

static uint16_t sd_file_write(StorageData* storage, File* file, const void* buff, uint16_t bytes_to_write) {
    FatVolFile* handle = sd_file(storage, file);
    size_t done = 0;
    FatVolResult result = handle ? fatvol_file_write(handle, buff, bytes_to_write, &done) : FatVolInvalidObject;
    sd_finish(file, result);
    return (uint16_t)done;
}

static bool sd_file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    FatVolFile* handle = sd_file(storage, file);
    if(!handle) return sd_finish(file, FatVolInvalidObject);
    // A relative seek adds offset to the current position, so from 100 with offset 20 it targets
    // 120. A relative seek can only move forward.
    uint64_t target = from_start ? (uint64_t)offset : fatvol_file_tell(handle) + offset;
    return sd_finish(file, fatvol_file_seek(handle, target));
}

static uint64_t sd_file_tell(StorageData* storage, File* file) {
    FatVolFile* handle = sd_file(storage, file);
    // Reports FSE_OK even without a handle, in which case the position is 0; internal_error_id
    // keeps its last value.
    file->error_id = FSE_OK;
    return handle ? fatvol_file_tell(handle) : 0;
}

static bool sd_file_truncate(StorageData* storage, File* file) {
    FatVolFile* handle = sd_file(storage, file);
    return sd_finish(file, handle ? fatvol_file_truncate(handle) : FatVolInvalidObject);
}

static uint64_t sd_file_size(StorageData* storage, File* file) {
    FatVolFile* handle = sd_file(storage, file);
    file->error_id = FSE_OK;
    return handle ? fatvol_file_size(handle) : 0;
}

static bool sd_file_sync(StorageData* storage, File* file) {
    FatVolFile* handle = sd_file(storage, file);
    return sd_finish(file, handle ? fatvol_file_sync(handle) : FatVolInvalidObject);
}

static bool sd_file_eof(StorageData* storage, File* file) {
    FatVolFile* handle = sd_file(storage, file);
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    // True when the position equals the size. A missing handle gives false while error_id stays
    // FSE_OK.
    return handle && fatvol_file_tell(handle) == fatvol_file_size(handle);
}

// ---- Directories ----

static bool sd_dir_open(StorageData* storage, File* file, const char* path) {
    SDData* sd = sd_data(storage);
    // Attached before the checks, as in sd_file_open, so sd_dir_close can free it after a failed
    // open.
    FatVolDir* handle = fatvol_dir_alloc();
    storage_set_storage_file_data(file, handle, storage);
    if(!sd_ready(sd)) return sd_finish(file, FatVolNotReady);
    FatVolResult result;
    char* volume_path = sd_volume_path(path, &result);
    if(!volume_path) return sd_finish(file, result);
    // Unlike a file open, an empty volume path is passed on to the volume.
    result = fatvol_dir_open(sd->fs, handle, volume_path);
    free(volume_path);
    return sd_finish(file, result);
}

static bool sd_dir_close(StorageData* storage, File* file) {
    FatVolDir* handle = (FatVolDir*)storage_get_storage_file_data(file, storage);
    if(!handle) return sd_finish(file, FatVolInvalidObject);
    FatVolResult result = fatvol_dir_close(handle);
    fatvol_dir_free(handle);
    storage_set_storage_file_data(file, nullptr, storage);
    return sd_finish(file, result);
}

static bool sd_dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    FatVolDir* handle = (FatVolDir*)storage_get_storage_file_data(file, storage);
    if(!handle) return sd_finish(file, FatVolInvalidObject);
    // The entry buffer is heap-allocated for each read and freed before returning.
    FatVolInfo* info = (FatVolInfo*)malloc(sizeof(FatVolInfo));
    FatVolResult result = fatvol_dir_read(handle, info);
    if(result == FatVolOk) {
        if(fileinfo) {
            fileinfo->flags = (info->attributes & FATVOL_ATTR_DIRECTORY) ? FSF_DIRECTORY : 0;
            fileinfo->size = info->size;
        }
        if(name && name_length) {
            size_t length = strlen(info->name);
            // The name is cut to name_length - 1 characters plus a terminator, so with name_length
            // 4, "abcdef" is copied as "abc". Nothing is copied when name_length is 0.
            if(length > (size_t)name_length - 1) length = (size_t)name_length - 1;
            memcpy(name, info->name, length);
            name[length] = 0;
        }
    }
    // An empty name from a successful read marks the end of the listing; it is reported as
    // FSE_NOT_EXIST with false.
    bool end = result == FatVolOk && info->name[0] == 0;
    free(info);
    sd_finish(file, result);
    if(end) file->error_id = FSE_NOT_EXIST;
    return file->error_id == FSE_OK;
}

static bool sd_dir_rewind(StorageData* storage, File* file) {
    FatVolDir* handle = (FatVolDir*)storage_get_storage_file_data(file, storage);
    return sd_finish(file, handle ? fatvol_dir_rewind(handle) : FatVolInvalidObject);
}

// ---- Common ----

static FS_Error sd_common_stat(StorageData* storage, const char* path, FileInfo* fileinfo) {
    SDData* sd = sd_data(storage);
    if(!sd_ready(sd)) return storage_ext_sdmmc_parse_error(FatVolNotReady);
    FatVolResult result;
    char* volume_path = sd_volume_path(path, &result);
    if(!volume_path) return storage_ext_sdmmc_parse_error(result);
    FatVolInfo* info = (FatVolInfo*)malloc(sizeof(FatVolInfo));
    // The root has no entry of its own, so a directory entry is made up for it.
    if(volume_path[0] == 0) {
        // The partition's root is a directory, though it has no entry of its own.
        result = FatVolOk;
        info->attributes = FATVOL_ATTR_DIRECTORY;
        info->size = 0;
    } else {
        result = fatvol_stat(sd->fs, volume_path, info);
    }
    if(result == FatVolOk && fileinfo) {
        fileinfo->flags = (info->attributes & FATVOL_ATTR_DIRECTORY) ? FSF_DIRECTORY : 0;
        // Directories always report size 0.
        fileinfo->size = (info->attributes & FATVOL_ATTR_DIRECTORY) ? 0 : info->size;
    }
    free(info);
    free(volume_path);
    return storage_ext_sdmmc_parse_error(result);
}

typedef FatVolResult (*SdPathOperation)(FatVolVolume* volume, const char* path);

static FS_Error sd_path_operation(StorageData* storage, const char* path, SdPathOperation operation) {
    SDData* sd = sd_data(storage);
    if(!sd_ready(sd)) return storage_ext_sdmmc_parse_error(FatVolNotReady);
    FatVolResult result;
    char* volume_path = sd_volume_path(path, &result);
    if(!volume_path) return storage_ext_sdmmc_parse_error(result);
    // Remove and mkdir refuse the partition's root with FatVolInvalidName.
    result = volume_path[0] == 0 ? FatVolInvalidName : operation(sd->fs, volume_path);
    free(volume_path);
    return storage_ext_sdmmc_parse_error(result);
}

static FS_Error sd_common_remove(StorageData* storage, const char* path) {
    return sd_path_operation(storage, path, fatvol_unlink);
}

static FS_Error sd_common_mkdir(StorageData* storage, const char* path) {
    return sd_path_operation(storage, path, fatvol_mkdir);
}

static FS_Error sd_common_fs_info(StorageData* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    (void)fs_path;
    SDData* sd = sd_data(storage);
    if(!sd_ready(sd)) return storage_ext_sdmmc_parse_error(FatVolNotReady);
    uint32_t free_clusters = 0;
    FatVolResult result = fatvol_free_clusters(sd->fs, &free_clusters);
    if(result != FatVolOk) return storage_ext_sdmmc_parse_error(result);
    // Bytes per cluster are sectors per cluster times FATVOL_SECTOR_SIZE. Total and free space are
    // that times the cluster count and the free-cluster count.
    uint64_t cluster_bytes = (uint64_t)fatvol_sectors_per_cluster(sd->fs) * FATVOL_SECTOR_SIZE;
    if(total_space) *total_space = (uint64_t)fatvol_cluster_count(sd->fs) * cluster_bytes;
    if(free_space) *free_space = (uint64_t)free_clusters * cluster_bytes;
    return FSE_OK;
}

// Only ASCII letters have their case ignored; no other normalisation is done. "/Ext/A" matches
// "/ext/a", but "/ext/a/" does not match "/ext/a".
static bool sd_common_equivalent_path(const char* path1, const char* path2) {
    for(;; path1++, path2++) {
        char a = *path1;
        char b = *path2;
        if(a >= 'A' && a <= 'Z') a = (char)(a + 0x20);
        if(b >= 'A' && b <= 'Z') b = (char)(b + 0x20);
        if(a != b) return false;
        if(a == 0) return true;
    }
}

// ---- Storage ----

static FS_Error sd_storage_format(StorageData* storage) {
    SDData* sd = sd_data(storage);
    // The status steps through NotAccessible, NoFS and NotMounted, and mount sets it to OK. A
    // failure leaves the status at the last step reached.
    storage->status = StorageStatusNotAccessible;
    if(!sdmmc.card.device) return storage_ext_sdmmc_parse_error(FatVolNotReady);
    uint8_t partition = (uint8_t)(sd->drive + 1);
    FatVolResult result = fatvol_mkfs(sdmmc.card.device, partition, FatVolFormatAny);
    if(result != FatVolOk) return storage_ext_sdmmc_parse_error(result);
    storage->status = StorageStatusNoFS;
    result = fatvol_mount(sd->fs, sdmmc.card.device, partition);
    // The label is written only once the new file system is mounted.
    if(result == FatVolOk) result = fatvol_label_set(sd->fs, "Pendrix SD");
    if(result != FatVolOk) return storage_ext_sdmmc_parse_error(result);
    storage->status = StorageStatusNotMounted;
    return storage_ext_sdmmc_mount(storage);
}

static FS_Error sd_storage_info(StorageData* storage, SDInfo* info) {
    kivo_check(info);
    SDData* sd = sd_data(storage);
    memset(info, 0, sizeof(*info));
    // Starts from zeroes, so the fields of a volume that isn't ready stay zero. The return value
    // reflects only the volume part.
    FatVolResult result = sd_ready(sd) ? fatvol_label_get(sd->fs, info->label, sizeof(info->label)) : FatVolNotReady;
    if(result == FatVolOk) {
        uint32_t free_clusters = 0;
        result = fatvol_free_clusters(sd->fs, &free_clusters);
        if(result == FatVolOk) {
            switch(fatvol_type(sd->fs)) {
            case FatVolTypeFat12:
                info->fs_type = FST_FAT12;
                break;
            case FatVolTypeFat16:
                info->fs_type = FST_FAT16;
                break;
            case FatVolTypeFat32:
                info->fs_type = FST_FAT32;
                break;
            case FatVolTypeExfat:
                info->fs_type = FST_EXFAT;
                break;
            default:
                info->fs_type = FST_UNKNOWN;
                break;
            }
            uint64_t spc = fatvol_sectors_per_cluster(sd->fs);
            // Division happens before multiplication, so the integer part is cut first. For 1000
            // clusters of 64 sectors, 64000 / 1024 = 62, and 62 * 512 = 31744.
            info->kb_total = (uint32_t)((uint64_t)fatvol_cluster_count(sd->fs) * spc / 1024 * 512);
            info->kb_free = (uint32_t)((uint64_t)free_clusters * spc / 1024 * 512);
            info->cluster_size = (uint16_t)spc;
            info->sector_size = FATVOL_SECTOR_SIZE;
        }
    }
    // The card identification is copied even when the volume isn't ready, but only if the callback
    // exists and returns true.
    if(sdmmc.card.card_info) {
        SDInfo card = {};
        if(sdmmc.card.card_info(&card)) {
            info->manufacturer_id = card.manufacturer_id;
            memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
            memcpy(info->product_name, card.product_name, sizeof(info->product_name));
            info->product_revision_major = card.product_revision_major;
            info->product_revision_minor = card.product_revision_minor;
            info->product_serial_number = card.product_serial_number;
            info->manufacturing_month = card.manufacturing_month;
            info->manufacturing_year = card.manufacturing_year;
        }
    }
    return storage_ext_sdmmc_parse_error(result);
}

static const char* sd_storage_prefix(StorageData* storage) {
    // Returns the drive's "N:/" string, which storage_backend_path puts in front of each service
    // path.
    return sd_data(storage)->path;
}

static FS_Error sd_storage_mount_proxy(StorageData* storage) {
    return storage_ext_sdmmc_mount(storage);
}

static FS_Error sd_storage_unmount_proxy(StorageData* storage) {
    return storage_ext_sdmmc_unmount(storage);
}

// One table serves both storages. Each function finds its drive through storage->data, so the
// entries must not keep per-drive state of their own.
static const FS_Api sd_fs_api = {
    .file =
        {
            .open = sd_file_open,
            .close = sd_file_close,
            .read = sd_file_read,
            .write = sd_file_write,
            .seek = sd_file_seek,
            .tell = sd_file_tell,
            .truncate = sd_file_truncate,
            .size = sd_file_size,
            .sync = sd_file_sync,
            .eof = sd_file_eof,
        },
    .dir =
        {
            .open = sd_dir_open,
            .close = sd_dir_close,
            .read = sd_dir_read,
            .rewind = sd_dir_rewind,
        },
    .common =
        {
            .stat = sd_common_stat,
            .remove = sd_common_remove,
            .mkdir = sd_common_mkdir,
            .fs_info = sd_common_fs_info,
            .equivalent_path = sd_common_equivalent_path,
        },
    .storage =
        {
            .mount = sd_storage_mount_proxy,
            .unmount = sd_storage_unmount_proxy,
            .format = sd_storage_format,
            .info = sd_storage_info,
            .prefix = sd_storage_prefix,
        },
};

// ---- Direct calls ----

void storage_ext_sdmmc_init(StorageData* storage, uint8_t logical_unit) {
    (void)logical_unit; // the card has one unit; drives follow the order of initialisation
    kivo_check(storage);
    // A new start of the service (a restarted device in the same process) begins
    // again at drive 0 and reuses that drive's state.
    uint8_t drive = sdmmc.next_drive;
    // Drives are handed out in call order and wrap round: the first init gets "0:/", the second
    // "1:/", and a third starts again at drive 0.
    sdmmc.next_drive = (uint8_t)((sdmmc.next_drive + 1) % SDMMC_DRIVES);
    SDData* sd = sdmmc.drives[drive];
    // A drive's state is allocated once and reused afterwards. A reused volume that is still
    // mounted is unmounted before the storage takes it.
    if(!sd) {
        sd = (SDData*)malloc(sizeof(SDData));
        sd->fs = fatvol_volume_alloc();
        sd->path = (char*)malloc(4);
        sdmmc.drives[drive] = sd;
    } else if(fatvol_is_mounted(sd->fs)) {
        fatvol_unmount(sd->fs);
    }
    sd->drive = drive;
    // The drive index becomes the single digit of "N:/"; the string is rewritten on each init.
    sd->path[0] = (char)('0' + drive);
    sd->path[1] = ':';
    sd->path[2] = '/';
    sd->path[3] = 0;
    storage->data = sd;
    storage->fs_api = &sd_fs_api;
}

int storage_ext_sdmmc_init_bsp(void) {
    FatVolBlockDevice* device = sdmmc.card.device;
    if(!device) return 1;
    // Returns 0 when the card is ready and 1 otherwise. A card's own init_card callback takes
    // precedence over the device's status check.
    if(sdmmc.card.init_card) return sdmmc.card.init_card() == 0 ? 0 : 1;
    return device->api->status(device) == FatVolBlockOk ? 0 : 1;
}

FS_Error storage_ext_sdmmc_mount(StorageData* storage) {
    SDData* sd = sd_data(storage);
    if(!sdmmc.card.device) return storage_ext_sdmmc_parse_error(FatVolNotReady);
    // Partition drive + 1 is mounted. Status becomes OK only on success; a failure leaves it
    // unchanged.
    FatVolResult result = fatvol_mount(sd->fs, sdmmc.card.device, (uint8_t)(sd->drive + 1));
    if(result == FatVolOk) storage->status = StorageStatusOK;
    return storage_ext_sdmmc_parse_error(result);
}

FS_Error storage_ext_sdmmc_unmount(StorageData* storage) {
    SDData* sd = sd_data(storage);
    // A drive that isn't mounted counts as unmounted successfully. Either way the status becomes
    // NotReady.
    FatVolResult result = fatvol_is_mounted(sd->fs) ? fatvol_unmount(sd->fs) : FatVolOk;
    if(result == FatVolOk) storage->status = StorageStatusNotReady;
    return storage_ext_sdmmc_parse_error(result);
}

FS_Error storage_ext_sdmmc_mk_partititons(void) {
    FatVolBlockDevice* device = sdmmc.card.device;
    uint32_t count = 0;
    int code = 3; // not ready
    // Without a device, or with a device whose status isn't OK, code stays 3. A failed
    // sector-count query gives 1.
    if(device && device->api->status(device) == FatVolBlockOk) {
        code = device->api->sector_count(device, &count) == FatVolBlockOk ? 0 : 1;
    }
    if(code != 0) {
        KIVO_LOG_E(TAG, "disk_ioctl failed: %d", code);
        return FSE_INTERNAL;
    }
    // The card must hold more than the first partition's sectors, so the second partition is never
    // empty.
    if(count <= SDMMC_BACKUP_SECTORS) {
        KIVO_LOG_E(TAG, "f_fdisk failed: %d", (int)FatVolMkfsAborted);
        return storage_ext_sdmmc_parse_error(FatVolMkfsAborted);
    }
    // A card of 1,000,000 sectors gives partitions of 524288 and 475712 sectors.
    const uint32_t sizes[2] = {SDMMC_BACKUP_SECTORS, count - SDMMC_BACKUP_SECTORS};
    FatVolResult result = fatvol_fdisk(device, sizes, 2);
    if(result != FatVolOk) {
        KIVO_LOG_E(TAG, "f_fdisk failed: %d", (int)result);
        return storage_ext_sdmmc_parse_error(result);
    }
    // One message per drive, so the log names the drive whose format failed. The loop stops at the
    // first failure.
    static const char* const failures[SDMMC_DRIVES] = {"f_mkfs \"0:/\" failed: %d", "f_mkfs \"1:/\" failed: %d"};
    for(uint8_t drive = 0; drive < SDMMC_DRIVES; drive++) {
        result = fatvol_mkfs(device, (uint8_t)(drive + 1), FatVolFormatExfat);
        if(result != FatVolOk) {
            KIVO_LOG_E(TAG, failures[drive], (int)result);
            return storage_ext_sdmmc_parse_error(result);
        }
    }
    // A volume that was mounted goes on with the new file system (its handles are
    // invalid from here on); its storage status stays as it was.
    for(uint8_t drive = 0; drive < SDMMC_DRIVES; drive++) {
        SDData* sd = sdmmc.drives[drive];
        // Only volumes that were mounted are mounted again, on the same partition. The results are
        // ignored.
        if(sd && fatvol_is_mounted(sd->fs)) fatvol_mount(sd->fs, device, (uint8_t)(drive + 1));
    }
    return FSE_OK;
}
