// Bitmap fonts: character maps, UTF-8 decoding and text measuring.
#include "px_internal.h"

// Maps code points to glyph indices and decodes UTF-8 for drawing and measuring text.
// px_font_glyph_id tries each character map in order. A range map adds the offset to glyph_start,
// while a sparse map binary-searches its sorted list, and 0 means no glyph. px_utf8_next decodes
// one sequence and advances the index, yielding U+FFFD on a bad byte. px_text_width sums advances
// and spacing the same way px_draw_text_line places glyphs.
uint32_t px_font_glyph_id(const PxFont* font, uint32_t code_point) {
    if (font == nullptr) return 0;
    for (uint32_t i = 0; i < font->cmap_count; i++) {
        const PxFontCmap* map = &font->cmaps[i];
        if (code_point < map->range_start) continue;
        uint32_t offset = code_point - map->range_start;
        if (offset >= map->range_length) continue;
        if (map->type == PxFontCmapRange) return map->glyph_start + offset;
        // Sparse: the list is sorted; a binary search finds the entry.
        uint32_t lo = 0;
        uint32_t hi = map->list_length;
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            // The list holds offsets from range_start, not code points.
            if (map->unicode_list[mid] < offset) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo < map->list_length && map->unicode_list[lo] == offset) return map->glyph_start + lo;
    }
    return 0;
}

uint32_t px_utf8_next(const char* text, uint32_t* index) {
    const uint8_t* s = (const uint8_t*)text + *index;
    uint32_t c = s[0];
    uint32_t length;
    uint32_t cp;
    if (c < 0x80) {
        *index += 1;
        return c;
    } else if ((c & 0xe0) == 0xc0) {
        length = 2;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        length = 3;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        length = 4;
        cp = c & 0x07;
    } else {
        *index += 1;
        // A bad lead byte consumes only one byte, so decoding resumes at the next byte.
        return 0xfffd;
    }
    for (uint32_t i = 1; i < length; i++) {
        if ((s[i] & 0xc0) != 0x80) {
            *index += 1;
            // On a bad continuation byte, only the lead byte is consumed, so the next call starts
            // at the byte that broke the sequence.
            return 0xfffd;
        }
        // Each continuation byte adds 6 bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    *index += length;
    return cp;
}

int32_t px_text_width(const PxFont* font, const char* text, uint32_t length, int32_t letter_space) {
    if (font == nullptr) return 0;
    int32_t width = 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < length && text[i] != '\0';) {
        uint32_t cp = px_utf8_next(text, &i);
        uint32_t id = px_font_glyph_id(font, cp);
        if (id == 0) continue;
        width += font->glyphs[id].adv_w;
        count++;
    }
    // Spacing goes only between glyphs, so 3 glyphs with letter_space 2 add 4.
    if (count > 1) width += letter_space * (int32_t)(count - 1);
    return width;
}
