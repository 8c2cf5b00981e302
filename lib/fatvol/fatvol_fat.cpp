// The FAT, the exFAT allocation bitmap and cluster chains.
#include "fatvol/fatvol_i.h"

// This is the source buffer for fatvol_zero_cluster's writes.
static const uint8_t fatvol_zero_sector[FATVOL_SS] = {};

// Returns a pointer into the shared window. It stays valid only until the next window load, so
// callers copy a byte out before loading another one.
static FatVolResult fatvol_fat_byte(FatVolVolume* v, uint32_t offset, uint8_t** byte) {
    FatVolResult r = fatvol_window_load(v, v->fat_start + offset / FATVOL_SS);
    if(r != FatVolOk) return r;
    *byte = v->window + offset % FATVOL_SS;
    return FatVolOk;
}

FatVolResult fatvol_fat_get(FatVolVolume* v, uint32_t cluster, uint32_t* value) {
    if(!fatvol_cluster_valid(v, cluster)) return FatVolInternal;
    uint8_t* p;
    FatVolResult r;
    switch(v->type) {
    case FatVolTypeFat12: {
        // FAT12 entries take 1.5 bytes. For example, cluster 5 has offset 7: the two bytes form a
        // word, and odd clusters take word>>4. Cluster 4 has offset 6 and takes word&0xFFF. The
        // pair may cross a sector, so `low` is read before the second load.
        uint32_t offset = cluster + cluster / 2;
        r = fatvol_fat_byte(v, offset, &p);
        if(r != FatVolOk) return r;
        uint32_t low = *p;
        r = fatvol_fat_byte(v, offset + 1, &p);
        if(r != FatVolOk) return r;
        uint32_t word = low | ((uint32_t)*p << 8);
        *value = (cluster & 1) ? (word >> 4) : (word & 0xFFF);
        return FatVolOk;
    }
    case FatVolTypeFat16:
        r = fatvol_fat_byte(v, cluster * 2, &p);
        if(r != FatVolOk) return r;
        *value = fatvol_ld16(p);
        return FatVolOk;
    case FatVolTypeFat32:
        r = fatvol_fat_byte(v, cluster * 4, &p);
        if(r != FatVolOk) return r;
        *value = fatvol_ld32(p) & 0x0FFFFFFFu;
        return FatVolOk;
    case FatVolTypeExfat:
        r = fatvol_fat_byte(v, cluster * 4, &p);
        if(r != FatVolOk) return r;
        *value = fatvol_ld32(p);
        return FatVolOk;
    default:
        return FatVolInvalidObject;
    }
}

FatVolResult fatvol_fat_set(FatVolVolume* v, uint32_t cluster, uint32_t value) {
    if(!fatvol_cluster_valid(v, cluster)) return FatVolInternal;
    uint8_t* p;
    FatVolResult r;
    switch(v->type) {
    case FatVolTypeFat12: {
        value &= 0xFFF;
        uint32_t offset = cluster + cluster / 2;
        r = fatvol_fat_byte(v, offset, &p);
        if(r != FatVolOk) return r;
        *p = (cluster & 1) ? (uint8_t)((*p & 0x0F) | (value << 4)) : (uint8_t)value;
        v->window_dirty = true;
        r = fatvol_fat_byte(v, offset + 1, &p);
        if(r != FatVolOk) return r;
        *p = (cluster & 1) ? (uint8_t)(value >> 4) : (uint8_t)((*p & 0xF0) | (value >> 8));
        v->window_dirty = true;
        return FatVolOk;
    }
    case FatVolTypeFat16:
        r = fatvol_fat_byte(v, cluster * 2, &p);
        if(r != FatVolOk) return r;
        fatvol_st16(p, (uint16_t)value);
        break;
    case FatVolTypeFat32:
        r = fatvol_fat_byte(v, cluster * 4, &p);
        if(r != FatVolOk) return r;
        // The top 4 bits of a FAT32 entry are kept as they were.
        fatvol_st32(p, (fatvol_ld32(p) & 0xF0000000u) | (value & 0x0FFFFFFFu));
        break;
    case FatVolTypeExfat:
        r = fatvol_fat_byte(v, cluster * 4, &p);
        if(r != FatVolOk) return r;
        fatvol_st32(p, value);
        break;
    default:
        return FatVolInvalidObject;
    }
    v->window_dirty = true;
    return FatVolOk;
}

