// Objects: classes, construction and deletion, events, styles and themes, and
// invalidation (only what changed is drawn again).
#include <string.h>

#include <string>
#include <vector>

#include "gfx_fixture.h"

namespace {

std::vector<std::string> journal;

struct Card {
    PxObj obj;
    int tag;
};

// Logs the tag before card_ctor has run for this object, so a base-first construction order shows
// up as "ctor base 0" in the first test.
void base_ctor(const PxClass*, PxObj* obj) { journal.push_back("ctor base " + std::to_string(((Card*)obj)->tag)); }
void base_dtor(const PxClass*, PxObj* obj) { journal.push_back("dtor base " + std::to_string(((Card*)obj)->tag)); }
// Tags come from one static counter that is never reset, so they keep rising across tests; tests
// read a tag back instead of assuming its value.
void card_ctor(const PxClass*, PxObj* obj) {
    static int next_tag = 0;
    ((Card*)obj)->tag = ++next_tag;
    journal.push_back("ctor card");
}
void card_dtor(const PxClass*, PxObj* obj) { journal.push_back("dtor card " + std::to_string(((Card*)obj)->tag)); }
void base_event(const PxClass*, PxEvent* e) {
    if (px_event_get_code(e) == PxEventChildCreated) journal.push_back("base saw child");
}
// Logs first and then passes the event on through px_event_base, so a child created under a card
// gives "card saw child" before "base saw child".
void card_event(const PxClass* cls, PxEvent* e) {
    if (px_event_get_code(e) == PxEventChildCreated) journal.push_back("card saw child");
    px_event_base(cls, e);
}

// kBase reserves sizeof(Card) per instance, so casting a kBase or kCard object to Card* reaches
// tag. Its PX_PCT(100) width and kCard's height of 12 are the defaults the first test reads back.
const PxClass kBase = {"base", &px_obj_class, sizeof(Card), PX_PCT(100), 0, false, base_ctor, base_dtor,
                       base_event, nullptr, nullptr};
const PxClass kCard = {"card", &kBase, 0, 0, 12, true, card_ctor, card_dtor, card_event, nullptr, nullptr};

// Each test gets a fresh 40 x 20 L8 display and an empty journal; scr is that display's active
// screen.
class ObjectTest : public GfxTest {
protected:
    void SetUp() override {
        GfxTest::SetUp();
        journal.clear();
        d = add_display(40, 20, PxColorFormatL8);
        scr = px_display_get_screen_active(d->display);
    }
    TestDisplay* d = nullptr;
    PxObj* scr = nullptr;
};

TEST_F(ObjectTest, ClassesConstructBaseFirstAndDeleteRunsEveryDestructor) {
    PxObj* outer = px_obj_create_of(&kCard, scr);
    int outer_tag = ((Card*)outer)->tag;
    EXPECT_EQ(journal, (std::vector<std::string>{"ctor base 0", "ctor card"}));
    EXPECT_STREQ(px_obj_get_class(outer)->name, "card");
    // has_class matches only the exact class, while is_instance_of also accepts any base.
    EXPECT_TRUE(px_obj_has_class(outer, &kCard));
    EXPECT_FALSE(px_obj_has_class(outer, &kBase));
    EXPECT_TRUE(px_obj_is_instance_of(outer, &kBase));
    // Default sizes come from the nearest class that has one.
    px_obj_update_layout(scr);
    // Width 40 is kBase's 100 % of the 40-wide screen; kCard gives 0 there, so the base's value is
    // used. Height 12 comes from kCard itself.
    EXPECT_EQ(px_obj_get_width(outer), 40);
    EXPECT_EQ(px_obj_get_height(outer), 12);

    journal.clear();
    // Builds outer > inner (card) > plain (plain object) > a third card, whose tag is inner_tag +
    // 1 because the counter only rises.
    PxObj* inner = px_obj_create_of(&kCard, outer);
    int inner_tag = ((Card*)inner)->tag;
    PxObj* plain = px_obj_create(inner);
    px_obj_create_of(&kCard, plain);
    // The parent's class handler chain sees the new child.
    EXPECT_EQ(journal[2], "card saw child");
    // Entries 0 and 1 are inner's own constructors, so entries 2 and 3 are outer's class handlers
    // reporting inner.
    EXPECT_EQ(journal[3], "base saw child");

    int deletes = 0;
    // The callback counts delete events through the int passed as user data; only inner carries
    // it, so deleting the whole tree must give exactly one.
    px_obj_add_event_cb(inner, [](PxEvent* e) { ++*(int*)px_event_get_user_data(e); }, PxEventDelete, &deletes);
    journal.clear();
    px_obj_delete(outer);
    EXPECT_EQ(deletes, 1);
    // Children first, the most derived destructor first.
    std::vector<std::string> expected = {"dtor card " + std::to_string(inner_tag + 1),
                                         "dtor base " + std::to_string(inner_tag + 1),
                                         "dtor card " + std::to_string(inner_tag),
                                         "dtor base " + std::to_string(inner_tag),
                                         "dtor card " + std::to_string(outer_tag),
                                         "dtor base " + std::to_string(outer_tag)};
    // plain is not a card and logs nothing, so only the three cards appear, deepest first, each
    // with its derived destructor before its base destructor.
    EXPECT_EQ(journal, expected);
    EXPECT_EQ(px_obj_get_child_count(scr), 0u);
}

TEST_F(ObjectTest, CleanKeepsTheParentAndIndexOrderCanChange) {
    PxObj* parent = px_obj_create(scr);
    PxObj* a = px_obj_create(parent);
    PxObj* b = px_obj_create(parent);
    PxObj* c = px_obj_create(parent);
    // Order becomes c, a, b. Index -1 counts from the end, giving b.
    px_obj_move_to_index(c, 0);
    EXPECT_EQ(px_obj_get_child(parent, 0), c);
    EXPECT_EQ(px_obj_get_child(parent, -1), b);
    EXPECT_EQ(px_obj_get_index(a), 1);
    // clean removes the children only; parent stays as scr's single child.
    px_obj_clean(parent);
    EXPECT_EQ(px_obj_get_child_count(parent), 0u);
    EXPECT_EQ(px_obj_get_child_count(scr), 1u);
}

TEST_F(ObjectTest, StatesSelectStylesByPrecedence) {
    PxStyle normal, focused, disabled;
    px_style_init(&normal);
    px_style_init(&focused);
    px_style_init(&disabled);
    px_style_set_text_color(&normal, px_color_hex(0x111111));
    px_style_set_bg_opa(&normal, 10);
    px_style_set_text_color(&focused, px_color_hex(0x222222));
    px_style_set_text_color(&disabled, px_color_hex(0x333333));
    PxObj* obj = px_obj_create(scr);
    // disabled is added first and normal second, so the disabled-over-focused result at the check
    // below cannot come from adding order.
    px_obj_add_style(obj, &disabled, PxStateDisabled);
    px_obj_add_style(obj, &normal, 0);
    px_obj_add_style(obj, &focused, PxStateFocused);
    // Each test colour has equal channels, so the red channel alone tells which style won.
    auto text = [&] { return px_obj_get_style_text_color(obj, PxPartMain).red; };
    EXPECT_EQ(text(), 0x11);
    px_obj_focus(obj);
    EXPECT_EQ(text(), 0x22);
    px_obj_add_state(obj, PxStateDisabled);
    EXPECT_EQ(text(), 0x33);  // disabled outranks focused, whatever the order added
    px_obj_remove_state(obj, PxStateDisabled);
    px_obj_defocus(obj);
    EXPECT_EQ(text(), 0x11);
    // A local property beats shared styles of the same state; a later shared style
    // beats an earlier one.
    px_obj_set_style_bg_opa(obj, 20, 0);
    // The local value 20 overrides normal's 10 at the same state.
    EXPECT_EQ(px_obj_get_style_bg_opa(obj, PxPartMain), 20);
    PxStyle later;
    px_style_init(&later);
    px_style_set_text_color(&later, px_color_hex(0x444444));
    // later has the same state as normal and is added after it, so its 0x44 wins.
    px_obj_add_style(obj, &later, 0);
    EXPECT_EQ(text(), 0x44);
    // Parts are separate.
    px_obj_set_style_bg_opa(obj, 99, PX_PART_INDICATOR);
    EXPECT_EQ(px_obj_get_style_bg_opa(obj, PxPartIndicator), 99);
    EXPECT_EQ(px_obj_get_style_bg_opa(obj, PxPartMain), 20);
    // The object is deleted before its styles are reset.
    px_obj_delete(obj);
    for (PxStyle* s : {&normal, &focused, &disabled, &later}) px_style_reset(s);
}

TEST_F(ObjectTest, TextPropertiesInheritOthersDoNot) {
    PxObj* parent = px_obj_create(scr);
    px_obj_set_style_text_color(parent, px_color_hex(0xabcdef), 0);
    px_obj_set_style_text_opa(parent, 77, 0);
    px_obj_set_style_bg_opa(parent, 200, 0);
    PxObj* child = px_obj_create(parent);
    // child is a plain object between parent and the label, so the inherited values below pass
    // through two levels.
    PxObj* grandchild = px_label_create(child);
    EXPECT_EQ(px_obj_get_style_text_color(grandchild, PxPartMain).green, 0xcd);
    EXPECT_EQ(px_obj_get_style_text_opa(grandchild, PxPartMain), 77);
    // bg_opa is not inherited: the grandchild keeps 0 rather than the parent's 200.
    EXPECT_EQ(px_obj_get_style_bg_opa(grandchild, PxPartMain), 0);
    // No font is set anywhere in the chain, and the label reports test_font().
    EXPECT_EQ(px_obj_get_style_text_font(grandchild, PxPartMain), test_font());
}

// Collects the class name of each apply_cb call, together with the style the theme gives to cards.
struct ThemeLog {
    std::vector<std::string> applied;
    PxStyle style;
};

// Reaches the log through the theme's user_data and adds the style only when called for kCard, so
// only card objects get bg_opa 255.
void apply(PxTheme* theme, PxObj* obj, const PxClass* cls) {
    ThemeLog* log = (ThemeLog*)theme->user_data;
    log->applied.push_back(cls->name);
    if (cls == &kCard) px_obj_add_style(obj, &log->style, 0);
}

TEST_F(ObjectTest, ThemesApplyToEveryNewObjectAndInheritableClassesAsTheirBaseFirst) {
    ThemeLog log;
    px_style_init(&log.style);
    px_style_set_bg_opa(&log.style, 255);
    // Zero-initialised, so every theme font not set here stays null, as the font_large check
    // shows.
    PxTheme theme{};
    theme.apply_cb = apply;
    theme.user_data = &log;
    theme.font_small = test_font();
    px_display_set_theme(d->display, &theme);
    PxObj* plain = px_obj_create(scr);
    PxObj* card = px_obj_create_of(&kCard, plain);
    // Creating plain gives "obj"; creating the card gives "base" and then "card", its base first.
    EXPECT_EQ(log.applied, (std::vector<std::string>{"obj", "base", "card"}));
    EXPECT_EQ(px_obj_get_style_bg_opa(card, PxPartMain), 255);
    EXPECT_EQ(px_theme_get_font_small(card), test_font());
    EXPECT_EQ(px_theme_get_font_large(card), nullptr);
    // Deleting plain also deletes the card beneath it. The theme is then unset, so the display
    // stops referring to the local theme and log.
    px_obj_delete(plain);
    px_display_set_theme(d->display, nullptr);
    px_style_reset(&log.style);
}

TEST_F(ObjectTest, SizeChangedAndFocusEvents) {
    std::vector<int> codes;
    PxObj* obj = px_obj_create(scr);
    // Subscribes to PxEventAll, so the exact match at the end also proves that no other event code
    // was sent.
    px_obj_add_event_cb(obj, [](PxEvent* e) {
        ((std::vector<int>*)px_event_get_user_data(e))->push_back(px_event_get_code(e));
    }, PxEventAll, &codes);
    // The first layout gives the object its initial size and a size-changed event.
    px_obj_update_layout(scr);
    px_obj_update_layout(scr);  // nothing changed: no second event
    px_obj_set_width(obj, 7);
    px_obj_update_layout(scr);
    px_obj_set_pos(obj, 3, 3);  // moving is not a size change
    px_obj_update_layout(scr);
    px_obj_focus(obj);
    // Focusing an object that is already focused sends nothing more.
    px_obj_focus(obj);
    px_obj_defocus(obj);
    px_obj_delete(obj);
    EXPECT_EQ(codes, (std::vector<int>{PxEventSizeChanged, PxEventSizeChanged, PxEventFocused, PxEventDefocused,
                                       PxEventDelete}));
}

// ---------------------------------------------------------------- invalidation

class InvalidationTest : public ObjectTest {
protected:
    // Label "AB" at (2,2) and a 30 x 4 bar at (2,12) with an opaque indicator. They are drawn
    // once, which the single flush confirms, before the frame is painted over.
    void SetUp() override {
        ObjectTest::SetUp();
        label = px_label_create(scr);
        px_obj_set_pos(label, 2, 2);
        px_label_set_text(label, "AB");
        px_obj_set_style_text_color(label, px_color_white(), 0);
        bar = px_bar_create(scr);
        px_obj_set_pos(bar, 2, 12);
        px_obj_set_size(bar, 30, 4);
        px_obj_set_style_bg_opa(bar, 255, PX_PART_INDICATOR);
        px_bar_set_value(bar, 10);
        refresh(d);
        EXPECT_EQ(d->flushes, 1);
        // Paint the frame over, so that redrawn pixels show.
        memset(d->buf.data(), 0x55, d->buf.size());
    }
    // Counts bytes still at 0x55; L8 has one byte per pixel, so 40 * 20 means nothing was drawn.
    int untouched() {
        int n = 0;
        for (uint8_t v : d->buf) n += v == 0x55;
        return n;
    }
    PxObj* label = nullptr;
    PxObj* bar = nullptr;
};

TEST_F(InvalidationTest, NothingChangedDrawsNothing) {
    refresh(d);
    EXPECT_EQ(d->flushes, 1);
    EXPECT_EQ(untouched(), 40 * 20);
}

TEST_F(InvalidationTest, OnlyTheChangedLabelAndBarAreDrawn) {
    px_label_set_text(label, "ABC");  // 8 -> 12 pixels wide, 7 high
    px_bar_set_value(bar, 50);        // 30 x 4
    refresh(d);
    // A second flush, since the first came from SetUp.
    EXPECT_EQ(d->flushes, 2);
    const PxRefreshStats* stats = px_display_get_refresh_stats(d->display);
    ASSERT_EQ(stats->area_count, 2u);
    // 12 * 7 + 30 * 4 = 84 + 120 = 204 pixels, from one area for the label and one for the bar.
    EXPECT_EQ(stats->pixels_drawn, 12u * 7 + 30 * 4);
    EXPECT_EQ(untouched(), 40 * 20 - (12 * 7 + 30 * 4));
    EXPECT_EQ(l8_at(d, 2 + 9, 2 + 1), 0xff);  // the top row of the new C
    // The bar starts at x = 2, so 15 filled pixels cover x = 2..16. x = 17 is the empty track (0),
    // and x = 32 is past the bar's last column, 31.
    EXPECT_EQ(l8_at(d, 2 + 14, 12), 0xff);    // the bar's fill, 15 pixels now
    EXPECT_EQ(l8_at(d, 2 + 15, 12), 0);
    EXPECT_EQ(l8_at(d, 2 + 30, 12), 0x55);    // outside
}

TEST_F(InvalidationTest, MovingAndHidingDrawOldAndNewPlaces) {
    px_obj_set_pos(label, 20, 2);  // 8 x 7, moved right
    refresh(d);
    // The old area at x = 2 and the new one at x = 20, each 8 x 7, give 112 pixels.
    EXPECT_EQ(px_display_get_refresh_stats(d->display)->pixels_drawn, 2u * 8 * 7);
    memset(d->buf.data(), 0x55, d->buf.size());
    px_obj_add_flag(bar, PxObjFlagHidden);
    refresh(d);
    // Hiding the bar redraws only its 30 x 4 area.
    EXPECT_EQ(untouched(), 40 * 20 - 30 * 4);
    EXPECT_EQ(l8_at(d, 10, 13), 0);  // cleared to black
}

TEST_F(InvalidationTest, AFlushNotYetReadyHoldsTheNextFrame) {
    // With auto_ready off, a flush stays unconfirmed until px_display_flush_ready is called.
    d->auto_ready = false;
    px_bar_set_value(bar, 20);
    refresh(d);
    EXPECT_EQ(d->flushes, 2);
    px_bar_set_value(bar, 30);
    refresh(d);  // the panel still has the buffer
    EXPECT_EQ(d->flushes, 2);
    px_display_flush_ready(d->display);
    // The value-30 change was held, not lost; once the flush is confirmed it goes out as the third
    // flush.
    refresh(d);
    EXPECT_EQ(d->flushes, 3);
}

TEST_F(InvalidationTest, RefreshReadyEndsEveryRefreshButNotASkippedOne) {
    int ready = 0;
    auto cb = [](PxEvent* e) { ++*(int*)px_event_get_user_data(e); };
    px_display_add_event_cb(d->display, cb, PxEventRefreshReady, &ready);
    refresh(d);  // nothing to draw
    // Fires even when the refresh had nothing to draw.
    EXPECT_EQ(ready, 1);
    d->auto_ready = false;
    px_obj_invalidate(label);
    refresh(d);
    EXPECT_EQ(ready, 2);
    refresh(d);  // skipped: the flush is not ready
    EXPECT_EQ(ready, 2);
    px_display_flush_ready(d->display);
    // Returns true because a callback with this user data was registered; after removal the last
    // refresh leaves ready at 2.
    EXPECT_TRUE(px_display_remove_event_cb_with_user_data(d->display, cb, &ready));
    refresh(d);
    EXPECT_EQ(ready, 2);
    // frames grows only for refreshes that drew: the SetUp frame and the label's frame.
    EXPECT_EQ(px_display_get_refresh_stats(d->display)->frames, 2u);
}

TEST_F(InvalidationTest, ObjectsOnAnInactiveScreenDoNotInvalidate) {
    // A parentless object is a separate screen that is not loaded, so drawing box on it starts no
    // flush.
    PxObj* other = px_obj_create(nullptr);
    PxObj* box = px_obj_create(other);
    px_obj_update_layout(box);
    px_obj_set_style_bg_opa(box, 255, 0);
    refresh(d);
    EXPECT_EQ(d->flushes, 1);
    px_screen_load(other);
    refresh(d);
    // Loading the other screen redraws the whole 40 x 20 frame.
    EXPECT_EQ(px_display_get_refresh_stats(d->display)->pixels_drawn, 40u * 20);
    // Deleting the former screen leaves the loaded one active.
    px_obj_delete(scr);
    EXPECT_EQ(px_display_get_screen_active(d->display), other);
}

}  // namespace

