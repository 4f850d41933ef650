// The window title and the boot language from the locale variables.
#include <gtest/gtest.h>
#include <ostream>

#include <map>
#include <string>

#include "app/locale.h"

namespace {

using kelmi::app::EnvLookup;
using Env = std::map<std::string, std::string>;

// Stands in for the process environment, so the machine's own locale variables cannot change a
// result. The lambda keeps its own copy of the map, and the returned lookup stays usable after the
// argument is gone.
EnvLookup lookup(const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        // A name missing from the map gives nullopt, while a variable set to "" gives an empty
        // string. The cases need both: empty_passes_on sets LC_ALL to "", whereas nothing_set
        // leaves the map empty.
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

const std::string kPersian(kelmi::app::kPersianTitle);
const std::string kEnglish(kelmi::app::kEnglishTitle);

// The locale cases below compare against the same constants the code uses, so a changed title
// would still pass there. This test is the one that pins the wording.
TEST(Title, TextsAreExact) {
    EXPECT_EQ(kEnglish, "Notes & Wiki");
    // The size counts UTF-8 bytes, not characters; each joiner alone takes three of the 44.
    EXPECT_EQ(kPersian.size(), 44u);
    // Two zero-width non-joiners (U+200C) inside the Persian words.
    const std::string zwnj = "\xE2\x80\x8C";
    std::size_t first = kPersian.find(zwnj);
    // Stops the test here because npos + 1 wraps round to 0, which would turn the next search into
    // a repeat of the first.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(kPersian.find(zwnj, first + 1), std::string::npos);
}

struct TitleCase {
    // Becomes the suffix of the test name, so it must be unique within its suite and hold only
    // letters, digits and underscores.
    const char* name;
    Env env;
    bool persian;
};
// Cases print as their names (also in the test names CTest lists).
void PrintTo(const TitleCase& c, std::ostream* os) {
    *os << c.name;
}

class TitleForLocale : public testing::TestWithParam<TitleCase> {};

// The cases fix this order: the first usable value of LC_ALL, LC_MESSAGES and LANG is the locale,
// and blank or invalid UTF-8 values count as absent. With no locale, or with C, POSIX or C.UTF-8,
// the title is English whatever LANGUAGE says. Otherwise the first non-blank LANGUAGE entry
// decides, and the locale itself if there is none. With LANG=en_US.UTF-8 and LANGUAGE=" :fa:en",
// the blank entry is skipped and "fa" gives the Persian title.
TEST_P(TitleForLocale, PicksPersianOnlyForAPersianLanguage) {
    const auto& c = GetParam();
    EXPECT_EQ(kelmi::app::window_title_for_locale(lookup(c.env)), c.persian ? kPersian : kEnglish);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TitleForLocale,
    testing::Values(
        TitleCase{"blank_lc_all_then_lang", {{"LC_ALL", "  \t"}, {"LANG", "fa_IR.UTF-8"}}, true},
        TitleCase{"c_locale_overrides_language", {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "fa"}}, false},
        TitleCase{"first_nonempty_language_entry", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", " :fa:en"}}, true},
        TitleCase{"language_wins_over_locale", {{"LANG", "fa_IR"}, {"LANGUAGE", "en"}}, false},
        TitleCase{"upper_case_language", {{"LANG", "FA-ir"}}, true},
        TitleCase{"at_modifier", {{"LANG", "fas@latin"}}, true},
        TitleCase{"longer_code_is_not_persian", {{"LANG", "fan_X"}}, false},
        TitleCase{"language_alone_is_ignored", {{"LANGUAGE", "fa"}}, false},
        TitleCase{"dari", {{"LANG", "prs_AF"}}, true},
        TitleCase{"per_and_pes", {{"LC_MESSAGES", "per"}, {"LANG", "en_US"}}, true},
        TitleCase{"pes", {{"LANG", "pes_IR"}}, true},
        TitleCase{"lc_all_before_lc_messages", {{"LC_ALL", "en_US"}, {"LC_MESSAGES", "fa_IR"}}, false},
        TitleCase{"posix", {{"LANG", "POSIX"}, {"LANGUAGE", "fa"}}, false},
        TitleCase{"posix_with_codeset_is_a_locale", {{"LANG", "POSIX.UTF-8"}, {"LANGUAGE", "fa"}}, true},
        TitleCase{"plain_c", {{"LC_ALL", "C"}, {"LANGUAGE", "fa"}}, false},
        TitleCase{"c_without_dot_is_a_locale", {{"LANG", "Cfa"}, {"LANGUAGE", "fa"}}, true},
        TitleCase{"locale_trimmed_before_c_test", {{"LANG", " C "}, {"LANGUAGE", "fa"}}, false},
        TitleCase{"unicode_space_trimmed",
                  {{"LANG",
                    "\xE3\x80\x80"
                    "fa_IR\xC2\xA0"}},
                  true},
        TitleCase{"language_only_colons_uses_locale", {{"LANG", "fa_IR"}, {"LANGUAGE", " : :"}}, true},
        TitleCase{"language_blank_uses_locale", {{"LANG", "fa_IR"}, {"LANGUAGE", "   "}}, true},
        TitleCase{"invalid_utf8_lc_all_is_absent", {{"LC_ALL", "\xFF"}, {"LANG", "fa_IR"}}, true},
        TitleCase{"invalid_utf8_language_is_absent", {{"LANG", "fa_IR"}, {"LANGUAGE", "en\xC0"}}, true},
        TitleCase{"nothing_set", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The language part, after trimming, ends at "_", "-", "." or "@" and must match a whole code in
// either case. So "Prs-AF" passes, "faa" fails although it begins with "fa", and "fa;" fails
// because a semicolon ends nothing.
TEST(PersianLocale, LanguagePartDecides) {
    struct {
        const char* text;
        bool want;
    } cases[] = {{"fa", true},
                 {"FA", true},
                 {" fa_IR.UTF-8 ", true},
                 {"fas", true},
                 {"per", true},
                 {"pes", true},
                 {"prs", true},
                 {"Prs-AF", true},
                 {"fa.UTF-8", true},
                 {"fa@x", true},
                 {"", false},
                 {"   ", false},
                 {"_fa", false},
                 {"f", false},
                 {"faa", false},
                 {"fr_FR", false},
                 {"en", false},
                 {"\xC2\xA0"
                  "fa",
                  true},
                 {"fa;", false},
                 {"f a", false}};
    // EXPECT_EQ lets the remaining cases run after a failure, and the quotes in the message make
    // blank texts visible.
    for (const auto& c : cases)
        EXPECT_EQ(kelmi::app::is_persian_locale(c.text), c.want) << '"' << c.text << '"';
}

struct BootCase {
    const char* name;
    Env env;
    // An empty string is expected when none of the variables yields a language.
    const char* want;
};
// Cases print as their names (also in the test names CTest lists).
void PrintTo(const BootCase& c, std::ostream* os) {
    *os << c.name;
}

class BootLanguage : public testing::TestWithParam<BootCase> {};

// Unlike the title, this choice neither trims nor reads LANGUAGE, and C does not end the search.
// Length is measured in bytes after lower-casing: "fas" has three and passes on to the next
// variable, while the three-byte ohm sign becomes a two-byte omega and is accepted.
TEST_P(BootLanguage, FirstTwoByteLanguagePart) {
    const auto& c = GetParam();
    EXPECT_EQ(kelmi::app::boot_language(lookup(c.env)), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootLanguage,
    testing::Values(
        BootCase{"c_passes_on", {{"LC_MESSAGES", "C"}, {"LANG", "de_DE.UTF-8"}}, "de"},
        BootCase{"posix_alone", {{"LANG", "POSIX"}}, ""}, BootCase{"c_utf8", {{"LANG", "C.UTF-8"}}, ""},
        BootCase{"persian", {{"LANG", "fa_IR.UTF-8"}}, "fa"},
        BootCase{"lc_all_first", {{"LC_ALL", "en_GB"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "fa"}}, "en"},
        BootCase{"three_letters_pass_on", {{"LC_ALL", "fas_IR"}, {"LANG", "fa_IR"}}, "fa"},
        BootCase{"language_is_not_read", {{"LANGUAGE", "fa"}}, ""},
        BootCase{"lower_cased", {{"LANG", "DE-at"}}, "de"},
        BootCase{"at_and_dot", {{"LC_ALL", "sr@latin"}, {"LANG", "xx"}}, "sr"},
        BootCase{"not_trimmed", {{"LC_ALL", " fa"}, {"LANG", "de"}}, "de"},
        BootCase{"empty_passes_on", {{"LC_ALL", ""}, {"LANG", "it"}}, "it"},
        BootCase{"invalid_utf8_passes_on", {{"LC_ALL", "\xFF\xFE"}, {"LANG", "nl"}}, "nl"},
        BootCase{"two_byte_letter_lower_cased", {{"LANG", "\xC3\x89_X"}}, "\xC3\xA9"},
        // U+0130 lower-cases to "i" and a combining dot: three bytes, so it passes on.
        BootCase{"full_lower_casing", {{"LC_ALL", "\xC4\xB0"}, {"LANG", "tr"}}, "tr"},
        // Three-byte signs whose lower case is a letter of one or two bytes.
        BootCase{"ohm_sign", {{"LANG", "\xE2\x84\xA6_X"}}, "\xCF\x89"},
        BootCase{"kelvin_sign",
                 {{"LANG",
                   "\xE2\x84\xAA"
                   "A.UTF-8"}},
                 "ka"},
        BootCase{"nothing", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
