// Label: UTF-8 text in a bitmap font, with the long modes.
#include "px_internal.h"

#include <string.h>

namespace {

// Timer period given to px_timer_create for the two scrolling modes.
#define PX_LABEL_ANIM_PERIOD 16

struct PxLabel {
    PxObj obj;
    char* text;  // owned unless static_text
    bool static_text;
    uint8_t long_mode;
    // Exists only in the scrolling modes: px_label_set_long_mode creates and deletes it, and the
    // destructor deletes it.
    PxTimer* anim_timer;
    // The tick the scroll phase counts from; text_changed resets it, so a new text or mode starts
    // at offset 0.
    uint32_t anim_start;
};

PxLabel* as_label(const PxObj* obj) {
    px_check(obj != nullptr && px_obj_is_instance_of(obj, &px_label_class));
    return (PxLabel*)obj;
}

struct TextStyle {
    const PxFont* font;
    int32_t letter_space;
    int32_t line_height;
};

TextStyle text_style(const PxObj* obj) {
    TextStyle s;
    s.font = (const PxFont*)px_obj_get_style_prop(obj, PxPartMain, PxStylePropTextFont).ptr;
    s.letter_space = px_obj_get_style_prop(obj, PxPartMain, PxStylePropTextLetterSpace).num;
    // A font line height of 16 and a line space of 4 give 20; without a font the height is 0.
    s.line_height = s.font != nullptr ? s.font->line_height + px_obj_get_style_prop(obj, PxPartMain,
                                                                                      PxStylePropTextLineSpace).num
                                      : 0;
    return s;
}

// These modes break lines at the box width; the scrolling modes keep one line up to '\n'.
bool wraps(uint8_t mode) {
    return mode == PxLabelLongModeWrap || mode == PxLabelLongModeDots || mode == PxLabelLongModeClip;
}

// One line from text[start]: its byte length (without the break) and where the next
// line starts. max_w < 0: lines break only at '\n'.
uint32_t next_line(const TextStyle& s, const char* text, uint32_t start, int32_t max_w, uint32_t* length) {
    uint32_t i = start;
    // UINT32_MAX means no space has been seen on this line yet.
    uint32_t last_space = UINT32_MAX;
    int32_t width = 0;
    // The first visible glyph is always taken, even if wider than max_w, so each call moves
    // forward on non-empty text.
    bool first = true;
    while (text[i] != '\0' && text[i] != '\n') {
        uint32_t at = i;
        uint32_t cp = px_utf8_next(text, &i);
        uint32_t id = px_font_glyph_id(s.font, cp);
        // Letter space goes before every glyph but the first; a code point with no glyph (id 0)
        // takes no width.
        int32_t adv = id != 0 ? s.font->glyphs[id].adv_w + (first ? 0 : s.letter_space) : 0;
        if (max_w >= 0 && width + adv > max_w && !first) {
            // An overflowing space is dropped, and the next line starts after it.
            if (cp == ' ') {
                *length = at - start;
                return i;
            }
            // Otherwise the line ends at the last space: for "ab cd" overflowing at 'd', length is
            // 2 and the next line starts at byte 3.
            if (last_space != UINT32_MAX) {
                *length = last_space - start;
                return last_space + 1;
            }
            *length = at - start;
            // With no space on the line, the word breaks and the overflowing character starts the
            // next line.
            return at;
        }
        if (cp == ' ') last_space = at;
        if (id != 0) {
            width += adv;
            first = false;
        }
    }
    *length = i - start;
    // A '\n' is consumed; at the end of the text the '\0' position is returned, so a further call
    // gives length 0.
    return text[i] == '\n' ? i + 1 : i;
}

void measure_text(const PxObj* obj, const char* text, int32_t max_w, int32_t* w, uint32_t* lines) {
    TextStyle s = text_style(obj);
    *w = 0;
    *lines = 0;
    uint32_t pos = 0;
    do {
        uint32_t length;
        uint32_t next = next_line(s, text, pos, max_w, &length);
        int32_t lw = px_text_width(s.font, text + pos, length, s.letter_space);
        if (lw > *w) *w = lw;
        (*lines)++;
        if (next == pos) break;
        pos = next;
    } while (text[pos] != '\0' || (pos > 0 && text[pos - 1] == '\n'));
}

void label_measure(PxObj* obj, int32_t* w, int32_t* h) {
    PxLabel* label = (PxLabel*)obj;
    const char* text = label->text != nullptr ? label->text : "";
    // On entry *w is the available width; it limits lines only in the wrapping modes, and -1 means
    // no limit.
    int32_t max_w = (*w >= 0 && wraps(label->long_mode)) ? *w : -1;
    int32_t tw;
    uint32_t lines;
    measure_text(obj, text, max_w, &tw, &lines);
    TextStyle s = text_style(obj);
    *w = tw;
    *h = s.font != nullptr ? (int32_t)lines * s.line_height - (s.line_height - s.font->line_height) : 0;
}

int32_t aligned_x(const PxObj* obj, const PxArea* box, int32_t line_w) {
    // A line wider than the box makes free_w negative, so centre and right alignment shift it left
    // of box.x1.
    int32_t free_w = px_area_width(box) - line_w;
    switch (px_obj_get_style_prop(obj, PxPartMain, PxStylePropTextAlign).num) {
    case PxTextAlignCenter: return box->x1 + free_w / 2;
    case PxTextAlignRight: return box->x1 + free_w;
    default: return box->x1;
    }
}

void label_draw(PxObj* obj, PxDrawCtx* ctx) {
    PxLabel* label = (PxLabel*)obj;
    if (label->text == nullptr || label->text[0] == '\0') return;
    TextStyle s = text_style(obj);
    if (s.font == nullptr) return;
    PxTextDrawDsc dsc;
    dsc.font = s.font;
    dsc.color = px_obj_get_style_prop(obj, PxPartMain, PxStylePropTextColor).color;
    dsc.opa = (uint8_t)px_obj_get_style_prop(obj, PxPartMain, PxStylePropTextOpa).num;
    dsc.blend = (PxBlendMode)px_obj_get_style_prop(obj, PxPartMain, PxStylePropBlendMode).num;
    dsc.letter_space = s.letter_space;
    PxArea box;
    px_obj_content_box(obj, &box);
    int32_t box_w = px_area_width(&box);
    const char* text = label->text;
    uint8_t mode = label->long_mode;
    if (!wraps(mode)) {
        // Scrolling modes: one line (up to a line break), moving when it is too wide.
        uint32_t length;
        next_line(s, text, 0, -1, &length);
        int32_t tw = px_text_width(s.font, text, length, s.letter_space);
        uint32_t duration = (uint32_t)px_obj_get_style_prop(obj, PxPartMain, PxStylePropAnimDuration).num;
        // Text that fits, or any text when the duration is 0, is drawn still; too-wide still text
        // starts at the left edge.
        if (tw <= box_w || duration == 0) {
            int32_t x = tw <= box_w ? aligned_x(obj, &box, tw) : box.x1;
            px_draw_text_line(ctx, x, box.y1, text, length, &dsc);
            return;
        }
        // Unsigned subtraction keeps the elapsed time correct when the tick counter wraps.
        uint32_t t = px_tick_get() - label->anim_start;
        // Back-and-forth: travel 50 and duration 1000 give offset 25 at t = 500, 50 at t = 1000,
        // 25 again at t = 1500, and 0 at t = 2000.
        if (mode == PxLabelLongModeScroll) {
            int32_t travel = tw - box_w;
            uint32_t phase = t % (2 * duration);
            // 64-bit products keep travel × phase from overflowing for long durations.
            int32_t off = phase < duration ? (int32_t)((int64_t)travel * phase / duration)
                                           : (int32_t)((int64_t)travel * (2 * duration - phase) / duration);
            px_draw_text_line(ctx, box.x1 - off, box.y1, text, length, &dsc);
        } else {
            // Circular: a second copy follows after the text width plus a gap of one font line
            // height; width 200 and height 16 give turn 216, and halfway through the duration the
            // offset is 108.
            int32_t turn = tw + s.font->line_height;
            int32_t off = (int32_t)((int64_t)turn * (t % duration) / duration);
            px_draw_text_line(ctx, box.x1 - off, box.y1, text, length, &dsc);
            px_draw_text_line(ctx, box.x1 - off + turn, box.y1, text, length, &dsc);
        }
        return;
    }
    int32_t box_h = px_area_height(&box);
    int32_t max_lines = INT32_MAX;
    if (mode == PxLabelLongModeDots) {
        // The last line needs only the font height, not its line space: box height 56, line height
        // 20 and font height 16 give (56 + 4) / 20 = 3 lines.
        max_lines = (box_h + (s.line_height - s.font->line_height)) / s.line_height;
        // At least one line, so a box shorter than a line still shows text with dots.
        if (max_lines < 1) max_lines = 1;
    }
    uint32_t pos = 0;
    int32_t y = box.y1;
    // Drawing stops at the end of the text or once a line would start below the clip's bottom
    // edge.
    for (int32_t line = 0; text[pos] != '\0' && y <= ctx->clip.y2; line++) {
        uint32_t length;
        uint32_t next = next_line(s, text, pos, box_w, &length);
        bool more = text[next] != '\0';
        if (line == max_lines - 1 && more) {
            // The last line that fits ends in dots, cut short so that they fit.
            int32_t dots_w = px_text_width(s.font, "...", 3, s.letter_space) + s.letter_space;
            uint32_t cut = length;
            uint32_t full_len;
            // Cutting starts from the whole line up to '\n', not the wrapped part, and shrinks
            // until text plus dots fits the box.
            next_line(s, text, pos, -1, &full_len);
            cut = full_len;
            while (cut > 0 && px_text_width(s.font, text + pos, cut, s.letter_space) + dots_w > box_w) {
                cut--;
                while (cut > 0 && ((uint8_t)text[pos + cut] & 0xc0) == 0x80) cut--;
            }
            int32_t lw = px_text_width(s.font, text + pos, cut, s.letter_space);
            int32_t x = aligned_x(obj, &box, lw + dots_w);
            px_draw_text_line(ctx, x, y, text + pos, cut, &dsc);
            // One letter space separates the text from the dots; with nothing left of the line,
            // the dots start at x.
            px_draw_text_line(ctx, x + lw + (cut > 0 ? s.letter_space : 0), y, "...", 3, &dsc);
            return;
        }
        int32_t lw = px_text_width(s.font, text + pos, length, s.letter_space);
        px_draw_text_line(ctx, aligned_x(obj, &box, lw), y, text + pos, length, &dsc);
        if (next == pos) break;
        pos = next;
        y += s.line_height;
    }
}

// Redraws only while the single line is wider than the box and a duration is set; label_draw
// computes the offset from the tick.
void anim_timer_cb(PxTimer* timer) {
    PxLabel* label = (PxLabel*)px_timer_get_user_data(timer);
    PxObj* obj = &label->obj;
    if (px_obj_get_style_prop(obj, PxPartMain, PxStylePropAnimDuration).num == 0) return;
    PxArea box;
    px_obj_content_box(obj, &box);
    TextStyle s = text_style(obj);
    uint32_t length;
    const char* text = label->text != nullptr ? label->text : "";
    next_line(s, text, 0, -1, &length);
    if (px_text_width(s.font, text, length, s.letter_space) > px_area_width(&box)) px_obj_invalidate(obj);
}

void free_text(PxLabel* label) {
    // Static text belongs to the caller and is only forgotten.
    if (!label->static_text) px_free(label->text);
    label->text = nullptr;
    label->static_text = false;
}

void label_constructor(const PxClass*, PxObj* obj) {
    PxLabel* label = (PxLabel*)obj;
    // The label starts with an owned empty string, so px_label_get_text returns non-null from the
    // start.
    label->text = px_strdup("");
    obj->flags &= ~(uint32_t)(PxObjFlagScrollable | PxObjFlagClickable);
}

void label_destructor(const PxClass*, PxObj* obj) {
    PxLabel* label = (PxLabel*)obj;
    free_text(label);
    if (label->anim_timer != nullptr) px_timer_delete(label->anim_timer);
    label->anim_timer = nullptr;
}

// Restarts the scroll phase, redraws, and asks for a new layout because the measured size may
// change.
void text_changed(PxLabel* label) {
    label->anim_start = px_tick_get();
    px_obj_invalidate(&label->obj);
    px_obj_mark_layout_dirty(&label->obj);
}

}  // namespace

