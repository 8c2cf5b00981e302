// Layout: sizes (pixels, percent, content, min/max), alignment, flex, translation.
#include "px_internal.h"

namespace {

int32_t num(const PxObj* obj, PxStyleProp prop) { return px_obj_get_style_prop(obj, PxPartMain, prop).num; }

bool takes_part(const PxObj* child) {
    return !(child->flags & (PxObjFlagHidden | PxObjFlagIgnoreLayout));
}

// A percent limit is a share of avail (50% of 300 gives 150); PX_SIZE_CONTENT maps to
// PX_COORD_MAX.
int32_t resolve_limit(int32_t v, int32_t avail) {
    if (px_coord_is_pct(v)) return avail * px_coord_pct(v) / 100;
    if (v == PX_SIZE_CONTENT) return PX_COORD_MAX;
    return v;
}

// Max is applied before min, so min wins a conflict: 400 with max 50% of 600 and min 100 gives
// 300. Negative results become 0.
int32_t clamp_size(const PxObj* obj, int32_t v, int32_t avail, bool horizontal) {
    int32_t lo = resolve_limit(num(obj, horizontal ? PxStylePropMinWidth : PxStylePropMinHeight), avail);
    int32_t hi = resolve_limit(num(obj, horizontal ? PxStylePropMaxWidth : PxStylePropMaxHeight), avail);
    if (v > hi) v = hi;
    if (v < lo) v = lo;
    return v < 0 ? 0 : v;
}

bool is_flex(const PxObj* obj) { return num(obj, PxStylePropLayout) == PxLayoutFlex; }
bool flow_is_row(int32_t flow) { return flow == PxFlexFlowRow || flow == PxFlexFlowRowReverse; }
bool flow_is_reverse(int32_t flow) { return flow == PxFlexFlowRowReverse || flow == PxFlexFlowColumnReverse; }

struct Size {
    int32_t w;
    int32_t h;
};

Size resolve_size(PxObj* obj, int32_t avail_w, int32_t avail_h, int32_t force_w = -1);

// One flex child with its size and its margins split into main-axis and cross-axis pairs.
struct Item {
    PxObj* obj;
    Size size;
    int32_t m_start;  // margins along the main axis
    int32_t m_end;
    int32_t c_start;  // margins along the cross axis
    int32_t c_end;
    int32_t grow;
};

// The flex items of obj (in placement order) with their sizes, grown to fill the
// main axis when its length is known (box_w/box_h: the content box, -1 unknown).
// The caller frees the array.
Item* flex_items(PxObj* obj, int32_t box_w, int32_t box_h, uint32_t* count) {
    int32_t flow = num(obj, PxStylePropFlexFlow);
    bool row = flow_is_row(flow);
    bool rev = flow_is_reverse(flow);
    int32_t gap = num(obj, row ? PxStylePropPadColumn : PxStylePropPadRow);
    // main_avail is -1 when the main-axis length is unknown, and growing is then skipped.
    int32_t main_avail = row ? box_w : box_h;
    // Children of a box of unknown size are measured against 0, so their percent sizes resolve to
    // 0.
    int32_t aw = box_w < 0 ? 0 : box_w;
    int32_t ah = box_h < 0 ? 0 : box_h;
    uint32_t n = 0;
    for (uint32_t i = 0; i < obj->child_count; i++) n += takes_part(obj->children[i]) ? 1 : 0;
    *count = n;
    if (n == 0) return nullptr;
    Item* items = (Item*)px_calloc_array(n, sizeof(Item));
    uint32_t k = 0;
    for (uint32_t j = 0; j < obj->child_count; j++) {
        // Reverse flows store items from the last child, so placement just walks the array
        // forward.
        uint32_t i = rev ? obj->child_count - 1 - j : j;
        PxObj* c = obj->children[i];
        if (!takes_part(c)) continue;
        Item* it = &items[k++];
        it->obj = c;
        it->size = resolve_size(c, aw, ah);
        it->m_start = num(c, row ? PxStylePropMarginLeft : PxStylePropMarginTop);
        it->m_end = num(c, row ? PxStylePropMarginRight : PxStylePropMarginBottom);
        it->c_start = num(c, row ? PxStylePropMarginTop : PxStylePropMarginLeft);
        it->c_end = num(c, row ? PxStylePropMarginBottom : PxStylePropMarginRight);
        it->grow = num(c, PxStylePropFlexGrow);
    }
    if (main_avail < 0) return items;
    // Grow: the free space goes to the growing items in proportion.
    int32_t used = gap * (int32_t)(n - 1);
    int32_t grow_total = 0;
    for (uint32_t i = 0; i < n; i++) {
        used += items[i].m_start + items[i].m_end;
        if (items[i].grow > 0) {
            grow_total += items[i].grow;
        } else {
            used += row ? items[i].size.w : items[i].size.h;
        }
    }
    if (grow_total == 0) return items;
    int32_t free_space = main_avail - used;
    // When the items already overfill the axis, the growing ones get a share of 0 before min/max
    // clamping.
    if (free_space < 0) free_space = 0;
    int32_t given = 0;
    int32_t grow_seen = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (items[i].grow == 0) continue;
        grow_seen += items[i].grow;
        // Shares come from cumulative totals, so rounding remainders go to later items and the
        // shares add up to free_space: 10 split over grows 1, 1, 1 gives 3, 3, 4.
        int32_t share = free_space * grow_seen / grow_total - given;
        given += share;
        int32_t* main_size = row ? &items[i].size.w : &items[i].size.h;
        *main_size = clamp_size(items[i].obj, share, main_avail, row);
        // Content height follows the width it grew to (wrapped text).
        if (row) items[i].size.h = resolve_size(items[i].obj, aw, ah, items[i].size.w).h;
    }
    return items;
}

