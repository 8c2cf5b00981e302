// pendrix-anim: files made from PNG folders and GIFs play as they should, `info`
// describes them, and bad input gets a clear error and a non-zero exit.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "anim_file/anim_file.h"

namespace fs = std::filesystem;

namespace {

// Holds the exit code and the combined stdout and stderr of one run of the tool.
struct Result {
    int status;
    std::string output;
};

// Runs the tool named by PENDRIX_ANIM_TOOL through the shell, with args passed unquoted and stderr
// merged into the captured output. The status is -1 when popen fails or the process did not exit
// normally.
Result run_tool(const std::string& args) {
    const std::string command = std::string(PENDRIX_ANIM_TOOL) + " " + args + " 2>&1";
    Result r{-1, ""};
    FILE* p = popen(command.c_str(), "r");
    if(p == nullptr) return r;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = pclose(p);
    // WEXITSTATUS is only meaningful after WIFEXITED, so runs that end any other way report -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Wraps a fresh directory from mkdtemp. The directory and everything in it is removed when the
// object goes out of scope, and operator/ builds paths inside it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/anim_tool_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes an 8-bit RGB PNG with the simplified libpng API. The row stride of 0 means packed rows,
// so rgb must hold w * h * 3 bytes. A failed ASSERT here only returns from this helper.
void write_png(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)w;
    image.height = (png_uint_32)h;
    image.format = PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) << path;
}

// A picture of w x h pixels filled with one colour, with a marker pixel at `mark`.
std::vector<uint8_t> picture(int w, int h, uint8_t r, uint8_t g, uint8_t b, int mark) {
    std::vector<uint8_t> rgb;
    for(int i = 0; i < w * h; i++) rgb.insert(rgb.end(), {r, g, b});
    // Only the marker's first channel becomes 255 and the other two keep the fill. For example,
    // mark 1 sets rgb[3].
    rgb[(size_t)mark * 3] = 255;
    return rgb;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Plays every display frame of a file's default section: the first output byte (the
// blue of pixel 0) and the red of pixel `mark` of each.
std::vector<std::pair<int, int>> play(const std::vector<uint8_t>& file, int mark, size_t* frames_out = nullptr) {
    std::vector<std::pair<int, int>> shown;
    AnimFile* anim = anim_file_alloc_memory(file.data(), file.size());
    // A file the decoder refuses gives an empty result, and in that case frames_out is left
    // untouched.
    if(anim == nullptr) return shown;
    AnimFileInfo info = anim_file_info(anim);
    std::vector<uint8_t> out(info.out_buffer_size);
    anim_file_set_out_buf(anim, out.data());
    // One call to anim_file_frame per display frame. Playback stops at the first frame error, so
    // the result can be shorter than info.frames.
    for(size_t n = 0; n < info.frames; n++) {
        if(anim_file_frame(anim).flags & AnimFileFrameFlagError) break;
        // For pixel `mark`, mark * 3 + 2 is its third output byte, which the comment above names
        // as its red.
        shown.push_back({out[0], out[(size_t)mark * 3 + 2]});
    }
    if(frames_out) *frames_out = info.frames;
    anim_file_free(anim);
    return shown;
}

TEST(AnimTool, MakesFilesFromPngFolders) {
    TempDir dir;
    fs::create_directory(dir / "frames");
    // Named out of order on purpose: the frames go in name order.
    write_png(dir / "frames/b.png", 8, 4, picture(8, 4, 0, 0, 20, 1));
    write_png(dir / "frames/a.png", 8, 4, picture(8, 4, 0, 0, 10, 0));
    write_png(dir / "frames/c.png", 8, 4, picture(8, 4, 0, 0, 30, 2));
    // With durations 1, 2, 1, picture b lasts two display frames. With marker 0, playback is
    // therefore {10,255}, {20,0}, {20,0}, {30,0}.
    Result r = run_tool("make --out " + dir / "x.anim" + " --frames " + dir / "frames" +
                        " --fps 12 --durations 1,2,1 --section spin=1-3");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<uint8_t> file = read_bytes(dir / "x.anim");
    // The fps value given, 12, is expected at byte 12 of the file.
    EXPECT_EQ(file[12], 12) << "fps";
    EXPECT_EQ(play(file, 0), (std::vector<std::pair<int, int>>{{10, 255}, {20, 0}, {20, 0}, {30, 0}}));
    r = run_tool("info " + dir / "x.anim");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("spin             display frames 1 to 3"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("4 display frames"), std::string::npos) << r.output;

    // Flat pictures are stored run-length encoded unless that is turned off.
    ASSERT_EQ(run_tool("make --out " + dir / "raw.anim" + " --frames " + dir / "frames" + " --rle never").status, 0);
    std::vector<uint8_t> raw = read_bytes(dir / "raw.anim");
    EXPECT_LT(file.size(), raw.size());
    // Bytes 13 and 14 of the raw file must both be zero, which the test reads as no encoded frame.
    EXPECT_EQ(raw[13] | raw[14], 0) << "no encoded frame";
    // With no durations given, each picture plays once: three display frames.
    EXPECT_EQ(play(raw, 0), (std::vector<std::pair<int, int>>{{10, 255}, {20, 0}, {30, 0}}));

    // Gray4: the marker (red 255, blue 10) has the luma 77, shown as 0x40; the dark blues
    // are shown as 0.
    ASSERT_EQ(run_tool("make --out " + dir / "g.anim" + " --frames " + dir / "frames" + " --format gray4").status, 0);
    std::vector<uint8_t> gray = read_bytes(dir / "g.anim");
    // Byte 11 is expected to be 1 for the gray4 format.
    EXPECT_EQ(gray[11], 1);
    EXPECT_EQ(play(gray, 0), (std::vector<std::pair<int, int>>{{0x40, 0x40}, {0, 0}, {0, 0}}));
}

// Writes a 4 x 2 GIF with a four-colour map and two frames. Frame 0 starts with colour 1 (red
// 255), frame 1 starts with colour 2 (blue 200), and the other pixels use colour 3.
void write_gif(const std::string& path) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(gif, nullptr);
    GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 0, 200}, {0, 0, 100}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    EGifPutScreenDesc(gif, 4, 2, 2, 0, map);
    // Delays of 20 and 10 hundredths of a second: 0.2 s and 0.1 s.
    const int delays[2] = {20, 10}; // hundredths of a second
    for(int n = 0; n < 2; n++) {
        GraphicsControlBlock gcb = {DISPOSAL_UNSPECIFIED, false, delays[n], NO_TRANSPARENT_COLOR};
        GifByteType ext[4];
        size_t len = EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, (int)len, ext);
        EGifPutImageDesc(gif, 0, 0, 4, 2, false, nullptr);
        GifPixelType row[4] = {(GifPixelType)(n == 0 ? 1 : 2), 3, 3, 3};
        for(int y = 0; y < 2; y++) EGifPutLine(gif, row, 4);
    }
    GifFreeMapObject(map);
    EGifCloseFile(gif, &error);
}

