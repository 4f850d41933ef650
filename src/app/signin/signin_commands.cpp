#include "app/signin/signin_commands.h"
namespace kelmi::app {
Reply kelmi_signin_state(webview::Window&) { return make_err("no"); }
Reply kelmi_signin_mint(webview::Window&, const std::string&) { return make_err("no"); }
Reply kelmi_signin_share(webview::Window&, const std::string&) { return make_err("no"); }
Reply kelmi_signin_forget() { return make_err("worker"); }
Reply kelmi_signin_forget_here(webview::Window&) { return make_err("no"); }
}  // namespace kelmi::app
