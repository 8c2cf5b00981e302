// The image-file block device.
#include "card/card_image.h"

#include "fatvol/fatvol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The device is embedded so its context can point back at the CardImage that holds it. The image
// owns fd, and card_image_close releases both.
struct CardImage {
    FatVolBlockDevice device;
    int fd = -1;
    bool writable = false;
    uint32_t sectors = 0;
    uint64_t writes = 0;
    int64_t cut_at = -1; // write count at which power goes, -1 never
};

namespace {

constexpr uint64_t kSector = FATVOL_SECTOR_SIZE;

CardImage* image_of(FatVolBlockDevice* device) {
    return static_cast<CardImage*>(device->context);
}

bool powered(const CardImage* image) {
    // Writes are accepted while the count stays below cut_at. For example, cut_after(3) at 10
    // writes sets cut_at to 13: writes 10, 11 and 12 go through, and after that the card reports
    // not ready.
    return image->cut_at < 0 || static_cast<int64_t>(image->writes) < image->cut_at;
}

FatVolBlockResult image_status(FatVolBlockDevice* device) {
    return powered(image_of(device)) ? FatVolBlockOk : FatVolBlockNotReady;
}

FatVolBlockResult image_sector_count(FatVolBlockDevice* device, uint32_t* count) {
    *count = image_of(device)->sectors;
    return FatVolBlockOk;
}

bool in_range(const CardImage* image, uint32_t sector, uint32_t count) {
    // Comparing count against sectors minus sector avoids overflow in sector + count. With 100
    // sectors, sector 98 may take 2 sectors but not 3, and a count of zero is refused.
    return count > 0 && sector < image->sectors && count <= image->sectors - sector;
}

FatVolBlockResult image_read(FatVolBlockDevice* device, uint8_t* buffer, uint32_t sector, uint32_t count) {
    CardImage* image = image_of(device);
    if(!in_range(image, sector, count)) return FatVolBlockParameter;
    // Both offset and length are widened before the multiply, so large sector numbers do not wrap
    // in 32 bits.
    size_t length = static_cast<size_t>(count) * kSector;
    off_t at = static_cast<off_t>(sector) * kSector;
    size_t done = 0;
    while(done < length) {
        // pread may return less than asked for, so the loop continues from where it stopped. EINTR
        // is retried, and 0 (end of file) counts as an error.
        ssize_t n = pread(image->fd, buffer + done, length - done, at + static_cast<off_t>(done));
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return FatVolBlockError;
        done += static_cast<size_t>(n);
    }
    return FatVolBlockOk;
}

FatVolBlockResult image_write(FatVolBlockDevice* device, const uint8_t* buffer, uint32_t sector, uint32_t count) {
    CardImage* image = image_of(device);
    // Power is checked before write protection, so a cut card reports not ready even when it was
    // opened read-only.
    if(!powered(image)) return FatVolBlockNotReady;
    if(!image->writable) return FatVolBlockWriteProtected;
    if(!in_range(image, sector, count)) return FatVolBlockParameter;
    // The count goes up once per call, before the transfer, so a write whose pwrite fails still
    // counts toward the cut.
    image->writes++;
    size_t length = static_cast<size_t>(count) * kSector;
    off_t at = static_cast<off_t>(sector) * kSector;
    size_t done = 0;
    while(done < length) {
        ssize_t n = pwrite(image->fd, buffer + done, length - done, at + static_cast<off_t>(done));
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return FatVolBlockError;
        done += static_cast<size_t>(n);
    }
    return FatVolBlockOk;
}

FatVolBlockResult image_sync(FatVolBlockDevice* device) {
    return powered(image_of(device)) ? FatVolBlockOk : FatVolBlockNotReady;
}

const FatVolBlockDeviceApi kImageApi = {
    image_status,
    image_sector_count,
    image_read,
    image_write,
    image_sync,
};

CardImage* finish(int fd, bool writable, uint64_t bytes, std::string* error) {
    // The sector count must fit in uint32_t. finish owns fd, so it closes it on this failure.
    if(bytes / kSector > UINT32_MAX) {
        *error = "the image is larger than 2 TiB";
        close(fd);
        return nullptr;
    }
    auto* image = new CardImage;
    image->fd = fd;
    image->writable = writable;
    image->sectors = static_cast<uint32_t>(bytes / kSector);
    image->device.api = &kImageApi;
    image->device.context = image;
    return image;
}

} // namespace

