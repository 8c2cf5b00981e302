// Volumes: sector transfers, the window, mounting and the FSInfo sector.
#include <stdlib.h>

#include "fatvol/fatvol_i.h"

// Anything other than the three named block results, including codes added later, becomes
// FatVolDiskError.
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

// The sector number is relative to the volume, since v->base is added, so sector 0 is the
// partition's first sector. The bound is written as count > sectors - sector so that it cannot
// wrap. With sectors 100, sector 90 and count 20 give 20 > 10, and the request is refused as
// FatVolInternal before it reaches the device.
FatVolResult fatvol_disk_read(FatVolVolume* v, uint32_t sector, uint8_t* buffer, uint32_t count) {
    if(sector >= v->sectors || count > v->sectors - sector) return FatVolInternal;
    FatVolBlockDevice* d = v->device;
    return fatvol_block_result(d->api->read(d, buffer, v->base + sector, count));
}

// Sets or clears the volume's dirty flag on the card (and in the window, should it
// hold the boot sector), with the exFAT PercentInUse brought up to date when clearing,
// and makes it durable. Uses a sector of its own: the window may be mid-change.
static FatVolResult fatvol_flag_write(FatVolVolume* v, bool dirty) {
    FatVolBlockDevice* d = v->device;
    // Sector 0 is read into a private buffer, changed and written straight through the device.
    // Going through fatvol_disk_write instead would re-enter it, because fatvol_disk_write calls
    // this function.
    uint8_t* b = (uint8_t*)malloc(FATVOL_SS);
    FatVolResult r = fatvol_block_result(d->api->read(d, b, v->base, 1));
    if(r == FatVolOk) {
        b[v->flag_offset] = dirty ? (uint8_t)(b[v->flag_offset] | v->flag_mask)
                                  : (uint8_t)(b[v->flag_offset] & ~v->flag_mask);
        // When the window holds the boot sector, its copy of the flag byte is kept in step, so a
        // later flush of the window does not write the old flag back.
        if(v->window_sector == 0) v->window[v->flag_offset] = b[v->flag_offset];
        if(v->type == FatVolTypeExfat && !dirty) {
            // Percent of the clusters in use, or 0xFF when the count is not known.
            uint8_t percent = 0xFF;
            if(v->free_known && v->free_count <= v->clusters)
                percent = (uint8_t)((uint64_t)(v->clusters - v->free_count) * 100 / v->clusters);
            b[112] = percent;
            if(v->window_sector == 0) v->window[112] = percent;
        }
        r = fatvol_block_result(d->api->write(d, b, v->base, 1));
        // The sync makes the flag durable before the data write that follows it in
        // fatvol_disk_write.
        if(r == FatVolOk) r = fatvol_block_result(d->api->sync(d));
    }
    free(b);
    // dirty_on_disk changes only on success, so a failed attempt is tried again by the next write
    // or sync.
    if(r == FatVolOk) v->dirty_on_disk = dirty;
    return r;
}

FatVolResult fatvol_disk_write(FatVolVolume* v, uint32_t sector, const uint8_t* buffer, uint32_t count) {
    if(sector >= v->sectors || count > v->sectors - sector) return FatVolInternal;
    // The flag goes on the card before the first change does.
    if(v->flag_offset && !v->dirty_on_disk) {
        FatVolResult r = fatvol_flag_write(v, true);
        if(r != FatVolOk) return r;
    }
    FatVolBlockDevice* d = v->device;
    return fatvol_block_result(d->api->write(d, buffer, v->base + sector, count));
}

static FatVolResult fatvol_bitmap_window_flush(FatVolVolume* v) {
    if(!v->bitmap_window_dirty) return FatVolOk;
    // This goes through fatvol_disk_write, so the dirty flag is set first. The buffer stays dirty
    // if the write fails.
    FatVolResult r = fatvol_disk_write(v, v->bitmap_window_sector, v->bitmap_window, 1);
    if(r != FatVolOk) return r;
    v->bitmap_window_dirty = false;
    return FatVolOk;
}

