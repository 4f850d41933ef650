// The sign-in web calls against the HTTPS stand-in for the web platform (inside sandbox.sh, where
// the test names resolve to loopback and the test CA is trusted the normal way).
#include "shared-signin/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_ids.h"
#include "test_server.h"

namespace kelmi::signin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exactly 16 bytes, the shortest ticket that the status table below shows mint_ticket accepting.
// The 15-byte case there drops the final "f" and fails.
const std::string kTicket16 = "T123456789abcdef";

// One server process object serves the whole suite, because SetUpTestSuite runs once. The reset
// before each test drops the rules and the recorded requests, so a test sees only what it caused
// itself.
class Net : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new testing::TestServer(); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override { server_->reset(); }

    static void answer(const std::string& path, int status, const json& body) {
        server_->rule({{"method", "POST"}, {"path", path}, {"status", status}, {"json", body}});
    }
    // Sends the body text as given, so a test can answer with HTML, cut-off JSON or nothing at
    // all, which the json variant above cannot do.
    static void answer_text(const std::string& path, int status, const std::string& body,
                            const json& headers = json::object()) {
        server_->rule(
            {{"method", "POST"}, {"path", path}, {"status", status}, {"body", body}, {"headers", headers}});
    }
    static json requests() { return server_->requests(); }

    // GoogleTest builds a new fixture object for each test, so this client is made afresh while
    // server_ carries over.
    const SigninClient client_ = signin_client(testing::kIds.web_origin);
    static testing::TestServer* server_;
};
testing::TestServer* Net::server_ = nullptr;

// The bounds in the slow tests below rest on these two timeouts. Change one here and the limits
// there have to move with it.
TEST_F(Net, TheClientsSettings) {
    EXPECT_EQ(client_.connect_timeout, std::chrono::milliseconds(4000));
    EXPECT_EQ(client_.request_timeout, std::chrono::milliseconds(8000));
    EXPECT_EQ(client_.user_agent, "KelmiDesktop-Signin/0.1.0");
}

TEST_F(Net, MintTicketSendsTheBearerAndReadsTheTicket) {
    // The "extra" member, an array, has to be ignored: only "ticket" is read from the reply.
    answer("/api/sso/ticket", 200, {{"ticket", kTicket16}, {"extra", {1, 2}}});
    const auto ticket = mint_ticket(client_, "access-tok.en");
    ASSERT_TRUE(ticket);
    EXPECT_EQ(*ticket, kTicket16);

    const json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["host"], "app.kelmi.test");
    EXPECT_EQ(seen[0]["path"], "/api/sso/ticket");
    EXPECT_EQ(seen[0]["body"], R"({"panel":"zoka-desktop"})");
    EXPECT_EQ(seen[0]["headers"]["Authorization"], "Bearer access-tok.en");
    EXPECT_EQ(seen[0]["headers"]["User-Agent"], "KelmiDesktop-Signin/0.1.0");
    EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
}

// The status is judged before the body. The 401, 403 and 500 replies all carry a valid ticket and
// still fail, while a 2xx reply without a usable ticket is BadReply.
TEST_F(Net, StatusClassesAndReplyShapes) {
    struct Case {
        const char* what;
        int status;
        std::string body;  // JSON text, or any text
        // nullopt means that the call must succeed.
        std::optional<NetError> error;
    };
    // 204 belongs to the success class, so its empty body gives BadReply, whereas 404 and 400 give
    // Network whatever they contain. Only 401 and 403 map to Rejected.
    const Case cases[] = {
        {"16-byte ticket", 200, R"({"ticket":"T123456789abcdef"})", std::nullopt},
        {"201 is a success too", 201, R"({"ticket":"T123456789abcdef"})", std::nullopt},
        {"15-byte ticket", 200, R"({"ticket":"T123456789abcde"})", NetError::BadReply},
        {"ticket as a number", 200, R"({"ticket":1234567890123456789})", NetError::BadReply},
        {"no ticket", 200, R"({"tickets":"T123456789abcdef"})", NetError::BadReply},
        {"not an object", 200, R"(["T123456789abcdef"])", NetError::BadReply},
        {"HTML", 200, "<!doctype html><p>hello</p>", NetError::BadReply},
        {"empty body", 200, "", NetError::BadReply},
        {"JSON cut short", 200, R"({"ticket":"T123456789abcdef")", NetError::BadReply},
        {"401", 401, R"({"ticket":"T123456789abcdef"})", NetError::Rejected},
        {"403", 403, R"({"ticket":"T123456789abcdef"})", NetError::Rejected},
        {"500 with JSON", 500, R"({"ticket":"T123456789abcdef"})", NetError::Network},
        {"404", 404, "not here", NetError::Network},
        {"204", 204, "", NetError::BadReply},
        {"400", 400, "{}", NetError::Network},
    };
    for (const auto& c : cases) {
        server_->reset();
        answer_text("/api/sso/ticket", c.status, c.body);
        const auto ticket = mint_ticket(client_, "tok");
        if (!c.error) {
            EXPECT_TRUE(ticket) << c.what;
        } else {
            // ASSERT returns from the test function, so a case that wrongly succeeds ends the
            // table here. It also keeps the next line from asking a successful result for its
            // error.
            ASSERT_FALSE(ticket) << c.what;
            EXPECT_EQ(ticket.error(), *c.error) << c.what;
        }
    }
}