TEST(AnimTool, MakesFilesFromGifs) {
    TempDir dir;
    write_gif(dir / "a.gif");
    Result r = run_tool("make --out " + dir / "g.anim" + " --gif " + dir / "a.gif" + " --fps 10");
    ASSERT_EQ(r.status, 0) << r.output;
    // 0.2 s and 0.1 s at 10 frames per second: two display frames and one.
    EXPECT_EQ(play(read_bytes(dir / "g.anim"), 0), (std::vector<std::pair<int, int>>{{0, 255}, {0, 255}, {200, 0}}));
}

// Every case must exit non-zero, print the "pendrix-anim: " prefix and its own message, and leave
// no out.anim behind.
TEST(AnimTool, BadInputIsRefusedClearly) {
    TempDir dir;
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "broken");
    fs::create_directory(dir / "sizes");
    fs::create_directory(dir / "big");
    std::ofstream(dir / "broken/a.png") << "not a picture";
    std::ofstream(dir / "bad.gif") << "GIF89a but no more";
    write_png(dir / "sizes/a.png", 4, 4, picture(4, 4, 1, 2, 3, 0));
    // This picture is 5 pixels wide after a 4 x 4 one, so the sizes do not match.
    write_png(dir / "sizes/b.png", 5, 4, picture(5, 4, 1, 2, 3, 0));
    std::vector<uint8_t> noise;
    uint32_t seed = 7;
    // Pseudo-random bytes are used so the picture cannot be run-length encoded. At 160 x 160 x 3 =
    // 76800 bytes, one frame is larger than 65535.
    for(int i = 0; i < 160 * 160 * 3; i++) noise.push_back((uint8_t)((seed = seed * 1103515245u + 12345u) >> 16));
    write_png(dir / "big/a.png", 160, 160, noise);
    fs::create_directory(dir / "one");
    write_png(dir / "one/a.png", 4, 4, picture(4, 4, 1, 2, 3, 0));
    std::ofstream(dir / "not.anim") << "hello";
    const std::string out = " --out " + dir / "out.anim";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"make" + out + " --frames " + dir / "none", "cannot read the folder"},
        {"make" + out + " --frames " + dir / "empty", "no PNG pictures"},
        {"make" + out + " --frames " + dir / "broken", "not a readable PNG"},
        {"make" + out + " --frames " + dir / "sizes", "but the first picture has 4 x 4"},
        {"make" + out + " --frames " + dir / "big", "a frame holds at most 65535"},
        {"make" + out + " --gif " + dir / "bad.gif", "GIF"},
        {"make" + out + " --gif " + dir / "missing.gif", "not a readable GIF"},
        {"make" + out + " --frames " + dir / "one" + " --format rgb565", "--format takes rgb888 or gray4"},
        {"make" + out + " --frames " + dir / "one" + " --durations 1,2,3", "--durations names 3 frames"},
        {"make" + out + " --frames " + dir / "one" + " --fps 0", "--fps takes 1 to 255"},
        {"make" + out + " --frames " + dir / "empty" + " --section x=0", "--section takes NAME=START-END"},
        {"make" + out, "make needs --out and one of --frames and --gif"},
        {"info " + dir / "not.anim", "not an animation file"},
        {"info " + dir / "missing.anim", "cannot read the file"},
        {"frobnicate", "expected make or info"},
    };
    for(const Case& c : cases) {
        Result r = run_tool(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.output.find("pendrix-anim: "), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
        // All cases share one output path, so a case that wrote the file would also make every
        // later check fail.
        EXPECT_FALSE(fs::exists(dir / "out.anim")) << c.args;
    }
    // A section outside the animation, and a file cut short, for info.
    Result r = run_tool("make" + out + " --frames " + dir / "one" + " --section late=0-1");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("section \"late\" must lie within display frames 0 to 0"), std::string::npos) << r.output;
    ASSERT_EQ(run_tool("make" + out + " --frames " + dir / "one").status, 0);
    std::vector<uint8_t> bytes = read_bytes(dir / "out.anim");
    // Dropping the last byte makes the file shorter than its header says.
    bytes.pop_back();
    std::ofstream(dir / "cut.anim", std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    r = run_tool("info " + dir / "cut.anim");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("its header says"), std::string::npos) << r.output;
}

} // namespace
