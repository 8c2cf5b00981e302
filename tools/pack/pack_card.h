#pragma once
// `pendrix-pack card ...` and `install --card-image`: files in and out of a card
// image (an MBR with the backup and external partitions, as the device formats a
// card), through the firmware's own FAT/exFAT library; no mount, no FUSE.
//
// Card paths begin with /ext (the external partition) or /bkp (the backup one) and
// are compared without regard to letter case; "." steps are dropped and ".." is
// refused.
#include <cstdint>
#include <string>
#include <vector>

#include "pack_install.h"

namespace pack {

struct CardCommand {
    std::string image;
    std::vector<std::string> paths;
};

// Each answers true on success; `out` gets what the command prints, `error` why it failed.
bool card_format(const std::string& image, uint64_t bytes, std::string& out, std::string& error);
bool card_ls(const CardCommand& c, std::string& out, std::string& error);
// get CARDPATH HOSTFILE; a card folder goes to the host folder HOSTFILE with its tree
bool card_get(const CardCommand& c, std::string& out, std::string& error);
// put HOSTFILE CARDPATH (missing parent folders are made); a host folder goes into the
// card folder CARDPATH with its tree (links skipped)
bool card_put(const CardCommand& c, std::string& out, std::string& error);
// rm CARDPATH... (files and empty folders)
bool card_rm(const CardCommand& c, std::string& out, std::string& error);
// mkdir CARDPATH... (with parents; an existing folder is fine)
bool card_mkdir(const CardCommand& c, std::string& out, std::string& error);

// `install` into the card image `image` (options.card unused): the package goes to
// /ext/update/NAME/ (written beside and renamed into place), then the pointer and
// session files.
bool pack_install_image(
    const InstallOptions& options, const std::string& image, std::string& report, std::string& error);

} // namespace pack