// Width and height the children need inside obj's content box (cw, ch: the content
// box size when known, else -1).
Size children_extent(PxObj* obj, int32_t cw, int32_t ch) {
    Size total{0, 0};
    // Flex: main extent is all sizes, margins and gaps in sequence; cross extent is the largest
    // item with its cross margins.
    if (is_flex(obj)) {
        bool row = flow_is_row(num(obj, PxStylePropFlexFlow));
        int32_t gap = num(obj, row ? PxStylePropPadColumn : PxStylePropPadRow);
        uint32_t n;
        Item* items = flex_items(obj, cw, ch, &n);
        for (uint32_t i = 0; i < n; i++) {
            const Item& it = items[i];
            int32_t main = (row ? it.size.w : it.size.h) + it.m_start + it.m_end;
            int32_t cross = (row ? it.size.h : it.size.w) + it.c_start + it.c_end;
            int32_t* main_total = row ? &total.w : &total.h;
            int32_t* cross_total = row ? &total.h : &total.w;
            *main_total += main + (i > 0 ? gap : 0);
            if (cross > *cross_total) *cross_total = cross;
        }
        px_free(items);
        return total;
    }
    for (uint32_t i = 0; i < obj->child_count; i++) {
        PxObj* c = obj->children[i];
        if (!takes_part(c)) continue;
        // Percent sizes of a child of a content-sized parent count as nothing.
        Size s = resolve_size(c, cw < 0 ? 0 : cw, ch < 0 ? 0 : ch);
        int32_t align = num(c, PxStylePropAlign);
        // Only top-left aligned children add their x/y offset; a width-40 child at x = 10 reaches
        // 50, while other alignments count their size alone.
        bool top_left = align == PxAlignDefault || align == PxAlignTopLeft;
        int32_t right = s.w + (top_left ? num(c, PxStylePropX) : 0);
        int32_t bottom = s.h + (top_left ? num(c, PxStylePropY) : 0);
        if (right > total.w) total.w = right;
        if (bottom > total.h) total.h = bottom;
    }
    return total;
}

int32_t pad_h(const PxObj* obj) { return num(obj, PxStylePropPadLeft) + num(obj, PxStylePropPadRight); }
int32_t pad_v(const PxObj* obj) { return num(obj, PxStylePropPadTop) + num(obj, PxStylePropPadBottom); }

