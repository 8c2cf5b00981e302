// Making file systems (FAT12/16/32 by size, exFAT on request) and partition tables.
#include <stdlib.h>

#include "fatvol/fatvol_i.h"

// The target of a format or partitioning run: the area from `base` for `sectors` sectors, with one
// heap sector of scratch that every writer below reuses, so each step refills `work` before
// writing it.
typedef struct {
    FatVolBlockDevice* device;
    uint32_t base;
    uint32_t sectors;
    uint8_t* work; // one sector
} FatVolMaker;

// Folds the device's results into the library's: anything other than ok, not ready or write
// protected becomes a disk error.
static FatVolResult fatvol_maker_result(FatVolBlockResult r) {
    if(r == FatVolBlockOk) return FatVolOk;
    if(r == FatVolBlockNotReady) return FatVolNotReady;
    if(r == FatVolBlockWriteProtected) return FatVolWriteProtected;
    return FatVolDiskError;
}

// `sector` is relative to the volume; a write past its end is refused before the device is
// touched, so a sizing slip cannot spill into a following partition.
static FatVolResult fatvol_maker_write(FatVolMaker* m, uint32_t sector, const uint8_t* data) {
    if(sector >= m->sectors) return FatVolInternal;
    return fatvol_maker_result(m->device->api->write(m->device, data, m->base + sector, 1));
}

// Writes `count` zeroed sectors one at a time, stopping at the first failure; this clears whatever
// `work` held.
static FatVolResult fatvol_maker_zero(FatVolMaker* m, uint32_t sector, uint32_t count) {
    memset(m->work, 0, FATVOL_SS);
    for(uint32_t i = 0; i < count; i++) {
        FatVolResult r = fatvol_maker_write(m, sector + i, m->work);
        if(r != FatVolOk) return r;
    }
    return FatVolOk;
}

// Sets `work` to null before any early return so that the caller's free is harmless on every path.
// Partition 0 means the whole device; 1 to 4 select an entry of the partition table in sector 0.
static FatVolResult fatvol_maker_open(FatVolMaker* m, FatVolBlockDevice* device, uint8_t partition) {
    m->device = device;
    m->base = 0;
    m->work = nullptr;
    if(partition > 4) return FatVolInvalidParameter;
    if(device->api->status(device) != FatVolBlockOk) return FatVolNotReady;
    uint32_t count = 0;
    FatVolResult r = fatvol_maker_result(device->api->sector_count(device, &count));
    if(r != FatVolOk) return r;
    m->sectors = count;
    m->work = (uint8_t*)malloc(FATVOL_SS);
    if(partition > 0) {
        r = fatvol_maker_result(device->api->read(device, m->work, 0, 1));
        if(r != FatVolOk) return r;
        // The entry is rejected, as no file system, unless sector 0 carries the 0xAA55 signature
        // and the entry has a nonzero type and a nonzero start and size that lie wholly inside the
        // device.
        const uint8_t* e = m->work + 446 + 16 * (partition - 1);
        uint32_t start = fatvol_ld32(e + 8);
        uint32_t size = fatvol_ld32(e + 12);
        if(fatvol_ld16(m->work + 510) != 0xAA55 || e[4] == 0 || start == 0 || size == 0 || start >= count ||
           size > count - start) {
            return FatVolNoFilesystem;
        }
        m->base = start;
        m->sectors = size;
    }
    return FatVolOk;
}

// The serial depends only on the volume's size and base, so formatting the same area again gives
// the same serial.
static uint32_t fatvol_serial(const FatVolMaker* m) {
    return 0x50D10000u ^ (m->sectors * 2654435761u) ^ m->base;
}

// ---- FAT ----

static uint64_t fatvol_fat_bytes(FatVolType type, uint32_t entries) {
    // FAT12 packs 1.5 bytes per entry, rounded up: 4086 entries take (12258 + 1) / 2 = 6129 bytes.
    if(type == FatVolTypeFat12) return ((uint64_t)entries * 3 + 1) / 2;
    if(type == FatVolTypeFat16) return (uint64_t)entries * 2;
    return (uint64_t)entries * 4;
}

