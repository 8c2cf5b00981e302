#pragma once
// fatvol: FAT12, FAT16, FAT32 and exFAT volumes on a 512-byte-sector block device.
//
// What it offers: mounting a volume (a whole device or one of the four MBR
// partitions), files (open modes, read, write, seek with extension, truncate, sync),
// directory listings, stat, remove, rename, mkdir, the volume label, the free-cluster
// count, making a file system and writing a partition table. Names are UTF-8 on the
// interface; lookups ignore letter case by the standard exFAT up-case table (every
// cased script of the Basic Multilingual Plane it covers), or on an exFAT volume
// that carries a different table, by that one. Everything it writes carries the
// fixed time 2024-02-23 00:00:00.
//
// Memory: every object comes from the heap (malloc/calloc, the device heap on the
// device). A volume holds one 512-byte sector window for its metadata (boot sector,
// FAT, directories; on FAT12/16/32 also the rest), a second one for the exFAT
// allocation bitmap, and a small name buffer; a file holds one 512-byte data buffer.
// No other buffers exist; nothing is cached across operations except the windows'
// sectors. Two exceptions, both from the heap: an exFAT volume
// whose up-case table is not the standard one keeps that table's mappings (4 bytes
// each, at most 4096 of them) while mounted, and setting or clearing the dirty flag
// borrows a sector for the moment it takes.
//
// On-disk rules
//
// - Cluster allocation: next fit from the cluster after the last one allocated,
//   wrapping once around the volume; one cluster at a time. FAT12/16/32 and exFAT
//   files alike are kept as FAT chains (an exFAT file found contiguous without a
//   chain is given one in the FAT before it grows).
// - New clusters are claimed first (both FAT copies, and on exFAT the allocation
//   bitmap bit and the FAT entry) and linked to the end of the chain second; the
//   data goes to the cluster next; the directory entry that makes the data part of
//   the file (first cluster, size) is written last, when the file is synced or
//   closed. A directory that grows gets its new cluster zeroed before it is linked.
// - File data moves in whole sectors straight between the caller's buffer and the
//   card, one transfer for as many clusters as follow one another on the card (at
//   most 1 MiB): a write claims and links the clusters of such a run before its data
//   goes out. The claims and links stay in the windows until they are written back
//   (the bitmap's window always before the other), so data can reach the card before
//   the claims of its clusters do; a cut then leaves it in clusters no file owns.
// - Freeing runs the other way: the directory entry is changed (marked deleted, or
//   given its new size) before the clusters it owned are released in the FAT and the
//   bitmap.
// - A window is written back before a different sector is brought into it, and the
//   bitmap's window whenever the other one is written; at the end
//   of every operation that changed the volume (close, sync, truncate, remove,
//   rename, mkdir, label) both windows are written, the FAT32 FSInfo free count and
//   hint are brought up to date and the device is asked to sync.
// - Rename writes the new entry before it deletes the old one.
// - The dirty flag (exFAT VolumeDirty; on FAT12/16/32 bit 0 of the boot sector's
//   reserved byte, where the extended boot signature is present) is set and synced
//   before the first write that changes the volume, and cleared (with the exFAT
//   PercentInUse brought up to date, 0xFF when the free count is not known) after the
//   sync that ends an operation, once no file is open for writing. A volume mounted
//   with the flag set keeps it: only a check of the volume clears it. Only the main
//   boot sector carries it; the backup boot sectors are never changed.
// - FAT32 FSInfo: its free count and next-free hint are used when its three
//   signatures are valid, the volume was mounted clean and each value lies within the
//   volume (a count of 0 is confirmed by counting before the volume is called full);
//   otherwise the FAT is counted. Both are written back at the end of every operation
//   that changed them.
// - exFAT up-case table: loaded at mount and checked against its entry's checksum.
//   A table that is missing, fails the checksum, has a broken chain or is too large
//   is replaced by the built-in standard one (the volume still mounts, and
//   fatvol_upcase_source says so): the names on it were almost certainly made with
//   the standard table, and a card should not become unusable over it.
//
// What a power cut can leave behind: clusters claimed but not in any file (lost
// chains; after a cut during a write to an open file or while a file or directory
// was being created or removed), a chain longer than its file's size (a cut during
// truncate), two entries for one file (a cut during rename), a directory entry set
// whose exFAT checksum does not match or an orphaned long-name entry (a cut in the
// middle of writing an entry set that spans two sectors), and a stale FAT32 FSInfo
// count, always with the dirty flag set where the volume has one (so that count is
// not trusted). fsck repairs each of these; files that were closed (or synced and
// not written since) before the cut keep their names, sizes and contents.
//
// Damaged or hostile volumes: an exFAT boot region must match its checksum (a main
// region that does not gives way to the backup region, which is only read), boot
// sectors are checked for sizes that fit the device,
// cluster numbers are checked before use (an entry whose first cluster lies outside
// the heap is never read or written), every chain walk is bounded by the volume's
// cluster count, and a directory's chain is checked for a loop (and for more
// clusters than a directory can have) whenever it is read from the start, so a loop
// or a wild link ends in FatVolInternal. exFAT entry sets whose checksum does not
// match are skipped as if deleted.
#include <stddef.h>
#include <stdint.h>

