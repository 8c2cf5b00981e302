/*
 * Reads a host resource directory into a ResourceSet, refusing anything a FAT card cannot hold as
 * given, then renders the Manifest text and builds the tar archive. resource_set_scan clears the
 * set and recurses through scan_dir. scan_dir appends entries in pre-order and records each file's
 * size and MD5. resource_manifest_text and resource_archive_build both walk the entries in that
 * same order, so Manifest lines and archive members line up.
 */
#include "resource_set.h"

#include <nettle/md5.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace pack {

namespace {

// Only ASCII A–Z are folded, and all other bytes, including non-ASCII letters, stay as they are.
std::string fold_case(const std::string& s) {
    std::string out = s;
    for(char& c : out) {
        if(c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

bool scan_dir(const fs::path& dir, const std::string& rel, ResourceSet& set, std::string& error) {
    std::error_code ec;
    std::vector<fs::directory_entry> children;
    // All children are gathered first so a listing error is caught before any work. Sorting by
    // filename makes the entry order independent of how the host lists the directory.
    for(fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
    if(ec) {
        error = "cannot read directory " + dir.string() + ": " + ec.message();
        return false;
    }
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

    // Maps each folded name to the first name seen in this directory only. Sorted, "Logo.png"
    // comes before "logo.png" ('L' < 'l'), so the error names them in that order.
    std::map<std::string, std::string> folded;
    for(const auto& child : children) {
        std::string name = child.path().filename().string();
        std::string path = rel.empty() ? name : rel + "/" + name;
        std::string why;
        if(!fat_name_ok(name, why)) {
            error = "resource \"" + path + "\": " + why;
            return false;
        }
        auto [it, fresh] = folded.emplace(fold_case(name), name);
        if(!fresh) {
            error = "resources \"" + it->second + "\" and \"" + name + "\" in \"" + (rel.empty() ? "." : rel) +
                    "\" differ only in letter case, which FAT cannot tell apart";
            return false;
        }
        // Only the root is checked, ignoring case, because the archive's generated "Manifest"
        // member sits there.
        if(rel.empty() && fold_case(name) == "manifest") {
            error = "resource \"" + name + "\" at the root would be replaced by the generated Manifest";
            return false;
        }
        std::string prefix, tar_name;
        // The length check runs on the path plus a trailing "/", one byte longer than the bare
        // path.
        if(!tar_split_name(path + "/", prefix, tar_name)) {
            error = "resource path too long for the archive: " + path;
            return false;
        }
        // symlink_status reports a link as a link instead of following it to its target.
        auto st = child.symlink_status(ec);
        if(ec) {
            error = "cannot stat " + child.path().string() + ": " + ec.message();
            return false;
        }
        if(fs::is_symlink(st)) {
            error = "resource \"" + path + "\" is a symbolic link; the card holds only files and folders";
            return false;
        }
        ResourceEntry e;
        e.path = path;
        e.source = child.path().string();
        if(fs::is_directory(st)) {
            e.is_directory = true;
            // The directory entry is pushed before its contents, which keeps the pre-order the
            // header promises.
            set.entries.push_back(e);
            if(!scan_dir(child.path(), path, set, error)) return false;
        } else if(fs::is_regular_file(st)) {
            e.size = fs::file_size(child.path(), ec);
            // 0xFFFFFFFF is the largest size allowed, one byte under 4 GiB.
            if(ec || e.size > 0xFFFFFFFFull) {
                error = "resource \"" + path + "\" is unreadable or larger than 4 GiB";
                return false;
            }
            if(!md5_file(e.source, e.md5)) {
                error = "cannot read resource " + e.source;
                return false;
            }
            set.entries.push_back(e);
        } else {
            error = "resource \"" + path + "\" is neither a file nor a folder";
            return false;
        }
    }
    return true;
}

} // namespace

bool resource_set_scan(const std::string& root, ResourceSet& set, std::string& error) {
    set.entries.clear();
    std::error_code ec;
    if(!fs::is_directory(root, ec)) {
        error = "resource directory " + root + " does not exist";
        return false;
    }
    return scan_dir(root, "", set, error);
}

std::string resource_manifest_text(const ResourceSet& set, const std::string& version, uint64_t timestamp) {
    // Version "1.2" and timestamp 5 give "V:1.2\nT:5\n", followed by lines such as "D:fonts" and
    // "F:<32 hex digits>:1024:fonts/a.bin".
    std::string out = "V:" + version + "\nT:" + std::to_string(timestamp) + "\n";
    for(const auto& e : set.entries) {
        if(e.is_directory) {
            out += "D:" + e.path + "\n";
        } else {
            char hex[33];
            // Each byte becomes two lowercase hex digits. With size 3, snprintf writes its NUL
            // just past them, and the last one lands in hex[32] and ends the string.
            for(int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", e.md5[i]);
            out += "F:" + std::string(hex) + ":" + std::to_string(e.size) + ":" + e.path + "\n";
        }
    }
    return out;
}

bool md5_file(const std::string& path, uint8_t digest[16]) {
    std::ifstream in(path, std::ios::binary);
    if(!in) return false;
    md5_ctx ctx;
    md5_init(&ctx);
    std::vector<char> buf(1 << 16);
    // The final short read still hashes its gcount bytes. bad() separates a real read error from
    // the normal end of file.
    while(in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        md5_update(&ctx, size_t(in.gcount()), reinterpret_cast<const uint8_t*>(buf.data()));
    }
    if(in.bad()) return false;
    md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
    return true;
}

void md5_bytes(const uint8_t* data, size_t size, uint8_t digest[16]) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, size, data);
    md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
}

bool resource_archive_build(const ResourceSet& set, const std::string& manifest, uint32_t mtime,
                            std::vector<uint8_t>& out, std::string& error) {
    std::vector<TarMember> members;
    TarMember m;
    // "Manifest" goes first, and every member shares the given mtime, so the archive bytes depend
    // only on the contents and that value.
    m.name = "Manifest";
    m.data.assign(manifest.begin(), manifest.end());
    m.mtime = mtime;
    members.push_back(std::move(m));
    for(const auto& e : set.entries) {
        TarMember t;
        t.name = e.path;
        t.is_directory = e.is_directory;
        t.mtime = mtime;
        // File contents are read again from the host at build time, not taken from the scan.
        if(!e.is_directory && !read_file(e.source, t.data)) {
            error = "cannot read resource " + e.source;
            return false;
        }
        members.push_back(std::move(t));
    }
    return tar_build(members, out, error);
}

} // namespace pack
