// Files: open, read, write, seek, truncate, sync, close.
#include <stdlib.h>

#include "fatvol/fatvol_i.h"

static const uint8_t fatvol_zeros[FATVOL_SS] = {};

FatVolFile* fatvol_file_alloc(void) {
    FatVolFile* f = (FatVolFile*)calloc(1, sizeof(FatVolFile));
    f->buffer_sector = UINT32_MAX;
    return f;
}

void fatvol_file_free(FatVolFile* file) {
    free(file);
}

static bool fatvol_file_usable(const FatVolFile* f) {
    return f->open && f->volume && f->volume->mounted && f->mount_id == f->volume->mount_id;
}

static FatVolResult fatvol_buffer_flush(FatVolFile* f) {
    if(!f->buffer_dirty) return FatVolOk;
    FatVolResult r = fatvol_disk_write(f->volume, f->buffer_sector, f->buffer, 1);
    if(r == FatVolOk) f->buffer_dirty = false;
    return r;
}

static FatVolResult fatvol_buffer_load(FatVolFile* f, uint32_t sector, bool fresh) {
    if(f->buffer_sector == sector) return FatVolOk;
    FatVolResult r = fatvol_buffer_flush(f);
    if(r != FatVolOk) return r;
    if(fresh) {
        memset(f->buffer, 0, FATVOL_SS);
    } else {
        r = fatvol_disk_read(f->volume, sector, f->buffer, 1);
        if(r != FatVolOk) {
            f->buffer_sector = UINT32_MAX;
            return r;
        }
    }
    f->buffer_sector = sector;
    return FatVolOk;
}

// Makes `f->cluster` the cluster of ordinal `ordinal`, growing the chain when `grow`.
static FatVolResult fatvol_file_cluster(FatVolFile* f, uint32_t ordinal, bool grow) {
    FatVolVolume* v = f->volume;
    FatVolChain* chain = &f->object.chain;
    if(ordinal >= v->clusters) return grow ? FatVolDenied : FatVolInternal;
    if(chain->first == 0) {
        if(!grow) return FatVolInternal;
        uint32_t c;
        FatVolResult r = fatvol_cluster_claim(v, 0, &c);
        if(r != FatVolOk) return r;
        chain->first = c;
        chain->contiguous = false;
        f->entry_dirty = true;
        f->cluster = c;
        f->cluster_ordinal = 0;
    }
    // An entry pointing outside the heap (a damaged volume) must not reach the disk.
    if(!fatvol_cluster_valid(v, chain->first)) return FatVolInternal;
    uint32_t c = chain->first;
    uint32_t o = 0;
    if(f->cluster && f->cluster_ordinal <= ordinal) {
        c = f->cluster;
        o = f->cluster_ordinal;
    }
    while(o < ordinal) {
        uint32_t next;
        FatVolResult r = fatvol_chain_next(v, chain, c, &next);
        if(r != FatVolOk) return r;
        if(next == FATVOL_EOC) {
            if(!grow) return FatVolInternal;
            if(chain->contiguous) {
                r = fatvol_chain_materialize(v, chain);
                if(r != FatVolOk) return r;
                f->entry_dirty = true;
            }
            r = fatvol_cluster_claim(v, c, &next);
            if(r != FatVolOk) return r;
        }
        c = next;
        o++;
    }
    f->cluster = c;
    f->cluster_ordinal = o;
    return FatVolOk;
}

// Longest run of sectors one transfer of file data moves (1 MiB).
#define FATVOL_RUN_SECTORS 2048u

// Extends a run of `run` sectors that ends with the cluster `f->cluster` by the
// clusters that follow it on the card in the file's chain (growing the chain when
// `grow`), while the run is shorter than `wanted`; `f->cluster` ends as the last
// cluster the run reaches, or the first one that does not follow on. A cluster that
// cannot be had (a full volume, a broken chain) ends the run: the sectors before it
// still move, and the next step meets the failure where it lies.
static uint32_t fatvol_file_run(FatVolFile* f, uint32_t run, uint32_t wanted, bool grow) {
    FatVolVolume* v = f->volume;
    const uint32_t per_cluster = 1u << v->cluster_shift;
    if(wanted > FATVOL_RUN_SECTORS) wanted = FATVOL_RUN_SECTORS;
    while(run < wanted) {
        const uint32_t last = f->cluster;
        if(fatvol_file_cluster(f, f->cluster_ordinal + 1, grow) != FatVolOk) break;
        if(f->cluster != last + 1) break;
        run += per_cluster;
    }
    return run < wanted ? run : wanted;
}

