// Small utilities: CRC-32, paths, hex, integer parsing, run-length decoding,
// low-pass filter and calendar conversions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datetime/datetime.h"
#include "kivo/core/string.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/dsp.h"
#include "toolbox/hex.h"
#include "toolbox/path.h"
#include "toolbox/rle_encode.h"
#include "toolbox/strint.h"
#include "utz/utz.h"

namespace {

// Copies the text out before freeing the KivoString, so the returned std::string stays valid after
// the free; every KivoString these tests allocate is released by passing it through here.
std::string take(KivoString* string) {
    std::string text = kivo_string_get_cstr(string);
    kivo_string_free(string);
    return text;
}

} // namespace

TEST(Crc32, MatchesCheckValueAndZlibInPieces) {
    const char* digits = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(crc32_calc_buffer(0, digits, 9), 0xCBF43926u);
    // Passing an earlier result as the first argument continues the computation: the CRC of the
    // first 4 digits, fed back in with the remaining 5, must equal the one-shot CRC.
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, digits, 4), digits + 4, 5), 0xCBF43926u);
    // With zero bytes the starting value 0 comes back unchanged.
    EXPECT_EQ(crc32_calc_buffer(0, digits, 0), 0u);

    // The fixed seed gives the same data on every run; 10007 is not a multiple of 333, so the
    // pieces are 30 of 333 bytes (9990) and a last one of 17.
    std::mt19937 random(7);
    std::vector<uint8_t> data(10007);
    for(auto& byte : data) byte = uint8_t(random());
    uint32_t piecewise = 0;
    for(size_t offset = 0; offset < data.size(); offset += 333) {
        // The min caps the final piece at the 17 bytes that remain instead of reading past the
        // vector.
        piecewise = crc32_calc_buffer(piecewise, data.data() + offset, std::min<size_t>(333, data.size() - offset));
    }
    // zlib's crc32, started at 0, is the reference the chained pieces must reproduce.
    EXPECT_EQ(piecewise, uint32_t(crc32(0, data.data(), uInt(data.size()))));
}

// In the append cases the suffix loses surrounding whitespace and slashes, one separator joins the
// parts, an empty suffix still adds a trailing slash and an empty path gives an absolute result;
// path_append (in place) and path_concat (into a new string) must agree on each case.
TEST(Path, CleanupAppendConcatAndDirname) {
    struct {
        const char* path;
        const char* suffix;
        const char* expected;
    } appends[] = {
        {"/ext/update/", " /a/b/ \t", "/ext/update/a/b"},
        {" /ext\n", "file.txt", "/ext/file.txt"},
        {"/ext", "", "/ext/"},
        {"", "x", "/x"},
    };
    for(const auto& c : appends) {
        KivoString* path = kivo_string_alloc_set_str(c.path);
        path_append(path, c.suffix);
        // The streamed text names the failing case, because EXPECT_EQ alone would show only the
        // two strings.
        EXPECT_EQ(take(path), c.expected) << c.path << " + " << c.suffix;

        KivoString* out = kivo_string_alloc();
        path_concat(c.path, c.suffix, out);
        EXPECT_EQ(take(out), c.expected);
    }

    struct {
        const char* path;
        const char* dirname;
    } dirnames[] = {
        {"/ext/.sys_update.txt", "/ext"},
        {"/ext", ""},
        {"name.txt", "name.txt"},
        {" /ext/a/b/// ", "/ext/a"},
    };
    // The cases show that a top-level path yields an empty dirname, a name without any slash comes
    // back unchanged, and trailing slashes and spaces are stripped before the last component is
    // cut off.
    for(const auto& c : dirnames) {
        KivoString* dirname = kivo_string_alloc();
        path_extract_dirname(c.path, dirname);
        EXPECT_EQ(take(dirname), c.dirname) << c.path;
    }

    KivoString* cleaned = kivo_string_alloc_set_str(" \t/ext/dir///\r\n");
    // Whitespace on both ends and every trailing slash go; the inner slashes stay.
    path_cleanup(cleaned);
    EXPECT_EQ(take(cleaned), "/ext/dir");
}

