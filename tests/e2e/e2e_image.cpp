/*
 * Builds card images from folder cards and reads them back so they can be compared with the folder
 * cards. The card-image library opens the image file as a block device, and fatvol mounts
 * partition p + 1 for each name in kPartitions. image_from_folder formats a fresh image, then
 * copies each partition's matching host folder in with copy_in; image_tree mounts the same two
 * partitions and flattens them into a path-to-content map with walk. copy_sparse serves both
 * copy_image and image_fsck, which cuts each MBR partition out into a temporary file for
 * fsck.exfat. Every mount is unmounted and freed before the image is closed.
 */
#include "e2e_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "card/card_image.h"
#include "e2e_support.h"
#include "fatvol/fatvol.h"
#include "sim_card_image.h"

namespace e2e {

namespace {

// Index p stands for MBR partition p + 1: bkp is the first partition and ext the second.
// image_from_folder and image_tree both rely on this order.
const char* const kPartitions[2] = {"bkp", "ext"};

// Recreates the host tree under `from` at volume path `to`, depth first. `to` is "" for the root,
// so every path starts with "/". An existing folder (FatVolExist) is reused and symlinks are
// skipped. It stops at the first failure, and `error` names the path and fatvol's numeric result.
bool copy_in(FatVolVolume* volume, const fs::path& from, const std::string& to, std::string& error) {
    for(const auto& entry : fs::directory_iterator(from)) {
        const std::string path = to + "/" + entry.path().filename().string();
        if(entry.is_symlink()) continue;
        if(entry.is_directory()) {
            FatVolResult r = fatvol_mkdir(volume, path.c_str());
            if(r != FatVolOk && r != FatVolExist) {
                error = "mkdir " + path + ": " + std::to_string(int(r));
                return false;
            }
            if(!copy_in(volume, entry.path(), path, error)) return false;
            continue;
        }
        // The whole file is read into memory. FATVOL_CREATE_ALWAYS replaces any file already
        // there, and an empty file is created by the open and close alone, without a write.
        const std::string content = slurp(entry.path());
        FatVolFile* file = fatvol_file_alloc();
        FatVolResult r = fatvol_file_open(volume, file, path.c_str(), FATVOL_WRITE | FATVOL_CREATE_ALWAYS);
        size_t done = 0;
        if(r == FatVolOk && !content.empty()) r = fatvol_file_write(file, content.data(), content.size(), &done);
        // A write that reports fewer bytes than asked is turned into FatVolDenied, so a partial
        // copy is never taken for success.
        if(r == FatVolOk && done != content.size()) r = FatVolDenied;
        // The file is closed and freed on every path. The error reported is the write's result
        // when that failed, else the close's.
        const FatVolResult closed = fatvol_file_close(file);
        fatvol_file_free(file);
        if(r != FatVolOk || closed != FatVolOk) {
            error = "write " + path + ": " + std::to_string(int(r != FatVolOk ? r : closed));
            return false;
        }
    }
    return true;
}

// Adds every entry under `dir` ("" for the root) to `out`, keyed by `prefix` plus the path without
// its leading "/". For example, prefix "ext/" and file /update/e2e/x give the key
// "ext/update/e2e/x". Folders get a trailing "/" and empty content. A folder that cannot be opened
// adds nothing, and a file that cannot be opened maps to "".
void walk(FatVolVolume* volume, const std::string& dir, const std::string& prefix,
          std::map<std::string, std::string>& out) {
    FatVolDir* d = fatvol_dir_alloc();
    if(fatvol_dir_open(volume, d, dir.empty() ? "/" : dir.c_str()) == FatVolOk) {
        FatVolInfo info;
        std::vector<std::pair<std::string, bool>> entries;
        // An empty name ends the listing. The entries are gathered and the handle closed before
        // recursing, so no directory stays open while its subfolders are walked.
        while(fatvol_dir_read(d, &info) == FatVolOk && info.name[0])
            entries.push_back({info.name, (info.attributes & FATVOL_ATTR_DIRECTORY) != 0});
        fatvol_dir_close(d);
        for(const auto& [name, is_dir] : entries) {
            const std::string path = dir + "/" + name;
            if(is_dir) {
                out[prefix + path.substr(1) + "/"] = "";
                walk(volume, path, prefix, out);
                continue;
            }
            FatVolFile* f = fatvol_file_alloc();
            std::string content;
            if(fatvol_file_open(volume, f, path.c_str(), FATVOL_READ) == FatVolOk) {
                content.resize(fatvol_file_size(f));
                size_t done = 0;
                fatvol_file_read(f, content.data(), content.size(), &done);
                // Trimming to the bytes actually read keeps a short read from leaving trailing
                // zeros in the content.
                content.resize(done);
                fatvol_file_close(f);
            }
            fatvol_file_free(f);
            out[prefix + path.substr(1)] = content;
        }
    }
    fatvol_dir_free(d);
}

// The `length` bytes of `from` at `offset` into a file of their own, holes kept as
// holes (an image is mostly never-written sectors); `error` says what failed.
void copy_sparse(const fs::path& from, const fs::path& to, uint64_t offset, uint64_t length, std::string& error) {
    // Both files are opened before any check. A failed open or ftruncate sets `error`, and the
    // loop never runs. Sizing the output to `length` up front makes trailing holes still count
    // towards the file size.
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if(in < 0 || out < 0 || ftruncate(out, off_t(length)) != 0) error = "cannot copy the partition out";
    std::vector<char> buffer(1 << 20);
    off_t at = off_t(offset);
    const off_t end = off_t(offset + length);
    while(error.empty() && at < end) {
        // SEEK_DATA and SEEK_HOLE jump between written regions, and only those are copied, at
        // output offset pos - `offset`. For example, with `offset` 8 MiB, data at 9 MiB to 9.5 MiB
        // lands at 1 MiB to 1.5 MiB of the output; the rest stays a hole.
        const off_t data = lseek(in, at, SEEK_DATA);
        if(data < 0 || data >= end) break; // only holes left
        off_t hole = lseek(in, data, SEEK_HOLE);
        // A failed SEEK_HOLE, or a hole that lies past the range, limits the copy to `end`.
        if(hole < 0 || hole > end) hole = end;
        for(off_t pos = data; error.empty() && pos < hole;) {
            // Copies in pieces of at most 1 MiB, the buffer's size, so a large data region never
            // needs a buffer of its own size.
            const size_t n = size_t(std::min<off_t>(off_t(buffer.size()), hole - pos));
            if(pread(in, buffer.data(), n, pos) != ssize_t(n) || pwrite(out, buffer.data(), n, pos - off_t(offset)) != ssize_t(n))
                error = "cannot copy the partition out";
            pos += off_t(n);
        }
        at = hole;
    }
    if(in >= 0) close(in);
    if(out >= 0) close(out);
}

} // namespace

// Formats `bytes` into a new image, then mounts partition p + 1 for each of bkp/ and ext/ that
// exists in `card` and copies that folder in. A missing folder leaves its partition formatted but
// empty. The first failure ends the loop, but the image is closed either way.
bool image_from_folder(const fs::path& card, const fs::path& image, uint64_t bytes, std::string& error) {
    if(!sim_card_image_format(image.string(), bytes, error)) return false;
    CardImage* img = card_image_open(image.string(), true, &error);
    if(!img) return false;
    bool ok = true;
    for(int p = 0; p < 2 && ok; p++) {
        if(!fs::is_directory(card / kPartitions[p])) continue;
        FatVolVolume* v = fatvol_volume_alloc();
        ok = fatvol_mount(v, card_image_device(img), uint8_t(p + 1)) == FatVolOk;
        if(!ok) error = std::string("cannot mount ") + kPartitions[p];
        if(ok) ok = copy_in(v, card / kPartitions[p], "", error);
        fatvol_unmount(v);
        fatvol_volume_free(v);
    }
    card_image_close(img);
    return ok;
}

// Returns an empty map when the image does not open. A partition that fails to mount is left out,
// including its "bkp/" or "ext/" key, so a comparison with tree() of the folder card then fails.
std::map<std::string, std::string> image_tree(const fs::path& image) {
    std::map<std::string, std::string> out;
    std::string error;
    CardImage* img = card_image_open(image.string(), false, &error);
    if(!img) return out;
    for(int p = 0; p < 2; p++) {
        FatVolVolume* v = fatvol_volume_alloc();
        if(fatvol_mount(v, card_image_device(img), uint8_t(p + 1)) == FatVolOk) {
            out[std::string(kPartitions[p]) + "/"] = "";
            walk(v, "", std::string(kPartitions[p]) + "/", out);
            fatvol_unmount(v);
        }
        fatvol_volume_free(v);
    }
    card_image_close(img);
    return out;
}

bool copy_image(const fs::path& from, const fs::path& to) {
    std::string error;
    // The range runs from 0 to the whole file size, so the copy has the same size while only
    // written regions take space.
    copy_sparse(from, to, 0, fs::file_size(from), error);
    return error.empty();
}

// Reads the four primary MBR entries, 16 bytes each, starting at 0x1BE. In each entry, byte 4 is
// the type, and the little-endian start sector and sector count sit at 8 and 12. Entries with type
// 0 or no sectors are skipped. Each partition is copied to "<image>.partN", checked with
// fsck.exfat -n, which changes nothing, and then removed.
std::string image_fsck(const fs::path& image) {
    std::ifstream in(image, std::ios::binary);
    uint8_t mbr[512] = {};
    in.read(reinterpret_cast<char*>(mbr), sizeof(mbr));
    std::string report;
    for(int p = 0; p < 4; p++) {
        const uint8_t* e = mbr + 0x1BE + 16 * p;
        const uint32_t start = e[8] | (e[9] << 8) | (e[10] << 16) | (uint32_t(e[11]) << 24);
        const uint32_t count = e[12] | (e[13] << 8) | (e[14] << 16) | (uint32_t(e[15]) << 24);
        if(e[4] == 0 || count == 0) continue;
        const fs::path part = image.string() + ".part" + std::to_string(p + 1);
        std::string copy_error;
        copy_sparse(image, part, uint64_t(start) * 512, uint64_t(count) * 512, copy_error);
        const Process fsck = run_process({"/bin/sh", "-c", "fsck.exfat -n '" + part.string() + "' 2>&1"});
        fs::remove(part);
        // A failed copy or a nonzero fsck exit adds one line with the partition number, the copy
        // error and the checker's output; clean partitions add nothing.
        if(!copy_error.empty() || fsck.status != 0)
            report += "partition " + std::to_string(p + 1) + ": " + copy_error + fsck.out + "\n";
    }
    return report;
}

} // namespace e2e
