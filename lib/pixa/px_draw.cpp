// Raster operations into a display buffer (RGB888 as blue, green, red bytes, or L8).
#include "px_internal.h"

#include <string.h>

namespace {

// Draws rectangles, images and text lines into the buffer of a draw context. Each draw is clipped
// to ctx->clip, and its opacity is multiplied by ctx->opa. Every pixel write goes through
// blend_span, which handles both buffer formats: additive blending with saturation, or else a
// plain overwrite at full opacity and a mix below it. Rectangles get rounded corners from
// px_draw_corner_inset and an optional horizontal gradient. Images are scaled to their target area
// by nearest neighbour and may carry a palette and a separate alpha plane, while text uses the
// 1-bit glyph bitmaps of a PxFont.
inline uint8_t add_u8(uint8_t dst, uint8_t src, uint8_t opa) {
    uint32_t v = dst + (uint32_t)px_mul_u8(src, opa);
    return v > 255 ? 255 : (uint8_t)v;
}

// Blends one colour over count pixels of a row starting at (x, y).
void blend_span(PxDrawCtx* ctx, int32_t x, int32_t y, int32_t count, PxColor color, uint8_t opa,
                PxBlendMode mode) {
    // Nothing is clipped here, so callers must pass a span that lies inside the buffer.
    if (opa == 0 || count <= 0) return;
    if (ctx->cf == PxColorFormatL8) {
        // L8 uses one byte per pixel and RGB888 uses three, and stride counts bytes per row.
        uint8_t* p = ctx->buf + y * ctx->stride + x;
        uint8_t l = px_color_luma(color);
        if (mode == PxBlendModeAdditive) {
            // Additive mode adds the source scaled by opa and caps the sum at 255, so bright areas
            // saturate rather than wrap.
            for (int32_t i = 0; i < count; i++) p[i] = add_u8(p[i], l, opa);
        } else if (opa == 255) {
            // At full opacity the luma is written directly with memset.
            memset(p, l, (size_t)count);
        } else {
            for (int32_t i = 0; i < count; i++) p[i] = px_mix_u8(l, p[i], opa);
        }
    } else {
        uint8_t* p = ctx->buf + y * ctx->stride + x * 3;
        for (int32_t i = 0; i < count; i++, p += 3) {
            if (mode == PxBlendModeAdditive) {
                p[0] = add_u8(p[0], color.blue, opa);
                p[1] = add_u8(p[1], color.green, opa);
                p[2] = add_u8(p[2], color.red, opa);
            } else if (opa == 255) {
                p[0] = color.blue;
                p[1] = color.green;
                p[2] = color.red;
            } else {
                p[0] = px_mix_u8(color.blue, p[0], opa);
                p[1] = px_mix_u8(color.green, p[1], opa);
                p[2] = px_mix_u8(color.red, p[2], opa);
            }
        }
    }
}

inline void blend_px(PxDrawCtx* ctx, int32_t x, int32_t y, PxColor color, uint8_t opa, PxBlendMode mode) {
    blend_span(ctx, x, y, 1, color, opa, mode);
}

// Linear interpolation from a to b at num/den, rounded to nearest. Adding or subtracting den
// before the division rounds in the direction of travel. For example, a = 0, b = 255, num = 1 and
// den = 2 give (510 + 2) / 4 = 128.
inline uint8_t lerp_u8(uint8_t a, uint8_t b, int32_t num, int32_t den) {
    return (uint8_t)(a + (((int32_t)b - a) * num * 2 + (b >= a ? den : -den)) / (2 * den));
}

}  // namespace

// Columns cut off at each end of row `row` (0 at the top) of a rounded rectangle.
int32_t px_draw_corner_inset(int32_t radius, int32_t row, int32_t height) {
    // Rows count from whichever of the top or bottom edge is nearer, so both ends get the same
    // corners.
    int32_t from_edge = row < height - 1 - row ? row : height - 1 - row;
    if (from_edge >= radius) return 0;
    // Coordinates are doubled to test pixel centres against a circle of the given radius. For
    // radius 2, row 0: dy = 3 and r2 = 16. At j = 0, dx = 3 and 9 + 9 = 18 > 16, so that column is
    // cut. At j = 1, dx = 1 and 1 + 9 = 10 <= 16, so the inset is 1.
    int32_t dy = 2 * (radius - from_edge) - 1;
    int32_t r2 = 4 * radius * radius;
    for (int32_t j = 0; j < radius; j++) {
        int32_t dx = 2 * (radius - j) - 1;
        if (dx * dx + dy * dy <= r2) return j;
    }
    return radius;
}

