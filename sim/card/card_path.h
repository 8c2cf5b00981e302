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
// tells it about every entry it creates or removes; a directory changed from outside
// the run is indexed anew when its modification time moves. A change from outside
// within the file system's timestamp granularity of one made here can go unseen
// until the directory changes again.
void card_path_note_created(const std::string& host_path);
void card_path_note_removed(const std::string& host_path);
// Drops every index (a new card, a formatted or re-partitioned one).
void card_path_forget_indexes();

// Folders resolved once are remembered by the components as given, so that a path
// below one costs a single lstat of that folder (still the same directory?) instead of
// one per component. The back-end calls this whenever it makes or removes a folder or
// a link, which can change how a name resolves.
void card_path_note_folder_changed();