namespace {

class GroupTest : public ObjectTest {
protected:
    void SetUp() override {
        ObjectTest::SetUp();
        // The four items are scr's only children, so each one's index equals i; the first item
        // added receives focus, logged as "+0".
        group = px_group_create();
        for (int i = 0; i < 4; i++) {
            items[i] = px_obj_create(scr);
            px_obj_add_event_cb(items[i], [](PxEvent* e) {
                auto* log = (std::vector<std::string>*)px_event_get_user_data(e);
                PxEventCode code = px_event_get_code(e);
                if (code != PxEventFocused && code != PxEventDefocused) return;
                // Entries are "+" or "-" followed by the target's child index.
                log->push_back((px_event_get_code(e) == PxEventFocused ? "+" : "-") +
                               std::to_string(px_obj_get_index(px_event_get_target(e))));
            }, PxEventAll, &focus_log);
            px_group_add_obj(group, items[i]);
        }
    }
    void TearDown() override {
        // The group is deleted before the base teardown.
        px_group_delete(group);
        ObjectTest::TearDown();
    }
    int focused_index() { return px_obj_get_index(px_group_get_focused(group)); }
    PxGroup* group = nullptr;
    PxObj* items[4] = {};
    std::vector<std::string> focus_log;
};

TEST_F(GroupTest, FocusMovesWithOrWithoutWrapAndPassesHiddenObjects) {
    EXPECT_EQ(focused_index(), 0);
    EXPECT_TRUE(px_obj_has_state(items[0], PxStateFocused));
    px_group_focus_prev(group);
    EXPECT_EQ(focused_index(), 3);  // wraps by default
    px_group_set_wrap(group, false);
    px_group_focus_next(group);
    EXPECT_EQ(focused_index(), 3);
    px_obj_add_flag(items[1], PxObjFlagHidden);
    px_group_focus_prev(group);
    px_group_focus_prev(group);
    EXPECT_EQ(focused_index(), 0);
    // Trace: +0 at setup; prev wraps 0 to 3 (-0 +3); next at the end without wrap stays on 3 and
    // logs nothing; two prevs go 3 to 2 (-3 +2), then skip hidden item 1 to reach 0 (-2 +0).
    EXPECT_EQ(focus_log, (std::vector<std::string>{"+0", "-0", "+3", "-3", "+2", "-2", "+0"}));
    EXPECT_FALSE(px_obj_has_state(items[3], PxStateFocused));
    px_group_set_editing(group, true);
    EXPECT_TRUE(px_obj_has_state(items[0], PxStateEdited));
    px_group_focus_obj(items[2]);
    EXPECT_FALSE(px_obj_has_state(items[0], PxStateEdited));  // leaving the object ends editing
    EXPECT_FALSE(px_group_get_editing(group));
}

TEST_F(GroupTest, DeletingObjectsKeepsTheGroupConsistent) {
    px_group_focus_obj(items[1]);
    // Deleting the focused object moves the focus to the next one, items[2].
    px_obj_delete(items[1]);
    EXPECT_EQ(px_group_get_obj_count(group), 3u);
    EXPECT_EQ(px_group_get_focused(group), items[2]);
    // A whole subtree of grouped objects goes without moving the focus into it.
    PxObj* menu = px_obj_create(scr);
    PxObj* a = px_obj_create(menu);
    PxObj* b = px_obj_create(menu);
    px_group_add_obj(group, a);
    px_group_add_obj(group, b);
    px_group_focus_obj(b);
    px_obj_delete(menu);
    // Adding a and b made five objects; deleting menu removes both and leaves three.
    EXPECT_EQ(px_group_get_obj_count(group), 3u);
    EXPECT_NE(px_group_get_focused(group), nullptr);
    // The focus ends on an object that still has a parent, not on the deleted a or b.
    EXPECT_NE(px_obj_get_parent(px_group_get_focused(group)), nullptr);
}

TEST_F(GroupTest, ScrollOnFocusBringsTheObjectIntoViewOrCentresIt) {
    // A 20 x 10 column of six 4-high rows gives 24 pixels of content, so scroll_y can reach at
    // most 24 - 10 = 14. g is a separate group from the fixture's.
    PxObj* list = px_obj_create(scr);
    px_obj_set_size(list, 20, 10);
    px_obj_set_flex_flow(list, PxFlexFlowColumn);
    PxGroup* g = px_group_create();
    std::vector<PxObj*> rows;
    for (int i = 0; i < 6; i++) {
        PxObj* row = px_obj_create(list);
        px_obj_set_size(row, 20, 4);
        px_group_add_obj(g, row);
        rows.push_back(row);
    }
    // Row 3 ends at 16, so scrolling by 16 - 10 = 6 puts its bottom at the box's bottom.
    px_group_focus_obj(rows[3]);  // 12..15 in a 10-high box: scrolled by 6
    EXPECT_EQ(px_obj_get_scroll_y(list), 6);
    px_group_focus_obj(rows[2]);  // 8..11: in view already
    EXPECT_EQ(px_obj_get_scroll_y(list), 6);
    px_obj_set_scroll_snap_y(list, PxScrollSnapCenter);
    px_group_focus_obj(rows[4]);  // centre 17.5 to centre 4.5: 13, bounded to 14 at most
    EXPECT_EQ(px_obj_get_scroll_y(list), 13);
    px_group_focus_obj(rows[0]);
    // Row 0's centre, 1.5, gives 1.5 - 4.5 < 0, which is bounded to 0.
    EXPECT_EQ(px_obj_get_scroll_y(list), 0);
    px_obj_remove_flag(rows[5], PxObjFlagScrollOnFocus);
    px_group_focus_obj(rows[5]);
    // Without PxObjFlagScrollOnFocus, focusing row 5 leaves the scroll at 0.
    EXPECT_EQ(px_obj_get_scroll_y(list), 0);
    px_group_delete(g);
}

}  // namespace

