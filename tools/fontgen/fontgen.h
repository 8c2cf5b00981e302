// fontgen: bitmap fonts for the graphics library from X11 bitmap fonts (PCF/BDF,
// read through FreeType) and hand-drawn glyph files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fontgen {

// One glyph: rows top to bottom, each box_w pixels (true = ink).
struct Glyph {
    int adv_w = 0;
    int box_w = 0;
    int box_h = 0;
    int ofs_x = 0; // box left from the pen position
    int ofs_y = 0; // box bottom above the base line (negative below it)
    std::vector<std::vector<bool>> rows;
};

// Loads the glyph of `code_point` from a bitmap font file; false if it has none.
bool load_source_glyph(const std::string& font_path, uint32_t code_point, Glyph* glyph, std::string* error);

// A glyph file: blocks of
//   U+25B6 adv=6 ofs_x=0 ofs_y=0
//   #....
//   ##...
// ('#' ink, '.' blank, rows top to bottom), blank lines and '//' lines between them.
bool read_glyph_file(const std::string& path, std::map<uint32_t, Glyph>* glyphs, std::string* error);

// Trims blank rows and columns from the box (keeping the advance and the pixels'
// positions); a glyph with no ink becomes an empty box.
void trim_glyph(Glyph* glyph);

// Removes the pixel row `row_above_base` counted from the base line upwards (0 is
// the row just above the base line) from the glyph, moving the rows above it down
// by one. Used to make a font one pixel shorter.
void drop_row(Glyph* glyph, int row_above_base);

// "U+0041 'A'" and the glyph as '#'/'.' rows, for the --dump listing.
std::string describe_glyph(uint32_t code_point, const Glyph& glyph);

struct FontSpec {
    std::string name;
    int line_height = 0;
    int base_line = 0;
    std::vector<uint32_t> code_points; // sorted, unique
};

// Writes the C++ source of the font: the glyph bitmaps, glyph records, character
// maps and the PxFont `spec.name`. `header` goes at the top as a comment.
std::string emit_font(const FontSpec& spec, const std::map<uint32_t, Glyph>& glyphs, const std::string& header);

// Parses "0x20-0x7E,0x25B6" into sorted unique code points.
bool parse_char_set(const std::string& text, std::vector<uint32_t>* out, std::string* error);

} // namespace fontgen
