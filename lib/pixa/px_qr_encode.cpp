// QR code encoder: byte mode, versions 1 to 40, the four error correction levels,
// the mask chosen by the penalty rules. Integer arithmetic only; working memory
// comes from the library's allocation hooks and is returned before the call ends.
#include "px_internal.h"

#include <string.h>

namespace {

// Error correction codewords per block, by level (low, medium, quartile, high) and
// version (index 0 is version 1).
const uint8_t kEccPerBlock[4][40] = {
    {7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};

// Error correction blocks, by level and version.
const uint8_t kBlocks[4][40] = {
    {1, 1, 1, 1, 1, 2, 2, 2, 2, 4,  4,  4,  4,  4,  6,  6,  6,  6,  7,  8,
     8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
};

// The two format bits of each level, as the format information carries them.
const uint8_t kLevelBits[4] = {1, 0, 3, 2};

// The symbol under construction: modules and which of them are function patterns,
// one byte each (bit 0 dark, bit 1 function).
struct Grid {
    int size;
    uint8_t* cells;
};

constexpr uint8_t kDark = 1;
constexpr uint8_t kFunction = 2;

inline uint8_t& cell(Grid* g, int x, int y) { return g->cells[y * g->size + x]; }
inline bool dark(const Grid* g, int x, int y) { return (g->cells[y * g->size + x] & kDark) != 0; }

void set_function(Grid* g, int x, int y, bool is_dark) {
    cell(g, x, y) = (uint8_t)(kFunction | (is_dark ? kDark : 0));
}

// Data modules of a version: everything but the function patterns and the format
// and version information.
uint32_t raw_data_modules(int version) {
    uint32_t v = (uint32_t)version;
    uint32_t modules = (16 * v + 128) * v + 64;
    if (version >= 2) {
        uint32_t align = v / 7 + 2;
        modules -= (25 * align - 10) * align - 55;
        if (version >= 7) modules -= 36;
    }
    return modules;
}

uint32_t data_codewords(int version, PxQrEcc ecc) {
    return raw_data_modules(version) / 8 - (uint32_t)kEccPerBlock[ecc][version - 1] * kBlocks[ecc][version - 1];
}

// Centre coordinates of the alignment patterns along one axis.
int alignment_positions(int version, int out[7]) {
    if (version == 1) return 0;
    int count = version / 7 + 2;
    int step = version == 32 ? 26 : (version * 4 + count * 2 + 1) / (count * 2 - 2) * 2;
    out[0] = 6;
    for (int i = count - 1, pos = version * 4 + 10; i >= 1; i--, pos -= step) out[i] = pos;
    return count;
}

void draw_finder(Grid* g, int cx, int cy) {
    for (int dy = -4; dy <= 4; dy++) {
        for (int dx = -4; dx <= 4; dx++) {
            int x = cx + dx, y = cy + dy;
            if (x < 0 || y < 0 || x >= g->size || y >= g->size) continue;
            int d = dx < 0 ? -dx : dx;
            int e = dy < 0 ? -dy : dy;
            int ring = d > e ? d : e;  // 0..4 from the centre: dark, dark, light, dark, light
            set_function(g, x, y, ring != 2 && ring != 4);
        }
    }
}

void draw_alignment(Grid* g, int cx, int cy) {
    for (int dy = -2; dy <= 2; dy++) {
        for (int dx = -2; dx <= 2; dx++) {
            int d = dx < 0 ? -dx : dx;
            int e = dy < 0 ? -dy : dy;
            set_function(g, cx + dx, cy + dy, (d > e ? d : e) != 1);
        }
    }
}

// 15 bits: level and mask with their BCH code, masked with 101010000010010.
uint32_t format_bits(PxQrEcc ecc, int mask) {
    uint32_t data = ((uint32_t)kLevelBits[ecc] << 3) | (uint32_t)mask;
    uint32_t rem = data;
    for (int i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    return ((data << 10) | (rem & 0x3ff)) ^ 0x5412;
}

void draw_format(Grid* g, PxQrEcc ecc, int mask) {
    uint32_t bits = format_bits(ecc, mask);
    auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
    int n = g->size;
    // Around the top-left finder.
    for (int i = 0; i <= 5; i++) set_function(g, 8, i, bit(i));
    set_function(g, 8, 7, bit(6));
    set_function(g, 8, 8, bit(7));
    set_function(g, 7, 8, bit(8));
    for (int i = 9; i < 15; i++) set_function(g, 14 - i, 8, bit(i));
    // Beside the top-right and bottom-left finders.
    for (int i = 0; i < 8; i++) set_function(g, n - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; i++) set_function(g, 8, n - 15 + i, bit(i));
    set_function(g, 8, n - 8, true);  // the module that is always dark
}

void draw_version(Grid* g, int version) {
    if (version < 7) return;
    uint32_t rem = (uint32_t)version;
    for (int i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >> 11) * 0x1f25);
    uint32_t bits = ((uint32_t)version << 12) | (rem & 0xfff);
    for (int i = 0; i < 18; i++) {
        bool b = ((bits >> i) & 1) != 0;
        int a = g->size - 11 + i % 3;
        int c = i / 3;
        set_function(g, a, c, b);
        set_function(g, c, a, b);
    }
}

void draw_function_patterns(Grid* g, int version, PxQrEcc ecc) {
    int n = g->size;
    for (int i = 0; i < n; i++) {
        set_function(g, 6, i, i % 2 == 0);
        set_function(g, i, 6, i % 2 == 0);
    }
    draw_finder(g, 3, 3);
    draw_finder(g, n - 4, 3);
    draw_finder(g, 3, n - 4);
    int pos[7];
    int count = alignment_positions(version, pos);
    for (int i = 0; i < count; i++) {
        for (int j = 0; j < count; j++) {
            bool on_finder = (i == 0 && j == 0) || (i == 0 && j == count - 1) || (i == count - 1 && j == 0);
            if (!on_finder) draw_alignment(g, pos[i], pos[j]);
        }
    }
    draw_format(g, ecc, 0);  // reserves the format modules; drawn again with the mask
    draw_version(g, version);
}

// GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint32_t r = 0;
    for (int i = 7; i >= 0; i--) {
        r = (r << 1) ^ ((r >> 7) * 0x11d);
        r ^= ((uint32_t)(b >> i) & 1) * a;
    }
    return (uint8_t)r;
}

// Generator polynomial of `degree` (roots 1, 2, 4, ...), highest coefficient (1)
// left out, coefficients from the highest power down.
void rs_generator(int degree, uint8_t* gen) {
    memset(gen, 0, (size_t)degree);
    gen[degree - 1] = 1;
    uint8_t root = 1;
    for (int i = 0; i < degree; i++) {
        for (int j = 0; j < degree; j++) {
            gen[j] = gf_mul(gen[j], root);
            if (j + 1 < degree) gen[j] ^= gen[j + 1];
        }
        root = gf_mul(root, 0x02);
    }
}

void rs_remainder(const uint8_t* data, int length, const uint8_t* gen, int degree, uint8_t* out) {
    memset(out, 0, (size_t)degree);
    for (int i = 0; i < length; i++) {
        uint8_t factor = (uint8_t)(data[i] ^ out[0]);
        memmove(out, out + 1, (size_t)degree - 1);
        out[degree - 1] = 0;
        for (int j = 0; j < degree; j++) out[j] ^= gf_mul(gen[j], factor);
    }
}

struct BitWriter {
    uint8_t* buf;
    uint32_t bits;
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; i--) {
            if ((value >> i) & 1) buf[bits >> 3] |= (uint8_t)(0x80 >> (bits & 7));
            bits++;
        }
    }
};

