#pragma once
// The simulated SD card: a host directory holding the two partitions "bkp/"
// (backup) and "ext/" (external). Settings are read when the storage service
// starts (storage_ext_init_bsp) and apply to the whole run.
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
