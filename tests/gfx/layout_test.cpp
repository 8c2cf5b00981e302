// Layout arithmetic: flex placement, sizes, alignment, and the events it sends.
#include <vector>

#include "gfx_fixture.h"

namespace {

// Every test lays out children of the active screen of a 100×60 L8 display.
class LayoutTest : public GfxTest {
protected:
    void SetUp() override {
        GfxTest::SetUp();
        d = add_display(100, 60, PxColorFormatL8);
        scr = px_display_get_screen_active(d->display);
    }
    PxObj* child(PxObj* parent, int32_t w, int32_t h) {
        PxObj* obj = px_obj_create(parent);
        px_obj_set_size(obj, w, h);
        return obj;
    }
    // Reads the positions of all children in creation order, hidden ones included, so it is only
    // meaningful after px_obj_update_layout.
    std::vector<int32_t> xs(PxObj* parent) {
        std::vector<int32_t> v;
        for (uint32_t i = 0; i < px_obj_get_child_count(parent); i++) v.push_back(px_obj_get_x(px_obj_get_child(parent, (int32_t)i)));
        return v;
    }
    std::vector<int32_t> ys(PxObj* parent) {
        std::vector<int32_t> v;
        for (uint32_t i = 0; i < px_obj_get_child_count(parent); i++) v.push_back(px_obj_get_y(px_obj_get_child(parent, (int32_t)i)));
        return v;
    }
    TestDisplay* d = nullptr;
    PxObj* scr = nullptr;
};

struct MainCase {
    PxFlexAlign place;
    std::vector<int32_t> expected;  // positions along the main axis
};

// A 60-pixel line with three 10-pixel items 2 apart leaves 26 pixels free; the
// space placements add their share to the gap (remainders stay at the end).
const MainCase kMainCases[] = {
    {PxFlexAlignStart, {0, 12, 24}},        {PxFlexAlignEnd, {26, 38, 50}},
    {PxFlexAlignCenter, {13, 25, 37}},      {PxFlexAlignSpaceEvenly, {6, 24, 42}},
    {PxFlexAlignSpaceAround, {4, 24, 44}},  {PxFlexAlignSpaceBetween, {0, 25, 50}},
};

// Each case runs once as a row and once as a column. Both gaps are 2, so the same positions hold
// in either flow. With space-evenly, 26 free pixels over 4 gaps gives 6 each with 2 left over, so
// the items sit at 6, 24 and 42.
TEST_F(LayoutTest, FlexMainPlacementInRowsAndColumns) {
    for (const MainCase& c : kMainCases) {
        for (PxFlexFlow flow : {PxFlexFlowRow, PxFlexFlowColumn}) {
            bool row = flow == PxFlexFlowRow;
            PxObj* line = child(scr, row ? 60 : 10, row ? 10 : 60);
            px_obj_set_flex_flow(line, flow);
            px_obj_set_flex_align(line, c.place, PxFlexAlignStart, PxFlexAlignStart);
            px_obj_set_style_pad_column(line, 2, 0);
            px_obj_set_style_pad_row(line, 2, 0);
            for (int i = 0; i < 3; i++) child(line, 10, 10);
            px_obj_update_layout(scr);
            EXPECT_EQ(row ? xs(line) : ys(line), c.expected) << "place " << c.place << " row " << row;
            // Deleting the line leaves the screen empty for the next case.
            px_obj_delete(line);
        }
    }
}

TEST_F(LayoutTest, SpacingOfSixInAColumnAndTwoInARow) {
    PxObj* column = child(scr, 40, 50);
    px_obj_set_flex_flow(column, PxFlexFlowColumn);
    px_obj_set_style_pad_row(column, 6, 0);
    PxObj* row = child(scr, 60, 10);
    px_obj_set_pos(row, 0, 50);
    px_obj_set_flex_flow(row, PxFlexFlowRow);
    px_obj_set_style_pad_column(row, 2, 0);
    for (int i = 0; i < 3; i++) {
        child(column, 10, 5);
        child(row, 7, 5);
    }
    px_obj_update_layout(scr);
    // The column uses pad_row and the row uses pad_column: 5 + 6 gives 0, 11, 22, and 7 + 2 gives
    // 0, 9, 18.
    EXPECT_EQ(ys(column), (std::vector<int32_t>{0, 11, 22}));
    EXPECT_EQ(xs(row), (std::vector<int32_t>{0, 9, 18}));
}

TEST_F(LayoutTest, CrossAndTrackPlacement) {
    struct Case {
        PxFlexAlign cross, track;
        std::vector<int32_t> ys;
    } cases[] = {
        {PxFlexAlignStart, PxFlexAlignStart, {0, 0}},   {PxFlexAlignEnd, PxFlexAlignStart, {4, 0}},
        {PxFlexAlignCenter, PxFlexAlignStart, {2, 0}},  {PxFlexAlignStart, PxFlexAlignEnd, {12, 12}},
        {PxFlexAlignCenter, PxFlexAlignCenter, {8, 6}}, {PxFlexAlignStart, PxFlexAlignSpaceBetween, {0, 0}},
    };
    // The track is as tall as its tallest item (8) inside the 20-pixel line. Cross alignment moves
    // the 4-pixel item within the track: 4 at end, 2 at center. Track alignment moves the whole
    // track: 20 - 8 = 12 at end, 6 at center, which puts the centred small item at 8. A single
    // track under space-between stays at the start.
    for (const Case& c : cases) {
        PxObj* line = child(scr, 60, 20);
        px_obj_set_flex_flow(line, PxFlexFlowRow);
        px_obj_set_flex_align(line, PxFlexAlignStart, c.cross, c.track);
        child(line, 10, 4);
        child(line, 10, 8);
        px_obj_update_layout(scr);
        EXPECT_EQ(ys(line), c.ys) << "cross " << c.cross << " track " << c.track;
        px_obj_delete(line);
    }
}

TEST_F(LayoutTest, GrowMarginsHiddenAndIgnoredChildren) {
    PxObj* line = child(scr, 100, 10);
    px_obj_set_flex_flow(line, PxFlexFlowRow);
    px_obj_set_style_pad_column(line, 1, 0);
    PxObj* fixed = child(line, 10, 10);
    px_obj_set_style_margin_left(fixed, 3, 0);
    px_obj_set_style_margin_right(fixed, 2, 0);
    PxObj* hidden = child(line, 30, 10);
    px_obj_add_flag(hidden, PxObjFlagHidden);
    PxObj* one = child(line, 0, 10);
    px_obj_set_flex_grow(one, 1);
    PxObj* free_obj = child(line, 5, 5);
    px_obj_add_flag(free_obj, PxObjFlagIgnoreLayout);
    px_obj_align(free_obj, PxAlignRightMid, -1, 0);
    PxObj* two = child(line, 0, 10);
    px_obj_set_flex_grow(two, 2);
    px_obj_update_layout(scr);
    // 100 - (3 + 10 + 2) - 2 gaps = 83 free: 27 and 56 (the remainder goes last).
    EXPECT_EQ(px_obj_get_x(fixed), 3);
    // The hidden child takes neither space nor a gap, so one starts at 3 + 10 + 2 + 1 = 16 and two
    // at 16 + 27 + 1 = 44.
    EXPECT_EQ(px_obj_get_x(one), 16);
    EXPECT_EQ(px_obj_get_width(one), 27);
    EXPECT_EQ(px_obj_get_x(two), 44);
    EXPECT_EQ(px_obj_get_width(two), 56);
    // The ignored child is aligned on its own: right-mid with -1 gives 100 - 5 - 1 = 94, and (10 -
    // 5) / 2 rounds down to 2.
    EXPECT_EQ(px_obj_get_x(free_obj), 94);
    EXPECT_EQ(px_obj_get_y(free_obj), 2);
}

TEST_F(LayoutTest, AGrowingLabelWrapsToItsGrownWidth) {
    PxObj* line = child(scr, 30, PX_SIZE_CONTENT);
    px_obj_set_flex_flow(line, PxFlexFlowRow);
    child(line, 10, 3);
    PxObj* label = px_label_create(line);
    px_label_set_text(label, "AB CD EF");
    px_obj_set_flex_grow(label, 1);
    px_obj_update_layout(scr);
    // On one line the label would be 30 wide: six 4-pixel letters and two 3-pixel spaces. It grows
    // to the 20 pixels the fixed child leaves and wraps at that grown width. The content-height
    // line takes on the label's two 7-pixel lines.
    EXPECT_EQ(px_obj_get_width(label), 20);
    EXPECT_EQ(px_obj_get_height(label), 14);  // "AB CD" and "EF"
    EXPECT_EQ(px_obj_get_height(line), 14);
}

TEST_F(LayoutTest, AContentWidthLabelHeldByAMaximumWrapsToIt) {
    PxObj* label = px_label_create(scr);
    px_label_set_text(label, "AB CD EF");
    px_obj_set_style_max_width(label, 20, 0);
    // Without the limit the text is 30 wide on one line. The 20-pixel maximum both narrows the
    // label and makes it wrap to two 7-pixel lines.
    px_obj_update_layout(scr);
    EXPECT_EQ(px_obj_get_width(label), 20);
    EXPECT_EQ(px_obj_get_height(label), 14);
}

TEST_F(LayoutTest, PercentContentAndLimits) {
    PxObj* parent = child(scr, 80, 40);
    px_obj_set_style_pad_left(parent, 4, 0);
    px_obj_set_style_pad_right(parent, 6, 0);
    px_obj_set_style_pad_top(parent, 5, 0);
    px_obj_set_style_pad_bottom(parent, 5, 0);
    PxObj* half = child(parent, PX_PCT(50), PX_PCT(100));
    PxObj* capped = child(parent, PX_PCT(100), 10);
    px_obj_set_style_max_width(capped, PX_PCT(60), 0);
    PxObj* floor = child(parent, 2, 2);
    px_obj_set_style_min_width(floor, 9, 0);
    px_obj_set_style_min_height(floor, 7, 0);
    PxObj* fit = child(parent, PX_SIZE_CONTENT, PX_SIZE_CONTENT);
    px_obj_set_style_pad_all(fit, 1, 0);
    PxObj* inner = child(fit, 6, 3);
    px_obj_set_pos(inner, 2, 4);
    PxObj* label = px_label_create(parent);
    px_label_set_text(label, "AB\nCDE");
    // The content box is 70×30 at (4, 5). half is 35×30, capped is held to 60% of 70 = 42, and the
    // minimums lift floor from 2×2 to 9×7. fit measures its child's far corner, (2 + 6, 4 + 3),
    // and adds 1 of padding on each side.
    px_obj_update_layout(scr);
    EXPECT_EQ(px_obj_get_width(half), 35);  // of the 70-pixel content box
    EXPECT_EQ(px_obj_get_height(half), 30);
    EXPECT_EQ(px_obj_get_x(half), 4);
    EXPECT_EQ(px_obj_get_y(half), 5);
    EXPECT_EQ(px_obj_get_width(capped), 42);
    EXPECT_EQ(px_obj_get_width(floor), 9);
    EXPECT_EQ(px_obj_get_height(floor), 7);
    EXPECT_EQ(px_obj_get_width(fit), 2 + 6 + 2);   // padding, offset and child
    EXPECT_EQ(px_obj_get_height(fit), 2 + 4 + 3);
    EXPECT_EQ(px_obj_get_width(label), 12);  // "CDE": three 4-pixel advances
    EXPECT_EQ(px_obj_get_height(label), 14);
}

TEST_F(LayoutTest, ContentSizedFlexColumnSumsItsChildren) {
    PxObj* column = child(scr, PX_SIZE_CONTENT, PX_SIZE_CONTENT);
    px_obj_set_flex_flow(column, PxFlexFlowColumn);
    px_obj_set_style_pad_row(column, 3, 0);
    px_obj_set_style_pad_all(column, 2, 0);
    PxObj* a = child(column, 10, 4);
    px_obj_set_style_margin_bottom(a, 1, 0);
    child(column, 14, 5);
    px_obj_add_flag(child(column, 50, 50), PxObjFlagHidden);
    px_obj_update_layout(scr);
    // The content width is the widest child plus 2 of padding on each side. The height adds the
    // margin and one 3-pixel gap, while the hidden 50×50 child adds neither size nor gap.
    EXPECT_EQ(px_obj_get_width(column), 14 + 4);
    EXPECT_EQ(px_obj_get_height(column), 4 + 1 + 3 + 5 + 4);
}

TEST_F(LayoutTest, AlignmentsInTheContentBox) {
    struct Case {
        PxAlign align;
        int32_t x, y;
    } cases[] = {
        {PxAlignDefault, 2, 1},     {PxAlignTopLeft, 2, 1},     {PxAlignTopMid, 8, 1},
        {PxAlignTopRight, 14, 1},   {PxAlignBottomLeft, 2, 25}, {PxAlignBottomMid, 8, 25},
        {PxAlignBottomRight, 14, 25}, {PxAlignLeftMid, 2, 13},  {PxAlignRightMid, 14, 13},
        {PxAlignCenter, 8, 13},
    };
    PxObj* parent = child(scr, 24, 32);
    px_obj_set_style_pad_left(parent, 2, 0);
    px_obj_set_style_pad_top(parent, 1, 0);
    // The content box starts at (2, 1) and is 22×31. For a 10×7 object, mid is 2 + 6 = 8, right is
    // 2 + 12 = 14, bottom is 1 + 24 = 25 and the vertical middle is 1 + 12 = 13. The translation
    // is added after alignment and is not limited by the parent's size.
    for (const Case& c : cases) {
        PxObj* obj = child(parent, 10, 7);
        px_obj_align(obj, c.align, 0, 0);
        px_obj_set_style_translate_x(obj, 100, 0);
        px_obj_set_style_translate_y(obj, -100, 0);
        px_obj_update_layout(scr);
        EXPECT_EQ(px_obj_get_x(obj), c.x + 100) << "align " << c.align;
        EXPECT_EQ(px_obj_get_y(obj), c.y - 100) << "align " << c.align;
        px_obj_delete(obj);
    }
}

// A label whose size follows a wrapper, the way view modules size inner labels:
// the size-changed event of the wrapper restyles the label, and layout runs again.
void follow_size(PxEvent* e) {
    // Runs on the wrapper's size-changed event. A content-sized wrapper keeps the label
    // content-sized, and any other width makes the label fill the wrapper.
    PxObj* wrapper = px_event_get_target(e);
    PxObj* label = (PxObj*)px_event_get_user_data(e);
    int32_t w = px_obj_get_style_width(wrapper, PxPartMain);
    px_obj_set_style_width(label, w == PX_SIZE_CONTENT ? PX_SIZE_CONTENT : PX_PCT(100), 0);
}

TEST_F(LayoutTest, SizeChangedHandlersTakeEffectInTheSameLayout) {
    PxObj* wrapper = child(scr, 20, PX_SIZE_CONTENT);
    PxObj* label = px_label_create(wrapper);
    px_label_set_text(label, "WRAP ME NOW");
    px_obj_add_event_cb(wrapper, follow_size, PxEventSizeChanged, label);
    // A single layout pass must take in the handler's restyle. The label goes to 20 wide, where
    // 'WRAP' (18) fits but neither 'WRAP ME' (31) nor 'ME NOW' (28) does. That gives three 7-pixel
    // lines, which the content-height wrapper takes on.
    px_obj_update_layout(scr);
    EXPECT_EQ(px_obj_get_width(label), 20);
    EXPECT_EQ(px_obj_get_height(label), 21);  // three lines
    EXPECT_EQ(px_obj_get_height(wrapper), 21);
}

}  // namespace
