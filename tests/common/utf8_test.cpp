#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelmi {
namespace {

struct DecodeCase {
    std::string_view text;
    char32_t value;      // when length > 0
    std::size_t length;  // 0: malformed at the front
};

TEST(Utf8, DecodesOneScalarAndRefusesEveryMalformedForm) {
    const DecodeCase cases[] = {
        {"A", U'A', 1},
        {std::string_view("\0", 1), 0, 1},
        {"\xC2\x80", 0x80, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xED\x9F\xBF", 0xD7FF, 3},
        {"\xEE\x80\x80", 0xE000, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xC3\xA9\xFF", 0xE9, 2},  // the first scalar; the text as a whole is malformed
        // Malformed.
        {"\x80", 0, 0},  // a continuation byte alone
        {"\xBF\x80", 0, 0},
        {"\xC0\x80", 0, 0},  // overlong forms
        {"\xC1\xBF", 0, 0},
        {"\xE0\x9F\xBF", 0, 0},
        {"\xF0\x8F\xBF\xBF", 0, 0},
        {"\xED\xA0\x80", 0, 0},  // surrogates
        {"\xED\xBF\xBF", 0, 0},
        {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xF8\x88\x80\x80\x80", 0, 0},  // no five- or six-byte forms
        {"\xFE", 0, 0},
        {"\xFF", 0, 0},
        {"\xE2\x82", 0, 0},  // cut short
        {"\xF0\x9F\x98", 0, 0},
        {"\xE2\x28\xA1", 0, 0},  // a lead byte followed by no continuation
        {"\xC3\xC3\xA9", 0, 0},
    };
    for (const auto& c : cases) {
        const Utf8Scalar got = utf8_decode(c.text, 0);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(std::string(c.text));
        if (c.length > 0) {
            EXPECT_EQ(got.value, c.value) << testing::PrintToString(std::string(c.text));
        }
        EXPECT_EQ(is_valid_utf8(c.text), c.length == c.text.size())
            << testing::PrintToString(std::string(c.text));
    }
    // A sequence that would run past the end is malformed even where the bytes beyond exist.
    const std::string_view whole = "a\xE2\x82\xAC";
    EXPECT_EQ(utf8_decode(whole.substr(0, 3), 1).length, 0u);
    EXPECT_EQ(utf8_decode(whole, 1).length, 3u);
}

TEST(Utf8, AppendWritesTheShortestFormOfEveryLength) {
    for (const char32_t c : {U'\0', U'z', char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                             char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string out = "x";
        append_utf8(out, c);
        const Utf8Scalar back = utf8_decode(out, 1);
        EXPECT_EQ(back.length, out.size() - 1) << static_cast<unsigned>(c);
        EXPECT_EQ(back.value, c);
    }
}

// The two rules for what one U+FFFD stands for: they agree on well-formed text and on a lone bad
// byte, and differ only where a lead byte is followed by continuation bytes that could still have
// completed it.
TEST(Utf8, MalformedTextReadsAsFffdByEachRule) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string_view text;
        std::string each_byte, maximal_subpart;
    } cases[] = {
        {"", "", ""},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // well-formed: as it is
        {"a\xFF"
         "b",
         "a" + R + "b", "a" + R + "b"},
        {"\x80\xBF", R + R, R + R},  // continuation bytes alone
        {"\xE2\x82", R + R, R},      // cut short at the end
        {"\xE2\x82"
         "x",
         R + R + "x", R + "x"},
        {"\xF0\x9F\x98", R + R + R, R},
        {"\xF0\x9F\x98"
         "\xF0\x9F\x98\x80",
         R + R + R + "\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"\xE2\x28\xA1", R + "(" + R, R + "(" + R},  // a lead byte followed by no continuation
        {"\xC0\x80", R + R, R + R},                  // overlong: C0 never starts a sequence
        {"\xE0\x80\x80", R + R + R, R + R + R},      // overlong after E0: the second byte is out of range
        {"\xE0\xA0", R + R, R},
        {"\xED\xA0\x80", R + R + R, R + R + R},  // a surrogate
        {"\xED\x9F", R + R, R},
        {"\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},  // above U+10FFFF
        {"\xF4\x8F\xBF", R + R + R, R},
        {"\xF5\x80", R + R, R + R},  // F5 and above never start a sequence
    };
    for (const auto& c : cases) {
        const std::string shown = testing::PrintToString(std::string(c.text));
        EXPECT_EQ(to_valid_utf8(c.text, Utf8Errors::each_byte), c.each_byte) << shown;
        EXPECT_EQ(to_valid_utf8(c.text, Utf8Errors::maximal_subpart), c.maximal_subpart) << shown;
        // utf8_next reads the same characters, one at a time.
        for (const auto errors : {Utf8Errors::each_byte, Utf8Errors::maximal_subpart}) {
            std::string read;
            for (std::size_t pos = 0; pos < c.text.size();) {
                const Utf8Scalar next = utf8_next(c.text, pos, errors);
                ASSERT_GT(next.length, 0u) << shown;
                append_utf8(read, next.value);
                pos += next.length;
            }
            EXPECT_EQ(read, errors == Utf8Errors::each_byte ? c.each_byte : c.maximal_subpart) << shown;
        }
    }
}

struct TrimCase {
    std::string_view text;
    std::string_view trimmed;
    bool blank;
};

TEST(Utf8, TrimAndBlankByTheWhiteSpaceProperty) {
    const TrimCase cases[] = {
        {"", "", true},
        {" \t\r\n\v\f", "", true},
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81"
         "\x9F"
         "\xE3\x80\x80",
         "", true},  // every White_Space character above ASCII
        {"\xE3\x80\x80"
         "42\xC2\xA0",
         "42", false},
        {" a b ", "a b", false},
        {"\xE2\x80\x8B", "\xE2\x80\x8B", false},  // zero-width space is not White_Space
        {"\xEF\xBB\xBF"
         "0",
         "\xEF\xBB\xBF"
         "0",
         false},  // nor the byte order mark
        {"\xE2\x80\x8B ", "\xE2\x80\x8B", false},
        // Trimming stops at a malformed byte from either side, and such text is never blank.
        {" \xFF ", "\xFF", false},
        {" \xC2", "\xC2", false},
        {"\xA0 x", "\xA0 x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
        EXPECT_EQ(is_blank_utf8(c.text), c.blank) << testing::PrintToString(std::string(c.text));
    }
}

}  // namespace
}  // namespace kelmi
