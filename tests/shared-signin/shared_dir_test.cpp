// The shared directory's name and place, the signed-out marker's text, and the switch.
#include "shared-signin/shared_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "env_guard.h"
#include "shared-signin/switch.h"

namespace kelmi::signin {
namespace {

using std::nullopt;
using testing::EnvGuard;

// The tests cover how apps agree on one shared directory, how the time of the last sign-out is
// read from the marker in it, and when the feature is switched off. The directory comes from
// environment variables, with a hash of HOME in its name. The marker's text rule is checked on
// plain strings first, then through real files in a temporary directory that the MarkerFile
// fixture makes for each test. A marker that cannot be used reads as 0, so callers get a number in
// every case.
TEST(SharedDirName, IsTheLow32BitsOf64BitFnv1a) {
    // With no bytes to hash, FNV-1a returns its starting value cbf29ce484222325, whose low half is
    // 84222325.
    EXPECT_EQ(shared_dir_name(""), "kelmi-signin-84222325");
    // The leading zero stays: the hash is written with eight digits.
    EXPECT_EQ(shared_dir_name("/home/user"), "kelmi-signin-09ba673d");
    EXPECT_EQ(shared_dir_name("/root"), "kelmi-signin-d5b83f0a");
}

// For the four variables nullopt means unset and "" means set but empty, which shared_dir treats
// differently for TMPDIR.
struct DirCase {
    const char* what;
    std::optional<std::string> signin_dir, runtime_dir, tmpdir, home;
    std::string expected;
};

TEST(SharedDir, FromTheEnvironment) {
    // The order is KELMI_SIGNIN_DIR, XDG_RUNTIME_DIR, TMPDIR, then /tmp. An empty value is passed
    // over for the first two, but an empty TMPDIR is used, which leaves a relative path. HOME
    // never gives the place, only the hash in the name.
    const DirCase cases[] = {
        {"KELMI_SIGNIN_DIR as given", "rel/../x y", "/run/user/1", "/t", "/root", "rel/../x y"},
        {"empty KELMI_SIGNIN_DIR is ignored", "", "/run/user/1", nullopt, "/root",
         "/run/user/1/kelmi-signin-d5b83f0a"},
        {"runtime dir", nullopt, "/run/user/1", "/t", "/home/user", "/run/user/1/kelmi-signin-09ba673d"},
        {"empty runtime dir: TMPDIR", nullopt, "", "/t", "/home/user", "/t/kelmi-signin-09ba673d"},
        {"no runtime dir: TMPDIR", nullopt, nullopt, "/t", "/root", "/t/kelmi-signin-d5b83f0a"},
        {"empty TMPDIR: the name alone", nullopt, nullopt, "", "/root", "kelmi-signin-d5b83f0a"},
        {"no TMPDIR: /tmp", nullopt, nullopt, nullopt, "/home/user", "/tmp/kelmi-signin-09ba673d"},
        {"no HOME", nullopt, nullopt, nullopt, nullopt, "/tmp/kelmi-signin-84222325"},
        {"non-UTF-8 HOME hashes as empty", nullopt, nullopt, nullopt, "/home/\xFF",
         "/tmp/kelmi-signin-84222325"},
        {"raw bytes of the runtime dir", nullopt, "/run/\xFF", nullopt, "",
         "/run/\xFF/kelmi-signin-84222325"},
    };
    for (const auto& c : cases) {
        // Each row sets all four variables, so neither the machine's own environment nor the row
        // before can decide the result.
        EnvGuard env;
        env.set("KELMI_SIGNIN_DIR", c.signin_dir);
        env.set("XDG_RUNTIME_DIR", c.runtime_dir);
        env.set("TMPDIR", c.tmpdir);
        env.set("HOME", c.home);
        // Comparing native text shows that the path is passed on byte for byte, with ".." and
        // non-UTF-8 bytes left alone.
        EXPECT_EQ(shared_dir().native(), c.expected) << c.what;
    }
}

// After trimming, the text must be one optional sign and decimal digits that fit in 64 bits. One
// past the maximum gives 0, not the maximum.
TEST(SignedOutMarker, TextRule) {
    const struct {
        std::string text;
        std::int64_t value;
    } cases[] = {
        {"  1718000000123\n", 1718000000123},
        {"1718000000123", 1718000000123},
        {"+5", 5},
        {"-5", -5},
        {"\xE2\x80\x83"
         "42\xE3\x80\x80",
         42},  // Unicode white space at both ends
        {"9223372036854775807\n", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 0},
        {"12abc", 0},
        {"-", 0},
        {"+", 0},
        {"", 0},
        {"\n", 0},
        {"+-5", 0},
        {"--5", 0},
        {"++5", 0},
        {"1 2", 0},
        {"0x10", 0},
        {"1.5", 0},
        {"\xFF"
         "5",
         0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_signed_out_at(c.text), c.value) << "'" << c.text << "'";
}

class MarkerFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/kelmi-signin-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next read.
    void write(const std::string& text) { std::ofstream(dir_ / "signed-out-at", std::ios::binary) << text; }
    std::filesystem::path dir_;
};

TEST_F(MarkerFile, ReadsTheFileAndZeroWhenMissingOrDamaged) {
    EXPECT_EQ(read_signed_out_at(dir_), 0);
    EXPECT_EQ(read_signed_out_at(dir_ / "missing"), 0);
    write("  1718000000123\n");
    EXPECT_EQ(read_signed_out_at(dir_), 1718000000123);
    // The byte 0xC3 starts a two-byte UTF-8 sequence that "(" cannot finish.
    write("\xC3(5");
    EXPECT_EQ(read_signed_out_at(dir_), 0);
}

// A marker is a number of at most 20 digits: a file past 64 bytes is damaged and is not read whole.
TEST_F(MarkerFile, ALongFileReadsAsDamaged) {
    const std::string stamp = "1718000000123\n";
    // The stamp has 14 bytes, so 50 spaces before it make 64, the longest file accepted. The last
    // row has its number at the front and only spaces after it: reading just the first 64 bytes
    // would give a valid number, but the expected value is 0.
    const struct {
        std::string text;
        std::int64_t value;
    } cases[] = {
        {std::string(64 - stamp.size(), ' ') + stamp, 1718000000123},
        {std::string(65 - stamp.size(), ' ') + stamp, 0},
        {stamp + std::string(1 << 20, ' '), 0},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(read_signed_out_at(dir_), c.value) << c.text.size() << " bytes";
    }
}

TEST_F(MarkerFile, ASymbolicLinkIsNotFollowed) {
    // The target holds a valid number, so following the link would show as 99.
    std::ofstream(dir_ / "elsewhere") << "99\n";
    std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "signed-out-at");
    EXPECT_EQ(read_signed_out_at(dir_), 0);
    std::filesystem::create_directory_symlink(dir_, dir_.string() + "-link");
    write("7\n");
    EXPECT_EQ(read_signed_out_at(dir_.string() + "-link"), 0);  // the directory itself is a link
    // This link lies beside dir_, where TearDown does not reach.
    std::filesystem::remove(dir_.string() + "-link");
}

TEST(NowMs, IsUnixMilliseconds) {
    const auto ms = now_ms();
    // The two bounds also catch a wrong unit: seconds would be far too small, microseconds far too
    // large.
    EXPECT_GT(ms, 1'600'000'000'000);  // after September 2020
    EXPECT_LT(ms, 4'000'000'000'000);
}

TEST(SharedSigninEnabled, OnlyATrimmedZeroIsOff) {
    // On is the default, so unset, empty, damaged or unknown text leaves it on. Words such as
    // "off" or "false" do not switch it off.
    const struct {
        std::optional<std::string> value;
        bool on;
    } cases[] = {
        {nullopt, true},
        {"", true},
        {"1", true},
        {"00", true},
        {"off", true},
        {"false", true},
        {"no", true},
        {"0x", true},
        {"0 0", true},
        {"\xFF", true},
        {"0\xFF", true},
        {"0", false},
        {" 0 ", false},
        {"\t0\n", false},
        {"\n0", false},
        {"\xC2\xA0"
         "0\xE2\x80\xA8",
         false},  // no-break space before, line separator after
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("KELMI_SHARED_SIGNIN", c.value);
        EXPECT_EQ(shared_signin_enabled(), c.on) << (c.value ? "'" + *c.value + "'" : "unset");
    }
}

}  // namespace
}  // namespace kelmi::signin
