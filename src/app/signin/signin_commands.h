#pragma once
// The page's sign-in commands. kelmi_signin_state runs inline; the other four run as tasks (off
// the main thread) and wait for their blocking job.
//
// Order of checks in every command: the caller is the app's own page ("no" otherwise; not asked
// by kelmi_signin_forget); shared sign-in is on (false otherwise, without touching any shared
// state); then the job on the runtime's blocking pool, whose failure word is the reply.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/reply.h"
#include "common/result.h"
#include "shared-signin/net.h"
#include "shared-signin/store.h"

namespace kelmi::webview {
class Window;
struct CallSite;
}  // namespace kelmi::webview

namespace kelmi::app {

// `caller` is the calling window and `site` the call's CallSite, for the own-page check.
Reply kelmi_signin_state(webview::Window& caller, const webview::CallSite& site);
Reply kelmi_signin_mint(webview::Window& caller, const webview::CallSite& site, const std::string& access);
Reply kelmi_signin_share(webview::Window& caller, const webview::CallSite& site, const std::string& ticket);
Reply kelmi_signin_forget();
Reply kelmi_signin_forget_here(webview::Window& caller, const webview::CallSite& site);

// What a blocking job hands back: the boolean to reply, or the failure word.
using SignInJobOutcome = Result<bool, std::string>;

// How a failed web call of a job is told to the page: 401 or 403 "refused", no usable answer
// "unavailable", an answer that is not what was asked for "bad-reply".
signin::SignInError signin_error_of(signin::NetError error);

// The jobs, run on the blocking pool with the shared directory their command computed. Each takes
// and releases the device lock itself and logs one line after releasing it.
//   mint: the page's access token -> ticket -> client session -> shared record ("bad-token" when
//         the token is blank; it is sent as given otherwise)
//   adopt: a ticket from another app -> client session -> shared record ("bad-ticket" when blank)
//   forget: sign-out everywhere
SignInJobOutcome mint_shared_session(const std::filesystem::path& dir, const std::string& access);
SignInJobOutcome adopt_shared_ticket(const std::filesystem::path& dir, const std::string& ticket);
SignInJobOutcome forget_shared_record(const std::filesystem::path& dir);

// The forget job of both forget commands: false at once with shared sign-in off (no job, no shared
// directory computed); otherwise the job on the blocking pool, awaited. "worker" when it could not
// be awaited to its end (it threw, or the runtime dropped it).
SignInJobOutcome run_signin_job();

}  // namespace kelmi::app
