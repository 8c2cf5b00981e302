// pendrix-fontgen on a small BDF font written by the test: glyphs taken from the
// source, made shorter, replaced by drawn ones, and the errors for characters that
// are missing or do not fit the line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Outcome of one run of the tool: its exit code, and everything it printed to stdout and stderr
// together. The status stays -1 when the tool could not be started.
struct Result {
    int status;
    std::string output;
};

// Runs the tool through the shell with args appended as they are, so paths and values must not
// contain characters the shell would interpret. The appended redirection sends error messages into
// the same pipe, where the tests look for them.
Result run(const std::string& args) {
    Result r{-1, ""};
    FILE* p = popen((std::string(PENDRIX_FONTGEN_TOOL) + " " + args + " 2>&1").c_str(), "r");
    if(p == nullptr) return r;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = pclose(p);
    // A run ended by a signal is reported as -1, not as an exit code.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// 'A' (3 x 3 on the base line), 'B' (3 x 4, one row below the base line) and 'I' (a
// one-pixel stem one column in from the pen, in the same 4-pixel advance).
const char* kBdf =
    "STARTFONT 2.1\n"
    "FONT -test-tiny-medium-r-normal--4-40-75-75-c-40-iso10646-1\n"
    "SIZE 4 75 75\n"
    "FONTBOUNDINGBOX 3 4 0 -1\n"
    "STARTPROPERTIES 4\n"
    "FONT_ASCENT 3\n"
    "FONT_DESCENT 1\n"
    "CHARSET_REGISTRY \"ISO10646\"\n"
    "CHARSET_ENCODING \"1\"\n"
    "ENDPROPERTIES\n"
    "CHARS 3\n"
    "STARTCHAR A\nENCODING 65\nSWIDTH 1000 0\nDWIDTH 4 0\nBBX 3 3 0 0\nBITMAP\n40\nA0\nE0\nENDCHAR\n"
    "STARTCHAR B\nENCODING 66\nSWIDTH 1000 0\nDWIDTH 4 0\nBBX 3 4 0 -1\nBITMAP\nC0\nA0\nC0\n80\nENDCHAR\n"
    "STARTCHAR I\nENCODING 73\nSWIDTH 1000 0\nDWIDTH 4 0\nBBX 1 3 1 0\nBITMAP\n80\n80\n80\nENDCHAR\n"
    "ENDFONT\n";

// Each test gets a fresh temporary directory holding t.bdf, written from kBdf. TearDown removes
// that directory together with everything the test wrote into it.
class FontGen : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fontgen_XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place, and the name is copied into dir_ before
        // tmpl goes out of scope.
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/t.bdf") << kBdf;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The default line height of 4 and base line of 1 match the source's ascent of 3 and descent
    // of 1, so every source glyph fits unchanged unless a test narrows the line.
    std::string base(const std::string& chars, int line_height = 4, int base_line = 1) {
        return "--name t --line-height " + std::to_string(line_height) + " --base-line " + std::to_string(base_line) +
               " --chars " + chars + " --source " + dir_ + "/t.bdf";
    }
    std::string dir_;
};

