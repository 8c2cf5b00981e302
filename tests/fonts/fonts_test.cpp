// The five system fonts: exact line heights, base lines and character sets, glyph
// boxes inside their lines, and a picture of every character of each font.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string.h>

#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "gfx_fixture.h"
#include "png_io.h"

namespace {

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for(uint32_t c = first; c <= last; c++) v.push_back(c);
    return v;
}

std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FontCase {
    const char* name;
    const PxFont* font;
    uint16_t line_height;
    uint16_t base_line;
    std::vector<uint32_t> chars;
};

const std::vector<uint32_t> kTriangles = {0x25B6, 0x25B9, 0x25C3};

const std::vector<FontCase>& cases() {
    static const std::vector<FontCase> all = {
        {"lv_font_ark_regular_10", &lv_font_ark_regular_10, 10, 2, range(0x20, 0x7E) + kTriangles},
        {"lv_font_ark_regular_20", &lv_font_ark_regular_20, 20, 4, range(0x20, 0x7E) + kTriangles},
        {"lv_font_ark_numerals_regular_10", &lv_font_ark_numerals_regular_10, 7, 0,
         range('0', ':') + std::vector<uint32_t>{'h', 'm'}},
        {"lv_font_tiny5_8", &lv_font_tiny5_8, 7, 1, range(0x20, 0x7E) + std::vector<uint32_t>{0x221E} + kTriangles},
        {"lv_font_tiny_6", &lv_font_tiny_6, 5, 1, range(0x20, 0x7F)},
    };
    return all;
}

bool in_set(const FontCase& c, uint32_t cp) {
    for(uint32_t x : c.chars)
        if(x == cp) return true;
    return false;
}

TEST(Fonts, MetricsAndCharacterSetsAreExact) {
    for(const FontCase& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.font->line_height, c.line_height);
        EXPECT_EQ(c.font->base_line, c.base_line);
        EXPECT_EQ(c.font->glyph_count, c.chars.size() + 1);
        // Every character of the set has its own glyph, and nothing else has one.
        std::vector<bool> used(c.font->glyph_count, false);
        for(uint32_t cp = 0; cp < 0x30000; cp++) {
            uint32_t id = px_font_glyph_id(c.font, cp);
            if(!in_set(c, cp)) {
                EXPECT_EQ(id, 0u) << "unexpected glyph for U+" << std::hex << cp;
                continue;
            }
            ASSERT_GT(id, 0u) << "no glyph for U+" << std::hex << cp;
            ASSERT_LT(id, c.font->glyph_count);
            EXPECT_FALSE(used[id]) << "glyph shared by U+" << std::hex << cp;
            used[id] = true;
        }
    }
}

TEST(Fonts, GlyphsLieInsideTheirLineAndAdvance) {
    for(const FontCase& c : cases()) {
        SCOPED_TRACE(c.name);
        const int ascent = c.line_height - c.base_line;
        for(uint32_t cp : c.chars) {
            const PxGlyph& g = c.font->glyphs[px_font_glyph_id(c.font, cp)];
            SCOPED_TRACE(testing::Message() << "U+" << std::hex << cp);
            EXPECT_GT(g.adv_w, 0);
            if(cp == ' ') {
                EXPECT_EQ(g.box_w * g.box_h, 0) << "a space has no ink";
                continue;
            }
            EXPECT_GT(g.box_w, 0) << "a visible character without ink";
            EXPECT_GT(g.box_h, 0);
            EXPECT_GE(g.ofs_y, -c.base_line) << "below the line";
            EXPECT_LE(g.ofs_y + g.box_h, ascent) << "above the line";
            EXPECT_GE(g.ofs_x, 0);
            EXPECT_LE(g.ofs_x + g.box_w, g.adv_w) << "wider than its advance";
        }
        // The digits of each font share one advance, so that numbers do not jitter.
        const PxGlyph& zero = c.font->glyphs[px_font_glyph_id(c.font, '0')];
        for(uint32_t d = '1'; d <= '9'; d++) EXPECT_EQ(c.font->glyphs[px_font_glyph_id(c.font, d)].adv_w, zero.adv_w);
    }
}