TEST_F(Net, ARedirectIsNotFollowed) {
    answer_text("/api/sso/ticket", 302, "", {{"Location", "https://app.kelmi.test/elsewhere"}});
    // The redirect target would hand out a good ticket, so a client that followed the 302 would
    // succeed and fail this test. The rule names no method, as following a 302 commonly turns a
    // POST into a GET.
    server_->rule({{"path", "/elsewhere"}, {"status", 200}, {"json", {{"ticket", kTicket16}}}});
    const auto ticket = mint_ticket(client_, "tok");
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), NetError::Network);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Net, AHeaderValueWithAControlCharacterIsNotSent) {
    // A good answer is ready, so the failures below can only come from the client's own check of
    // the value.
    answer("/api/sso/ticket", 200, {{"ticket", kTicket16}});
    // The third value needs its explicit length of 3: built from the literal alone, the string
    // would end at the NUL and be just "t".
    const std::string bad_values[] = {"tok\r\nX-Injected: 1", "tok\n", std::string("t\0k", 3), "tok\x7f"};
    for (const auto& bad : bad_values) {
        const auto ticket = mint_ticket(client_, bad);
        ASSERT_FALSE(ticket);
        EXPECT_EQ(ticket.error(), NetError::Network);
    }
    // Nothing may reach the server for any of the four values. The tab in the next call is a
    // control character too, but one that a header value may hold, and its success shows that the
    // server was answering.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(mint_ticket(client_, "tab\tand spaces are allowed"));
}

TEST_F(Net, ExchangeTicketSendsTheTicketAsGivenAndReadsTheSession) {
    answer("/api/sso/client-session", 200,
           {{"user", {{"id", "user-1"}, {"name", "x"}}},
            {"token", "acc"},
            {"refreshToken", ""},
            {"more", nullptr}});
    // These are 7 bytes: space, t, slash, quote, the two UTF-8 bytes of é, space. The call
    // succeeds, so the 16-byte minimum for a minted ticket is not applied to a ticket handed in
    // here.
    const auto session = exchange_ticket(client_, " t/\"\xC3\xA9 ");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user_id, "user-1");
    EXPECT_EQ(session->token, "acc");
    EXPECT_EQ(session->refresh_token, "");  // an empty string is still a string here
    const json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/api/sso/client-session");
    // Only the quote gains a backslash. The slash and the é go out unescaped, and the outer spaces
    // are kept.
    EXPECT_EQ(seen[0]["body"], "{\"ticket\":\" t/\\\"\xC3\xA9 \"}");
    EXPECT_FALSE(seen[0]["headers"].contains("Authorization"));
}

