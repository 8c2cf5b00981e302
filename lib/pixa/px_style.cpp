// Styles: property sets, their attachment to objects, lookup with states and inheritance.
#include "px_internal.h"

#include <string.h>



// Leaves the style empty without allocating. A PxStyle must pass through here before any set,
// because px_style_set_prop reallocates whatever slots pointer it finds.
void px_style_init(PxStyle* style) {
    px_check(style != nullptr);
    style->slots = nullptr;
    style->count = 0;
}

// Frees only the slot array and returns the style to the empty state of px_style_init. The PxStyle
// itself stays with its owner, which is why px_obj_style_free frees local styles in a separate
// step.
void px_style_reset(PxStyle* style) {
    px_check(style != nullptr);
    px_free(style->slots);
    style->slots = nullptr;
    style->count = 0;
}

// Each property is kept at most once. An existing slot is overwritten in place; otherwise the
// array grows by exactly one slot, so slots stay in first-set order and each new property costs
// one reallocation.
void px_style_set_prop(PxStyle* style, PxStyleProp prop, PxStyleValue value) {
    px_check(style != nullptr && prop > PxStylePropInvalid && prop < PxStylePropCount);
    for (uint32_t i = 0; i < style->count; i++) {
        if (style->slots[i].prop == prop) {
            style->slots[i].value = value;
            return;
        }
    }
    style->slots = (PxStyleSlot*)px_realloc(style->slots, (style->count + 1) * sizeof(PxStyleSlot));
    style->slots[style->count].prop = (uint8_t)prop;
    style->slots[style->count].value = value;
    style->count++;
}

// Searches in slot order. On a miss it returns false and leaves *value untouched.
bool px_style_get_prop(const PxStyle* style, PxStyleProp prop, PxStyleValue* value) {
    px_check(style != nullptr);
    for (uint32_t i = 0; i < style->count; i++) {
        if (style->slots[i].prop == prop) {
            *value = style->slots[i].value;
            return true;
        }
    }
    return false;
}

// Removal shifts the later slots down one place to keep their order, and it does not shrink the
// allocation.
bool px_style_remove_prop(PxStyle* style, PxStyleProp prop) {
    px_check(style != nullptr);
    for (uint32_t i = 0; i < style->count; i++) {
        if (style->slots[i].prop == prop) {
            // Only the slots after i move: with count 3 and i 1, one slot moves; with i equal to
            // count minus 1, zero bytes move.
            memmove(&style->slots[i], &style->slots[i + 1], (style->count - i - 1) * sizeof(PxStyleSlot));
            style->count--;
            return true;
        }
    }
    return false;
}

// Any property can affect both appearance and geometry, so every style change asks for a redraw
// and a new layout together.
static void style_changed(PxObj* obj) {
    px_obj_invalidate(obj);
    px_obj_mark_layout_dirty(obj);
}

// A null context matches any object that holds at least one style entry; a non-null one matches
// entries that point at that style. Returning on the first match reports an object once, even if
// it lists the style several times.
static void report_if_used(PxObj* obj, void* context) {
    for (uint32_t i = 0; i < obj->style_count; i++) {
        if (context == nullptr || obj->styles[i].style == context) {
            style_changed(obj);
            return;
        }
    }
}

// Visits each display's bottom layer, screens, top layer and system layer, in that order. With
// null, every object that has any style is refreshed; objects with no entries are skipped in both
// cases.
void px_obj_report_style_change(PxStyle* style) {
    for (PxDisplay* d = px_globals.displays; d != nullptr; d = d->next) {
        px_obj_walk(d->layer_bottom, report_if_used, style);
        for (uint32_t i = 0; i < d->screen_count; i++) px_obj_walk(d->screens[i], report_if_used, style);
        px_obj_walk(d->layer_top, report_if_used, style);
        px_obj_walk(d->layer_sys, report_if_used, style);
    }
}

// Appends, so later entries come last in the scan of find_prop and win ties there.
static void insert_entry(PxObj* obj, PxStyleEntry entry) {
    obj->styles = (PxStyleEntry*)px_realloc(obj->styles, (obj->style_count + 1) * sizeof(PxStyleEntry));
    obj->styles[obj->style_count++] = entry;
}

// There is no duplicate check. Adding the same style and selector twice creates two entries, and
// px_obj_remove_style removes both.
void px_obj_add_style(PxObj* obj, PxStyle* style, PxSelector selector) {
    px_check(obj != nullptr && style != nullptr);
    insert_entry(obj, PxStyleEntry{style, selector, false});
    style_changed(obj);
}

void px_obj_remove_style(PxObj* obj, PxStyle* style, PxSelector selector) {
    px_check(obj != nullptr);
    for (uint32_t i = 0; i < obj->style_count;) {
        PxStyleEntry* e = &obj->styles[i];
        // Local entries are never removed here, whatever style is passed. A null style removes
        // every shared entry with exactly this selector.
        if (!e->local && (style == nullptr || e->style == style) && e->selector == selector) {
            // i is not advanced after a removal, because the next entry has just moved into slot
            // i.
            memmove(e, e + 1, (obj->style_count - i - 1) * sizeof(PxStyleEntry));
            obj->style_count--;
        } else {
            i++;
        }
    }
    // Reports a change even when no entry matched.
    style_changed(obj);
}

