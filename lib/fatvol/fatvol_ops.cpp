// Directory handles and operations on names: stat, unlink, rename, mkdir, label.
#include <stdlib.h>

#include "fatvol/fatvol_i.h"

// Zeroed memory leaves `open` false, so close and read on a new handle return FatVolInvalidObject.
FatVolDir* fatvol_dir_alloc(void) {
    return (FatVolDir*)calloc(1, sizeof(FatVolDir));
}

void fatvol_dir_free(FatVolDir* dir) {
    free(dir);
}

// `open` is cleared first, so any failure leaves the handle closed. mount_id is recorded so later
// reads can detect that the volume was mounted again.
FatVolResult fatvol_dir_open(FatVolVolume* v, FatVolDir* dir, const char* path) {
    dir->open = false;
    if(!v->mounted) return FatVolNotReady;
    FatVolObject object;
    FatVolResult r = fatvol_path_walk(v, path, &object, nullptr);
    // A missing path and a path to a file both report FatVolNoPath.
    if(r == FatVolNoFile) return FatVolNoPath;
    if(r != FatVolOk) return r;
    if(!(object.attributes & FATVOL_ATTR_DIRECTORY)) return FatVolNoPath;
    dir->volume = v;
    dir->mount_id = v->mount_id;
    dir->object = object;
    // Position passed to fatvol_dir_next, which advances it on each read.
    dir->index = 0;
    dir->open = true;
    return FatVolOk;
}

// Touches only the handle; closing twice returns FatVolInvalidObject.
FatVolResult fatvol_dir_close(FatVolDir* dir) {
    if(!dir->open) return FatVolInvalidObject;
    dir->open = false;
    return FatVolOk;
}

// The name comes from v->entry_name, not from the object. This relies on it being called right
// after the fatvol_path_walk or fatvol_dir_next that found `object`, before any other directory
// call.
static void fatvol_info_fill(FatVolVolume* v, const FatVolObject* object, FatVolInfo* info) {
    // Directories report size 0.
    info->size = (object->attributes & FATVOL_ATTR_DIRECTORY) ? 0 : object->chain.size;
    info->attributes = object->attributes;
    fatvol_name_to_utf8(v->entry_name, v->entry_name_length, info->name, sizeof(info->name));
}

// The end of the directory is FatVolOk with an empty name, so callers loop until info->name[0] is
// 0. A handle from before a remount returns FatVolInvalidObject.
FatVolResult fatvol_dir_read(FatVolDir* dir, FatVolInfo* info) {
    if(!dir->open || !dir->volume->mounted || dir->mount_id != dir->volume->mount_id) return FatVolInvalidObject;
    FatVolObject object;
    FatVolResult r = fatvol_dir_next(dir->volume, &dir->object, &dir->index, &object);
    if(r == FatVolNoFile) {
        info->size = 0;
        info->attributes = 0;
        info->name[0] = 0;
        return FatVolOk;
    }
    if(r != FatVolOk) return r;
    fatvol_info_fill(dir->volume, &object, info);
    return FatVolOk;
}

FatVolResult fatvol_dir_rewind(FatVolDir* dir) {
    if(!dir->open) return FatVolInvalidObject;
    dir->index = 0;
    return FatVolOk;
}

// The root cannot be stat'd. info may be null, which just tests that the path exists.
FatVolResult fatvol_stat(FatVolVolume* v, const char* path, FatVolInfo* info) {
    if(!v->mounted) return FatVolNotReady;
    FatVolObject object;
    FatVolResult r = fatvol_path_walk(v, path, &object, nullptr);
    if(r != FatVolOk) return r;
    if(object.is_root) return FatVolInvalidName;
    if(info) fatvol_info_fill(v, &object, info);
    return FatVolOk;
}

// Releases what an object owned, after its entry is gone.
static FatVolResult fatvol_release(FatVolVolume* v, FatVolChain chain) {
    // A first cluster of 0 means nothing was allocated.
    if(chain.first == 0) return FatVolOk;
    FatVolResult r = FatVolOk;
    // A contiguous chain goes through fatvol_chain_materialize before fatvol_chain_release walks
    // it from `first`. If that fails, nothing is released.
    if(chain.contiguous) r = fatvol_chain_materialize(v, &chain);
    if(r == FatVolOk) r = fatvol_chain_release(v, chain.first);
    return r;
}