// The type follows the sector count alone, and clusters per sector double until the cluster count
// fits the type. With 512-byte sectors and n = 8399 (FAT12), spc 1 gives 8316 clusters and spc 2
// gives 4170, both over 4084; spc 4 gives a 7-sector FAT, 47 sectors of metadata and 2088
// clusters.
static FatVolResult fatvol_mkfs_fat(FatVolMaker* m) {
    uint32_t n = m->sectors;
    if(n < 128) return FatVolMkfsAborted;
    FatVolType type = n < 8400 ? FatVolTypeFat12 : n < 1048576 ? FatVolTypeFat16 : FatVolTypeFat32;
    uint32_t reserved = type == FatVolTypeFat32 ? 32 : 1;
    uint32_t root_entries = type == FatVolTypeFat32 ? 0 : 512;
    uint32_t root_sectors = root_entries * FATVOL_ENTRY / FATVOL_SS;
    uint32_t spc;
    if(type == FatVolTypeFat32) {
        spc = n <= 33554432u ? 8 : n <= 67108864u ? 16 : n <= 134217728u ? 32 : 64;
    } else {
        spc = 1;
    }
    uint32_t fat_sectors = 0;
    uint32_t clusters = 0;
    for(;; spc *= 2) {
        if(spc > 128) return FatVolMkfsAborted;
        // FAT sized for every cluster the volume could hold, then the real count.
        fat_sectors = (uint32_t)((fatvol_fat_bytes(type, n / spc + 2) + FATVOL_SS - 1) / FATVOL_SS);
        uint64_t meta = (uint64_t)reserved + 2ull * fat_sectors + root_sectors;
        if(meta + spc > n) return FatVolMkfsAborted;
        clusters = (uint32_t)((n - meta) / spc);
        uint32_t limit = type == FatVolTypeFat12 ? 4084 : type == FatVolTypeFat16 ? 65524 : 0x0FFFFFF5;
        // The break is taken only when the count is small enough; a count that falls below the
        // type's minimum is refused below rather than retried.
        if(clusters <= limit) break;
    }
    if((type == FatVolTypeFat16 && clusters < 4085) || (type == FatVolTypeFat32 && clusters < 65525))
        return FatVolMkfsAborted;
    uint8_t* b = m->work;
    // Reserved area, FATs and the FAT12/16 root.
    FatVolResult r = fatvol_maker_zero(m, 0, reserved + 2 * fat_sectors + root_sectors);
    if(r != FatVolOk) return r;
    uint32_t data_start = reserved + 2 * fat_sectors + root_sectors;
    if(type == FatVolTypeFat32) {
        // On FAT32 the root lives in cluster 2, the first cluster of the data area, and must start
        // out empty.
        r = fatvol_maker_zero(m, data_start, spc); // the root directory, cluster 2
        if(r != FatVolOk) return r;
    }
    // FAT heads: the media byte, the end mark of entry 1, and on FAT32 the root.
    memset(b, 0, FATVOL_SS);
    if(type == FatVolTypeFat12) {
        b[0] = 0xF8;
        b[1] = 0xFF;
        b[2] = 0xFF;
    } else if(type == FatVolTypeFat16) {
        fatvol_st16(b, 0xFFF8);
        fatvol_st16(b + 2, 0xFFFF);
    } else {
        // Entry 2 holds an end mark, so cluster 2 is claimed as the one-cluster root chain.
        fatvol_st32(b, 0x0FFFFFF8);
        fatvol_st32(b + 4, 0x0FFFFFFF);
        fatvol_st32(b + 8, 0x0FFFFFFF);
    }
    // Both FAT copies get the same head; the copies start `fat_sectors` apart right after the
    // reserved sectors.
    for(uint32_t k = 0; k < 2; k++) {
        r = fatvol_maker_write(m, reserved + k * fat_sectors, b);
        if(r != FatVolOk) return r;
    }
    // FAT32: FSInfo and its backup.
    if(type == FatVolTypeFat32) {
        memset(b, 0, FATVOL_SS);
        fatvol_st32(b, 0x41615252);
        fatvol_st32(b + 484, 0x61417272);
        // The free count leaves out cluster 2, which the root holds, and the next-free hint points
        // at cluster 3.
        fatvol_st32(b + 488, clusters - 1);
        fatvol_st32(b + 492, 3);
        fatvol_st32(b + 508, 0xAA550000);
        // Sectors 1 and 7 match the FSInfo and backup positions recorded in the boot sector below.
        r = fatvol_maker_write(m, 1, b);
        if(r == FatVolOk) r = fatvol_maker_write(m, 7, b);
        if(r != FatVolOk) return r;
    }
    // The boot sector (and on FAT32 its backup).
    memset(b, 0, FATVOL_SS);
    b[0] = 0xEB;
    b[1] = type == FatVolTypeFat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    memcpy(b + 3, "PENDRIX ", 8);
    fatvol_st16(b + 11, FATVOL_SS);
    b[13] = (uint8_t)spc;
    fatvol_st16(b + 14, (uint16_t)reserved);
    b[16] = 2;
    fatvol_st16(b + 17, (uint16_t)root_entries);
    // The 16-bit total at offset 19 is used only on FAT12/16 volumes under 65536 sectors;
    // otherwise the 32-bit total at offset 32 is set.
    if(type != FatVolTypeFat32 && n < 0x10000) fatvol_st16(b + 19, (uint16_t)n);
    else fatvol_st32(b + 32, n);
    b[21] = 0xF8;
    fatvol_st16(b + 24, 63);
    fatvol_st16(b + 26, 255);
    // The hidden-sector field gets the partition's start, 0 for a whole-device format.
    fatvol_st32(b + 28, m->base);
    // The extended fields after the common ones start at 36 on FAT12/16 and at 64 on FAT32.
    uint32_t ext = 36;
    if(type == FatVolTypeFat32) {
        fatvol_st32(b + 36, fat_sectors);
        fatvol_st32(b + 44, 2);
        fatvol_st16(b + 48, 1);
        fatvol_st16(b + 50, 6);
        ext = 64;
    } else {
        fatvol_st16(b + 22, (uint16_t)fat_sectors);
    }
    b[ext] = 0x80;
    b[ext + 2] = 0x29;
    fatvol_st32(b + ext + 3, fatvol_serial(m));
    memcpy(b + ext + 7, "NO NAME    ", 11);
    memcpy(b + ext + 18, type == FatVolTypeFat12 ? "FAT12   " : type == FatVolTypeFat16 ? "FAT16   " : "FAT32   ", 8);
    b[ext + 26] = 0xF4; // boot code: halt
    b[ext + 27] = 0xEB;
    b[ext + 28] = 0xFD;
    fatvol_st16(b + 510, 0xAA55);
    // The backup boot sector goes first and sector 0 is written last, so the volume becomes
    // recognisable only once everything else is in place.
    if(type == FatVolTypeFat32) {
        r = fatvol_maker_write(m, 6, b);
        if(r != FatVolOk) return r;
    }
    return fatvol_maker_write(m, 0, b);
}

