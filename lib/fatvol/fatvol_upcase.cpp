// The up-case table of an exFAT volume: read from the volume at mount, checked, and
// kept (as its differences from identity) only when it is not the standard table.
//
// A table that cannot be trusted (no table entry, a checksum that does not match, a
// cluster chain that breaks off, more than FATVOL_UPCASE_MAX_BYTES of table or more
// than FATVOL_UPCASE_MAX_PAIRS mappings) does not stop the mount: the names on such a
// volume were almost certainly hashed with the standard table, which every formatter
// writes, so the built-in copy of it keeps lookups and new names right, and refusing
// the volume would leave the device without its card over one damaged structure. The
// volume reports FatVolUpcaseDamaged so that the caller can tell. Device errors while
// reading the table fail the mount as any other read would.
#include <stdlib.h>

#include "fatvol/fatvol_i.h"

// An uncompressed table of every BMP character is 128 KiB; nothing longer is valid.
#define FATVOL_UPCASE_MAX_BYTES 131072u
// The standard table has 874 mappings; a volume's own may have more, within reason
// for the device heap (4 bytes each).
#define FATVOL_UPCASE_MAX_PAIRS 4096u

typedef struct {
    uint32_t index; // the next character the table maps
    bool skip; // the previous value was 0xFFFF: this one is a run of identity mappings
    bool standard; // every mapping so far is the built-in one
    uint32_t pairs; // non-identity mappings so far
    uint32_t* out; // where they go (second pass), or null
} FatVolUpcaseDecoder;

static void fatvol_upcase_identity(FatVolUpcaseDecoder* d, uint32_t end) {
    for(; d->index < end; d->index++) {
        if(fatvol_upcase((uint16_t)d->index) != d->index) d->standard = false;
    }
}

static void fatvol_upcase_feed(FatVolUpcaseDecoder* d, uint16_t value) {
    if(d->index >= 0x10000) return;
    if(d->skip) {
        d->skip = false;
        fatvol_upcase_identity(d, d->index + value > 0x10000 ? 0x10000 : d->index + value);
    } else if(value == d->index) {
        fatvol_upcase_identity(d, d->index + 1);
    } else if(value == 0xFFFF) {
        d->skip = true;
    } else {
        if(fatvol_upcase((uint16_t)d->index) != value) d->standard = false;
        if(d->out && d->pairs < FATVOL_UPCASE_MAX_PAIRS) d->out[d->pairs] = (d->index << 16) | value;
        d->pairs++;
        d->index++;
    }
}

// Feeds the whole table to `d` and sums it. FatVolInternal for a broken chain.
static FatVolResult fatvol_upcase_pass(
    FatVolVolume* v, uint32_t first, uint64_t length, FatVolUpcaseDecoder* d, uint32_t* sum) {
    FatVolChain chain = {first, false, false, length};
    uint32_t cluster = first;
    uint32_t per_cluster = 1u << v->cluster_shift;
    uint64_t done = 0;
    *sum = 0;
    for(;;) {
        for(uint32_t s = 0; s < per_cluster && done < length; s++) {
            FatVolResult r = fatvol_window_load(v, fatvol_cluster_sector(v, cluster) + s);
            if(r != FatVolOk) return r;
            uint32_t n = length - done < FATVOL_SS ? (uint32_t)(length - done) : FATVOL_SS;
            *sum = fatvol_exfat_table_checksum(*sum, v->window, n);
            for(uint32_t k = 0; k + 1 < n; k += 2) fatvol_upcase_feed(d, fatvol_ld16(v->window + k));
            done += n;
        }
        if(done >= length) break;
        FatVolResult r = fatvol_chain_next(v, &chain, cluster, &cluster);
        if(r != FatVolOk) return r;
        if(cluster == FATVOL_EOC) return FatVolInternal;
    }
    // Characters past the end of the table map to themselves.
    if(!d->skip) fatvol_upcase_identity(d, 0x10000);
    else d->standard = false;
    return FatVolOk;
}

void fatvol_upcase_drop(FatVolVolume* v) {
    free(v->upcase);
    v->upcase = nullptr;
    v->upcase_count = 0;
    v->upcase_source = FatVolUpcaseNone;
}

FatVolResult fatvol_upcase_load(FatVolVolume* v, uint32_t checksum, uint32_t first, uint64_t length) {
    fatvol_upcase_drop(v);
    v->upcase_source = FatVolUpcaseDamaged;
    if(!fatvol_cluster_valid(v, first) || length < 2 || length > FATVOL_UPCASE_MAX_BYTES) return FatVolOk;
    FatVolUpcaseDecoder d = {};
    d.standard = true;
    uint32_t sum;
    FatVolResult r = fatvol_upcase_pass(v, first, length, &d, &sum);
    if(r == FatVolInternal) return FatVolOk;
    if(r != FatVolOk) return r;
    if(sum != checksum) return FatVolOk;
    if(d.standard) {
        v->upcase_source = FatVolUpcaseStandard;
        return FatVolOk;
    }
    if(d.pairs > FATVOL_UPCASE_MAX_PAIRS) return FatVolOk;
    uint32_t pairs = d.pairs;
    FatVolUpcaseDecoder fill = {};
    fill.out = (uint32_t*)malloc((pairs ? pairs : 1) * sizeof(uint32_t));
    r = fatvol_upcase_pass(v, first, length, &fill, &sum);
    // The same sectors read a second time: anything but the same table is a device fault.
    if(r == FatVolOk && (sum != checksum || fill.pairs != pairs)) r = FatVolDiskError;
    if(r != FatVolOk) {
        free(fill.out);
        return r == FatVolInternal ? FatVolDiskError : r;
    }
    v->upcase = fill.out;
    v->upcase_count = pairs;
    v->upcase_source = FatVolUpcaseOwn;
    return FatVolOk;
}

FatVolUpcaseSource fatvol_upcase_source(const FatVolVolume* volume) {
    return volume->mounted ? volume->upcase_source : FatVolUpcaseNone;
}
