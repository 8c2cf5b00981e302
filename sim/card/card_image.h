#pragma once
// A block device over a card image file (host side): the file is the card, sector
// for sector. Used by the package tool, the tests and the benchmarks; the simulated
// device reaches images through its SD card model instead.
//
// For power-cut tests the device can be told to lose every write after the first N:
// from then on writes and syncs fail with FatVolBlockNotReady and change nothing, as
// if the card had lost power.
#include <stdint.h>

#include <string>

#include "fatvol/fatvol_block.h"

struct CardImage;

// Opens an existing image (its size must be a whole number of sectors). Null with
// `error` set on failure.
CardImage* card_image_open(const std::string& path, bool writable, std::string* error);
// Creates (or truncates) an image of `bytes` bytes (rounded down to whole sectors), zero-filled.
CardImage* card_image_create(const std::string& path, uint64_t bytes, std::string* error);
void card_image_close(CardImage* image);
FatVolBlockDevice* card_image_device(CardImage* image);
uint32_t card_image_sectors(const CardImage* image);
// Writes accepted so far (each call of `write` counts once, whatever its length).
uint64_t card_image_write_count(const CardImage* image);
// Loses every write after the first `writes` from now on (negative: never).
void card_image_cut_after(CardImage* image, int64_t writes);

// Makes `path` a blank card of `bytes` bytes the way the device partitions a card:
// an MBR with the backup partition (524,288 sectors requested) and the external
// partition (the rest), laid out in cylinders, both exFAT without labels.
bool card_image_format(const std::string& path, uint64_t bytes, std::string* error);