// The sync that ends creating or emptying a file. One about to be open for writing
// leaves the volume marked dirty: its close marks it clean.
static FatVolResult fatvol_open_sync(FatVolVolume* v, uint8_t mode) {
    uint32_t writer = (mode & FATVOL_WRITE) ? 1 : 0;
    v->writers += writer;
    FatVolResult r = fatvol_volume_sync(v);
    v->writers -= writer;
    return r;
}

FatVolResult fatvol_file_open(FatVolVolume* v, FatVolFile* f, const char* path, uint8_t mode) {
    if(!v->mounted) return FatVolNotReady;
    if(fatvol_file_usable(f) && (f->mode & FATVOL_WRITE)) f->volume->writers--;
    f->open = false;
    f->volume = v;
    f->mount_id = v->mount_id;
    f->mode = mode;
    f->position = 0;
    f->cluster = 0;
    f->cluster_ordinal = 0;
    f->buffer_sector = UINT32_MAX;
    f->buffer_dirty = false;
    f->entry_dirty = false;
    FatVolObject parent;
    FatVolObject object;
    FatVolResult r = fatvol_path_walk(v, path, &object, &parent);
    bool creating = mode & (FATVOL_CREATE_NEW | FATVOL_CREATE_ALWAYS | FATVOL_OPEN_ALWAYS);
    if(r == FatVolOk) {
        if(object.is_root || (object.attributes & FATVOL_ATTR_DIRECTORY)) {
            return creating ? FatVolDenied : FatVolNoFile;
        }
        if(mode & FATVOL_CREATE_NEW) return FatVolExist;
        bool writing = (mode & FATVOL_WRITE) || (mode & FATVOL_CREATE_ALWAYS);
        if(writing && (object.attributes & FATVOL_ATTR_READ_ONLY)) return FatVolDenied;
        if((mode & FATVOL_CREATE_ALWAYS) && object.chain.first != 0) {
            // The entry lets go of the chain before the chain is released.
            FatVolChain old = object.chain;
            object.chain.first = 0;
            object.chain.size = 0;
            object.chain.contiguous = false;
            object.attributes |= FATVOL_ATTR_ARCHIVE;
            r = fatvol_entry_update(v, &object);
            if(r == FatVolOk) r = fatvol_window_flush(v);
            if(r == FatVolOk && old.contiguous) r = fatvol_chain_materialize(v, &old);
            if(r == FatVolOk) r = fatvol_chain_release(v, old.first);
            if(r == FatVolOk) r = fatvol_open_sync(v, mode);
            if(r != FatVolOk) return r;
        }
    } else if(r == FatVolNoFile && creating) {
        FatVolChain empty = {};
        r = fatvol_dir_add(v, &parent, FATVOL_ATTR_ARCHIVE, &empty, &object);
        if(r == FatVolOk) r = fatvol_open_sync(v, mode);
        if(r != FatVolOk) return r;
    } else {
        return r;
    }
    f->object = object;
    f->open = true;
    // A file open for writing keeps the volume marked dirty until it is closed.
    if(mode & FATVOL_WRITE) v->writers++;
    if(f->object.partly_valid && (mode & FATVOL_WRITE)) {
        // Written files are valid to their end: the part past the valid data becomes
        // the zeros it reads as.
        uint64_t size = f->object.chain.size;
        f->position = f->object.valid;
        f->object.partly_valid = false;
        while(f->position < size) {
            size_t chunk = FATVOL_SS - (size_t)(f->position % FATVOL_SS);
            if(chunk > size - f->position) chunk = (size_t)(size - f->position);
            size_t done;
            r = fatvol_file_write(f, fatvol_zeros, chunk, &done);
            if(r != FatVolOk) {
                f->open = false;
                v->writers--;
                return r;
            }
        }
        r = fatvol_file_sync(f);
        if(r != FatVolOk) {
            f->open = false;
            v->writers--;
            return r;
        }
        f->position = 0;
    }
    if((mode & FATVOL_OPEN_APPEND) == FATVOL_OPEN_APPEND) f->position = object.chain.size;
    return FatVolOk;
}

