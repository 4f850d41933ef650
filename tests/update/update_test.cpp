// The self-update's file side: names, base64, progress, the installer start, and the download
// folder kept this user's own. The commands' work runs through the same functions they call,
// with the Application's part (progress events, the exit) taken as callbacks.
#include "app/update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "stand_in.h"

namespace kelmi::app {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::ScopedEnv;
using test::StandIns;
using test::TempDir;

// A path that cannot be opened reads as an empty string, the same as an empty file, so an empty
// result alone does not tell the two apart.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates in place: an existing file keeps its inode, and a link is followed. Tests that need a
// different file under the same name therefore write a second file and rename it over the first.
// The temporary stream closes at the end of the statement, so the bytes are there for the next
// line.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses lstat, so a link reports itself and not its target. The mask keeps the sticky, setuid and
// setgid bits along with the nine permission bits. If lstat fails, the check is recorded and the
// zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Encodes with padding, independently of the decoder under test. Three bytes become one 24-bit
// number cut into four 6-bit indexes: "ABC" is 0x414243, which gives 16, 20, 9, 3 and so "QUJD".
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte such as 0xFF would otherwise widen to a
        // negative number and set the bits of its neighbours.
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
    }
    // One or two bytes are left over, and the missing ones count as zero bits. "A" gives 16, 16
    // and two pads, "QQ=="; "AB" gives 16, 20, 8 and one pad, "QUI=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// --- rules -------------------------------------------------------------------------------------

TEST(UpdateRules, InstallerNames) {
    // Expected results: only what follows the last slash or backslash counts, blanks and brackets
    // are dropped, and dots at either end are stripped. The extension matches in any case but
    // keeps its spelling. The longest accepted name is 124 + 4 = 128 bytes.
    const std::pair<std::string, std::string> good[] = {
        {"../../evil/Setup 1.0.EXE", "Setup1.0.EXE"},
        {"C:\\Users\\me\\Downloads\\kelmi.msi", "kelmi.msi"},
        {"..kelmi-2.AppImage..", "kelmi-2.AppImage"},
        {"notes_wiki 1.0 (x86).deb", "notes_wiki1.0x86.deb"},
        {std::string(124, 'a') + ".exe", std::string(124, 'a') + ".exe"},  // 128 bytes
    };
    for (const auto& [filename, name] : good) {
        const auto got = sanitize_installer_name(filename);
        // The streamed text is evaluated only when the assertion fails, which is just when there
        // is an error to read. The refusal loop below relies on the same thing to print *got.
        ASSERT_TRUE(got) << filename << ": " << got.error();
        EXPECT_EQ(*got, name);
    }
    // Two errors are told apart: a name that is unusable, and a usable name whose last extension
    // is not an installer's. "...deb" falls in the first group, since stripping the leading dots
    // leaves "deb" with no dot in it; "setup.exe/" has nothing after its last separator.
    const std::pair<std::string, std::string> bad[] = {
        {"...deb", "bad installer name"},
        {"", "bad installer name"},
        {"setup.exe/", "bad installer name"},
        {"\xD9\x86\xD8\xB5\xD8\xA8", "bad installer name"},
        {std::string(125, 'a') + ".exe", "bad installer name"},  // 129 bytes
        {"a.tar.gz", "unsupported installer kind"},
        {"setup.exe.txt", "unsupported installer kind"},
        {"\xD9\x86.exe", "bad installer name"},  // nothing before the dot: "exe"
        {"setup", "bad installer name"},
    };
    for (const auto& [filename, error] : bad) {
        const auto got = sanitize_installer_name(filename);
        ASSERT_FALSE(got) << filename << " gave " << *got;
        EXPECT_EQ(got.error(), error) << filename;
    }
}

