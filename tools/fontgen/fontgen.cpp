/*
 * Turns glyphs from FreeType-readable bitmap fonts and from hand-drawn text files into the C++
 * source of a 1-bit font. Each glyph is a box of bool rows placed by ofs_x and ofs_y relative to
 * the pen and the base line. trim_glyph and drop_row reshape that box while keeping pixel
 * positions consistent with those offsets. The FreeType library and opened faces live in
 * function-local statics for the whole process, so each font file is opened once. emit_font packs
 * glyphs in the order of spec.code_points into a bitmap, glyph records numbered from 1 (0 is the
 * empty record), and character maps made of ranges plus at most one sparse list.
 */
#include "fontgen.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace fontgen {

namespace {

// Initialised on first use. If init fails, lib stays nullptr and the next call tries again.
FT_Library library() {
    static FT_Library lib = nullptr;
    if(lib == nullptr && FT_Init_FreeType(&lib) != 0) lib = nullptr;
    return lib;
}

// Only faces that open successfully are cached, keyed by path, so a failure repeats on every call.
// Cached faces are never freed. FT_Select_Size(face, 0) picks the first bitmap strike.
FT_Face open_face(const std::string& path, std::string* error) {
    static std::map<std::string, FT_Face> faces;
    auto it = faces.find(path);
    if(it != faces.end()) return it->second;
    FT_Library lib = library();
    FT_Face face = nullptr;
    if(lib == nullptr || FT_New_Face(lib, path.c_str(), 0, &face) != 0) {
        *error = "cannot read the font " + path;
        return nullptr;
    }
    if(face->num_fixed_sizes < 1 || FT_Select_Size(face, 0) != 0) {
        *error = path + " is not a bitmap font";
        FT_Done_Face(face);
        return nullptr;
    }
    if(FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
        *error = path + " has no Unicode character map";
        FT_Done_Face(face);
        return nullptr;
    }
    faces[path] = face;
    return face;
}

// At least four hex digits: 0x41 gives "U+0041", 0x1F600 gives "U+1F600".
std::string hex_cp(uint32_t cp) {
    char text[16];
    snprintf(text, sizeof text, "U+%04X", (unsigned)cp);
    return text;
}

} // namespace

bool load_source_glyph(const std::string& font_path, uint32_t code_point, Glyph* glyph, std::string* error) {
    FT_Face face = open_face(font_path, error);
    if(face == nullptr) return false;
    FT_UInt index = FT_Get_Char_Index(face, code_point);
    // Index 0 means the font lacks the character. *error is left untouched, which lets the caller
    // tell "not in this font" from a real failure.
    if(index == 0) return false;
    if(FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_MONOCHROME | FT_LOAD_TARGET_MONO) != 0) {
        *error = "cannot render " + hex_cp(code_point) + " of " + font_path;
        return false;
    }
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    Glyph g;
    // The advance is in 26.6 fixed point, and shifting by 6 drops the fraction to whole pixels.
    g.adv_w = (int)(slot->advance.x >> 6);
    g.box_w = (int)bm.width;
    g.box_h = (int)bm.rows;
    g.ofs_x = slot->bitmap_left;
    // bitmap_top is the top row's height above the base line, so the bottom is that minus the row
    // count. A top of 7 with 9 rows gives ofs_y -2.
    g.ofs_y = slot->bitmap_top - (int)bm.rows;
    for(int y = 0; y < g.box_h; y++) {
        std::vector<bool> row((size_t)g.box_w);
        const unsigned char* src = bm.buffer + (ptrdiff_t)y * bm.pitch;
        // Monochrome rows are packed most significant bit first: x = 10 reads byte 1 at shift 7 -
        // 2 = 5.
        for(int x = 0; x < g.box_w; x++) row[(size_t)x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
        g.rows.push_back(row);
    }
    *glyph = g;
    return true;
}