FatVolResult fatvol_file_read(FatVolFile* f, void* buffer, size_t count, size_t* done) {
    *done = 0;
    if(!fatvol_file_usable(f)) return FatVolInvalidObject;
    if(!(f->mode & FATVOL_READ)) return FatVolDenied;
    FatVolVolume* v = f->volume;
    uint8_t* out = (uint8_t*)buffer;
    uint64_t size = f->object.chain.size;
    if(f->position >= size) return FatVolOk;
    if(count > size - f->position) count = (size_t)(size - f->position);
    // Past the valid data of a partly valid exFAT file: zeros.
    size_t zeros = 0;
    if(f->object.partly_valid) {
        uint64_t valid = f->object.valid;
        uint64_t from_disk = f->position >= valid ? 0 : valid - f->position;
        if(from_disk < count) {
            zeros = count - (size_t)from_disk;
            count = (size_t)from_disk;
        }
    }
    uint32_t cb = fatvol_cluster_bytes(v);
    while(count > 0) {
        FatVolResult r = fatvol_file_cluster(f, (uint32_t)(f->position / cb), false);
        if(r != FatVolOk) return r;
        uint32_t in_cluster = (uint32_t)(f->position % cb);
        uint32_t sector = fatvol_cluster_sector(v, f->cluster) + in_cluster / FATVOL_SS;
        uint32_t in_sector = in_cluster % FATVOL_SS;
        size_t moved;
        if(in_sector == 0 && count >= FATVOL_SS) {
            // Whole sectors, in one transfer as far as the clusters follow on.
            uint32_t sectors = (uint32_t)(count / FATVOL_SS);
            uint32_t left = (cb - in_cluster) / FATVOL_SS;
            if(sectors > left) sectors = fatvol_file_run(f, left, sectors, false);
            if(f->buffer_sector >= sector && f->buffer_sector < sector + sectors) {
                r = fatvol_buffer_flush(f);
                if(r != FatVolOk) return r;
            }
            r = fatvol_disk_read(v, sector, out, sectors);
            if(r != FatVolOk) return r;
            moved = (size_t)sectors * FATVOL_SS;
        } else {
            r = fatvol_buffer_load(f, sector, false);
            if(r != FatVolOk) return r;
            moved = FATVOL_SS - in_sector;
            if(moved > count) moved = count;
            memcpy(out, f->buffer + in_sector, moved);
        }
        out += moved;
        count -= moved;
        *done += moved;
        f->position += moved;
    }
    memset(out, 0, zeros);
    *done += zeros;
    f->position += zeros;
    return FatVolOk;
}

FatVolResult fatvol_file_write(FatVolFile* f, const void* buffer, size_t count, size_t* done) {
    *done = 0;
    if(!fatvol_file_usable(f)) return FatVolInvalidObject;
    if(!(f->mode & FATVOL_WRITE)) return FatVolDenied;
    FatVolVolume* v = f->volume;
    const uint8_t* in = (const uint8_t*)buffer;
    if(v->type != FatVolTypeExfat) {
        uint64_t room = 0xFFFFFFFFull - f->position;
        if(count > room) count = (size_t)room;
    }
    uint32_t cb = fatvol_cluster_bytes(v);
    while(count > 0) {
        FatVolResult r = fatvol_file_cluster(f, (uint32_t)(f->position / cb), true);
        if(r != FatVolOk) return r;
        uint32_t in_cluster = (uint32_t)(f->position % cb);
        uint32_t sector = fatvol_cluster_sector(v, f->cluster) + in_cluster / FATVOL_SS;
        uint32_t in_sector = in_cluster % FATVOL_SS;
        size_t moved;
        if(in_sector == 0 && count >= FATVOL_SS) {
            // Whole sectors, in one transfer as far as the clusters follow on (the
            // clusters of the run are claimed and linked before its data goes out).
            uint32_t sectors = (uint32_t)(count / FATVOL_SS);
            uint32_t left = (cb - in_cluster) / FATVOL_SS;
            if(sectors > left) sectors = fatvol_file_run(f, left, sectors, true);
            if(f->buffer_sector >= sector && f->buffer_sector < sector + sectors) {
                f->buffer_sector = UINT32_MAX;
                f->buffer_dirty = false;
            }
            r = fatvol_disk_write(v, sector, in, sectors);
            if(r != FatVolOk) return r;
            moved = (size_t)sectors * FATVOL_SS;
        } else {
            // A sector that starts at or past the end holds nothing worth reading.
            uint64_t sector_start = f->position - in_sector;
            r = fatvol_buffer_load(f, sector, sector_start >= f->object.chain.size);
            if(r != FatVolOk) return r;
            moved = FATVOL_SS - in_sector;
            if(moved > count) moved = count;
            memcpy(f->buffer + in_sector, in, moved);
            f->buffer_dirty = true;
        }
        in += moved;
        count -= moved;
        *done += moved;
        f->position += moved;
        if(f->position > f->object.chain.size) f->object.chain.size = f->position;
        f->entry_dirty = true;
    }
    return FatVolOk;
}

