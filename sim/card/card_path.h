#pragma once
// Turns a back-end path ("1://a/b") into a host path inside one partition
// directory. Names compare without regard to ASCII letter case, as on the card's
// FAT/exFAT volumes; a missing last component keeps the case given. No result
// ever lies outside the partition directory: ".." above its root and symbolic
// links that lead out of it are refused.
#include <cstdint>
#include <string>

#include "card/card_result.h"

struct CardPath {
    std::string host; // the host path (for a missing last component: where it would be created)
    bool exists = false;
    bool is_dir = false;
    bool is_root = false;
    // The last component is a link inside the partition; `entry` is the link itself.
    bool is_link = false;
    std::string entry;
    uint64_t size = 0; // of an existing file (of what a link points at)
    // The folder that holds the last component, open as a path descriptor owned by
    // the resolver (valid until the next resolution or change of folders), and the
    // component's name in it as stored (as given when missing). Operations on the
    // entry itself go relative to it, so the host does not walk the whole path again.
    int dir_fd = -1;
    std::string name;
};

// partition_root must be canonical (no links, no trailing "/").
CardResult card_path_resolve(const std::string& partition_root, const char* backend_path, CardPath& out);

// True when path is partition_root or lies below it.
bool card_path_is_inside(const std::string& partition_root, const std::string& path);

// True when FAT can store the name (no control characters, none of \ : * ? " < > |).
bool card_path_name_is_valid(const std::string& name);

// ASCII case-insensitive equality.
bool card_path_names_equal(const std::string& a, const std::string& b);

// Names are found through a per-directory index of the host directory. The back-end
// tells it about every entry it creates or removes (without looking at the directory
// again); a directory changed from outside the run is indexed anew when its
// modification or status-change time moves past the last change made here (or
// differs, when nothing was changed here since it was seen). A change from outside
// within the file system's timestamp granularity of one made here can go unseen
// until the directory changes again.
void card_path_note_created(const std::string& host_path);
void card_path_note_removed(const std::string& host_path);
// Drops every index (a new card, a formatted or re-partitioned one).
void card_path_forget_indexes();

// Folders resolved once are remembered by the components as given, with a path
// descriptor, so that a path below one costs a single look-up of that folder relative
// to the partition (still the same directory?) instead of one per component. The
// partition directory itself is held open from its first use; when it is removed
// from outside the run, the next look-up that fails takes it anew by its path. The back-end calls this whenever it makes or removes a folder or
// a link, which can change how a name resolves.
void card_path_note_folder_changed();
// A folder (not a link) was removed: the folders remembered at or below it go, the
// others still resolve as before.
void card_path_note_folder_removed(const std::string& host_path);