// The data codewords: byte mode segment, terminator, padding.
void make_data(const uint8_t* data, uint32_t length, int version, uint32_t capacity, uint8_t* out) {
    memset(out, 0, capacity);
    BitWriter w{out, 0};
    w.put(0x4, 4);
    w.put(length, version <= 9 ? 8 : 16);
    for (uint32_t i = 0; i < length; i++) w.put(data[i], 8);
    uint32_t room = capacity * 8 - w.bits;
    w.put(0, room < 4 ? (int)room : 4);
    w.bits = (w.bits + 7) & ~7u;
    for (uint8_t pad = 0xec; w.bits < capacity * 8; pad ^= 0xec ^ 0x11) w.put(pad, 8);
}

// Splits the data into blocks, appends each block's error correction and
// interleaves them into `out` (raw_data_modules / 8 bytes). `work` holds the
// generator and one remainder.
void make_codewords(const uint8_t* data, int version, PxQrEcc ecc, uint8_t* out, uint8_t* work) {
    int blocks = kBlocks[ecc][version - 1];
    int ecc_len = kEccPerBlock[ecc][version - 1];
    int raw = (int)(raw_data_modules(version) / 8);
    int short_blocks = blocks - raw % blocks;
    int short_len = raw / blocks - ecc_len;  // data bytes of a short block; long ones have one more
    uint8_t* gen = work;
    uint8_t* rem = work + ecc_len;
    rs_generator(ecc_len, gen);
    const uint8_t* block = data;
    for (int b = 0; b < blocks; b++) {
        int len = short_len + (b < short_blocks ? 0 : 1);
        for (int i = 0; i < len; i++) {
            // Byte i of block b: i whole rounds of every block before it, then b.
            int at = i < short_len ? i * blocks + b : short_len * blocks + (b - short_blocks);
            out[at] = block[i];
        }
        rs_remainder(block, len, gen, ecc_len, rem);
        int data_total = raw - ecc_len * blocks;
        for (int i = 0; i < ecc_len; i++) out[data_total + i * blocks + b] = rem[i];
        block += len;
    }
}

