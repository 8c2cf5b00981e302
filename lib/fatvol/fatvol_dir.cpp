// Directories: locating entries, reading FAT and exFAT entries, finding names,
// walking paths.
#include "fatvol/fatvol_i.h"

// The root has no entry of its own: on FAT12/16 it is the fixed area that fatvol_dir_locate
// addresses from root_start and bounds by root_entries; on FAT32 and exFAT it is a chain from
// root_cluster. Its size stays 0, so exFAT lookups in it are not bounded by a size.
FatVolObject fatvol_root_object(const FatVolVolume* v) {
    FatVolObject root = {};
    root.is_root = true;
    root.attributes = FATVOL_ATTR_DIRECTORY;
    if(v->type == FatVolTypeFat12 || v->type == FatVolTypeFat16) {
        root.chain.fixed_root = true;
    } else {
        root.chain.first = v->root_cluster;
    }
    return root;
}

// The most clusters a directory chain may span: the kind's entry maximum divided by the entries
// one cluster holds. When one cluster holds more entries than the maximum, the division gives 0,
// so one cluster is allowed.
uint32_t fatvol_dir_cluster_limit(const FatVolVolume* v) {
    uint32_t entries = v->type == FatVolTypeExfat ? FATVOL_EXFAT_DIR_ENTRIES : FATVOL_FAT_DIR_ENTRIES;
    uint32_t limit = entries / (fatvol_cluster_bytes(v) / FATVOL_ENTRY);
    return limit == 0 ? 1 : limit;
}

// The cluster of ordinal `ordinal` in `dir`, FATVOL_EOC past its end.
static FatVolResult fatvol_dir_cluster(FatVolVolume* v, const FatVolChain* dir, uint32_t ordinal, uint32_t* out) {
    uint32_t c = dir->first;
    uint32_t o = 0;
    if(!fatvol_cluster_valid(v, c)) return FatVolInternal;
    // Resumes from the cached position when it belongs to the same chain and does not lie past the
    // wanted ordinal. A walk_cluster of 0 means nothing is cached. This lets a scan through
    // increasing indexes take one FAT step per cluster instead of walking from the first cluster
    // each time.
    if(v->walk_first == dir->first && v->walk_ordinal <= ordinal && v->walk_cluster) {
        c = v->walk_cluster;
        o = v->walk_ordinal;
    }
    // No directory is longer than its kind allows: a chain that goes on (a loop on a
    // damaged volume) is an inconsistency, found within that many clusters.
    uint32_t limit = fatvol_dir_cluster_limit(v);
    while(o < ordinal) {
        // Bounds the walk by the volume's cluster count, so a wild link cannot make it run
        // forever.
        if(o > v->clusters) return FatVolInternal;
        uint32_t next;
        FatVolResult r = fatvol_chain_next(v, dir, c, &next);
        if(r != FatVolOk) return r;
        // The chain ends before the wanted ordinal. The cache keeps its earlier position.
        if(next == FATVOL_EOC) {
            *out = FATVOL_EOC;
            return FatVolOk;
        }
        // o + 1 is the ordinal of the cluster about to be entered; reaching the limit means the
        // chain is longer than any directory may be.
        if(o + 1 >= limit) return FatVolInternal;
        c = next;
        o++;
    }
    v->walk_first = dir->first;
    v->walk_ordinal = o;
    v->walk_cluster = c;
    *out = c;
    return FatVolOk;
}

// Turns an entry index into a sector and a byte offset within it. For example, with 32-byte
// entries, index 20 is byte 640: offset 128 in the directory's second sector.
FatVolResult fatvol_dir_locate(FatVolVolume* v, FatVolChain* dir, uint32_t index, uint32_t* sector, uint32_t* offset) {
    uint64_t byte = (uint64_t)index * FATVOL_ENTRY;
    *offset = (uint32_t)(byte % FATVOL_SS);
    if(dir->fixed_root) {
        if(index >= v->root_entries) return FatVolNoFile;
        *sector = v->root_start + (uint32_t)(byte / FATVOL_SS);
        return FatVolOk;
    }
    // An exFAT directory with a recorded size ends there, even when its chain goes on. A size of 0
    // (the root) sets no bound.
    if(v->type == FatVolTypeExfat && dir->size && byte >= dir->size) return FatVolNoFile;
    uint32_t cb = fatvol_cluster_bytes(v);
    uint32_t cluster;
    FatVolResult r = fatvol_dir_cluster(v, dir, (uint32_t)(byte / cb), &cluster);
    if(r != FatVolOk) return r;
    if(cluster == FATVOL_EOC) return FatVolNoFile;
    *sector = fatvol_cluster_sector(v, cluster) + (uint32_t)((byte % cb) / FATVOL_SS);
    return FatVolOk;
}

