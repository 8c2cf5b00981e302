#pragma once
// A card image seen from the simulator's side (not the device's): making a blank
// card the way the device partitions and formats one, and reading files out of an
// image after a run, for the run's figures. Through the firmware's own file system
// library on an image-file block device.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A blank card of `bytes`: an MBR with the backup partition (524,288 sectors requested)
// and the external partition (the rest), both exFAT without a label, as the device's
// partitioning leaves them. False with `error` on failure.
bool sim_card_image_format(const std::string& path, uint64_t bytes, std::string& error);

// Reading files of an image ("/ext/..." or "/bkp/..."): the image is opened read-only
// and both partitions mounted once.
class SimCardImageReader {
public:
    explicit SimCardImageReader(const std::string& path);
    ~SimCardImageReader();
    bool ok() const;
    bool read(const std::string& card_path, std::vector<uint8_t>& out);
    bool exists(const std::string& card_path);
    // Reads a file only if it was written while `written` (an image sector number) says
    // so of a sector of its content; an empty file has none, and the sector holding its
    // directory entry stands for it. False for a file that was not written or cannot be read.
    bool read_written(const std::string& card_path, std::vector<uint8_t>& out,
                      const std::function<bool(uint32_t sector)>& written);

private:
    struct State;
    std::unique_ptr<State> state_;
};