TEST(Hex, NibblesPairsAndStrings) {
    // The nibble is preset to 0x55 so that the failing call below can show it was not written.
    uint8_t nibble = 0x55;
    EXPECT_TRUE(hex_char_to_hex_nibble('f', &nibble));
    EXPECT_EQ(nibble, 15);
    EXPECT_TRUE(hex_char_to_hex_nibble('A', &nibble));
    EXPECT_EQ(nibble, 10);
    nibble = 0x55;
    EXPECT_FALSE(hex_char_to_hex_nibble('g', &nibble));
    EXPECT_EQ(nibble, 0x55) << "an invalid digit leaves the nibble untouched";

    uint8_t out[4] = {};
    // Four characters give two bytes, with upper and lower case both accepted: "0a" is 0x0A and
    // "Ff" is 0xFF.
    EXPECT_TRUE(hex_chars_to_uint8("0aFf", out));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);

    uint8_t single[2] = {0, 0x77};
    // With an odd length the call still succeeds; "ab" becomes 0xAB and the lone "c" is ignored,
    // so the second byte keeps its preset 0x77.
    EXPECT_TRUE(hex_chars_to_uint8("abc", single));
    EXPECT_EQ(single[0], 0xAB);
    EXPECT_EQ(single[1], 0x77) << "a final single character is not decoded";

    EXPECT_FALSE(hex_chars_to_uint8("0g", out));
    // An empty string counts as failure, not as zero bytes decoded.
    EXPECT_FALSE(hex_chars_to_uint8("", out));
}

// Base 0 picks the radix from the prefix ("0x" hex, "0b" binary, a leading 0 octal, so "010" is
// 8); leading spaces count toward the consumed length, parsing stops at the first non-digit ("+7
// rest" consumes 2), and 4294967295 is the largest value that fits, one more overflows.
TEST(Strint, ParsesTheDocumentedCases) {
    struct {
        const char* text;
        uint8_t base;
        StrintParseError error;
        uint32_t value;
        size_t consumed;
    } cases[] = {
        {"  42", 0, StrintParseNoError, 42, 4},
        {"0x1F", 0, StrintParseNoError, 31, 4},
        {"0X1f", 16, StrintParseNoError, 31, 4},
        {"010", 0, StrintParseNoError, 8, 3},
        {"0", 0, StrintParseNoError, 0, 1},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"0x10", 10, StrintParseNoError, 10, 4},
        {"+7 rest", 0, StrintParseNoError, 7, 2},
        {"4294967295", 0, StrintParseNoError, 4294967295u, 10},
        {"19z", 10, StrintParseNoError, 19, 2},
        {"", 0, StrintParseAbsentError, 0, 0},
        {"x", 0, StrintParseAbsentError, 0, 0},
        {"0x", 0, StrintParseAbsentError, 0, 0},
        {"-1", 0, StrintParseSignError, 0, 0},
        {"+-1", 0, StrintParseSignError, 0, 0},
        {"4294967296", 0, StrintParseOverflowError, 0, 0},
        {"99999999999999999999999", 0, StrintParseOverflowError, 0, 0},
    };
    for(const auto& c : cases) {
        // The value is preset so the failure branch can prove nothing was written; end minus text
        // gives the number of characters consumed.
        uint32_t value = 0xDEADBEEF;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.text, &end, &value, c.base), c.error) << '"' << c.text << '"';
        if(c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(size_t(end - c.text), c.consumed) << c.text;
        } else {
            EXPECT_EQ(value, 0xDEADBEEFu) << "no output on failure: " << c.text;
        }
    }

    uint64_t magnitude = 0;
    bool negative = false;
    // The last two arguments bound the magnitude for negative and positive input, here the int8_t
    // range: "-128" passes with magnitude 128 and the sign flag set, while "-129" and "128" each
    // overflow their own bound.
    EXPECT_EQ(strint_to_uint64_internal("-128", nullptr, &magnitude, &negative, 0, 128, 127), StrintParseNoError);
    EXPECT_TRUE(negative);
    EXPECT_EQ(magnitude, 128u);
    EXPECT_EQ(strint_to_uint64_internal("-129", nullptr, &magnitude, &negative, 0, 128, 127), StrintParseOverflowError);
    EXPECT_EQ(strint_to_uint64_internal("128", nullptr, &magnitude, &negative, 0, 128, 127), StrintParseOverflowError);
}