FatVolResult fatvol_window_flush(FatVolVolume* v) {
    // Claims in the bitmap reach the card before the FAT entries that go with them.
    FatVolResult r = fatvol_bitmap_window_flush(v);
    if(r != FatVolOk) return r;
    if(!v->window_dirty) return FatVolOk;
    r = fatvol_disk_write(v, v->window_sector, v->window, 1);
    if(r != FatVolOk) return r;
    // A FAT sector goes to every copy of the FAT.
    if(v->type != FatVolTypeExfat && v->window_sector >= v->fat_start &&
       v->window_sector < v->fat_start + v->fat_sectors) {
        for(uint8_t i = 1; i < v->fat_count; i++) {
            r = fatvol_disk_write(v, v->window_sector + i * v->fat_sectors, v->window, 1);
            if(r != FatVolOk) return r;
        }
    }
    // If any copy fails, window_dirty stays set, so the next flush writes every copy again.
    v->window_dirty = false;
    return FatVolOk;
}

FatVolResult fatvol_window_load(FatVolVolume* v, uint32_t sector) {
    // The window already holds this sector, so nothing is read and unsaved changes are kept.
    if(sector == v->window_sector) return FatVolOk;
    FatVolResult r = fatvol_window_flush(v);
    if(r != FatVolOk) return r;
    // The bitmap window was just written: a sector it holds moves here.
    if(sector == v->bitmap_window_sector) v->bitmap_window_sector = UINT32_MAX;
    r = fatvol_disk_read(v, sector, v->window, 1);
    // On a failed read the window holds no sector, so bytes from a partial read are never taken
    // for the sector.
    v->window_sector = r == FatVolOk ? sector : UINT32_MAX;
    return r;
}

FatVolResult fatvol_bitmap_window_load(FatVolVolume* v, uint32_t sector) {
    if(sector == v->bitmap_window_sector) return FatVolOk;
    FatVolResult r = fatvol_bitmap_window_flush(v);
    if(r != FatVolOk) return r;
    // The two buffers must never hold the same sector. Otherwise a flush of one stale copy could
    // overwrite a change made in the other.
    if(sector == v->window_sector) {
        // The window holds it (a count of the free clusters read it there).
        r = fatvol_window_flush(v);
        if(r != FatVolOk) return r;
        v->window_sector = UINT32_MAX;
    }
    r = fatvol_disk_read(v, sector, v->bitmap_window, 1);
    v->bitmap_window_sector = r == FatVolOk ? sector : UINT32_MAX;
    return r;
}

void fatvol_windows_drop(FatVolVolume* v) {
    // UINT32_MAX marks an empty buffer: fatvol_disk_read refuses any sector >= v->sectors, so
    // UINT32_MAX can never be a loaded sector. Both buffers are dropped without writing, so
    // unsaved changes are lost.
    v->window_sector = UINT32_MAX;
    v->window_dirty = false;
    v->bitmap_window_sector = UINT32_MAX;
    v->bitmap_window_dirty = false;
}

uint32_t fatvol_cluster_sector(const FatVolVolume* v, uint32_t cluster) {
    // Cluster 2 is the first cluster of the data region. For example, data_start 1000 and
    // cluster_shift 3 put cluster 5 at 1000 + (3 << 3) = 1024, relative to the volume.
    return v->data_start + ((cluster - 2) << v->cluster_shift);
}

