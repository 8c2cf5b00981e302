// PNG decoder for image files: every colour type and bit depth of a non-interlaced
// PNG, chunk CRCs checked, decoded row by row through zlib's inflate straight into
// the display's colour format (with an alpha plane when the file has transparency).
#include "px_internal.h"

#include <string.h>
#include <zlib.h>

namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

enum ColourType : uint8_t {
    Grey = 0,
    Rgb = 2,
    Palette = 3,
    GreyAlpha = 4,
    Rgba = 6,
};

// Holds the whole state of one decode, from the header fields through the row buffers to the
// output image and the inflate stream.
struct Png {
    PxFsFile* file;
    const char* error;
    // IHDR
    uint32_t width;
    uint32_t height;
    uint8_t depth;
    uint8_t colour;
    // PLTE and tRNS
    uint8_t palette[256][4];  // red, green, blue, alpha
    uint32_t palette_size;
    bool has_trns;
    // Keys are kept at the file's depth and compared with raw samples before scaling, so a 16-bit
    // key must match the full 16-bit value.
    uint16_t trns_key[3];  // grey, or red, green, blue, at the file's depth
    // Row decoding
    uint32_t channels;
    uint32_t bpp;        // bytes per complete pixel for the filters (at least 1)
    uint32_t row_bytes;  // bytes of one filtered row, without the filter byte
    uint8_t* prev;       // the previous unfiltered row (zero before the first)
    uint8_t* cur;        // filter byte, then the row
    uint32_t cur_fill;
    uint32_t rows_done;
    // Output
    PxColorFormat cf;
    bool alpha;
    uint8_t* out;
    uint32_t out_stride;
    z_stream z;
    bool z_ready;
    // 780 bytes: a full 256-entry PLTE body of 768 bytes fits, so the small chunks parsed here can
    // be read in one piece.
    uint8_t buf[3 * 256 + 12];  // a whole PLTE fits
};

uint32_t be32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Keeps only the first reason given and always returns false, so callers can write return
// fail(...).
bool fail(Png* png, const char* why) {
    if (png->error == nullptr) png->error = why;
    return false;
}

// A short read counts as a failure just like a read error.
bool read_exact(Png* png, void* buf, uint32_t count) {
    uint32_t got = 0;
    if (px_fs_read(png->file, buf, count, &got) != PxFsResultOk || got != count) return fail(png, "file ends early");
    return true;
}

// Routes zlib's allocations to px_malloc; the product is computed in size_t.
voidpf z_alloc(voidpf, uInt items, uInt size) { return px_malloc((size_t)items * size); }
void z_free(voidpf, voidpf block) { px_free(block); }

bool valid_depth(uint8_t colour, uint8_t depth) {
    switch (colour) {
        case Grey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case Palette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case Rgb:
        case GreyAlpha:
        case Rgba: return depth == 8 || depth == 16;
        default: return false;
    }
}

uint32_t channel_count(uint8_t colour) {
    switch (colour) {
        case Rgb: return 3;
        case GreyAlpha: return 2;
        case Rgba: return 4;
        default: return 1;
    }
}

bool parse_header(Png* png, const uint8_t* d, uint32_t length) {
    // A chunk too large for the buffer arrives with length 0 and is rejected here.
    if (length != 13) return fail(png, "bad IHDR");
    png->width = be32(d);
    png->height = be32(d + 4);
    png->depth = d[8];
    png->colour = d[9];
    if (png->width == 0 || png->height == 0) return fail(png, "empty image");
    if (png->width > PX_PNG_MAX_SIDE || png->height > PX_PNG_MAX_SIDE ||
        png->width * png->height > PX_PNG_MAX_PIXELS)
        return fail(png, "image too large");
    if (!valid_depth(png->colour, png->depth)) return fail(png, "bad colour type or bit depth");
    if (d[10] != 0 || d[11] != 0) return fail(png, "unknown compression or filter method");
    if (d[12] == 1) return fail(png, "interlaced PNG not supported");
    if (d[12] != 0) return fail(png, "unknown interlace method");
    png->channels = channel_count(png->colour);
    uint32_t bits = png->channels * png->depth;
    // Examples: 16-bit RGB has 48 bits, so bpp is 6; 1-bit grey has 1 bit, so bpp is 1. A 1-bit
    // row 10 pixels wide needs (10 + 7) / 8 = 2 bytes.
    png->bpp = bits < 8 ? 1 : bits / 8;
    png->row_bytes = (png->width * bits + 7) / 8;
    return true;
}