TEST(UpdateRules, Base64Tolerance) {
    // Space, tab, CR and LF are skipped, and the first '=' ends the reading, so whatever follows
    // it is ignored. Bits that do not fill a byte are dropped: "QQ" carries 12 bits and gives one
    // byte, while "Q" carries 6 and gives none.
    const std::pair<std::string, std::string> good[] = {
        {"QUJD", "ABC"},
        {"QU JD\n", "ABC"},
        {"\tQ\rUJD \r\n", "ABC"},
        {"QUJD=QUJD", "ABC"},
        {"QUJD=!!", "ABC"},
        {"", ""},
        {"QQ", "A"},
        {"QQ==", "A"},
        {"QUI", "AB"},
        {"Q", ""},
        {"/+8=", "\xFF\xEF"},
    };
    for (const auto& [data, bytes] : good) {
        const auto got = decode_base64_chunk(data);
        ASSERT_TRUE(got) << data;
        EXPECT_EQ(*got, bytes) << data;
    }
    // Each entry holds one thing outside the accepted set: a stray sign, a vertical tab (not among
    // the skipped blanks), the '-' and '_' of the URL alphabet, and a byte above 0x7F.
    for (const char* data : {"QUJD!", "QUJD\v", "QU-_", "QUJD\x80"}) {
        const auto got = decode_base64_chunk(data);
        ASSERT_FALSE(got) << data;
        EXPECT_EQ(got.error(), "bad base64");
    }
    // The explicit length keeps the NUL inside the view. Taken as a C string the input would end
    // at "QU" and decode without an error.
    const auto with_nul = decode_base64_chunk(std::string_view("QU\0JD", 5));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error(), "bad base64");
}

TEST(UpdateRules, Base64RoundTripOfEveryByteAndLength) {
    // The fixed seed yields the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(random()));
    // The lengths cover each remainder of a division by three, and so each form of padding: 255
    // leaves 0, 4096 leaves 1 and 5 leaves 2.
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 4096u}) {
        const std::string piece = bytes.substr(0, length);
        const auto got = decode_base64_chunk(base64(piece));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, piece) << "length " << length;
    }
    // Blanks and line breaks anywhere, groups cut at every place: the same bytes.
    const std::string text = base64(bytes.substr(0, 300));
    // The 300 bytes encode to 400 characters. Spacings of 1 to 9 put the blanks at every position
    // within a group of four.
    for (std::size_t every = 1; every <= 9; ++every) {
        std::string spaced;
        for (std::size_t i = 0; i < text.size(); ++i) {
            spaced += text[i];
            // With an even spacing i is odd at every cut, so only "\r\n" is inserted; an odd
            // spacing alternates between the two kinds of blank.
            if (i % every == every - 1) spaced += i % 2 ? "\r\n" : " \t";
        }
        const auto got = decode_base64_chunk(spaced);
        ASSERT_TRUE(got) << "a blank after every " << every;
        EXPECT_EQ(*got, bytes.substr(0, 300)) << "a blank after every " << every;
        // This works because 300 is a multiple of three, so the text has no '='. A pad would end
        // the reading, as "QUJD=!!" shows above, and the '*' would go unnoticed.
        const auto bad = decode_base64_chunk(spaced + "QUJD*");
        ASSERT_FALSE(bad);
    }
}

TEST(UpdateRules, Percent) {
    // The largest value guards against overflow: received * 100 in 64 bits would wrap around, yet
    // max of max must be 100 and 1 of max must be 0.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // A total of 0 means there is nothing to measure against and gives -1, whatever was received.
    // More than the total is held at 100, so 4 of 3 does not give 133.
    const struct {
        std::uint64_t received, total;
        std::int32_t percent;
    } cases[] = {
        {1, 3, 33}, {2, 3, 67},    {4, 3, 100},     {1, 0, -1},
        {0, 0, -1}, {10, 40, 25},  {0, 5, 0},       {1, 8, 13},  // 12.5: half away from zero
        {3, 8, 38}, {max, 1, 100}, {max, max, 100}, {1, max, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_percent(c.received, c.total), c.percent) << c.received << " of " << c.total;
    }
}

TEST(UpdateRules, ProgressPayloadIsCompactInKeyOrder) {
    // The payload is compared as text, so the order of the keys and the absence of blanks are part
    // of what is checked.
    EXPECT_EQ(update_progress_json({10, 40, 25}), R"({"received":10,"total":40,"percent":25})");
    // The largest 64-bit count must appear with all its digits; passing through a signed or
    // floating-point number would change it.
    EXPECT_EQ(update_progress_json({18446744073709551615u, 0, -1}),
              R"({"received":18446744073709551615,"total":0,"percent":-1})");
}

