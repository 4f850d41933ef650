// The window commands' rules: ops, size clamps, labels, titles and the address test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "app/start.h"
#include "app/windows/window_rules.h"

namespace {

using namespace kelmi::app;

// NaN compares false with everything, itself included, so a clamp built on plain comparisons can
// let it through; the table expects the lower bound instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each row has two expected sizes because the lower bounds differ: 320x240 for the command and
// 480x360 for a new window. The upper bound, 7680x4320, is the same for both.
struct SizeCase {
    const char* name;
    std::optional<double> width;
    std::optional<double> height;
    LogicalSize ctl;   // kelmi_window_ctl "size"
    LogicalSize open;  // a new further window
};
// Found by argument-dependent lookup, so it belongs in the namespace of SizeCase; failures then
// show the row's name.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class SizeClamp : public testing::TestWithParam<SizeCase> {};

// Runs the same input through both functions, so a change to one set of bounds can't slip into the
// other unnoticed.
TEST_P(SizeClamp, RaisesToTheLowerBoundThenCutsToTheUpper) {
    const auto& c = GetParam();
    EXPECT_EQ(ctl_size(c.width, c.height), c.ctl);
    EXPECT_EQ(open_window_size(c.width, c.height), c.open);
}

// Width and height are handled separately: with only width 1000 given, the height falls back to
// 800. An input of 400x300 lies between the two lower bounds, so the command keeps it and a new
// window gets 480x360. Rounding is to nearest, 640.4 to 640 and 480.6 to 481. Values such as 1e300
// have to be cut while still floating point, since converting them to an integer type that can't
// hold them is undefined.
INSTANTIATE_TEST_SUITE_P(
    Cases, SizeClamp,
    testing::Values(SizeCase{"none_is_the_default", std::nullopt, std::nullopt, {1280, 800}, {1280, 800}},
                    SizeCase{"width_only", 1000.0, std::nullopt, {1000, 800}, {1000, 800}},
                    SizeCase{"height_only", std::nullopt, 700.0, {1280, 700}, {1280, 700}},
                    SizeCase{"small", 100.0, 100.0, {320, 240}, {480, 360}},
                    SizeCase{"between_the_two_lower_bounds", 400.0, 300.0, {400, 300}, {480, 360}},
                    SizeCase{"large", 10000.0, 10000.0, {7680, 4320}, {7680, 4320}},
                    SizeCase{"exact_bounds_kept", 7680.0, 4320.0, {7680, 4320}, {7680, 4320}},
                    SizeCase{"zero_and_negative", 0.0, -500.0, {320, 240}, {480, 360}},
                    SizeCase{"fractions_round_to_nearest", 640.4, 480.6, {640, 481}, {640, 481}},
                    SizeCase{"nan_is_the_lower_bound", kNaN, kNaN, {320, 240}, {480, 360}},
                    SizeCase{"infinities", kInf, -kInf, {7680, 240}, {7680, 360}},
                    SizeCase{"huge_values_do_not_overflow",
                             1e300,
                             std::numeric_limits<double>::max(),
                             {7680, 4320},
                             {7680, 4320}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowOp, MatchesOnlyTheExactNames) {
    const std::pair<const char*, WindowOp> known[] = {
        {"size", WindowOp::size},
        {"front", WindowOp::front},
        {"close", WindowOp::close},
        {"framed", WindowOp::framed},
        {"frameless", WindowOp::frameless},
        {"maximize", WindowOp::maximize},
        {"fullscreen", WindowOp::fullscreen},
    };
    for (const auto& [name, op] : known) EXPECT_EQ(parse_window_op(name), op) << name;

    // Near misses in case, spacing and length, and words that sound like operations, must all give
    // nothing; there is no trimming, case folding or prefix match.
    for (const char* other : {"SIZE", "Size", "", "size ", " size", "siz", "sizes", "unmaximize", "restore",
                              "unfullscreen", "frame", "show", "focus"}) {
        EXPECT_EQ(parse_window_op(other), std::nullopt) << '"' << other << '"';
    }
    // The explicit length 5 keeps the NUL inside the view. Built from a plain C string, the view
    // would stop after four characters and match "size".
    EXPECT_EQ(parse_window_op(std::string_view("size\0", 5)), std::nullopt);
}

TEST(SanitizeWindowLabel, KeepsAtMost48AllowedCharacters) {
    const std::string sixty(60, 'a');
    EXPECT_EQ(sanitize_window_label(sixty), std::string(48, 'a'));

    // The limit counts kept characters, not characters looked at.
    std::string mixed = "**" + std::string(47, 'b') + "//cde";
    // The two stars and two slashes are dropped without counting, so 47 b's and the c make 48, and
    // "de" is cut.
    EXPECT_EQ(sanitize_window_label(mixed), std::string(47, 'b') + "c");

    // Letters, digits, hyphen and underscore stay. The space, the punctuation and both UTF-8 bytes
    // of the accented letter go, without leaving a gap or a substitute.
    EXPECT_EQ(sanitize_window_label("Private-x_9 !/.\"\xC3\xA9tag"), "Private-x_9tag");
    EXPECT_EQ(sanitize_window_label("main"), "main");
    // The length 3 carries the NUL into the string; it is dropped like other characters that
    // aren't allowed and does not end the label, so the b after it survives.
    EXPECT_EQ(sanitize_window_label(std::string("a\0b", 3)), "ab");
}

// The default depends on what is left after filtering, so a missing label, an empty one and one
// made only of dropped characters all end up the same.
TEST(SanitizeWindowLabel, NothingLeftGivesTheDefault) {
    EXPECT_EQ(sanitize_window_label(std::nullopt), "kelmi-game");
    EXPECT_EQ(sanitize_window_label(""), "kelmi-game");
    EXPECT_EQ(sanitize_window_label("***"), "kelmi-game");
    EXPECT_EQ(sanitize_window_label("\xD8\xA8\xD8\xA7\xD8\xB2\xDB\x8C"), "kelmi-game");  // Persian letters
}

// Unlike a label, an empty title counts as given and stays empty; only a missing one gets the
// default. Double spaces and non-ASCII text pass through unchanged.
TEST(OpenWindowDefaultTitle, GivenTitleStaysElseThePersianName) {
    EXPECT_EQ(open_window_default_title(std::nullopt), "\xDA\xA9\xD9\x84\xD9\x85\xDB\x8C");
    EXPECT_EQ(open_window_default_title(""), "");
    EXPECT_EQ(open_window_default_title("Battle  \xE2\x80\x94 2"), "Battle  \xE2\x80\x94 2");
}

// A row with no refusal must set href, because the test compares it with a string and a null
// pointer there is invalid.
struct AddressCase {
    const char* name;
    const char* url;
    std::optional<AddressRefusal> refusal;  // nothing: admitted
    const char* href = nullptr;             // the address a window or process is given
};
// Lets a failing row print its name; it must share a namespace with AddressCase to be found.
void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(WindowAddress, OnlyHttpsOnThePanelHost) {
    const auto& c = GetParam();
    auto got = admit_window_address(c.url, panel_url());
    if (!c.refusal) {
        // ASSERT rather than EXPECT, as the lines below dereference the result and must not run
        // when it is empty.
        ASSERT_TRUE(got.has_value()) << c.url;
        EXPECT_EQ(got->address.href(), c.href);
        // Holds only while panel_url() is already in normalised form, since href() gives back the
        // parsed address.
        EXPECT_EQ(got->panel.href(), panel_url());
    } else {
        ASSERT_FALSE(got.has_value()) << c.url;
        EXPECT_EQ(got.error(), *c.refusal);
    }
}

// An address that doesn't parse on its own is bad_address; one that parses but has another scheme
// or host is foreign_host. So "/app/x" is bad, while the file address is foreign, its host being
// empty and the name only a path. The port isn't compared: 8443 is admitted. Admitted addresses
// come back normalised: in the upper-case row the default port 443 disappears, "Game/.." collapses
// and the space becomes %20. The rows rely on panel_url() being on app.kelmi.test.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowAddress,
    testing::Values(
        AddressCase{"panel_itself", "https://app.kelmi.test/app/notes-wiki?standalone=1&sv=1.0.0.12",
                    std::nullopt, "https://app.kelmi.test/app/notes-wiki?standalone=1&sv=1.0.0.12"},
        AddressCase{"other_port_and_path", "https://app.kelmi.test:8443/game/x?y#z", std::nullopt,
                    "https://app.kelmi.test:8443/game/x?y#z"},
        AddressCase{"upper_case_normalised", "HTTPS://APP.Kelmi.TEST:443/Game/../A b", std::nullopt,
                    "https://app.kelmi.test/A%20b"},
        AddressCase{"credentials_not_looked_at", "https://u:p@app.kelmi.test/", std::nullopt,
                    "https://u:p@app.kelmi.test/"},
        AddressCase{"http_same_host", "http://app.kelmi.test/app/x", AddressRefusal::foreign_host},
        AddressCase{"wss_same_host", "wss://app.kelmi.test/", AddressRefusal::foreign_host},
        AddressCase{"other_host", "https://other.test/app/x", AddressRefusal::foreign_host},
        AddressCase{"sibling", "https://sibling.kelmi.test/", AddressRefusal::foreign_host},
        AddressCase{"sub_domain", "https://x.app.kelmi.test/", AddressRefusal::foreign_host},
        AddressCase{"host_as_prefix", "https://app.kelmi.test.other.test/", AddressRefusal::foreign_host},
        AddressCase{"trailing_dot", "https://app.kelmi.test./", AddressRefusal::foreign_host},
        AddressCase{"no_host", "file:///app.kelmi.test", AddressRefusal::foreign_host},
        AddressCase{"opaque", "data:text/html,https://app.kelmi.test/", AddressRefusal::foreign_host},
        AddressCase{"relative", "/app/x", AddressRefusal::bad_address},
        AddressCase{"empty", "", AddressRefusal::bad_address},
        AddressCase{"empty_host", "https:///", AddressRefusal::bad_address},
        AddressCase{"bad_port", "https://app.kelmi.test:99999/", AddressRefusal::bad_address}),
    [](const auto& info) { return std::string(info.param.name); });

// Both arguments are unusable, so the error shows which is tested first: swapping the two checks
// would give bad_address here.
TEST(WindowAddress, PanelAddressIsCheckedFirst) {
    auto got = admit_window_address("not an address", "also not one");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AddressRefusal::no_panel_address);
}

// The texts are compared whole. The second command puts its name only before the missing panel
// address, so the two functions can't simply share one prefix rule.
TEST(WindowAddress, RefusalTextsOfBothCommands) {
    const struct {
        AddressRefusal why;
        const char* open_window;
        const char* open_app_window;
    } cases[] = {
        {AddressRefusal::no_panel_address, "kelmi_open_window: no panel address",
         "kelmi_open_app_window: no panel address"},
        {AddressRefusal::bad_address, "kelmi_open_window: bad address", "bad address"},
        {AddressRefusal::foreign_host, "kelmi_open_window: foreign host refused", "foreign host refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_window_refusal_text(c.why), c.open_window);
        EXPECT_EQ(open_app_window_refusal_text(c.why), c.open_app_window);
    }
}

}  // namespace