// Sample `index` of a row at the file's bit depth, scaled to 8 bits (16-bit samples
// keep their high byte; palette indices are returned unscaled).
uint32_t raw_sample(const Png* png, const uint8_t* row, uint32_t index) {
    // Returns the sample unscaled; scaling to 8 bits is to8's job. Sub-byte samples are packed
    // from the high bit: at depth 2, index 5 is bit 10, which is byte 1 shifted right by 4 and
    // masked with 3.
    switch (png->depth) {
        case 16: return ((uint32_t)row[index * 2] << 8) | row[index * 2 + 1];
        case 8: return row[index];
        default: {
            uint32_t bit = index * png->depth;
            uint32_t shift = 8 - png->depth - (bit & 7);
            return (row[bit >> 3] >> shift) & ((1u << png->depth) - 1);
        }
    }
}

// Repeats the bit pattern to fill a byte, so the top value maps to 255: 15 × 0x11 and 3 × 0x55 are
// both 255. A 1-bit sample maps to 0 or 255.
uint8_t to8(const Png* png, uint32_t v) {
    switch (png->depth) {
        case 16: return (uint8_t)(v >> 8);
        case 8: return (uint8_t)v;
        case 4: return (uint8_t)(v * 0x11);
        case 2: return (uint8_t)(v * 0x55);
        default: return v ? 0xff : 0;
    }
}

// Converts the unfiltered row `png->cur + 1` into output row `png->rows_done`.
bool emit_row(Png* png) {
    const uint8_t* row = png->cur + 1;
    uint8_t* out = png->out + png->rows_done * png->out_stride;
    // The alpha plane follows all the colour rows and holds one byte per pixel.
    uint8_t* alpha = png->alpha ? png->out + png->height * png->out_stride + png->rows_done * png->width : nullptr;
    for (uint32_t x = 0; x < png->width; x++) {
        PxColor c;
        uint8_t a = 255;
        uint32_t base = x * png->channels;
        switch (png->colour) {
            case Grey: {
                uint32_t v = raw_sample(png, row, base);
                uint8_t g = to8(png, v);
                c = PxColor{g, g, g};
                // The transparency key is compared with the raw sample, so it only matches when
                // the file's value is exactly equal.
                if (png->has_trns && v == png->trns_key[0]) a = 0;
                break;
            }
            case GreyAlpha: {
                uint8_t g = to8(png, raw_sample(png, row, base));
                c = PxColor{g, g, g};
                a = to8(png, raw_sample(png, row, base + 1));
                break;
            }
            case Rgb: {
                uint32_t r = raw_sample(png, row, base), g = raw_sample(png, row, base + 1),
                         b = raw_sample(png, row, base + 2);
                c = PxColor{to8(png, r), to8(png, g), to8(png, b)};
                if (png->has_trns && r == png->trns_key[0] && g == png->trns_key[1] && b == png->trns_key[2]) a = 0;
                break;
            }
            case Rgba:
                c = PxColor{to8(png, raw_sample(png, row, base)), to8(png, raw_sample(png, row, base + 1)),
                            to8(png, raw_sample(png, row, base + 2))};
                a = to8(png, raw_sample(png, row, base + 3));
                break;
            default: {  // palette
                uint32_t i = raw_sample(png, row, base);
                // Indexes past the end of the palette read from PLTE are rejected, not clamped.
                if (i >= png->palette_size) return fail(png, "palette index out of range");
                c = PxColor{png->palette[i][0], png->palette[i][1], png->palette[i][2]};
                a = png->palette[i][3];
                break;
            }
        }
        // L8 stores one luma byte per pixel; the other format stores three bytes in blue, green,
        // red order.
        if (png->cf == PxColorFormatL8) {
            out[x] = px_color_luma(c);
        } else {
            out[x * 3] = c.blue;
            out[x * 3 + 1] = c.green;
            out[x * 3 + 2] = c.red;
        }
        if (alpha != nullptr) alpha[x] = a;
    }
    return true;
}

// The PNG Paeth predictor: it picks whichever of left, up or up-left is closest to left + up -
// up-left. Ties go to left, then to up.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    int32_t p = (int32_t)a + b - c;
    int32_t pa = p > a ? p - a : a - p;
    int32_t pb = p > b ? p - b : b - p;
    int32_t pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Reverses the row's filter in place. It uses prev as the row above, and bytes that would lie left
// of the row start count as zero.
bool unfilter_row(Png* png) {
    uint8_t* row = png->cur + 1;
    const uint8_t* up = png->prev;
    uint32_t n = png->row_bytes, bpp = png->bpp;
    switch (png->cur[0]) {
        case 0: break;
        case 1:
            // Sub adds the byte one pixel to the left, so the first bpp bytes have nothing to add
            // and stay as they are.
            for (uint32_t i = bpp; i < n; i++) row[i] = (uint8_t)(row[i] + row[i - bpp]);
            break;
        case 2:
            for (uint32_t i = 0; i < n; i++) row[i] = (uint8_t)(row[i] + up[i]);
            break;
        case 3:
            for (uint32_t i = 0; i < n; i++) {
                uint32_t left = i >= bpp ? row[i - bpp] : 0;
                row[i] = (uint8_t)(row[i] + ((left + up[i]) >> 1));
            }
            break;
        case 4:
            for (uint32_t i = 0; i < n; i++) {
                uint8_t left = i >= bpp ? row[i - bpp] : 0;
                uint8_t up_left = i >= bpp ? up[i - bpp] : 0;
                row[i] = (uint8_t)(row[i] + paeth(left, up[i], up_left));
            }
            break;
        default: return fail(png, "bad filter type");
    }
    return true;
}