// The object's size; force_w >= 0 imposes the width (flex grow), so that the
// height of content can follow it.
Size resolve_size(PxObj* obj, int32_t avail_w, int32_t avail_h, int32_t force_w) {
    // force_w replaces the width style, so a forced width is never content-sized.
    int32_t ws = force_w >= 0 ? force_w : num(obj, PxStylePropWidth);
    int32_t hs = num(obj, PxStylePropHeight);
    Size s{0, 0};
    bool w_content = ws == PX_SIZE_CONTENT;
    if (px_coord_is_pct(ws)) {
        s.w = avail_w * px_coord_pct(ws) / 100;
    } else if (!w_content) {
        s.w = ws;
    }
    if (!w_content) s.w = clamp_size(obj, s.w, avail_w, true);
    // fixed_h stays -1 while the height is content-sized.
    int32_t fixed_h = -1;
    if (px_coord_is_pct(hs)) {
        fixed_h = clamp_size(obj, avail_h * px_coord_pct(hs) / 100, avail_h, false);
    } else if (hs != PX_SIZE_CONTENT) {
        fixed_h = clamp_size(obj, hs, avail_h, false);
    }
    // Content is measured only when the width or height depends on it.
    if (w_content || fixed_h < 0) {
        // The content may use the known width minus horizontal padding; -1 means no width limit.
        int32_t inner_w = w_content ? -1 : s.w - pad_h(obj);
        int32_t mw = inner_w;
        int32_t mh = 0;
        // The measure callback receives mw as the width limit and returns the content size; mh
        // starts at 0.
        px_obj_call_measure(obj, &mw, &mh);
        Size ext = children_extent(obj, inner_w, fixed_h < 0 ? -1 : fixed_h - pad_v(obj));
        if (w_content) {
            // The content width is the larger of the object's own measured content and its
            // children's extent.
            int32_t cw = mw > ext.w ? mw : ext.w;
            s.w = clamp_size(obj, cw + pad_h(obj), avail_w, true);
            // Held narrower than its content: the content height follows that width.
            if (fixed_h < 0 && s.w < cw + pad_h(obj)) return resolve_size(obj, avail_w, avail_h, s.w);
        }
        if (fixed_h < 0) {
            int32_t ch = mh > ext.h ? mh : ext.h;
            fixed_h = clamp_size(obj, ch + pad_v(obj), avail_h, false);
        }
    }
    s.h = fixed_h;
    return s;
}

// Unchanged coordinates do nothing; otherwise both the old and new areas are redrawn.
void set_coords(PxObj* obj, const PxArea* area) {
    PxArea old = obj->coords;
    if (old.x1 == area->x1 && old.y1 == area->y1 && old.x2 == area->x2 && old.y2 == area->y2) return;
    px_obj_invalidate(obj);
    obj->coords = *area;
    px_obj_invalidate(obj);
    // SizeChanged is sent, with the old area, only when the width or height changes, not on a pure
    // move.
    if (px_area_width(&old) != px_area_width(area) || px_area_height(&old) != px_area_height(area)) {
        px_obj_send_event(obj, PxEventSizeChanged, &old);
    }
}

void place(PxObj* obj, int32_t x, int32_t y, Size s) {
    // Translation shifts the final position after layout, without affecting siblings.
    x += num(obj, PxStylePropTranslateX);
    y += num(obj, PxStylePropTranslateY);
    // Corners are inclusive: x = 10 and width 5 give x2 = 14.
    PxArea area{x, y, x + s.w - 1, y + s.h - 1};
    set_coords(obj, &area);
}

void layout_children(PxObj* obj);

