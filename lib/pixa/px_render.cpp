// Drawing the object trees of a display into its buffer, in the render thread when
// the OS interface gives one.
#include "px_internal.h"

#include <string.h>

namespace {

PxStyleValue prop(const PxObj* obj, PxPart part, PxStyleProp p) { return px_obj_get_style_prop(obj, part, p); }

void draw_part_bg(PxObj* obj, PxDrawCtx* ctx, PxPart part, const PxArea* area) {
    PxRectDsc rect;
    rect.opa = (uint8_t)prop(obj, part, PxStylePropBgOpa).num;
    if (rect.opa == 0) return;
    rect.color = prop(obj, part, PxStylePropBgColor).color;
    rect.grad_dir = (PxGradDir)prop(obj, part, PxStylePropBgGradDir).num;
    rect.grad_color = prop(obj, part, PxStylePropBgGradColor).color;
    rect.radius = prop(obj, part, PxStylePropRadius).num;
    rect.blend = (PxBlendMode)prop(obj, PxPartMain, PxStylePropBlendMode).num;
    px_draw_rect(ctx, area, &rect);
}

void draw_scrollbar(PxObj* obj, PxDrawCtx* ctx) {
    if (obj->scrollbar_mode == PxScrollbarModeOff || !(obj->flags & PxObjFlagScrollable)) return;
    PxStyleValue width;
    if (!px_obj_find_style_prop(obj, PxPartScrollbar, PxStylePropWidth, &width) || width.num <= 0 ||
        px_coord_is_pct(width.num) || width.num == PX_SIZE_CONTENT) {
        return;
    }
    PxArea box;
    px_obj_content_box(obj, &box);
    int32_t overflow = 0;
    for (uint32_t i = 0; i < obj->child_count; i++) {
        const PxObj* c = obj->children[i];
        if (c->flags & PxObjFlagHidden) continue;
        int32_t over = c->coords.y2 + obj->scroll_y - box.y2;
        if (over > overflow) overflow = over;
    }
    if (overflow <= 0 && obj->scrollbar_mode != PxScrollbarModeOn) return;
    int32_t h = px_area_height(&obj->coords);
    int32_t bar_h = h * h / (h + overflow);
    if (bar_h < 1) bar_h = 1;
    int32_t y = overflow > 0 ? (h - bar_h) * obj->scroll_y / overflow : 0;
    PxArea bar{obj->coords.x2 - width.num + 1, obj->coords.y1 + y, obj->coords.x2, obj->coords.y1 + y + bar_h - 1};
    draw_part_bg(obj, ctx, PxPartScrollbar, &bar);
}

void clear_area(PxDisplay* d, PxDrawCtx* ctx) {
    PxRectDsc black{};
    black.opa = 255;
    uint8_t saved = ctx->opa;
    ctx->opa = 255;
    px_draw_rect(ctx, &ctx->clip, &black);
    ctx->opa = saved;
    (void)d;
}

void render_display(PxDisplay* d) {
    for (uint32_t i = 0; i < d->invalid_count; i++) {
        PxDrawCtx ctx;
        ctx.buf = d->buf;
        ctx.cf = d->cf;
        ctx.width = d->hor_res;
        ctx.height = d->ver_res;
        ctx.stride = d->hor_res * (int32_t)px_color_format_bpp(d->cf) / 8;
        ctx.clip = d->invalid[i];
        ctx.opa = 255;
        clear_area(d, &ctx);
        px_draw_obj_tree(d->layer_bottom, &ctx, 255);
        if (d->screen_active != nullptr) px_draw_obj_tree(d->screen_active, &ctx, 255);
        px_draw_obj_tree(d->layer_top, &ctx, 255);
        px_draw_obj_tree(d->layer_sys, &ctx, 255);
    }
}

// Corner clipping: the pixels of the four corner squares are kept before the object
// draws and put back afterwards where they lie outside its rounded shape.
struct CornerSave {
    PxArea squares[4];
    uint8_t* pixels;
    int32_t radius;
};

int32_t bytes_pp(const PxDrawCtx* ctx) { return ctx->cf == PxColorFormatRgb888 ? 3 : 1; }

bool corners_save(PxObj* obj, PxDrawCtx* ctx, CornerSave* save) {
    if (!prop(obj, PxPartMain, PxStylePropClipCorner).num) return false;
    save->radius = px_draw_clamp_radius(&obj->coords, prop(obj, PxPartMain, PxStylePropRadius).num);
    if (save->radius == 0) return false;
    const PxArea& c = obj->coords;
    int32_t r = save->radius;
    save->squares[0] = PxArea{c.x1, c.y1, c.x1 + r - 1, c.y1 + r - 1};
    save->squares[1] = PxArea{c.x2 - r + 1, c.y1, c.x2, c.y1 + r - 1};
    save->squares[2] = PxArea{c.x1, c.y2 - r + 1, c.x1 + r - 1, c.y2};
    save->squares[3] = PxArea{c.x2 - r + 1, c.y2 - r + 1, c.x2, c.y2};
    int32_t bpp = bytes_pp(ctx);
    save->pixels = (uint8_t*)px_malloc((size_t)(4 * r * r * bpp));
    for (int k = 0; k < 4; k++) {
        for (int32_t y = 0; y < r; y++) {
            int32_t py = save->squares[k].y1 + y;
            if (py < 0 || py >= ctx->height) continue;
            for (int32_t x = 0; x < r; x++) {
                int32_t px = save->squares[k].x1 + x;
                if (px < 0 || px >= ctx->width) continue;
                memcpy(save->pixels + ((k * r + y) * r + x) * bpp, ctx->buf + py * ctx->stride + px * bpp, (size_t)bpp);
            }
        }
    }
    return true;
}

void corners_restore(PxObj* obj, PxDrawCtx* ctx, CornerSave* save) {
    int32_t r = save->radius;
    int32_t h = px_area_height(&obj->coords);
    int32_t bpp = bytes_pp(ctx);
    for (int k = 0; k < 4; k++) {
        bool left = k == 0 || k == 2;
        for (int32_t y = 0; y < r; y++) {
            int32_t py = save->squares[k].y1 + y;
            int32_t inset = px_draw_corner_inset(r, py - obj->coords.y1, h);
            for (int32_t x = 0; x < r; x++) {
                int32_t px = save->squares[k].x1 + x;
                bool outside = left ? x < inset : x >= r - inset;
                if (!outside || px < ctx->clip.x1 || px > ctx->clip.x2 || py < ctx->clip.y1 || py > ctx->clip.y2) {
                    continue;
                }
                memcpy(ctx->buf + py * ctx->stride + px * bpp, save->pixels + ((k * r + y) * r + x) * bpp, (size_t)bpp);
            }
        }
    }
    px_free(save->pixels);
}

void render_thread_entry(void*) {
    const PxOs* os = px_globals.os;
    for (;;) {
        os->sync_wait(&px_globals.render_go);
        if (px_globals.render_quit) {
            os->sync_signal(&px_globals.render_done);
            return;
        }
        render_display(px_globals.render_job);
        px_globals.render_job = nullptr;
        os->sync_signal(&px_globals.render_done);
    }
}

}  // namespace

