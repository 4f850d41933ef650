// The application context: configuration, package information with its semantic version, and
// the default icon it hands to every window.
#include <gtest/gtest.h>
#include <ostream>

#include <string>

#include "context/context.h"
#include "kelmi/build_settings.h"

namespace {

using kelmi::context::SemVer;

// The expected values are spelled out rather than read back from the context, except the
// identifier, so a changed product name, version or author line has to be changed here too.
TEST(Context, CarriesTheBuiltInIdentity) {
    const auto ctx = kelmi::context::build_app_context(kelmi::context::EmbeddedAssetTable::builtin());
    EXPECT_EQ(ctx.config.product_name, "Kelmi-notes-wiki");
    EXPECT_EQ(ctx.config.version, "1.0.0");
    EXPECT_EQ(ctx.config.identifier, kelmi::settings::app_identifier);
    // The check above follows whatever the build settings hold; this one pins the ending on its
    // own.
    EXPECT_TRUE(ctx.config.identifier.ends_with(".desktop.notes-wiki"));
    EXPECT_EQ(ctx.config.frontend_dist, "../dist-stub");
    // Compared by index, so the order of icon_files matters. The slash in each name makes the
    // whole file name match, while the directory before it stays open apart from its leading
    // slash.
    const char* names[] = {"/32x32.png", "/128x128.png", "/128x128@2x.png", "/icon.png", "/icon.ico"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_TRUE(ctx.config.icon_files[i].ends_with(names[i])) << ctx.config.icon_files[i];
        EXPECT_EQ(ctx.config.icon_files[i].front(), '/');
    }

    EXPECT_EQ(ctx.package.name, "Kelmi-notes-wiki");
    EXPECT_EQ(ctx.package.version, (SemVer{1, 0, 0, "", ""}));
    EXPECT_EQ(ctx.package.version.to_string(), "1.0.0");
    EXPECT_EQ(ctx.package.authors, "Kelmi");
    EXPECT_EQ(ctx.package.description, "Kelmi desktop standalone \xE2\x80\x94 notes-wiki");
    // Counts bytes, not characters: 25 before the dash, 3 for the dash in UTF-8 and 11 after it.
    EXPECT_EQ(ctx.package.description.size(), 39u);
    EXPECT_EQ(ctx.package.package_name, "kelmi_notes_wiki");

    EXPECT_EQ(ctx.assets.keys().size(), 1u);
}

TEST(Context, DefaultIconIsThirtyTwoSquareWithClearCorners) {
    const auto ctx = kelmi::context::build_app_context(kelmi::context::EmbeddedAssetTable::builtin());
    // A wrong size ends the test here, before the lambda below indexes as far as byte 4095.
    ASSERT_EQ(ctx.default_icon.size(), 32u * 32u * 4u);
    // Referenced in static storage, not copied.
    EXPECT_EQ(ctx.default_icon.data(), kelmi::context::default_window_icon().data());
    // Rows run from the top, four bytes to a pixel with alpha last: (16, 16) reads byte (16 * 32 +
    // 16) * 4 + 3 = 2115.
    auto alpha = [&](int x, int y) { return ctx.default_icon[(y * 32 + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    EXPECT_EQ(alpha(16, 16), 255);
}

// `want` is compared only when `ok` is true; the refused texts leave it empty.
struct VersionCase {
    const char* text;
    bool ok;
    SemVer want;
};
// Cases print as their text (also in the test names CTest lists).
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class SemVerParse : public testing::TestWithParam<VersionCase> {};

// An accepted text must give the wanted fields and also print back unchanged, so parsing may not
// drop or normalise anything.
TEST_P(SemVerParse, FollowsSemanticVersioning) {
    const auto& c = GetParam();
    auto v = SemVer::parse(c.text);
    // Must stop the test on a mismatch: `*v` below needs a value. The error text is read only when
    // there is none.
    ASSERT_EQ(v.has_value(), c.ok) << c.text << (v ? "" : ": " + v.error());
    if (!c.ok) return;
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(v->to_string(), c.text);
}

// The accepted and refused texts sit on both sides of a rule. 18446744073709551615 is the largest
// unsigned 64-bit value, and one more is refused instead of wrapping to 0. A leading zero is fine
// in build metadata (+001) but not in a numeric pre-release part (-01). In 1.0.0+build-1 the
// hyphen comes after the plus, so it belongs to the build metadata and the pre-release stays
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemVerParse,
    testing::Values(
        VersionCase{"1.0.0", true, {1, 0, 0, "", ""}}, VersionCase{"0.0.0", true, {0, 0, 0, "", ""}},
        VersionCase{"10.20.30", true, {10, 20, 30, "", ""}},
        VersionCase{"1.0.0-rc.1", true, {1, 0, 0, "rc.1", ""}},
        VersionCase{"1.0.0-0.3.7", true, {1, 0, 0, "0.3.7", ""}},
        VersionCase{"1.0.0-x-y-z.--", true, {1, 0, 0, "x-y-z.--", ""}},
        VersionCase{"1.0.0+001", true, {1, 0, 0, "", "001"}},
        VersionCase{"1.0.0-beta+exp.sha.5114f85", true, {1, 0, 0, "beta", "exp.sha.5114f85"}},
        VersionCase{"1.0.0+build-1", true, {1, 0, 0, "", "build-1"}},
        VersionCase{"18446744073709551615.0.0", true, {18446744073709551615ull, 0, 0, "", ""}},
        // Not semantic versions.
        VersionCase{"", false, {}}, VersionCase{"1", false, {}}, VersionCase{"1.0", false, {}},
        VersionCase{"1.0.0.0", false, {}}, VersionCase{"01.0.0", false, {}}, VersionCase{"1.00.0", false, {}},
        VersionCase{"1.0.-1", false, {}}, VersionCase{"v1.0.0", false, {}}, VersionCase{" 1.0.0", false, {}},
        VersionCase{"1.0.0 ", false, {}}, VersionCase{"1..0", false, {}}, VersionCase{"1.0.0-", false, {}},
        VersionCase{"1.0.0+", false, {}}, VersionCase{"1.0.0-01", false, {}},
        VersionCase{"1.0.0-a..b", false, {}}, VersionCase{"1.0.0-a_b", false, {}},
        VersionCase{"1.0.0+a+b", false, {}}, VersionCase{"18446744073709551616.0.0", false, {}},
        VersionCase{"+1.0.0", false, {}}, VersionCase{"1.0.+0", false, {}}));

}  // namespace