void flex_place(PxObj* obj, const PxArea* box) {
    int32_t flow = num(obj, PxStylePropFlexFlow);
    bool row = flow_is_row(flow);
    int32_t gap = num(obj, row ? PxStylePropPadColumn : PxStylePropPadRow);
    int32_t main_avail = row ? px_area_width(box) : px_area_height(box);
    int32_t cross_avail = row ? px_area_height(box) : px_area_width(box);
    uint32_t n;
    // Items are measured again here with the box size known, so flex growth applies.
    Item* items = flex_items(obj, px_area_width(box), px_area_height(box), &n);
    // With no items the array is null and nothing needs freeing.
    if (n == 0) return;
    int32_t main_total = gap * (int32_t)(n - 1);
    int32_t track = 0;
    for (uint32_t i = 0; i < n; i++) {
        main_total += (row ? items[i].size.w : items[i].size.h) + items[i].m_start + items[i].m_end;
        int32_t cross = (row ? items[i].size.h : items[i].size.w) + items[i].c_start + items[i].c_end;
        if (cross > track) track = cross;
    }
    // On overflow free_main is negative, so End and Center move items before the box start; the
    // spacing modes use space, which is clamped to 0.
    int32_t free_main = main_avail - main_total;
    int32_t pos = 0;
    int32_t extra = 0;
    int32_t space = free_main > 0 ? free_main : 0;
    switch (num(obj, PxStylePropFlexMainPlace)) {
    case PxFlexAlignEnd: pos = free_main; break;
    case PxFlexAlignCenter: pos = free_main / 2; break;
    case PxFlexAlignSpaceEvenly:
        // Space evenly: n + 1 equal gaps, so space 90 with 2 items gives gaps of 30, starting at
        // 30.
        extra = space / (int32_t)(n + 1);
        pos = extra;
        break;
    case PxFlexAlignSpaceAround:
        // Space around: each item gets a full gap, split in half at its two ends.
        extra = space / (int32_t)n;
        pos = extra / 2;
        break;
    // Space between puts no space at the ends, and a single item stays at the start.
    case PxFlexAlignSpaceBetween: extra = n > 1 ? space / (int32_t)(n - 1) : 0; break;
    default: break;
    }
    // All items form one track as thick as the largest item; this positions that track across the
    // box, and the spacing modes centre it.
    int32_t track_pos = 0;
    switch (num(obj, PxStylePropFlexTrackPlace)) {
    case PxFlexAlignEnd: track_pos = cross_avail - track; break;
    case PxFlexAlignCenter:
    case PxFlexAlignSpaceEvenly:
    case PxFlexAlignSpaceAround: track_pos = (cross_avail - track) / 2; break;
    default: break;
    }
    int32_t cross_place = num(obj, PxStylePropFlexCrossPlace);
    for (uint32_t i = 0; i < n; i++) {
        Item* it = &items[i];
        int32_t msize = row ? it->size.w : it->size.h;
        int32_t csize = row ? it->size.h : it->size.w;
        int32_t cpos = track_pos + it->c_start;
        if (cross_place == PxFlexAlignEnd) {
            cpos = track_pos + track - csize - it->c_end;
        } else if (cross_place == PxFlexAlignCenter) {
            // Centre within the track: track 40, item 20 and no margins give an offset of 10.
            cpos = track_pos + (track - csize - it->c_start - it->c_end) / 2 + it->c_start;
        }
        int32_t mpos = pos + it->m_start;
        if (row) {
            place(it->obj, box->x1 + mpos, box->y1 + cpos, it->size);
        } else {
            place(it->obj, box->x1 + cpos, box->y1 + mpos, it->size);
        }
        // The next item starts after this one's margins and size, the gap, and any distributed
        // space.
        pos += it->m_start + msize + it->m_end + gap + extra;
    }
    px_free(items);
}

void align_place(PxObj* child, const PxArea* box, Size s) {
    int32_t bw = px_area_width(box);
    int32_t bh = px_area_height(box);
    int32_t x = 0;
    int32_t y = 0;
    switch (num(child, PxStylePropAlign)) {
    case PxAlignTopMid: x = (bw - s.w) / 2; break;
    case PxAlignTopRight: x = bw - s.w; break;
    case PxAlignBottomLeft: y = bh - s.h; break;
    case PxAlignBottomMid:
        x = (bw - s.w) / 2;
        y = bh - s.h;
        break;
    case PxAlignBottomRight:
        x = bw - s.w;
        y = bh - s.h;
        break;
    case PxAlignLeftMid: y = (bh - s.h) / 2; break;
    case PxAlignRightMid:
        x = bw - s.w;
        y = (bh - s.h) / 2;
        break;
    case PxAlignCenter:
        x = (bw - s.w) / 2;
        y = (bh - s.h) / 2;
        break;
    default: break;
    }
    // The x and y style offsets are added for every alignment, not only top-left.
    place(child, box->x1 + x + num(child, PxStylePropX), box->y1 + y + num(child, PxStylePropY), s);
}

void layout_children(PxObj* obj) {
    // Hidden objects keep their old coordinates, and their subtrees are not laid out.
    if (obj->flags & PxObjFlagHidden) return;
    PxArea box;
    px_obj_content_box(obj, &box);
    // The scroll offset moves the box the other way, so children scroll with it.
    box.x1 -= obj->scroll_x;
    box.x2 -= obj->scroll_x;
    box.y1 -= obj->scroll_y;
    box.y2 -= obj->scroll_y;
    bool flex = is_flex(obj);
    if (flex) flex_place(obj, &box);
    for (uint32_t i = 0; i < obj->child_count; i++) {
        PxObj* c = obj->children[i];
        if (c->flags & PxObjFlagHidden) continue;
        // In a flex parent, flex_place has placed the taking-part children; IgnoreLayout children
        // are placed by alignment instead.
        if (!flex || (c->flags & PxObjFlagIgnoreLayout)) {
            align_place(c, &box, resolve_size(c, px_area_width(&box), px_area_height(&box)));
        }
    }
    // Children may be deleted by size-change handlers only through later changes,
    // never during this walk.
    for (uint32_t i = 0; i < obj->child_count; i++) layout_children(obj->children[i]);
}