FatVolResult fatvol_dir_entry(FatVolVolume* v, FatVolChain* dir, uint32_t index, uint8_t** entry) {
    uint32_t sector, offset;
    *entry = nullptr;
    FatVolResult r = fatvol_dir_locate(v, dir, index, &sector, &offset);
    // The end of the directory becomes FatVolOk with a null entry, which callers read as the end.
    // Otherwise the pointer lies inside the volume's window and holds only until the window loads
    // another sector.
    if(r == FatVolNoFile) return FatVolOk;
    if(r != FatVolOk) return r;
    r = fatvol_window_load(v, sector);
    if(r != FatVolOk) return r;
    *entry = v->window + offset;
    return FatVolOk;
}

// Byte positions of the 13 UTF-16 units inside one long-name entry.
static const uint8_t fatvol_lfn_offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Builds the 8.3 name into entry_name, one unit per byte. Both parts stop at the first space, a
// leading 0x05 stands for 0xE5, and flag bits 0x08 and 0x10 lower-case the base and the extension.
// For example, "README  TXT" gives "README.TXT".
static void fatvol_sfn_name(FatVolVolume* v, const uint8_t* e) {
    uint32_t n = 0;
    uint8_t flags = e[12];
    for(int i = 0; i < 8 && e[i] != ' '; i++) {
        uint8_t c = (i == 0 && e[0] == 0x05) ? 0xE5 : e[i];
        if((flags & 0x08) && c >= 'A' && c <= 'Z') c = (uint8_t)(c + 0x20);
        v->entry_name[n++] = c;
    }
    if(e[8] != ' ') {
        v->entry_name[n++] = '.';
        for(int i = 8; i < 11 && e[i] != ' '; i++) {
            uint8_t c = e[i];
            if((flags & 0x10) && c >= 'A' && c <= 'Z') c = (uint8_t)(c + 0x20);
            v->entry_name[n++] = c;
        }
    }
    v->entry_name_length = (uint16_t)n;
}

// Long-name entries are gathered from the one flagged 0x40 (highest ordinal) down to ordinal 1.
// Each must carry the next lower ordinal and the same checksum. 0xFF then means the set is
// complete and must be followed by its short entry.
static FatVolResult fatvol_dir_next_fat(FatVolVolume* v, const FatVolObject* dir, uint32_t* index, FatVolObject* out) {
    FatVolChain chain = dir->chain;
    uint32_t lfn_start = 0;
    uint8_t lfn_count = 0; // entries of the long name being collected
    uint8_t lfn_expected = 0; // ordinal of the next long-name entry, 0 = none pending
    uint8_t lfn_sum = 0;
    for(uint32_t i = *index;; i++) {
        if(i >= FATVOL_FAT_DIR_ENTRIES) return FatVolNoFile;
        uint8_t* e;
        FatVolResult r = fatvol_dir_entry(v, &chain, i, &e);
        if(r != FatVolOk) return r;
        // At the end marker the index stays on it, so a further call answers FatVolNoFile again.
        if(e == nullptr || e[0] == 0) {
            *index = i;
            return FatVolNoFile;
        }
        uint8_t attr = e[11];
        if(e[0] == 0xE5) {
            lfn_expected = 0;
            continue;
        }
        if((attr & 0x3F) == 0x0F) {
            uint8_t ord = e[0] & 0x3F;
            if(e[0] & 0x40) {
                // More than 20 entries would exceed the 255-unit name limit (20 × 13 = 260).
                if(ord == 0 || ord > 20) {
                    lfn_expected = 0;
                    continue;
                }
                lfn_start = i;
                lfn_count = ord;
                lfn_sum = e[13];
                for(uint32_t k = 0; k <= FATVOL_NAME_UNITS; k++) v->entry_name[k] = 0;
            } else if(lfn_expected == 0 || ord != lfn_expected || e[13] != lfn_sum) {
                lfn_expected = 0;
                continue;
            }
            for(uint32_t k = 0; k < 13; k++) {
                // Ordinal n holds units (n − 1) × 13 onward; for example, ordinal 2, unit 0 goes
                // to position 13.
                uint32_t at = (ord - 1) * 13u + k;
                uint16_t c = fatvol_ld16(e + fatvol_lfn_offsets[k]);
                if(at < FATVOL_NAME_UNITS) v->entry_name[at] = c;
            }
            lfn_expected = (uint8_t)(ord - 1);
            if(lfn_expected == 0) lfn_expected = 0xFF; // complete: the short entry follows
            continue;
        }
        // The long name counts only when it is complete and its checksum matches this short entry;
        // otherwise the short name is used.
        bool long_ok = lfn_expected == 0xFF && fatvol_sfn_checksum(e) == lfn_sum;
        lfn_expected = 0;
        if(attr & 0x08) continue; // the volume label
        if(e[0] == '.') continue; // "." and ".."
        if(long_ok) {
            uint32_t n = 0;
            // The name runs up to its first 0 unit within ordinals × 13 units. For example, an
            // 18-unit name in two entries has its terminator at position 18.
            uint32_t limit = lfn_count * 13u < FATVOL_NAME_UNITS ? lfn_count * 13u : FATVOL_NAME_UNITS;
            while(n < limit && v->entry_name[n] != 0) n++;
            v->entry_name_length = (uint16_t)n;
            if(n == 0) long_ok = false;
        }
        if(!long_ok) fatvol_sfn_name(v, e);
        *out = {};
        out->attributes = attr;
        out->chain.first = fatvol_ld16(e + 26);
        // On FAT32 the high 16 bits of the first cluster sit at offset 20.
        if(v->type == FatVolTypeFat32) out->chain.first |= (uint32_t)fatvol_ld16(e + 20) << 16;
        out->chain.size = (attr & FATVOL_ATTR_DIRECTORY) ? 0 : fatvol_ld32(e + 28);
        out->ref.dir = dir->chain;
        // The reference spans from the first long-name entry through the short entry, or covers
        // the short entry alone.
        out->ref.index = long_ok ? lfn_start : i;
        out->ref.count = (uint8_t)(long_ok ? i - lfn_start + 1 : 1);
        *index = i + 1;
        return FatVolOk;
    }
}

