// The updater's built-in icons: one bit per pixel, rows most significant bit first
// and padded to a byte; palette entries blue, green, red, alpha, entry 0 transparent.
#include "system/updater/update_executor/scenes/update_executor_scene.h"

// Layout: two palette entries of four bytes each, then one row per pixel line. Twelve pixels take
// twelve bits, so each row is two bytes, with the low four bits of the second byte left as
// padding.
static const uint8_t install_back_12x12_data[] = {
    0x00, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0xFF, 0xFF,
    0x2A, 0x80, // ..#.#.#.#...
    0x7F, 0xC0, // .#########..
    0xC0, 0x60, // ##.......##.
    0x5F, 0x40, // .#.#####.#..
    0xDF, 0x60, // ##.#####.##.
    0x5F, 0x40, // .#.#####.#..
    0xDF, 0x60, // ##.#####.##.
    0x5F, 0x40, // .#.#####.#..
    0xC0, 0x60, // ##.......##.
    0x7F, 0xC0, // .#########..
    0x2A, 0x80, // ..#.#.#.#...
    0x00, 0x00, // ............
};

// The 12, 12 and 2 match the icon's width, its height and the two bytes each row takes. The size
// given is the whole array, palette included.
const PxImageDsc I_install_back_12x12 = {
    {PX_IMAGE_MAGIC, PxColorFormatI1, 0, 12, 12, 2, 0},
    sizeof(install_back_12x12_data),
    install_back_12x12_data,
};

// Same layout as the chip icon: eight palette bytes, then twelve rows of two bytes.
static const uint8_t fail_back_12x12_data[] = {
    0x00, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0xFF, 0xFF,
    0xC0, 0xC0, // ##......##..
    0x61, 0x80, // .##....##...
    0x33, 0x00, // ..##..##....
    0x33, 0x00, // ..##..##....
    0x1E, 0x00, // ...####.....
    0x0C, 0x00, // ....##......
    0x1E, 0x00, // ...####.....
    0x33, 0x00, // ..##..##....
    0x33, 0x00, // ..##..##....
    0x61, 0x80, // .##....##...
    0xC0, 0xC0, // ##......##..
    0x00, 0x00, // ............
};

const PxImageDsc I_fail_back_12x12 = {
    {PX_IMAGE_MAGIC, PxColorFormatI1, 0, 12, 12, 2, 0},
    sizeof(fail_back_12x12_data),
    fail_back_12x12_data,
};

// Eight pixels fill exactly one byte, so each of the eight rows is a single byte with no padding.
// Only palette entry 1 differs from the white icons.
static const uint8_t fail_front_8x8_data[] = {
    0x00, 0x00, 0x00, 0x00,
    0x18, 0x00, 0xED, 0xFF, // red 0xED, green 0x00, blue 0x18
    0x82, // #.....#.
    0x44, // .#...#..
    0x28, // ..#.#...
    0x10, // ...#....
    0x28, // ..#.#...
    0x44, // .#...#..
    0x82, // #.....#.
    0x00, // ........
};

// The 8, 8 and 1 match the width, the height and the single byte per row.
const PxImageDsc I_fail_front_8x8 = {
    {PX_IMAGE_MAGIC, PxColorFormatI1, 0, 8, 8, 1, 0},
    sizeof(fail_front_8x8_data),
    fail_front_8x8_data,
};
