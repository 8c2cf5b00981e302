// Drawing the object trees of a display into its buffer, in the render thread when
// the OS interface gives one.
#include "px_internal.h"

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
    draw_part_bg(obj, ctx, PxPartMain, &obj->coords);
    px_obj_call_draw(obj, ctx);
    for (uint32_t i = 0; i < obj->child_count; i++) {
        px_draw_obj_tree(obj->children[i], ctx, opa);
        ctx->opa = opa;
    }
    draw_scrollbar(obj, ctx);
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