// ---- exFAT ----

static FatVolResult fatvol_mkfs_exfat(FatVolMaker* m) {
    uint32_t n = m->sectors;
    if(n < 2048) return FatVolMkfsAborted;
    // Cluster size follows the sector count. With n = 1000000, spc is 64, the FAT starts at 64,
    // its first estimate is 15624 clusters in 123 sectors, the heap starts at 192 and the final
    // count is 15622 clusters.
    uint32_t spc = n <= 524288u ? 8 : n <= 67108864u ? 64 : 256;
    uint32_t shift = 0;
    while((1u << shift) < spc) shift++;
    uint32_t fat_offset = (24 + spc - 1) / spc * spc;
    uint32_t clusters = (n - fat_offset) / spc;
    uint32_t fat_length = ((clusters + 2) * 4 + FATVOL_SS - 1) / FATVOL_SS;
    uint32_t heap = (fat_offset + fat_length + spc - 1) / spc * spc;
    // The heap must hold at least four clusters.
    if(heap + 4 * spc > n) return FatVolMkfsAborted;
    clusters = (n - heap) / spc;
    uint32_t cb = spc * FATVOL_SS;
    uint32_t bitmap_bytes = (clusters + 7) / 8;
    uint32_t bitmap_clusters = (bitmap_bytes + cb - 1) / cb;
    size_t upcase_bytes = fatvol_upcase_table(nullptr, 0);
    uint32_t upcase_clusters = (uint32_t)((upcase_bytes + cb - 1) / cb);
    // Clusters are laid out in order: the bitmap from cluster 2, the up-case table after it, then
    // the one-cluster root; `used` counts all three.
    uint32_t upcase_first = 2 + bitmap_clusters;
    uint32_t root = upcase_first + upcase_clusters;
    uint32_t used = bitmap_clusters + upcase_clusters + 1;
    if(used >= clusters) return FatVolMkfsAborted;
    uint8_t* b = m->work;
    FatVolResult r = FatVolOk;
    // The FAT: the two heads and the chains of the bitmap, the up-case table and the root.
    for(uint32_t s = 0; s < fat_length; s++) {
        memset(b, 0, FATVOL_SS);
        for(uint32_t k = 0; k < FATVOL_SS / 4; k++) {
            uint32_t entry = s * (FATVOL_SS / 4) + k;
            uint32_t value = 0;
            // The bitmap and up-case chains each link every cluster to the next and end with an
            // end mark at their last cluster. Every entry past the root is 0, which leaves those
            // clusters free.
            if(entry == 0) value = 0xFFFFFFF8;
            else if(entry == 1) value = 0xFFFFFFFF;
            else if(entry < 2 + bitmap_clusters) value = entry + 1 == 2 + bitmap_clusters ? 0xFFFFFFFF : entry + 1;
            else if(entry < root) value = entry + 1 == root ? 0xFFFFFFFF : entry + 1;
            else if(entry == root) value = 0xFFFFFFFF;
            fatvol_st32(b + k * 4, value);
        }
        r = fatvol_maker_write(m, fat_offset + s, b);
        if(r != FatVolOk) return r;
    }
    // The allocation bitmap.
    uint32_t bitmap_sector = heap;
    for(uint32_t s = 0; s < bitmap_clusters * spc; s++) {
        memset(b, 0, FATVOL_SS);
        // Bit k of the bitmap stands for cluster k + 2, so the first `used` bits mark the bitmap,
        // table and root clusters taken. The modulo turns the bitmap-wide byte index into one
        // inside this sector.
        for(uint32_t bit = s * FATVOL_SS * 8; bit < used && bit < (s + 1) * FATVOL_SS * 8; bit++)
            b[(bit / 8) % FATVOL_SS] |= (uint8_t)(1u << (bit % 8));
        r = fatvol_maker_write(m, bitmap_sector + s, b);
        if(r != FatVolOk) return r;
    }
    // The up-case table.
    uint8_t* table = (uint8_t*)malloc(upcase_bytes);
    fatvol_upcase_table(table, upcase_bytes);
    uint32_t table_sum = fatvol_exfat_table_checksum(0, table, upcase_bytes);
    // Cluster c starts at heap + (c - 2) * spc sectors.
    uint32_t upcase_sector = heap + (upcase_first - 2) * spc;
    for(uint32_t s = 0; s < upcase_clusters * spc && r == FatVolOk; s++) {
        memset(b, 0, FATVOL_SS);
        size_t at = (size_t)s * FATVOL_SS;
        // The last sector gets only the table's remaining bytes; the rest stays zero, as do any
        // further sectors of the last cluster.
        if(at < upcase_bytes) memcpy(b, table + at, upcase_bytes - at < FATVOL_SS ? upcase_bytes - at : FATVOL_SS);
        r = fatvol_maker_write(m, upcase_sector + s, b);
    }
    free(table);
    if(r != FatVolOk) return r;
    // The root directory: label (empty), bitmap and up-case table entries.
    uint32_t root_sector = heap + (root - 2) * spc;
    r = fatvol_maker_zero(m, root_sector, spc);
    if(r != FatVolOk) return r;
    memset(b, 0, FATVOL_SS);
    b[0] = 0x83;
    b[32] = 0x81;
    // Within each 32-byte entry, offset 20 holds the first cluster and offset 24 the length in
    // bytes.
    fatvol_st32(b + 32 + 20, 2);
    fatvol_st64(b + 32 + 24, bitmap_bytes);
    b[64] = 0x82;
    // The table's checksum goes into its entry, computed over exactly `upcase_bytes` bytes.
    fatvol_st32(b + 64 + 4, table_sum);
    fatvol_st32(b + 64 + 20, upcase_first);
    fatvol_st64(b + 64 + 24, upcase_bytes);
    r = fatvol_maker_write(m, root_sector, b);
    if(r != FatVolOk) return r;
    // Boot regions, main and backup, written last so that a cut format is no volume.
    uint32_t sum = 0;
    // Sector 0 is the boot sector, sectors 1 to 8 carry only the 0xAA55 signature, 9 and 10 stay
    // zero, and 11 repeats the checksum of sectors 0 to 10 in every 32-bit word. Since the sum
    // builds up in order, sector 11 must come last.
    for(uint32_t s = 0; s < 12; s++) {
        memset(b, 0, FATVOL_SS);
        if(s == 0) {
            b[0] = 0xEB;
            b[1] = 0x76;
            b[2] = 0x90;
            memcpy(b + 3, "EXFAT   ", 8);
            fatvol_st64(b + 64, m->base);
            fatvol_st64(b + 72, n);
            fatvol_st32(b + 80, fat_offset);
            fatvol_st32(b + 84, fat_length);
            fatvol_st32(b + 88, heap);
            fatvol_st32(b + 92, clusters);
            fatvol_st32(b + 96, root);
            fatvol_st32(b + 100, fatvol_serial(m));
            fatvol_st16(b + 104, 0x0100);
            b[108] = 9;
            b[109] = (uint8_t)shift;
            b[110] = 1;
            b[111] = 0x80;
            // Percent of clusters in use, rounded down: 3 used of 15622 gives 0.
            b[112] = (uint8_t)((uint64_t)used * 100 / clusters);
            memset(b + 120, 0xF4, 390);
            fatvol_st16(b + 510, 0xAA55);
            for(uint32_t i = 0; i < FATVOL_SS; i++) {
                // The exFAT boot checksum leaves out bytes 106, 107 and 112 of the boot sector.
                if(i == 106 || i == 107 || i == 112) continue;
                sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b[i];
            }
        } else if(s < 11) {
            if(s <= 8) fatvol_st32(b + 508, 0xAA550000u);
            sum = fatvol_exfat_table_checksum(sum, b, FATVOL_SS);
        } else {
            for(uint32_t k = 0; k < FATVOL_SS / 4; k++) fatvol_st32(b + k * 4, sum);
        }
        r = fatvol_maker_write(m, 12 + s, b);
        // Each sector goes to the backup region at 12 + s before the main region at s.
        if(r == FatVolOk) r = fatvol_maker_write(m, s, b);
        if(r != FatVolOk) return r;
    }
    return FatVolOk;
}