#include "fatvol/fatvol_block.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    // Numbered as the FAT library of the original firmware numbered its results, so
    // that a raw code kept for diagnosis means the same on every build.
    FatVolOk = 0,
    FatVolDiskError = 1, // the device failed a transfer
    FatVolInternal = 2, // the volume's structures are inconsistent
    FatVolNotReady = 3, // no device, or it stopped answering
    FatVolNoFile = 4,
    FatVolNoPath = 5,
    FatVolInvalidName = 6,
    FatVolDenied = 7, // no room, a non-empty directory, a read-only object, the wrong kind
    FatVolExist = 8,
    FatVolInvalidObject = 9, // a handle that is not open, a volume that is not mounted
    FatVolWriteProtected = 10,
    FatVolNoFilesystem = 13,
    FatVolMkfsAborted = 14, // the device is too small or too large for the requested file system
    FatVolInvalidParameter = 19,
} FatVolResult;

typedef enum : uint8_t {
    FatVolTypeNone = 0,
    FatVolTypeFat12,
    FatVolTypeFat16,
    FatVolTypeFat32,
    FatVolTypeExfat,
} FatVolType;

// Attribute bits as on disk.
#define FATVOL_ATTR_READ_ONLY 0x01u
#define FATVOL_ATTR_HIDDEN 0x02u
#define FATVOL_ATTR_SYSTEM 0x04u
#define FATVOL_ATTR_DIRECTORY 0x10u
#define FATVOL_ATTR_ARCHIVE 0x20u

// Open modes: FATVOL_READ and/or FATVOL_WRITE, plus one of the creation rules
// (none means open an existing file).
#define FATVOL_READ 0x01u
#define FATVOL_WRITE 0x02u
#define FATVOL_CREATE_NEW 0x04u
#define FATVOL_CREATE_ALWAYS 0x08u
#define FATVOL_OPEN_ALWAYS 0x10u
#define FATVOL_OPEN_APPEND 0x30u // open always, positioned at the end

// A name is at most 255 UTF-16 units, each at most 3 UTF-8 bytes.
#define FATVOL_NAME_MAX 766u

typedef struct FatVolVolume FatVolVolume;
typedef struct FatVolFile FatVolFile;
typedef struct FatVolDir FatVolDir;

typedef struct {
    uint64_t size;
    uint8_t attributes;
    char name[FATVOL_NAME_MAX];
} FatVolInfo;

// ---- Volumes ----

FatVolVolume* fatvol_volume_alloc(void);
// The volume must not be mounted.
void fatvol_volume_free(FatVolVolume* volume);
// `partition` 0 is the whole device, 1 to 4 an entry of the device's MBR. Mounting a
// mounted volume forgets its earlier state without writing anything (every operation
// leaves nothing pending) and makes the handles opened on it invalid.
FatVolResult fatvol_mount(FatVolVolume* volume, FatVolBlockDevice* device, uint8_t partition);
// Writes back what is pending and forgets the device. Open handles become invalid.
FatVolResult fatvol_unmount(FatVolVolume* volume);
bool fatvol_is_mounted(const FatVolVolume* volume);
FatVolType fatvol_type(const FatVolVolume* volume);
// Clusters of the data area (FAT entries - 2) and their size in sectors.
uint32_t fatvol_cluster_count(const FatVolVolume* volume);
uint32_t fatvol_sectors_per_cluster(const FatVolVolume* volume);
// The device sector where the data area (cluster 2) begins; 0 when not mounted.
uint32_t fatvol_data_start(const FatVolVolume* volume);
FatVolResult fatvol_free_clusters(FatVolVolume* volume, uint32_t* free_clusters);
// The label as UTF-8 (empty when the volume has none), bounded by `size`.
FatVolResult fatvol_label_get(FatVolVolume* volume, char* label, size_t size);
// FAT labels are 11 upper-case characters; exFAT labels 11 UTF-16 units, case kept.
FatVolResult fatvol_label_set(FatVolVolume* volume, const char* label);

