// The shared record: its exact JSON form, and the reader's tolerance of what other apps may write.
#include "shared-signin/record.h"

#include <gtest/gtest.h>

#include <string>

#include "shared-signin/shared_dir.h"

namespace kelmi::signin {
namespace {

// The tests fix two things: what SharedRecord::create and to_json write, and which JSON texts
// SharedRecord::parse turns into a record. The writing side is strict, with one exact text and
// hard limits on id and token, while the reading side accepts more forms as long as the fields
// obey the same limits. Most tests are tables whose rows hold an input and the expected outcome,
// and the reading tables run through check_parse_cases. Refused input shows as an empty result, so
// a row needs only a flag for it.
const std::string kId = "user_42-A";
// At 23 characters it is above the minimum of 16, so it can stand in any case where only the id is
// on trial. The slash in it is what lets the exact-JSON test see that no escape is added.
const std::string kToken = "abcDEF0123456789+-./=_~";  // every kind of token character

// No clock is faked: the stamp must lie between two readings of now_ms taken around the call. The
// expected JSON then takes its number from the record itself, as the exact value cannot be known
// beforehand.
TEST(SharedRecordCreate, StampsNowAndWritesTheExactJson) {
    const auto before = now_ms();
    const auto record = SharedRecord::create(kId, kToken);
    const auto after = now_ms();
    // The lines below dereference the record, so the test has to end here when there is none.
    ASSERT_TRUE(record);
    EXPECT_EQ(record->v(), 1);
    EXPECT_EQ(record->user_id(), kId);
    EXPECT_EQ(record->refresh_token(), kToken);
    EXPECT_GE(record->updated_at(), before);
    EXPECT_LE(record->updated_at(), after);
    // Compact, four keys in order, the slash not escaped.
    EXPECT_EQ(record->to_json(),
              "{\"v\":1,\"user_id\":\"user_42-A\",\"refresh_token\":\"abcDEF0123456789+-./=_~\","
              "\"updated_at\":" +
                  std::to_string(record->updated_at()) + "}");
    // Round trip: parse gives an optional, which compares equal only when it holds a record equal
    // to the one written.
    EXPECT_EQ(SharedRecord::parse(record->to_json()), record);
}

// One input pair for create and whether it must give a record; `what` is printed when the row
// fails, since the long inputs would say little.
struct CreateCase {
    const char* what;
    std::string user_id;
    std::string token;
    bool ok;
};

// Each limit is tested on both sides: 64 and 65 bytes for the id, 15 and 16 as well as 4096 and
// 4097 for the token. In the rows about a bad token character the token is long enough without it
// mattering, for example 17 bytes for the one with a space, so the length rule cannot be the
// reason for the refusal.
TEST(SharedRecordCreate, LimitsAndCharacterSets) {
    const CreateCase cases[] = {
        {"id of 64 bytes", std::string(64, 'a'), kToken, true},
        {"id of 65 bytes", std::string(65, 'a'), kToken, false},
        {"empty id", "", kToken, false},
        {"id with a dot", "a.b", kToken, false},
        {"id with a space", "a b", kToken, false},
        {"id with a non-ASCII letter", "caf\xC3\xA9", kToken, false},
        {"token of 16 bytes", kId, std::string(16, 'x'), true},
        {"token of 15 bytes", kId, std::string(15, 'x'), false},
        {"token of 4096 bytes", kId, std::string(4096, 'x'), true},
        {"token of 4097 bytes", kId, std::string(4097, 'x'), false},
        {"token with a space", kId, "abcdefgh ijklmnop", false},
        {"token with a non-ASCII letter", kId, "abcdefghijklmno\xC3\xA9", false},
        {"token with a quote", kId, "abcdefghijklmnop\"", false},
        {"token with a backslash", kId, "abcdefghijklmnop\\", false},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and `what` tells which one it was.
        EXPECT_EQ(SharedRecord::create(c.user_id, c.token).has_value(), c.ok) << c.what;
    }
}

// This function looks at characters only. The empty text therefore passes here, although create
// refuses an empty token for its length.
TEST(HasInvalidTokenChar, OnlyTheTokenSetPasses) {
    EXPECT_FALSE(has_invalid_token_char(""));
    EXPECT_FALSE(has_invalid_token_char("AZaz09+-./=_~"));
    // The comma lies between plus and minus in ASCII (0x2B, 0x2C, 0x2D), so it would slip through
    // a check written as a range from plus to slash. The bytes 0x80 and 0xFF are negative where
    // char is signed. The last text needs its explicit length of 3: built from the literal alone
    // it would stop at the NUL and become "a", which is valid.
    const std::string bad[] = {" ", "\n", "%", "a,b", "\"", "\x7f", "\x80", "\xff", std::string("a\0b", 3)};
    for (const auto& text : bad) EXPECT_TRUE(has_invalid_token_char(text)) << text;
}

// The valid token of the reading cases; parse results are compared with this record.
constexpr const char* kTok = "0123456789abcdef";

// One text for parse. The default of 0 for updated_at is also what a record without that field
// must report, so rows that leave it out still check the value; in refused rows it is not used.
struct ParseCase {
    const char* what;
    std::string json;
    bool found;
    std::int64_t updated_at = 0;
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a count to
// keep in step.
template <std::size_t N>
void check_parse_cases(const ParseCase (&cases)[N]) {
    for (const auto& c : cases) {
        const auto record = SharedRecord::parse(c.json);
        // A failed ASSERT returns from this helper, so the first row with the wrong outcome ends
        // the table, and later rows are not tried. It also prints the JSON, since rows often
        // differ by a single character.
        ASSERT_EQ(record.has_value(), c.found) << c.what << ": " << c.json;
        // A row that was rightly refused has no fields to look at.
        if (!record) continue;
        EXPECT_EQ(record->v(), 1) << c.what;
        EXPECT_EQ(record->updated_at(), c.updated_at) << c.what;
        // Accepted rows use the id u1, apart from the one at the upper limit, which has 64 bytes.
        EXPECT_TRUE(record->user_id() == "u1" || record->user_id().size() == 64) << c.what;
    }
}

// The accepted rows come first, then the refused ones. Key order is free and unknown keys are
// skipped, even when repeated, but a known key may appear once only. An array is read by position
// as v, user_id, refresh_token and an optional updated_at, so it has three or four elements. White
// space around the value is limited to space, tab, carriage return and line feed.
TEST(SharedRecordParse, ReaderTolerance) {
    // The stamp of 77 differs from the default 0, so a reader that dropped the field would be
    // noticed. Several rows build on this text, for example the cut one, which loses just its
    // closing brace.
    const std::string valid = R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef","updated_at":77})";
    // Numbers must be written as integers: 1.0 and 1e0 are refused for v although they equal 1.
    // The value 257 is 256 + 1 and would pass as 1 if it were narrowed to eight bits before the
    // check. For updated_at, 9223372036854775807 is the largest 64-bit value and one more is
    // refused, not wrapped or clamped. Limits apply to decoded text: the token ending in an
    // escaped slash counts 16 bytes, not 17.
    const ParseCase cases[] = {
        {"the writer's form", valid, true, 77},
        {"keys reversed, an extra key holding a nested object",
         R"({"updated_at":77,"x":{"a":[1,{"b":null}],"c":"d"},"refresh_token":"0123456789abcdef","user_id":"u1","v":1})",
         true, 77},
        {"extra keys of every kind",
         R"({"a":null,"b":true,"c":1.5,"d":"s","e":[],"f":{},"g":-3,"v":1,)"
         R"("user_id":"u1","refresh_token":"0123456789abcdef"})",
         true, 0},
        {"an unknown key twice", R"({"a":1,"a":2,"v":1,"user_id":"u1","refresh_token":"0123456789abcdef"})",
         true},
        {"no updated_at", R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef"})", true, 0},
        {"negative updated_at",
         R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef","updated_at":-5})", true, -5},
        {"largest updated_at",
         R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef","updated_at":9223372036854775807})",
         true, 9223372036854775807},
        {"escapes decoded before the checks",
         R"({"v":1,"user_id":"\u0075\u0031","refresh_token":"0123456789abcdef"})", true},
        {"escaped slash in the token", R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcde\/"})", true},
        {"white space of the four kinds", " \t\r\n" + valid + " \t\r\n", true, 77},
        {"a trailing line end", valid + "\n", true, 77},
        {"array of three", R"([1,"u1","0123456789abcdef"])", true, 0},
        {"array of four", R"([1,"u1","0123456789abcdef",9])", true, 9},

        {"no v", R"({"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"no user_id", R"({"v":1,"refresh_token":"0123456789abcdef"})", false},
        {"no refresh_token", R"({"v":1,"user_id":"u1"})", false},
        {"v is 2", R"({"v":2,"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"v is 0", R"({"v":0,"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"v is 1.0", R"({"v":1.0,"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"v is 1e0", R"({"v":1e0,"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"v is 257", R"({"v":257,"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"v is -1", R"({"v":-1,"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"v is a string", R"({"v":"1","user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"v is true", R"({"v":true,"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"user_id twice", R"({"v":1,"user_id":"u1","user_id":"u1","refresh_token":"0123456789abcdef"})",
         false},
        {"v twice", R"({"v":1,"v":1,"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"updated_at twice",
         R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef","updated_at":1,"updated_at":1})", false},
        {"user_id is a number", R"({"v":1,"user_id":5,"refresh_token":"0123456789abcdef"})", false},
        {"refresh_token is null", R"({"v":1,"user_id":"u1","refresh_token":null})", false},
        {"refresh_token is an array", R"({"v":1,"user_id":"u1","refresh_token":["0123456789abcdef"]})",
         false},
        {"updated_at is null",
         R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef","updated_at":null})", false},
        {"updated_at is a fraction",
         R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef","updated_at":1.5})", false},
        {"updated_at is 2^63",
         R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef","updated_at":9223372036854775808})",
         false},
        {"updated_at is below -2^63",
         R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef","updated_at":-9223372036854775809})",
         false},
        {"updated_at is a string",
         R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef","updated_at":"1"})", false},
        {"user_id of 65 bytes",
         R"({"v":1,"user_id":")" + std::string(65, 'u') + R"(","refresh_token":")" + kTok + "\"}", false},
        {"user_id of 64 bytes",
         R"({"v":1,"user_id":")" + std::string(64, 'u') + R"(","refresh_token":")" + kTok + "\"}", true},
        {"empty user_id", R"({"v":1,"user_id":"","refresh_token":"0123456789abcdef"})", false},
        {"user_id with a dot", R"({"v":1,"user_id":"u.1","refresh_token":"0123456789abcdef"})", false},
        {"token of 15 bytes", R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcde"})", false},
        {"token with a space", R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcde "})", false},
        {"token with a non-ASCII letter", R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcde\u00e9"})",
         false},
        {"array of two", R"([1,"u1"])", false},
        {"array of five", R"([1,"u1","0123456789abcdef",9,0])", false},
        {"array with a fraction stamp", R"([1,"u1","0123456789abcdef",9.0])", false},
        {"array with the fields out of order", R"(["u1",1,"0123456789abcdef"])", false},
        {"trailing text", valid + "x", false},
        {"a second value", valid + valid, false},
        {"a trailing comma inside", R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef",})", false},
        {"white space of another kind", "\f" + valid, false},
        {"a no-break space after", valid + "\xC2\xA0", false},
        {"a byte order mark", "\xEF\xBB\xBF" + valid, false},
        {"a comment", "/**/" + valid, false},
        {"empty text", "", false},
        {"white space only", " \n", false},
        {"a string", R"("u1")", false},
        {"a number", "1", false},
        {"true", "true", false},
        {"null", "null", false},
        {"cut short", valid.substr(0, valid.size() - 1), false},
        {"not UTF-8 in a skipped string",
         "{\"x\":\"\xFF\",\"v\":1,\"user_id\":\"u1\",\"refresh_token\":\"" + std::string(kTok) + "\"}",
         false},
    };
    check_parse_cases(cases);
}

// What the JSON grammar allows under a skipped key, although a JSON library may refuse it; and the
// same things where a field is read, which its rules refuse.
TEST(SharedRecordParse, ASkippedValueIsSkippedWhateverItIs) {
    // The members come without braces, so a row can put the skipped key before or after them.
    const std::string fields = R"("v":1,"user_id":"u1","refresh_token":"0123456789abcdef")";
    // Far too long for a 64-bit integer and also beyond the largest double, about 1.8e308.
    const std::string digits400(400, '9');
    // A high surrogate escape (d800 to dbff) means a character only with a low one (dc00 to dfff)
    // right after it, yet the grammar allows either alone. Under a skipped key only the grammar
    // counts, so 1e400 passes while 01 and 1e400e do not. In a field that is read the value counts
    // too: the token with the lone surrogate has 16 good characters before it and is still
    // refused. In the last row the quote meant to open "v" closes the string, and what follows is
    // no longer JSON.
    const ParseCase cases[] = {
        {"a number beyond a double", R"({"x":1e400,)" + fields + "}", true},
        {"a negative one, in an array", R"({"x":[-1E+999],)" + fields + "}", true},
        {"an integer of 400 digits", R"({"x":)" + digits400 + "," + fields + "}", true},
        {"a number below the smallest double", R"({"x":1e-400,)" + fields + "}", true},
        {"a lone high surrogate", R"({"x":"\ud800",)" + fields + "}", true},
        {"a lone low surrogate in a nested object", R"({"x":{"y":["a\uDC00b"]},)" + fields + "}", true},
        {"a high surrogate before another escape", R"({"x":"\ud800\u0041",)" + fields + "}", true},
        {"a surrogate pair", R"({"x":"\ud83d\ude00",)" + fields + "}", true},
        {"a lone surrogate as the unknown key", R"({"\ud800":1,)" + fields + "}", true},
        {"both, after the fields", "{" + fields + R"(,"x":["\udfff",1e400]})", true},

        {"v beyond a double", R"({"v":1e400,"user_id":"u1","refresh_token":"0123456789abcdef"})", false},
        {"updated_at beyond a double", "{" + fields + R"(,"updated_at":1e400})", false},
        {"updated_at of 400 digits", "{" + fields + R"(,"updated_at":)" + digits400 + "}", false},
        {"a lone surrogate in user_id", R"({"v":1,"user_id":"u\ud800","refresh_token":"0123456789abcdef"})",
         false},
        {"a lone surrogate in the token",
         R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef\udc00"})", false},
        {"a malformed number under a skipped key", R"({"x":1e400e,)" + fields + "}", false},
        {"a leading zero under a skipped key", R"({"x":01,)" + fields + "}", false},
        {"a short escape under a skipped key", R"({"x":"\ud80",)" + fields + "}", false},
        {"a string that never ends", R"({"x":"\ud800,)" + fields + "}", false},
    };
    check_parse_cases(cases);
}