// Places the codeword bits in the two-column zigzag from the bottom right corner,
// skipping the function patterns.
void place_codewords(Grid* g, const uint8_t* codewords, uint32_t count) {
    uint32_t bit = 0;
    int n = g->size;
    for (int right = n - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;  // the vertical timing pattern
        bool upward = ((right + 1) & 2) == 0;
        for (int step = 0; step < n; step++) {
            int y = upward ? n - 1 - step : step;
            for (int j = 0; j < 2; j++) {
                int x = right - j;
                if (cell(g, x, y) & kFunction) continue;
                bool b = false;
                if (bit < count * 8) b = ((codewords[bit >> 3] >> (7 - (bit & 7))) & 1) != 0;
                bit++;
                cell(g, x, y) = b ? kDark : 0;
            }
        }
    }
}

bool mask_bit(int mask, int x, int y) {
    switch (mask) {
        case 0: return (x + y) % 2 == 0;
        case 1: return y % 2 == 0;
        case 2: return x % 3 == 0;
        case 3: return (x + y) % 3 == 0;
        case 4: return (x / 3 + y / 2) % 2 == 0;
        case 5: return x * y % 2 + x * y % 3 == 0;
        case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
        default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
    }
}

void apply_mask(Grid* g, int mask) {
    for (int y = 0; y < g->size; y++) {
        for (int x = 0; x < g->size; x++) {
            if (!(cell(g, x, y) & kFunction) && mask_bit(mask, x, y)) cell(g, x, y) ^= kDark;
        }
    }
}

// Penalty of one line (a row or a column) for runs of one colour and for the
// finder-like pattern dark-light-dark-dark-dark-light-dark with four light modules
// on either side (outside the symbol counts as light).
uint32_t line_penalty(const Grid* g, int line, bool row) {
    int n = g->size;
    auto at = [&](int i) -> int {
        if (i < 0 || i >= n) return 0;
        return row ? dark(g, i, line) : dark(g, line, i);
    };
    uint32_t penalty = 0;
    int run = 1;
    for (int i = 1; i <= n; i++) {
        if (i < n && at(i) == at(i - 1)) {
            run++;
            continue;
        }
        if (run >= 5) penalty += 3 + (uint32_t)(run - 5);
        run = 1;
    }
    static const int pattern[7] = {1, 0, 1, 1, 1, 0, 1};
    for (int i = 0; i + 7 <= n; i++) {
        bool match = true;
        for (int k = 0; k < 7 && match; k++) match = at(i + k) == pattern[k];
        if (!match) continue;
        bool before = true, after = true;
        for (int k = 1; k <= 4; k++) {
            before = before && at(i - k) == 0;
            after = after && at(i + 6 + k) == 0;
        }
        if (before || after) penalty += 40;
    }
    return penalty;
}