TEST_F(Net, ExchangeTicketRequiredFields) {
    // nlohmann::json reads a braced list of pairs that start with a string as an object, so this
    // is {"id":"user-1"}.
    const json good_user = {{"id", "user-1"}};
    // Each body breaks one field and leaves the others good, so a failure points to that field's
    // check. An empty id is refused, although an empty refreshToken passed in the test above.
    const struct {
        const char* what;
        json body;
    } bad[] = {
        {"empty id", {{"user", {{"id", ""}}}, {"token", "a"}, {"refreshToken", "r"}}},
        {"id as a number", {{"user", {{"id", 7}}}, {"token", "a"}, {"refreshToken", "r"}}},
        {"user not an object", {{"user", "user-1"}, {"token", "a"}, {"refreshToken", "r"}}},
        {"no user", {{"token", "a"}, {"refreshToken", "r"}}},
        {"no token", {{"user", good_user}, {"refreshToken", "r"}}},
        {"token null", {{"user", good_user}, {"token", nullptr}, {"refreshToken", "r"}}},
        {"no refreshToken", {{"user", good_user}, {"token", "a"}}},
        {"refreshToken a number", {{"user", good_user}, {"token", "a"}, {"refreshToken", 5}}},
    };
    for (const auto& c : bad) {
        server_->reset();
        answer("/api/sso/client-session", 200, c.body);
        const auto session = exchange_ticket(client_, kTicket16);
        ASSERT_FALSE(session) << c.what;
        EXPECT_EQ(session.error(), NetError::BadReply) << c.what;
    }
}

TEST_F(Net, RefreshSession) {
    // "user" is a number here, which exchange_ticket would refuse. A refresh takes only the two
    // tokens from the reply.
    answer("/api/auth/refresh", 200,
           {{"token", "new-access"}, {"refreshToken", "new-refresh-0123"}, {"user", 1}});
    const auto refreshed = refresh_session(client_, "old-refresh-0123");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->token, "new-access");
    EXPECT_EQ(refreshed->refresh_token, "new-refresh-0123");
    const json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/api/auth/refresh");
    EXPECT_EQ(seen[0]["body"], R"({"refreshToken":"old-refresh-0123"})");

    server_->reset();
    answer("/api/auth/refresh", 200, {{"token", "new-access"}});
    const auto missing = refresh_session(client_, "r");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), NetError::BadReply);

    server_->reset();
    // Both tokens are present, so the 401 alone has to produce Rejected.
    answer("/api/auth/refresh", 401, {{"token", "a"}, {"refreshToken", "b"}});
    const auto rejected = refresh_session(client_, "r");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), NetError::Rejected);
}

TEST_F(Net, PostLogoutSendsEverywhereFirstAndIgnoresTheAnswer) {
    // post_logout returns nothing to check, so success, rejection and server error are told apart
    // only by what was sent: one request each time, with no retry.
    for (int status : {200, 401, 500}) {
        server_->reset();
        answer_text("/api/auth/logout", status, "<html>whatever</html>");
        post_logout(client_, "refresh-0123456789");
        const json seen = requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["path"], "/api/auth/logout");
        // Compared as text, which pins the member order as well as the values.
        EXPECT_EQ(seen[0]["body"], R"({"everywhere":true,"refreshToken":"refresh-0123456789"})");
        EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
    }
}

TEST_F(Net, ASlowButTimelyReplyIsRead) {
    // 1.5 s is well inside the 8 s request timeout, so the delay alone must not fail the call.
    server_->rule({{"method", "POST"},
                   {"path", "/api/sso/ticket"},
                   {"delay_ms", 1500},
                   {"json", {{"ticket", kTicket16}}}});
    EXPECT_TRUE(mint_ticket(client_, "tok"));
}

// Each of the slow cases below is its own CTest entry, so they run side by side.
TEST_F(Net, SlowAServerThatNeverAnswers) {
    server_->rule({{"method", "POST"}, {"path", "/api/sso/ticket"}, {"hang", true}});
    const auto start = Clock::now();
    const auto ticket = mint_ticket(client_, "tok");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), NetError::Network);
    // The lower bound shows that the call really waited for its deadline rather than failing
    // early. It leaves 100 ms of slack below 8000 ms.
    EXPECT_GE(took, 7900ms);
    EXPECT_LT(took, 12s);  // one 8 s deadline, not two (nor the server's 120 s)

    // post_logout gives up just as soon.
    const auto logout_start = Clock::now();
    server_->rule({{"method", "POST"}, {"path", "/api/auth/logout"}, {"hang", true}});
    post_logout(client_, "refresh-0123456789");
    const auto logout_took = Clock::now() - logout_start;
    EXPECT_GE(logout_took, 7900ms);
    EXPECT_LT(logout_took, 12s);
}