// A NUL byte is never JSON, and nothing after the value may go unread.
TEST(SharedRecordParse, ANulByteAnywhereGivesNoRecord) {
    using namespace std::string_literals;
    const std::string valid = R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef"})";
    // The s suffix takes the length from the literal and so keeps the NUL. With a plain literal
    // the second text would be just the valid record and would parse. The last text puts the NUL
    // inside a skipped string; substr(1) drops the opening brace, which the new prefix already
    // supplies.
    const std::string texts[] = {
        valid + "\0garbage"s,
        valid + "\0"s,
        valid + "\n\0"s,
        "\0"s + valid,
        R"({"x":")" + "\0"s + R"(",)" + valid.substr(1),
    };
    // The size identifies the text, as a NUL in the printed output would be hard to see.
    for (const auto& text : texts) EXPECT_FALSE(SharedRecord::parse(text)) << text.size() << " bytes";
    // The control: the same text without a NUL gives a record, so the refusals above come from
    // that byte alone.
    ASSERT_TRUE(SharedRecord::parse(valid));
}

// Nesting under a skipped key is no reason to refuse a record, here with 500 arrays inside one
// another. A change to the way values are skipped must keep room for this depth.
TEST(SharedRecordParse, DeepSkippedValueIsSkipped) {
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    const std::string json =
        R"({"x":)" + deep + R"(,"v":1,"user_id":"u1","refresh_token":"0123456789abcdef"})";
    EXPECT_TRUE(SharedRecord::parse(json));
}

}  // namespace
}  // namespace kelmi::signin
