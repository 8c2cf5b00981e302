// PNG image files: every colour type and bit depth written by libpng decoded back
// into RGB888 and L8 (with the alpha plane), damaged and unsupported files refused
// with their reason, and PNG images shown by the image object.
#include <png.h>
#include <string.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "gfx_fixture.h"

namespace {

// ---------------------------------------------------------------- files in memory

struct MemFile {
    // Points at a vector owned by the map behind g_files; pos may pass the end after a seek, and
    // mem_read clamps it.
    const std::vector<uint8_t>* data;
    size_t pos;
};

// Set to the fixture's files map in SetUp before any file is opened; the driver callbacks have no
// other way to reach it.
std::map<std::string, std::vector<uint8_t>>* g_files;

// The mode is ignored; a path missing from the map gives nullptr, otherwise a new MemFile at
// offset 0 that mem_close deletes.
void* mem_open(PxFsDriver*, const char* path, PxFsMode) {
    auto it = g_files->find(path);
    return it == g_files->end() ? nullptr : new MemFile{&it->second, 0};
}
PxFsResult mem_close(PxFsDriver*, void* file) {
    delete (MemFile*)file;
    return PxFsResultOk;
}
PxFsResult mem_read(PxFsDriver*, void* file, void* buf, uint32_t count, uint32_t* read) {
    MemFile* f = (MemFile*)file;
    // The position is clamped to the size, so reading past the end gives 0 bytes: with size 100,
    // pos 90 and count 32, n is 10.
    size_t n = std::min<size_t>(count, f->data->size() - std::min(f->pos, f->data->size()));
    if (n > 0) memcpy(buf, f->data->data() + f->pos, n);
    f->pos += n;
    *read = (uint32_t)n;
    return PxFsResultOk;
}
PxFsResult mem_seek(PxFsDriver*, void* file, uint32_t pos, PxFsWhence whence) {
    MemFile* f = (MemFile*)file;
    size_t size = f->data->size();
    // For the end, pos counts back from the last byte and is clamped at 0: with size 100 and pos
    // 30 the position becomes 70.
    f->pos = whence == PxFsSeekSet ? pos : whence == PxFsSeekCur ? f->pos + pos : (size >= pos ? size - pos : 0);
    return PxFsResultOk;
}

// ---------------------------------------------------------------- PNGs from libpng

struct Rgba {
    uint8_t r, g, b, a;
};

// One PNG that make_png produces with libpng; colour is a PNG colour type, depth the bits per
// sample, trns adds a tRNS chunk and interlaced selects Adam7.
struct PngCase {
    const char* name;
    int colour;  // PNG_COLOR_TYPE_*
    int depth;
    bool trns;
    bool interlaced = false;
};

// libpng's output is appended to the vector that make_png hands to png_set_write_fn.
void write_cb(png_structp png, png_bytep data, png_size_t length) {
    auto* out = (std::vector<uint8_t>*)png_get_io_ptr(png);
    out->insert(out->end(), data, data + length);
}
// write_cb keeps nothing buffered, so there is nothing to flush.
void flush_cb(png_structp) {}

// The odd width leaves packed rows ending in a partial byte: a 1-bit row of 13 pixels takes 2
// bytes with 3 bits of padding.
const int kW = 13, kH = 7;

// A sample value (at the case's depth) of channel `ch` of pixel (x, y), varied so that
// the filters and every bit of a packed row are exercised.
uint32_t sample(const PngCase& c, int x, int y, int ch) {
    // The largest sample at this depth, e.g. 3 at depth 2.
    uint32_t max = (1u << c.depth) - 1;
    uint32_t v = (uint32_t)(x * 37 + y * 91 + ch * 53 + x * y * 7);
    // 16-bit samples are scrambled by a multiplication and take the upper half of the 32-bit
    // product, so that both bytes vary.
    if (c.depth == 16) return (v * 2654435761u) >> 16 & 0xffff;
    // At depth 4, channel 0 of pixel (1, 0) is 37 % 16 = 5; for palette cases this keeps every
    // index inside the palette.
    return v % (max + 1);
}

// Samples per pixel; the default covers grey and palette.
int channels(int colour) {
    switch (colour) {
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;
    }
}

// Low depths are stretched to the full 8-bit range: at depth 2 the sample 2 becomes 2 * 255 / 3 =
// 170. At 16 bits only the high byte is kept.
uint8_t to8(int depth, uint32_t v) {
    switch (depth) {
        case 16: return (uint8_t)(v >> 8);
        case 8: return (uint8_t)v;
        default: return (uint8_t)(v * 255 / ((1u << depth) - 1));
    }
}

// The palette of the palette cases: entry i, with alpha falling off in the tRNS cases.
Rgba palette_entry(int i) { return Rgba{(uint8_t)(i * 40 + 5), (uint8_t)(255 - i * 17), (uint8_t)(i * i), 255}; }
// The modulo binds before the subtraction: entry 1 gets 195 and entry 5 gets 255 - 300 % 256 =
// 211.
uint8_t palette_alpha(int i) { return (uint8_t)(255 - i * 60 % 256); }

// The transparent key of the tRNS cases: the sample of pixel (2, 1).
Rgba expected_pixel(const PngCase& c, int x, int y) {
    // What the decoder must produce for the pixel, as 8-bit red, green, blue and alpha; alpha
    // stays 255 unless the colour type or tRNS says otherwise.
    Rgba p{0, 0, 0, 255};
    auto s = [&](int ch) { return to8(c.depth, sample(c, x, y, ch)); };
    switch (c.colour) {
        case PNG_COLOR_TYPE_GRAY:
            p = Rgba{s(0), s(0), s(0), 255};
            // The key is compared on raw samples at the file's depth, as make_png writes it, not
            // on the 8-bit values.
            if (c.trns && sample(c, x, y, 0) == sample(c, 2, 1, 0)) p.a = 0;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: p = Rgba{s(0), s(0), s(0), s(1)}; break;
        case PNG_COLOR_TYPE_RGB:
            p = Rgba{s(0), s(1), s(2), 255};
            if (c.trns && sample(c, x, y, 0) == sample(c, 2, 1, 0) && sample(c, x, y, 1) == sample(c, 2, 1, 1) &&
                sample(c, x, y, 2) == sample(c, 2, 1, 2))
                p.a = 0;
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA: p = Rgba{s(0), s(1), s(2), s(3)}; break;
        // A palette sample is the index itself; without tRNS the entry's alpha of 255 stands.
        default: {
            int i = (int)sample(c, x, y, 0);
            p = palette_entry(i);
            if (c.trns) p.a = palette_alpha(i);
        }
    }
    return p;
}

// Returns the whole file in memory, or an empty vector when libpng reports an error, which callers
// assert against.
std::vector<uint8_t> make_png(const PngCase& c) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on any error while writing.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, write_cb, flush_cb);
    png_set_IHDR(png, info, kW, kH, c.depth, c.colour, c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // With every filter allowed libpng chooses one per row, so the decoder meets the various
    // filter types.
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    png_color palette[256];
    png_byte alphas[256];
    if (c.colour == PNG_COLOR_TYPE_PALETTE) {
        // The palette has all 2^depth entries, so every index sample can give is defined; at depth
        // 8 PLTE holds 768 bytes, which the damage cases rely on.
        int n = 1 << c.depth;
        for (int i = 0; i < n; i++) {
            Rgba e = palette_entry(i);
            palette[i] = png_color{e.r, e.g, e.b};
            alphas[i] = palette_alpha(i);
        }
        png_set_PLTE(png, info, palette, n);
        // One alpha per palette entry.
        if (c.trns) png_set_tRNS(png, info, alphas, n, nullptr);
    } else if (c.trns) {
        // The key is the sample of pixel (2, 1); libpng uses gray for grey images and red, green
        // and blue for RGB ones.
        png_color_16 key{};
        key.gray = (png_uint_16)sample(c, 2, 1, 0);
        key.red = (png_uint_16)sample(c, 2, 1, 0);
        key.green = (png_uint_16)sample(c, 2, 1, 1);
        key.blue = (png_uint_16)sample(c, 2, 1, 2);
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    const int ch = channels(c.colour);
    // Rows are sized for the widest case, two bytes per 16-bit sample, and start zeroed because
    // the packed depths OR their bits in.
    std::vector<std::vector<uint8_t>> rows(kH, std::vector<uint8_t>((size_t)(kW * ch * 2 + 1), 0));
    for (int y = 0; y < kH; y++) {
        for (int x = 0; x < kW; x++) {
            for (int k = 0; k < ch; k++) {
                uint32_t v = sample(c, x, y, k);
                uint32_t index = (uint32_t)(x * ch + k);
                if (c.depth == 16) {
                    // PNG stores 16-bit samples high byte first.
                    rows[y][index * 2] = (uint8_t)(v >> 8);
                    rows[y][index * 2 + 1] = (uint8_t)v;
                } else if (c.depth == 8) {
                    rows[y][index] = (uint8_t)v;
                } else {
                    uint32_t bit = index * (uint32_t)c.depth;
                    // Samples are packed from the most significant bit: at depth 2 sample index 5
                    // starts at bit 10, in byte 1, shifted left by 8 - 2 - 2 = 4.
                    rows[y][bit / 8] |= (uint8_t)(v << (8 - c.depth - bit % 8));
                }
            }
        }
    }
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Each colour type at every bit depth PNG allows for it, some of them with tRNS.
const PngCase kCases[] = {
    {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false},         {"grey 2", PNG_COLOR_TYPE_GRAY, 2, false},
    {"grey 4", PNG_COLOR_TYPE_GRAY, 4, false},         {"grey 8", PNG_COLOR_TYPE_GRAY, 8, false},
    {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false},       {"grey 8 tRNS", PNG_COLOR_TYPE_GRAY, 8, true},
    {"grey 2 tRNS", PNG_COLOR_TYPE_GRAY, 2, true},     {"grey+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
    {"grey+alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false}, {"RGB 8", PNG_COLOR_TYPE_RGB, 8, false},
    {"RGB 16", PNG_COLOR_TYPE_RGB, 16, false},         {"RGB 8 tRNS", PNG_COLOR_TYPE_RGB, 8, true},
    {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},    {"RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
    {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false},   {"palette 2", PNG_COLOR_TYPE_PALETTE, 2, true},
    {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, false},   {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, true},
};

// Registers a driver backed by the files map under letter C and makes it the default, so plain
// paths such as "/a.png" are read from memory.
class Png : public GfxTest {
protected:
    void SetUp() override {
        GfxTest::SetUp();
        g_files = &files;
        drv.letter = 'C';
        drv.open = mem_open;
        drv.close = mem_close;
        drv.read = mem_read;
        drv.seek = mem_seek;
        px_fs_drv_register(&drv);
        px_fs_set_default_letter('C');
    }

    // Decodes files[path]; the reason of a refusal in *error.
    bool decode(const std::string& path, PxColorFormat cf, PxImageDsc* dsc, std::string* error) {
        // A path that is not in files fails here and leaves error untouched.
        PxFsFile file;
        if (px_fs_open(&file, path.c_str(), PxFsModeRead) != PxFsResultOk) return false;
        const char* why = nullptr;
        bool ok = px_png_decode(&file, cf, dsc, &why);
        px_fs_close(&file);
        // error is written only on failure, with a placeholder when the decoder gives no reason.
        if (!ok) *error = why != nullptr ? why : "(no reason)";
        return ok;
    }

    std::map<std::string, std::vector<uint8_t>> files;
    PxFsDriver drv{};
};

TEST_F(Png, EveryColourTypeAndDepthRoundTrips) {
    for (const PngCase& c : kCases) {
        SCOPED_TRACE(c.name);
        files["/a.png"] = make_png(c);
        ASSERT_FALSE(files["/a.png"].empty());
        // Every case is decoded into both formats.
        for (PxColorFormat cf : {PxColorFormatRgb888, PxColorFormatL8}) {
            PxImageDsc dsc{};
            std::string error;
            ASSERT_TRUE(decode("/a.png", cf, &dsc, &error)) << error;
            EXPECT_EQ(dsc.header.magic, PX_IMAGE_MAGIC);
            EXPECT_EQ(dsc.header.cf, cf);
            EXPECT_EQ(dsc.header.w, kW);
            EXPECT_EQ(dsc.header.h, kH);
            // An alpha plane is expected when tRNS is present or the colour type has an alpha
            // channel.
            const bool alpha = c.trns || c.colour == PNG_COLOR_TYPE_GRAY_ALPHA || c.colour == PNG_COLOR_TYPE_RGB_ALPHA;
            EXPECT_EQ((dsc.header.flags & PX_IMAGE_FLAG_ALPHA) != 0, alpha);
            const uint32_t bpp = cf == PxColorFormatRgb888 ? 3 : 1;
            ASSERT_EQ(dsc.header.stride, kW * bpp);
            // The alpha plane follows the colour plane at one byte a pixel: RGB888 with alpha is
            // 13 * 7 * 3 + 91 = 364 bytes.
            ASSERT_EQ(dsc.data_size, kW * kH * bpp + (alpha ? kW * kH : 0));
            int wrong = 0;
            for (int y = 0; y < kH; y++) {
                for (int x = 0; x < kW; x++) {
                    Rgba e = expected_pixel(c, x, y);
                    const uint8_t* p = dsc.data + y * dsc.header.stride + x * bpp;
                    if (cf == PxColorFormatRgb888) {
                        // RGB888 pixels hold blue, green and red in that order.
                        wrong += p[0] != e.b || p[1] != e.g || p[2] != e.r;
                    } else {
                        // The weights add up to 256, so the shift keeps the scale: white gives
                        // (256 * 255) >> 8 = 255.
                        wrong += p[0] != (uint8_t)((77 * e.r + 150 * e.g + 29 * e.b) >> 8);
                    }
                    // The alpha plane is row-major, one byte a pixel, starting right after the
                    // colour plane.
                    if (alpha) wrong += dsc.data[kW * kH * bpp + (uint32_t)(y * kW + x)] != e.a;
                }
            }
            EXPECT_EQ(wrong, 0) << (cf == PxColorFormatRgb888 ? "RGB888" : "L8");
            // The decoded pixels belong to the caller and are returned with px_free.
            px_free((void*)dsc.data);
        }
    }
}

// The library's memory peak sees the decoder's working memory (inflate's state and
// window) that is gone again once the call returns.
TEST_F(Png, ThePeakCountsTheDecodersWorkingMemory) {
    files["/a.png"] = make_png({"RGB 8", PNG_COLOR_TYPE_RGB, 8, false});
    const size_t before = px_mem_used();
    // After the reset the peak starts from current usage, as the next line checks.
    px_mem_reset_peak();
    EXPECT_EQ(px_mem_peak(), before);
    PxImageDsc dsc{};
    std::string error;
    ASSERT_TRUE(decode("/a.png", PxColorFormatRgb888, &dsc, &error)) << error;
    // Once decode returns, the pixel data is the only allocation left.
    EXPECT_EQ(px_mem_used(), before + dsc.data_size);
    EXPECT_GT(px_mem_peak(), before + dsc.data_size + 1024) << "inflate's state counts";
    px_free((void*)dsc.data);
    EXPECT_EQ(px_mem_used(), before);
    // The peak keeps the high mark after the data is freed.
    EXPECT_GT(px_mem_peak(), before);
}

// Rewrites the CRC of the chunk that starts at `at` (its length field).
void fix_crc(std::vector<uint8_t>& png, size_t at) {
    // A chunk is a big-endian length, a 4-byte type, the data and a CRC over type and data, so the
    // CRC covers length + 4 bytes from at + 4 and sits at at + 8 + length.
    uint32_t length = (uint32_t)png[at] << 24 | (uint32_t)png[at + 1] << 16 | (uint32_t)png[at + 2] << 8 | png[at + 3];
    uint32_t crc = (uint32_t)crc32(0, png.data() + at + 4, length + 4);
    for (int i = 0; i < 4; i++) png[at + 8 + length + (size_t)i] = (uint8_t)(crc >> (24 - 8 * i));
}

size_t find_chunk(const std::vector<uint8_t>& png, const char* type) {
    // The walk starts after the 8-byte signature and steps over 12 bytes of framing plus each
    // chunk's data; it gives npos when the type never appears.
    for (size_t at = 8; at + 8 <= png.size();) {
        if (memcmp(&png[at + 4], type, 4) == 0) return at;
        uint32_t length = (uint32_t)png[at] << 24 | (uint32_t)png[at + 1] << 16 | (uint32_t)png[at + 2] << 8 | png[at + 3];
        at += 12 + length;
    }
    return std::string::npos;
}

void put_be32(std::vector<uint8_t>& png, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) png[at + (size_t)i] = (uint8_t)(v >> (24 - 8 * i));
}

TEST_F(Png, DamagedAndUnsupportedFilesAreRefused) {
    const std::vector<uint8_t> good = make_png({"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false});
    const std::vector<uint8_t> paletted = make_png({"palette 8", PNG_COLOR_TYPE_PALETTE, 8, false});
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* reason;
    };
    std::vector<Case> cases;
    // Each case copies its base file, applies the change and records the expected reason; a reason
    // may name alternatives separated by '|'.
    auto edit = [&](const char* what, const std::vector<uint8_t>& base, auto change, const char* reason) {
        std::vector<uint8_t> f = base;
        change(f);
        cases.push_back({what, f, reason});
    };
    // Image data stream through inflate before their chunk's CRC is read: a damaged
    // byte stops inflate or, failing that, the CRC.
    edit("a flipped bit in the image data", good, [](auto& f) { f[find_chunk(f, "IDAT") + 12] ^= 0x10; },
         "damaged image data|chunk CRC mismatch");
    edit("a flipped bit in the image data's CRC", good,
         [](auto& f) {
             size_t at = find_chunk(f, "IDAT");
             uint32_t length = (uint32_t)f[at] << 24 | (uint32_t)f[at + 1] << 16 | (uint32_t)f[at + 2] << 8 | f[at + 3];
             // The CRC follows the data, so this damages only the checksum.
             f[at + 8 + length] ^= 0x01;
         },
         "chunk CRC mismatch");
    // Byte 19 is the last byte of IHDR's width; the CRC is not refreshed.
    edit("a flipped bit in the header", good, [](auto& f) { f[8 + 8 + 3] ^= 1; }, "chunk CRC mismatch");
    edit("garbage image data with a valid CRC", good,
         [](auto& f) {
             size_t at = find_chunk(f, "IDAT");
             // Data bytes 2 to 11, past the zlib header, become 0xff and the CRC is recomputed, so
             // only inflate can notice.
             for (size_t i = at + 8 + 2; i < at + 8 + 12; i++) f[i] = 0xff;
             fix_crc(f, at);
         },
         "damaged image data");
    edit("cut in the middle", good, [](auto& f) { f.resize(f.size() / 2); }, "file ends early");
    // IEND is the last 12 bytes: a chunk with no data.
    edit("no IEND", good, [](auto& f) { f.resize(f.size() - 12); }, "file ends early");
    edit("not a PNG", good, [](auto& f) { f[1] = 'Q'; }, "not a PNG file");
    edit("huge dimensions", good,
         [](auto& f) {
             // IHDR's data starts at 16 with the width, then the height at 20; its CRC is
             // refreshed so the sizes themselves are judged.
             put_be32(f, 16, 60000);
             put_be32(f, 20, 60000);
             fix_crc(f, 8);
         },
         "image too large");
    edit("more pixels than allowed", good,
         [](auto& f) {
             // Each side alone is at PX_PNG_MAX_SIDE, but together they are expected to exceed the
             // pixel limit.
             put_be32(f, 16, PX_PNG_MAX_SIDE);
             put_be32(f, 20, PX_PNG_MAX_SIDE);
             fix_crc(f, 8);
         },
         "image too large");
    edit("zero width", good,
         [](auto& f) {
             put_be32(f, 16, 0);
             fix_crc(f, 8);
         },
         "empty image");
    edit("a bit depth RGBA cannot have", good,
         [](auto& f) {
             // Byte 24 is IHDR's bit depth; RGBA allows only 8 or 16.
             f[24] = 4;
             fix_crc(f, 8);
         },
         "bad colour type or bit depth");
    edit("taller than its data", good,
         [](auto& f) {
             // One row more than the data holds.
             put_be32(f, 20, kH + 1);
             fix_crc(f, 8);
         },
         "image data ends early");
    edit("shorter than its data", good,
         [](auto& f) {
             // One row fewer, so data is left over after the last row.
             put_be32(f, 20, kH - 1);
             fix_crc(f, 8);
         },
         "image data longer than the image");
    edit("a palette index beyond the palette", paletted,
         [](auto& f) {
             // Keep 2 of the 256 entries: indices above 1 point nowhere.
             size_t at = find_chunk(f, "PLTE");
             // A length of 6 keeps two 3-byte entries; the other 762 of the 768 bytes are removed.
             put_be32(f, at, 6);
             f.erase(f.begin() + (long)(at + 8 + 6), f.begin() + (long)(at + 8 + 768));
             fix_crc(f, at);
         },
         "palette index out of range");
    edit("no palette", paletted,
         [](auto& f) {
             size_t at = find_chunk(f, "PLTE");
             // The whole chunk goes, 12 bytes of framing and 768 of data; no other chunk changes,
             // so no CRC needs recomputing.
             f.erase(f.begin() + (long)at, f.begin() + (long)(at + 12 + 768));
         },
         "palette missing");
    edit("an unknown critical chunk", good,
         [](auto& f) {
             std::vector<uint8_t> chunk = {0, 0, 0, 0, 'Z', 'Z', 'Z', 'Z', 0, 0, 0, 0};
             // Offset 33 is right after the signature and the 25-byte IHDR chunk; an upper-case
             // first letter marks the chunk critical.
             f.insert(f.begin() + 33, chunk.begin(), chunk.end());
             fix_crc(f, 33);
         },
         "unknown critical chunk");
    edit("IHDR not first", good,
         [](auto& f) {
             std::vector<uint8_t> chunk = {0, 0, 0, 0, 't', 'E', 'X', 't', 0, 0, 0, 0};
             // A valid empty tEXt chunk placed before IHDR.
             f.insert(f.begin() + 8, chunk.begin(), chunk.end());
             fix_crc(f, 8);
         },
         "IHDR is not first");
    cases.push_back({"interlaced", make_png({"RGB 8", PNG_COLOR_TYPE_RGB, 8, false, true}),
                     "interlaced PNG not supported"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files["/bad.png"] = c.file;
        size_t before = px_mem_used();
        PxImageDsc dsc{};
        std::string error;
        EXPECT_FALSE(decode("/bad.png", PxColorFormatRgb888, &dsc, &error));
        // Bars around every alternative make the search match a whole reason, not part of one.
        const std::string reasons = std::string("|") + c.reason + "|";
        EXPECT_NE(reasons.find("|" + error + "|"), std::string::npos) << error;
        // Every refusal must release whatever the decoder allocated on the way.
        EXPECT_EQ(px_mem_used(), before) << "a refused file leaves nothing allocated";
    }
    // An ancillary chunk the decoder does not know is skipped (its CRC still checked).
    std::vector<uint8_t> with_text = good;
    // A lower-case first letter marks tEXt ancillary; its two data bytes are "ab".
    std::vector<uint8_t> chunk = {0, 0, 0, 2, 't', 'E', 'X', 't', 'a', 'b', 0, 0, 0, 0};
    with_text.insert(with_text.begin() + 33, chunk.begin(), chunk.end());
    fix_crc(with_text, 33);
    files["/text.png"] = with_text;
    PxImageDsc dsc{};
    std::string error;
    ASSERT_TRUE(decode("/text.png", PxColorFormatRgb888, &dsc, &error)) << error;
    px_free((void*)dsc.data);
}

// Every single damaged byte and every truncation of a small file is refused (the
// CRCs see to it) without leaving memory behind; run under the sanitizers, this also
// shows that no damage makes the decoder read or write out of bounds.
TEST_F(Png, EveryDamagedByteAndEveryCutIsRefused) {
    // A small palette file with tRNS keeps this loop of three flips and one cut per byte short.
    const std::vector<uint8_t> good = make_png({"palette 4 tRNS", PNG_COLOR_TYPE_PALETTE, 4, true});
    const size_t before = px_mem_used();
    int accepted = 0;
    for (size_t i = 0; i < good.size(); i++) {
        // The lowest bit, the highest bit and all eight bits.
        for (uint8_t flip : {0x01, 0x80, 0xff}) {
            files["/x.png"] = good;
            files["/x.png"][i] ^= flip;
            PxImageDsc dsc{};
            std::string error;
            if (decode("/x.png", PxColorFormatRgb888, &dsc, &error)) {
                accepted++;
                px_free((void*)dsc.data);
            }
            // Usage must be back where it was after each decode, accepted or not.
            ASSERT_EQ(px_mem_used(), before) << "byte " << i;
        }
        // Cuts run from the empty file up to one byte short of the whole.
        files["/x.png"] = std::vector<uint8_t>(good.begin(), good.begin() + (long)i);
        PxImageDsc dsc{};
        std::string error;
        EXPECT_FALSE(decode("/x.png", PxColorFormatRgb888, &dsc, &error)) << "cut at " << i;
        ASSERT_EQ(px_mem_used(), before);
    }
    // Every flip breaks the signature, a length, a chunk type or a CRC.
    EXPECT_EQ(accepted, 0);
}

// PNG files through the image object: an RGBA picture with soft alpha over a
// checkered background and a palette picture with a transparent entry, in each
// format; a damaged file leaves the image without a source.
TEST_F(Png, ImageObjectsShowPngFiles) {
    files["/rgba.png"] = make_png({"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false});
    files["/pal.png"] = make_png({"palette 2", PNG_COLOR_TYPE_PALETTE, 2, true});
    std::vector<uint8_t> bad = files["/rgba.png"];
    // make_png writes IEND right after the image data, so this byte lies in the last IDAT chunk,
    // eight bytes before IEND, and its CRC no longer matches.
    bad[bad.size() - 20] ^= 0xff;
    files["/bad.png"] = bad;
    for (PxColorFormat cf : {PxColorFormatRgb888, PxColorFormatL8}) {
        TestDisplay* d = add_display(40, 20, cf);
        PxObj* scr = px_display_get_screen_active(d->display);
        for (int i = 0; i < 8; i++) {
            PxObj* square = px_obj_create(scr);
            px_obj_set_pos(square, (i % 4) * 10, (i / 4) * 10);
            px_obj_set_size(square, 10, 10);
            // (i + i / 4) % 2 shifts the second row by one: square 3 is blue and so is square 4
            // below square 0, which is grey.
            px_obj_set_style_bg_color(square, px_color_hex((i + i / 4) % 2 ? 0x2040a0 : 0xc0c0c0), 0);
            px_obj_set_style_bg_opa(square, 255, 0);
        }
        PxObj* rgba = px_image_create(scr);
        px_obj_set_pos(rgba, 2, 2);
        px_image_set_src(rgba, "/rgba.png");
        EXPECT_NE(px_image_get_src(rgba), nullptr);
        PxObj* pal = px_image_create(scr);
        px_obj_set_pos(pal, 20, 6);
        px_obj_set_size(pal, 2 * kW, 2 * kH);
        // Stretched to twice the file's size in both directions.
        px_image_set_inner_align(pal, PxImageAlignStretch);
        px_image_set_src(pal, "/pal.png");
        EXPECT_NE(px_image_get_src(pal), nullptr);
        PxObj* broken = px_image_create(scr);
        px_image_set_src(broken, "/bad.png");
        // A refused file leaves the image without a source.
        EXPECT_EQ(px_image_get_src(broken), nullptr);
        refresh(d);
        // Without a set size the image takes the PNG's width.
        EXPECT_EQ(px_obj_get_width(rgba), kW);
        expect_picture(d, cf == PxColorFormatRgb888 ? "png_images_rgb" : "png_images_l8");
    }
}

}  // namespace