TEST(UpdateRules, InstallerCommands) {
    // Expected for .exe and .msi alike. An AppImage gets no arguments, and xdg-open gets only the
    // path.
    const std::vector<std::string> silent{"/S", "/UPDATE", "/R"};
    const struct {
        const char* path;
        const char* program;
        std::vector<std::string> args;
        bool make_executable;
        // True in the rows where the program is the downloaded file itself, false where xdg-open
        // is given the file to open.
        bool runs_the_file;
    } cases[] = {
        {"/t/kelmi-update/Setup.EXE", "/t/kelmi-update/Setup.EXE", silent, false, true},
        {"/t/kelmi-update/kelmi.MsI", "/t/kelmi-update/kelmi.MsI", silent, false, true},
        {"/t/kelmi-update/Kelmi.AppImage", "/t/kelmi-update/Kelmi.AppImage", {}, true, true},
        {"/t/kelmi-update/kelmi.deb", "xdg-open", {"/t/kelmi-update/kelmi.deb"}, false, false},
        {"/t/kelmi-update/", "xdg-open", {"/t/kelmi-update/"}, false, false},
    };
    for (const auto& c : cases) {
        const InstallerCommand command = installer_command(c.path);
        EXPECT_EQ(command.program, c.program) << c.path;
        EXPECT_EQ(command.args, c.args) << c.path;
        EXPECT_EQ(command.make_executable, c.make_executable) << c.path;
        EXPECT_EQ(command.runs_the_file, c.runs_the_file) << c.path;
    }
}

TEST(UpdateRules, FolderIsInTheTemporaryDirectory) {
    {
        ScopedEnv tmp("TMPDIR", "/var/tmp/x");
        EXPECT_EQ(update_folder(), fs::path("/var/tmp/x/kelmi-update"));
    }
    // An unset TMPDIR and an empty one must both lead to /tmp; an empty value taken literally
    // would make the folder relative to the working directory.
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv tmp("TMPDIR", value);
        EXPECT_EQ(update_folder(), fs::path("/tmp/kelmi-update"));
        // The second choice of folder, used when another user holds the plain name. The effective
        // user id in the name keeps the folders of different users apart.
        EXPECT_EQ(own_update_folder(), fs::path("/tmp/kelmi-update-" + std::to_string(::geteuid())));
    }
}

// A group-writable temporary directory is ours alone only in this user's private group.
TEST(UpdateRules, PrivateGroupIsTheUsersAlone) {
    const detail::UserEntry user{"ada", 1000};
    // All three conditions must hold: the group has exactly the user's name, its id is the user's
    // primary group id, and it lists no member but the user. Each refused row breaks at least one
    // of them.
    const struct {
        detail::GroupEntry group;
        bool is_private;
    } cases[] = {
        {{"ada", 1000, {}}, true},
        {{"ada", 1000, {"ada"}}, true},   // listing the user itself gives no one else a right
        {{"ada", 1000, {"bob"}}, false},  // another member
        {{"ada", 1000, {"ada", "bob"}}, false},
        {{"users", 1000, {}}, false},  // the primary group, but a shared one by its name
        {{"ada", 1001, {}}, false},    // named as the user, not the user's primary group
        {{"adam", 1000, {}}, false},
        {{"Ada", 1000, {}}, false},
        {{"", 1000, {}}, false},
    };
    for (const auto& c : cases) {
        std::string members;
        for (const auto& m : c.group.members) members += " " + m;
        EXPECT_EQ(detail::is_private_group(user, c.group), c.is_private)
            << c.group.name << " " << c.group.gid << " members:" << members;
    }
}

// --- the download -------------------------------------------------------------------------------

class UpdateFlow : public ::testing::Test {
protected:
    // TMPDIR leads to a folder that does not exist yet, so the first begin() of a test has to make
    // it. Tests that prepare the folder themselves create its parent first.
    UpdateFlow() : tmp_env_("TMPDIR", (tools.root() / "tmp").string()) {}

    // Spelled out here rather than taken from update_folder(), so the tests compare against a path
    // worked out separately. It does not follow a test that sets TMPDIR again.
    fs::path folder() const { return tools.root() / "tmp" / "kelmi-update"; }

    Reply begin(const std::string& name, std::optional<std::uint64_t> total = std::nullopt) {
        return kelmi_update_begin(slot, name, total);
    }
    Reply chunk(const std::string& data) {
        // Keeps every progress report, so a test can check both their content and that a refused
        // chunk added none.
        return detail::update_chunk(slot, data, [this](const UpdateProgress& p) { progress.push_back(p); });
    }
    Reply install() {
        // The callback takes the place of the application's exit. Counting the calls shows that a
        // refused install never got as far as ending the program.
        return detail::update_install(slot, [this] { ++started; });
    }
    // begin + one chunk of `bytes`; the reply of the chunk.
    void download(const std::string& name, std::string_view bytes, std::optional<std::uint64_t> total) {
        // A failed ASSERT leaves only this helper, not the test that called it; the helper returns
        // void because ASSERT requires that.
        const auto path = begin(name, total);
        ASSERT_TRUE(path) << path.error();
        const auto got = chunk(base64(bytes));
        ASSERT_TRUE(got) << got.error();
    }

