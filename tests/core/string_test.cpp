// KivoString: inline and heap storage, growth arithmetic and the operations' edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"
#include "kivo/core/memmgr.h"
#include "kivo/core/memmgr_heap.h"
#include "kivo/core/string.h"

namespace {

// A string owned by the test, released through the firmware.
struct Str {
    // The owned string is freed by the destructor, so a test that replaces it must free the old
    // one first.
    KivoString* s;
    explicit Str(const char* text = nullptr)
        : s(text ? kivo_string_alloc_set_str(text) : kivo_string_alloc()) {
    }
    ~Str() {
        kivo_string_free(s);
    }
    // Copies the current contents out as a std::string for comparisons.
    std::string text() const {
        return kivo_string_get_cstr(s);
    }
    // Lets a Str be passed wherever the string functions take a KivoString pointer.
    operator KivoString*() const {
        return s;
    }
};

TEST(String, SixBytesStayInlineSevenMoveToTheHeap) {
    size_t before = xPortGetFreeHeapSize();
    {
        Str six("abcdef");
        // Six characters plus the terminator fill the inline capacity of 7.
        EXPECT_EQ(kivo_string_capacity(six), 7u);
        // One small block for the whole string.
        EXPECT_EQ(before - xPortGetFreeHeapSize(), memmgr_heap_get_block_size(six.s));

        // Seven characters need 8 bytes, more than the inline 7, and the heap capacity of 12 is (7
        // + 1) * 3 / 2.
        Str seven("abcdefg");
        EXPECT_EQ(kivo_string_capacity(seven), 12u);
        EXPECT_EQ(seven.text(), "abcdefg");
        EXPECT_EQ(kivo_string_size(seven), 7u);
    }
    // Both strings are freed at the end of the scope, inline and heap storage alike.
    EXPECT_EQ(xPortGetFreeHeapSize(), before);
}

TEST(String, AppendingGrowsByHalfAgain) {
    Str s;
    std::vector<std::pair<size_t, size_t>> growth; // (length reached, new capacity)
    size_t capacity = kivo_string_capacity(s);
    std::string expected;
    // Fifty appends cross five growth points, and each is recorded as the length at which the
    // capacity changed.
    for(int i = 0; i < 50; i++) {
        char c = static_cast<char>('a' + i % 26);
        kivo_string_push_back(s, c);
        expected.push_back(c);
        if(kivo_string_capacity(s) != capacity) {
            capacity = kivo_string_capacity(s);
            growth.emplace_back(kivo_string_size(s), capacity);
        }
    }
    // Each pair fits new capacity = (length + 1) * 3 / 2 in integer division; for example, 12
    // gives 13 * 3 / 2 = 19 and 30 gives 31 * 3 / 2 = 46.
    std::vector<std::pair<size_t, size_t>> want{{7, 12}, {12, 19}, {19, 30}, {30, 46}, {46, 70}};
    EXPECT_EQ(growth, want);
    EXPECT_EQ(s.text(), expected);
}

TEST(String, ReserveMovesBetweenInlineAndHeap) {
    Str s("hello, world");
    // A request above the current capacity is taken exactly as given.
    kivo_string_reserve(s, 100);
    EXPECT_EQ(kivo_string_capacity(s), 100u);
    kivo_string_left(s, 5);
    kivo_string_reserve(s, 3); // raised to length + 1, which fits inline
    EXPECT_EQ(kivo_string_capacity(s), 7u);
    EXPECT_EQ(s.text(), "hello");
    // Nine exceeds the inline 7, so storage moves back to the heap with exactly that capacity.
    kivo_string_reserve(s, 9);
    EXPECT_EQ(kivo_string_capacity(s), 9u);
    EXPECT_EQ(s.text(), "hello");
    // Reset empties the string and returns it to inline storage.
    kivo_string_reset(s);
    EXPECT_EQ(kivo_string_capacity(s), 7u);
    EXPECT_TRUE(kivo_string_empty(s));
}

TEST(String, PrintfFormatsLongTextsCompletely) {
    Str s("x");
    std::string long_text(100, 'z');
    // The output far exceeds the string's current capacity, and the return value is the full
    // length: 100 + 15 = 115 characters.
    int n = kivo_string_printf(s, "%s-%04X-%lu-%zu-%.2f", long_text.c_str(), 0xBEu, 42ul, (size_t)7, 3.14159);
    std::string expected = long_text + "-00BE-42-7-3.14";
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(s.text(), expected);

    // Returns only the number of characters appended.
    EXPECT_EQ(kivo_string_cat_printf(s, "[%d]", -5), 4);
    EXPECT_EQ(s.text(), expected + "[-5]");

    // Str(nullptr) allocates an empty string, which is freed by hand before being replaced, so the
    // destructor frees only the printf result.
    Str made(nullptr);
    kivo_string_free(made.s);
    made.s = kivo_string_alloc_printf("%s/%s", "/ext", "update");
    EXPECT_EQ(made.text(), "/ext/update");
}

TEST(String, LeftRightAndTrim) {
    struct Case {
        const char* text;
        size_t index;
        const char* left;
        const char* right;
    };
    // An index past the end, such as 60 on a six-letter text, leaves left unchanged and right
    // empty, the same as an index equal to the length.
    for(const Case& c : {Case{"abcdef", 0, "", "abcdef"}, Case{"abcdef", 2, "ab", "cdef"},
                         Case{"abcdef", 6, "abcdef", ""}, Case{"abcdef", 60, "abcdef", ""},
                         Case{"a longer heap text", 9, "a longer ", "heap text"}}) {
        Str left(c.text);
        kivo_string_left(left, c.index);
        EXPECT_EQ(left.text(), c.left) << c.text << " " << c.index;
        Str right(c.text);
        kivo_string_right(right, c.index);
        EXPECT_EQ(right.text(), c.right) << c.text << " " << c.index;
    }

    struct TrimCase {
        const char* text;
        const char* set;
        const char* result;
    };
    // An empty set trims nothing, and a text made only of set characters becomes empty.
    for(const TrimCase& c : {TrimCase{"  value \r\n", " \r\n", "value"}, TrimCase{" \t \t", " \t", ""},
                             TrimCase{"xxaxx", "x", "a"}, TrimCase{"abc", "", "abc"},
                             TrimCase{"", " ", ""}}) {
        Str s(c.text);
        kivo_string_trim(s, c.set);
        EXPECT_EQ(s.text(), c.result) << "'" << c.text << "'";
        // The stored size tracks the trimmed text, not only the terminator's position.
        EXPECT_EQ(kivo_string_size(s), std::string(c.result).size());
    }
}

TEST(String, Searches) {
    // The path is 25 characters long, with slashes at 0, 4, 11 and 14 and "update" at 5 and 15.
    Str s("/ext/update/f7/update.fuf");
    EXPECT_EQ(kivo_string_search_char(s, '/', 0), 0u);
    EXPECT_EQ(kivo_string_search_char(s, '/', 1), 4u);
    EXPECT_EQ(kivo_string_search_char(s, '#', 0), KIVO_STRING_FAILURE);
    // Starting at the length is allowed but finds nothing.
    EXPECT_EQ(kivo_string_search_char(s, '/', kivo_string_size(s)), KIVO_STRING_FAILURE);
    // Reverse search returns the last slash at or after the start, so there is none from 15.
    EXPECT_EQ(kivo_string_search_rchar(s, '/', 0), 14u);
    EXPECT_EQ(kivo_string_search_rchar(s, '/', 15), KIVO_STRING_FAILURE);
    EXPECT_EQ(kivo_string_search_str(s, "update", 0), 5u);
    EXPECT_EQ(kivo_string_search_str(s, "update", 6), 15u);
    // An empty needle matches at the start position, even at the end of the text.
    EXPECT_EQ(kivo_string_search_str(s, "", kivo_string_size(s)), kivo_string_size(s));
    EXPECT_EQ(kivo_string_search_str(s, "nothing", 0), KIVO_STRING_FAILURE);
    EXPECT_TRUE(kivo_string_start_with_str(s, "/ext/"));
    EXPECT_FALSE(kivo_string_start_with_str(s, "/bkp/"));
    EXPECT_TRUE(kivo_string_end_with_str(s, ".fuf"));
    // A suffix longer than the text never matches.
    EXPECT_FALSE(kivo_string_end_with_str(s, "x/ext/update/f7/update.fuf"));
}

TEST(String, SetCatCompareReplace) {
    Str a("alpha");
    Str b("beta");
    EXPECT_LT(kivo_string_cmp(a, b), 0);
    EXPECT_EQ(kivo_string_cmp_str(a, "alpha"), 0);
    EXPECT_GT(kivo_string_cmp_str(a, "al"), 0);
    kivo_string_cat(a, b);
    EXPECT_EQ(a.text(), "alphabeta");
    kivo_string_set(b, a);
    EXPECT_EQ(b.text(), "alphabeta");
    kivo_string_cat_str(a, "-gamma");
    EXPECT_EQ(a.text(), "alphabeta-gamma");
    EXPECT_EQ(kivo_string_get_char(a, 5), 'b');

    // Replacing four characters at position 5 with nothing deletes "beta".
    kivo_string_replace_at(a, 5, 4, "");
    EXPECT_EQ(a.text(), "alpha-gamma");
    kivo_string_replace_at(a, 0, 5, "a much longer head");
    EXPECT_EQ(a.text(), "a much longer head-gamma");
    // A position equal to the length with zero characters replaced appends the text.
    kivo_string_replace_at(a, kivo_string_size(a), 0, "!");
    EXPECT_EQ(a.text(), "a much longer head-gamma!");
}

class StringDeath : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style re-runs the test binary for each death statement instead of forking
        // the running process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(StringDeath, BrokenArgumentsStopTheSystemWithTheCondition) {
    // Each statement sends the crash report to stderr, where the pattern is matched, and must exit
    // with code 3; "abc" has length 3, so index 3 is one past the last character.
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            Str s("abc");
            kivo_string_get_char(s, 3);
        },
        ::testing::ExitedWithCode(3),
        "\\[CRASH\\]\\[main\\] index < length_of\\(string\\)");
    // Position 2 leaves only one character, fewer than the two to be replaced.
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            Str s("abc");
            kivo_string_replace_at(s, 2, 2, "x");
        },
        ::testing::ExitedWithCode(3),
        "pos <= length && len <= length - pos");
    // Start 4 is past the length of 3.
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            Str s("abc");
            kivo_string_search_char(s, 'a', 4);
        },
        ::testing::ExitedWithCode(3),
        "start <= length_of\\(string\\)");
    // A null string pointer fails its own check.
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            kivo_string_size(nullptr);
        },
        ::testing::ExitedWithCode(3),
        "s != NULL");
}

} // namespace
