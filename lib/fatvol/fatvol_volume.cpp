// Volumes: sector transfers, the window, mounting and the FSInfo sector.
#include <stdlib.h>

#include "fatvol/fatvol_i.h"

static FatVolResult fatvol_block_result(FatVolBlockResult r) {
    switch(r) {
    case FatVolBlockOk:
        return FatVolOk;
    case FatVolBlockNotReady:
        return FatVolNotReady;
    case FatVolBlockWriteProtected:
        return FatVolWriteProtected;
    default:
        return FatVolDiskError;
    }
}

FatVolResult fatvol_disk_read(FatVolVolume* v, uint32_t sector, uint8_t* buffer, uint32_t count) {
    if(sector >= v->sectors || count > v->sectors - sector) return FatVolInternal;
    FatVolBlockDevice* d = v->device;
    return fatvol_block_result(d->api->read(d, buffer, v->base + sector, count));
}

FatVolResult fatvol_disk_write(FatVolVolume* v, uint32_t sector, const uint8_t* buffer, uint32_t count) {
    if(sector >= v->sectors || count > v->sectors - sector) return FatVolInternal;
    FatVolBlockDevice* d = v->device;
    return fatvol_block_result(d->api->write(d, buffer, v->base + sector, count));
}

FatVolResult fatvol_window_flush(FatVolVolume* v) {
    if(!v->window_dirty) return FatVolOk;
    FatVolResult r = fatvol_disk_write(v, v->window_sector, v->window, 1);
    if(r != FatVolOk) return r;
    // A FAT sector goes to every copy of the FAT.
    if(v->type != FatVolTypeExfat && v->window_sector >= v->fat_start &&
       v->window_sector < v->fat_start + v->fat_sectors) {
        for(uint8_t i = 1; i < v->fat_count; i++) {
            r = fatvol_disk_write(v, v->window_sector + i * v->fat_sectors, v->window, 1);
            if(r != FatVolOk) return r;
        }
    }
    v->window_dirty = false;
    return FatVolOk;
}

FatVolResult fatvol_window_load(FatVolVolume* v, uint32_t sector) {
    if(sector == v->window_sector) return FatVolOk;
    FatVolResult r = fatvol_window_flush(v);
    if(r != FatVolOk) return r;
    r = fatvol_disk_read(v, sector, v->window, 1);
    v->window_sector = r == FatVolOk ? sector : UINT32_MAX;
    return r;
}

uint32_t fatvol_cluster_sector(const FatVolVolume* v, uint32_t cluster) {
    return v->data_start + ((cluster - 2) << v->cluster_shift);
}

FatVolResult fatvol_volume_sync(FatVolVolume* v) {
    FatVolResult r = fatvol_window_flush(v);
    if(r != FatVolOk) return r;
    if(v->type == FatVolTypeFat32 && v->fsinfo_sector && v->free_changed && v->free_known) {
        r = fatvol_window_load(v, v->fsinfo_sector);
        if(r != FatVolOk) return r;
        if(fatvol_ld32(v->window) == 0x41615252u && fatvol_ld32(v->window + 484) == 0x61417272u) {
            fatvol_st32(v->window + 488, v->free_count);
            fatvol_st32(v->window + 492, v->next_hint);
            v->window_dirty = true;
            r = fatvol_window_flush(v);
            if(r != FatVolOk) return r;
        }
        v->free_changed = false;
    }
    FatVolBlockDevice* d = v->device;
    return fatvol_block_result(d->api->sync(d));
}

FatVolVolume* fatvol_volume_alloc(void) {
    FatVolVolume* v = (FatVolVolume*)calloc(1, sizeof(FatVolVolume));
    v->window_sector = UINT32_MAX;
    return v;
}

void fatvol_volume_free(FatVolVolume* volume) {
    free(volume);
}

bool fatvol_is_mounted(const FatVolVolume* volume) {
    return volume->mounted;
}

FatVolType fatvol_type(const FatVolVolume* volume) {
    return volume->mounted ? volume->type : FatVolTypeNone;
}

uint32_t fatvol_cluster_count(const FatVolVolume* volume) {
    return volume->mounted ? volume->clusters : 0;
}

uint32_t fatvol_sectors_per_cluster(const FatVolVolume* volume) {
    return volume->mounted ? (1u << volume->cluster_shift) : 0;
}