    // Declared before tmp_env_, whose value is built from tools.root(). Destruction runs the other
    // way, so TMPDIR is put back before the folder it names is removed.
    StandIns tools;
    ScopedEnv tmp_env_;
    // The state that begin, chunk and install share: begin fills it anew, each chunk adds to its
    // received count, and install checks the file against it.
    UpdateDownload slot;
    std::vector<UpdateProgress> progress;
    int started = 0;
};

TEST_F(UpdateFlow, BeginChunksInstallThroughXdgOpen) {
    tools.add("xdg-open");
    const auto path = begin("../../x/kelmi 1.0.deb", 6);
    ASSERT_TRUE(path) << path.error();
    const std::string file = (folder() / "kelmi1.0.deb").string();
    EXPECT_EQ(*path, file);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(read_file(file), "");

    // A chunk answers with the bytes received so far, not with its own size: 3, then 3 again for
    // the empty chunk, then 6.
    EXPECT_EQ(*chunk("QUJD"), 3);
    EXPECT_EQ(*chunk(""), 3);  // still opens the file and reports progress
    EXPECT_EQ(*chunk("REVG\n"), 6);
    EXPECT_EQ(read_file(file), "ABCDEF");
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(update_progress_json(progress[0]), R"({"received":3,"total":6,"percent":50})");
    EXPECT_EQ(update_progress_json(progress[1]), R"({"received":3,"total":6,"percent":50})");
    EXPECT_EQ(update_progress_json(progress[2]), R"({"received":6,"total":6,"percent":100})");

    const auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, file);
    EXPECT_EQ(started, 1);
    // install() does not wait for the program it starts, so the run is polled for.
    EXPECT_EQ(tools.wait_for_runs(1), (std::vector<ProgramRun>{{"xdg-open", {file}}}));
    EXPECT_TRUE(test::all_reaped());

    // The state is kept: the same file passes again.
    ASSERT_TRUE(install());
    EXPECT_EQ(started, 2);
}

TEST_F(UpdateFlow, MissingParentsOfTheTemporaryDirectoryAreMade) {
    // Laid over the fixture's TMPDIR and undone first. folder() still names the fixture's path, so
    // the checks below spell out the new one.
    ScopedEnv deeper("TMPDIR", (tools.root() / "a" / "b" / "c").string());
    const auto path = begin("kelmi.deb");
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(fs::is_regular_file(tools.root() / "a/b/c/kelmi-update/kelmi.deb"));
    EXPECT_EQ(mode_of(tools.root() / "a/b/c/kelmi-update"), 0700u);
    // Only the owner's bits are compared for the parent, whereas the update folder itself must be
    // exactly 0700.
    EXPECT_EQ(mode_of(tools.root() / "a/b/c") & 0700, 0700u);
}

TEST_F(UpdateFlow, ExeCannotStartHere) {
    // An .exe is started directly but is not made executable first. The kernel refuses to run a
    // file with no execute bit, even for root, and that gives the error below.
    download("Setup.exe", "MZ-not-for-this-system", std::nullopt);
    const auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Failed to start installer: Permission denied");
    EXPECT_EQ(started, 0);
}

