// pendrix-fontgen: makes a font of the graphics library from X11 bitmap fonts and
// hand-drawn glyphs. Run from the repository's top folder; see --help.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fontgen.h"

using namespace fontgen;

namespace {

const char* usage =
    "usage: pendrix-fontgen --name NAME --line-height N --base-line N --chars SET\n"
    "                       [--source FONT]... [--glyphs FILE] [--drop-row N] [--proportional]\n"
    "                       [--note TEXT]... (--out FILE | --dump)\n"
    "  --source FONT   a bitmap font (PCF or BDF, may be gzipped); several are tried in order\n"
    "  --glyphs FILE   hand-drawn glyphs; they replace those of the sources\n"
    "  --drop-row N    remove the pixel row N above the base line (0 = just above) from\n"
    "                  every glyph taken from a source, making the font one pixel shorter\n"
    "  --proportional  glyphs taken from a source advance by their ink width plus one\n"
    "                  blank column (the digits share the widest digit's advance);\n"
    "                  hand-drawn glyphs keep the advance their file gives\n"
    "  --chars SET     code points, e.g. 0x20-0x7E,0x25B6\n"
    "  --note TEXT     a line for the generated file's header\n"
    "  --dump          print the glyphs as text instead of writing a font\n";

int fail(const std::string& message) {
    fprintf(stderr, "pendrix-fontgen: %s\n", message.c_str());
    return 1;
}

// Source glyphs advance by their ink plus one blank column, starting at the pen;
// the digits keep one common advance so that numbers do not jitter as they change.
void make_proportional(std::map<uint32_t, Glyph>* glyphs, const std::map<uint32_t, std::string>& origin) {
    int digit_adv = 0;
    for(uint32_t d = '0'; d <= '9'; d++) {
        auto it = glyphs->find(d);
        if(it != glyphs->end()) digit_adv = std::max(digit_adv, it->second.box_w + 1);
    }
    for(auto& [cp, g] : *glyphs) {
        if(origin.at(cp) == "drawn" || g.box_w == 0) continue;
        if(cp >= '0' && cp <= '9') {
            g.ofs_x = (digit_adv - 1 - g.box_w + 1) / 2; // centred in the common cell
            g.adv_w = digit_adv;
        } else {
            g.ofs_x = 0;
            g.adv_w = g.box_w + 1;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    FontSpec spec;
    std::vector<std::string> sources;
    std::vector<std::string> notes;
    std::string glyph_file, out_path, chars;
    int drop = -1;
    bool dump = false, proportional = false, have_lh = false, have_bl = false;
    std::string command = "pendrix-fontgen";
    for(int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](std::string* v) {
            if(i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        if(arg == "--help") {
            fputs(usage, stdout);
            return 0;
        }
        if(arg == "--dump") {
            dump = true;
            continue;
        }
        if(arg == "--proportional") {
            proportional = true;
            command += " " + arg;
            continue;
        }
        if(!value(&v)) return fail("missing value after " + arg + "\n" + usage);
        if(arg != "--note" && arg != "--out") command += " " + arg + " " + v;
        if(arg == "--name") spec.name = v;
        else if(arg == "--line-height") spec.line_height = atoi(v.c_str()), have_lh = true;
        else if(arg == "--base-line") spec.base_line = atoi(v.c_str()), have_bl = true;
        else if(arg == "--chars") chars = v;
        else if(arg == "--source") sources.push_back(v);
        else if(arg == "--glyphs") glyph_file = v;
        else if(arg == "--drop-row") drop = atoi(v.c_str());
        else if(arg == "--note") notes.push_back(v);
        else if(arg == "--out") out_path = v;
        else return fail("unknown option " + arg + "\n" + usage);
    }
    if(spec.name.empty() || !have_lh || !have_bl || chars.empty() || (out_path.empty() && !dump))
        return fail(std::string("missing option\n") + usage);
    if(spec.line_height <= 0 || spec.base_line < 0 || spec.base_line >= spec.line_height)
        return fail("the base line must lie within the line height");
    std::string error;
    if(!parse_char_set(chars, &spec.code_points, &error)) return fail(error.empty() ? "empty character set" : error);

    std::map<uint32_t, Glyph> drawn;
    if(!glyph_file.empty() && !read_glyph_file(glyph_file, &drawn, &error)) return fail(error);

    std::map<uint32_t, Glyph> glyphs;
    std::map<uint32_t, std::string> origin;
    for(uint32_t cp : spec.code_points) {
        Glyph g;
        bool found = false;
        auto it = drawn.find(cp);
        if(it != drawn.end()) {
            g = it->second;
            found = true;
            origin[cp] = "drawn";
        }
        for(size_t s = 0; !found && s < sources.size(); s++) {
            if(load_source_glyph(sources[s], cp, &g, &error)) {
                found = true;
                if(drop >= 0) drop_row(&g, drop);
                origin[cp] = sources[s];
            } else if(!error.empty()) {
                return fail(error);
            }
        }
        char name[16];
        snprintf(name, sizeof name, "U+%04X", (unsigned)cp);
        if(!found) return fail(std::string("no source has ") + name + " and no glyph is drawn for it");
        trim_glyph(&g);
        const int ascent = spec.line_height - spec.base_line;
        if(g.box_h > 0 && (g.ofs_y < -spec.base_line || g.ofs_y + g.box_h > ascent))
            return fail(std::string(name) + " (" + origin[cp] + ") does not fit the line:\n" + describe_glyph(cp, g));
        glyphs[cp] = g;
    }
    if(proportional) make_proportional(&glyphs, origin);
    for(const auto& [cp, g] : drawn)
        if(!glyphs.count(cp)) return fail("drawn glyph outside the character set:\n" + describe_glyph(cp, g));

    if(dump) {
        for(uint32_t cp : spec.code_points) printf("// from %s\n%s\n", origin[cp].c_str(), describe_glyph(cp, glyphs[cp]).c_str());
        return 0;
    }

    std::string header = "// " + spec.name + ": line height " + std::to_string(spec.line_height) + ", base line " +
                         std::to_string(spec.base_line) + ", 1 bit per pixel.\n// Generated by tools/fontgen; do not edit. Regenerate from the repository's top\n// folder, after a build, with (tools/fontgen/make_fonts.sh runs all five):\n//   build/tools/fontgen/" +
                         command + " --out " + out_path + "\n";
    for(const std::string& n : notes) header += "// " + n + "\n";
    header += "\n";
    std::ofstream out(out_path);
    if(!out) return fail("cannot write " + out_path);
    out << emit_font(spec, glyphs, header);
    if(!out.good()) return fail("cannot write " + out_path);
    return 0;
}
