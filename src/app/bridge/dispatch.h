#pragma once
// The one command handler: matches the name, decodes the arguments, runs the body inline or as a
// task, and replies exactly once.
namespace kelmi::webview {
struct Invocation;
}

namespace kelmi::app {
bool invoke_dispatch(webview::Invocation& call);
}
