// The signed-out check on a real window (needs a display): from the main thread, inside a handler
// of the loop, the reset clears the browsing data and then loads the start address without running
// the loop's other work inside the handler.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/signin/watch.h"
#include "webview/application.h"

namespace kelmi::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each load stores a value in a database and reports what it found there first, and its address,
// once the store has committed the value (local storage gives no such moment: its writes reach the
// store some time after the page has gone on, and the clear that the handler makes at once could
// come before them).
constexpr const char* kStorePage = R"html(<!doctype html><html><body><script>
const open = indexedDB.open("t", 1);
open.onupgradeneeded = () => open.result.createObjectStore("s");
open.onsuccess = () => {
  const db = open.result;
  const read = db.transaction("s").objectStore("s").get("x");
  read.onsuccess = () => {
    const before = read.result === undefined ? null : read.result;
    const write = db.transaction("s", "readwrite");
    write.objectStore("s").put("1", "x");
    write.oncomplete = () => {
      db.close();
      window.__KELMI_NATIVE__.invoke("report", {before, href: location.href});
    };
  };
};
</script></body></html>)html";

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "signin-window-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(FocusCheck, ResetsWithoutANestedLoopInsideTheHandler) {
    TempDir tmp;
    ::setenv("KELMI_SIGNIN_DIR", tmp.path().c_str(), 1);
    last_seen_signed_out_at.store(0);
    const std::string start_url = webview::asset_url("/store.html") + "?after-reset";

    std::vector<json> reports;
    bool in_handler = false;
    bool ran_in_handler = false;
    bool posted_ran = false;
    bool check_result = false;

    webview::AppSpec spec;
    spec.program_class = "kelmi-signin-window-test";
    spec.package = {"Test-app", "1.0", "test.kelmi.signin"};
    spec.asset_lookup = [](std::string_view path) -> std::optional<std::string> {
        if (path == "/store.html") return std::string(kStorePage);
        return std::nullopt;
    };
    spec.admit = [](std::string_view, const webview::CallSite&) -> Status { return {}; };
    spec.command_handler = [&](webview::Invocation& call) -> bool {
        if (call.command != "report") return false;
        reports.push_back(call.args);
        call.responder.resolve(nullptr);
        if (reports.size() == 1) {
            // A sign-out elsewhere, seen by the focus handler. Work queued to the loop now must
            // not run before the handler has returned.
            std::ofstream(tmp.path() / "signed-out-at") << "1700000000000\n";
            call.app->post_to_main([&] {
                posted_ran = true;
                ran_in_handler = in_handler;
            });
            in_handler = true;
            ::testing::internal::CaptureStderr();
            on_main_window_event(call.window, start_url, true);
            check_result = check_signed_out_elsewhere(call.window, start_url);  // already handled
            in_handler = false;
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      "[kelmi-signin] signed out elsewhere: clearing this app's cookies and showing the "
                      "sign-in wall\n");
        } else {
            call.app->exit(0);
        }
        return true;
    };
    struct Deadline {
        guint source = 0;
        webview::Application* app = nullptr;
    } deadline;
    spec.setup = [&deadline](webview::Application& app) -> webview::Outcome {
        deadline.app = &app;
        deadline.source = g_timeout_add_seconds(
            30,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Deadline*>(data);
                self->source = 0;
                self->app->exit(124);
                return G_SOURCE_REMOVE;
            },
            &deadline);
        webview::WindowSpec window;
        window.label = "main";
        window.title = "signin window test";
        window.url = webview::asset_url("/store.html");
        auto built = app.build_window(window);
        return built ? webview::Outcome{} : webview::Outcome(Err(built.error()));
    };

    auto app = webview::Application::create(std::move(spec));
    ASSERT_TRUE(app) << app.error();
    auto code = (*app)->run();
    if (deadline.source) g_source_remove(deadline.source);
    app->reset();
    ::unsetenv("KELMI_SIGNIN_DIR");

    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";
    EXPECT_TRUE(posted_ran);
    EXPECT_FALSE(ran_in_handler) << "the loop ran other work inside the focus handler";
    EXPECT_TRUE(check_result) << "the window is there";
    EXPECT_EQ(last_seen_signed_out_at.load(), 1700000000000);
    // Cleared first, then the start address loaded: the page finds nothing it had stored.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1]["href"], start_url);
    EXPECT_TRUE(reports[1]["before"].is_null()) << reports[1].dump();
}

}  // namespace
}  // namespace kelmi::app