// The request timeout is one deadline from the connect to the last byte of the body: a head that
// comes after 5 s leaves the body 3 s, not another 8 s (which would hold the device lock past its
// stale age across two such requests).
TEST_F(Net, SlowAServerThatStallsMidBody) {
    server_->rule({{"method", "POST"},
                   {"path", "/api/sso/client-session"},
                   {"json", {{"user", {{"id", "u"}}}, {"token", "a"}, {"refreshToken", "r"}}},
                   {"delay_ms", 5000},
                   {"stall_after", 10}});
    const auto start = Clock::now();
    const auto session = exchange_ticket(client_, kTicket16);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(session);
    // BadReply, not Network: the head had already arrived with a success status, and it is the
    // body that never became complete.
    EXPECT_EQ(session.error(), NetError::BadReply);
    EXPECT_GE(took, 7900ms);
    EXPECT_LT(took, 11s);  // 5 s + 8 s would be 13 s
}

// No server.py here: port 443 listens but never accepts, so the TLS handshake never starts.
TEST(NetConnect, SlowAConnectThatNeverCompletes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The web origin names no port, so https goes to 443 on loopback. This is a plain TEST without
    // the Net fixture, since the bind needs that port to be free.
    addr.sin_port = htons(443);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes TCP connections for a listening socket without accept being called. The
    // client therefore gets connected and then waits in the TLS handshake, which shows that the
    // connect timeout covers the handshake too.
    ASSERT_EQ(::listen(fd, 1), 0);
    const auto start = Clock::now();
    const auto ticket = mint_ticket(signin_client(testing::kIds.web_origin), "tok");
    const auto took = Clock::now() - start;
    ::close(fd);
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), NetError::Network);
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 6500ms);  // the 4 s connect timeout, not the 8 s of the request
}

// The output of a child process, line by line, waited for up to a limit.
class ChildOutput {
public:
    // Takes over the descriptor, which the destructor closes, so the caller must not close it as
    // well.
    explicit ChildOutput(int fd) : fd_(fd) {}
    ~ChildOutput() { ::close(fd_); }
    // True once a line containing `text` arrived; false at the end of the output or after `limit`.
    bool wait_for_line(const std::string& text, std::chrono::seconds limit) {
        // One deadline for the whole call, so a child that keeps printing other lines cannot
        // extend the wait.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            // Lines already buffered are used up before reading more, and lines that don't match
            // are dropped. With "a\nACCEPT\nx" buffered, a wait for "ACCEPT" returns true and
            // leaves "x" for the next call.
            for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.find(text) != std::string::npos) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{fd_, POLLIN, 0};
            // poll gives 1 when there is data or the writer has closed, 0 on a timeout and -1 on
            // an error. Only 1 goes on to the read, which then tells data from the end of the
            // output.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// A server whose certificate no trusted CA signed: refused, whatever it answers.
TEST(NetTls, AnUntrustedCertificateIsRefused) {
    const std::string dir = std::getenv("KELMI_PLATFORM_DIR");
    // The certificate carries the right host name and is valid for a day, so the lack of a trusted
    // signer is what is left to refuse it for. -nodes leaves the key unencrypted, so s_server
    // needs no passphrase.
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-keyout " +
        dir + "/self.key -out " + dir +
        "/self.pem -subj /CN=app.kelmi.test "
        "-addext subjectAltName=DNS:app.kelmi.test 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);

    int out[2];
    // O_CLOEXEC closes both original pipe ends in the child at exec. The copies that dup2 makes on
    // stdout and stderr don't inherit the flag and stay open.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<std::string> args = {"openssl",         "s_server", "-accept",         "443", "-cert",
                                     dir + "/self.pem", "-key",     dir + "/self.key", "-www"};
    // These pointers refer into the strings of args, which must stay alive and unchanged until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t server = -1;
    ASSERT_EQ(::posix_spawnp(&server, "openssl", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With the parent's own write end closed, a read here reports the end of output once the
    // server exits, instead of waiting for the limit.
    ChildOutput output(out[0]);
    // Connecting before the server listens would also give Network, and the test would then prove
    // nothing about the certificate.
    const bool listening = output.wait_for_line("ACCEPT", std::chrono::seconds(30));

    const auto ticket =
        listening ? mint_ticket(signin_client(testing::kIds.web_origin), "tok") : Err(NetError::Network);
    // The server saw the handshake and our refusal of its certificate.
    const bool refused = listening && output.wait_for_line("unknown ca", std::chrono::seconds(30));
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ASSERT_TRUE(listening) << "openssl s_server did not start";
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), NetError::Network);
    // The "unknown ca" alert in the server's output shows that the Network error came from the
    // certificate check and not from a failed connection.
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace kelmi::signin