int32_t px_draw_clamp_radius(const PxArea* area, int32_t radius) {
    int32_t w = px_area_width(area);
    int32_t h = px_area_height(area);
    // The radius is capped at half the shorter side, so a 10 by 6 area allows at most 3, and a
    // negative radius becomes 0.
    int32_t limit = (w < h ? w : h) / 2;
    if (radius > limit) radius = limit;
    return radius < 0 ? 0 : radius;
}

void px_draw_rect(PxDrawCtx* ctx, const PxArea* area, const PxRectDsc* dsc) {
    uint8_t opa = px_mul_u8(dsc->opa, ctx->opa);
    if (opa == 0) return;
    PxArea draw;
    if (!px_area_intersect(&draw, area, &ctx->clip)) return;
    int32_t w = px_area_width(area);
    int32_t h = px_area_height(area);
    int32_t radius = px_draw_clamp_radius(area, dsc->radius);
    for (int32_t y = draw.y1; y <= draw.y2; y++) {
        // The inset comes from the full area, not the clipped one, so a clipped rectangle keeps
        // the corners it would have unclipped.
        int32_t inset = radius > 0 ? px_draw_corner_inset(radius, y - area->y1, h) : 0;
        int32_t x1 = area->x1 + inset;
        int32_t x2 = area->x2 - inset;
        if (x1 < draw.x1) x1 = draw.x1;
        if (x2 > draw.x2) x2 = draw.x2;
        if (x1 > x2) continue;
        // The gradient spans the full area width: pos 0 gives color and pos w - 1 gives
        // grad_color. An area one pixel wide uses the plain colour.
        if (dsc->grad_dir == PxGradDirHor && w > 1) {
            for (int32_t x = x1; x <= x2; x++) {
                int32_t pos = x - area->x1;
                PxColor c{lerp_u8(dsc->color.red, dsc->grad_color.red, pos, w - 1),
                          lerp_u8(dsc->color.green, dsc->grad_color.green, pos, w - 1),
                          lerp_u8(dsc->color.blue, dsc->grad_color.blue, pos, w - 1)};
                blend_px(ctx, x, y, c, opa, dsc->blend);
            }
        } else {
            blend_span(ctx, x1, y, x2 - x1 + 1, dsc->color, opa, dsc->blend);
        }
    }
}

// Bytes per row, rounded up. At 1 bit per pixel, 10 pixels need 2 bytes.
uint32_t px_image_natural_stride(PxColorFormat cf, uint32_t w) { return (w * px_color_format_bpp(cf) + 7) / 8; }

uint32_t px_image_data_size(PxColorFormat cf, uint32_t w, uint32_t h) {
    // I1 data starts with an 8-byte palette of two 4-byte entries.
    uint32_t palette = cf == PxColorFormatI1 ? 8 : 0;
    return palette + px_image_natural_stride(cf, w) * h;
}

