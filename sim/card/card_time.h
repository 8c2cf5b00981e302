#pragma once
// Virtual time of the directory card: each file operation costs the sector traffic a
// FAT/exFAT volume on the SD card makes for it, at the figures of
// models/board/board_card_timing.h (the SD card model's own). The storage thread
// busy-waits meanwhile, as the driver polls the DMA on the device.
//
// A file keeps one sector buffer, as the file system does: reads inside the buffered
// sector cost nothing more, whole sectors go to the card in one command, a partial
// sector is written when it is left, synced or closed. Closing or syncing a written
// file rewrites its directory entry and allocation (two small writes). Lookups read
// one directory sector; creating an entry writes one, removing writes two (entry and
// allocation), making a folder three (entry, its cleared cluster, allocation).
#include <cstdint>

struct CardFileTime {
    uint64_t buffered_sector = UINT64_MAX; // sector held in the file's buffer
    bool buffer_dirty = false;
    bool written = false; // since open or the last sync
};

void card_time_read(CardFileTime& file, uint64_t position, uint64_t bytes);
void card_time_write(CardFileTime& file, uint64_t position, uint64_t bytes);
// Sync or close: the dirty buffer, then the entry and allocation of a written file.
void card_time_flush(CardFileTime& file);
// Directory traffic: `reads` sector reads and `writes` single-sector writes.
void card_time_metadata(unsigned reads, unsigned writes);
