// QR codes: the encoder's capacities and limits, symbols of many versions and levels
// read back by a real decoder (zbarimg of Debian's zbar-tools, which
// scripts/setup-deps.sh installs), and the QR-code object against reference pictures.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string.h>

#include <set>
#include <string>

#include "gfx_fixture.h"
#include "png_io.h"

namespace {

class QrCode : public GfxTest {
public:
    // Renders the symbol of `text` through the QR-code object, `scale` pixels a
    // module and a light quiet zone of four modules, on a display of `side` pixels,
    // and writes it as the PNG `name`; returns the path ("" on failure).
    std::string render(const std::string& text, PxQrEcc ecc, PxColorFormat cf, const std::string& name,
                               int side, int scale, PxQrSymbol* shown) {
        TestDisplay* d = add_display(side, side, cf);
        PxObj* scr = px_display_get_screen_active(d->display);
        px_obj_set_style_bg_color(scr, px_color_white(), 0);
        px_obj_set_style_bg_opa(scr, 255, 0);
        PxObj* qr = px_qrcode_create(scr);
        px_qrcode_set_ecc(qr, ecc);
        if (px_qrcode_update(qr, text.data(), (uint32_t)text.size()) != PxResultOk) return "";
        const PxQrSymbol* s = px_qrcode_get_symbol(qr);
        px_qrcode_set_size(qr, s->size * scale);
        px_obj_set_pos(qr, 4 * scale, 4 * scale);
        refresh(d);
        *shown = *s;
        shown->modules = nullptr;
        Picture picture = picture_from_buffer(d->buf.data(), side, side, cf == PxColorFormatRgb888);
        px_obj_delete(qr);
        if (!png_write(name, picture)) return "";
        return name;
    }
};

// Text of `length` bytes that is not a repetition of one character, so that the
// modules vary; printable ASCII, as zbarimg prints it unchanged.
std::string sample_text(uint32_t length, uint32_t seed) {
    std::string text;
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        text += (char)(' ' + (x >> 16) % 95);
    }
    return text;
}

// Decodes a PNG with zbarimg; false with the reason when it reads nothing.
bool zbar_decode(const std::string& png, std::string* text, std::string* why) {
    // Its standard error (where it also complains about a missing D-Bus) goes aside.
    std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + png + "' 2>'" + png + ".err'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *why = "cannot run zbarimg";
        return false;
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = WIFEXITED(status) && WEXITSTATUS(status) == 127
                   ? "zbarimg is missing (scripts/setup-deps.sh installs zbar-tools)"
                   : "zbarimg found no code in " + png + " (see " + png + ".err)";
        return false;
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    *text = out;
    return true;
}

TEST(QrEncoder, CapacitiesAndLimits) {
    // Byte-mode capacities of the standard's table.
    struct Case {
        int version;
        PxQrEcc ecc;
        uint32_t bytes;
    };
    const Case cases[] = {
        {1, PxQrEccLow, 17},       {1, PxQrEccMedium, 14},    {1, PxQrEccQuartile, 11}, {1, PxQrEccHigh, 7},
        {2, PxQrEccLow, 32},       {7, PxQrEccMedium, 122},   {9, PxQrEccLow, 230},     {10, PxQrEccLow, 271},
        {10, PxQrEccMedium, 213},  {20, PxQrEccQuartile, 482},{40, PxQrEccLow, 2953},
        {40, PxQrEccMedium, 2331}, {40, PxQrEccQuartile, 1663}, {40, PxQrEccHigh, 1273},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " level " << c.ecc);
        EXPECT_EQ(px_qr_capacity(c.version, c.ecc), c.bytes);
        // The smallest version that holds the data is chosen: full capacity stays in
        // this version, one more byte moves to the next.
        std::string text = sample_text(c.bytes, 7);
        PxQrSymbol symbol;
        ASSERT_TRUE(px_qr_encode(text.data(), (uint32_t)text.size(), c.ecc, &symbol));
        EXPECT_EQ(symbol.version, c.version);
        EXPECT_EQ(symbol.size, c.version * 4 + 17);
        px_qr_symbol_free(&symbol);
        text += 'x';
        bool fits = px_qr_encode(text.data(), (uint32_t)text.size(), c.ecc, &symbol);
        if (c.version == PX_QR_VERSION_MAX) {
            EXPECT_FALSE(fits) << "more than version 40 holds";
        } else {
            ASSERT_TRUE(fits);
            EXPECT_EQ(symbol.version, c.version + 1);
            px_qr_symbol_free(&symbol);
        }
    }
    EXPECT_EQ(px_mem_used(), 0u) << "the encoder returns its working memory";
}