TEST_F(UpdateFlow, AppImageIsMadeExecutableAndRunBare) {
    // Our standard input for the while, so that "inherited" can be told from /dev/null.
    const fs::path input = tools.root() / "input";
    write_file(input, "");
    // The child takes over descriptor 0 at the moment it starts, so the saved one can be put back
    // as soon as install() returns, even while the installer is still running.
    const int saved_stdin = ::dup(STDIN_FILENO);
    const int input_fd = ::open(input.c_str(), O_RDONLY);
    ASSERT_EQ(::dup2(input_fd, STDIN_FILENO), STDIN_FILENO);
    ::close(input_fd);

    // The installer records its arguments and where its standard streams lead.
    const fs::path report = tools.root() / "report";
    // The script sets PATH because the test's own PATH lacks readlink and mv. It asks about $$,
    // the script's shell, since inside $(...) standard output is a pipe. The report is written
    // under another name and then moved, so once it exists it is complete.
    const std::string script = "#!/bin/bash\nPATH=/usr/bin:/bin\nexec 3>'" + report.string() +
                               ".part'\necho \"args=$#\" >&3\n"
                               "for fd in 0 1 2; do echo \"$fd=$(readlink /proc/$$/fd/$fd)\" >&3; done\n"
                               "exec 3>&-\nmv '" +
                               report.string() + ".part' '" + report.string() + "'\n";
    download("Kelmi.AppImage", script, script.size());
    const auto got = install();
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(mode_of(folder() / "Kelmi.AppImage"), 0755u);
    EXPECT_TRUE(test::run_loop_until([&] { return fs::exists(report); }));
    // No arguments, standard input inherited from this process, and both outputs sent to
    // /dev/null.
    EXPECT_EQ(read_file(report), "args=0\n0=" + input.string() + "\n1=/dev/null\n2=/dev/null\n");
    EXPECT_TRUE(test::all_reaped());
}

TEST_F(UpdateFlow, SizeChecks) {
    tools.add("xdg-open");
    // Ten bytes arrive where twelve were announced. The file agrees with the received count, so
    // only the comparison with the total can fail.
    download("kelmi.deb", "0123456789", 12);
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "size mismatch");

    download("kelmi.deb", "0123456789", std::nullopt);
    EXPECT_TRUE(install());

    // Received and total are both 0 and so agree; an empty download must still be refused.
    ASSERT_TRUE(begin("kelmi.deb", 0));  // nothing received
    got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "incomplete download");

    download("kelmi.deb", "0123456789", 10);
    // Appending keeps the inode and the received count still equals the total, so only the size on
    // disk gives it away: 14 bytes against 10.
    std::ofstream(folder() / "kelmi.deb", std::ios::app) << "more";  // longer than received
    got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "incomplete download");

    fs::remove(folder() / "kelmi.deb");
    got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "incomplete download");
    // The one start is the download without a total; the four refused installs must not have
    // reached the callback.
    EXPECT_EQ(started, 1);
}

TEST_F(UpdateFlow, NothingBeforeBegin) {
    // Both calls run while the list is being built, before the first reply is looked at. The loops
    // over chunk and install further down work the same way.
    for (const auto& got : {chunk("QUJD"), install()}) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "no download in progress");
    }
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UpdateFlow, FailedChunksChangeNothing) {
    download("kelmi.deb", "ABC", std::nullopt);
    // The first four characters are a good group. The whole chunk must be decoded before anything
    // is written, or "ABC" would be appended ahead of the error.
    auto got = chunk("QUJD!");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "bad base64");
    EXPECT_EQ(read_file(folder() / "kelmi.deb"), "ABC");

    fs::remove(folder() / "kelmi.deb");
    got = chunk("QUJD");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "No such file or directory");  // appending never creates the file
    EXPECT_FALSE(fs::exists(folder() / "kelmi.deb"));
    // Still the 3 bytes of the first chunk: the count and the progress report come only after a
    // successful write.
    EXPECT_EQ(slot.received, 3u);
    EXPECT_EQ(progress.size(), 1u);
}

TEST_F(UpdateFlow, BeginStartsOver) {
    download("old.deb", "old bytes", std::nullopt);
    download("new.deb", "new", 3);
    // Shorter than the earlier content on purpose: without emptying, the file would read "XYw" or
    // "newXY".
    download("new.deb", "XY", 2);  // the same name again: emptied first
    EXPECT_EQ(read_file(folder() / "new.deb"), "XY");
    EXPECT_EQ(read_file(folder() / "old.deb"), "old bytes");  // an earlier file stays
    EXPECT_EQ(slot.received, 2u);
    EXPECT_EQ(slot.total, 2u);
}

