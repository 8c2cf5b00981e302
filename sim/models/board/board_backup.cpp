/*
 * Holds the backup registers, backup memory and RTC source in one static record, loaded from the
 * settings' backup file at reset and written back whole on save. Every register write saves the
 * file at once; changes to memory or the RTC source reach the file only on the next save.
 */
#include "models/board/board_backup.h"

#include <cstdio>
#include <cstring>

#include "models/board/board_settings.h"

namespace {

// File layout: the 32 registers (little-endian words), then the backup memory,
// then one byte of RTC source.
struct Backup {
    uint32_t registers[BOARD_BACKUP_REGISTERS];
    uint8_t sram[BOARD_BACKUP_SRAM_SIZE];
    uint8_t rtc_source;
};

Backup backup;

} // namespace

uint32_t board_backup_read_register(uint8_t index) {
    // Out-of-range indices read as 0, and writes to them are dropped.
    return index < BOARD_BACKUP_REGISTERS ? backup.registers[index] : 0;
}

void board_backup_write_register(uint8_t index, uint32_t value) {
    if(index >= BOARD_BACKUP_REGISTERS) return;
    backup.registers[index] = value;
    board_backup_save();
}

uint8_t* board_backup_sram(void) {
    return backup.sram;
}

bool board_backup_save(void) {
    const std::string path = board_settings().effective_backup_path();
    if(path.empty()) return true;
    FILE* file = std::fopen(path.c_str(), "wb");
    if(!file) return false;
    bool ok = std::fwrite(backup.registers, sizeof(backup.registers), 1, file) == 1;
    ok = ok && std::fwrite(backup.sram, sizeof(backup.sram), 1, file) == 1;
    ok = ok && std::fwrite(&backup.rtc_source, 1, 1, file) == 1;
    // fclose runs before ok is tested, so the file is closed on every path.
    return std::fclose(file) == 0 && ok;
}

size_t board_backup_file_size(void) {
    return sizeof(backup.registers) + sizeof(backup.sram) + sizeof(backup.rtc_source);
}

uint8_t board_backup_rtc_source(void) {
    return backup.rtc_source;
}

void board_backup_set_rtc_source(uint8_t source) {
    backup.rtc_source = source;
}

// Clears the registers and the clock source but keeps the backup memory, and writes nothing to the
// file.
void board_backup_domain_reset(void) {
    std::memset(backup.registers, 0, sizeof(backup.registers));
    backup.rtc_source = 0;
}

void board_backup_reset(void) {
    std::memset(&backup, 0, sizeof(backup));
    const std::string path = board_settings().effective_backup_path();
    if(path.empty()) return;
    if(FILE* file = std::fopen(path.c_str(), "rb")) {
        // A missing file leaves everything zero. The three reads stop at the first short one.
        bool ok = std::fread(backup.registers, sizeof(backup.registers), 1, file) == 1;
        ok = ok && std::fread(backup.sram, sizeof(backup.sram), 1, file) == 1;
        ok = ok && std::fread(&backup.rtc_source, 1, 1, file) == 1;
        if(!ok) std::memset(&backup, 0, sizeof(backup)); // a damaged file: a fresh domain
        std::fclose(file);
    }
}
