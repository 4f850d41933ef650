#pragma once
// The page's sign-in commands. kelmi_signin_state runs inline; the other four run as tasks (off
// the main thread) and wait for their blocking job.
#include <string>

#include "app/reply.h"

namespace kelmi::webview {
class Window;
}

namespace kelmi::app {
Reply kelmi_signin_state(webview::Window& caller);
Reply kelmi_signin_mint(webview::Window& caller, const std::string& access);
Reply kelmi_signin_share(webview::Window& caller, const std::string& ticket);
Reply kelmi_signin_forget();
Reply kelmi_signin_forget_here(webview::Window& caller);
}  // namespace kelmi::app