TEST_F(UpdateFlow, ChunksOfSeveralCallersNeverInterleave) {
    ASSERT_TRUE(begin("kelmi.deb"));
    constexpr int kChunks = 40;
    constexpr std::size_t kSize = 48 * 1024;
    // Each chunk is one letter repeated, 'a' to 'h' from one thread and 'A' to 'H' from the other.
    // Consecutive chunks of a thread differ and the threads share no letter, so any two neighbours
    // in the file differ, whatever the order of arrival.
    auto feed = [this](char first) {
        for (int i = 0; i < kChunks; ++i) {
            // Calls the function directly with an empty callback: the fixture's chunk() would have
            // both threads push to the same unguarded vector.
            const auto got =
                detail::update_chunk(slot, base64(std::string(kSize, static_cast<char>(first + i % 8))),
                                     [](const UpdateProgress&) {});
            ASSERT_TRUE(got) << got.error();
        }
    };
    std::thread a(feed, 'a');
    std::thread b(feed, 'A');
    a.join();
    b.join();
    const std::string bytes = read_file(folder() / "kelmi.deb");
    ASSERT_EQ(bytes.size(), 2 * kChunks * kSize);
    EXPECT_EQ(slot.received, bytes.size());
    // From the start of each block, the first different byte must lie exactly one block further
    // on. An earlier one means the chunks were mixed; the last block has none, hence npos.
    for (std::size_t at = 0; at < bytes.size(); at += kSize) {
        ASSERT_EQ(bytes.find_first_not_of(bytes[at], at),
                  at + kSize < bytes.size() ? at + kSize : std::string::npos)
            << "chunk at " << at;
    }
}

// --- the folder is this user's own -------------------------------------------------------------

TEST_F(UpdateFlow, FolderThatIsALinkIsRefused) {
    const fs::path elsewhere = tools.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(folder().parent_path());
    fs::create_directory_symlink(elsewhere, folder());
    const auto got = begin("kelmi.deb");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "update folder is a symbolic link: " + folder().string());
    // Nothing may have been created through the link before it was refused.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(UpdateFlow, FolderThatIsAFileIsRefused) {
    fs::create_directories(folder().parent_path());
    write_file(folder(), "x");
    const auto got = begin("kelmi.deb");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "update folder is not a directory: " + folder().string());
}

TEST_F(UpdateFlow, NameTakenByAnotherUserGivesWayToOurOwnFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give things away";
    tools.add("xdg-open");
    const fs::path ours = tools.root() / "tmp" / ("kelmi-update-" + std::to_string(::geteuid()));
    // Whatever another user put under the name first: a folder, a link or a file.
    const std::function<void()> squat[] = {
        [this] {
            fs::create_directory(folder());
            // Set separately because the mode given at creation is cut down by the umask.
            ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
        },
        [this] { fs::create_directory_symlink(tools.root(), folder()); },
        [this] { write_file(folder(), "theirs"); },
    };
    for (const auto& take : squat) {
        fs::create_directories(folder().parent_path());
        take();
        // lchown gives away the link itself. Plain chown would follow it and hand over
        // tools.root() instead.
        ASSERT_EQ(::lchown(folder().c_str(), 65534, 65534), 0);
        const auto path = begin("kelmi.deb", 3);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, (ours / "kelmi.deb").string());
        EXPECT_EQ(mode_of(ours), 0700u);
        EXPECT_EQ(*chunk("QUJD"), 3);
        const auto installed = install();
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(*installed, (ours / "kelmi.deb").string());
        EXPECT_EQ(read_file(ours / "kelmi.deb"), "ABC");
        // For the link this removes only the link, not the test's root it leads to. Both names
        // must be gone before the next round sets up its own case.
        fs::remove_all(folder());
        fs::remove_all(ours);
    }
    EXPECT_EQ(tools.wait_for_runs(3),
              std::vector<ProgramRun>(3, {"xdg-open", {(ours / "kelmi.deb").string()}}));
    EXPECT_TRUE(test::all_reaped());
}

TEST_F(UpdateFlow, BothNamesTakenByAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folders away";
    const fs::path ours = tools.root() / "tmp" / ("kelmi-update-" + std::to_string(::geteuid()));
    for (const fs::path& taken : {folder(), ours}) {
        fs::create_directories(taken);
        ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
        ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    }
    const auto got = begin("kelmi.deb");
    ASSERT_FALSE(got);
    // The error names the second folder, the last one tried.
    EXPECT_EQ(got.error(), "update folder is not owned by this user: " + ours.string());
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_TRUE(fs::is_empty(ours));
    // A folder that belongs to someone else is left as it was; only a folder of our own is
    // tightened to 0700.
    EXPECT_EQ(mode_of(ours), 0777u);
}

