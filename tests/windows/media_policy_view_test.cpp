// The media settings and the permission handler on real webviews (needs a display).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/windows/media_policy.h"
#include "common/glib_ptr.h"

// A permission request of a kind the engine never makes, counting how it was settled.
struct TestRequest {
    GObject parent;
    int allowed;
    int denied;
};
struct TestRequestClass {
    GObjectClass parent;
};

static void test_request_iface_init(WebKitPermissionRequestIface* iface) {
    iface->allow = [](WebKitPermissionRequest* r) { ++reinterpret_cast<TestRequest*>(r)->allowed; };
    iface->deny = [](WebKitPermissionRequest* r) { ++reinterpret_cast<TestRequest*>(r)->denied; };
}

G_DEFINE_TYPE_WITH_CODE(TestRequest, test_request, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(WEBKIT_TYPE_PERMISSION_REQUEST, test_request_iface_init))
static void test_request_class_init(TestRequestClass*) {}
static void test_request_init(TestRequest*) {}

namespace {

using kelmi::GObjectPtr;

GObjectPtr<WebKitWebView> new_view() {
    // Floating: take it over as our own reference.
    return GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new())));
}

// Emits "permission-request" as the engine does; returns whether a handler settled it.
bool emit(WebKitWebView* view, TestRequest* request) {
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "permission-request", request, &handled);
    return handled;
}

TEST(MediaCapture, TurnsOnWebRtcAndMediaStreamOfThatViewOnly) {
    auto view = new_view();
    auto other = new_view();
    WebKitSettings* defaults = webkit_web_view_get_settings(other.get());
    const bool webrtc_default = webkit_settings_get_enable_webrtc(defaults);
    const bool media_default = webkit_settings_get_enable_media_stream(defaults);

    kelmi::app::enable_media_capture(view.get());

    WebKitSettings* settings = webkit_web_view_get_settings(view.get());
    EXPECT_TRUE(webkit_settings_get_enable_webrtc(settings));
    EXPECT_TRUE(webkit_settings_get_enable_media_stream(settings));
    EXPECT_EQ(webkit_settings_get_enable_webrtc(defaults), webrtc_default);
    EXPECT_EQ(webkit_settings_get_enable_media_stream(defaults), media_default);
    kelmi::app::enable_media_capture(nullptr);  // no view: nothing happens
}

TEST(PermissionHandler, SettlesEveryRequestItselfAndDeniesOtherKinds) {
    auto view = new_view();
    kelmi::app::install_permission_handler(view.get(), std::string("app.kelmi.test"));
    // The page is on the trusted host; the kind still decides.
    webkit_web_view_load_html(view.get(), "<p>x</p>", "https://app.kelmi.test/app/notes-wiki");

    auto request = GObjectPtr<TestRequest>::adopt(
        static_cast<TestRequest*>(g_object_new(test_request_get_type(), nullptr)));
    EXPECT_TRUE(emit(view.get(), request.get()));
    // Denied exactly once: the engine's own handling never saw it.
    EXPECT_EQ(request->denied, 1);
    EXPECT_EQ(request->allowed, 0);
}

TEST(PermissionHandler, WithoutTrustedHostDenies) {
    auto view = new_view();
    kelmi::app::install_permission_handler(view.get(), std::nullopt);
    auto request = GObjectPtr<TestRequest>::adopt(
        static_cast<TestRequest*>(g_object_new(test_request_get_type(), nullptr)));
    EXPECT_TRUE(emit(view.get(), request.get()));
    EXPECT_EQ(request->denied, 1);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