FatVolResult fatvol_mkfs(FatVolBlockDevice* device, uint8_t partition, FatVolFormatKind kind) {
    FatVolMaker m;
    FatVolResult r = fatvol_maker_open(&m, device, partition);
    if(r == FatVolOk) {
        // Any old boot sector goes first, so that a cut format leaves no volume behind.
        r = fatvol_maker_zero(&m, 0, 1);
        if(r == FatVolOk) r = kind == FatVolFormatExfat ? fatvol_mkfs_exfat(&m) : fatvol_mkfs_fat(&m);
        // The device is synced only after a format that succeeded; on failure the result of the
        // failing step is returned.
        if(r == FatVolOk) r = fatvol_maker_result(device->api->sync(device));
    }
    free(m.work);
    return r;
}

// ---- Partition table ----

static void fatvol_chs(uint8_t* out, uint32_t lba, uint32_t heads) {
    // Converts an LBA to CHS with 63 sectors per track, packing the cylinder's top two bits into
    // the sector byte. LBA 63 with 16 heads gives head 1, sector 1, cylinder 0. Beyond cylinder
    // 1023 the fields are clamped to 1023, 254, 63.
    uint32_t cylinder = lba / (heads * 63);
    uint32_t head = (lba / 63) % heads;
    uint32_t sector = lba % 63 + 1;
    if(cylinder > 1023) {
        cylinder = 1023;
        head = 254;
        sector = 63;
    }
    out[0] = (uint8_t)head;
    out[1] = (uint8_t)(sector | ((cylinder >> 2) & 0xC0));
    out[2] = (uint8_t)cylinder;
}