// Inflates the compressed bytes, unfiltering and converting each row as it completes.
// Once every row is there, the stream may only end (its check value follows).
bool feed(Png* png, const uint8_t* data, uint32_t length, bool* ended) {
    png->z.next_in = (Bytef*)data;
    png->z.avail_in = length;
    while (png->z.avail_in > 0 && !*ended) {
        bool all_rows = png->rows_done == png->height;
        uint8_t spare;
        // While rows remain, inflate is asked only for the rest of the current row (filter byte
        // included), so a row is handled the moment it is complete. After the last row it is asked
        // for one byte, just to find out whether any extra data follows.
        uint32_t want = all_rows ? 1 : png->row_bytes + 1 - png->cur_fill;
        png->z.next_out = all_rows ? &spare : png->cur + png->cur_fill;
        png->z.avail_out = want;
        int result = inflate(&png->z, Z_NO_FLUSH);
        // Z_BUF_ERROR only means inflate could make no progress with this input and is not treated
        // as damage.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return fail(png, "damaged image data");
        uint32_t produced = want - png->z.avail_out;
        if (all_rows) {
            if (produced != 0) return fail(png, "image data longer than the image");
        } else {
            png->cur_fill += produced;
            if (png->cur_fill == png->row_bytes + 1) {
                if (!unfilter_row(png) || !emit_row(png)) return false;
                // The unfiltered row is saved as the previous row for the next row's Up, Average
                // and Paeth filters.
                memcpy(png->prev, png->cur + 1, png->row_bytes);
                png->cur_fill = 0;
                png->rows_done++;
            }
        }
        if (result == Z_STREAM_END) *ended = true;
        else if (result == Z_BUF_ERROR) break;
    }
    return true;
}

// Runs at the first IDAT, so any PLTE and tRNS chunks have already been parsed. That is why a
// palette image must have its palette by now, and why a tRNS chunk alone can turn on the alpha
// plane.
bool start_output(Png* png) {
    if (png->colour == Palette && png->palette_size == 0) return fail(png, "palette missing");
    png->alpha = png->colour == GreyAlpha || png->colour == Rgba || png->has_trns;
    png->out_stride = px_image_natural_stride(png->cf, png->width);
    uint32_t size = png->out_stride * png->height + (png->alpha ? png->width * png->height : 0);
    png->out = (uint8_t*)px_malloc(size);
    png->prev = (uint8_t*)px_malloc(png->row_bytes);
    png->cur = (uint8_t*)px_malloc(png->row_bytes + 1);
    png->z.zalloc = z_alloc;
    png->z.zfree = z_free;
    // Window size from the stream's own header, so small images take a small window.
    if (inflateInit2(&png->z, 0) != Z_OK) return fail(png, "inflate cannot start");
    png->z_ready = true;
    return true;
}