CardImage* card_image_open(const std::string& path, bool writable, std::string* error) {
    int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if(fd < 0) {
        *error = path + ": " + strerror(errno);
        return nullptr;
    }
    struct stat st;
    if(fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        close(fd);
        return nullptr;
    }
    // An empty file is refused as well, because it would give a device with zero sectors.
    if(st.st_size % kSector != 0 || st.st_size == 0) {
        *error = path + ": the size is not a whole number of 512-byte sectors";
        close(fd);
        return nullptr;
    }
    return finish(fd, writable, static_cast<uint64_t>(st.st_size), error);
}

CardImage* card_image_create(const std::string& path, uint64_t bytes, std::string* error) {
    // The size is rounded down to whole sectors: 1000 bytes become 512, and anything under 512
    // becomes 0 and is refused.
    bytes -= bytes % kSector;
    if(bytes == 0) {
        *error = "an image needs at least one sector";
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if(fd < 0) {
        *error = path + ": " + strerror(errno);
        return nullptr;
    }
    // ftruncate extends the emptied file to the requested size, and the new bytes read as zeros.
    if(ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        *error = path + ": " + strerror(errno);
        close(fd);
        return nullptr;
    }
    return finish(fd, true, bytes, error);
}

void card_image_close(CardImage* image) {
    if(!image) return;
    if(image->fd >= 0) {
        // Writable images are synced before closing, so accepted writes reach the host file.
        if(image->writable) fsync(image->fd);
        close(image->fd);
    }
    delete image;
}

FatVolBlockDevice* card_image_device(CardImage* image) {
    return &image->device;
}

uint32_t card_image_sectors(const CardImage* image) {
    return image->sectors;
}

uint64_t card_image_write_count(const CardImage* image) {
    return image->writes;
}

void card_image_cut_after(CardImage* image, int64_t writes) {
    // The cut is counted from the current write count, not from zero. A negative value clears the
    // cut.
    image->cut_at = writes < 0 ? -1 : static_cast<int64_t>(image->writes) + writes;
}

bool card_image_format(const std::string& path, uint64_t bytes, std::string* error) {
    // 524,288 sectors of 512 bytes is 256 MiB for the backup partition.
    constexpr uint32_t kBackupSectors = 524288;
    // Requiring more than the backup size leaves the external partition at least one sector.
    if(bytes / kSector <= kBackupSectors) {
        *error = "a card needs more than 256 MiB for its two partitions";
        return false;
    }
    CardImage* image = card_image_create(path, bytes, error);
    if(!image) return false;
    FatVolBlockDevice* device = card_image_device(image);
    const uint32_t sizes[2] = {kBackupSectors, image->sectors - kBackupSectors};
    FatVolResult r = fatvol_fdisk(device, sizes, 2);
    // Partitions 1 and 2 are formatted in turn, and the loop stops at the first failure, including
    // a failed fdisk.
    for(uint8_t partition = 1; partition <= 2 && r == FatVolOk; partition++) {
        r = fatvol_mkfs(device, partition, FatVolFormatExfat);
    }
    // The image is closed on both paths before the result is reported, so the file is synced and
    // its descriptor released.
    card_image_close(image);
    if(r != FatVolOk) {
        *error = path + ": formatting failed (" + std::to_string(int(r)) + ")";
        return false;
    }
    return true;
}