// The dump prints a header line for each glyph and then one row per bitmap row. B's ofs_y=-1
// carries the source BBX offset of one row below the base line.
TEST_F(FontGen, TakesGlyphsFromTheSource) {
    Result r = run(base("0x41-0x42") + " --dump");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("U+0041 adv=4 ofs_x=0 ofs_y=0\n.#.\n#.#\n###\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("U+0042 adv=4 ofs_x=0 ofs_y=-1\n##.\n#.#\n##.\n#..\n"), std::string::npos) << r.output;
}

// A line height of 3 leaves one row fewer than the source. --drop-row 1 removes A's second row,
// leaving its first and third. B comes whole from g.txt with its header values, and the leading //
// line shows that comment lines in a glyph file are skipped.
TEST_F(FontGen, DropsARowAndTakesDrawnGlyphs) {
    std::ofstream(dir_ + "/g.txt") << "// drawn\nU+0042 adv=3 ofs_x=1 ofs_y=0\n#.\n.#\n";
    Result r = run(base("0x41-0x42", 3, 1) + " --drop-row 1 --glyphs " + dir_ + "/g.txt --dump");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("U+0041 adv=4 ofs_x=0 ofs_y=0\n.#.\n###\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("U+0042 adv=3 ofs_x=1 ofs_y=0\n#.\n.#\n"), std::string::npos) << r.output;
}

// With --proportional, the stem I (BBX 1 3 1 0, DWIDTH 4) is moved to ofs_x 0 and gets advance 2,
// its one ink column plus one. A's advance is 3 + 1 = 4, the same as before. The drawn B keeps its
// own adv=6 and ofs_x=1.
TEST_F(FontGen, ProportionalGlyphsAdvanceByTheirInkButDrawnOnesKeepTheirs) {
    std::ofstream(dir_ + "/g.txt") << "U+0042 adv=6 ofs_x=1 ofs_y=0\n#.\n.#\n";
    Result r = run(base("0x41-0x42,0x49") + " --proportional --glyphs " + dir_ + "/g.txt --dump");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("U+0041 adv=4 ofs_x=0 ofs_y=0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("U+0049 adv=2 ofs_x=0 ofs_y=0\n#\n#\n#\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("U+0042 adv=6 ofs_x=1 ofs_y=0\n"), std::string::npos) << r.output;
    // Without the option the stem keeps the source's advance and place.
    r = run(base("0x49") + " --dump");
    EXPECT_NE(r.output.find("U+0049 adv=4 ofs_x=1 ofs_y=0\n"), std::string::npos) << r.output;
}

// The generated file repeats the command line, beginning with the tool's name and the options in
// the order base() writes them. The --note text appears as its own comment line, each bitmap byte
// is followed by its row picture, and a cmap entry is written for the single character.
TEST_F(FontGen, WritesAFontRecordWithItsCommandLine) {
    Result r = run(base("0x41") + " --note hello --out " + dir_ + "/t.cpp");
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(dir_ + "/t.cpp");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    EXPECT_NE(s.find("pendrix-fontgen --name t --line-height 4 --base-line 1 --chars 0x41"), std::string::npos) << s;
    EXPECT_NE(s.find("// hello\n"), std::string::npos) << s;
    EXPECT_NE(s.find("extern const PxFont t = {"), std::string::npos) << s;
    EXPECT_NE(s.find("0x40, // .#."), std::string::npos) << s;
    EXPECT_NE(s.find("{0x41, 1, 1, 0, nullptr, PxFontCmapRange}"), std::string::npos) << s;
}

TEST_F(FontGen, RefusesWhatItCannotMake) {
    std::ofstream(dir_ + "/bad.txt") << "U+0041 adv=4\n#\n";
    std::ofstream(dir_ + "/ragged.txt") << "U+0041 adv=4 ofs_x=0 ofs_y=0\n##\n#\n";
    std::ofstream(dir_ + "/extra.txt") << "U+0043 adv=4 ofs_x=0 ofs_y=0\n#\n";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {base("0x41-0x43") + " --dump", "no source has U+0043"},
        {base("0x42", 3, 0) + " --dump", "U+0042 (" + dir_ + "/t.bdf) does not fit the line"},
        {base("0x41", 2, 0) + " --dump", "U+0041 (" + dir_ + "/t.bdf) does not fit the line"},
        {base("0x41") + " --glyphs " + dir_ + "/bad.txt --dump", "expected \"U+XXXX adv=N ofs_x=N ofs_y=N\""},
        {base("0x41") + " --glyphs " + dir_ + "/ragged.txt --dump", "rows of one glyph must have the same width"},
        {base("0x41") + " --glyphs " + dir_ + "/extra.txt --dump", "drawn glyph outside the character set"},
        {base("0x41") + " --glyphs " + dir_ + "/none.txt --dump", "cannot read the glyph file"},
        {"--name t --line-height 4 --base-line 1 --chars 0x41 --source " + dir_ + "/none.bdf --dump",
         "cannot read the font"},
        {base("0x41", 4, 4) + " --dump", "the base line must lie within the line height"},
        {base("x") + " --dump", "bad character set item"},
        {base("0x41"), "missing option"},
    };
    // EXPECT rather than ASSERT lets every case run and report even after one fails.
    for(const Case& c : cases) {
        Result r = run(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    }
}

} // namespace