// The entry is deleted and the window flushed before its clusters are released, so the directory
// never points at released clusters. Read-only objects and non-empty directories give
// FatVolDenied.
FatVolResult fatvol_unlink(FatVolVolume* v, const char* path) {
    if(!v->mounted) return FatVolNotReady;
    FatVolObject object;
    FatVolResult r = fatvol_path_walk(v, path, &object, nullptr);
    if(r != FatVolOk) return r;
    if(object.is_root) return FatVolInvalidName;
    if(object.attributes & FATVOL_ATTR_READ_ONLY) return FatVolDenied;
    if(object.attributes & FATVOL_ATTR_DIRECTORY) {
        bool empty;
        r = fatvol_object_is_dir_empty(v, &object, &empty);
        if(r != FatVolOk) return r;
        if(!empty) return FatVolDenied;
    }
    r = fatvol_entry_delete(v, &object);
    if(r == FatVolOk) r = fatvol_window_flush(v);
    if(r == FatVolOk) r = fatvol_release(v, object.chain);
    if(r == FatVolOk) r = fatvol_volume_sync(v);
    return r;
}

// Writes the "." and ".." entries of a new FAT directory, or points ".." elsewhere.
static FatVolResult fatvol_dot_entries(FatVolVolume* v, uint32_t cluster, uint32_t parent_cluster, bool both) {
    // exFAT directories have no dot entries, so this does nothing there.
    if(v->type == FatVolTypeExfat) return FatVolOk;
    FatVolResult r = fatvol_window_load(v, fatvol_cluster_sector(v, cluster));
    if(r != FatVolOk) return r;
    // A parent that is the FAT32 root cluster is stored as 0, the same value fatvol_mkdir passes
    // for the root.
    if(parent_cluster == v->root_cluster && v->type == FatVolTypeFat32) parent_cluster = 0;
    // With `both` false only entry 1 ("..") is rewritten, which is what fatvol_rename needs.
    for(int k = both ? 0 : 1; k < 2; k++) {
        uint8_t* e = v->window + k * FATVOL_ENTRY;
        uint32_t target = k == 0 ? cluster : parent_cluster;
        memset(e, 0, FATVOL_ENTRY);
        memset(e, ' ', 11);
        e[0] = '.';
        if(k == 1) e[1] = '.';
        e[11] = FATVOL_ATTR_DIRECTORY;
        fatvol_st16(e + 14, FATVOL_FAT_TIME);
        fatvol_st16(e + 16, FATVOL_FAT_DATE);
        fatvol_st16(e + 18, FATVOL_FAT_DATE);
        // The target cluster is split: the high 16 bits at 20 and the low 16 bits at 26.
        fatvol_st16(e + 20, (uint16_t)(target >> 16));
        fatvol_st16(e + 22, FATVOL_FAT_TIME);
        fatvol_st16(e + 24, FATVOL_FAT_DATE);
        fatvol_st16(e + 26, (uint16_t)target);
    }
    // Left dirty; the caller flushes.
    v->window_dirty = true;
    return FatVolOk;
}

// The walk must end in FatVolNoFile with `parent` filled. The new cluster is claimed, zeroed and
// given its dot entries and flushed, all before any entry names it.
FatVolResult fatvol_mkdir(FatVolVolume* v, const char* path) {
    if(!v->mounted) return FatVolNotReady;
    FatVolObject parent;
    FatVolObject object;
    FatVolResult r = fatvol_path_walk(v, path, &object, &parent);
    if(r == FatVolOk) return object.is_root ? FatVolInvalidName : FatVolExist;
    if(r != FatVolNoFile) return r;
    uint32_t cluster;
    r = fatvol_cluster_claim(v, 0, &cluster);
    if(r != FatVolOk) return r;
    r = fatvol_zero_cluster(v, cluster);
    // A root parent is passed as 0.
    if(r == FatVolOk) r = fatvol_dot_entries(v, cluster, parent.is_root ? 0 : parent.chain.first, true);
    if(r == FatVolOk) r = fatvol_window_flush(v);
    if(r != FatVolOk) return r;
    // The chain's size is one cluster's bytes on exFAT and 0 on FAT.
    FatVolChain chain = {cluster, false, false, v->type == FatVolTypeExfat ? fatvol_cluster_bytes(v) : 0};
    r = fatvol_dir_add(v, &parent, FATVOL_ATTR_DIRECTORY, &chain, &object);
    if(r != FatVolOk) {
        // Errors from the release and sync are ignored, so the caller gets the fatvol_dir_add
        // failure.
        fatvol_chain_release(v, cluster);
        fatvol_volume_sync(v);
        return r;
    }
    return fatvol_volume_sync(v);
}