uint32_t penalty(const Grid* g) {
    int n = g->size;
    uint32_t total = 0;
    for (int i = 0; i < n; i++) total += line_penalty(g, i, true) + line_penalty(g, i, false);
    uint32_t dark_count = 0;
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            bool d = dark(g, x, y);
            dark_count += d ? 1 : 0;
            if (x + 1 < n && y + 1 < n && d == dark(g, x + 1, y) && d == dark(g, x, y + 1) &&
                d == dark(g, x + 1, y + 1))
                total += 3;
        }
    }
    // 10 for every whole 5 % the dark share lies away from one half.
    uint32_t all = (uint32_t)(n * n);
    uint32_t twenty = dark_count * 20;
    uint32_t off = twenty > all * 10 ? twenty - all * 10 : all * 10 - twenty;
    total += 10 * (off / all);
    return total;
}

}  // namespace

uint32_t px_qr_capacity(int version, PxQrEcc ecc) {
    px_check(version >= PX_QR_VERSION_MIN && version <= PX_QR_VERSION_MAX && ecc <= PxQrEccHigh);
    uint32_t header_bits = 4 + (version <= 9 ? 8u : 16u);
    return (data_codewords(version, ecc) * 8 - header_bits) / 8;
}

bool px_qr_encode(const void* data, uint32_t length, PxQrEcc ecc, PxQrSymbol* out) {
    px_check(out != nullptr && (data != nullptr || length == 0) && ecc <= PxQrEccHigh);
    memset(out, 0, sizeof(*out));
    int version = PX_QR_VERSION_MIN;
    while (version <= PX_QR_VERSION_MAX && px_qr_capacity(version, ecc) < length) version++;
    if (version > PX_QR_VERSION_MAX) return false;

    const int n = version * 4 + 17;
    const uint32_t capacity = data_codewords(version, ecc);
    const uint32_t raw = raw_data_modules(version) / 8;
    uint8_t* data_cw = (uint8_t*)px_malloc(capacity);
    uint8_t* all_cw = (uint8_t*)px_malloc(raw);
    uint8_t* work = (uint8_t*)px_malloc(2u * kEccPerBlock[ecc][version - 1]);
    Grid grid{n, (uint8_t*)px_malloc((size_t)n * (size_t)n)};
    Grid best{n, (uint8_t*)px_malloc((size_t)n * (size_t)n)};

    make_data((const uint8_t*)data, length, version, capacity, data_cw);
    make_codewords(data_cw, version, ecc, all_cw, work);
    draw_function_patterns(&grid, version, ecc);
    place_codewords(&grid, all_cw, raw);

    uint32_t best_penalty = UINT32_MAX;
    int best_mask = 0;
    for (int mask = 0; mask < 8; mask++) {
        apply_mask(&grid, mask);
        draw_format(&grid, ecc, mask);
        uint32_t p = penalty(&grid);
        if (p < best_penalty) {
            best_penalty = p;
            best_mask = mask;
            memcpy(best.cells, grid.cells, (size_t)n * (size_t)n);
        }
        apply_mask(&grid, mask);  // the mask is its own inverse
    }

    // The result: one bit per module, rows from the top, most significant bit first.
    uint32_t row_bytes = ((uint32_t)n + 7) / 8;
    uint8_t* modules = (uint8_t*)px_malloc(row_bytes * (uint32_t)n);
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            if (dark(&best, x, y)) modules[(uint32_t)y * row_bytes + (uint32_t)x / 8] |= (uint8_t)(0x80 >> (x & 7));
        }
    }
    px_free(data_cw);
    px_free(all_cw);
    px_free(work);
    px_free(grid.cells);
    px_free(best.cells);

    out->version = (uint8_t)version;
    out->size = (uint8_t)n;
    out->ecc = ecc;
    out->mask = (uint8_t)best_mask;
    out->row_bytes = (uint8_t)row_bytes;
    out->modules = modules;
    return true;
}

void px_qr_symbol_free(PxQrSymbol* symbol) {
    px_check(symbol != nullptr);
    px_free(symbol->modules);
    memset(symbol, 0, sizeof(*symbol));
}

bool px_qr_module(const PxQrSymbol* symbol, int32_t x, int32_t y) {
    px_check(symbol != nullptr && symbol->modules != nullptr);
    if (x < 0 || y < 0 || x >= symbol->size || y >= symbol->size) return false;
    return ((symbol->modules[(uint32_t)y * symbol->row_bytes + (uint32_t)x / 8] >> (7 - (x & 7))) & 1) != 0;
}