// Writes the symbol of `text` as a PNG (scale pixels a module, a quiet zone of four
// modules) through the QR-code object on a display of the given format.
std::string render_to_png(QrCode* test, const std::string& text, PxQrEcc ecc, PxColorFormat cf,
                          const std::string& name, PxQrSymbol* shown) {
    PxQrSymbol probe;
    if (!px_qr_encode(text.data(), (uint32_t)text.size(), ecc, &probe)) return "";
    const int modules = probe.size;
    px_qr_symbol_free(&probe);
    const int scale = modules > 100 ? 2 : 3;
    const int side = (modules + 8) * scale;
    return test->render(text, ecc, cf, name, side, scale, shown);
}

TEST_F(QrCode, ReadBackByZbarAcrossVersionsAndLevels) {
    struct Case {
        int version;
        PxQrEcc ecc;
        PxColorFormat cf;
    };
    // Versions 1, 2, 5, 7 (version information), 10 (16-bit count), 14, 20, 27, 32
    // (the irregular alignment spacing), 36 and 40, at every level; the data fill
    // each version to its last byte, except the first (a single byte).
    const Case cases[] = {
        {1, PxQrEccLow, PxColorFormatRgb888},       {2, PxQrEccMedium, PxColorFormatL8},
        {5, PxQrEccHigh, PxColorFormatRgb888},      {7, PxQrEccQuartile, PxColorFormatRgb888},
        {10, PxQrEccMedium, PxColorFormatL8},       {14, PxQrEccLow, PxColorFormatRgb888},
        {20, PxQrEccQuartile, PxColorFormatRgb888}, {27, PxQrEccHigh, PxColorFormatL8},
        {32, PxQrEccLow, PxColorFormatRgb888},      {32, PxQrEccHigh, PxColorFormatRgb888},
        {36, PxQrEccMedium, PxColorFormatL8},       {40, PxQrEccLow, PxColorFormatRgb888},
        {40, PxQrEccHigh, PxColorFormatRgb888},
    };
    mkdir("qrcode_out", 0777);
    std::set<int> masks;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        const uint32_t length = i == 0 ? 1 : px_qr_capacity(c.version, c.ecc);
        std::string text = sample_text(length, (uint32_t)i);
        std::string name = "qrcode_out/zbar_" + std::to_string(i) + ".png";
        PxQrSymbol shown{};
        std::string path = render_to_png(this, text, c.ecc, c.cf, name, &shown);
        ASSERT_FALSE(path.empty());
        SCOPED_TRACE(testing::Message() << name << ": " << length << " bytes, version " << (int)shown.version
                                        << ", level " << c.ecc << ", mask " << (int)shown.mask);
        EXPECT_EQ(shown.version, c.version);
        masks.insert(shown.mask);
        std::string decoded, why;
        ASSERT_TRUE(zbar_decode(path, &decoded, &why)) << why;
        EXPECT_EQ(decoded, text);
    }
    EXPECT_GE(masks.size(), 4u) << "the penalty rules pick different masks for different data";
}

TEST_F(QrCode, UpdateKeepsTheSymbolWhenTheDataDoNotFit) {
    TestDisplay* d = add_display(40, 40, PxColorFormatL8);
    PxObj* qr = px_qrcode_create(px_display_get_screen_active(d->display));
    EXPECT_EQ(px_qrcode_get_symbol(qr), nullptr);
    ASSERT_EQ(px_qrcode_update(qr, "Pendrix", 7), PxResultOk);
    const PxQrSymbol* symbol = px_qrcode_get_symbol(qr);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->version, 1);
    px_qrcode_set_ecc(qr, PxQrEccHigh);
    std::string big(1274, 'a');
    EXPECT_EQ(px_qrcode_update(qr, big.data(), (uint32_t)big.size()), PxResultInvalid);
    EXPECT_EQ(px_qrcode_get_symbol(qr)->version, 1);
    px_obj_delete(qr);
}

