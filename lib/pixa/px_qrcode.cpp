// QR-code object: a square that shows an encoded symbol with whole pixels per module.
#include "px_internal.h"

namespace {

struct PxQrCode {
    PxObj obj;
    PxQrSymbol symbol;  // modules null before the first update
    int32_t size;
    PxColor dark;
    PxColor light;
    PxQrEcc ecc;
};

PxQrCode* as_qrcode(const PxObj* obj) {
    px_check(obj != nullptr && px_obj_is_instance_of(obj, &px_qrcode_class));
    return (PxQrCode*)obj;
}

void qrcode_constructor(const PxClass*, PxObj* obj) {
    PxQrCode* qr = (PxQrCode*)obj;
    qr->size = 100;
    qr->dark = px_color_black();
    qr->light = px_color_white();
    qr->ecc = PxQrEccMedium;
    obj->flags &= ~(uint32_t)(PxObjFlagScrollable | PxObjFlagClickable);
}

void qrcode_destructor(const PxClass*, PxObj* obj) {
    PxQrCode* qr = (PxQrCode*)obj;
    if (qr->symbol.modules != nullptr) px_qr_symbol_free(&qr->symbol);
}

void qrcode_measure(PxObj* obj, int32_t* w, int32_t* h) {
    PxQrCode* qr = (PxQrCode*)obj;
    *w = qr->size;
    *h = qr->size;
}

void fill(PxDrawCtx* ctx, int32_t x1, int32_t y1, int32_t x2, int32_t y2, PxColor color) {
    PxRectDsc rect{};
    rect.color = color;
    rect.opa = 255;
    rect.blend = PxBlendModeNormal;
    PxArea area{x1, y1, x2, y2};
    px_draw_rect(ctx, &area, &rect);
}

void qrcode_draw(PxObj* obj, PxDrawCtx* ctx) {
    PxQrCode* qr = (PxQrCode*)obj;
    PxArea box;
    px_obj_content_box(obj, &box);
    int32_t side = qr->size;
    if (side <= 0) return;
    int32_t x0 = box.x1, y0 = box.y1;
    fill(ctx, x0, y0, x0 + side - 1, y0 + side - 1, qr->light);
    const PxQrSymbol* s = &qr->symbol;
    if (s->modules == nullptr) return;
    int32_t scale = side / s->size;
    if (scale < 1) scale = 1;
    int32_t offset = (side - s->size * scale) / 2;  // negative: the symbol is cut evenly
    // The square bounds the drawing as the clip does.
    PxDrawCtx inner = *ctx;
    PxArea square{x0, y0, x0 + side - 1, y0 + side - 1};
    if (!px_area_intersect(&inner.clip, &ctx->clip, &square)) return;
    for (int32_t my = 0; my < s->size; my++) {
        int32_t py = y0 + offset + my * scale;
        if (py + scale - 1 < inner.clip.y1 || py > inner.clip.y2) continue;
        // Dark runs of the row as one rectangle each.
        int32_t mx = 0;
        while (mx < s->size) {
            if (!px_qr_module(s, mx, my)) {
                mx++;
                continue;
            }
            int32_t start = mx;
            while (mx < s->size && px_qr_module(s, mx, my)) mx++;
            fill(&inner, x0 + offset + start * scale, py, x0 + offset + mx * scale - 1, py + scale - 1, qr->dark);
        }
    }
}

}  // namespace

const PxClass px_qrcode_class = {
    "qrcode", &px_obj_class, sizeof(PxQrCode), PX_SIZE_CONTENT, PX_SIZE_CONTENT, false,
    qrcode_constructor, qrcode_destructor, nullptr, qrcode_draw, qrcode_measure,
};

PxObj* px_qrcode_create(PxObj* parent) { return px_obj_create_of(&px_qrcode_class, parent); }

void px_qrcode_set_size(PxObj* obj, int32_t size) {
    PxQrCode* qr = as_qrcode(obj);
    px_check(size > 0 && size <= 0xffff);
    if (size == qr->size) return;
    px_obj_invalidate(obj);
    qr->size = size;
    px_obj_mark_layout_dirty(obj);
    px_obj_invalidate(obj);
}

void px_qrcode_set_dark_color(PxObj* obj, PxColor color) {
    as_qrcode(obj)->dark = color;
    px_obj_invalidate(obj);
}

void px_qrcode_set_light_color(PxObj* obj, PxColor color) {
    as_qrcode(obj)->light = color;
    px_obj_invalidate(obj);
}

void px_qrcode_set_ecc(PxObj* obj, PxQrEcc ecc) {
    px_check(ecc <= PxQrEccHigh);
    as_qrcode(obj)->ecc = ecc;
}

PxResult px_qrcode_update(PxObj* obj, const void* data, uint32_t length) {
    PxQrCode* qr = as_qrcode(obj);
    PxQrSymbol symbol;
    if (!px_qr_encode(data, length, qr->ecc, &symbol)) return PxResultInvalid;
    if (qr->symbol.modules != nullptr) px_qr_symbol_free(&qr->symbol);
    qr->symbol = symbol;
    px_obj_invalidate(obj);
    return PxResultOk;
}

const PxQrSymbol* px_qrcode_get_symbol(const PxObj* obj) {
    PxQrCode* qr = as_qrcode(obj);
    return qr->symbol.modules != nullptr ? &qr->symbol : nullptr;
}
