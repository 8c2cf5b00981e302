#pragma once
// fatvol internals shared by its sources.
#include <string.h>

#include "fatvol/fatvol.h"

#define FATVOL_SS FATVOL_SECTOR_SIZE
#define FATVOL_ENTRY 32u
#define FATVOL_NAME_UNITS 255u
#define FATVOL_SET_MAX 19u // exFAT: file + stream + 17 name entries
#define FATVOL_EXFAT_DIR_ENTRIES 0x800000u // 256 MiB, the largest exFAT directory
#define FATVOL_FAT_DIR_ENTRIES 0x10000u // the largest FAT directory

// The fixed time of everything written: 2024-02-23 00:00:00.
#define FATVOL_FAT_DATE 0x5857u
#define FATVOL_FAT_TIME 0x0000u
#define FATVOL_EXFAT_STAMP 0x58570000u

static inline uint16_t fatvol_ld16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}
static inline uint32_t fatvol_ld32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint64_t fatvol_ld64(const uint8_t* p) {
    return (uint64_t)fatvol_ld32(p) | ((uint64_t)fatvol_ld32(p + 4) << 32);
}
static inline void fatvol_st16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void fatvol_st32(uint8_t* p, uint32_t v) {
    fatvol_st16(p, (uint16_t)v);
    fatvol_st16(p + 2, (uint16_t)(v >> 16));
}
static inline void fatvol_st64(uint8_t* p, uint64_t v) {
    fatvol_st32(p, (uint32_t)v);
    fatvol_st32(p + 4, (uint32_t)(v >> 32));
}

// A chain of clusters: a file's data or a directory. `first` 0 is an empty chain; on
// FAT12/16 the root directory is the fixed region (`fixed_root`).
typedef struct {
    uint32_t first;
    bool contiguous; // exFAT NoFatChain: clusters first, first + 1, ... for `size` bytes
    bool fixed_root;
    uint64_t size; // exFAT files and directories, FAT files; 0 for FAT directories
} FatVolChain;

// Where an object's entry (set) lives: the directory and the index of its first
// 32-byte entry; `count` entries long (FAT: the long-name entries and the short one).
typedef struct {
    FatVolChain dir;
    uint32_t index;
    uint8_t count;
} FatVolEntryRef;

// An object found by name.
typedef struct {
    FatVolEntryRef ref;
    FatVolChain chain;
    uint8_t attributes;
    bool is_root;
    // exFAT: the file's data is valid only up to `valid`; beyond it reads as zeros.
    bool partly_valid;
    uint64_t valid;
} FatVolObject;

struct FatVolVolume {
    FatVolBlockDevice* device;
    FatVolType type;
    uint32_t base; // first sector of the volume on the device
    uint32_t sectors; // sectors of the volume
    uint32_t fat_start; // volume-relative
    uint32_t fat_sectors; // of one FAT
    uint8_t fat_count;
    uint32_t root_start; // FAT12/16 fixed root region
    uint32_t root_entries;
    uint32_t root_cluster; // FAT32 / exFAT
    uint32_t data_start;
    uint32_t clusters; // data clusters; valid numbers are 2 .. clusters + 1
    uint8_t cluster_shift; // sectors per cluster as a power of two
    uint32_t fsinfo_sector; // FAT32, 0 if none
    uint32_t bitmap_cluster; // exFAT
    uint64_t bitmap_size;
    uint32_t free_count; // valid when free_known
    bool free_known;
    bool free_changed;
    bool free_from_fsinfo; // the count is the FAT32 FSInfo's, not counted here
    // The dirty flag in the boot sector (exFAT VolumeDirty, the FAT12/16/32 dirty bit
    // of the boot sector's reserved byte): byte offset (0: the volume has none) and bit.
    uint16_t flag_offset;
    uint8_t flag_mask;
    bool dirty_on_disk; // the flag is set on the card
    bool dirty_at_mount; // it was set when mounted: only fsck may clear it
    uint32_t writers; // files open for writing
    uint32_t next_hint; // next-fit start
    uint8_t window[FATVOL_SS];
    uint32_t window_sector; // volume-relative; UINT32_MAX when empty
    bool window_dirty;
    // exFAT: the allocation bitmap's own window, so that claiming a cluster (a bitmap
    // bit, then FAT entries) does not trade one sector for the other on every cluster.
    // A sector is in at most one of the two windows; the bitmap's goes to the card
    // first whenever the window is written.
    uint8_t bitmap_window[FATVOL_SS];
    uint32_t bitmap_window_sector; // volume-relative; UINT32_MAX when empty
    bool bitmap_window_dirty;
    bool mounted;
    uint32_t mount_id; // changes with every mount; handles remember theirs
    uint16_t name[FATVOL_NAME_UNITS + 1]; // the name looked up or created
    uint16_t name_length;
    uint16_t entry_name[FATVOL_NAME_UNITS + 1]; // the name of the entry last read
    uint16_t entry_name_length;
    // The last cluster found walking a directory chain, to keep listings linear.
    uint32_t walk_first;
    uint32_t walk_ordinal;
    uint32_t walk_cluster;
    uint8_t set[FATVOL_SET_MAX * FATVOL_ENTRY]; // scratch for an exFAT entry set
    // exFAT: the volume's up-case table when it differs from the built-in one, as its
    // non-identity mappings (character << 16 | upper case), sorted; heap, or null.
    uint32_t* upcase;
    uint32_t upcase_count;
    FatVolUpcaseSource upcase_source;
};

