#pragma once
// The simulated SD card: a host directory holding the two partitions "bkp/"
// (backup) and "ext/" (external), created empty when absent. Settings are read
// when the storage service starts (storage_ext_init_bsp) and apply to the run.
//
// How the model stands in for the card and its FAT/exFAT volumes:
// - Names compare without regard to ASCII letter case; a new entry keeps the case
//   given; trailing dots and spaces are dropped. Names with control characters or
//   \ : * ? " < > | are invalid.
// - Nothing leaves a partition directory: ".." above its root and symbolic links
//   leading out of it (or dangling) are refused as access denied; links that stay
//   inside are followed. Removing a link removes the link itself.
// - Sizes: the backup partition has backup_bytes, the external one the rest of
//   size_bytes. Clusters are 4 KiB up to 256 MiB, 32 KiB up to 32 GiB, 128 KiB
//   above; totals are whole clusters and free space is what the stored files
//   (rounded up to clusters, one cluster per directory) leave. A full partition
//   takes short writes without an error, as the card does. Each free-space query
//   counts the partition directory anew (so files put there from outside the run
//   count); the card information and the writes take the count kept since then
//   from this back-end's own changes.
// - Partitioning re-lays the two partitions in cylinders and empties both;
//   formatting empties one. The new layout and the volume labels live for the run
//   (labels start as `label`). Identification data comes from `identity`.
#include <cstdint>
#include <string>

struct PendrixCardIdentity {
    uint8_t manufacturer_id = 0x03;
    char oem_id[3] = {'S', 'D', '\0'};
    char product_name[6] = {'P', 'D', 'X', '0', '8', '\0'};
    uint8_t product_revision_major = 1;
    uint8_t product_revision_minor = 0;
    uint32_t product_serial_number = 0x1A2B3C4D;
    uint8_t manufacturing_month = 6;
    uint16_t manufacturing_year = 2025;
};

struct PendrixCardSettings {
    // The card is an image in the slot (board_sdcard_settings() names the file and
    // the kind of card): storages go through the SD back-end, the file system
    // library and the SD/MMC driver; root, present, sizes and identity are unused.
    bool image = false;
    std::string root = "sdcard";
    bool present = true;
    uint64_t size_bytes = 8ULL << 30;
    // Size of the first (backup) partition; the external partition takes the rest.
    uint64_t backup_bytes = 256ULL << 20;
    std::string label = "Pendrix SD";
    PendrixCardIdentity identity;
};

// Replaces the settings and forgets the drives of an earlier service start.
void pendrix_card_configure(const PendrixCardSettings& settings);
PendrixCardSettings pendrix_card_settings();