void px_draw_obj_tree(PxObj* obj, PxDrawCtx* ctx, uint8_t parent_opa) {
    if (obj->flags & PxObjFlagHidden) return;
    uint8_t opa = px_mul_u8(parent_opa, (uint8_t)prop(obj, PxPartMain, PxStylePropOpa).num);
    if (opa == 0) return;
    PxArea saved = ctx->clip;
    if (!px_area_intersect(&ctx->clip, &saved, &obj->coords)) return;
    ctx->opa = opa;
    CornerSave corners{};
    bool clip_corners = corners_save(obj, ctx, &corners);
    draw_part_bg(obj, ctx, PxPartMain, &obj->coords);
    px_obj_call_draw(obj, ctx);
    for (uint32_t i = 0; i < obj->child_count; i++) {
        px_draw_obj_tree(obj->children[i], ctx, opa);
        ctx->opa = opa;
    }
    draw_scrollbar(obj, ctx);
    if (clip_corners) corners_restore(obj, ctx, &corners);
    ctx->clip = saved;
}

void px_render_thread_start() {
    if (px_globals.render_thread_started) return;
    const PxOs* os = px_globals.os;
    px_check(os->sync_init != nullptr && os->sync_wait != nullptr && os->sync_signal != nullptr);
    px_check(os->sync_init(&px_globals.render_go) == PxResultOk);
    px_check(os->sync_init(&px_globals.render_done) == PxResultOk);
    px_globals.render_quit = false;
    px_check(os->thread_init(&px_globals.render_thread, "swdraw", PxThreadPrioHigh, render_thread_entry, 4096,
                             nullptr) == PxResultOk);
    px_globals.render_thread_started = true;
}

void px_render_thread_stop() {
    if (!px_globals.render_thread_started) return;
    const PxOs* os = px_globals.os;
    px_globals.render_quit = true;
    os->sync_signal(&px_globals.render_go);
    os->sync_wait(&px_globals.render_done);
    if (os->thread_delete != nullptr) os->thread_delete(&px_globals.render_thread);
    if (os->sync_delete != nullptr) {
        os->sync_delete(&px_globals.render_go);
        os->sync_delete(&px_globals.render_done);
    }
    px_globals.render_thread_started = false;
}

void px_render_areas(PxDisplay* d) {
    if (!px_globals.render_thread_started) {
        render_display(d);
        return;
    }
    const PxOs* os = px_globals.os;
    px_globals.render_job = d;
    px_check(os->sync_signal(&px_globals.render_go) == PxResultOk);
    px_check(os->sync_wait(&px_globals.render_done) == PxResultOk);
}
