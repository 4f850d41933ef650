// Sign-out everywhere against gnome-keyring (session.sh) and the HTTPS test platform (sandbox.sh).
#include "shared-signin/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>

#include "shared-signin/lock.h"
#include "shared-signin/record.h"
#include "shared-signin/shared_dir.h"
#include "test_ids.h"
#include "test_server.h"

namespace kelmi::signin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The tests run sign_out_everywhere against a real secret store and a test web server, then look
// at what it leaves behind: the vault entry, the requests received, the marker file and the lock
// file. The SignOut fixture gives each test its own directory and an empty vault entry, while one
// server serves the whole suite. A sign-out takes the lock, deals with the vault entry, tells the
// web app if the entry was a valid record, and writes the marker. Only a busy lock or a missing
// vault makes it fail here; trouble with the web app or the marker does not.
const std::string kRefresh = "refresh-0123456789/+=";

// A file that cannot be opened gives an empty string, so callers that need it to exist must check
// for that.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SignOut : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without KELMI_TEST_CERT the pointer stays null, which SetUp allows for, and the delete
        // at the end then does nothing.
        if (std::getenv("KELMI_TEST_CERT") != nullptr) server_ = new testing::TestServer();
    }
    static void TearDownTestSuite() { delete server_; }

    void SetUp() override {
        char tmpl[] = "/tmp/kelmi-signout-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The shared directory is only named here, not created. A sign-out has to make it, and
        // tests that plant files in it create it first.
        store_ = std::make_unique<SignInStore>(open_signin_store(testing::kIds, root_ / "shared"));
        if (server_ != nullptr) {
            server_->reset();
            server_->rule({{"method", "POST"},
                           {"path", "/api/auth/logout"},
                           {"status", 200},
                           {"json", json::object()}});
        }
        // The vault entry lives outside root_, so one left by an interrupted run would survive
        // into this test. It is cleared before each test as well as after.
        ASSERT_TRUE(vault_clear(store_->ids));
    }
    void TearDown() override {
        (void)vault_clear(store_->ids);
        fs::remove_all(root_);
    }

    fs::path marker() const { return store_->shared_dir / "signed-out-at"; }
    // The result of create is dereferenced unchecked, which holds because the id and kRefresh,
    // with 21 characters, are within the limits.
    void store_record() {
        ASSERT_TRUE(vault_store(store_->ids, SharedRecord::create("user-1", kRefresh)->to_json()));
    }
    // Returning the bodies in a list lets a test check the number of logout requests and their
    // exact text in one comparison.
    std::vector<std::string> logout_bodies() const {
        std::vector<std::string> bodies;
        for (const auto& r : server_->requests()) {
            if (r["path"] == "/api/auth/logout") bodies.push_back(r["body"]);
        }
        return bodies;
    }
    // The read result has two layers: the outer one is empty when the read failed, the inner one
    // when there is no entry. Both cases count as not present.
    bool entry_present() const {
        auto raw = vault_read(store_->ids);
        return raw && raw->has_value();
    }

    static testing::TestServer* server_;
    fs::path root_;
    std::unique_ptr<SignInStore> store_;
};
testing::TestServer* SignOut::server_ = nullptr;

TEST_F(SignOut, TheStoreOpensOnTheSharedDirectory) {
    // Called without a directory, unlike in SetUp, so the default from the environment is used.
    // The 3 s and 8 s checked below are what the time limits in later tests rest on.
    const SignInStore store = open_signin_store(testing::kIds);
    EXPECT_EQ(store.shared_dir, shared_dir());
    EXPECT_EQ(store.lock_timeout, 3s);
    EXPECT_EQ(store.ids.service, testing::kIds.vault_service);
    EXPECT_EQ(store.ids.user, "shared");
    EXPECT_EQ(store.client.web_origin, testing::kIds.web_origin);
    EXPECT_EQ(store.client.request_timeout, 8s);
}

TEST_F(SignOut, AValidRecordIsRevokedRemovedAndBroadcast) {
    store_record();
    const auto before = now_ms();
    const auto result = sign_out_everywhere(*store_);
    ASSERT_TRUE(result) << result.error().word();
    // The value tells whether a valid record was found, not whether the web app accepted the
    // logout: it is also true when the server answers 500.
    EXPECT_TRUE(*result);
    EXPECT_FALSE(entry_present());
    // Comparing the whole list proves that exactly one request was sent. The slash in the token
    // goes out unescaped.
    EXPECT_EQ(logout_bodies(),
              std::vector<std::string>{R"({"everywhere":true,"refreshToken":")" + kRefresh + "\"}"});
    const std::string text = read_file(marker());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_GE(parse_signed_out_at(text), before);
    EXPECT_LE(parse_signed_out_at(text), now_ms());
    EXPECT_FALSE(fs::exists(store_->shared_dir / "device.lock"));
}

