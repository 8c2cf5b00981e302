#pragma once
// A resource directory as the device will hold it under /ext: its entries, the
// "Manifest" that describes them and the ustar archive that carries both.
#include <cstdint>
#include <string>
#include <vector>

#include "pack_format.h"

namespace pack {

struct ResourceEntry {
    std::string path; // relative to the resource root, "/" separated
    bool is_directory = false;
    uint64_t size = 0;
    uint8_t md5[16] = {};
    std::string source; // host path of the file
};

struct ResourceSet {
    std::vector<ResourceEntry> entries; // pre-order: a directory before what it holds
};

// Reads a host directory. Fails with `error` for anything the card cannot hold as
// given: a name FAT cannot store, two names that differ only in letter case, links
// and special files, a root entry named "Manifest", a path too long for the archive.
bool resource_set_scan(const std::string& root, ResourceSet& set, std::string& error);

// The "Manifest" text: V and T lines, then D and F lines in entry order.
std::string resource_manifest_text(const ResourceSet& set, const std::string& version, uint64_t timestamp);

// MD5 of a whole file, or of bytes in memory.
bool md5_file(const std::string& path, uint8_t digest[16]);
void md5_bytes(const uint8_t* data, size_t size, uint8_t digest[16]);

// The archive: "Manifest" first, then every entry in order.
bool resource_archive_build(const ResourceSet& set, const std::string& manifest, uint32_t mtime,
                            std::vector<uint8_t>& out, std::string& error);

} // namespace pack
