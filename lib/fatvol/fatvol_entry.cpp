// Writing directory entries: room for new entries, creating, updating and deleting
// FAT and exFAT entry sets.
#include "fatvol/fatvol_i.h"

// A free slot on exFAT is any entry with the in-use bit (0x80) clear. On FAT it is either a
// never-used entry (0x00) or a deleted one (0xE5).
static bool fatvol_entry_free(const FatVolVolume* v, const uint8_t* e) {
    if(v->type == FatVolTypeExfat) return (e[0] & 0x80) == 0;
    return e[0] == 0 || e[0] == 0xE5;
}

// Appends a zeroed cluster to directory `dir` (never the FAT12/16 root).
static FatVolResult fatvol_dir_grow(FatVolVolume* v, FatVolObject* dir) {
    // A fixed FAT12/16 root cannot take another cluster, so it is refused here. fatvol_dir_room
    // then passes this failure up to its caller.
    if(dir->chain.fixed_root) return FatVolDenied;
    uint32_t cb = fatvol_cluster_bytes(v);
    // The last cluster of the directory.
    uint32_t last = dir->chain.first;
    // The walk is capped at the volume's cluster count, so a chain that loops back on itself fails
    // with FatVolInternal instead of spinning forever.
    for(uint32_t steps = 0;; steps++) {
        if(steps > v->clusters) return FatVolInternal;
        uint32_t next;
        FatVolResult r = fatvol_chain_next(v, &dir->chain, last, &next);
        if(r != FatVolOk) return r;
        if(next == FATVOL_EOC) break;
        last = next;
    }
    uint64_t new_size = dir->chain.size + cb;
    // An exFAT directory may not grow past 256 MiB. A growth that would cross that size is denied.
    if(v->type == FatVolTypeExfat && new_size > 256u * 1024 * 1024) return FatVolDenied;
    if(v->type != FatVolTypeExfat) {
        // A FAT directory holds at most 65536 entries.
        uint32_t count = 0;
        for(uint32_t c = dir->chain.first; c != FATVOL_EOC; count++) {
            if(count > v->clusters) return FatVolInternal;
            FatVolResult r = fatvol_chain_next(v, &dir->chain, c, &c);
            if(r != FatVolOk) return r;
        }
        // For example, with 4096-byte clusters and 32-byte entries, 512 clusters already hold
        // 65536 entries. A 513th cluster gives 513*4096 > 65536*32, so the growth is denied.
        if((uint64_t)(count + 1) * cb > 0x10000u * FATVOL_ENTRY) return FatVolDenied;
    }
    // A contiguous chain has no FAT links. The links are written first so that
    // fatvol_fat_set(last, cluster) extends a real FAT chain.
    if(dir->chain.contiguous) {
        FatVolResult r = fatvol_chain_materialize(v, &dir->chain);
        if(r != FatVolOk) return r;
    }
    uint32_t cluster;
    FatVolResult r = fatvol_cluster_claim(v, 0, &cluster);
    if(r != FatVolOk) return r;
    // The cluster is zeroed before it is linked. Its first entry then reads 0x00 and ends the
    // directory, so no stale bytes show through as entries.
    r = fatvol_zero_cluster(v, cluster);
    if(r == FatVolOk) r = fatvol_fat_set(v, last, cluster);
    if(r != FatVolOk) return r;
    // Only exFAT records a directory's size, in its stream entry, so that entry is rewritten. The
    // exFAT root has no entry, so only its chain grows.
    if(v->type == FatVolTypeExfat && !dir->is_root) {
        dir->chain.size = new_size;
        r = fatvol_entry_update(v, dir);
    }
    return r;
}

