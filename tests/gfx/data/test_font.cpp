// The glyphs are drawn below as rows of '#' (ink) and '.' (paper); the font record is
// packed from them once, in the library's format.
#include "test_font.h"

#include <string.h>

#include <vector>

namespace {

struct Art {
    uint32_t code_point;
    const char* rows[5];
};

// Ordered by code point; the first block is one range map, the triangles a sparse map.
const Art kArt[] = {
    {' ', {"", "", "", "", ""}},
    {'!', {"#", "#", "#", ".", "#"}},
    {'%', {"#.#", "..#", ".#.", "#..", "#.#"}},
    {'(', {".#", "#.", "#.", "#.", ".#"}},
    {')', {"#.", ".#", ".#", ".#", "#."}},
    {'-', {"...", "...", "###", "...", "..."}},
    {'.', {".", ".", ".", ".", "#"}},
    {'0', {"###", "#.#", "#.#", "#.#", "###"}},
    {'1', {".#.", "##.", ".#.", ".#.", "###"}},
    {'2', {"##.", "..#", ".#.", "#..", "###"}},
    {'3', {"##.", "..#", ".#.", "..#", "##."}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}},
    {'5', {"###", "#..", "##.", "..#", "##."}},
    {'6', {".##", "#..", "###", "#.#", "###"}},
    {'7', {"###", "..#", ".#.", ".#.", ".#."}},
    {'8', {"###", "#.#", "###", "#.#", "###"}},
    {'9', {"###", "#.#", "###", "..#", "##."}},
    {':', {".", "#", ".", "#", "."}},
    {'A', {".#.", "#.#", "###", "#.#", "#.#"}},
    {'B', {"##.", "#.#", "##.", "#.#", "##."}},
    {'C', {".##", "#..", "#..", "#..", ".##"}},
    {'D', {"##.", "#.#", "#.#", "#.#", "##."}},
    {'E', {"###", "#..", "##.", "#..", "###"}},
    {'F', {"###", "#..", "##.", "#..", "#.."}},
    {'G', {".##", "#..", "#.#", "#.#", ".##"}},
    {'H', {"#.#", "#.#", "###", "#.#", "#.#"}},
    {'I', {"###", ".#.", ".#.", ".#.", "###"}},
    {'J', {"..#", "..#", "..#", "#.#", ".#."}},
    {'K', {"#.#", "#.#", "##.", "#.#", "#.#"}},
    {'L', {"#..", "#..", "#..", "#..", "###"}},
    {'M', {"#...#", "##.##", "#.#.#", "#...#", "#...#"}},
    {'N', {"#..#", "##.#", "#.##", "#..#", "#..#"}},
    {'O', {".#.", "#.#", "#.#", "#.#", ".#."}},
    {'P', {"##.", "#.#", "##.", "#..", "#.."}},
    {'Q', {".#.", "#.#", "#.#", "##.", ".##"}},
    {'R', {"##.", "#.#", "##.", "#.#", "#.#"}},
    {'S', {".##", "#..", ".#.", "..#", "##."}},
    {'T', {"###", ".#.", ".#.", ".#.", ".#."}},
    {'U', {"#.#", "#.#", "#.#", "#.#", "###"}},
    {'V', {"#.#", "#.#", "#.#", "#.#", ".#."}},
    {'W', {"#...#", "#...#", "#.#.#", "##.##", "#...#"}},
    {'X', {"#.#", "#.#", ".#.", "#.#", "#.#"}},
    {'Y', {"#.#", "#.#", ".#.", ".#.", ".#."}},
    {'Z', {"###", "..#", ".#.", "#..", "###"}},
    {0x25b6, {"#..", "##.", "###", "##.", "#.."}},
    {0x25c3, {"..#", ".##", "###", ".##", "..#"}},
};

struct Built {
    std::vector<PxGlyph> glyphs;
    std::vector<uint8_t> bitmap;
    std::vector<uint16_t> sparse;
    std::vector<uint16_t> sparse_ids;  // glyph ids of the sparse ASCII signs
    PxFontCmap cmaps[3];
    PxFont font;
};

Built* build() {
    static Built b;
    b.glyphs.push_back(PxGlyph{});  // glyph 0: none
    for (const Art& art : kArt) {
        PxGlyph g{};
        g.bitmap_index = (uint32_t)b.bitmap.size();
        uint8_t w = (uint8_t)strlen(art.rows[0]);
        g.box_w = w;
        g.box_h = w > 0 ? 5 : 0;
        g.adv_w = (uint8_t)(w > 0 ? w + 1 : 3);
        for (int r = 0; r < g.box_h; r++) {
            uint8_t byte = 0;
            for (int c = 0; c < w; c++) {
                if (art.rows[r][c] == '#') byte |= (uint8_t)(0x80 >> c);
            }
            b.bitmap.push_back(byte);
        }
        b.glyphs.push_back(g);
    }
    // Digits and the colon are one range map; the other ASCII signs a sparse map
    // (offsets from ' '), the triangles a second sparse map.
    uint16_t digit_glyph = 0;
    uint16_t id = 1;
    for (const Art& art : kArt) {
        if (art.code_point == '0') digit_glyph = id;
        if (art.code_point < 0x80 && (art.code_point < '0' || art.code_point > ':')) {
            b.sparse.push_back((uint16_t)(art.code_point - ' '));
            b.sparse_ids.push_back(id);
        }
        id++;
    }
    // A sparse map gives consecutive glyph ids, so the sparse ASCII glyphs are listed
    // again after the others with a copy of their records.
    uint16_t sparse_start = (uint16_t)b.glyphs.size();
    for (uint16_t gid : b.sparse_ids) b.glyphs.push_back(b.glyphs[gid]);
    b.cmaps[0] = PxFontCmap{'0', ':' - '0' + 1, digit_glyph, 0, nullptr, PxFontCmapRange};
    b.cmaps[1] = PxFontCmap{' ', 'Z' - ' ' + 1, sparse_start, (uint16_t)b.sparse.size(), b.sparse.data(),
                            PxFontCmapSparse};
    static const uint16_t triangles[] = {0, 0x25c3 - 0x25b6};
    b.cmaps[2] = PxFontCmap{0x25b6, 0x25c3 - 0x25b6 + 1, (uint16_t)(b.glyphs.size() - 2 - b.sparse_ids.size()), 2,
                            triangles, PxFontCmapSparse};
    b.font = PxFont{7, 1, b.glyphs.data(), (uint32_t)b.glyphs.size(), b.bitmap.data(), b.cmaps, 3};
    return &b;
}

}  // namespace

const PxFont* test_font() {
    static Built* built = build();
    return &built->font;
}
