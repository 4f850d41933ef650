#include "common/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kelmi {
namespace {

namespace fs = std::filesystem;

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsItOn) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    {
        UniqueFd a(p[0]);
        UniqueFd b(p[1]);
        a = std::move(b);  // closes the read end, takes the write end
        EXPECT_FALSE(is_open(p[0]));
        EXPECT_TRUE(is_open(p[1]));
        EXPECT_FALSE(b);
        EXPECT_EQ(a.get(), p[1]);
    }
    EXPECT_FALSE(is_open(p[1]));

    ASSERT_EQ(::pipe(p), 0);
    UniqueFd kept(p[0]);
    EXPECT_EQ(kept.release(), p[0]);
    EXPECT_TRUE(is_open(p[0]));  // released: the caller's now
    ::close(p[0]);
    UniqueFd checked(p[1]);
    EXPECT_EQ(checked.close_checked(), 0);
    EXPECT_FALSE(is_open(p[1]));
    EXPECT_EQ(checked.close_checked(), 0);  // nothing left to close
}

// --- write_all through a pipe --------------------------------------------------------------------

void on_signal(int) {}

// SIGUSR1 with a handler that does nothing and no SA_RESTART, so that it cuts a blocked write
// short; SIGPIPE ignored, so that a write to a closed pipe fails instead of ending the test.
class WriteAll : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction interrupt {};
        interrupt.sa_handler = on_signal;
        sigemptyset(&interrupt.sa_mask);
        ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &old_usr1_), 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe_), 0);
        ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
        // The smallest pipe, so that a large write fills it many times over.
        ASSERT_GT(::fcntl(pipe_[1], F_SETPIPE_SZ, 4096), 0);
    }
    void TearDown() override {
        ::sigaction(SIGUSR1, &old_usr1_, nullptr);
        ::sigaction(SIGPIPE, &old_pipe_, nullptr);
        for (int fd : pipe_) {
            if (fd >= 0) ::close(fd);
        }
    }
    void close_end(int which) {
        ::close(pipe_[which]);
        pipe_[which] = -1;
    }

    int pipe_[2] = {-1, -1};
    struct sigaction old_usr1_ {};
    struct sigaction old_pipe_ {};
};

TEST_F(WriteAll, EveryByteArrivesInOrderThroughPartialAndInterruptedWrites) {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);

    std::atomic<bool> done{false};
    Status written;
    std::thread writer([&] {
        written = write_all(pipe_[1], bytes);
        done = true;
        close_end(1);
    });
    // Every read is preceded by a signal to the writer, which is blocked on the full pipe most of
    // the time: its write ends early, with what it wrote so far or with EINTR.
    std::string got;
    char buf[1000];
    for (;;) {
        if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = ::read(pipe_[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    EXPECT_TRUE(written) << written.error();
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
}

TEST_F(WriteAll, AFailureIsReportedWithTheSystemsText) {
    const std::string bytes(3 * 4096, 'x');
    // Nobody reads a full pipe that does not block: what fits is written, then the rest fails.
    ASSERT_EQ(::fcntl(pipe_[1], F_SETFL, O_NONBLOCK), 0);
    const Status full = write_all(pipe_[1], bytes);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), std::strerror(EAGAIN));
    char buf[2 * 4096];
    EXPECT_EQ(::read(pipe_[0], buf, sizeof buf), 4096);

    close_end(0);
    const Status closed = write_all(pipe_[1], "x");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), std::strerror(EPIPE));

    EXPECT_EQ(write_all(-1, "x").error(), std::strerror(EBADF));
    EXPECT_TRUE(write_all(-1, ""));  // nothing to write is no write at all
}

// --- open_private_dir ----------------------------------------------------------------------------

class PrivateDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelmi-private-dir-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ / "dir");
        fs::create_directory_symlink(root_ / "dir", root_ / "link");
        std::ofstream(root_ / "file") << "x";
        fs::create_symlink(root_ / "file", root_ / "file-link");
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string at(const std::string& name) const { return root_.native() + "/" + name; }

    static ino_t inode_of(int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
    }

    fs::path root_;
};

TEST_F(PrivateDir, OpensARealDirectoryHoweverItIsNamed) {
    struct stat dir {};
    ASSERT_EQ(::stat((root_ / "dir").c_str(), &dir), 0);
    for (const char* name : {"dir", "dir/", "dir//", "dir/.", "dir/./", "./dir"}) {
        auto opened = open_private_dir(AT_FDCWD, at(name));
        ASSERT_TRUE(opened) << name;
        EXPECT_EQ(inode_of(opened->get()), dir.st_ino) << name;
        EXPECT_EQ(::fcntl(opened->get(), F_GETFD), FD_CLOEXEC) << name;
    }
    // Relative to a directory's descriptor; a link before the last component is followed.
    const UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto relative = open_private_dir(root.get(), "dir");
    ASSERT_TRUE(relative);
    EXPECT_EQ(inode_of(relative->get()), dir.st_ino);
    fs::create_directory(root_ / "dir" / "inner");
    EXPECT_TRUE(open_private_dir(AT_FDCWD, at("link/inner")));
}

TEST_F(PrivateDir, RefusesALinkANonDirectoryAndWhatIsNotThere) {
    using Kind = PrivateDirError::Kind;
    const struct {
        const char* name;
        Kind kind;
        int code;
    } cases[] = {
        // A trailing "/" or "/." would name what the link points to.
        {"link", Kind::Link, 0},          {"link/", Kind::Link, 0},        {"link/.", Kind::Link, 0},
        {"link//./", Kind::Link, 0},      {"file-link", Kind::Link, 0},    {"file", Kind::NotDirectory, 0},
        {"file/", Kind::NotDirectory, 0}, {"file/x", Kind::Open, ENOTDIR}, {"missing", Kind::Open, ENOENT},
    };
    for (const auto& c : cases) {
        const auto opened = open_private_dir(AT_FDCWD, at(c.name));
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().kind, c.kind) << c.name;
        EXPECT_EQ(opened.error().code, c.code) << c.name;
        EXPECT_FALSE(opened.error().foreign) << c.name;
    }
}

TEST_F(PrivateDir, RefusesWhatAnotherUserOwns) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
    using Kind = PrivateDirError::Kind;
    ASSERT_EQ(::lchown((root_ / "dir").c_str(), 65534, 65534), 0);
    for (const char* name : {"dir", "dir/", "link/."}) {
        const auto opened = open_private_dir(AT_FDCWD, at(name));
        ASSERT_FALSE(opened) << name;
        // Through our own link, still the link: its target's owner is not looked at.
        EXPECT_EQ(opened.error().kind, std::string_view(name) == "link/." ? Kind::Link : Kind::Foreign)
            << name;
        EXPECT_FALSE(opened.error().foreign) << name;
    }
    ASSERT_EQ(::lchown((root_ / "link").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((root_ / "file").c_str(), 65534, 65534), 0);
    for (const auto& [name, kind] : {std::pair{"link", Kind::Link}, std::pair{"file", Kind::NotDirectory}}) {
        const auto opened = open_private_dir(AT_FDCWD, at(name));
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().kind, kind) << name;
        EXPECT_TRUE(opened.error().foreign) << name;
    }
}

}  // namespace
}  // namespace kelmi