void px_obj_remove_style_all(PxObj* obj) {
    px_check(obj != nullptr);
    // Unlike px_obj_remove_style, this also drops and frees the object's local styles.
    px_obj_style_free(obj);
    style_changed(obj);
}

// Local styles belong to the object and are reset and freed here; shared styles are only detached.
// Nothing is redrawn here, so callers that keep the object must report the change themselves.
void px_obj_style_free(PxObj* obj) {
    for (uint32_t i = 0; i < obj->style_count; i++) {
        if (obj->styles[i].local) {
            px_style_reset(obj->styles[i].style);
            px_free(obj->styles[i].style);
        }
    }
    px_free(obj->styles);
    obj->styles = nullptr;
    obj->style_count = 0;
}

void px_obj_set_local_style_prop(PxObj* obj, PxStyleProp prop, PxStyleValue value, PxSelector selector) {
    px_check(obj != nullptr);
    PxStyle* local = nullptr;
    for (uint32_t i = 0; i < obj->style_count; i++) {
        // The scan does not stop at a match, so the last local entry with this selector is used.
        // This function creates at most one such entry per selector.
        if (obj->styles[i].local && obj->styles[i].selector == selector) local = obj->styles[i].style;
    }
    if (local == nullptr) {
        local = (PxStyle*)px_malloc(sizeof(PxStyle));
        insert_entry(obj, PxStyleEntry{local, selector, true});
    }
    PxStyleValue old;
    // A byte-identical value neither touches the style nor triggers a redraw and relayout.
    if (px_style_get_prop(local, prop, &old) && memcmp(&old, &value, sizeof(value)) == 0) return;
    px_style_set_prop(local, prop, value);
    style_changed(obj);
}

// Only these six text properties fall back to the parent. Every other property goes from the
// object straight to its default.
static bool inherited(PxStyleProp prop) {
    return prop == PxStylePropTextColor || prop == PxStylePropTextOpa || prop == PxStylePropTextFont ||
           prop == PxStylePropTextAlign || prop == PxStylePropTextLetterSpace || prop == PxStylePropTextLineSpace;
}

static bool find_prop(const PxObj* obj, PxPart part, PxStyleProp prop, PxStyleValue* out) {
    int32_t best = -1;
    for (uint32_t i = 0; i < obj->style_count; i++) {
        const PxStyleEntry* e = &obj->styles[i];
        // A selector keeps the part in its upper 16 bits and the required state bits in its lower
        // 16. Entries for other parts are skipped.
        if ((e->selector >> 16) != (uint32_t)part) continue;
        uint32_t state = e->selector & 0xffff;
        // An entry applies only when all its state bits are set on the object. For example, object
        // state 0x3 and entry state 0x4 leave 0x4, so the entry is skipped.
        if (state & ~obj->state) continue;
        // A higher state value ranks first, and at the same state a local style beats a shared
        // one. Shared state 0 scores 0, local state 0 scores 1, and shared state 0x2 scores 4.
        int32_t score = (int32_t)(state * 2 + (e->local ? 1 : 0));
        // Only strictly lower scores are skipped, so among equal scores the later entry that sets
        // the property wins.
        if (score < best) continue;
        PxStyleValue v;
        if (px_style_get_prop(e->style, prop, &v)) {
            best = score;
            *out = v;
        }
    }
    // best stays -1 when no applicable entry sets the property, and *out is then left untouched.
    return best >= 0;
}

// Used only when neither the object nor, for inherited text properties, any ancestor sets the
// value. The font falls back to the display theme's normal font, or to the global default when
// there is no theme or it has none. Unlisted properties give 0.
static PxStyleValue default_value(const PxObj* obj, PxStyleProp prop) {
    switch (prop) {
    case PxStylePropBgColor: return px_style_value_color(px_color_white());
    case PxStylePropTextOpa:
    case PxStylePropImageOpa:
    case PxStylePropOpa: return px_style_value_num(255);
    case PxStylePropWidth: return px_style_value_num(px_class_width_def(obj->cls));
    case PxStylePropHeight: return px_style_value_num(px_class_height_def(obj->cls));
    case PxStylePropMaxWidth:
    case PxStylePropMaxHeight: return px_style_value_num(PX_COORD_MAX);
    case PxStylePropTextFont: {
        const PxTheme* theme = obj->display->theme;
        return px_style_value_ptr(theme != nullptr && theme->font_normal != nullptr ? theme->font_normal
                                                                                     : px_globals.default_font);
    }
    default: return px_style_value_num(0);
    }
}

