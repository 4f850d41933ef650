// The page API and the command path, in a real webview.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

namespace kelmi::webview {
namespace {

using nlohmann::json;
using testing::Harness;
using testing::page_window;

// Reports the page's view of its globals, then has two frames (same-origin srcdoc, and another
// origin of the asset scheme) report theirs and try the channel directly.
constexpr const char* kFramesPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>frames ✓</title></head><body>
<script>
const api = window.__KELMI_NATIVE__;
const seen = {};
function report(args) { return api.invoke("report", args); }
window.addEventListener("message", (e) => {
  seen[e.data.frame] = e.data;
  if (seen.srcdoc && seen.other) {
    report({kind: "frames", srcdoc: seen.srcdoc, other: seen.other, done: true});
  }
});
report({kind: "top", global: typeof window.__TEST_GLOBAL, value: window.__TEST_GLOBAL,
        api: typeof api, frozen: Object.isFrozen(api), charset: document.characterSet,
        title: document.title, evalWorks: eval("1 + 1") === 2,
        replaced: (() => { try { window.__KELMI_NATIVE__ = 1; } catch (e) {} return window.__KELMI_NATIVE__ === api; })()});
</script>
<iframe srcdoc="<script>
  const h = window.webkit.messageHandlers.kelmiIpc;
  h.postMessage({k: 'guess', c: 'frame_probe', a: '{}'}).then(
    () => parent.postMessage({frame: 'srcdoc', global: typeof window.__TEST_GLOBAL, api: typeof window.__KELMI_NATIVE__, refused: false}, '*'),
    (e) => parent.postMessage({frame: 'srcdoc', global: typeof window.__TEST_GLOBAL, api: typeof window.__KELMI_NATIVE__, refused: String(e.message || e)}, '*'));
</script>"></iframe>
<iframe src="kelmi-app://other/child.html"></iframe>
</body></html>)html";

constexpr const char* kChildPage = R"html(<!doctype html><html><body><script>
const h = window.webkit.messageHandlers.kelmiIpc;
h.postMessage({k: 'guess', c: 'frame_probe', a: '{}'}).then(
  () => parent.postMessage({frame: 'other', global: typeof window.__TEST_GLOBAL, api: typeof window.__KELMI_NATIVE__, refused: false}, '*'),
  (e) => parent.postMessage({frame: 'other', global: typeof window.__TEST_GLOBAL, api: typeof window.__KELMI_NATIVE__, refused: String(e.message || e)}, '*'));
</script></body></html>)html";

TEST(PageApi, InitScriptsAndApiInTopFrameOnlyAndFramesAreRefused) {
    Harness h;
    h.assets["/frames.html"] = kFramesPage;
    h.assets["/child.html"] = kChildPage;
    h.setup = [](Application& app) -> Status {
        auto spec = page_window("main", "/frames.html");
        spec.init_scripts = {"window.__TEST_GLOBAL = typeof window.__KELMI_NATIVE__ === 'object' ? 42 : -1;"};
        auto built = app.build_window(spec);
        if (!built) return Err(built.error());
        return {};
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";

    auto top = h.reports_of("top");
    ASSERT_EQ(top.size(), 1u);
    // The init script runs after the page API (it saw the object) and before the page.
    EXPECT_EQ(top[0]["global"], "number");
    EXPECT_EQ(top[0]["value"], 42);
    EXPECT_EQ(top[0]["api"], "object");
    EXPECT_EQ(top[0]["frozen"], true);
    EXPECT_EQ(top[0]["replaced"], true);
    EXPECT_EQ(top[0]["charset"], "UTF-8");
    EXPECT_EQ(top[0]["title"], "frames ✓");
    EXPECT_EQ(top[0]["evalWorks"], true);  // no content-security policy added

    auto frames = h.reports_of("frames");
    ASSERT_EQ(frames.size(), 1u);
    for (const char* frame : {"srcdoc", "other"}) {
        SCOPED_TRACE(frame);
        const auto& seen = frames[0][frame];
        EXPECT_EQ(seen["global"], "undefined");
        EXPECT_EQ(seen["api"], "undefined");
        EXPECT_EQ(seen["refused"], "call refused: not from the page's top frame");
    }
    for (const auto& [key, url] : h.admissions) {
        EXPECT_NE(key, "frame_probe") << "a frame's message reached admission";
        EXPECT_EQ(url, asset_url("/frames.html"));
    }
}

}  // namespace
}  // namespace kelmi::webview