void layout_root(PxDisplay* d, PxObj* root) {
    PxArea full{0, 0, d->hor_res - 1, d->ver_res - 1};
    // Each root fills the whole display.
    set_coords(root, &full);
    layout_children(root);
}

}  // namespace

void px_obj_content_box(const PxObj* obj, PxArea* box) {
    *box = obj->coords;
    box->x1 += num(obj, PxStylePropPadLeft);
    box->x2 -= num(obj, PxStylePropPadRight);
    box->y1 += num(obj, PxStylePropPadTop);
    box->y2 -= num(obj, PxStylePropPadBottom);
}

// Lays out the bottom layer, active screen, top layer and system layer; clearing the flag first
// lets changes made during a pass request another, up to 8 passes, after which the flag can stay
// set.
void px_layout_display(PxDisplay* d) {
    // Size-change handlers may change styles, which asks for another pass.
    for (int pass = 0; pass < 8 && d->layout_dirty; pass++) {
        d->layout_dirty = false;
        layout_root(d, d->layer_bottom);
        if (d->screen_active != nullptr) layout_root(d, d->screen_active);
        layout_root(d, d->layer_top);
        layout_root(d, d->layer_sys);
    }
}

void px_obj_update_layout(PxObj* obj) {
    px_check(obj != nullptr);
    // Nothing happens unless the display's layout is marked dirty.
    px_layout_display(obj->display);
}

void px_obj_get_coords(const PxObj* obj, PxArea* area) {
    px_check(obj != nullptr && area != nullptr);
    *area = obj->coords;
}

int32_t px_obj_get_x(const PxObj* obj) {
    px_check(obj != nullptr);
    // The position is relative to the parent's outer corner, not its content box, and includes any
    // translation.
    return obj->parent != nullptr ? obj->coords.x1 - obj->parent->coords.x1 : obj->coords.x1;
}

int32_t px_obj_get_y(const PxObj* obj) {
    px_check(obj != nullptr);
    return obj->parent != nullptr ? obj->coords.y1 - obj->parent->coords.y1 : obj->coords.y1;
}

int32_t px_obj_get_width(const PxObj* obj) {
    px_check(obj != nullptr);
    return px_area_width(&obj->coords);
}

int32_t px_obj_get_height(const PxObj* obj) {
    px_check(obj != nullptr);
    return px_area_height(&obj->coords);
}

int32_t px_obj_get_content_width(const PxObj* obj) {
    px_check(obj != nullptr);
    PxArea box;
    px_obj_content_box(obj, &box);
    return px_area_width(&box);
}

int32_t px_obj_get_content_height(const PxObj* obj) {
    px_check(obj != nullptr);
    PxArea box;
    px_obj_content_box(obj, &box);
    return px_area_height(&box);
}

void px_obj_scroll_by_bounded(PxObj* obj, int32_t dx, int32_t dy) {
    px_check(obj != nullptr);
    // The extent of the children below and right of the content box bounds the scroll.
    PxArea box;
    px_obj_content_box(obj, &box);
    int32_t max_x = 0;
    int32_t max_y = 0;
    for (uint32_t i = 0; i < obj->child_count; i++) {
        const PxObj* c = obj->children[i];
        if (c->flags & PxObjFlagHidden) continue;
        // Child coordinates already include the current scroll, so adding it back gives the
        // unscrolled overhang: x2 250, scroll 30 and box x2 200 give 80.
        int32_t over_x = c->coords.x2 + obj->scroll_x - box.x2;
        int32_t over_y = c->coords.y2 + obj->scroll_y - box.y2;
        if (over_x > max_x) max_x = over_x;
        if (over_y > max_y) max_y = over_y;
    }
    int32_t x = obj->scroll_x + dx;
    int32_t y = obj->scroll_y + dy;
    // The new offset is held between 0 and the largest overhang on each axis.
    x = x < 0 ? 0 : (x > max_x ? max_x : x);
    y = y < 0 ? 0 : (y > max_y ? max_y : y);
    // When clamping leaves the offset unchanged, there is no redraw and no layout pass.
    if (x == obj->scroll_x && y == obj->scroll_y) return;
    obj->scroll_x = x;
    obj->scroll_y = y;
    px_obj_invalidate(obj);
    // The children move only at the next layout pass, which applies the new offset in
    // layout_children.
    px_obj_mark_layout_dirty(obj);
}

int32_t px_obj_get_scroll_y(const PxObj* obj) {
    px_check(obj != nullptr);
    return obj->scroll_y;
}