namespace {

TEST_F(InvalidationTest, AScrollingLabelRedrawsOnlyWhileItsTextOverflows) {
    // A 10-wide label holding "LONG TEXT" overflows, so circular scrolling with a 400 ms animation
    // keeps redrawing it.
    PxObj* ticker = px_label_create(scr);
    px_obj_set_pos(ticker, 0, 12);
    px_obj_set_width(ticker, 10);
    px_label_set_text(ticker, "LONG TEXT");
    px_obj_set_style_anim_duration(ticker, 400, 0);
    px_label_set_long_mode(ticker, PxLabelLongModeScrollCircular);
    EXPECT_EQ(px_label_get_long_mode(ticker), PxLabelLongModeScrollCircular);
    auto frames = [&] { return px_display_get_refresh_stats(d->display)->frames; };
    // Moves the tick forward 1 ms at a time and runs the timers after each step, as a device loop
    // would.
    auto run = [&](uint32_t ms) {
        for (uint32_t t = 0; t < ms; t++) {
            advance(1);
            px_timer_handler();
        }
    };
    // The first 20 ms let things settle before frames are counted.
    run(20);
    uint32_t start = frames();
    run(160);
    EXPECT_EQ(frames() - start, 10u);  // every 16 ms
    // Text that fits stands still: no more frames.
    static char text[8] = "AB";
    // text is static because the label keeps the caller's pointer; the pointer equality on the
    // next line shows this.
    px_label_set_text_static(ticker, text);
    EXPECT_EQ(px_label_get_text(ticker), text);
    run(20);
    start = frames();
    run(160);
    EXPECT_EQ(frames(), start);
    // The caller's buffer changes; telling the label redraws it.
    text[1] = 'C';
    // Calling set_text_static again after editing the buffer is what triggers the single redraw.
    px_label_set_text_static(ticker, text);
    run(20);
    EXPECT_EQ(frames(), start + 1);
    px_obj_set_style_anim_duration(ticker, 0, 0);
    px_label_set_text(ticker, "LONG TEXT AGAIN");
    run(20);
    start = frames();
    run(160);
    // With the duration set to 0, even overflowing text gives no frames.
    EXPECT_EQ(frames(), start);  // a zero duration keeps it still
}

}  // namespace