bool decode(Png* png) {
    uint8_t sig[8];
    // The fixed 8-byte PNG signature must come first.
    if (!read_exact(png, sig, 8) || memcmp(sig, kSignature, 8) != 0) return fail(png, "not a PNG file");
    bool seen_header = false, in_data = false, data_done = false, ended = false;
    uint8_t* buf = png->buf;
    for (;;) {
        uint8_t head[8];
        if (!read_exact(png, head, 8)) return false;
        uint32_t length = be32(head);
        // Chunk lengths above 2^31 - 1 are rejected, as PNG requires.
        if (length > 0x7fffffffu) return fail(png, "bad chunk length");
        const uint8_t* type = head + 4;
        for (int i = 0; i < 4; i++) {
            // Setting bit 5 folds upper case to lower, so each type byte must be an ASCII letter.
            uint8_t t = (uint8_t)(type[i] | 0x20);
            if (t < 'a' || t > 'z') return fail(png, "bad chunk type");
        }
        bool is_data = memcmp(type, "IDAT", 4) == 0;
        if (!seen_header && memcmp(type, "IHDR", 4) != 0) return fail(png, "IHDR is not first");
        // The first non-IDAT chunk after image data closes the data; a later IDAT is an error.
        if (in_data && !is_data) data_done = true;
        if (is_data && data_done) return fail(png, "image data chunks not consecutive");
        if (is_data && !in_data) {
            if (!start_output(png)) return false;
            in_data = true;
        }
        uLong crc = crc32(0, type, 4);
        // Small chunks are read whole; image data streams through inflate (bytes after
        // the end of the stream are ignored); other chunks are only checked and skipped.
        bool whole = !is_data && length <= sizeof(png->buf);
        const uint8_t* body = whole ? buf : nullptr;
        uint32_t left = length;
        while (left > 0) {
            uint32_t n = whole ? left : (left < sizeof(png->buf) ? left : (uint32_t)sizeof(png->buf));
            if (!read_exact(png, buf, n)) return false;
            // The CRC covers every byte, including those that follow the end of the compressed
            // stream.
            crc = crc32(crc, buf, n);
            if (is_data && !ended && !feed(png, buf, n, &ended)) return false;
            left -= n;
        }
        uint8_t crc_bytes[4];
        if (!read_exact(png, crc_bytes, 4)) return false;
        if (be32(crc_bytes) != (uint32_t)crc) return fail(png, "chunk CRC mismatch");

        if (memcmp(type, "IHDR", 4) == 0) {
            if (seen_header) return fail(png, "second IHDR");
            if (!parse_header(png, body, body != nullptr ? length : 0)) return false;
            seen_header = true;
        } else if (memcmp(type, "PLTE", 4) == 0) {
            // A palette may have at most 2^depth entries for palette images (16 at depth 4) and
            // 256 otherwise.
            uint32_t most = 1u << (png->colour == Palette ? png->depth : 8);
            if (in_data || body == nullptr || length % 3 != 0 || length == 0 || length / 3 > most)
                return fail(png, "bad PLTE");
            png->palette_size = length / 3;
            for (uint32_t i = 0; i < png->palette_size; i++) {
                memcpy(png->palette[i], body + i * 3, 3);
                png->palette[i][3] = 255;
            }
        } else if (memcmp(type, "tRNS", 4) == 0) {
            if (in_data || body == nullptr) return fail(png, "bad tRNS");
            if (png->colour == Palette) {
                // Palette entries beyond the tRNS length keep the alpha of 255 set when PLTE was
                // read.
                if (length > png->palette_size) return fail(png, "bad tRNS");
                for (uint32_t i = 0; i < length; i++) png->palette[i][3] = body[i];
            } else if (png->colour == Grey && length == 2) {
                png->trns_key[0] = (uint16_t)((body[0] << 8) | body[1]);
            } else if (png->colour == Rgb && length == 6) {
                for (int i = 0; i < 3; i++) png->trns_key[i] = (uint16_t)((body[i * 2] << 8) | body[i * 2 + 1]);
            } else {
                return fail(png, "bad tRNS");
            }
            png->has_trns = true;
        } else if (memcmp(type, "IEND", 4) == 0) {
            if (!in_data) return fail(png, "no image data");
            if (!ended || png->rows_done != png->height) return fail(png, "image data ends early");
            return true;
        } else if (!is_data && (type[0] & 0x20) == 0) {
            return fail(png, "unknown critical chunk");
        }
    }
}

}  // namespace

// Checks only the 8-byte signature, not whether the rest of the file is valid.
bool px_png_is_png(const uint8_t* head, uint32_t length) {
    return length >= sizeof(kSignature) && memcmp(head, kSignature, sizeof(kSignature)) == 0;
}

// Seeks to the file start before decoding. On success the pixel buffer is handed over as
// out->data, with the alpha plane after the colour rows when the flag is set. On failure the
// buffer is freed and *error, when asked for, gets the first failure reason.
bool px_png_decode(PxFsFile* file, PxColorFormat cf, PxImageDsc* out, const char** error) {
    px_check(file != nullptr && out != nullptr && (cf == PxColorFormatL8 || cf == PxColorFormatRgb888));
    Png* png = (Png*)px_malloc(sizeof(Png));
    png->file = file;
    png->cf = cf;
    bool ok = px_fs_seek(file, 0, PxFsSeekSet) == PxFsResultOk ? decode(png) : fail(png, "cannot seek");
    // inflateEnd is called only when inflateInit2 succeeded.
    if (png->z_ready) inflateEnd(&png->z);
    px_free(png->prev);
    px_free(png->cur);
    if (ok) {
        memset(out, 0, sizeof(*out));
        out->header.magic = PX_IMAGE_MAGIC;
        out->header.cf = (uint8_t)cf;
        out->header.flags = png->alpha ? PX_IMAGE_FLAG_ALPHA : 0;
        out->header.w = (uint16_t)png->width;
        out->header.h = (uint16_t)png->height;
        out->header.stride = (uint16_t)png->out_stride;
        out->data_size = png->out_stride * png->height + (png->alpha ? png->width * png->height : 0);
        out->data = png->out;
    } else {
        px_free(png->out);
        if (error != nullptr) *error = png->error;
    }
    px_free(png);
    return ok;
}