struct FatVolFile {
    FatVolVolume* volume;
    uint32_t mount_id;
    FatVolObject object;
    uint8_t mode;
    bool open;
    bool entry_dirty;
    uint64_t position;
    uint32_t cluster; // cluster holding `position`'s cluster ordinal `cluster_ordinal`, 0 = none
    uint32_t cluster_ordinal;
    uint8_t buffer[FATVOL_SS];
    uint32_t buffer_sector; // volume-relative; UINT32_MAX when empty
    bool buffer_dirty;
};

struct FatVolDir {
    FatVolVolume* volume;
    uint32_t mount_id;
    FatVolObject object;
    uint32_t index;
    bool open;
};

// ---- Sectors and the window (fatvol_volume.cpp) ----
FatVolResult fatvol_disk_read(FatVolVolume* v, uint32_t sector, uint8_t* buffer, uint32_t count);
FatVolResult fatvol_disk_write(FatVolVolume* v, uint32_t sector, const uint8_t* buffer, uint32_t count);
FatVolResult fatvol_window_flush(FatVolVolume* v);
FatVolResult fatvol_window_load(FatVolVolume* v, uint32_t sector);
// Brings bitmap sector `sector` into the bitmap window.
FatVolResult fatvol_bitmap_window_load(FatVolVolume* v, uint32_t sector);
// Both windows forget what they hold (nothing is written).
void fatvol_windows_drop(FatVolVolume* v);
// Window flush, FSInfo update and device sync.
FatVolResult fatvol_volume_sync(FatVolVolume* v);
uint32_t fatvol_cluster_sector(const FatVolVolume* v, uint32_t cluster);
static inline uint32_t fatvol_cluster_bytes(const FatVolVolume* v) {
    return FATVOL_SS << v->cluster_shift;
}
static inline bool fatvol_cluster_valid(const FatVolVolume* v, uint32_t cluster) {
    return cluster >= 2 && cluster < v->clusters + 2;
}

// ---- FAT, bitmap and chains (fatvol_fat.cpp) ----
#define FATVOL_EOC 0xFFFFFFFFu
FatVolResult fatvol_fat_get(FatVolVolume* v, uint32_t cluster, uint32_t* value);
FatVolResult fatvol_fat_set(FatVolVolume* v, uint32_t cluster, uint32_t value);
// The cluster after `cluster` in `chain`: FATVOL_EOC at the end; FatVolInternal for a
// value that is neither a valid cluster nor an end mark.
FatVolResult fatvol_chain_next(FatVolVolume* v, const FatVolChain* chain, uint32_t cluster, uint32_t* next);
// Whether a chain ends within `limit` clusters: FatVolInternal for a loop, a longer
// chain or a link outside the volume.
FatVolResult fatvol_chain_check(FatVolVolume* v, const FatVolChain* chain, uint32_t limit);
// The most clusters a directory of this volume can have.
uint32_t fatvol_dir_cluster_limit(const FatVolVolume* v);
// Claims a free cluster (marked end of chain) and links it after `previous` (0: none).
// FatVolDenied when the volume is full.
FatVolResult fatvol_cluster_claim(FatVolVolume* v, uint32_t previous, uint32_t* cluster);
// Releases the chain from `first` on (bounded by the volume's cluster count).
FatVolResult fatvol_chain_release(FatVolVolume* v, uint32_t first);
// Gives an exFAT contiguous chain its FAT entries (the caller clears the flag).
FatVolResult fatvol_chain_materialize(FatVolVolume* v, FatVolChain* chain);
FatVolResult fatvol_count_free(FatVolVolume* v);
FatVolResult fatvol_zero_cluster(FatVolVolume* v, uint32_t cluster);