// Which up-case table an exFAT volume's names are compared and hashed with.
typedef enum : uint8_t {
    FatVolUpcaseNone = 0, // not mounted, or a FAT volume (the built-in mapping)
    FatVolUpcaseStandard, // the volume carries the standard table; the built-in copy is used
    FatVolUpcaseOwn, // the volume carries a different table, loaded from the volume
    // The volume's table is missing, fails its checksum, has a broken cluster chain or
    // is larger than the library accepts: the built-in standard table is used instead.
    FatVolUpcaseDamaged,
} FatVolUpcaseSource;
FatVolUpcaseSource fatvol_upcase_source(const FatVolVolume* volume);

// ---- Files ----

FatVolFile* fatvol_file_alloc(void);
void fatvol_file_free(FatVolFile* file);
FatVolResult fatvol_file_open(FatVolVolume* volume, FatVolFile* file, const char* path, uint8_t mode);
// Closing a file that is not open answers FatVolInvalidObject.
FatVolResult fatvol_file_close(FatVolFile* file);
FatVolResult fatvol_file_read(FatVolFile* file, void* buffer, size_t count, size_t* done);
FatVolResult fatvol_file_write(FatVolFile* file, const void* buffer, size_t count, size_t* done);
// Beyond the end: a file open for writing grows (zero-filled); a read-only file
// stops at its end.
FatVolResult fatvol_file_seek(FatVolFile* file, uint64_t position);
uint64_t fatvol_file_tell(const FatVolFile* file);
uint64_t fatvol_file_size(const FatVolFile* file);
// Cuts the file at the current position.
FatVolResult fatvol_file_truncate(FatVolFile* file);
FatVolResult fatvol_file_sync(FatVolFile* file);

// ---- Directories ----

FatVolDir* fatvol_dir_alloc(void);
void fatvol_dir_free(FatVolDir* dir);
FatVolResult fatvol_dir_open(FatVolVolume* volume, FatVolDir* dir, const char* path);
FatVolResult fatvol_dir_close(FatVolDir* dir);
// The next entry; at the end FatVolOk with an empty name. "." and ".." are not listed.
FatVolResult fatvol_dir_read(FatVolDir* dir, FatVolInfo* info);
FatVolResult fatvol_dir_rewind(FatVolDir* dir);

// ---- Names ----

// The root has no entry: stat of the root answers FatVolInvalidName.
FatVolResult fatvol_stat(FatVolVolume* volume, const char* path, FatVolInfo* info);
// A file, or an empty directory (a non-empty one: FatVolDenied).
FatVolResult fatvol_unlink(FatVolVolume* volume, const char* path);
// Moves or renames within the volume; the new name must not exist.
FatVolResult fatvol_rename(FatVolVolume* volume, const char* old_path, const char* new_path);
FatVolResult fatvol_mkdir(FatVolVolume* volume, const char* path);

// ---- Making file systems ----

typedef enum : uint8_t {
    FatVolFormatAny = 0, // FAT12, FAT16 or FAT32 by the volume's size
    FatVolFormatExfat,
} FatVolFormatKind;

// Makes an empty file system on the whole device (`partition` 0) or on one MBR
// partition. The volume gets no label.
FatVolResult fatvol_mkfs(FatVolBlockDevice* device, uint8_t partition, FatVolFormatKind kind);

// Writes an MBR for the whole device with up to four partitions of the requested
// sizes (sectors), laid out in cylinders of 63 x H sectors (H the smallest of 16, 32,
// 64, 128 for which the device's sector count divided by H is at most 64574, else
// 255): each size is
// rounded down to whole cylinders, the first partition starts at sector 63 and each
// next one at the next cylinder; all get type 0x07. A size of 0 ends the list; a
// size larger than the room left takes the room left.
FatVolResult fatvol_fdisk(FatVolBlockDevice* device, const uint32_t* sizes, uint8_t count);

#ifdef __cplusplus
}
#endif
