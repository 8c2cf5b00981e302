// Scenes rendered into L8 and RGB888 buffers, compared pixel for pixel with the
// reference pictures in data/ (made once and checked by eye).
#include <string>

#include "gfx_fixture.h"

namespace {

// Makes a plain object of the given size with its background colour set from a 0xRRGGBB value.
// Background opacity is set to 255 so the colour is drawn fully and covers whatever lies
// underneath. Selector 0 is used for every style in this file where no part or state is named.
PxObj* box(PxObj* parent, int32_t w, int32_t h, uint32_t rgb) {
    PxObj* obj = px_obj_create(parent);
    px_obj_set_size(obj, w, h);
    px_obj_set_style_bg_color(obj, px_color_hex(rgb), 0);
    px_obj_set_style_bg_opa(obj, 255, 0);
    return obj;
}

// Same as box, then placed at x, y in its parent; most scenes use it for objects that are not
// placed by a flex layout.
PxObj* box_at(PxObj* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rgb) {
    PxObj* obj = box(parent, w, h, rgb);
    px_obj_set_pos(obj, x, y);
    return obj;
}

// Makes a label at x, y with white text. No background is set here, so callers that want the
// label's box to show must add one themselves, as scene_labels does.
PxObj* label_at(PxObj* parent, int32_t x, int32_t y, const char* text) {
    PxObj* label = px_label_create(parent);
    px_obj_set_pos(label, x, y);
    px_label_set_text(label, text);
    px_obj_set_style_text_color(label, px_color_white(), 0);
    return label;
}

// Three colours used in this order by add_three, and indexed by position in the cross, grow,
// padding and additive scenes, so item order in each picture follows this table.
const uint32_t kRgb[3] = {0xff0000, 0x00ff00, 0x4060ff};

// Appends three equal boxes in kRgb order. Inside a flex container their order decides placement,
// which is what the reverse-flow case depends on.
void add_three(PxObj* parent, int32_t w, int32_t h) {
    for (uint32_t c : kRgb) box(parent, w, h, c);
}

// Labels in every long mode, on grey so that their boxes show.
void scene_labels(PxObj* scr) {
    // One label per long mode. The label's size comes from these fields; PX_SIZE_CONTENT in the
    // wrap case lets its height follow the wrapped lines while its width stays at 20.
    struct Case {
        PxLabelLongMode mode;
        int32_t x, y, w, h;
        const char* text;
    } cases[] = {
        {PxLabelLongModeWrap, 1, 1, 20, PX_SIZE_CONTENT, "WRAP ME NOW"},
        {PxLabelLongModeDots, 23, 1, 20, 14, "DOTS ARE HERE TOO"},
        {PxLabelLongModeClip, 45, 1, 18, 10, "CLIP THIS TEXT"},
        {PxLabelLongModeScroll, 1, 24, 20, 7, "SCROLLING TEXT"},
        {PxLabelLongModeScrollCircular, 23, 24, 20, 7, "CIRCULAR"},
    };
    // The size is set after label_at has set the text, so the fixed box replaces the content size.
    // The long mode is set last, after size and text are known.
    for (const Case& c : cases) {
        PxObj* label = label_at(scr, c.x, c.y, c.text);
        px_obj_set_size(label, c.w, c.h);
        px_obj_set_style_bg_color(label, px_color_hex(0x404040), 0);
        px_obj_set_style_bg_opa(label, 255, 0);
        // Scroll animations run for 1000 ms. The labels scene advances 500 ms before its second
        // picture, so scrolling labels are captured after half of that time.
        px_obj_set_style_anim_duration(label, 1000, 0);
        px_label_set_long_mode(label, c.mode);
    }
    // Centred text with letter spacing, a coloured half-transparent label, UTF-8.
    PxObj* mid = label_at(scr, 45, 24, "MID");
    // A fixed width of 18 gives centre alignment room to act. The 1-pixel letter spacing widens
    // the text inside that box.
    px_obj_set_width(mid, 18);
    px_obj_set_style_text_align(mid, PxTextAlignCenter, 0);
    px_obj_set_style_text_letter_space(mid, 1, 0);
    // The text starts with a multi-byte UTF-8 sequence, so the picture also records how the
    // renderer handles characters outside plain ASCII.
    PxObj* red = label_at(scr, 1, 32, "\xe2\x96\xb6 50% (A:B)");
    px_obj_set_style_text_color(red, px_color_hex(0xff2020), 0);
    PxObj* faint = label_at(scr, 40, 32, "\xe2\x97\x83 1-9!");
    // A text opacity of 128 blends the glyphs about half-way with the screen behind them.
    px_obj_set_style_text_opa(faint, 128, 0);
}

// Rows with each main placement, stacked in a flex column.
void scene_flex_rows(PxObj* scr) {
    // The screen itself becomes a flex column, with 1 pixel of padding around it and 1 pixel
    // between rows.
    px_obj_set_flex_flow(scr, PxFlexFlowColumn);
    px_obj_set_style_pad_all(scr, 1, 0);
    px_obj_set_style_pad_row(scr, 1, 0);
    // The loop walks the enum values from Start to SpaceBetween in numeric order. It relies on
    // those placements lying in one contiguous range, and each value gets one row.
    for (int place = PxFlexAlignStart; place <= PxFlexAlignSpaceBetween; place++) {
        // Each row is as wide as the screen's content area and 6 pixels high, in dark grey so the
        // gaps between the boxes show.
        PxObj* row = box(scr, PX_PCT(100), 6, 0x303030);
        px_obj_set_flex_flow(row, PxFlexFlowRow);
        // Only the main placement varies. With cross placement Center, the 4-high boxes sit in the
        // 6-high row with (6 - 4) / 2 = 1 pixel above and below.
        px_obj_set_flex_align(row, (PxFlexAlign)place, PxFlexAlignCenter, PxFlexAlignStart);
        // A 2-pixel gap between the boxes makes the effect of each main placement visible.
        px_obj_set_style_pad_column(row, 2, 0);
        add_three(row, 8, 4);
    }
}

// Columns with each main placement, side by side in a flex row.
void scene_flex_columns(PxObj* scr) {
    // This is the transposed form of scene_flex_rows: the screen is a flex row, and each child is
    // a flex column.
    px_obj_set_flex_flow(scr, PxFlexFlowRow);
    px_obj_set_style_pad_all(scr, 1, 0);
    px_obj_set_style_pad_column(scr, 1, 0);
    for (int place = PxFlexAlignStart; place <= PxFlexAlignSpaceBetween; place++) {
        // The columns are 9 wide with 7-wide items, so cross Center leaves (9 - 7) / 2 = 1 pixel
        // on each side.
        PxObj* col = box(scr, 9, PX_PCT(100), 0x303030);
        px_obj_set_flex_flow(col, PxFlexFlowColumn);
        px_obj_set_flex_align(col, (PxFlexAlign)place, PxFlexAlignCenter, PxFlexAlignStart);
        px_obj_set_style_pad_row(col, 2, 0);
        add_three(col, 7, 6);
    }
}

// Cross and track placements of items of different heights.
void scene_flex_cross(PxObj* scr) {
    // Main placement stays Start while cross and track placement vary per row, one row per entry
    // of cases.
    px_obj_set_flex_flow(scr, PxFlexFlowColumn);
    px_obj_set_style_pad_all(scr, 1, 0);
    px_obj_set_style_pad_row(scr, 1, 0);
    struct {
        PxFlexAlign cross, track;
    } cases[] = {
        {PxFlexAlignStart, PxFlexAlignStart}, {PxFlexAlignEnd, PxFlexAlignStart},
        {PxFlexAlignCenter, PxFlexAlignStart}, {PxFlexAlignStart, PxFlexAlignCenter},
        {PxFlexAlignCenter, PxFlexAlignEnd},
    };
    for (auto c : cases) {
        PxObj* row = box(scr, PX_PCT(100), 10, 0x303030);
        px_obj_set_flex_flow(row, PxFlexFlowRow);
        // Only the cross and track placements come from the case.
        px_obj_set_flex_align(row, PxFlexAlignStart, c.cross, c.track);
        px_obj_set_style_pad_column(row, 1, 0);
        // The item heights are 2 + 2 * i, that is 2, 4 and 6 pixels, inside a 10-high row, so each
        // cross placement moves the items by a different amount.
        for (int i = 0; i < 3; i++) box(row, 6, 2 + 2 * i, kRgb[i]);
    }
}

// Grow, column-reverse, a content-sized column, a hidden and a layout-ignoring child.
void scene_flex_grow(PxObj* scr) {
    // A 62-wide row with three 8-wide boxes. The first keeps its width, and the other two share
    // the remaining space in the ratio of their grow weights 1 and 2.
    PxObj* row = box_at(scr, 1, 1, 62, 6, 0x303030);
    px_obj_set_flex_flow(row, PxFlexFlowRow);
    px_obj_set_style_pad_column(row, 2, 0);
    box(row, 8, 6, kRgb[0]);
    px_obj_set_flex_grow(box(row, 8, 6, kRgb[1]), 1);
    px_obj_set_flex_grow(box(row, 8, 6, kRgb[2]), 2);

    // With the column-reverse flow the children are stacked in the opposite order to the one in
    // which they were added.
    PxObj* rev = box_at(scr, 1, 9, 10, 30, 0x303030);
    px_obj_set_flex_flow(rev, PxFlexFlowColumnReverse);
    px_obj_set_style_pad_row(rev, 1, 0);
    add_three(rev, 10, 4);  // taken in reverse order: blue first, at the top

    // A content-sized container: its width and height come from its visible, laid-out children
    // plus padding 2 and row gap 3, so the hidden and layout-ignoring children below test what is
    // left out.
    PxObj* fit = box_at(scr, 14, 9, PX_SIZE_CONTENT, PX_SIZE_CONTENT, 0x606060);
    px_obj_set_flex_flow(fit, PxFlexFlowColumn);
    px_obj_set_style_pad_all(fit, 2, 0);
    px_obj_set_style_pad_row(fit, 3, 0);
    box(fit, 12, 3, kRgb[0]);
    // The white box is hidden, so it should neither be drawn nor leave a gap in the column.
    px_obj_add_flag(box(fit, 12, 3, 0xffffff), PxObjFlagHidden);
    box(fit, 6, 3, kRgb[1]);
    PxObj* free_child = box(fit, 3, 3, 0xffff00);
    // The yellow box opts out of the flex layout and is instead aligned to the bottom-right corner
    // of fit by px_obj_align.
    px_obj_add_flag(free_child, PxObjFlagIgnoreLayout);
    px_obj_align(free_child, PxAlignBottomRight, 0, 0);

    // A 28-wide column with padding 1 leaves a content width of 26, so the 50 % box below comes
    // out 13 pixels wide.
    PxObj* wrap = box_at(scr, 34, 9, 28, 30, 0x303030);
    px_obj_set_flex_flow(wrap, PxFlexFlowColumn);
    px_obj_set_style_pad_row(wrap, 1, 0);
    px_obj_set_style_pad_all(wrap, 1, 0);
    box(wrap, PX_PCT(50), 4, kRgb[0]);
    PxObj* grow = box(wrap, PX_PCT(100), 4, kRgb[1]);
    // In a column, grow stretches the green box's height into the space that is left, not its
    // width.
    px_obj_set_flex_grow(grow, 1);
    PxObj* limited = box(wrap, PX_PCT(100), 4, kRgb[2]);
    // The 100 % width of the blue box is capped at 10 pixels by max_width.
    px_obj_set_style_max_width(limited, 10, 0);
}

// Paddings, margins in a flex row, alignment with offsets and translation.
void scene_padding(PxObj* scr) {
    // The unequal paddings shift the content area. The 60 x 30 box keeps 60 - 3 - 5 = 52 by 30 - 2
    // - 4 = 24 for its children, which the 100 % fill then covers.
    PxObj* outer = box_at(scr, 2, 2, 60, 30, 0x303030);
    px_obj_set_style_pad_left(outer, 3, 0);
    px_obj_set_style_pad_right(outer, 5, 0);
    px_obj_set_style_pad_top(outer, 2, 0);
    px_obj_set_style_pad_bottom(outer, 4, 0);
    PxObj* fill = box(outer, PX_PCT(100), PX_PCT(100), 0x505050);
    // A content-sized flex row, so its size grows with the margins of its three boxes.
    PxObj* row = box(fill, PX_SIZE_CONTENT, PX_SIZE_CONTENT, 0x707070);
    px_obj_set_flex_flow(row, PxFlexFlowRow);
    px_obj_set_flex_align(row, PxFlexAlignStart, PxFlexAlignStart, PxFlexAlignStart);
    PxObj* a = box(row, 5, 5, kRgb[0]);
    // Margins add space around flex items: a gets 1 pixel all round, b is pushed 3 right and 2
    // down, and c gets 2 extra pixels after it.
    px_obj_set_style_margin_all(a, 1, 0);
    PxObj* b = box(row, 5, 5, kRgb[1]);
    px_obj_set_style_margin_left(b, 3, 0);
    px_obj_set_style_margin_top(b, 2, 0);
    PxObj* c = box(row, 5, 5, kRgb[2]);
    px_obj_set_style_margin_right(c, 2, 0);
    PxObj* corner = box(fill, 4, 4, 0xffff00);
    // The offsets -1, -1 move the yellow box 1 pixel in from the bottom-right corner of fill.
    px_obj_align(corner, PxAlignBottomRight, -1, -1);
    PxObj* centre = box(fill, 6, 6, 0xffffff);
    // The box is centred first. The translation then moves its drawn position 4 right and 3 up
    // from that centred place.
    px_obj_center(centre);
    px_obj_set_style_translate_x(centre, 4, 0);
    px_obj_set_style_translate_y(centre, -3, 0);
    PxObj* mid_left = box(fill, 3, 3, 0xff00ff);
    // Aligned to the middle of the left edge, then moved 2 pixels right.
    px_obj_align(mid_left, PxAlignLeftMid, 2, 0);
}

// Bars at 0, 50 and 100 %.
void scene_bars(PxObj* scr) {
    // Three bars at y = 2 + 8 * i, that is 2, 10 and 18. Being 6 high, they are separated by
    // 2-pixel gaps.
    int values[] = {0, 50, 100};
    for (int i = 0; i < 3; i++) {
        PxObj* bar = px_bar_create(scr);
        px_obj_set_pos(bar, 2, 2 + 8 * i);
        px_obj_set_size(bar, 50, 6);
        px_obj_set_style_bg_color(bar, px_color_hex(0x808080), 0);
        // The track is drawn at opacity 96, and the indicator part gets its own opaque colour and
        // the same radius 3, so the rounded ends of both can be compared.
        px_obj_set_style_bg_opa(bar, 96, 0);
        px_obj_set_style_radius(bar, 3, 0);
        px_obj_set_style_bg_color(bar, px_color_hex(0x20e040), PX_PART_INDICATOR);
        px_obj_set_style_bg_opa(bar, 255, PX_PART_INDICATOR);
        px_obj_set_style_radius(bar, 3, PX_PART_INDICATOR);
        px_bar_set_value(bar, values[i]);
    }
    // The white track's padding of 1 insets the red indicator. The range 10..20 with value 15 puts
    // the indicator at (15 - 10) / (20 - 10) = half of the inner width.
    PxObj* padded = px_bar_create(scr);
    px_obj_set_pos(padded, 2, 26);
    px_obj_set_size(padded, 30, 5);
    px_obj_set_style_bg_color(padded, px_color_white(), 0);
    px_obj_set_style_bg_opa(padded, 255, 0);
    px_obj_set_style_pad_all(padded, 1, 0);
    px_obj_set_style_bg_color(padded, px_color_hex(0xff0000), PX_PART_INDICATOR);
    px_obj_set_style_bg_opa(padded, 255, PX_PART_INDICATOR);
    px_bar_set_range(padded, 10, 20);
    px_bar_set_value(padded, 15);
}

// A 9 x 9 frame with a diagonal cross: palette entry 0 transparent, 1 magenta.
const uint8_t kCrossData[] = {
    0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0xff, 0xff,  // palette: B G R A
    0xff, 0x80, 0xc1, 0x80, 0xa2, 0x80, 0x94, 0x80, 0x88, 0x80,
    0x94, 0x80, 0xa2, 0x80, 0xc1, 0x80, 0xff, 0x80,
};
// The data size is taken with sizeof, so the descriptor covers the palette and the pixel rows
// together.
const PxImageDsc kCross = {{PX_IMAGE_MAGIC, PxColorFormatI1, 0, 9, 9, 2, 0}, sizeof(kCrossData), kCrossData};

const uint8_t kRgbData[] = {
    0x00, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0x00,  // red green blue
    0xff, 0xff, 0xff, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00,  // white grey black
};
// A 3 x 2 RGB888 image. Its 18 bytes are six pixels of three bytes each, and its rows are listed
// in the comments above.
const PxImageDsc kRgbImage = {{PX_IMAGE_MAGIC, PxColorFormatRgb888, 0, 3, 2, 0, 0}, sizeof(kRgbData), kRgbData};

// This buffer is not const: scene_images fills it each time it builds, before any image that uses
// it is drawn.
uint8_t kRamp[8 * 4];
const PxImageDsc kRampImage = {{PX_IMAGE_MAGIC, PxColorFormatL8, 0, 8, 4, 0, 0}, sizeof(kRamp), kRamp};

void scene_images(PxObj* scr) {
    // Every row of the ramp repeats (x % 8) * 36: 0, 36, ..., 252. The largest value, 7 * 36 =
    // 252, still fits in a byte.
    for (int i = 0; i < 32; i++) kRamp[i] = (uint8_t)((i % 8) * 36);
    // A dark blue screen background makes the transparent palette entry and the half-opaque copy
    // visible.
    px_obj_set_style_bg_color(scr, px_color_hex(0x202060), 0);
    px_obj_set_style_bg_opa(scr, 255, 0);
    PxObj* a = px_image_create(scr);
    // The same cross is shown four ways: at its own size, stretched to 18 x 18 (twice its size),
    // recoloured fully white, and at half opacity.
    px_image_set_src(a, &kCross);
    px_obj_set_pos(a, 1, 1);
    PxObj* b = px_image_create(scr);
    px_image_set_src(b, &kCross);
    px_obj_set_pos(b, 12, 1);
    px_obj_set_size(b, 18, 18);
    px_image_set_inner_align(b, PxImageAlignStretch);
    PxObj* c = px_image_create(scr);
    px_image_set_src(c, &kCross);
    px_obj_set_pos(c, 32, 1);
    px_obj_set_style_image_recolor(c, px_color_white(), 0);
    px_obj_set_style_image_recolor_opa(c, 255, 0);
    PxObj* d = px_image_create(scr);
    px_image_set_src(d, &kCross);
    px_obj_set_pos(d, 43, 1);
    px_obj_set_style_image_opa(d, 128, 0);
    PxObj* e = px_image_create(scr);
    px_image_set_src(e, &kRgbImage);
    px_obj_set_pos(e, 1, 21);
    px_obj_set_size(e, 12, 8);
    // The 3 x 2 image is stretched to 12 x 8, four times its size in each direction.
    px_image_set_inner_align(e, PxImageAlignStretch);
    PxObj* f = px_image_create(scr);
    px_image_set_src(f, &kRampImage);
    px_obj_set_pos(f, 16, 21);
    PxObj* g = px_image_create(scr);
    px_image_set_src(g, &kRampImage);
    px_obj_set_pos(g, 28, 21);
    px_obj_set_size(g, 16, 8);
    // The 8 x 4 ramp is centred in a 16 x 8 box without scaling, which leaves 4 pixels on the left
    // and right and 2 at the top and bottom.
    px_image_set_inner_align(g, PxImageAlignCenter);
    // A canvas drawn pixel by pixel.
    static uint8_t canvas_buf[6 * 6 * 3];
    // The buffer is static because drawing happens in refresh, after this function has returned.
    // It holds 6 * 6 * 3 = 108 bytes, one RGB888 pixel per cell.
    PxObj* canvas = px_canvas_create(scr);
    px_canvas_set_buffer(canvas, canvas_buf, 6, 6, PxColorFormatRgb888);
    px_canvas_fill_bg(canvas, px_color_hex(0x004000));
    // Draws a yellow diagonal from (0, 0) to (5, 5) over the dark green fill.
    for (int i = 0; i < 6; i++) px_canvas_set_px(canvas, i, i, px_color_hex(0xffff00));
    px_obj_set_pos(canvas, 50, 21);
}

void scene_gradients(PxObj* scr) {
    // A horizontal gradient from black to white across 60 pixels.
    PxObj* grey = box_at(scr, 2, 2, 60, 6, 0x000000);
    px_obj_set_style_bg_grad_color(grey, px_color_white(), 0);
    px_obj_set_style_bg_grad_dir(grey, PxGradDirHor, 0);
    // These are the same two greens the front theme gives a progress-bar fill in gui_modules_test.
    PxObj* green = box_at(scr, 2, 10, 60, 6, 0x104224);
    px_obj_set_style_bg_grad_color(green, px_color_hex(0x16a34a), 0);
    px_obj_set_style_bg_grad_dir(green, PxGradDirHor, 0);
    PxObj* round = box_at(scr, 2, 18, 30, 12, 0xff0000);
    px_obj_set_style_bg_grad_color(round, px_color_hex(0x0000ff), 0);
    px_obj_set_style_bg_grad_dir(round, PxGradDirHor, 0);
    px_obj_set_style_radius(round, 4, 0);
    // A radius of 100 is more than half the 7-pixel height, which asks for fully rounded ends. The
    // small yellow box keeps a radius of 2 to compare with.
    PxObj* pill = box_at(scr, 34, 18, 28, 7, 0xffffff);
    px_obj_set_style_radius(pill, 100, 0);
    PxObj* small = box_at(scr, 34, 26, 10, 5, 0xffff00);
    px_obj_set_style_radius(small, 2, 0);
}

void scene_opacity(PxObj* scr) {
    // Four white stripes, 4 high and 8 apart, so every partly transparent object below shows what
    // it blends with.
    for (int i = 0; i < 4; i++) box_at(scr, 0, 8 * i, 64, 4, 0xffffff);
    PxObj* half = box_at(scr, 2, 2, 14, 28, 0xff0000);
    px_obj_set_style_bg_opa(half, 128, 0);
    PxObj* parent = box_at(scr, 18, 2, 20, 28, 0x0000ff);
    // The parent's opacity is set to 128 and the child's own opacity to 255, so the picture
    // records how the two combine down the tree.
    px_obj_set_style_opa(parent, 128, 0);
    PxObj* child = box_at(parent, 4, 4, 8, 8, 0x00ff00);
    px_obj_set_style_opa(child, 255, 0);
    PxObj* text = label_at(scr, 40, 2, "OPA");
    px_obj_set_style_text_color(text, px_color_hex(0x00ff00), 0);
    // The text is green at text opacity 96; only the glyphs are blended, since the label has no
    // background.
    px_obj_set_style_text_opa(text, 96, 0);
    PxObj* gone = box_at(scr, 40, 12, 10, 10, 0xff00ff);
    // Two ways of leaving a box out: opacity 0, and the hidden flag.
    px_obj_set_style_opa(gone, 0, 0);
    PxObj* hidden = box_at(scr, 52, 12, 10, 10, 0xff00ff);
    px_obj_add_flag(hidden, PxObjFlagHidden);
}

void scene_additive(PxObj* scr) {
    px_obj_set_style_bg_color(scr, px_color_hex(0x202020), 0);
    px_obj_set_style_bg_opa(scr, 255, 0);
    // Three rounded boxes offset so that each pair overlaps. With additive blending, the overlaps
    // show the channel sums of the colours.
    int32_t pos[3][2] = {{4, 4}, {16, 4}, {10, 12}};
    for (int i = 0; i < 3; i++) {
        PxObj* b = box_at(scr, pos[i][0], pos[i][1], 18, 14, kRgb[i]);
        px_obj_set_style_blend_mode(b, PxBlendModeAdditive, 0);
        px_obj_set_style_radius(b, 5, 0);
    }
    for (int i = 0; i < 3; i++) {
        // Bars 8 wide placed 6 apart overlap by 2 pixels. At opacity 128 their additive sums are
        // halved.
        PxObj* b = box_at(scr, 38 + 6 * i, 6, 8, 20, kRgb[i]);
        px_obj_set_style_blend_mode(b, PxBlendModeAdditive, 0);
        px_obj_set_style_bg_opa(b, 128, 0);
    }
    PxObj* text = label_at(scr, 4, 26, "ADD");
    px_obj_set_style_text_color(text, px_color_hex(0x808080), 0);
    px_obj_set_style_blend_mode(text, PxBlendModeAdditive, 0);
    // This grey box is added after the text, so it would cover it. Moving the text to index -1
    // makes it the last child, so it is drawn on top of the box again.
    box_at(scr, 3, 27, 20, 3, 0x606060);
    px_obj_move_to_index(text, -1);
}

void scene_layers(PxObj* scr) {
    // The bottom layer lies behind the active screen, and the top and system layers lie above it,
    // so each gets its own object to show the drawing order.
    PxDisplay* d = px_obj_get_display(scr);
    PxObj* bottom = px_display_get_layer_bottom(d);
    px_obj_set_style_bg_color(bottom, px_color_hex(0x000080), 0);
    px_obj_set_style_bg_opa(bottom, 255, 0);
    box_at(scr, 4, 4, 30, 20, 0x808080);
    label_at(scr, 6, 6, "SCREEN");
    box_at(px_display_get_layer_top(d), 20, 12, 30, 14, 0xc00000);
    label_at(px_display_get_layer_top(d), 22, 14, "TOP");
    box_at(px_display_get_layer_sys(d), 40, 2, 20, 20, 0x00c000);
    // Inheritance: a child label takes its text colour and font from its parent.
    PxObj* parent = box_at(scr, 2, 26, 36, 6, 0x000000);
    // Only the parent gets a text colour. The label inside sets no colour, so the yellow it shows
    // must come from inheritance.
    px_obj_set_style_text_color(parent, px_color_hex(0xffff00), 0);
    PxObj* inner = px_label_create(parent);
    px_label_set_text(inner, "INHERIT");
    // The y of -1 lifts the text one pixel inside the 6-high black box.
    px_obj_set_pos(inner, 0, -1);
}

// Corner clipping, a focus group scrolling a list, states and the scrollbar part.
void scene_scroll_clip(PxObj* scr) {
    PxObj* card = box_at(scr, 2, 2, 24, 20, 0xffffff);
    px_obj_set_style_radius(card, 6, 0);
    // With clip_corner on, the child that fills the card has its corners cut to the card's radius
    // of 6. The plain box below shows the same child without clipping.
    px_obj_set_style_clip_corner(card, true, 0);
    box(card, PX_PCT(100), PX_PCT(100), 0x2040ff);
    PxObj* plain = box_at(scr, 2, 24, 24, 8, 0xffffff);
    px_obj_set_style_radius(plain, 4, 0);
    box(plain, PX_PCT(100), PX_PCT(100), 0x2040ff);  // not clipped: square corners

    PxObj* list = box_at(scr, 30, 2, 32, 30, 0x303030);
    px_obj_set_flex_flow(list, PxFlexFlowColumn);
    px_obj_set_style_pad_all(list, 1, 0);
    px_obj_set_style_pad_row(list, 1, 0);
    // Centre snapping makes the focused item scroll to the middle of the list.
    px_obj_set_scroll_snap_y(list, PxScrollSnapCenter);
    // The scrollbar part is styled 2 wide and orange so it shows in the picture.
    px_obj_set_style_width(list, 2, PX_PART_SCROLLBAR);
    px_obj_set_style_bg_color(list, px_color_hex(0xff8000), PX_PART_SCROLLBAR);
    px_obj_set_style_bg_opa(list, 255, PX_PART_SCROLLBAR);
    static PxGroup* group;
    group = px_group_create();
    // With wrap off, moving focus past the last item does not return to the first.
    px_group_set_wrap(group, false);
    const char* names[] = {"ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX"};
    for (const char* name : names) {
        PxObj* item = px_label_create(list);
        px_label_set_text(item, name);
        px_obj_set_width(item, 26);
        px_obj_set_style_text_color(item, px_color_white(), 0);
        // The focused state gives a white background and black text, so the focused item shows in
        // the picture.
        px_obj_set_style_bg_color(item, px_color_white(), PxStateFocused);
        px_obj_set_style_bg_opa(item, 255, PxStateFocused);
        px_obj_set_style_text_color(item, px_color_black(), PxStateFocused);
        px_group_add_obj(group, item);
    }
    // FOUR is reached after three calls, so the first added item already has focus; each call
    // moves it on by one: TWO, THREE, FOUR.
    px_group_focus_next(group);
    px_group_focus_next(group);
    px_group_focus_next(group);  // FOUR, centred: the list scrolls
    px_group_delete(group);  // the items keep their states
}

// One scene for the render test: the size of the display it is drawn on, the function that builds
// it on the active screen, and the name used for the reference pictures.
struct Scene {
    const char* name;
    int width;
    int height;
    void (*build)(PxObj* screen);
    uint32_t advance_ms;  // time to let pass (with the timers run) before the picture
};

// Only the labels scene advances the clock. All the others are pictured after a single refresh.
const Scene kScenes[] = {
    {"labels", 64, 40, scene_labels, 500},
    {"flex_rows", 64, 44, scene_flex_rows, 0},
    {"flex_columns", 64, 40, scene_flex_columns, 0},
    {"flex_cross", 64, 57, scene_flex_cross, 0},
    {"flex_grow", 64, 40, scene_flex_grow, 0},
    {"padding_margin", 64, 36, scene_padding, 0},
    {"bars", 56, 33, scene_bars, 0},
    {"images", 58, 31, scene_images, 0},
    {"gradients", 64, 32, scene_gradients, 0},
    {"opacity", 64, 32, scene_opacity, 0},
    {"additive", 64, 32, scene_additive, 0},
    {"layers", 64, 34, scene_layers, 0},
    {"scroll_clip", 64, 34, scene_scroll_clip, 0},
};

// One test case: a scene together with the colour format of the display it is rendered to.
struct RenderCase {
    const Scene* scene;
    PxColorFormat cf;
};

// gtest calls PrintTo to print a parameter, so failures name the scene and format instead of
// printing raw bytes.
void PrintTo(const RenderCase& c, std::ostream* os) {
    *os << c.scene->name << (c.cf == PxColorFormatL8 ? " in L8" : " in RGB888");
}

// GfxTest supplies the displays, the clock and the picture comparison. The parameter chooses the
// scene and the format.
class RenderTest : public GfxTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RenderTest, MatchesReference) {
    const RenderCase& c = GetParam();
    // The display is created with the scene's own size and format, and the scene is built on its
    // active screen.
    TestDisplay* d = add_display(c.scene->width, c.scene->height, c.cf);
    c.scene->build(px_display_get_screen_active(d->display));
    // The first refresh draws the scene. For animated scenes, time is then advanced and the timers
    // run, because the second refresh only redraws what they invalidated.
    refresh(d);
    if (c.scene->advance_ms != 0) {
        advance(c.scene->advance_ms);
        px_timer_handler();  // the labels' scroll timers invalidate them
        refresh(d);
    }
    // The reference name is the scene name with _l8 or _rgb, for example labels_l8.
    expect_picture(d, std::string(c.scene->name) + (c.cf == PxColorFormatL8 ? "_l8" : "_rgb"));
}

// Two cases per scene, one in L8 and one in RGB888: 26 for the 13 scenes. The pointers refer to
// kScenes, which outlives every test.
std::vector<RenderCase> all_cases() {
    std::vector<RenderCase> cases;
    for (const Scene& s : kScenes) {
        cases.push_back({&s, PxColorFormatL8});
        cases.push_back({&s, PxColorFormatRgb888});
    }
    return cases;
}

// Test names use the same suffixes as the pictures. The scene names contain only letters and
// underscores, so they are valid gtest names.
INSTANTIATE_TEST_SUITE_P(Scenes, RenderTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<RenderCase>& info) {
                             return std::string(info.param.scene->name) +
                                    (info.param.cf == PxColorFormatL8 ? "_l8" : "_rgb");
                         });

}  // namespace
