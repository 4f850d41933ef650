// The task runtime and the responder's one-reply rule, without a display.
#include <gtest/gtest.h>

#include "webview/application.h"
#include "webview/runtime.h"

namespace kelmi::webview {
namespace {

TEST(Responder, Placeholder) {
    SUCCEED();
}

}  // namespace
}  // namespace kelmi::webview
