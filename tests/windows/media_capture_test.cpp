// Camera and microphone through the permission handler, on a real window of the layer with the
// engine's mock capture devices (there is no camera here).
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include "app/windows/media_policy.h"
#include "harness.h"

namespace kelmi::app {
namespace {

using nlohmann::json;
using webview::Application;
using webview::testing::Harness;
using webview::testing::page_window;

// Asks for both devices, reports what it got, then goes on to the same page on another host.
constexpr const char* kMediaPage = R"html(<!doctype html><html><body><script>
(async () => {
  const api = window.__KELMI_NATIVE__;
  let out;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({audio: true, video: true});
    out = {tracks: stream.getTracks().map((t) => t.kind).sort()};
    stream.getTracks().forEach((t) => t.stop());
  } catch (e) {
    out = {error: e.name};
  }
  await api.invoke("report", Object.assign({kind: "media", host: location.host}, out));
  if (location.host === "localhost") location.href = "kelmi-app://other/media.html";
})();
</script></body></html>)html";

TEST(MediaCapture, CameraAndMicrophoneOnTheTrustedHostOnly) {
    Harness h;
    h.assets["/media.html"] = kMediaPage;
    h.setup = [](Application& app) -> webview::Outcome {
        auto built = app.build_window(page_window("main", "/media.html"));
        if (!built) return Err(built.error());
        WebKitWebView* view = built->webview();
        enable_media_capture(view);
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
        // The embedded pages are on the host "localhost": that is the trusted host here.
        install_permission_handler(view, std::string("localhost"));
        return {};
    };
    int seen = 0;
    h.on_report = [&](const json& report, Application& app) {
        if (report["kind"] == "media" && ++seen == 2) app.exit(0);
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";
    const auto media = h.reports_of("media");
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0]["host"], "localhost");
    EXPECT_EQ(media[0].value("tracks", json()), json::array({"audio", "video"})) << media[0].dump();
    EXPECT_EQ(media[1]["host"], "other");
    EXPECT_EQ(media[1].value("error", ""), "NotAllowedError") << media[1].dump();
}

}  // namespace
}  // namespace kelmi::app