// ---- Directories (fatvol_dir.cpp) ----
// The sector holding entry `index` of `dir` (volume-relative) and the entry's offset
// in it; FatVolNoFile past the end.
FatVolResult fatvol_dir_locate(
    FatVolVolume* v, FatVolChain* dir, uint32_t index, uint32_t* sector, uint32_t* offset);
// Loads entry `index` into the window and answers a pointer to it (null past the end).
FatVolResult fatvol_dir_entry(FatVolVolume* v, FatVolChain* dir, uint32_t index, uint8_t** entry);
// Reads the next object of `dir` from `*index` on, filling `out` and `entry_name`;
// FatVolNoFile at the end of the directory.
FatVolResult fatvol_dir_next(FatVolVolume* v, const FatVolObject* dir, uint32_t* index, FatVolObject* out);
// Finds the object named by the name scratch in `dir`.
FatVolResult fatvol_dir_find(FatVolVolume* v, const FatVolObject* dir, FatVolObject* out);
// Follows `path` from the root. `out` is the object; `parent` (if given) its directory.
// With `want_parent`, a missing last component answers FatVolNoFile with `parent` set
// and the last component in the name scratch.
FatVolResult fatvol_path_walk(FatVolVolume* v, const char* path, FatVolObject* out, FatVolObject* parent);
// Creates the entry (set) for the name in the scratch in `parent`.
FatVolResult fatvol_dir_add(
    FatVolVolume* v, FatVolObject* parent, uint8_t attributes, const FatVolChain* chain, FatVolObject* out);
// Finds room for `count` consecutive entries in `dir`, growing it if needed.
FatVolResult fatvol_dir_room(FatVolVolume* v, FatVolObject* dir, uint32_t count, uint32_t* index);
// Rewrites an object's entry with its chain, size and attributes.
FatVolResult fatvol_entry_update(FatVolVolume* v, const FatVolObject* object);
// Marks an object's entries deleted.
FatVolResult fatvol_entry_delete(FatVolVolume* v, const FatVolObject* object);
FatVolObject fatvol_root_object(const FatVolVolume* v);

// ---- Names (fatvol_name.cpp) ----
// The built-in (standard) up-case mapping, and the one of the volume: its own table
// when it carries a different one, else the built-in one.
uint16_t fatvol_upcase(uint16_t c);
uint16_t fatvol_volume_upcase(const FatVolVolume* v, uint16_t c);
// UTF-8 component [begin, end) into the volume's name scratch; FatVolInvalidName for
// characters FAT cannot store, a trailing dot or space, or a length over 255.
FatVolResult fatvol_name_from_utf8(FatVolVolume* v, const char* begin, const char* end);
// Name units into UTF-8 (always terminated, cut at `size`).
void fatvol_name_to_utf8(const uint16_t* name, uint32_t length, char* out, size_t size);
bool fatvol_name_equal(
    const FatVolVolume* v, const uint16_t* a, uint32_t a_length, const uint16_t* b, uint32_t b_length);
uint16_t fatvol_exfat_name_hash(const FatVolVolume* v, const uint16_t* name, uint32_t length);
uint16_t fatvol_exfat_set_checksum(const uint8_t* set, uint32_t count);
uint32_t fatvol_exfat_table_checksum(uint32_t sum, const uint8_t* data, size_t size);
uint8_t fatvol_sfn_checksum(const uint8_t* sfn);
// The short form of the name in the scratch: true when the name is a valid short
// name by itself (`case_bits` the lower-case flags); false when it needs long-name
// entries (`sfn` then holds the basis, without a numeric tail).
bool fatvol_sfn_make(const uint16_t* name, uint32_t length, uint8_t* sfn, uint8_t* case_bits);
// Puts "~n" (n >= 1) into the basis.
void fatvol_sfn_tail(uint8_t* sfn, uint32_t n, const uint16_t* name, uint32_t length);
// Upcase table of the exFAT volumes this library makes (compressed form).
size_t fatvol_upcase_table(uint8_t* out, size_t size); // out may be null to measure

// Loads the up-case table of the exFAT volume being mounted (the entry's checksum,
// first cluster and length). Device errors are results; a damaged table is not, it
// leaves the built-in table in use and the source FatVolUpcaseDamaged.
FatVolResult fatvol_upcase_load(FatVolVolume* v, uint32_t checksum, uint32_t first, uint64_t length);
void fatvol_upcase_drop(FatVolVolume* v);

FatVolResult fatvol_object_is_dir_empty(FatVolVolume* v, const FatVolObject* dir, bool* empty);
