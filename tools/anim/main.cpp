// pendrix-anim: makes animation files from PNG pictures or an animated GIF, and
// prints what an existing file holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "anim_check.h"
#include "anim_encode.h"
#include "anim_input.h"

using namespace anim_tool;

namespace {

// Printed for --help and appended to every usage error.
const char* usage =
    "usage: pendrix-anim make --out FILE (--frames DIR | --gif FILE) [options]\n"
    "       pendrix-anim info FILE\n"
    "make options:\n"
    "  --frames DIR         the PNG pictures of DIR in name order, one frame each\n"
    "  --gif FILE           the pictures of an animated GIF; their delays give the durations\n"
    "  --fps N              display frames per second (default 10)\n"
    "  --format F           rgb888 (default) or gray4\n"
    "  --duration N         every frame stays N display frames (default 1, or the GIF's delays)\n"
    "  --durations A,B,...  each frame's display frames in turn\n"
    "  --section NAME=S-E   a section of display frames S to E (inclusive); may repeat\n"
    "  --rle MODE           auto (run-length encode frames where that is smaller, default),\n"
    "                       never or always\n";

// Returns the exit status 1, so callers can return its result directly.
int fail(const std::string& message) {
    fprintf(stderr, "pendrix-anim: %s\n", message.c_str());
    return 1;
}

// Rejects empty text, trailing characters ("12a") and values outside [min, max]. strtol skips
// leading blanks and accepts a sign, so " +5" passes. An overflow yields LONG_MAX, which the max
// bound rejects.
bool parse_int(const std::string& text, long min, long max, long* out) {
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if(text.empty() || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if(!in) return false;
    // Reading to the end sets eofbit, which is expected, so only bad() counts as a read failure.
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int cmd_info(int argc, char** argv) {
    if(argc != 3) return fail(std::string("info takes one file\n") + usage);
    std::vector<uint8_t> bytes;
    if(!read_file(argv[2], &bytes)) return fail(std::string(argv[2]) + ": cannot read the file");
    std::string text, error;
    // The description is printed before the decoder check, so a file that describe accepts but the
    // check rejects still prints its text and then exits with 1.
    if(!describe(bytes, &text, &error)) return fail(std::string(argv[2]) + ": " + error);
    fputs(text.c_str(), stdout);
    if(!decoder_accepts(bytes, &error)) return fail(std::string(argv[2]) + ": " + error);
    printf("the decoder plays every frame\n");
    return 0;
}

int cmd_make(int argc, char** argv) {
    Animation anim;
    std::string out, frames_dir, gif;
    long duration = 0;
    std::vector<long> durations;
    // Every option takes a value, so arguments are consumed in pairs. Repeated options overwrite
    // earlier ones, except --section and --durations, which append.
    for(int i = 2; i < argc; i++) {
        const std::string arg = argv[i];
        // Checked before ++i so a trailing option never reads past argv.
        if(i + 1 >= argc) return fail("missing value after " + arg + "\n" + usage);
        const std::string v = argv[++i];
        long n = 0;
        if(arg == "--out") out = v;
        else if(arg == "--frames") frames_dir = v;
        else if(arg == "--gif") gif = v;
        else if(arg == "--fps") {
            if(!parse_int(v, 1, 255, &n)) return fail("--fps takes 1 to 255");
            anim.fps = (int)n;
        } else if(arg == "--format") {
            if(v == "rgb888") anim.format = ColorFormat::Rgb888;
            else if(v == "gray4") anim.format = ColorFormat::Gray4;
            else return fail("--format takes rgb888 or gray4");
        } else if(arg == "--duration") {
            if(!parse_int(v, 1, 255, &duration)) return fail("--duration takes 1 to 255");
        } else if(arg == "--durations") {
            std::stringstream ss(v);
            std::string item;
            while(std::getline(ss, item, ',')) {
                if(!parse_int(item, 1, 255, &n)) return fail("--durations takes numbers 1 to 255");
                durations.push_back(n);
            }
        } else if(arg == "--section") {
            // The dash is searched from the '=' on, so names may contain dashes. In
            // "spin-left=0-7", eq is 9 and dash is 11, giving 0 and 7. Negative bounds cannot be
            // written: "a=-1-2" leaves an empty start, which fails.
            const size_t eq = v.find('='), dash = v.find('-', eq == std::string::npos ? 0 : eq);
            long s = 0, e = 0;
            if(eq == std::string::npos || dash == std::string::npos || !parse_int(v.substr(eq + 1, dash - eq - 1), 0, 0x7FFFFFFF, &s) ||
               !parse_int(v.substr(dash + 1), 0, 0x7FFFFFFF, &e))
                return fail("--section takes NAME=START-END, e.g. spin=0-7");
            // The range check on both numbers keeps the casts to uint32_t lossless.
            anim.sections.push_back({v.substr(0, eq), (uint32_t)s, (uint32_t)e});
        } else if(arg == "--rle") {
            if(v == "auto") anim.rle = RleMode::Auto;
            else if(v == "never") anim.rle = RleMode::Never;
            else if(v == "always") anim.rle = RleMode::Always;
            else return fail("--rle takes auto, never or always");
        } else {
            return fail("unknown option " + arg + "\n" + usage);
        }
    }
    // The equality is true when both --frames and --gif are given or neither is.
    if(out.empty() || frames_dir.empty() == gif.empty())
        return fail(std::string("make needs --out and one of --frames and --gif\n") + usage);
    std::string error;
    // Frames load only after all options are parsed, so --fps is known when GIF delays are turned
    // into display frames.
    if(!frames_dir.empty() ? !load_png_frames(frames_dir, &anim, &error) : !load_gif_frames(gif, &anim, &error))
        return fail(error);
    if(!durations.empty() && durations.size() != anim.frames.size())
        return fail("--durations names " + std::to_string(durations.size()) + " frames; there are " +
                    std::to_string(anim.frames.size()));
    // Precedence is --durations, then --duration, then the loader's values (GIF delays, or 1 for
    // PNG).
    for(size_t n = 0; n < anim.frames.size(); n++) {
        if(duration) anim.frames[n].duration = (int)duration;
        if(!durations.empty()) anim.frames[n].duration = (int)durations[n];
    }
    std::vector<uint8_t> bytes;
    if(!encode(anim, &bytes, &error)) return fail(error);
    // Written beside the target and renamed into place: never a half-written file.
    const std::string tmp = out + ".tmp";
    {
        // Truncating makes sure a stale .tmp left from an earlier run is overwritten rather than
        // extended.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
        if(!f.good()) {
            std::remove(tmp.c_str());
            return fail(out + ": cannot write the file");
        }
    }
    // The temporary file is removed on both failure paths, so no .tmp is left behind.
    if(std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::remove(tmp.c_str());
        return fail(out + ": cannot write the file");
    }
    printf("%s: %zu frames, %zu bytes\n", out.c_str(), anim.frames.size(), bytes.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Help is recognised only as the first argument.
    if(argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        fputs(usage, stdout);
        return 0;
    }
    if(argc >= 2 && !strcmp(argv[1], "make")) return cmd_make(argc, argv);
    if(argc >= 2 && !strcmp(argv[1], "info")) return cmd_info(argc, argv);
    return fail(std::string("expected make or info\n") + usage);
}