// Whether path `inner` lies inside (or is) `outer`, ignoring ASCII letter case.
static bool fatvol_path_inside(const char* outer, const char* inner) {
    while(*outer == '/') outer++;
    while(*inner == '/') inner++;
    // Leading and repeated slashes are skipped. Outer "/Docs" holds "docs/a", but not "docsx",
    // which fails at 'x'.
    for(;;) {
        char a = *outer;
        char b = *inner;
        // Once outer runs out, inner must end there or continue at a '/', so a shared prefix
        // within one component does not count.
        if(a == 0) return b == 0 || b == '/';
        if(a >= 'a' && a <= 'z') a = (char)(a - 0x20);
        if(b >= 'a' && b <= 'z') b = (char)(b - 0x20);
        if(a != b) return false;
        outer++;
        inner++;
        if(a == '/') {
            while(*outer == '/') outer++;
            while(*inner == '/') inner++;
        }
    }
}

// The destination is either missing or the source entry itself, for a change of letter case only.
// The new entry is added sharing the source's chain before the old one is deleted, so the data is
// never unlinked.
FatVolResult fatvol_rename(FatVolVolume* v, const char* old_path, const char* new_path) {
    if(!v->mounted) return FatVolNotReady;
    FatVolObject object;
    FatVolResult r = fatvol_path_walk(v, old_path, &object, nullptr);
    if(r != FatVolOk) return r;
    if(object.is_root) return FatVolInvalidName;
    FatVolObject parent;
    FatVolObject existing;
    r = fatvol_path_walk(v, new_path, &existing, &parent);
    if(r == FatVolOk) {
        // The same entry means the same containing directory (first cluster and fixed_root) and
        // the same index.
        bool same = !existing.is_root && existing.ref.dir.first == object.ref.dir.first &&
                    existing.ref.dir.fixed_root == object.ref.dir.fixed_root && existing.ref.index == object.ref.index;
        // Only the letter case changes; the new last component is in the name scratch.
        if(!same) return FatVolExist;
    } else if(r != FatVolNoFile) {
        return r;
    }
    // A directory may not move into its own subtree: "/a" to "/A/b" is refused. "/a" to "/A" lies
    // inside in both directions, so a case-only rename passes.
    if((object.attributes & FATVOL_ATTR_DIRECTORY) && fatvol_path_inside(old_path, new_path) &&
       !fatvol_path_inside(new_path, old_path)) {
        return FatVolInvalidName;
    }
    // The new entry first, then the old one goes.
    FatVolObject moved;
    r = fatvol_dir_add(v, &parent, object.attributes, &object.chain, &moved);
    if(r != FatVolOk) return r;
    // ".." is rewritten only when the directory has a cluster and its parent directory actually
    // changes.
    if((object.attributes & FATVOL_ATTR_DIRECTORY) && object.chain.first &&
       (parent.chain.first != object.ref.dir.first || parent.chain.fixed_root != object.ref.dir.fixed_root)) {
        r = fatvol_dot_entries(v, object.chain.first, parent.is_root ? 0 : parent.chain.first, false);
        if(r != FatVolOk) return r;
    }
    // The new entry and ".." are flushed before the old entry is deleted.
    r = fatvol_window_flush(v);
    if(r == FatVolOk) r = fatvol_entry_delete(v, &object);
    if(r == FatVolOk) r = fatvol_volume_sync(v);
    return r;
}

// ---- The volume label ----

// The label entry of the root directory: its index, or FatVolNoFile.
static FatVolResult fatvol_label_find(FatVolVolume* v, uint32_t* index, uint8_t** entry) {
    // Scans root entries and stops at the end mark (null entry or first byte 0), or after 0x10000
    // entries. The pointer returned in `entry` is written through by fatvol_label_set, which then
    // marks the window dirty.
    FatVolObject root = fatvol_root_object(v);
    for(uint32_t i = 0; i < 0x10000; i++) {
        uint8_t* e;
        FatVolResult r = fatvol_dir_entry(v, &root.chain, i, &e);
        if(r != FatVolOk) return r;
        if(e == nullptr || e[0] == 0) return FatVolNoFile;
        bool label = v->type == FatVolTypeExfat
                         ? e[0] == 0x83
                         : (e[0] != 0xE5 && (e[11] & 0x3F) != 0x0F && (e[11] & 0x08) && !(e[11] & 0x10));
        if(label) {
            *index = i;
            *entry = e;
            return FatVolOk;
        }
    }
    return FatVolNoFile;
}