// Any FAT value at or above this mark ends a chain.
static uint32_t fatvol_end_mark(const FatVolVolume* v) {
    switch(v->type) {
    case FatVolTypeFat12:
        return 0xFF8;
    case FatVolTypeFat16:
        return 0xFFF8;
    case FatVolTypeFat32:
        return 0x0FFFFFF8;
    default:
        return 0xFFFFFFF8;
    }
}

FatVolResult fatvol_chain_next(FatVolVolume* v, const FatVolChain* chain, uint32_t cluster, uint32_t* next) {
    if(chain->contiguous) {
        // A contiguous chain follows from the size alone. With 4096-byte clusters, size 10000 and
        // first=100, cluster 100 covers 4096 bytes and 101 covers 8192, both under 10000. Cluster
        // 102 covers 12288, so the chain ends there.
        uint64_t used = ((uint64_t)(cluster - chain->first) + 1) * fatvol_cluster_bytes(v);
        *next = used < chain->size ? cluster + 1 : FATVOL_EOC;
        if(*next != FATVOL_EOC && !fatvol_cluster_valid(v, *next)) return FatVolInternal;
        return FatVolOk;
    }
    uint32_t value;
    FatVolResult r = fatvol_fat_get(v, cluster, &value);
    if(r != FatVolOk) return r;
    if(value >= fatvol_end_mark(v)) {
        *next = FATVOL_EOC;
        return FatVolOk;
    }
    // A value that is neither an end mark nor a valid cluster (a free 0, for instance) breaks the
    // chain.
    if(!fatvol_cluster_valid(v, value)) return FatVolInternal;
    *next = value;
    return FatVolOk;
}

FatVolResult fatvol_chain_check(FatVolVolume* v, const FatVolChain* chain, uint32_t limit) {
    // Contiguous chains, the fixed root and empty objects have no FAT links to check.
    if(chain->contiguous || chain->fixed_root || chain->first == 0) return FatVolOk;
    if(!fatvol_cluster_valid(v, chain->first)) return FatVolInternal;
    // Brent's cycle search: the tortoise waits at powers of two for the hare.
    uint32_t tortoise = chain->first;
    uint32_t hare = chain->first;
    uint32_t power = 1;
    uint32_t lambda = 0;
    for(uint32_t steps = 0;; steps++) {
        FatVolResult r = fatvol_chain_next(v, chain, hare, &hare);
        if(r != FatVolOk) return r;
        if(hare == FATVOL_EOC) return FatVolOk;
        // A chain longer than `limit` links is rejected like a loop.
        if(hare == tortoise || steps + 1 >= limit) return FatVolInternal;
        if(++lambda == power) {
            tortoise = hare;
            power *= 2;
            lambda = 0;
        }
    }
}

static FatVolResult fatvol_bitmap_bit(FatVolVolume* v, uint32_t cluster, uint8_t** byte, uint8_t* mask) {
    // Bitmap bit 0 belongs to cluster 2. For example, cluster 13 is bit 11, which is byte 1 with
    // mask 0x08.
    uint32_t bit = cluster - 2;
    uint32_t offset = bit / 8;
    uint32_t sector = fatvol_cluster_sector(v, v->bitmap_cluster) + offset / FATVOL_SS;
    // The bitmap has its own window, so a claim can change a bitmap bit and a FAT entry without
    // swapping one sector for the other.
    FatVolResult r = fatvol_bitmap_window_load(v, sector);
    if(r != FatVolOk) return r;
    *byte = v->bitmap_window + offset % FATVOL_SS;
    *mask = (uint8_t)(1u << (bit % 8));
    return FatVolOk;
}

