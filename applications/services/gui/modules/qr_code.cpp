/*
 * Wraps the library's QR-code object in a content-sized widget. The constructor creates the code
 * at 64 px with black modules on white. The setters pass the text and the size straight to the
 * library.
 */
#include "services/gui/modules/qr_code.h"

#include <string.h>

#include "kivo/core/check.h"
#include "services/gui/modules/module_classes.h"

#define QR_CODE_DEFAULT_SIZE 64

struct QRCode {
    Widget base;
    PxObj* qr_code;
};

// Derives from the library's QR-code class with no fields or constructor of its own, giving the
// code its own class for the theme.
const PxClass qr_code_qr_class = {
    "qr_code-qr", &px_qrcode_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};

static void qr_code_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    QRCode* instance = reinterpret_cast<QRCode*>(obj);
    instance->qr_code = px_obj_create_of(&qr_code_qr_class, obj);
    // Dark modules are black and light modules white, so the code keeps normal contrast whatever
    // the surrounding colours are.
    px_qrcode_set_size(instance->qr_code, QR_CODE_DEFAULT_SIZE);
    px_qrcode_set_dark_color(instance->qr_code, px_color_black());
    px_qrcode_set_light_color(instance->qr_code, px_color_white());
}

const PxClass qr_code_class = {
    "widget-qr_code", &widget_class, sizeof(QRCode), PX_SIZE_CONTENT, PX_SIZE_CONTENT, false,
    qr_code_constructor, NULL, NULL, NULL, NULL,
};

QRCode* qr_code_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<QRCode*>(px_obj_create_of(&qr_code_class, &parent->base));
}

Widget* qr_code_get_base(QRCode* instance) {
    kivo_assert(instance);
    return &instance->base;
}

bool qr_code_set_content(QRCode* instance, const char* text) {
    kivo_assert(instance);
    kivo_assert(text);
    // The length comes from strlen, so only the bytes before the first zero are encoded. The
    // result is true only when the library reports PxResultOk.
    return px_qrcode_update(instance->qr_code, text, (uint32_t)strlen(text)) == PxResultOk;
}

void qr_code_set_size(QRCode* instance, int32_t size) {
    kivo_assert(instance);
    kivo_assert(size > 0);
    px_qrcode_set_size(instance->qr_code, size);
}
