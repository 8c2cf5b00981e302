#pragma once
// Card images in the end-to-end tests: a folder card copied into a fresh image, an
// image's content as a tree (comparable with e2e::tree of a folder card), and the
// standard checker run over each of its partitions.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace e2e {

// A blank card of `bytes` (partitioned and formatted as the device does) holding the
// files and folders of `card` (its bkp/ and ext/). Links are not copied.
bool image_from_folder(const std::filesystem::path& card, const std::filesystem::path& image, uint64_t bytes,
                       std::string& error);

// "bkp/...", "ext/..." → content ("/" suffix and no content for folders).
std::map<std::string, std::string> image_tree(const std::filesystem::path& image);

// A copy of an image that keeps its never-written sectors as holes (an image of some
// hundred MiB holds a few).
bool copy_image(const std::filesystem::path& from, const std::filesystem::path& to);

// fsck.exfat -n over each partition of the image's MBR; "" when all are clean, else
// the checker's output.
std::string image_fsck(const std::filesystem::path& image);

} // namespace e2e
