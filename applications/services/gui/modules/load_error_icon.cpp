// The load-error icon: 9 x 9, one bit per pixel, entry 0 transparent, entry 1
// opaque magenta; a square frame with a diagonal cross.
#include "services/gui/modules/image.h"

static const uint8_t widget_load_error_icon_data[] = {
    // Palette: blue, green, red, alpha.
    0x00, 0x00, 0x00, 0x00,
    0xFF, 0x00, 0xFF, 0xFF,
    // Rows, most significant bit first, padded to two bytes.
    0xFF, 0x80, // #########
    0xC1, 0x80, // ##.....##
    0xA2, 0x80, // #.#...#.#
    0x94, 0x80, // #..#.#..#
    0x88, 0x80, // #...#...#
    0x94, 0x80, // #..#.#..#
    0xA2, 0x80, // #.#...#.#
    0xC1, 0x80, // ##.....##
    0xFF, 0x80, // #########
};

const PxImageDsc widget_load_error_icon = {
    {PX_IMAGE_MAGIC, PxColorFormatI1, 0, 9, 9, 2, 0},
    sizeof(widget_load_error_icon_data),
    widget_load_error_icon_data,
};