// An exFAT set is a file entry (0x85) giving its secondary count, then a stream entry (0xC0), then
// name entries (0xC1) of 15 units each. The whole set is copied into v->set and checked against
// the checksum at offset 2 before any field is read.
static FatVolResult fatvol_dir_next_exfat(
    FatVolVolume* v, const FatVolObject* dir, uint32_t* index, FatVolObject* out) {
    FatVolChain chain = dir->chain;
    for(uint32_t i = *index;; i++) {
        if(i >= FATVOL_EXFAT_DIR_ENTRIES) return FatVolNoFile;
        uint8_t* e;
        FatVolResult r = fatvol_dir_entry(v, &chain, i, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr || e[0] == 0) {
            *index = i;
            return FatVolNoFile;
        }
        if(e[0] != 0x85) continue;
        uint32_t count = e[1] + 1u;
        // Fewer than 3 entries leave no room for both the stream entry and a name entry.
        if(count < 3 || count > FATVOL_SET_MAX) continue;
        bool whole = true;
        for(uint32_t k = 0; k < count && whole; k++) {
            uint8_t* s;
            r = fatvol_dir_entry(v, &chain, i + k, &s);
            if(r != FatVolOk) return r;
            // A set that runs past the directory's end is skipped; the scan goes on from the next
            // entry.
            if(s == nullptr) whole = false;
            else memcpy(v->set + k * FATVOL_ENTRY, s, FATVOL_ENTRY);
        }
        if(!whole) continue;
        const uint8_t* set = v->set;
        if(fatvol_exfat_set_checksum(set, count) != fatvol_ld16(set + 2)) continue;
        const uint8_t* stream = set + FATVOL_ENTRY;
        if(stream[0] != 0xC0) continue;
        uint32_t length = stream[3];
        // length units need ceil(length / 15) name entries. For example, a 16-unit name needs 2
        // name entries, so the count must be at least 4.
        if(length == 0 || (length + 14) / 15 > count - 2) continue;
        bool names_ok = true;
        for(uint32_t k = 0; k < length; k++) {
            const uint8_t* ne = set + (2 + k / 15) * FATVOL_ENTRY;
            if(ne[0] != 0xC1) {
                names_ok = false;
                break;
            }
            v->entry_name[k] = fatvol_ld16(ne + 2 + (k % 15) * 2);
        }
        if(!names_ok) continue;
        v->entry_name_length = (uint16_t)length;
        *out = {};
        out->attributes = (uint8_t)fatvol_ld16(set + 4);
        out->chain.first = fatvol_ld32(stream + 20);
        out->chain.size = fatvol_ld64(stream + 24);
        out->chain.contiguous = (stream[1] & 0x02) != 0;
        // A first cluster of 0 means no data, whatever size is recorded.
        if(out->chain.first == 0) out->chain.size = 0;
        uint64_t valid = fatvol_ld64(stream + 8);
        // A valid data length below the size is kept, so the part past it can be treated as
        // unwritten.
        if(valid < out->chain.size) {
            out->partly_valid = true;
            out->valid = valid;
        }
        out->ref.dir = dir->chain;
        out->ref.index = i;
        out->ref.count = (uint8_t)count;
        *index = i + count;
        return FatVolOk;
    }
}