TEST(Rle, DecodesRunsAndRefusesOverflowAndTruncatedSource) {
    // A count byte with the high bit set copies the next (count & 0x7F) blocks literally,
    // otherwise the next block repeats count times: 0x03 'A' gives "AAA" and 0x82 'B' 'C' gives
    // "BC", 5 bytes in all.
    const uint8_t source[] = {0x03, 0x41, 0x82, 0x42, 0x43};
    uint8_t out[16] = {};
    size_t length = 0;
    ASSERT_TRUE(rle_decompress(source, sizeof(source), out, sizeof(out), 1, &length));
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "AAABC");

    EXPECT_FALSE(rle_decompress(source, sizeof(source), out, 4, 1, &length)) << "output past dest_len";

    // Two-byte blocks: repeat "xy" twice, then one literal block.
    const uint8_t blocks[] = {0x02, 'x', 'y', 0x81, 'a', 'b'};
    ASSERT_TRUE(rle_decompress(blocks, sizeof(blocks), out, sizeof(out), 2, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "xyxyab");

    // Runs whose bytes lie past src_len are refused (the buffer holds more, the
    // declared source does not).
    const uint8_t literal_past_end[] = {0x83, 'a', 'b', 'c'};
    EXPECT_FALSE(rle_decompress(literal_past_end, 3, out, sizeof(out), 1, &length));
    const uint8_t block_past_end[] = {0x05, 'a', 'b'};
    EXPECT_FALSE(rle_decompress(block_past_end, 2, out, sizeof(out), 2, &length));

    // A zero count produces nothing.
    const uint8_t empty_runs[] = {0x80, 0x00, 'z', 0x81, 'q'};
    ASSERT_TRUE(rle_decompress(empty_runs, sizeof(empty_runs), out, sizeof(out), 1, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "q");
}

TEST(Dsp, LowPassWeighsPreviousOutput) {
    // The result is first*(1-third) + second*third: 10*0.75 + 0*0.25 = 7.5, so a weight of 1
    // returns the second argument and 0 the first.
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 0.0f, 0.25f), 7.5f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 20.0f, 1.0f), 20.0f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 20.0f, 0.0f), 10.0f);
}

TEST(DateTime, WeekdaysLeapYearsAndTimestampRoundTrip) {
    // The numbering runs Monday = 1 to Sunday = 7: 1 January 2024 was a Monday, 13 December 2026
    // is a Sunday.
    EXPECT_EQ(utz_dayofweek(2024, 1, 1), 1);
    EXPECT_EQ(utz_dayofweek(2024, 2, 29), 4);
    EXPECT_EQ(utz_dayofweek(2000, 1, 1), 6) << "January 2000 counts leap days from 1999";
    EXPECT_EQ(utz_dayofweek(2000, 2, 29), 2);
    EXPECT_EQ(utz_dayofweek(2399, 12, 31), 5);
    EXPECT_EQ(utz_dayofweek(2026, 12, 13), 7);

    // The Gregorian rule: 2000 is divisible by 400 and so is leap, 2100 is divisible by 100 only
    // and is not.
    EXPECT_TRUE(datetime_is_leap_year(2000));
    EXPECT_FALSE(datetime_is_leap_year(2100));
    EXPECT_TRUE(datetime_is_leap_year(2024));
    EXPECT_EQ(datetime_get_days_per_year(2023), 365);
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);

    DateTime moment = {};
    // The fourth date field is the day of week, 5 for Friday; 1708695930 is the Unix time of
    // 2024-02-23 13:45:30 with no time zone applied.
    moment.date = {2024, 2, 23, 5};
    moment.time = {13, 45, 30};
    EXPECT_EQ(datetime_datetime_to_timestamp(&moment), 1708695930u);

    // Every day from 2000 to 2040 at a varying time of day converts back unchanged.
    for(uint64_t timestamp = 946684800; timestamp < 2208988800; timestamp += 86400 + 3607) {
        DateTime converted = datetime_timestamp_to_datetime(timestamp);
        ASSERT_EQ(datetime_datetime_to_timestamp(&converted), timestamp);
        // The day of week filled in by the conversion must match the independent weekday formula.
        ASSERT_EQ(converted.date.dayofweek,
                  utz_dayofweek(converted.date.year, converted.date.month, converted.date.dayofmonth));
    }
    DateTime epoch = datetime_timestamp_to_datetime(0);
    EXPECT_EQ(epoch.date.year, 1970);
    EXPECT_EQ(epoch.date.month, 1);
    EXPECT_EQ(epoch.date.dayofmonth, 1);
}