static int fatvol_log2(uint32_t value) {
    if(value == 0 || (value & (value - 1))) return -1;
    int s = 0;
    while((1u << s) != value) s++;
    return s;
}

static FatVolResult fatvol_mount_fat(FatVolVolume* v, const uint8_t* bs) {
    if(fatvol_ld16(bs + 11) != FATVOL_SS) return FatVolNoFilesystem;
    int shift = fatvol_log2(bs[13]);
    uint32_t reserved = fatvol_ld16(bs + 14);
    uint8_t fats = bs[16];
    uint32_t root_entries = fatvol_ld16(bs + 17);
    uint32_t total = fatvol_ld16(bs + 19);
    if(total == 0) total = fatvol_ld32(bs + 32);
    uint32_t fat_size = fatvol_ld16(bs + 22);
    if(fat_size == 0) fat_size = fatvol_ld32(bs + 36);
    if(shift < 0 || reserved == 0 || fats == 0 || fats > 2 || fat_size == 0 || total == 0) return FatVolNoFilesystem;
    if(total > v->sectors) return FatVolNoFilesystem;
    uint32_t root_sectors = (root_entries * FATVOL_ENTRY + FATVOL_SS - 1) / FATVOL_SS;
    uint64_t data_start = (uint64_t)reserved + (uint64_t)fats * fat_size + root_sectors;
    if(data_start >= total) return FatVolNoFilesystem;
    uint32_t clusters = (uint32_t)((total - data_start) >> shift);
    if(clusters == 0) return FatVolNoFilesystem;
    FatVolType type = clusters < 4085 ? FatVolTypeFat12 : clusters < 65525 ? FatVolTypeFat16 : FatVolTypeFat32;
    // The FAT must hold an entry for every cluster.
    uint64_t need = type == FatVolTypeFat12 ? ((uint64_t)(clusters + 2) * 3 + 1) / 2
                    : type == FatVolTypeFat16 ? (uint64_t)(clusters + 2) * 2
                                              : (uint64_t)(clusters + 2) * 4;
    if((uint64_t)fat_size * FATVOL_SS < need) return FatVolNoFilesystem;
    if(type == FatVolTypeFat32) {
        if(fatvol_ld16(bs + 22) != 0 || root_entries != 0) return FatVolNoFilesystem;
        v->root_cluster = fatvol_ld32(bs + 44);
        uint32_t fsinfo = fatvol_ld16(bs + 48);
        v->fsinfo_sector = (fsinfo > 0 && fsinfo < reserved) ? fsinfo : 0;
    } else {
        if(root_entries == 0) return FatVolNoFilesystem;
        v->root_cluster = 0;
        v->fsinfo_sector = 0;
    }
    v->type = type;
    v->sectors = total;
    v->fat_start = reserved;
    v->fat_sectors = fat_size;
    v->fat_count = fats;
    v->root_start = reserved + fats * fat_size;
    v->root_entries = root_entries;
    v->data_start = (uint32_t)data_start;
    v->clusters = clusters;
    v->cluster_shift = (uint8_t)shift;
    if(type == FatVolTypeFat32 && !fatvol_cluster_valid(v, v->root_cluster)) return FatVolNoFilesystem;
    return FatVolOk;
}

