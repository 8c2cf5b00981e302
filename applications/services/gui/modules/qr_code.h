#pragma once
// QR code: a card holding one QR-code object that shows a text. The card's look
// (white background, rounded corners, padding that keeps the code's quiet zone)
// comes from the theme.
#include "services/gui/modules/widget.h"

typedef struct QRCode QRCode;

QRCode* qr_code_alloc(Widget* parent);
Widget* qr_code_get_base(QRCode* instance);
// Encodes the text (its bytes, without the terminating zero) and shows it; false, with
// the previous code left in place, when it is too long for a symbol.
bool qr_code_set_content(QRCode* instance, const char* text);
// Side of the code in pixels (the card adds its padding); 64 until set.
void qr_code_set_size(QRCode* instance, int32_t size);