// The marker is written even with nothing to revoke, and the result is false.
TEST_F(SignOut, NoRecordStillBroadcastsAndSendsNothing) {
    const auto result = sign_out_everywhere(*store_);  // the shared directory does not exist yet
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_TRUE(logout_bodies().empty());
    EXPECT_GT(read_signed_out_at(store_->shared_dir), 0);
}

TEST_F(SignOut, AnEntryThatIsNotARecordIsDeletedWithoutARequest) {
    // Only the version makes this entry invalid; its token would pass. So the token of an entry
    // that parse refuses is not sent, but the entry still goes.
    ASSERT_TRUE(vault_store(store_->ids, R"({"v":2,"user_id":"u","refresh_token":"0123456789abcdef"})"));
    const auto result = sign_out_everywhere(*store_);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_FALSE(entry_present());
    EXPECT_TRUE(logout_bodies().empty());
}

TEST_F(SignOut, TheMarkerAlwaysGrows) {
    fs::create_directories(store_->shared_dir);
    const std::int64_t future = now_ms() + 3'600'000;
    // The new marker is the current time or the old value plus one, whichever is larger. A marker
    // an hour ahead must become exactly future + 1, while damaged or negative text gives way to
    // the current time, with a minute allowed for the run. At the largest 64-bit value there is no
    // room to add one, so it stays as it is.
    const struct {
        std::string before;
        std::int64_t at_least, at_most;
    } cases[] = {
        {std::to_string(future) + "\n", future + 1, future + 1},  // a clock that went back
        {"not a number\n", now_ms(), now_ms() + 60'000},
        {"-5\n", now_ms(), now_ms() + 60'000},
        {std::to_string(std::numeric_limits<std::int64_t>::max()) + "\n",
         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        std::ofstream(marker(), std::ios::trunc) << c.before;
        ASSERT_TRUE(sign_out_everywhere(*store_));
        const auto value = read_signed_out_at(store_->shared_dir);
        EXPECT_GE(value, c.at_least) << c.before;
        EXPECT_LE(value, c.at_most) << c.before;
    }
    // Two sign-outs in a row: strictly larger each time.
    std::ofstream(marker(), std::ios::trunc) << "5\n";
    // The first sign-out jumps from 5 to the current time. The second may fall in the same
    // millisecond and must still give a larger number.
    ASSERT_TRUE(sign_out_everywhere(*store_));
    const auto a = read_signed_out_at(store_->shared_dir);
    ASSERT_TRUE(sign_out_everywhere(*store_));
    EXPECT_GT(read_signed_out_at(store_->shared_dir), a);
}

// Revoking on the server is attempted but not required: after an error answer the entry is still
// deleted and the marker still written.
TEST_F(SignOut, AFailingWebAppDoesNotStopTheSignOut) {
    server_->reset();
    server_->rule({{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", 500}, {"body", "down"}});
    store_record();
    const auto result = sign_out_everywhere(*store_);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_FALSE(entry_present());
    EXPECT_GT(read_signed_out_at(store_->shared_dir), 0);
}

TEST_F(SignOut, ALockHeldElsewhereIsBusyAndChangesNothing) {
    store_record();
    fs::create_directories(store_->shared_dir);
    // The file alone stands for a lock held by another app. Nothing removes it during the test, so
    // the sign-out has to use up its whole wait.
    std::ofstream(store_->shared_dir / "device.lock") << "1\n";
    const auto start = Clock::now();
    const auto result = sign_out_everywhere(*store_);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SignInError::busy());
    EXPECT_GE(waited, 3s);
    EXPECT_LT(waited, 6s);  // the 3 s wait, not a web request's 8 s
    // The entry, the server and the marker are all untouched, which shows that the lock comes
    // before any other step.
    EXPECT_TRUE(entry_present());
    EXPECT_TRUE(logout_bodies().empty());
    EXPECT_FALSE(fs::exists(marker()));
}

// Another local user may have made the shared directory in the temporary directory first.
TEST_F(SignOut, APlantedLinkIsNeverWrittenThrough) {
    fs::create_directories(store_->shared_dir);
    const fs::path victim = root_ / "victim";
    std::ofstream(victim) << "precious\n";
    fs::create_symlink(victim, marker());
    // The sign-out succeeds although no marker could be written, so a true result does not prove
    // that a new marker exists.
    ASSERT_TRUE(sign_out_everywhere(*store_));
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_TRUE(fs::is_symlink(marker()));
}

// Planted as the marker, a FIFO must neither hold the sign-out (and its lock) until someone reads
// it, nor be written to when someone does read it: only a regular file is written.
TEST_F(SignOut, AFifoAsTheMarkerIsNeitherWaitedForNorWritten) {
    fs::create_directories(store_->shared_dir);
    // Without a reader, a plain open for writing would block. With one it would succeed, and then
    // only the check for a regular file keeps data out of the FIFO.
    for (const bool reader_attached : {false, true}) {
        // The FIFO of the first pass must go, since mkfifo fails when the name is taken.
        fs::remove(marker());
        ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
        // O_NONBLOCK lets the reader open at once, although nobody has the FIFO open for writing.
        const int reader = reader_attached ? ::open(marker().c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // A second thread runs the sign-out so that a blocked one can be reported after 30 s and
        // does not hang the test.
        auto sign_out = std::async(std::launch::async, [&] { return sign_out_everywhere(*store_); });
        const bool returned = sign_out.wait_for(30s) == std::future_status::ready;
        EXPECT_TRUE(returned) << "reader attached: " << reader_attached;
        // Opening the read end releases a writer blocked in open. Without this, get() below would
        // wait forever.
        if (!returned) ::close(::open(marker().c_str(), O_RDONLY | O_NONBLOCK));  // let it go
        const auto result = sign_out.get();
        ASSERT_TRUE(result) << result.error().word();
        EXPECT_FALSE(*result);
        EXPECT_FALSE(fs::exists(store_->shared_dir / "device.lock"))
            << "reader attached: " << reader_attached;
        EXPECT_TRUE(fs::is_fifo(marker()));
        if (reader >= 0) {
            char buf[64];
            // An empty FIFO with no writer reads as 0 and one with a writer still attached as -1,
            // so a positive count means that bytes were written.
            EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "something was written into the FIFO";
            ::close(reader);
        }
    }
}

TEST_F(SignOut, ADirectoryOfAnotherUserIsBusy) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
    store_record();
    fs::create_directories(store_->shared_dir);
    ASSERT_EQ(::chown(store_->shared_dir.c_str(), 65534, 65534), 0);
    // The test runs as root, which could write to this directory all the same. The refusal
    // therefore comes from a check of the owner, not from file permissions.
    const auto result = sign_out_everywhere(*store_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SignInError::busy());
    EXPECT_TRUE(entry_present());
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SignOut, SlowAWebAppThatNeverAnswers) {
    server_->reset();
    server_->rule({{"method", "POST"}, {"path", "/api/auth/logout"}, {"hang", true}});
    store_record();
    const auto start = Clock::now();
    const auto result = sign_out_everywhere(*store_);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(result);
    // Running into the time limit counts like any other web failure: the record was there, so the
    // result is true, and the local steps are still carried out.
    EXPECT_TRUE(*result);
    EXPECT_LT(took, 12s);  // the request's 8 s, not the server's 120 s
    EXPECT_FALSE(entry_present());
    EXPECT_GT(read_signed_out_at(store_->shared_dir), 0);
}

// Run with no secret service on the session bus (session.sh --no-keyring).
TEST(SignOutNoVault, FailsWithNoVaultAndWritesNoMarker) {
    // The SignOut fixture cannot be used here, because its SetUp asserts that vault_clear works.
    char tmpl[] = "/tmp/kelmi-signout-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const SignInStore store = open_signin_store(testing::kIds, fs::path(tmpl) / "shared");
    const auto result = sign_out_everywhere(store);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SignInError::no_vault());
    EXPECT_EQ(result.error().word(), "no-vault");
    // Without a vault the sign-out must not be announced, so there is no marker, and the lock must
    // not stay behind to block the next attempt.
    EXPECT_FALSE(fs::exists(store.shared_dir / "signed-out-at"));
    EXPECT_FALSE(fs::exists(store.shared_dir / "device.lock"));
    fs::remove_all(tmpl);
}

TEST(SignInErrorWords, AreTheFixedTexts) {
    EXPECT_EQ(SignInError::busy().word(), "busy");
    EXPECT_EQ(SignInError::refused().word(), "refused");
    EXPECT_EQ(SignInError::no_vault().word(), "no-vault");
    EXPECT_EQ(SignInError::message("bad-ticket").word(), "bad-ticket");
    EXPECT_EQ(SignInError::message("bad-ticket").kind(), SignInError::Kind::Message);
    // Equality looks at the kind as well as the word: both sides read "busy", but one is a message
    // that happens to have that text.
    EXPECT_NE(SignInError::message("busy"), SignInError::busy());
}

}  // namespace
}  // namespace kelmi::signin