static FatVolResult fatvol_mount_exfat(FatVolVolume* v, const uint8_t* bs) {
    if(bs[108] != 9) return FatVolNoFilesystem; // 512-byte sectors only
    uint8_t shift = bs[109];
    uint64_t length = fatvol_ld64(bs + 72);
    uint32_t fat_offset = fatvol_ld32(bs + 80);
    uint32_t fat_length = fatvol_ld32(bs + 84);
    uint32_t heap = fatvol_ld32(bs + 88);
    uint32_t clusters = fatvol_ld32(bs + 92);
    uint32_t root = fatvol_ld32(bs + 96);
    if(shift > 16 || bs[110] == 0 || length == 0 || length > v->sectors) return FatVolNoFilesystem;
    if(fat_offset < 24 || fat_length == 0 || clusters == 0 || clusters > 0xFFFFFFF5u) return FatVolNoFilesystem;
    if((uint64_t)fat_offset + fat_length > heap) return FatVolNoFilesystem;
    if((uint64_t)heap + ((uint64_t)clusters << shift) > length) return FatVolNoFilesystem;
    if((uint64_t)fat_length * FATVOL_SS < (uint64_t)(clusters + 2) * 4) return FatVolNoFilesystem;
    v->type = FatVolTypeExfat;
    v->sectors = (uint32_t)length;
    v->fat_start = fat_offset;
    v->fat_sectors = fat_length;
    v->fat_count = 1;
    v->root_entries = 0;
    v->data_start = heap;
    v->clusters = clusters;
    v->cluster_shift = shift;
    v->root_cluster = root;
    v->fsinfo_sector = 0;
    if(!fatvol_cluster_valid(v, root)) return FatVolNoFilesystem;
    // The allocation bitmap's entry in the root directory.
    FatVolObject root_object = fatvol_root_object(v);
    v->bitmap_cluster = 0;
    for(uint32_t i = 0;; i++) {
        uint8_t* e = nullptr;
        FatVolResult r = fatvol_dir_entry(v, &root_object.chain, i, &e);
        if(r != FatVolOk) return r == FatVolNoFile ? FatVolNoFilesystem : r;
        if(e == nullptr || e[0] == 0) break;
        if(e[0] == 0x81 && (e[1] & 1) == 0) {
            v->bitmap_cluster = fatvol_ld32(e + 20);
            v->bitmap_size = fatvol_ld64(e + 24);
            break;
        }
    }
    if(!fatvol_cluster_valid(v, v->bitmap_cluster) || v->bitmap_size < (clusters + 7) / 8) return FatVolNoFilesystem;
    return FatVolOk;
}

FatVolResult fatvol_mount(FatVolVolume* v, FatVolBlockDevice* device, uint8_t partition) {
    v->mounted = false;
    v->mount_id++;
    if(partition > 4) return FatVolInvalidParameter;
    v->device = device;
    v->window_sector = UINT32_MAX;
    v->window_dirty = false;
    v->free_known = false;
    v->free_changed = false;
    v->next_hint = 2;
    v->walk_first = 0;
    if(device->api->status(device) != FatVolBlockOk) return FatVolNotReady;
    uint32_t count = 0;
    FatVolResult r = fatvol_block_result(device->api->sector_count(device, &count));
    if(r != FatVolOk) return r;
    v->base = 0;
    v->sectors = count;
    if(count == 0) return FatVolNoFilesystem;
    if(partition > 0) {
        r = fatvol_window_load(v, 0);
        if(r != FatVolOk) return r;
        if(fatvol_ld16(v->window + 510) != 0xAA55) return FatVolNoFilesystem;
        const uint8_t* e = v->window + 446 + 16 * (partition - 1);
        uint32_t start = fatvol_ld32(e + 8);
        uint32_t size = fatvol_ld32(e + 12);
        if(e[4] == 0 || size == 0 || start == 0 || start >= count || size > count - start) return FatVolNoFilesystem;
        v->base = start;
        v->sectors = size;
        v->window_sector = UINT32_MAX;
    }
    r = fatvol_window_load(v, 0);
    if(r != FatVolOk) return r;
    const uint8_t* bs = v->window;
    if(fatvol_ld16(bs + 510) != 0xAA55) return FatVolNoFilesystem;
    uint8_t boot[FATVOL_SS];
    memcpy(boot, bs, FATVOL_SS);
    if(memcmp(boot + 3, "EXFAT   ", 8) == 0) {
        r = fatvol_mount_exfat(v, boot);
    } else if(boot[0] == 0xEB || boot[0] == 0xE9) {
        r = fatvol_mount_fat(v, boot);
    } else {
        r = FatVolNoFilesystem;
    }
    if(r != FatVolOk) return r;
    v->mounted = true;
    return FatVolOk;
}

FatVolResult fatvol_unmount(FatVolVolume* v) {
    if(!v->mounted) return FatVolInvalidObject;
    FatVolResult r = fatvol_volume_sync(v);
    v->mounted = false;
    v->mount_id++;
    v->device = nullptr;
    v->window_sector = UINT32_MAX;
    v->window_dirty = false;
    return r;
}

FatVolResult fatvol_free_clusters(FatVolVolume* v, uint32_t* free_clusters) {
    if(!v->mounted) return FatVolInvalidObject;
    FatVolResult r = fatvol_count_free(v);
    if(r != FatVolOk) return r;
    *free_clusters = v->free_count;
    return FatVolOk;
}