// Partitions are laid out in order in whole cylinders, each size rounded down. With 2000000
// sectors, 32 heads are chosen and a cylinder is 2016 sectors. A request for 1000000 sectors then
// gets 496 cylinders, starting at sector 63 and holding 999873 sectors.
FatVolResult fatvol_fdisk(FatVolBlockDevice* device, const uint32_t* sizes, uint8_t count) {
    if(count == 0 || count > 4) return FatVolInvalidParameter;
    FatVolMaker m;
    FatVolResult r = fatvol_maker_open(&m, device, 0);
    if(r != FatVolOk) {
        free(m.work);
        return r;
    }
    uint32_t total = m.sectors;
    uint32_t heads = 255;
    static const uint32_t choices[4] = {16, 32, 64, 128};
    // Picks the fewest heads from 16 to 128 that keep the cylinder count at or under 64574, else
    // 255.
    for(uint32_t i = 0; i < 4; i++) {
        if(total / choices[i] <= 64574) {
            heads = choices[i];
            break;
        }
    }
    uint32_t cylinder = 63 * heads;
    uint8_t* b = m.work;
    memset(b, 0, FATVOL_SS);
    uint32_t start = 63;
    uint32_t next_cylinder = 0;
    // A zero size, a full device or a request smaller than one cylinder ends the table. Entries
    // not filled stay zero, because the whole sector was cleared and any old table is overwritten.
    for(uint32_t i = 0; i < count && sizes[i] != 0; i++) {
        uint32_t begin = next_cylinder * cylinder;
        if(begin >= total) break;
        uint32_t room_cylinders = (total - begin) / cylinder;
        uint32_t cylinders = sizes[i] / cylinder;
        if(cylinders > room_cylinders) cylinders = room_cylinders;
        if(cylinders == 0) break;
        // The first partition begins after the first track, yet still ends on a cylinder boundary,
        // so it is 63 sectors shorter than its cylinders.
        uint32_t first = i == 0 ? start : begin;
        uint32_t end = begin + cylinders * cylinder; // exclusive
        uint8_t* e = b + 446 + 16 * i;
        e[0] = 0x00;
        fatvol_chs(e + 1, first, heads);
        // Each entry is written with status 0x00 and type 0x07.
        e[4] = 0x07;
        fatvol_chs(e + 5, end - 1, heads);
        fatvol_st32(e + 8, first);
        fatvol_st32(e + 12, end - first);
        next_cylinder += cylinders;
    }
    fatvol_st16(b + 510, 0xAA55);
    r = fatvol_maker_result(device->api->write(device, b, 0, 1));
    if(r == FatVolOk) r = fatvol_maker_result(device->api->sync(device));
    free(m.work);
    return r;
}
