// Start-up: the start address, the WebKit switches, the context thread and the window address.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/setup.h"
#include "app/start.h"
#include "kelmi/build_settings.h"
#include "url/url.h"
#include "webview/application.h"

namespace {

using kelmi::app::choose_start_url;
using kelmi::app::panel_url;

// With the first check alone, a changed origin in the settings would move both sides together and
// still pass; the full literal in the second check catches that.
TEST(PanelUrl, IsTheWebOriginAndThePanelPath) {
    EXPECT_EQ(panel_url(),
              std::string(kelmi::settings::web_origin) + "/app/notes-wiki?standalone=1&sv=1.0.0.12");
    EXPECT_EQ(panel_url(), "https://app.kelmi.test/app/notes-wiki?standalone=1&sv=1.0.0.12");
}

struct StartCase {
    // Becomes the end of the test's name through the generator below, so it must be unique and
    // hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> want;  // nothing: the panel URL
};
// Cases print as their names (also in the test names CTest lists).
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class ChooseStartUrl : public testing::TestWithParam<StartCase> {};

// A refusal gives no error: what is refused falls back to the panel URL, so {"k", "notes"} and an
// empty list want the same answer.
TEST_P(ChooseStartUrl, KeepsOnlyAnHttpsAddressOnThePanelHost) {
    const auto& c = GetParam();
    EXPECT_EQ(choose_start_url(c.args), c.want.value_or(panel_url()));
}

const std::string kHost = "app.kelmi.test";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseStartUrl,
    testing::Values(
        StartCase{"no_arguments", {}, std::nullopt},
        StartCase{"program_name_only", {"kelmi-notes-wiki"}, std::nullopt},
        StartCase{
            "panel_host", {"k", "https://app.kelmi.test/app/other"}, "https://app.kelmi.test/app/other"},
        StartCase{
            "kept_as_given", {"k", "HTTPS://app.kelmi.test:8443/app/x"}, "HTTPS://app.kelmi.test:8443/app/x"},
        StartCase{"host_case_normalised_text_kept",
                  {"k", "https://APP.Kelmi.TEST/a b"},
                  "https://APP.Kelmi.TEST/a b"},
        StartCase{"credentials_and_fragment_ignored",
                  {"k", "https://u:p@app.kelmi.test/#f"},
                  "https://u:p@app.kelmi.test/#f"},
        StartCase{"http_refused", {"k", "http://app.kelmi.test/app/x"}, std::nullopt},
        StartCase{"other_host", {"k", "https://other.test/app/x"}, std::nullopt},
        StartCase{"sub_domain", {"k", "https://x.app.kelmi.test/"}, std::nullopt},
        StartCase{"sibling_origin", {"k", "https://sibling.kelmi.test/"}, std::nullopt},
        StartCase{"host_with_trailing_dot", {"k", "https://app.kelmi.test./"}, std::nullopt},
        StartCase{"not_a_url", {"k", "notes"}, std::nullopt}, StartCase{"empty", {"k", ""}, std::nullopt},
        StartCase{"no_host", {"k", "https:"}, std::nullopt},
        StartCase{"file_url", {"k", "file:///etc/passwd"}, std::nullopt},
        StartCase{"javascript", {"k", "javascript:alert(1)"}, std::nullopt},
        StartCase{"third_argument_ignored",
                  {"k", "https://app.kelmi.test/a", "https://other.test/"},
                  "https://app.kelmi.test/a"},
        StartCase{"second_wrong_third_right",
                  {"k", "https://other.test/", "https://app.kelmi.test/a"},
                  std::nullopt},
        StartCase{"flag_like", {"k", "--kelmi-signout=1"}, std::nullopt},
        StartCase{"not_utf8", {"k", "https://app.kelmi.test/\xFF"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets or clears one variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, because the pointer from getenv may dangle
        // once setenv or unsetenv has run.
        if (const char* old = std::getenv(name)) old_ = old;
        // No value removes the variable, while an empty string leaves it set and empty; the cases
        // below need both states.
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    // A variable that was absent before is removed again rather than left empty.
    ~EnvGuard() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    // The pointer is kept, not the text, so the name must outlive the guard; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(WebKitEnvironment, SetsOnlyAbsentSwitches) {
    struct {
        std::optional<std::string> dmabuf, compositing;
        std::string want_dmabuf, want_compositing;
    } cases[] = {
        {std::nullopt, "", "1", ""},
        {std::nullopt, std::nullopt, "1", "1"},
        {"0", "yes", "0", "yes"},
        {"", std::nullopt, "", "1"},
    };
    // The guards end with each round, so every case starts from the process's own environment.
    for (const auto& c : cases) {
        EnvGuard a("WEBKIT_DISABLE_DMABUF_RENDERER", c.dmabuf);
        EnvGuard b("WEBKIT_DISABLE_COMPOSITING_MODE", c.compositing);
        kelmi::app::set_webkit_environment();
        // An absent variable differs from an empty string here, so the row that starts with ""
        // fails if the call removes the variable or fills it with "1".
        EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), c.want_dmabuf);
        EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), c.want_compositing);
    }
}