// The temporary directory: where another user can rename or remove what stands in it, no folder
// of ours there can be trusted to stay the one that was checked.
TEST_F(UpdateFlow, TemporaryDirectoryOthersCanChangeIsRefused) {
    const fs::path tmp = tools.root() / "tmp";
    const std::string refused =
        "update folder is in a directory that other users can change: " + folder().string();
    // Write permission for others is refused unless the sticky bit is set, and the same goes for a
    // group that is not private. A foreign owner is refused in any mode, even with the sticky bit,
    // since a directory's owner may still rename what is in it.
    const struct {
        unsigned mode;
        bool other_group;  // the directory's group is not this user's primary group
        bool other_owner;
        bool accepted;
    } cases[] = {
        {0777, false, false, false}, {01777, false, false, true}, {0757, false, false, false},
        {0775, false, false, true},  {0775, true, false, false},  {01775, true, false, true},
        {0755, false, false, true},  {0700, false, true, false},  {01777, false, true, false},
    };
    for (const auto& c : cases) {
        const std::string what = "mode " + std::to_string(c.mode) + (c.other_group ? " other group" : "") +
                                 (c.other_owner ? " other owner" : "");
        // Root gives the folder away. Where only the group's write decides, the case is root's
        // too: root's group (gid 0, "root", no members) is a private group, and another user's
        // primary group may be a shared one.
        const bool group_decides = (c.mode & 01022) == 020;
        // The mask picks out modes where the group can write, others cannot, and the sticky bit is
        // clear: 0775 gives 020, while 0777 gives 022 and 01775 gives 01020. Without root, the
        // modes 0777, 01777, 0757 and 0755 are still tried.
        if ((c.other_group || c.other_owner || group_decides) && ::geteuid() != 0) continue;
        fs::remove_all(tmp);
        fs::create_directory(tmp);
        // The foreign group must differ from ours, so 65533 is taken when our own is already
        // 65534.
        ASSERT_EQ(::chown(tmp.c_str(), c.other_owner ? 65534 : ::geteuid(),
                          c.other_group ? (::getegid() == 65534 ? 65533 : 65534) : ::getegid()),
                  0);
        ASSERT_EQ(::chmod(tmp.c_str(), c.mode), 0);
        const auto got = begin("kelmi.deb");
        if (c.accepted) {
            EXPECT_TRUE(got) << what << ": " << got.error();
            continue;
        }
        ASSERT_FALSE(got) << what;
        EXPECT_EQ(got.error(), refused) << what;
        // The refusal has to come before anything is made in the directory.
        EXPECT_TRUE(fs::is_empty(tmp)) << what;
    }
    // Nor is a group the process runs as enough: a group-writable directory of a group that is not
    // this user's private one (a shared primary group, such as "users") is refused.
    if (::geteuid() == 0) {
        fs::remove_all(tmp);
        fs::create_directory(tmp);
        const gid_t shared = ::getegid() == 65534 ? 65533 : 65534;
        ASSERT_EQ(::chown(tmp.c_str(), ::geteuid(), shared), 0);
        ASSERT_EQ(::chmod(tmp.c_str(), 0775), 0);
        const gid_t own = ::getegid();
        ASSERT_EQ(::setegid(shared), 0);
        const auto got = begin("kelmi.deb");
        // Put back before the reply is checked, so a failed assertion below cannot leave the later
        // tests running under the other group.
        ASSERT_EQ(::setegid(own), 0);
        ASSERT_FALSE(got) << "group the process runs as";
        EXPECT_EQ(got.error(), refused);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
    // And so for the chunks and the install of a download begun before it became so.
    fs::remove_all(tmp);
    download("kelmi.deb", "ours", std::nullopt);
    // The folder and file stay untouched and still ours; only their parent changes. This shows
    // that the parent is checked at each step and not just by begin.
    ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
    for (const auto& got : {chunk("QUJD"), install()}) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), refused);
    }
    EXPECT_EQ(read_file(folder() / "kelmi.deb"), "ours");
    EXPECT_EQ(started, 0);
}