const PxClass px_label_class = {
    "label", &px_obj_class, sizeof(PxLabel), PX_SIZE_CONTENT, PX_SIZE_CONTENT, false,
    label_constructor, label_destructor, nullptr, label_draw, label_measure,
};

PxObj* px_label_create(PxObj* parent) { return px_obj_create_of(&px_label_class, parent); }

void px_label_set_text(PxObj* obj, const char* text) {
    PxLabel* label = as_label(obj);
    px_check(text != nullptr);
    // A static pointer passed here again is copied into an owned buffer instead.
    if (label->text == text && !label->static_text) {
        text_changed(label);  // the same buffer: only its contents changed
        return;
    }
    // Copying before free_text keeps the text readable when it points inside the old owned buffer.
    char* copy = px_strdup(text);
    free_text(label);
    label->text = copy;
    text_changed(label);
}

void px_label_set_text_static(PxObj* obj, const char* text) {
    PxLabel* label = as_label(obj);
    px_check(text != nullptr);
    // Passing the current pointer again keeps it without freeing; any other previous text is
    // released first.
    if (label->text != text) free_text(label);
    label->text = (char*)text;
    label->static_text = true;
    text_changed(label);
}

const char* px_label_get_text(const PxObj* obj) { return as_label(obj)->text; }

void px_label_set_long_mode(PxObj* obj, PxLabelLongMode mode) {
    PxLabel* label = as_label(obj);
    px_check(mode <= PxLabelLongModeClip);
    label->long_mode = (uint8_t)mode;
    // Entering a scrolling mode creates the redraw timer, and leaving one deletes it; other
    // changes keep the timer as it is.
    bool scrolling = mode == PxLabelLongModeScroll || mode == PxLabelLongModeScrollCircular;
    if (scrolling && label->anim_timer == nullptr) {
        label->anim_timer = px_timer_create(anim_timer_cb, PX_LABEL_ANIM_PERIOD, label);
    } else if (!scrolling && label->anim_timer != nullptr) {
        px_timer_delete(label->anim_timer);
        label->anim_timer = nullptr;
    }
    text_changed(label);
}

PxLabelLongMode px_label_get_long_mode(const PxObj* obj) { return (PxLabelLongMode)as_label(obj)->long_mode; }
