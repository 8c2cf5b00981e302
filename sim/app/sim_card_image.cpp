#include "sim_card_image.h"

#include "card/card_image.h"
#include "fatvol/fatvol.h"

namespace {

constexpr uint32_t kBackupSectors = 524288;

// "/ext/a/b" → partition 2, "/a/b"; "/bkp/..." → partition 1.
bool split(const std::string& card_path, int& partition, std::string& path) {
    auto starts = [&](const char* prefix) {
        const std::string p(prefix);
        return card_path.compare(0, p.size(), p) == 0 && (card_path.size() == p.size() || card_path[p.size()] == '/');
    };
    if(starts("/ext")) {
        partition = 1;
        path = card_path.substr(4);
    } else if(starts("/bkp")) {
        partition = 0;
        path = card_path.substr(4);
    } else {
        return false;
    }
    if(path.empty()) path = "/";
    return true;
}

} // namespace

bool sim_card_image_format(const std::string& path, uint64_t bytes, std::string& error) {
    CardImage* image = card_image_create(path, bytes, &error);
    if(!image) return false;
    FatVolBlockDevice* device = card_image_device(image);
    bool ok = false;
    const uint32_t sectors = card_image_sectors(image);
    if(sectors <= kBackupSectors) {
        error = "a card needs more than 256 MiB";
    } else {
        const uint32_t sizes[2] = {kBackupSectors, sectors - kBackupSectors};
        FatVolResult r = fatvol_fdisk(device, sizes, 2);
        if(r != FatVolOk) error = "partitioning failed: " + std::to_string(int(r));
        for(uint8_t p = 1; r == FatVolOk && p <= 2; p++) {
            r = fatvol_mkfs(device, p, FatVolFormatExfat);
            if(r != FatVolOk) error = "making the file system of partition " + std::to_string(p) +
                                      " failed: " + std::to_string(int(r));
        }
        ok = r == FatVolOk;
    }
    card_image_close(image);
    return ok;
}

struct SimCardImageReader::State {
    CardImage* image = nullptr;
    FatVolVolume* volumes[2] = {};
};

SimCardImageReader::SimCardImageReader(const std::string& path) : state_(new State) {
    std::string error;
    state_->image = card_image_open(path, false, &error);
    if(!state_->image) return;
    for(int p = 0; p < 2; p++) {
        FatVolVolume* v = fatvol_volume_alloc();
        if(fatvol_mount(v, card_image_device(state_->image), uint8_t(p + 1)) == FatVolOk) {
            state_->volumes[p] = v;
        } else {
            fatvol_volume_free(v);
        }
    }
}

SimCardImageReader::~SimCardImageReader() {
    for(auto* v : state_->volumes) {
        if(!v) continue;
        fatvol_unmount(v);
        fatvol_volume_free(v);
    }
    if(state_->image) card_image_close(state_->image);
}

bool SimCardImageReader::ok() const {
    return state_->volumes[1] != nullptr;
}

bool SimCardImageReader::read(const std::string& card_path, std::vector<uint8_t>& out) {
    int p = 0;
    std::string path;
    if(!split(card_path, p, path) || !state_->volumes[p]) return false;
    FatVolFile* file = fatvol_file_alloc();
    bool ok = fatvol_file_open(state_->volumes[p], file, path.c_str(), FATVOL_READ) == FatVolOk;
    if(ok) {
        out.resize(fatvol_file_size(file));
        size_t done = 0;
        ok = out.empty() || (fatvol_file_read(file, out.data(), out.size(), &done) == FatVolOk && done == out.size());
        fatvol_file_close(file);
    }
    fatvol_file_free(file);
    return ok;
}

bool SimCardImageReader::exists(const std::string& card_path) {
    int p = 0;
    std::string path;
    if(!split(card_path, p, path) || !state_->volumes[p]) return false;
    FatVolInfo info;
    return fatvol_stat(state_->volumes[p], path.c_str(), &info) == FatVolOk;
}