void px_draw_image(PxDrawCtx* ctx, const PxArea* area, const PxImageDsc* image, const PxImageDrawDsc* dsc) {
    uint8_t opa = px_mul_u8(dsc->opa, ctx->opa);
    if (opa == 0) return;
    PxArea draw;
    if (!px_area_intersect(&draw, area, &ctx->clip)) return;
    PxColorFormat cf = (PxColorFormat)image->header.cf;
    int32_t iw = image->header.w;
    int32_t ih = image->header.h;
    if (iw == 0 || ih == 0) return;
    // A zero stride in the header means rows are packed at the natural stride.
    uint32_t stride = image->header.stride != 0 ? image->header.stride : px_image_natural_stride(cf, (uint32_t)iw);
    const uint8_t* pixels = image->data + (cf == PxColorFormatI1 ? 8 : 0);
    // The last row needs only its natural width, not a full stride.
    uint32_t pixel_bytes = px_image_data_size(cf, (uint32_t)iw, 1) + stride * (uint32_t)(ih - 1);
    // An alpha plane follows the rows that a stride covers in full.
    const uint8_t* alpha = nullptr;
    if (image->header.flags & PX_IMAGE_FLAG_ALPHA) {
        // The alpha plane holds one byte per image pixel, placed after ih full strides.
        uint32_t rows_end = (cf == PxColorFormatI1 ? 8 : 0) + stride * (uint32_t)ih;
        if (image->data_size < rows_end + (uint32_t)iw * (uint32_t)ih) return;
        alpha = image->data + rows_end;
    }
    // Data too short for the rows, or for the alpha plane above, draws nothing.
    if (image->data_size < pixel_bytes) return;
    int32_t aw = px_area_width(area);
    int32_t ah = px_area_height(area);
    for (int32_t y = draw.y1; y <= draw.y2; y++) {
        // Nearest-neighbour scaling: a 10-pixel-high image in a 20-pixel-high area reads source
        // row 3 for target rows 6 and 7.
        int32_t sy = (y - area->y1) * ih / ah;
        const uint8_t* row = pixels + (uint32_t)sy * stride;
        for (int32_t x = draw.x1; x <= draw.x2; x++) {
            int32_t sx = (x - area->x1) * iw / aw;
            PxColor c;
            uint8_t a = 255;
            if (cf == PxColorFormatI1) {
                // I1 packs 8 pixels per byte, most significant bit first.
                uint32_t index = (row[sx >> 3] >> (7 - (sx & 7))) & 1;
                const uint8_t* entry = image->data + index * 4;
                // Palette entries store blue, green, red and alpha. RGB888 pixels store blue,
                // green and red.
                c = PxColor{entry[2], entry[1], entry[0]};
                a = entry[3];
            } else if (cf == PxColorFormatRgb888) {
                const uint8_t* p = row + sx * 3;
                c = PxColor{p[2], p[1], p[0]};
            } else if (cf == PxColorFormatL8) {
                c = PxColor{row[sx], row[sx], row[sx]};
            } else {
                // Any other format stops the whole draw.
                return;
            }
            if (alpha != nullptr) a = px_mul_u8(a, alpha[(uint32_t)sy * (uint32_t)iw + (uint32_t)sx]);
            if (a == 0) continue;
            // Recolouring mixes each pixel toward recolor by recolor_opa before blending.
            if (dsc->recolor_opa != 0) {
                c = PxColor{px_mix_u8(dsc->recolor.red, c.red, dsc->recolor_opa),
                            px_mix_u8(dsc->recolor.green, c.green, dsc->recolor_opa),
                            px_mix_u8(dsc->recolor.blue, c.blue, dsc->recolor_opa)};
            }
            // The pixel's own alpha and the combined draw opacity are multiplied together.
            blend_px(ctx, x, y, c, px_mul_u8(a, opa), dsc->blend);
        }
    }
}

void px_draw_text_line(PxDrawCtx* ctx, int32_t x, int32_t y, const char* text, uint32_t length,
                       const PxTextDrawDsc* dsc) {
    const PxFont* font = dsc->font;
    uint8_t opa = px_mul_u8(dsc->opa, ctx->opa);
    if (font == nullptr || opa == 0) return;
    // base is the baseline row, line_height - base_line pixels below y.
    int32_t base = y + font->line_height - font->base_line;
    int32_t pen = x;
    bool first = true;
    for (uint32_t i = 0; i < length && text[i] != '\0';) {
        uint32_t cp = px_utf8_next(text, &i);
        uint32_t id = px_font_glyph_id(font, cp);
        // Code points without a glyph are skipped and take neither space nor letter spacing.
        if (id == 0) continue;
        // letter_space goes only between drawn glyphs, never before the first.
        if (!first) pen += dsc->letter_space;
        first = false;
        const PxGlyph* g = &font->glyphs[id];
        int32_t gx = pen + g->ofs_x;
        // ofs_y lifts the glyph box above the baseline, and gy is its top row.
        int32_t gy = base - g->ofs_y - g->box_h;
        // Each glyph row is padded to whole bytes, and bit 7 is the leftmost pixel.
        int32_t row_bytes = (g->box_w + 7) / 8;
        PxArea box{gx, gy, gx + g->box_w - 1, gy + g->box_h - 1};
        PxArea vis;
        if (g->box_w > 0 && g->box_h > 0 && px_area_intersect(&vis, &box, &ctx->clip)) {
            const uint8_t* bits = font->bitmap + g->bitmap_index;
            for (int32_t py = vis.y1; py <= vis.y2; py++) {
                const uint8_t* row = bits + (py - gy) * row_bytes;
                for (int32_t px = vis.x1; px <= vis.x2; px++) {
                    int32_t bx = px - gx;
                    if ((row[bx >> 3] >> (7 - (bx & 7))) & 1) blend_px(ctx, px, py, dsc->color, opa, dsc->blend);
                }
            }
        }
        // The pen advances by adv_w even when the glyph is clipped or its box is empty.
        pen += g->adv_w;
    }
}