// Returns in `index` the first of `count` consecutive free entries. The directory grows by a
// cluster whenever the scan runs off its end, so on success the run always exists. Failures come
// only from reads or from fatvol_dir_grow.
FatVolResult fatvol_dir_room(FatVolVolume* v, FatVolObject* dir, uint32_t count, uint32_t* index) {
    uint32_t run = 0;
    const uint32_t per_sector = FATVOL_SS / FATVOL_ENTRY;
    const bool atomic = v->type == FatVolTypeExfat && count <= per_sector;
    for(uint32_t i = 0;; i++) {
        uint8_t* e;
        FatVolResult r = fatvol_dir_entry(v, &dir->chain, i, &e);
        if(r != FatVolOk) return r;
        // A null entry means the index lies past the chain's last cluster. After growing, the same
        // index must resolve to an entry.
        if(e == nullptr) {
            r = fatvol_dir_grow(v, dir);
            if(r != FatVolOk) return r;
            r = fatvol_dir_entry(v, &dir->chain, i, &e);
            if(r != FatVolOk) return r;
            if(e == nullptr) return FatVolInternal;
        }
        if(fatvol_entry_free(v, e)) {
            // An exFAT set that fits one sector is kept in one sector, so that it is
            // written in one piece.
            if(run > 0 && atomic && (i - run) / per_sector != i / per_sector) run = 0;
            if(++run == count) {
                *index = i + 1 - count;
                return FatVolOk;
            }
        } else {
            run = 0;
        }
    }
}

static FatVolResult fatvol_sfn_exists(FatVolVolume* v, FatVolObject* dir, const uint8_t* sfn, bool* exists) {
    *exists = false;
    // Scans at most 65536 entries, the FAT directory limit. The scan stops at the end marker or
    // the end of the chain. Deleted entries, long-name entries (attribute 0x0F) and volume labels
    // (0x08) are never compared.
    for(uint32_t i = 0; i < 0x10000; i++) {
        uint8_t* e;
        FatVolResult r = fatvol_dir_entry(v, &dir->chain, i, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr || e[0] == 0) return FatVolOk;
        if(e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F || (e[11] & 0x08)) continue;
        if(memcmp(e, sfn, 11) == 0) {
            *exists = true;
            return FatVolOk;
        }
    }
    return FatVolOk;
}

static void fatvol_fat_fill_sfn(uint8_t* e, const uint8_t* sfn, uint8_t case_bits, uint8_t attributes, uint32_t first,
    uint32_t size) {
    memset(e, 0, FATVOL_ENTRY);
    memcpy(e, sfn, 11);
    e[11] = attributes;
    e[12] = case_bits;
    fatvol_st16(e + 14, FATVOL_FAT_TIME);
    fatvol_st16(e + 16, FATVOL_FAT_DATE);
    fatvol_st16(e + 18, FATVOL_FAT_DATE);
    fatvol_st16(e + 20, (uint16_t)(first >> 16));
    fatvol_st16(e + 22, FATVOL_FAT_TIME);
    fatvol_st16(e + 24, FATVOL_FAT_DATE);
    fatvol_st16(e + 26, (uint16_t)first);
    fatvol_st32(e + 28, size);
}