FatVolResult fatvol_label_get(FatVolVolume* v, char* label, size_t size) {
    if(!v->mounted) return FatVolNotReady;
    // Size 0 leaves no room even for the terminator; a volume with no label gives an empty string.
    if(size == 0) return FatVolInvalidParameter;
    label[0] = 0;
    uint32_t index;
    uint8_t* e;
    FatVolResult r = fatvol_label_find(v, &index, &e);
    if(r == FatVolNoFile) return FatVolOk;
    if(r != FatVolOk) return r;
    uint16_t units[11];
    uint32_t n = 0;
    if(v->type == FatVolTypeExfat) {
        // The stored count is capped at 11 units.
        n = e[1] > 11 ? 11 : e[1];
        for(uint32_t k = 0; k < n; k++) units[k] = fatvol_ld16(e + 2 + k * 2);
    } else {
        // FAT label bytes are widened one to one, so bytes of 0x80 and above become the code
        // points of the same value.
        for(uint32_t k = 0; k < 11; k++) units[k] = e[k];
        n = 11;
        while(n > 0 && units[n - 1] == ' ') n--;
    }
    fatvol_name_to_utf8(units, n, label, size);
    return FatVolOk;
}

// The text is decoded through fatvol_name_from_utf8, which overwrites v->name. An empty label
// removes the FAT entry, but on exFAT it writes an entry with a count of 0.
FatVolResult fatvol_label_set(FatVolVolume* v, const char* label) {
    if(!v->mounted) return FatVolNotReady;
    const char* end = label + strlen(label);
    uint16_t units[11];
    uint32_t n = 0;
    if(*label) {
        FatVolResult r = fatvol_name_from_utf8(v, label, end);
        if(r != FatVolOk) return r;
        // The limit counts UTF-16 units, so a character above the BMP takes two of the 11.
        if(v->name_length > 11) return FatVolInvalidName;
        n = v->name_length;
        for(uint32_t k = 0; k < n; k++) units[k] = v->name[k];
    }
    uint8_t fat_label[11];
    if(v->type != FatVolTypeExfat) {
        memset(fat_label, ' ', 11);
        for(uint32_t k = 0; k < n; k++) {
            // Lower-case letters are accepted and stored in upper case; spaces may appear inside
            // the label but not at its start.
            uint16_t c = fatvol_upcase(units[k]);
            bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '-' ||
                      c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '(' || c == ')' || c == '@';
            if(!ok || c == '.') return FatVolInvalidName;
            fat_label[k] = (uint8_t)c;
        }
        if(n > 0 && fat_label[0] == ' ') return FatVolInvalidName;
    }
    uint32_t index;
    uint8_t* e;
    FatVolResult r = fatvol_label_find(v, &index, &e);
    if(r == FatVolNoFile) {
        // Clearing a label that does not exist on FAT needs no change.
        if(n == 0 && v->type != FatVolTypeExfat) return FatVolOk;
        FatVolObject root = fatvol_root_object(v);
        // Otherwise one free slot is taken in the root for the new entry.
        r = fatvol_dir_room(v, &root, 1, &index);
        if(r == FatVolOk) r = fatvol_dir_entry(v, &root.chain, index, &e);
        if(r == FatVolOk && e == nullptr) r = FatVolInternal;
    }
    if(r != FatVolOk) return r;
    // exFAT keeps no copy of the label outside the root directory.
    if(v->type == FatVolTypeExfat) {
        memset(e, 0, FATVOL_ENTRY);
        e[0] = 0x83;
        e[1] = (uint8_t)n;
        for(uint32_t k = 0; k < n; k++) fatvol_st16(e + 2 + k * 2, units[k]);
        v->window_dirty = true;
        return fatvol_volume_sync(v);
    }
    if(n == 0) {
        e[0] = 0xE5;
    } else {
        memset(e, 0, FATVOL_ENTRY);
        memcpy(e, fat_label, 11);
        e[11] = 0x08;
        fatvol_st16(e + 22, FATVOL_FAT_TIME);
        fatvol_st16(e + 24, FATVOL_FAT_DATE);
    }
    v->window_dirty = true;
    // The boot sector (and the FAT32 backup) carry the label too.
    uint32_t offset = v->type == FatVolTypeFat32 ? 71 : 43;
    uint32_t boots[2] = {0, v->type == FatVolTypeFat32 ? 6u : 0u};
    for(int b = 0; b < (v->type == FatVolTypeFat32 ? 2 : 1); b++) {
        r = fatvol_window_load(v, boots[b]);
        if(r != FatVolOk) return r;
        if(fatvol_ld16(v->window + 510) == 0xAA55 && (v->window[offset - 5] == 0x29 || v->window[offset - 5] == 0x28)) {
            // An empty label writes "NO NAME" padded with spaces to 11 bytes.
            if(n == 0) memcpy(v->window + offset, "NO NAME    ", 11);
            else memcpy(v->window + offset, fat_label, 11);
            v->window_dirty = true;
        }
    }
    return fatvol_volume_sync(v);
}