TEST(ContextThread, BuildsTheWholeContext) {
    const auto ctx = kelmi::app::build_context_on_thread(kelmi::context::EmbeddedAssetTable::builtin());
    EXPECT_EQ(ctx.config.product_name, "Kelmi-notes-wiki");
    EXPECT_EQ(ctx.package.version.to_string(), "1.0.0");
    auto page = ctx.assets.lookup("/index.html");
    ASSERT_TRUE(page);
    // The exact byte count of the embedded page, so an edit that changes its length needs a new
    // number here.
    EXPECT_EQ(page->size(), 472u);
}

// Without room for the context thread's stack, start-up ends with the system's reason, by an abort.
TEST(ContextThreadDeathTest, AThreadThatCannotStartEndsStartUpWithTheReason) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings need the address space this test takes away";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with no thread stack cached
    auto start_without_room = [] {
        // Address space for what the process holds now and 1 MiB more: an 8 MiB stack does not fit.
        long pages = 0;
        // The first number in statm is the total size of the process's address space, counted in
        // pages.
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        // With 50,000 pages of 4,096 bytes, for example, the limit is 204,800,000 + 1,048,576 =
        // 205,848,576 bytes.
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
        setrlimit(RLIMIT_AS, &limit);
        (void)kelmi::app::build_context_on_thread(kelmi::context::EmbeddedAssetTable::builtin());
    };
    // The call runs in the child process, so the lowered limit never reaches the other tests. The
    // anchors make the pattern cover all that the child writes to stderr, and the last words are
    // the system's text for EAGAIN.
    EXPECT_EXIT(start_without_room(), testing::KilledBySignal(SIGABRT),
                "^failed to create a thread with an 8 MiB stack to build the application context: "
                "Resource temporarily unavailable\n$");
#endif
}

TEST(WindowAddress, WebAddressesLoadParsedOthersTheBuiltInPage) {
    const std::string builtin = kelmi::webview::asset_url("/index.html");
    struct {
        const char* address;
        std::optional<std::string> want;  // nothing: "invalid start address"
    } cases[] = {
        {"https://app.kelmi.test/app/x", "https://app.kelmi.test/app/x"},
        // The scheme as parsed decides, and a scheme has no case: a start address that the
        // command line accepts is a web address in any spelling.
        {"HTTPS://APP.KELMI.TEST/app/q", "https://app.kelmi.test/app/q"},
        {"hTtP://app.kelmi.test", "http://app.kelmi.test/"},
        {" https://app.kelmi.test/", "https://app.kelmi.test/"},
        {"https://App.Kelmi.Test:443/a b", "https://app.kelmi.test/a%20b"},
        {"http://app.kelmi.test", "http://app.kelmi.test/"},
        {"httpx:opaque", builtin},
        {"http", std::nullopt},
        {"https://", std::nullopt},
        {"HTTPS://", std::nullopt},
        {"http://exa mple/", std::nullopt},
        {"", builtin},
        {"htt", builtin},
        {"notes", builtin},
        {"file:///tmp/x.html", builtin},
        {"kelmi-app://localhost/index.html", builtin},
    };
    for (const auto& c : cases) {
        auto got = kelmi::app::window_address(c.address);
        if (c.want) {
            // ASSERT stops the test before *got is read from a failure; error() is evaluated just
            // when the check fails.
            ASSERT_TRUE(got) << c.address << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.address;
        } else {
            ASSERT_FALSE(got) << c.address << " -> " << *got;
            EXPECT_EQ(got.error(), "invalid start address");
        }
    }
}

}  // namespace