static FatVolResult fatvol_dir_add_fat(
    FatVolVolume* v, FatVolObject* parent, uint8_t attributes, const FatVolChain* chain, FatVolObject* out) {
    uint8_t sfn[11];
    uint8_t case_bits;
    // When `plain` stays true, the name is stored as the short entry alone, with no long-name
    // entries.
    bool plain = fatvol_sfn_make(v->name, v->name_length, sfn, &case_bits);
    FatVolResult r;
    // One pass over the directory finds whether the plain short name is taken and
    // which of the first generated ones are.
    enum { kCandidates = 16 };
    uint8_t candidates[kCandidates][11];
    // Candidates k=0..15 carry numeric tails 1..16 on the same basis. This lets one directory pass
    // settle all of them.
    for(uint32_t k = 0; k < kCandidates; k++) {
        memcpy(candidates[k], sfn, 11);
        fatvol_sfn_tail(candidates[k], k + 1, v->name, v->name_length);
    }
    bool plain_taken = false;
    uint32_t taken = 0;
    for(uint32_t i = 0; i < 0x10000; i++) {
        uint8_t* e;
        r = fatvol_dir_entry(v, &parent->chain, i, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr || e[0] == 0) break;
        if(e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F || (e[11] & 0x08)) continue;
        if(plain && memcmp(e, sfn, 11) == 0) plain_taken = true;
        for(uint32_t k = 0; k < kCandidates; k++) {
            // Bit k of `taken` records that tail k+1 is already in use.
            if(memcmp(e, candidates[k], 11) == 0) taken |= 1u << k;
        }
    }
    if(plain && plain_taken) {
        // The short form is taken by another file's generated short name.
        plain = false;
    }
    if(!plain) {
        uint32_t k = 0;
        while(k < kCandidates && (taken & (1u << k))) k++;
        if(k < kCandidates) {
            memcpy(sfn, candidates[k], 11);
        } else {
            uint8_t basis[11];
            memcpy(basis, sfn, 11);
            bool exists = true;
            // Past the 16 candidates, tails 17 to 300 are each checked with a full directory scan.
            // When all are taken, the name is refused.
            for(uint32_t n = kCandidates + 1; exists; n++) {
                if(n > 300) return FatVolDenied;
                memcpy(sfn, basis, 11);
                fatvol_sfn_tail(sfn, n, v->name, v->name_length);
                r = fatvol_sfn_exists(v, parent, sfn, &exists);
                if(r != FatVolOk) return r;
            }
        }
        // A generated short name carries no case bits.
        case_bits = 0;
    }
    // Each long-name entry holds 13 UTF-16 units. For example, a 27-unit name needs (27+12)/13 = 3
    // entries, and count is then 4.
    uint32_t lfn_entries = plain ? 0 : (v->name_length + 12u) / 13u;
    uint32_t count = lfn_entries + 1;
    uint32_t index;
    r = fatvol_dir_room(v, parent, count, &index);
    if(r != FatVolOk) return r;
    // Each long-name entry stores the short name's checksum, which ties it to the short entry that
    // follows.
    uint8_t sum = fatvol_sfn_checksum(sfn);
    // These are the byte offsets of the 13 name units inside a long-name entry.
    static const uint8_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for(uint32_t k = 0; k < lfn_entries; k++) {
        // The entries are written in reverse order. With 3 entries, k=0 gets ordinal 3 with the
        // 0x40 last flag, then ordinal 2, then 1 just before the short entry.
        uint32_t ord = lfn_entries - k;
        uint8_t* e;
        r = fatvol_dir_entry(v, &parent->chain, index + k, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr) return FatVolInternal;
        memset(e, 0, FATVOL_ENTRY);
        e[0] = (uint8_t)(ord | (k == 0 ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = sum;
        for(uint32_t j = 0; j < 13; j++) {
            uint32_t at = (ord - 1) * 13 + j;
            // One 0x0000 follows the name, and the rest is padded with 0xFFFF. For a 27-unit name,
            // ordinal 3 covers units 26..38: unit 26 is the name's last unit, unit 27 is 0x0000,
            // and 28..38 are 0xFFFF. A name whose length is a multiple of 13 gets no terminator.
            uint16_t c = at < v->name_length ? v->name[at] : at == v->name_length ? 0x0000 : 0xFFFF;
            fatvol_st16(e + offsets[j], c);
        }
        v->window_dirty = true;
    }
    uint8_t* e;
    r = fatvol_dir_entry(v, &parent->chain, index + lfn_entries, &e);
    if(r != FatVolOk) return r;
    if(e == nullptr) return FatVolInternal;
    // The short entry comes last in the set. The chain's size is truncated to 32 bits, the field's
    // width.
    fatvol_fat_fill_sfn(e, sfn, case_bits, attributes, chain->first, (uint32_t)chain->size);
    v->window_dirty = true;
    *out = {};
    out->attributes = attributes;
    out->chain = *chain;
    out->chain.contiguous = false;
    // A directory's object keeps size 0, matching the size fatvol_entry_update writes for
    // directories.
    if(attributes & FATVOL_ATTR_DIRECTORY) out->chain.size = 0;
    // The reference records the parent chain, the set's first index and its entry count.
    // fatvol_entry_update and fatvol_entry_delete find the entries again through it.
    out->ref.dir = parent->chain;
    out->ref.index = index;
    out->ref.count = (uint8_t)count;
    return FatVolOk;
}

// Fills the file and stream entries of an exFAT set from the object.
static void fatvol_exfat_fill(uint8_t* set, uint8_t attributes, const FatVolChain* chain) {
    // The set holds the attributes and three fixed timestamps. The fine-grained time and UTC
    // offset bytes (20..24) are zeroed.
    fatvol_st16(set + 4, attributes);
    fatvol_st32(set + 8, FATVOL_EXFAT_STAMP);
    fatvol_st32(set + 12, FATVOL_EXFAT_STAMP);
    fatvol_st32(set + 16, FATVOL_EXFAT_STAMP);
    set[20] = 0;
    set[21] = 0;
    set[22] = 0;
    set[23] = 0;
    set[24] = 0;
    uint8_t* stream = set + FATVOL_ENTRY;
    // Bit 0 marks allocation possible; bit 1 is set for a chain with no FAT links. The valid
    // length (offset 8) and the data length (offset 24) are both the size, and both are 0 when
    // there is no cluster.
    stream[1] = (uint8_t)(0x01 | (chain->contiguous ? 0x02 : 0));
    fatvol_st64(stream + 8, chain->first ? chain->size : 0);
    fatvol_st32(stream + 20, chain->first);
    fatvol_st64(stream + 24, chain->first ? chain->size : 0);
}

static FatVolResult fatvol_exfat_set_write(FatVolVolume* v, FatVolChain* dir, uint32_t index, uint32_t count) {
    // The checksum covers all `count` entries of the set assembled in v->set, so every byte must
    // be final before this call.
    fatvol_st16(v->set + 2, fatvol_exfat_set_checksum(v->set, count));
    // The secondary entries first and the file entry last, so that a set cut in half
    // is either old or fails its checksum.
    for(uint32_t k = count; k-- > 0;) {
        uint8_t* e;
        FatVolResult r = fatvol_dir_entry(v, dir, index + k, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr) return FatVolInternal;
        memcpy(e, v->set + k * FATVOL_ENTRY, FATVOL_ENTRY);
        v->window_dirty = true;
    }
    return FatVolOk;
}

static FatVolResult fatvol_dir_add_exfat(
    FatVolVolume* v, FatVolObject* parent, uint8_t attributes, const FatVolChain* chain, FatVolObject* out) {
    // Each name entry holds 15 UTF-16 units. For example, a 20-unit name needs 2 name entries, so
    // count is 4 (file, stream, 2 names).
    uint32_t names = (v->name_length + 14u) / 15u;
    uint32_t count = 2 + names;
    uint32_t index;
    FatVolResult r = fatvol_dir_room(v, parent, count, &index);
    if(r != FatVolOk) return r;
    // Never-used entries skipped to keep the set in one sector would end the
    // directory; they become deleted ones.
    for(uint32_t k = index; k-- > 0 && index - k < FATVOL_SS / FATVOL_ENTRY;) {
        uint8_t* e;
        r = fatvol_dir_entry(v, &parent->chain, k, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr || e[0] != 0) break;
        e[0] = 0x05;
        v->window_dirty = true;
    }
    uint8_t* set = v->set;
    memset(set, 0, count * FATVOL_ENTRY);
    // The file entry gets type 0x85 and the number of secondaries. The stream entry gets 0xC0, the
    // name length and the name hash. Name entries get 0xC1.
    set[0] = 0x85;
    set[1] = (uint8_t)(count - 1);
    set[FATVOL_ENTRY] = 0xC0;
    set[FATVOL_ENTRY + 3] = (uint8_t)v->name_length;
    fatvol_st16(set + FATVOL_ENTRY + 4, fatvol_exfat_name_hash(v, v->name, v->name_length));
    fatvol_exfat_fill(set, attributes, chain);
    for(uint32_t k = 0; k < names; k++) {
        uint8_t* ne = set + (2 + k) * FATVOL_ENTRY;
        ne[0] = 0xC1;
        for(uint32_t j = 0; j < 15 && k * 15 + j < v->name_length; j++) fatvol_st16(ne + 2 + j * 2, v->name[k * 15 + j]);
    }
    r = fatvol_exfat_set_write(v, &parent->chain, index, count);
    if(r != FatVolOk) return r;
    *out = {};
    out->attributes = attributes;
    out->chain = *chain;
    out->ref.dir = parent->chain;
    out->ref.index = index;
    out->ref.count = (uint8_t)count;
    return FatVolOk;
}

FatVolResult fatvol_dir_add(
    FatVolVolume* v, FatVolObject* parent, uint8_t attributes, const FatVolChain* chain, FatVolObject* out) {
    if(v->type == FatVolTypeExfat) return fatvol_dir_add_exfat(v, parent, attributes, chain, out);
    return fatvol_dir_add_fat(v, parent, attributes, chain, out);
}

FatVolResult fatvol_entry_update(FatVolVolume* v, const FatVolObject* object) {
    // The root has no directory entry to rewrite.
    if(object->is_root) return FatVolOk;
    FatVolChain dir = object->ref.dir;
    if(v->type != FatVolTypeExfat) {
        uint8_t* e;
        // On FAT, the short entry is the set's last entry. The long-name entries before it hold no
        // file data.
        FatVolResult r = fatvol_dir_entry(v, &dir, object->ref.index + object->ref.count - 1u, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr) return FatVolInternal;
        e[11] = object->attributes;
        fatvol_st16(e + 18, FATVOL_FAT_DATE);
        fatvol_st16(e + 20, (uint16_t)(object->chain.first >> 16));
        fatvol_st16(e + 22, FATVOL_FAT_TIME);
        fatvol_st16(e + 24, FATVOL_FAT_DATE);
        fatvol_st16(e + 26, (uint16_t)object->chain.first);
        // A directory records size 0; a file records its size truncated to 32 bits.
        fatvol_st32(e + 28, (object->attributes & FATVOL_ATTR_DIRECTORY) ? 0 : (uint32_t)object->chain.size);
        v->window_dirty = true;
        return FatVolOk;
    }
    uint32_t count = object->ref.count;
    // The whole set is copied out so the name entries survive unchanged and the checksum can be
    // recomputed over them.
    for(uint32_t k = 0; k < count; k++) {
        uint8_t* e;
        FatVolResult r = fatvol_dir_entry(v, &dir, object->ref.index + k, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr) return FatVolInternal;
        memcpy(v->set + k * FATVOL_ENTRY, e, FATVOL_ENTRY);
    }
    // If the first two entries at the reference are no longer a file and a stream entry, they are
    // left untouched.
    if(v->set[0] != 0x85 || v->set[FATVOL_ENTRY] != 0xC0) return FatVolInternal;
    fatvol_exfat_fill(v->set, object->attributes, &object->chain);
    return fatvol_exfat_set_write(v, &dir, object->ref.index, count);
}

FatVolResult fatvol_entry_delete(FatVolVolume* v, const FatVolObject* object) {
    FatVolChain dir = object->ref.dir;
    uint32_t count = object->ref.count;
    for(uint32_t k = 0; k < count; k++) {
        // FAT: the short entry first; exFAT: the file entry first.
        uint32_t at = v->type == FatVolTypeExfat ? k : count - 1 - k;
        uint8_t* e;
        FatVolResult r = fatvol_dir_entry(v, &dir, object->ref.index + at, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr) return FatVolInternal;
        // exFAT clears only the in-use bit and keeps the type code's low bits. FAT overwrites the
        // first byte with the deleted mark.
        if(v->type == FatVolTypeExfat) e[0] &= 0x7F;
        else e[0] = 0xE5;
        v->window_dirty = true;
    }
    return FatVolOk;
}