FatVolResult fatvol_volume_sync(FatVolVolume* v) {
    FatVolResult r = fatvol_window_flush(v);
    if(r != FatVolOk) return r;
    // FSInfo is rewritten only on FAT32 with an FSInfo sector, and only when the free count is
    // known and has changed since the last sync.
    if(v->type == FatVolTypeFat32 && v->fsinfo_sector && v->free_changed && v->free_known) {
        r = fatvol_window_load(v, v->fsinfo_sector);
        if(r != FatVolOk) return r;
        // When the signature fields do not match, the sector is left untouched. free_changed is
        // still cleared below, so the attempt is not repeated on every sync.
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
    // The device sync comes after every window write, so the dirty flag is cleared only once the
    // data is on the card.
    r = fatvol_block_result(d->api->sync(d));
    // Everything is on the card: with no file open for writing the volume is
    // consistent again, and says so (unless it was not when it was mounted).
    if(r == FatVolOk && v->dirty_on_disk && !v->dirty_at_mount && v->writers == 0) r = fatvol_flag_write(v, false);
    return r;
}

FatVolVolume* fatvol_volume_alloc(void) {
    // calloc zeroes every field. Dropping the windows then marks them empty, because a zero sector
    // number would otherwise claim that sector 0 is loaded.
    FatVolVolume* v = (FatVolVolume*)calloc(1, sizeof(FatVolVolume));
    fatvol_windows_drop(v);
    return v;
}

void fatvol_volume_free(FatVolVolume* volume) {
    fatvol_upcase_drop(volume);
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
    // cluster_shift is the log2 of sectors per cluster, so a shift of 3 gives 8.
    return volume->mounted ? (1u << volume->cluster_shift) : 0;
}

uint32_t fatvol_data_start(const FatVolVolume* volume) {
    // The result is an absolute device sector, because base is added.
    return volume->mounted ? volume->base + volume->data_start : 0;
}

static int fatvol_log2(uint32_t value) {
    // value & (value - 1) is zero only for powers of two. So 8 gives 3, while 6 and 0 give -1.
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
    // A zero 16-bit total means the count is in the 32-bit field. The FAT size below follows the
    // same rule.
    if(total == 0) total = fatvol_ld32(bs + 32);
    uint32_t fat_size = fatvol_ld16(bs + 22);
    if(fat_size == 0) fat_size = fatvol_ld32(bs + 36);
    if(shift < 0 || reserved == 0 || fats == 0 || fats > 2 || fat_size == 0 || total == 0) return FatVolNoFilesystem;
    // The file system must fit inside the partition, or the whole device, that it was found on.
    if(total > v->sectors) return FatVolNoFilesystem;
    uint32_t root_sectors = (root_entries * FATVOL_ENTRY + FATVOL_SS - 1) / FATVOL_SS;
    // The arithmetic is 64-bit, so a large 32-bit FAT size times the FAT count cannot overflow.
    uint64_t data_start = (uint64_t)reserved + (uint64_t)fats * fat_size + root_sectors;
    if(data_start >= total) return FatVolNoFilesystem;
    // Only whole clusters count. For example, total 100000, data_start 600 and shift 2 give 99400
    // >> 2 = 24850 clusters, which makes the volume FAT16.
    uint32_t clusters = (uint32_t)((total - data_start) >> shift);
    if(clusters == 0) return FatVolNoFilesystem;
    FatVolType type = clusters < 4085 ? FatVolTypeFat12 : clusters < 65525 ? FatVolTypeFat16 : FatVolTypeFat32;
    // The FAT must hold an entry for every cluster.
    uint64_t need = type == FatVolTypeFat12 ? ((uint64_t)(clusters + 2) * 3 + 1) / 2
                    : type == FatVolTypeFat16 ? (uint64_t)(clusters + 2) * 2
                                              : (uint64_t)(clusters + 2) * 4;
    if((uint64_t)fat_size * FATVOL_SS < need) return FatVolNoFilesystem;
    // The dirty bit of the reserved byte after the drive number, where the extended
    // boot signature says the fields are there.
    uint32_t ext = type == FatVolTypeFat32 ? 64 : 36;
    if(bs[ext + 2] == 0x29 || bs[ext + 2] == 0x28) {
        v->flag_offset = (uint16_t)(ext + 1);
        v->flag_mask = 0x01;
    }
    if(type == FatVolTypeFat32) {
        // FAT32 needs a zero 16-bit FAT size and no fixed root directory.
        if(fatvol_ld16(bs + 22) != 0 || root_entries != 0) return FatVolNoFilesystem;
        v->root_cluster = fatvol_ld32(bs + 44);
        uint32_t fsinfo = fatvol_ld16(bs + 48);
        // An FSInfo sector outside the reserved region is ignored. Setting it to 0 turns off
        // FSInfo reads at mount and writes at sync.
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
    // On FAT12 and FAT16, the fixed root directory starts right after the last FAT.
    v->root_start = reserved + fats * fat_size;
    v->root_entries = root_entries;
    v->data_start = (uint32_t)data_start;
    v->clusters = clusters;
    v->cluster_shift = (uint8_t)shift;
    // The root cluster is checked only after the fields are stored, since the check is made
    // against v.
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
    // Capping the shift at 16 keeps clusters << shift within 64 bits below. The volume length may
    // not exceed the partition.
    if(shift > 16 || bs[110] == 0 || length == 0 || length > v->sectors) return FatVolNoFilesystem;
    // The first 24 sectors hold the main and the backup boot regions, so the FAT cannot start
    // before them.
    if(fat_offset < 24 || fat_length == 0 || clusters == 0 || clusters > 0xFFFFFFF5u) return FatVolNoFilesystem;
    if((uint64_t)fat_offset + fat_length > heap) return FatVolNoFilesystem;
    // The heap must fit in the volume. For example, heap 2048 with 1000 clusters of 8 sectors ends
    // at 10048, which must not exceed length.
    if((uint64_t)heap + ((uint64_t)clusters << shift) > length) return FatVolNoFilesystem;
    if((uint64_t)fat_length * FATVOL_SS < (uint64_t)(clusters + 2) * 4) return FatVolNoFilesystem;
    v->type = FatVolTypeExfat;
    v->flag_offset = 106; // VolumeFlags, VolumeDirty
    v->flag_mask = 0x02;
    // length was checked to be at most v->sectors, so the cast keeps its value.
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
    // The allocation bitmap's and the up-case table's entries in the root directory
    // (within the largest directory there is, should its chain loop).
    FatVolObject root_object = fatvol_root_object(v);
    v->bitmap_cluster = 0;
    bool have_upcase = false;
    uint32_t upcase_sum = 0;
    uint32_t upcase_first = 0;
    uint64_t upcase_length = 0;
    // The search stops at the end-of-directory entry (first byte 0), once both entries are found,
    // or after FATVOL_EXFAT_DIR_ENTRIES entries.
    for(uint32_t i = 0; i < FATVOL_EXFAT_DIR_ENTRIES && !(v->bitmap_cluster && have_upcase); i++) {
        uint8_t* e = nullptr;
        FatVolResult r = fatvol_dir_entry(v, &root_object.chain, i, &e);
        // FatVolNoFile and FatVolInternal from the directory walk become FatVolNoFilesystem. Other
        // errors, such as disk errors, pass through.
        if(r != FatVolOk) return r == FatVolNoFile || r == FatVolInternal ? FatVolNoFilesystem : r;
        if(e == nullptr || e[0] == 0) break;
        // Of the bitmap entries (0x81), only one with bit 0 of byte 1 clear is taken. The first
        // match wins, as it does for the up-case entry (0x82).
        if(e[0] == 0x81 && (e[1] & 1) == 0 && v->bitmap_cluster == 0) {
            v->bitmap_cluster = fatvol_ld32(e + 20);
            v->bitmap_size = fatvol_ld64(e + 24);
        } else if(e[0] == 0x82 && !have_upcase) {
            have_upcase = true;
            upcase_sum = fatvol_ld32(e + 4);
            upcase_first = fatvol_ld32(e + 20);
            upcase_length = fatvol_ld64(e + 24);
        }
    }
    // The bitmap needs at least one bit per cluster, so 100000 clusters need 12500 bytes.
    if(!fatvol_cluster_valid(v, v->bitmap_cluster) || v->bitmap_size < (clusters + 7) / 8) return FatVolNoFilesystem;
    // The bitmap's clusters must lie inside the heap.
    uint64_t bitmap_clusters = ((clusters + 7) / 8 + fatvol_cluster_bytes(v) - 1) / fatvol_cluster_bytes(v);
    if(v->bitmap_cluster - 2 + bitmap_clusters > clusters) return FatVolNoFilesystem;
    if(!have_upcase) {
        // A volume without an up-case table still mounts, with the table marked damaged.
        v->upcase_source = FatVolUpcaseDamaged;
        return FatVolOk;
    }
    return fatvol_upcase_load(v, upcase_sum, upcase_first, upcase_length);
}

// The FAT32 FSInfo of a volume that was left clean: its free count and next-free
// hint, each used only when it lies within the volume.
static FatVolResult fatvol_fsinfo_load(FatVolVolume* v) {
    FatVolResult r = fatvol_window_load(v, v->fsinfo_sector);
    if(r != FatVolOk) return r;
    const uint8_t* w = v->window;
    // Unless all three signature fields match, the sector is ignored and the free count stays
    // unknown, but the mount still goes on.
    if(fatvol_ld32(w) != 0x41615252u || fatvol_ld32(w + 484) != 0x61417272u || fatvol_ld32(w + 508) != 0xAA550000u)
        return FatVolOk;
    uint32_t count = fatvol_ld32(w + 488);
    uint32_t hint = fatvol_ld32(w + 492);
    if(count <= v->clusters) {
        v->free_count = count;
        v->free_known = true;
        v->free_from_fsinfo = true;
    }
    // An invalid hint leaves next_hint at the 2 set by fatvol_mount.
    if(fatvol_cluster_valid(v, hint)) v->next_hint = hint;
    return FatVolOk;
}

// Whether the exFAT boot region from `first` (boot sector, 8 extended boot sectors,
// OEM parameters, reserved, checksum sector) holds together; its boot sector goes to
// `boot`. The flags and PercentInUse are outside the checksum.
static FatVolResult fatvol_exfat_region_ok(FatVolVolume* v, uint32_t first, uint8_t* boot, bool* ok) {
    uint32_t sum = 0;
    *ok = false;
    for(uint32_t s = 0; s < 11; s++) {
        FatVolResult r = fatvol_window_load(v, first + s);
        if(r != FatVolOk) return r;
        if(s == 0) {
            memcpy(boot, v->window, FATVOL_SS);
            for(uint32_t i = 0; i < FATVOL_SS; i++) {
                if(i == 106 || i == 107 || i == 112) continue;
                // The sum is rotated right by one bit, then the byte is added.
                sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + v->window[i];
            }
        } else {
            // The other ten sectors continue the same running sum.
            sum = fatvol_exfat_table_checksum(sum, v->window, FATVOL_SS);
        }
    }
    FatVolResult r = fatvol_window_load(v, first + 11);
    if(r != FatVolOk) return r;
    *ok = true;
    // The checksum sector holds the sum repeated in every 4-byte word, and every word must match.
    for(uint32_t i = 0; i < FATVOL_SS; i += 4) {
        if(fatvol_ld32(v->window + i) != sum) *ok = false;
    }
    // A failed check still returns FatVolOk with ok false, so the caller can try the backup
    // region.
    if(memcmp(boot + 3, "EXFAT   ", 8) != 0 || fatvol_ld16(boot + 510) != 0xAA55) *ok = false;
    return FatVolOk;
}

FatVolResult fatvol_mount(FatVolVolume* v, FatVolBlockDevice* device, uint8_t partition) {
    v->mounted = false;
    // mount_id changes on every mount attempt, including one that fails, and again on unmount.
    v->mount_id++;
    fatvol_upcase_drop(v);
    // Partition 0 means the whole device. Partitions 1 to 4 are entries of the partition table in
    // sector 0.
    if(partition > 4) return FatVolInvalidParameter;
    v->device = device;
    fatvol_windows_drop(v);
    // Every field is reset before any step that can fail, so a failed mount keeps nothing from the
    // previous volume.
    v->free_known = false;
    v->free_changed = false;
    v->next_hint = 2;
    v->walk_first = 0;
    v->free_from_fsinfo = false;
    v->flag_offset = 0;
    v->flag_mask = 0;
    v->dirty_on_disk = false;
    v->dirty_at_mount = false;
    v->writers = 0;
    if(device->api->status(device) != FatVolBlockOk) return FatVolNotReady;
    uint32_t count = 0;
    FatVolResult r = fatvol_block_result(device->api->sector_count(device, &count));
    if(r != FatVolOk) return r;
    v->base = 0;
    // With base 0 and the whole device as bounds, reading the partition table passes the range
    // check.
    v->sectors = count;
    if(count == 0) return FatVolNoFilesystem;
    if(partition > 0) {
        r = fatvol_window_load(v, 0);
        if(r != FatVolOk) return r;
        if(fatvol_ld16(v->window + 510) != 0xAA55) return FatVolNoFilesystem;
        // Partition 2, for example, gives entry 462. A zero type byte at +4 marks an unused entry,
        // the start is at +8 and the size at +12.
        const uint8_t* e = v->window + 446 + 16 * (partition - 1);
        uint32_t start = fatvol_ld32(e + 8);
        uint32_t size = fatvol_ld32(e + 12);
        if(e[4] == 0 || size == 0 || start == 0 || start >= count || size > count - start) return FatVolNoFilesystem;
        v->base = start;
        v->sectors = size;
        // The window holds sector 0 counted from base 0. Once base moves, sector 0 names the
        // partition's first sector, so the window must be read again.
        v->window_sector = UINT32_MAX;
    }
    r = fatvol_window_load(v, 0);
    if(r != FatVolOk) return r;
    const uint8_t* bs = v->window;
    if(fatvol_ld16(bs + 510) != 0xAA55) return FatVolNoFilesystem;
    uint8_t boot[FATVOL_SS];
    // The region checks reuse the window, so the boot sector is copied first.
    memcpy(boot, bs, FATVOL_SS);
    if(memcmp(boot + 3, "EXFAT   ", 8) == 0) {
        // A main boot region that fails its checksum gives way to the backup one.
        bool ok = false;
        // The two regions take 24 sectors. A smaller volume leaves ok false and is refused.
        r = v->sectors >= 24 ? fatvol_exfat_region_ok(v, 0, boot, &ok) : FatVolOk;
        if(r == FatVolOk && !ok && v->sectors >= 24) r = fatvol_exfat_region_ok(v, 12, boot, &ok);
        if(r != FatVolOk) return r;
        if(!ok) return FatVolNoFilesystem;
        r = fatvol_mount_exfat(v, boot);
    } else if(boot[0] == 0xEB || boot[0] == 0xE9) {
        r = fatvol_mount_fat(v, boot);
    } else {
        r = FatVolNoFilesystem;
    }
    if(r != FatVolOk) return r;
    // The flag is taken from the boot copy. A volume that was already dirty at mount is never
    // marked clean by fatvol_volume_sync.
    if(v->flag_offset) v->dirty_at_mount = (boot[v->flag_offset] & v->flag_mask) != 0;
    v->dirty_on_disk = v->dirty_at_mount;
    // The FSInfo values are used only when the volume was left clean.
    if(v->type == FatVolTypeFat32 && v->fsinfo_sector && !v->dirty_at_mount) {
        r = fatvol_fsinfo_load(v);
        if(r != FatVolOk) return r;
    }
    // mounted is set last, so every early return leaves the volume unmounted.
    v->mounted = true;
    return FatVolOk;
}

FatVolResult fatvol_unmount(FatVolVolume* v) {
    if(!v->mounted) return FatVolInvalidObject;
    // The volume is torn down even when the sync fails, and the sync's result is returned.
    FatVolResult r = fatvol_volume_sync(v);
    fatvol_upcase_drop(v);
    v->mounted = false;
    v->mount_id++;
    v->device = nullptr;
    fatvol_windows_drop(v);
    return r;
}

FatVolResult fatvol_free_clusters(FatVolVolume* v, uint32_t* free_clusters) {
    if(!v->mounted) return FatVolInvalidObject;
    // Reports v->free_count only after fatvol_count_free succeeds.
    FatVolResult r = fatvol_count_free(v);
    if(r != FatVolOk) return r;
    *free_clusters = v->free_count;
    return FatVolOk;
}