FatVolResult fatvol_file_seek(FatVolFile* f, uint64_t position) {
    if(!fatvol_file_usable(f)) return FatVolInvalidObject;
    uint64_t size = f->object.chain.size;
    if(position <= size) {
        f->position = position;
        return FatVolOk;
    }
    if(!(f->mode & FATVOL_WRITE)) {
        f->position = size;
        return FatVolOk;
    }
    if(f->volume->type != FatVolTypeExfat && position > 0xFFFFFFFFull) position = 0xFFFFFFFFull;
    // Growing by seeking fills the new part with zeros.
    f->position = size;
    while(f->position < position) {
        uint64_t step = position - f->position;
        size_t chunk = step > FATVOL_SS ? FATVOL_SS - (size_t)(f->position % FATVOL_SS) : (size_t)step;
        size_t done;
        FatVolResult r = fatvol_file_write(f, fatvol_zeros, chunk, &done);
        if(r != FatVolOk) return r;
        if(done == 0) return FatVolDenied;
    }
    return FatVolOk;
}

uint64_t fatvol_file_tell(const FatVolFile* file) {
    return file->position;
}

uint64_t fatvol_file_size(const FatVolFile* file) {
    return file->object.chain.size;
}

// The file's buffered data, then its entry.
static FatVolResult fatvol_file_flush(FatVolFile* f) {
    FatVolResult r = fatvol_buffer_flush(f);
    if(r != FatVolOk) return r;
    if(f->entry_dirty) {
        f->object.attributes |= FATVOL_ATTR_ARCHIVE;
        r = fatvol_entry_update(f->volume, &f->object);
        if(r != FatVolOk) return r;
        f->entry_dirty = false;
    }
    return FatVolOk;
}

FatVolResult fatvol_file_sync(FatVolFile* f) {
    if(!fatvol_file_usable(f)) return FatVolInvalidObject;
    FatVolResult r = fatvol_file_flush(f);
    if(r != FatVolOk) return r;
    return fatvol_volume_sync(f->volume);
}

FatVolResult fatvol_file_truncate(FatVolFile* f) {
    if(!fatvol_file_usable(f)) return FatVolInvalidObject;
    if(!(f->mode & FATVOL_WRITE)) return FatVolDenied;
    FatVolVolume* v = f->volume;
    FatVolChain* chain = &f->object.chain;
    if(f->position >= chain->size) return FatVolOk;
    FatVolResult r = fatvol_buffer_flush(f);
    if(r != FatVolOk) return r;
    f->buffer_sector = UINT32_MAX;
    if(chain->contiguous) {
        r = fatvol_chain_materialize(v, chain);
        if(r != FatVolOk) return r;
    }
    uint32_t cb = fatvol_cluster_bytes(v);
    uint32_t keep = (uint32_t)((f->position + cb - 1) / cb);
    uint32_t cut = 0; // last kept cluster
    uint32_t rest = chain->first; // first released cluster
    if(keep > 0) {
        r = fatvol_file_cluster(f, keep - 1, false);
        if(r != FatVolOk) return r;
        cut = f->cluster;
        r = fatvol_chain_next(v, chain, cut, &rest);
        if(r != FatVolOk) return r;
    }
    // The entry first (smaller size, maybe no chain), then the chain.
    chain->size = f->position;
    if(keep == 0) chain->first = 0;
    f->object.attributes |= FATVOL_ATTR_ARCHIVE;
    r = fatvol_entry_update(v, &f->object);
    if(r == FatVolOk) r = fatvol_window_flush(v);
    if(r != FatVolOk) return r;
    f->entry_dirty = false;
    if(cut) r = fatvol_fat_set(v, cut, FATVOL_EOC);
    if(r == FatVolOk && rest != FATVOL_EOC && rest != 0) r = fatvol_chain_release(v, rest);
    if(r != FatVolOk) return r;
    if(keep == 0) f->cluster = 0;
    return fatvol_volume_sync(v);
}

FatVolResult fatvol_file_close(FatVolFile* f) {
    if(!f->open) return FatVolInvalidObject;
    FatVolResult r = FatVolOk;
    if(fatvol_file_usable(f)) {
        r = fatvol_file_flush(f);
        // The last writer gone, the sync below may mark the volume clean.
        if(f->mode & FATVOL_WRITE) f->volume->writers--;
        if(r == FatVolOk) r = fatvol_volume_sync(f->volume);
    }
    f->open = false;
    return r;
}