// The front display is 72 columns wide. Each text of the updater's front screens
// fits in the room its screen leaves: "Installing" with the widest percentage beside
// it (at least two columns apart), and after the 8-pixel icon and the 2-pixel gap
// "Restarting device..." and "Update failed". The ink counts, not the blank column
// after the last glyph.
TEST(Fonts, TheUpdaterFrontTextsFitTheMatrix) {
    auto ink_width = [](const char* text) {
        const PxFont* f = &lv_font_tiny5_8;
        const uint32_t n = (uint32_t)strlen(text);
        const PxGlyph& last = f->glyphs[px_font_glyph_id(f, (uint8_t)text[n - 1])];
        return px_text_width(f, text, n, 0) - last.adv_w + last.ofs_x + last.box_w;
    };
    EXPECT_LE(ink_width("Installing") + 2 + ink_width("100%"), 72);
    EXPECT_LE(ink_width("Restarting device..."), 72 - 10);
    EXPECT_LE(ink_width("Update failed"), 72 - 10);
}

class FontPictures : public GfxTest {};

// Every character of a font, 16 to a line, white on lines of alternating grey so that
// the line boxes show; compared with data/<font>.png.
TEST_F(FontPictures, WholeCharacterSets) {
    for(const FontCase& c : cases()) {
        SCOPED_TRACE(c.name);
        int max_adv = 0;
        for(uint32_t cp : c.chars) max_adv = std::max<int>(max_adv, c.font->glyphs[px_font_glyph_id(c.font, cp)].adv_w);
        const int per_line = 16;
        const int lines = (int)(c.chars.size() + per_line - 1) / per_line;
        const int width = per_line * max_adv + 2;
        const int height = lines * c.line_height;
        TestDisplay* d = add_display(width, height, PxColorFormatL8);
        PxObj* scr = px_display_get_screen_active(d->display);
        for(int line = 0; line < lines; line++) {
            PxObj* band = px_obj_create(scr);
            px_obj_set_pos(band, 0, line * c.line_height);
            px_obj_set_size(band, width, c.line_height);
            px_obj_set_style_bg_color(band, px_color_hex(line % 2 ? 0x202020 : 0x505050), 0);
            px_obj_set_style_bg_opa(band, 255, 0);
            // One label per character, at a fixed pitch, so every glyph sits in its cell.
            for(int i = 0; i < per_line && line * per_line + i < (int)c.chars.size(); i++) {
                uint32_t cp = c.chars[(size_t)(line * per_line + i)];
                char text[5] = {};
                if(cp < 0x80) {
                    text[0] = (char)cp;
                } else if(cp < 0x800) {
                    text[0] = (char)(0xC0 | (cp >> 6));
                    text[1] = (char)(0x80 | (cp & 0x3F));
                } else {
                    text[0] = (char)(0xE0 | (cp >> 12));
                    text[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
                    text[2] = (char)(0x80 | (cp & 0x3F));
                }
                PxObj* label = px_label_create(band);
                px_obj_set_pos(label, 1 + i * max_adv, 0);
                px_label_set_text(label, text);
                px_obj_set_style_text_font(label, c.font, 0);
                px_obj_set_style_text_color(label, px_color_white(), 0);
            }
        }
        refresh(d);

        Picture actual = picture_from_buffer(d->buf.data(), width, height, false);
        const std::string ref = std::string(FONTS_TEST_DATA_DIR) + "/" + c.name + ".png";
        const char* update = getenv("PIXA_UPDATE_REFERENCES");
        if(update != nullptr && update[0] == '1') {
            ASSERT_TRUE(png_write(ref, actual)) << ref;
            continue;
        }
        Picture expected;
        ASSERT_TRUE(png_read(ref, &expected)) << "no reference picture " << ref;
        Picture diff;
        int differing = picture_compare(expected, actual, &diff);
        if(differing != 0) {
            mkdir("fonts_out", 0777);
            const std::string base = std::string("fonts_out/") + c.name;
            png_write(base + ".actual.png", actual);
            png_write(base + ".diff.png", diff);
            ADD_FAILURE() << differing << " pixels differ from " << ref << "; see " << base << ".actual.png";
        }
    }
}

} // namespace