TEST_F(UpdateFlow, WideFolderOfOursIsTightened) {
    fs::create_directories(folder());
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    ASSERT_TRUE(begin("kelmi.deb"));
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(UpdateFlow, ForeignFileUnderTheNameIsNotWrittenThrough) {
    // A link left in the folder before it was ours: begin makes a file of its own.
    const fs::path outside = tools.root() / "outside";
    write_file(outside, "theirs");
    fs::create_directories(folder());
    // A hard link is a regular file, so nothing about its type gives it away. Emptying it in place
    // would empty `outside` as well, since both names share one inode.
    fs::create_hard_link(outside, folder() / "kelmi.deb");
    download("kelmi.deb", "ours", std::nullopt);
    EXPECT_EQ(read_file(outside), "theirs");
    EXPECT_EQ(read_file(folder() / "kelmi.deb"), "ours");
}

TEST_F(UpdateFlow, FileSwappedForALinkIsNotWrittenThrough) {
    const fs::path outside = tools.root() / "outside";
    write_file(outside, "theirs");
    download("kelmi.deb", "ours", std::nullopt);
    fs::remove(folder() / "kelmi.deb");
    fs::create_symlink(outside, folder() / "kelmi.deb");
    // Only the refusal is required here, not a particular error text; what counts is that
    // `outside` keeps its bytes.
    const auto got = chunk("QUJD");
    ASSERT_FALSE(got);
    EXPECT_EQ(read_file(outside), "theirs");
    const auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(started, 0);
}

TEST_F(UpdateFlow, FolderSwappedAfterBeginIsRefused) {
    download("kelmi.deb", "ours", std::nullopt);
    const fs::path elsewhere = tools.root() / "elsewhere";
    // The old path still leads, through the link, to the very same file with the same inode and
    // size. Only a look at the folder itself can show the change.
    fs::rename(folder(), elsewhere);
    fs::create_directory_symlink(elsewhere, folder());
    for (const auto& got : {chunk("QUJD"), install()}) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "update folder is a symbolic link: " + folder().string());
    }
    EXPECT_EQ(read_file(elsewhere / "kelmi.deb"), "ours");
    EXPECT_EQ(started, 0);
}

TEST_F(UpdateFlow, FileReplacedBeforeInstallIsNotStarted) {
    tools.add("xdg-open");
    // Both contents are ten bytes long, so the size checks pass and only the file's identity can
    // tell them apart.
    download("kelmi.deb", "good bytes", 10);
    write_file(tools.root() / "tmp" / "swap", "evil bytes");
    fs::rename(tools.root() / "tmp" / "swap", folder() / "kelmi.deb");
    const auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "download file was replaced");
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(tools.runs().empty());
}

TEST_F(UpdateFlow, FileRenamedOverTheDownloadBetweenChunksIsRefused) {
    download("kelmi.deb", "ours", std::nullopt);
    // A regular file of the same user, renamed over the name: no link for O_NOFOLLOW to stop.
    write_file(folder() / "swap", "theirs");
    fs::rename(folder() / "swap", folder() / "kelmi.deb");
    const auto got = chunk("QUJD");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "download file was replaced");
    EXPECT_EQ(read_file(folder() / "kelmi.deb"), "theirs");
    // Still the 4 bytes of "ours", with the single progress report of the first chunk.
    EXPECT_EQ(slot.received, 4u);
    EXPECT_EQ(progress.size(), 1u);
}

// An installer that writes what it is to `report`.
std::string reporting_script(const fs::path& report, std::string_view who) {
    // PATH is set because the fixture's PATH has no mv. The move makes the report appear complete,
    // so waiting for it to exist is enough.
    return "#!/bin/bash\nPATH=/usr/bin:/bin\necho " + std::string(who) + " > '" + report.string() +
           ".part'\nmv '" + report.string() + ".part' '" + report.string() + "'\n";
}

TEST_F(UpdateFlow, AppImageThatRunsIsTheFileThatWasChecked) {
    const fs::path report = tools.root() / "report";
    const std::string good = reporting_script(report, "checked");
    download("Kelmi.AppImage", good, good.size());
    // Between the checks and the start, the name comes to lead to another executable file.
    const auto got = detail::update_install(
        slot, [this] { ++started; },
        [&] {
            // The replacement is a working, executable installer. Starting the file by its name
            // would succeed and report "swapped", so a wrong choice shows in the report and not as
            // an error.
            write_file(folder() / "swap", reporting_script(report, "swapped"));
            ::chmod((folder() / "swap").c_str(), 0755);
            fs::rename(folder() / "swap", folder() / "Kelmi.AppImage");
        });
    ASSERT_TRUE(got) << got.error();
    // The reply still gives the path under which the file was downloaded, though that name now
    // leads to the other file.
    EXPECT_EQ(*got, (folder() / "Kelmi.AppImage").string());
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(test::run_loop_until([&] { return fs::exists(report); }));
    EXPECT_EQ(read_file(report), "checked\n");
    EXPECT_TRUE(test::all_reaped());
}

}  // namespace
}  // namespace kelmi::app
