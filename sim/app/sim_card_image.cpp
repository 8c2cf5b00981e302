/*
 * Partitions and formats blank card images, and reads files back out of an image through a
 * read-only wrapper around its block device. SimCardImageReader opens the image once and mounts
 * both partitions. read and exists map a card path onto a partition with split. read_written also
 * records which sectors a read touches and asks the caller's predicate whether any of them was
 * written. The wrapper refuses writes, so reading never changes the image.
 */
#include "sim_card_image.h"


#include "card/card_image.h"
#include "fatvol/fatvol.h"

namespace {

// The backup partition's size in sectors, 256 MiB by the message below; the external partition
// gets the remainder.
constexpr uint32_t kBackupSectors = 524288;

// "/ext/a/b" → partition 2, "/a/b"; "/bkp/..." → partition 1.
bool split(const std::string& card_path, int& partition, std::string& path) {
    auto starts = [&](const char* prefix) {
        const std::string p(prefix);
        return card_path.compare(0, p.size(), p) == 0 && (card_path.size() == p.size() || card_path[p.size()] == '/');
    };
    // partition is an index into the reader's volume slots: 1 is the partition mounted as number
    // 2, and 0 the one mounted as number 1. Example: "/ext" alone gives "/", and "/extra" matches
    // neither prefix.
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
    // An equal size is refused too, since it would leave the external partition with no sectors.
    if(sectors <= kBackupSectors) {
        error = "a card needs more than 256 MiB";
    } else {
        const uint32_t sizes[2] = {kBackupSectors, sectors - kBackupSectors};
        FatVolResult r = fatvol_fdisk(device, sizes, 2);
        if(r != FatVolOk) error = "partitioning failed: " + std::to_string(int(r));
        // Stops at the first failure, so error names the partition that failed and ok below
        // reports the failure.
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

namespace {

// The image's block device with a record of the sectors read while recording is on.
struct RecordingDevice {
    FatVolBlockDevice device;
    FatVolBlockDevice* inner = nullptr;
    bool recording = false;
    std::vector<uint32_t> sectors;
    // Updated by every read so that read_written can find the last sector a mount read.
    uint32_t last_read = 0; // recording or not
};

RecordingDevice* recorder(FatVolBlockDevice* device) {
    return static_cast<RecordingDevice*>(device->context);
}

FatVolBlockResult recording_status(FatVolBlockDevice* d) {
    FatVolBlockDevice* inner = recorder(d)->inner;
    return inner->api->status(inner);
}

FatVolBlockResult recording_sector_count(FatVolBlockDevice* d, uint32_t* count) {
    FatVolBlockDevice* inner = recorder(d)->inner;
    return inner->api->sector_count(inner, count);
}

FatVolBlockResult recording_read(FatVolBlockDevice* d, uint8_t* buffer, uint32_t sector, uint32_t count) {
    RecordingDevice* r = recorder(d);
    if(r->recording) {
        for(uint32_t i = 0; i < count; i++) r->sectors.push_back(sector + i);
    }
    r->last_read = sector + count - 1;
    return r->inner->api->read(r->inner, buffer, sector, count);
}

FatVolBlockResult recording_write(FatVolBlockDevice*, const uint8_t*, uint32_t, uint32_t) {
    // Writes are refused as write-protected and sync does nothing, so the image is never modified
    // through the reader.
    return FatVolBlockWriteProtected;
}

FatVolBlockResult recording_sync(FatVolBlockDevice*) {
    return FatVolBlockOk;
}

const FatVolBlockDeviceApi kRecordingApi = {
    recording_status, recording_sector_count, recording_read, recording_write, recording_sync,
};

} // namespace

struct SimCardImageReader::State {
    CardImage* image = nullptr;
    RecordingDevice device;
    FatVolVolume* volumes[2] = {};
    uint32_t data_start[2] = {};
};

SimCardImageReader::SimCardImageReader(const std::string& path) : state_(new State) {
    std::string error;
    state_->image = card_image_open(path, false, &error);
    // An image that will not open leaves both slots null, so ok() is false and every lookup
    // returns false.
    if(!state_->image) return;
    RecordingDevice& rec = state_->device;
    rec.inner = card_image_device(state_->image);
    rec.device.api = &kRecordingApi;
    rec.device.context = &rec;
    for(int p = 0; p < 2; p++) {
        FatVolVolume* v = fatvol_volume_alloc();
        // Slot p holds partition p + 1. A mount failure leaves the slot null, and paths on that
        // partition then fail.
        if(fatvol_mount(v, &rec.device, uint8_t(p + 1)) == FatVolOk) {
            state_->volumes[p] = v;
            state_->data_start[p] = fatvol_data_start(v);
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
    // Only the external partition must be mounted; a missing backup partition makes only /bkp
    // paths fail.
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
        // An empty file skips the read; any other file succeeds only if every byte arrived.
        ok = out.empty() || (fatvol_file_read(file, out.data(), out.size(), &done) == FatVolOk && done == out.size());
        fatvol_file_close(file);
    }
    fatvol_file_free(file);
    return ok;
}

bool SimCardImageReader::read_written(const std::string& card_path, std::vector<uint8_t>& out,
                                      const std::function<bool(uint32_t sector)>& written) {
    int p = 0;
    std::string path;
    if(!split(card_path, p, path) || !state_->volumes[p]) return false;
    RecordingDevice& rec = state_->device;
    FatVolFile* file = fatvol_file_alloc();
    bool ok = fatvol_file_open(state_->volumes[p], file, path.c_str(), FATVOL_READ) == FatVolOk;
    bool was_written = false;
    if(ok) {
        out.resize(fatvol_file_size(file));
        size_t done = 0;
        // The file's own sectors: those its content is read from (the allocation
        // table, which every file shares, is not the file's).
        rec.sectors.clear();
        rec.recording = true;
        ok = out.empty() || (fatvol_file_read(file, out.data(), out.size(), &done) == FatVolOk && done == out.size());
        rec.recording = false;
        fatvol_file_close(file);
        for(uint32_t sector : rec.sectors) {
            // Sectors before the data area belong to the allocation table, not the file, so they
            // are ignored. One written sector is enough.
            if(sector >= state_->data_start[p] && written(sector)) was_written = true;
        }
    }
    fatvol_file_free(file);
    if(ok && out.empty()) {
        // The sector the entry is found in: the last one a lookup on a freshly mounted
        // volume reads, or the one the mount read last when the lookup found the entry
        // in the volume's sector buffer.
        fatvol_unmount(state_->volumes[p]);
        // Remounting empties the volume's sector buffer. If the remount fails, the slot is freed
        // and set to null, so later calls on this partition return false.
        if(fatvol_mount(state_->volumes[p], &rec.device, uint8_t(p + 1)) != FatVolOk) {
            fatvol_volume_free(state_->volumes[p]);
            state_->volumes[p] = nullptr;
            return false;
        }
        // Taken after the mount: if the stat below finds the entry in the buffer and reads
        // nothing, this sector holds it.
        const uint32_t buffered = rec.last_read;
        rec.sectors.clear();
        rec.recording = true;
        FatVolInfo info;
        ok = fatvol_stat(state_->volumes[p], path.c_str(), &info) == FatVolOk;
        rec.recording = false;
        // The last sector the lookup read is taken as the one holding the entry.
        was_written = ok && written(rec.sectors.empty() ? buffered : rec.sectors.back());
    }
    return ok && was_written;
}

bool SimCardImageReader::exists(const std::string& card_path) {
    int p = 0;
    std::string path;
    if(!split(card_path, p, path) || !state_->volumes[p]) return false;
    FatVolInfo info;
    return fatvol_stat(state_->volumes[p], path.c_str(), &info) == FatVolOk;
}
