#pragma once
// The page's sign-in commands. kelmi_signin_state runs inline; the other four run as tasks (off
// the main thread) that hand their blocking job to the runtime's blocking pool, with the call's
// responder, and return: the job replies when it ends. So a job waiting for the device lock or
// the network never holds one of the few task threads that every task command needs.
//
// Order of checks in every command: the caller is the app's own page ("no" otherwise; not asked
// by kelmi_signin_forget); shared sign-in is on (false otherwise, without touching any shared
// state); then the job on the runtime's blocking pool, whose failure word is the reply.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/reply.h"
#include "common/result.h"
#include "shared-signin/net.h"
#include "shared-signin/store.h"

namespace kelmi::webview {
class Window;
class Responder;
class TaskRuntime;
struct CallSite;
}  // namespace kelmi::webview

namespace kelmi::app {

// `caller` is the calling window and `site` the call's CallSite, for the own-page check.
Reply kelmi_signin_state(webview::Window& caller, const webview::CallSite& site);
// These reply through `responder`, perhaps after they returned (from the job's thread). `runtime`
// is the application's: its blocking pool runs the job.
void kelmi_signin_mint(webview::TaskRuntime& runtime, webview::Window& caller, const webview::CallSite& site,
                       const std::string& access, webview::Responder responder);
void kelmi_signin_share(webview::TaskRuntime& runtime, webview::Window& caller, const webview::CallSite& site,
                        const std::string& ticket, webview::Responder responder);
void kelmi_signin_forget(webview::TaskRuntime& runtime, webview::Responder responder);
void kelmi_signin_forget_here(webview::TaskRuntime& runtime, webview::Window& caller,
                              const webview::CallSite& site, webview::Responder responder);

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

// Hands `job` to the blocking pool of `runtime` and returns without waiting; `then` gets the job's
// outcome on the job's thread. It gets "worker" instead when the job throws, when the runtime
// drops it unrun (it is stopping; then on the thread that drops it) or when there is no runtime
// (at once).
void run_job(webview::TaskRuntime* runtime, std::function<SignInJobOutcome()> job,
             std::function<void(SignInJobOutcome)> then);

// The forget job of both forget commands: `then` gets false at once with shared sign-in off (no
// job, no shared directory computed); otherwise the job runs on the blocking pool of `runtime`
// (run_job) and `then` gets its outcome there.
void run_signin_job(webview::TaskRuntime* runtime, std::function<void(SignInJobOutcome)> then);

}  // namespace kelmi::app