static FatVolResult fatvol_cluster_is_free(FatVolVolume* v, uint32_t cluster, bool* is_free) {
    // exFAT keeps allocation in the bitmap alone. A contiguous file's clusters can read 0 in the
    // FAT while in use.
    if(v->type == FatVolTypeExfat) {
        uint8_t* byte;
        uint8_t mask;
        FatVolResult r = fatvol_bitmap_bit(v, cluster, &byte, &mask);
        if(r != FatVolOk) return r;
        *is_free = (*byte & mask) == 0;
        return FatVolOk;
    }
    uint32_t value;
    FatVolResult r = fatvol_fat_get(v, cluster, &value);
    *is_free = value == 0;
    return r;
}

static FatVolResult fatvol_bitmap_set(FatVolVolume* v, uint32_t cluster, bool used) {
    uint8_t* byte;
    uint8_t mask;
    FatVolResult r = fatvol_bitmap_bit(v, cluster, &byte, &mask);
    if(r != FatVolOk) return r;
    *byte = used ? (uint8_t)(*byte | mask) : (uint8_t)(*byte & ~mask);
    v->bitmap_window_dirty = true;
    return FatVolOk;
}

FatVolResult fatvol_count_free(FatVolVolume* v) {
    if(v->free_known) return FatVolOk;
    uint32_t count = 0;
    if(v->type == FatVolTypeExfat) {
        // Only the clusters' bits count. With 21 clusters there are 3 bytes, and the last byte
        // counts only its low 5 bits.
        uint32_t bytes = (v->clusters + 7) / 8;
        uint32_t sector = fatvol_cluster_sector(v, v->bitmap_cluster);
        for(uint32_t offset = 0; offset < bytes; offset++) {
            if(offset % FATVOL_SS == 0) {
                FatVolResult r = fatvol_window_load(v, sector + offset / FATVOL_SS);
                if(r != FatVolOk) return r;
            }
            uint8_t b = v->window[offset % FATVOL_SS];
            uint32_t bits = (offset == bytes - 1 && v->clusters % 8) ? v->clusters % 8 : 8;
            for(uint32_t i = 0; i < bits; i++) {
                if(!(b & (1u << i))) count++;
            }
        }
    } else {
        // FAT clusters are numbered from 2 through clusters+1.
        for(uint32_t c = 2; c < v->clusters + 2; c++) {
            bool is_free;
            FatVolResult r = fatvol_cluster_is_free(v, c, &is_free);
            if(r != FatVolOk) return r;
            if(is_free) count++;
        }
    }
    v->free_count = count;
    v->free_known = true;
    // The count now comes from the volume itself, so a later zero count is believed without a
    // recount.
    v->free_from_fsinfo = false;
    return FatVolOk;
}

FatVolResult fatvol_cluster_claim(FatVolVolume* v, uint32_t previous, uint32_t* cluster) {
    FatVolResult r = fatvol_count_free(v);
    if(r != FatVolOk) return r;
    // A zero free count read from FSInfo is checked by counting before the claim is refused.
    if(v->free_count == 0 && v->free_from_fsinfo) {
        // A full volume by the FSInfo's word: counted before it is believed.
        v->free_known = false;
        r = fatvol_count_free(v);
        if(r != FatVolOk) return r;
    }
    if(v->free_count == 0) return FatVolDenied;
    // The search starts at the hint and wraps from clusters+1 back to 2, trying each cluster at
    // most once.
    uint32_t c = v->next_hint;
    if(!fatvol_cluster_valid(v, c)) c = 2;
    for(uint32_t tried = 0; tried < v->clusters; tried++) {
        bool is_free;
        r = fatvol_cluster_is_free(v, c, &is_free);
        if(r != FatVolOk) return r;
        if(is_free) {
            if(v->type == FatVolTypeExfat) {
                r = fatvol_bitmap_set(v, c, true);
                if(r != FatVolOk) return r;
            }
            // The new cluster is marked as the end before `previous` links to it. A chain read
            // between the two writes still ends properly.
            r = fatvol_fat_set(v, c, FATVOL_EOC);
            if(r == FatVolOk && previous) r = fatvol_fat_set(v, previous, c);
            if(r != FatVolOk) return r;
            v->free_count--;
            v->free_changed = true;
            v->next_hint = c + 1;
            *cluster = c;
            return FatVolOk;
        }
        c = c + 1 < v->clusters + 2 ? c + 1 : 2;
    }
    // The count said there was room, the FAT says otherwise.
    v->free_known = false;
    return FatVolDenied;
}