PxStyleValue px_obj_get_style_prop(const PxObj* obj, PxPart part, PxStyleProp prop) {
    px_check(obj != nullptr && prop > PxStylePropInvalid && prop < PxStylePropCount);
    PxStyleValue value;
    const PxObj* o = obj;
    PxPart p = part;
    while (o != nullptr) {
        // The first object that sets the property ends the search. Parents are searched in their
        // main part, not in the part that was asked for.
        if (find_prop(o, p, prop, &value)) return value;
        if (!inherited(prop)) break;
        o = o->parent;
        p = PxPartMain;
    }
    // Defaults come from the original object, so width and height use its class even after the
    // walk has reached ancestors.
    return default_value(obj, prop);
}

// Applies no inheritance and no defaults. Returns false when none of the object's own applicable
// entries for this part sets the property.
bool px_obj_find_style_prop(const PxObj* obj, PxPart part, PxStyleProp prop, PxStyleValue* value) {
    return find_prop(obj, part, prop, value);
}

// ---------------------------------------------------------------- shorthands

void px_obj_set_size(PxObj* obj, int32_t w, int32_t h) {
    // Shorthands pass selector 0, which find_prop reads as part 0 with no state bits, so the
    // values hold in every state.
    px_obj_set_style_width(obj, w, 0);
    px_obj_set_style_height(obj, h, 0);
}
void px_obj_set_width(PxObj* obj, int32_t w) { px_obj_set_style_width(obj, w, 0); }
void px_obj_set_height(PxObj* obj, int32_t h) { px_obj_set_style_height(obj, h, 0); }
void px_obj_set_pos(PxObj* obj, int32_t x, int32_t y) {
    px_obj_set_style_x(obj, x, 0);
    px_obj_set_style_y(obj, y, 0);
}
void px_obj_align(PxObj* obj, PxAlign align, int32_t x, int32_t y) {
    // Only alignments up to PxAlignCenter pass the check. x and y are then set through
    // px_obj_set_pos.
    px_check(align <= PxAlignCenter);
    px_obj_set_style_align(obj, align, 0);
    px_obj_set_pos(obj, x, y);
}
void px_obj_center(PxObj* obj) { px_obj_align(obj, PxAlignCenter, 0, 0); }
void px_obj_set_flex_flow(PxObj* obj, PxFlexFlow flow) {
    // Setting the flow also switches the layout to flex under the same selector.
    px_check(flow <= PxFlexFlowColumnReverse);
    px_obj_set_style_flex_flow(obj, flow, 0);
    px_obj_set_style_layout(obj, PxLayoutFlex, 0);
}
void px_obj_set_flex_align(PxObj* obj, PxFlexAlign main, PxFlexAlign cross, PxFlexAlign track) {
    px_check(main <= PxFlexAlignSpaceBetween && cross <= PxFlexAlignSpaceBetween && track <= PxFlexAlignSpaceBetween);
    px_obj_set_style_flex_main_place(obj, main, 0);
    px_obj_set_style_flex_cross_place(obj, cross, 0);
    px_obj_set_style_flex_track_place(obj, track, 0);
}
void px_obj_set_flex_grow(PxObj* obj, uint8_t grow) { px_obj_set_style_flex_grow(obj, grow, 0); }
// Expands to all four sides through the horizontal and vertical helpers, all with the same
// selector.
void px_obj_set_style_pad_all(PxObj* obj, int32_t pad, PxSelector sel) {
    px_obj_set_style_pad_hor(obj, pad, sel);
    px_obj_set_style_pad_ver(obj, pad, sel);
}
void px_obj_set_style_pad_hor(PxObj* obj, int32_t pad, PxSelector sel) {
    px_obj_set_style_pad_left(obj, pad, sel);
    px_obj_set_style_pad_right(obj, pad, sel);
}
void px_obj_set_style_pad_ver(PxObj* obj, int32_t pad, PxSelector sel) {
    px_obj_set_style_pad_top(obj, pad, sel);
    px_obj_set_style_pad_bottom(obj, pad, sel);
}
void px_obj_set_style_margin_all(PxObj* obj, int32_t margin, PxSelector sel) {
    px_obj_set_style_margin_left(obj, margin, sel);
    px_obj_set_style_margin_right(obj, margin, sel);
    px_obj_set_style_margin_top(obj, margin, sel);
    px_obj_set_style_margin_bottom(obj, margin, sel);
}
// Expands to all four paddings on the style itself, in the same way as the object version.
void px_style_set_pad_all(PxStyle* style, int32_t pad) {
    px_style_set_pad_hor(style, pad);
    px_style_set_pad_ver(style, pad);
}
void px_style_set_pad_hor(PxStyle* style, int32_t pad) {
    px_style_set_pad_left(style, pad);
    px_style_set_pad_right(style, pad);
}
void px_style_set_pad_ver(PxStyle* style, int32_t pad) {
    px_style_set_pad_top(style, pad);
    px_style_set_pad_bottom(style, pad);
}
void px_style_set_margin_hor(PxStyle* style, int32_t margin) {
    px_style_set_margin_left(style, margin);
    px_style_set_margin_right(style, margin);
}
void px_style_set_margin_ver(PxStyle* style, int32_t margin) {
    px_style_set_margin_top(style, margin);
    px_style_set_margin_bottom(style, margin);
}