// A line-by-line state machine in which current points at the glyph being filled. std::map keeps
// element addresses stable on insertion, so current stays valid as later code points are added. A
// blank or "//" line ends the glyph, so a pixel row after it is an error. A header with no rows
// leaves a 0 × 0 box.
bool read_glyph_file(const std::string& path, std::map<uint32_t, Glyph>* glyphs, std::string* error) {
    std::ifstream in(path);
    if(!in) {
        *error = "cannot read the glyph file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    Glyph* current = nullptr;
    while(std::getline(in, line)) {
        number++;
        // Strips the CR of CRLF line endings before any parsing.
        if(!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if(line.empty() || line.rfind("//", 0) == 0) {
            current = nullptr;
            continue;
        }
        if(line.rfind("U+", 0) == 0) {
            unsigned cp = 0;
            int adv = 0, ox = 0, oy = 0;
            // %x reads the code point as hex. Text after the ofs_y value is ignored.
            if(sscanf(line.c_str(), "U+%x adv=%d ofs_x=%d ofs_y=%d", &cp, &adv, &ox, &oy) != 4) {
                *error = where + "expected \"U+XXXX adv=N ofs_x=N ofs_y=N\"";
                return false;
            }
            // Checked before operator[] below, which would otherwise silently reuse the existing
            // entry.
            if(glyphs->count(cp)) {
                *error = where + hex_cp(cp) + " is drawn twice";
                return false;
            }
            Glyph& g = (*glyphs)[cp];
            g.adv_w = adv;
            g.ofs_x = ox;
            g.ofs_y = oy;
            current = &g;
            continue;
        }
        if(current == nullptr) {
            *error = where + "pixel row outside a glyph";
            return false;
        }
        std::vector<bool> row;
        for(char c : line) {
            if(c != '#' && c != '.') {
                *error = where + "pixel rows hold only '#' and '.'";
                return false;
            }
            row.push_back(c == '#');
        }
        // Every row must match the first row's width, so box_w stays the same for the whole glyph.
        if(!current->rows.empty() && row.size() != current->rows[0].size()) {
            *error = where + "rows of one glyph must have the same width";
            return false;
        }
        current->rows.push_back(row);
        current->box_w = (int)row.size();
        current->box_h = (int)current->rows.size();
    }
    return true;
}

// Bottom rows go first because ofs_y is the box's bottom, so each removed bottom row raises it by
// one. Removing top rows leaves it as is. Columns are trimmed only after at least one inked row is
// known, so the column loops always stop. Removing left columns moves ofs_x right. Example: a 5 ×
// 7 box with a blank last row and blank first column becomes 4 × 6 with ofs_x and ofs_y each one
// higher.
void trim_glyph(Glyph* g) {
    auto row_ink = [&](int y) { return std::find(g->rows[(size_t)y].begin(), g->rows[(size_t)y].end(), true) != g->rows[(size_t)y].end(); };
    auto col_ink = [&](int x) {
        for(int y = 0; y < g->box_h; y++)
            if(g->rows[(size_t)y][(size_t)x]) return true;
        return false;
    };
    while(g->box_h > 0 && !row_ink(g->box_h - 1)) { // bottom rows: the box starts higher
        g->rows.pop_back();
        g->box_h--;
        g->ofs_y++;
    }
    while(g->box_h > 0 && !row_ink(0)) {
        g->rows.erase(g->rows.begin());
        g->box_h--;
    }
    if(g->box_h == 0) {
        g->rows.clear();
        g->box_w = 0;
        g->ofs_y = 0;
        return;
    }
    while(!col_ink(0)) {
        for(auto& r : g->rows) r.erase(r.begin());
        g->box_w--;
        g->ofs_x++;
    }
    while(!col_ink(g->box_w - 1)) {
        for(auto& r : g->rows) r.pop_back();
        g->box_w--;
    }
}

// Example: box_h 7, ofs_y -2, row_above_base 0 gives index 6 - 2 = 4, the third row up from the
// box bottom. Erasing a row inside the box keeps ofs_y, so the rows above it move down one pixel.
void drop_row(Glyph* g, int row_above_base) {
    // Row index from the top of the box of the pixel row `row_above_base`.
    const int index = g->box_h - 1 - (row_above_base - g->ofs_y);
    if(index < 0 || index >= g->box_h) {
        if(index < 0) return; // the glyph is lower than that row: unchanged
        g->ofs_y--;           // the glyph lies wholly above it: it moves down
        return;
    }
    g->rows.erase(g->rows.begin() + index);
    g->box_h--;
    // A glyph left with no rows gets the same empty box as trim_glyph produces.
    if(g->box_h == 0) {
        g->box_w = 0;
        g->ofs_y = 0;
    }
}

// Prints the same header and '#'/'.' format that read_glyph_file parses, so dumped glyphs can be
// pasted into a glyph file.
std::string describe_glyph(uint32_t cp, const Glyph& g) {
    std::ostringstream out;
    out << hex_cp(cp) << " adv=" << g.adv_w << " ofs_x=" << g.ofs_x << " ofs_y=" << g.ofs_y << "\n";
    for(const auto& row : g.rows) {
        for(bool b : row) out << (b ? '#' : '.');
        out << "\n";
    }
    return out.str();
}

// strtoul with base 0 reads "0x20" as hex, "32" as decimal and "040" as octal. Each item is one
// value or a "first-last" range. Results are appended to *out, sorted and de-duplicated. An empty
// result returns false with *error untouched, and the caller reports that itself.
bool parse_char_set(const std::string& text, std::vector<uint32_t>* out, std::string* error) {
    std::stringstream ss(text);
    std::string item;
    while(std::getline(ss, item, ',')) {
        unsigned long first = 0, last = 0;
        char* end = nullptr;
        first = strtoul(item.c_str(), &end, 0);
        if(end == item.c_str()) {
            *error = "bad character set item \"" + item + "\"";
            return false;
        }
        last = first;
        if(*end == '-') {
            const char* second = end + 1;
            last = strtoul(second, &end, 0);
            if(end == second) {
                *error = "bad character range \"" + item + "\"";
                return false;
            }
        }
        // Since last is at least first, the 0x10FFFF limit also bounds first.
        if(*end != '\0' || last < first || last > 0x10FFFF) {
            *error = "bad character set item \"" + item + "\"";
            return false;
        }
        for(unsigned long cp = first; cp <= last; cp++) out->push_back((uint32_t)cp);
    }
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return !out->empty();
}

// Every code point in spec.code_points must be present in glyphs, because at() throws otherwise.
// Glyph i of the list gets id i + 1, because record 0 is the empty glyph.
std::string emit_font(const FontSpec& spec, const std::map<uint32_t, Glyph>& glyphs, const std::string& header) {
    std::ostringstream out;
    out << header;
    out << "#include \"fonts/fonts.h\"\n\nnamespace {\n\n";
    // Bitmaps: each glyph's rows packed most significant bit first, padded to a byte.
    std::vector<uint32_t> offsets;
    uint32_t offset = 0;
    out << "const uint8_t glyph_bitmap[] = {\n";
    for(uint32_t cp : spec.code_points) {
        const Glyph& g = glyphs.at(cp);
        // An empty glyph still records the current offset but adds no bytes, so it shares its
        // offset with the next glyph.
        offsets.push_back(offset);
        // Example: box_w 10 gives 2 bytes per row, and pixel 9 lands in byte 1 at mask 0x80 >> 1 =
        // 0x40.
        const int row_bytes = (g.box_w + 7) / 8;
        if(g.box_h == 0) continue;
        out << "    // " << hex_cp(cp) << "\n";
        for(const auto& row : g.rows) {
            out << "    ";
            for(int b = 0; b < row_bytes; b++) {
                unsigned v = 0;
                for(int bit = 0; bit < 8; bit++) {
                    const int x = b * 8 + bit;
                    if(x < g.box_w && row[(size_t)x]) v |= 0x80u >> bit;
                }
                char hex[8];
                snprintf(hex, sizeof hex, "0x%02x,", v);
                out << hex;
            }
            out << " // ";
            for(bool px : row) out << (px ? '#' : '.');
            out << "\n";
            offset += (uint32_t)row_bytes;
        }
    }
    // A placeholder byte keeps the array from being empty, since C++ forbids zero-length arrays.
    if(offset == 0) out << "    0,\n";
    out << "};\n\n";
    out << "const PxGlyph glyph_dsc[] = {\n    {0, 0, 0, 0, 0, 0}, // no glyph\n";
    for(size_t i = 0; i < spec.code_points.size(); i++) {
        const Glyph& g = glyphs.at(spec.code_points[i]);
        out << "    {" << offsets[i] << ", " << g.adv_w << ", " << g.box_w << ", " << g.box_h << ", " << g.ofs_x
            << ", " << g.ofs_y << "}, // " << hex_cp(spec.code_points[i]) << "\n";
    }
    out << "};\n\n";
    // Character maps: runs of consecutive code points become ranges; the rest goes
    // into one sparse list relative to its first code point.
    struct Range {
        uint32_t start, length, glyph;
    };
    std::vector<Range> ranges;
    std::vector<uint32_t> sparse;
    uint32_t sparse_glyph = 0;
    size_t i = 0;
    const auto& cps = spec.code_points;
    std::vector<std::pair<size_t, size_t>> runs;
    // Splits the sorted code points into maximal runs of consecutive values, each stored as a
    // half-open index pair [first, second).
    while(i < cps.size()) {
        size_t j = i + 1;
        while(j < cps.size() && cps[j] == cps[j - 1] + 1) j++;
        runs.push_back({i, j});
        i = j;
    }
    // Short runs that follow the first short run go to the sparse list, which needs
    // consecutive glyph ids: only a tail of short runs can be sparse.
    size_t tail = runs.size();
    while(tail > 0 && runs[tail - 1].second - runs[tail - 1].first < 4) tail--;
    // A single trailing short run stays a plain range, so a sparse list is made only from two or
    // more trailing short runs. Example: 0x20–0x7E, 0x25B6, 0x25C0 gives one range of 95 with
    // glyph id 1, and a sparse list {0x0, 0xa} starting at glyph 96.
    if(runs.size() - tail < 2) tail = runs.size();
    for(size_t r = 0; r < tail; r++)
        ranges.push_back({cps[runs[r].first], (uint32_t)(runs[r].second - runs[r].first), (uint32_t)runs[r].first + 1});
    if(tail < runs.size()) {
        sparse_glyph = (uint32_t)runs[tail].first + 1;
        for(size_t k = runs[tail].first; k < cps.size(); k++) sparse.push_back(cps[k] - cps[runs[tail].first]);
        out << "const uint16_t unicode_list[] = {";
        for(size_t k = 0; k < sparse.size(); k++) out << (k ? ", " : "") << "0x" << std::hex << sparse[k] << std::dec;
        out << "};\n\n";
    }
    out << "const PxFontCmap cmaps[] = {\n";
    for(const Range& r : ranges)
        out << "    {0x" << std::hex << r.start << std::dec << ", " << r.length << ", " << r.glyph
            << ", 0, nullptr, PxFontCmapRange},\n";
    if(!sparse.empty())
        out << "    {0x" << std::hex << cps[runs[tail].first] << std::dec << ", " << (sparse.back() + 1) << ", "
            << sparse_glyph << ", " << sparse.size() << ", unicode_list, PxFontCmapSparse},\n";
    out << "};\n\n} // namespace\n\n";
    out << "extern const PxFont " << spec.name << " = {\n";
    out << "    " << spec.line_height << ", // line height\n";
    out << "    " << spec.base_line << ", // base line\n";
    // The glyph count includes the empty record 0. The cmap count includes the sparse entry when
    // there is one.
    out << "    glyph_dsc,\n    " << spec.code_points.size() + 1 << ",\n    glyph_bitmap,\n    cmaps,\n    "
        << ranges.size() + (sparse.empty() ? 0 : 1) << ",\n};\n";
    return out.str();
}

} // namespace fontgen