// The object in each format: a version-2 symbol of 25 modules in a 60-pixel square
// (2 pixels a module, centred with a 5-pixel light border), dark blue on light yellow,
// inside a white card with padding, beside one cut by a square smaller than the
// symbol and an empty one.
TEST_F(QrCode, ObjectPictures) {
    for (PxColorFormat cf : {PxColorFormatRgb888, PxColorFormatL8}) {
        TestDisplay* d = add_display(140, 72, cf);
        PxObj* scr = px_display_get_screen_active(d->display);
        px_obj_set_style_bg_color(scr, px_color_hex(0x303030), 0);
        px_obj_set_style_bg_opa(scr, 255, 0);
        PxObj* card = px_obj_create(scr);
        px_obj_set_pos(card, 2, 2);
        px_obj_set_size(card, PX_SIZE_CONTENT, PX_SIZE_CONTENT);
        px_obj_set_style_bg_color(card, px_color_white(), 0);
        px_obj_set_style_bg_opa(card, 255, 0);
        px_obj_set_style_radius(card, 4, 0);
        px_obj_set_style_pad_all(card, 4, 0);
        PxObj* qr = px_qrcode_create(card);
        px_qrcode_set_size(qr, 60);
        px_qrcode_set_dark_color(qr, px_color_hex(0x102080));
        px_qrcode_set_light_color(qr, px_color_hex(0xfff0a0));
        ASSERT_EQ(px_qrcode_update(qr, "https://pendrix.example/u", 25), PxResultOk);
        ASSERT_EQ(px_qrcode_get_symbol(qr)->version, 2);

        PxObj* cut = px_qrcode_create(scr);
        px_obj_set_pos(cut, 76, 2);
        px_qrcode_set_size(cut, 21);
        ASSERT_EQ(px_qrcode_update(cut, "https://pendrix.example/u", 25), PxResultOk);

        PxObj* empty = px_qrcode_create(scr);
        px_obj_set_pos(empty, 104, 2);
        px_qrcode_set_size(empty, 30);
        refresh(d);
        EXPECT_EQ(px_obj_get_width(card), 68);

        // Crisp: every module is a uniform 2 x 2 block of the dark or the light colour.
        const PxQrSymbol* s = px_qrcode_get_symbol(qr);
        const int x0 = 2 + 4 + 5, y0 = 2 + 4 + 5;
        const int bpp = cf == PxColorFormatRgb888 ? 3 : 1;
        for (int my = 0; my < s->size; my++) {
            for (int mx = 0; mx < s->size; mx++) {
                const uint8_t* first = &d->buf[((size_t)(y0 + my * 2) * d->width + x0 + mx * 2) * bpp];
                uint32_t rgb = px_qr_module(s, mx, my) ? 0x102080 : 0xfff0a0;
                uint8_t want = bpp == 3 ? (uint8_t)rgb  // the blue byte comes first
                                        : (uint8_t)((77 * (rgb >> 16) + 150 * ((rgb >> 8) & 0xff) + 29 * (rgb & 0xff)) >> 8);
                ASSERT_EQ(first[0], want) << mx << "," << my;
                for (int dy = 0; dy < 2; dy++) {
                    for (int dx = 0; dx < 2; dx++) {
                        const uint8_t* p = &d->buf[((size_t)(y0 + my * 2 + dy) * d->width + x0 + mx * 2 + dx) * bpp];
                        ASSERT_EQ(memcmp(p, first, (size_t)bpp), 0) << mx << "," << my;
                    }
                }
            }
        }
        expect_picture(d, cf == PxColorFormatRgb888 ? "qrcode_rgb" : "qrcode_l8");
    }
}

}  // namespace