// Whether the name just read (v->entry_name) can stand as one component of a path: a
// damaged or crafted card can hold "." or "..", a '/' or a NUL in a name, which would
// lead whoever walks or copies the folder elsewhere.
static bool fatvol_entry_name_usable(const FatVolVolume* v) {
    const uint16_t* name = v->entry_name;
    const uint32_t n = v->entry_name_length;
    // Rejects an empty name, ".", "..", and any name containing a NUL or a '/'.
    if(n == 0 || (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) return false;
    for(uint32_t k = 0; k < n; k++) {
        if(name[k] == 0 || name[k] == '/') return false;
    }
    return true;
}

FatVolResult fatvol_dir_next(FatVolVolume* v, const FatVolObject* dir, uint32_t* index, FatVolObject* out) {
    // A scan from the start first makes sure the directory's chain ends: a loop would
    // otherwise list the same entries again and again.
    if(*index == 0) {
        FatVolResult r = fatvol_chain_check(v, &dir->chain, fatvol_dir_cluster_limit(v));
        if(r != FatVolOk) return r;
    }
    for(;;) {
        FatVolResult r = v->type == FatVolTypeExfat ? fatvol_dir_next_exfat(v, dir, index, out)
                                                    : fatvol_dir_next_fat(v, dir, index, out);
        // Unusable names are skipped by reading on.
        if(r != FatVolOk || fatvol_entry_name_usable(v)) return r;
    }
}

FatVolResult fatvol_dir_find(FatVolVolume* v, const FatVolObject* dir, FatVolObject* out) {
    uint32_t index = 0;
    for(;;) {
        FatVolResult r = fatvol_dir_next(v, dir, &index, out);
        if(r != FatVolOk) return r;
        // The target name is the one the caller left in v->name; the first matching entry wins.
        if(fatvol_name_equal(v, v->entry_name, v->entry_name_length, v->name, v->name_length)) return FatVolOk;
    }
}

// Leading, repeated and trailing slashes are skipped, so "/a//b/" walks a and then b. An empty
// path gives the root as both object and parent. Otherwise parent ends as the directory searched
// for the last component.
FatVolResult fatvol_path_walk(FatVolVolume* v, const char* path, FatVolObject* out, FatVolObject* parent) {
    FatVolObject object = fatvol_root_object(v);
    const char* p = path;
    while(*p == '/') p++;
    if(*p == 0) {
        *out = object;
        if(parent) *parent = object;
        return FatVolOk;
    }
    for(;;) {
        const char* q = p;
        while(*q && *q != '/') q++;
        FatVolResult r = fatvol_name_from_utf8(v, p, q);
        if(r != FatVolOk) return r;
        while(*q == '/') q++;
        bool last = *q == 0;
        // Walking on below a file answers FatVolNoPath.
        if(!(object.attributes & FATVOL_ATTR_DIRECTORY)) return FatVolNoPath;
        if(parent) *parent = object;
        FatVolObject child;
        r = fatvol_dir_find(v, &object, &child);
        // A missing last component is FatVolNoFile; a missing intermediate one is FatVolNoPath.
        if(r == FatVolNoFile) return last ? FatVolNoFile : FatVolNoPath;
        if(r != FatVolOk) return r;
        object = child;
        if(last) {
            *out = object;
            return FatVolOk;
        }
        p = q;
    }
}

// A directory counts as empty when the first read finds nothing ("." and ".." are never listed).
// Any other error is passed on with empty set to false.
FatVolResult fatvol_object_is_dir_empty(FatVolVolume* v, const FatVolObject* dir, bool* empty) {
    uint32_t index = 0;
    FatVolObject child;
    FatVolResult r = fatvol_dir_next(v, dir, &index, &child);
    if(r == FatVolNoFile) {
        *empty = true;
        return FatVolOk;
    }
    *empty = false;
    return r;
}