FatVolResult fatvol_chain_release(FatVolVolume* v, uint32_t first) {
    uint32_t c = first;
    v->walk_first = 0;
    for(uint32_t steps = 0; c != FATVOL_EOC; steps++) {
        if(steps > v->clusters) return FatVolInternal;
        // The chain is walked through the FAT. A contiguous chain needs fatvol_chain_materialize
        // before it is released.
        FatVolChain chain = {first, false, false, 0};
        uint32_t next;
        // The next link is read before the entry is zeroed, because zeroing erases it.
        FatVolResult r = fatvol_chain_next(v, &chain, c, &next);
        if(r != FatVolOk) return r;
        r = fatvol_fat_set(v, c, 0);
        if(r == FatVolOk && v->type == FatVolTypeExfat) r = fatvol_bitmap_set(v, c, false);
        if(r != FatVolOk) return r;
        // An unknown count is left alone; the next fatvol_count_free recounts it.
        if(v->free_known) v->free_count++;
        v->free_changed = true;
        c = next;
    }
    return FatVolOk;
}

FatVolResult fatvol_chain_materialize(FatVolVolume* v, FatVolChain* chain) {
    if(!chain->contiguous || chain->first == 0) {
        chain->contiguous = false;
        return FatVolOk;
    }
    uint32_t cb = fatvol_cluster_bytes(v);
    // For example, size 10000 with 4096-byte clusters gives 3 clusters: first to first+1, first+1
    // to first+2, then the end mark. A size of 0 still keeps the one first cluster.
    uint64_t count = (chain->size + cb - 1) / cb;
    if(count == 0) count = 1;
    // The last cluster, first+count-1, must not pass clusters+1.
    if(count > v->clusters || chain->first - 2 + count > v->clusters) return FatVolInternal;
    for(uint32_t i = 0; i < count; i++) {
        FatVolResult r = fatvol_fat_set(v, chain->first + i, i + 1 == count ? FATVOL_EOC : chain->first + i + 1);
        if(r != FatVolOk) return r;
    }
    chain->contiguous = false;
    return FatVolOk;
}

FatVolResult fatvol_zero_cluster(FatVolVolume* v, uint32_t cluster) {
    uint32_t sector = fatvol_cluster_sector(v, cluster);
    uint32_t count = 1u << v->cluster_shift;
    // A cached window over these sectors is dropped without being written. A later flush can then
    // not overwrite the zeros, and the next load reads them from disk.
    if(v->window_sector >= sector && v->window_sector < sector + count) {
        v->window_sector = UINT32_MAX;
        v->window_dirty = false;
    }
    if(v->bitmap_window_sector >= sector && v->bitmap_window_sector < sector + count) {
        v->bitmap_window_sector = UINT32_MAX;
        v->bitmap_window_dirty = false;
    }
    // Each sector is written from the one static zero sector, so no cluster-sized buffer is
    // needed.
    for(uint32_t i = 0; i < count; i++) {
        FatVolResult r = fatvol_disk_write(v, sector + i, fatvol_zero_sector, 1);
        if(r != FatVolOk) return r;
    }
    return FatVolOk;
}
