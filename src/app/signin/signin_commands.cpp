#include "app/signin/signin_commands.h"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "app/bridge/own_page.h"
#include "app/signin/ids.h"
#include "app/signin/signin_log.h"
#include "app/signin/watch.h"
#include "app/start.h"
#include "common/utf8.h"
#include "shared-signin/lock.h"
#include "shared-signin/record.h"
#include "shared-signin/shared_dir.h"
#include "shared-signin/switch.h"
#include "shared-signin/vault.h"
#include "url/url.h"
#include "webview/application.h"

namespace kelmi::app {
namespace {

using nlohmann::json;
using signin::SignInError;

constexpr std::string_view kWorker = "worker";

// Calls its `then` exactly once: with the job's outcome, or with "worker" when it goes without one
// (the job threw, or the runtime dropped it unrun).
class OutcomeOnce {
public:
    explicit OutcomeOnce(std::function<void(SignInJobOutcome)> then) : then_(std::move(then)) {}
    OutcomeOnce(OutcomeOnce&& other) noexcept : then_(std::exchange(other.then_, nullptr)) {}
    OutcomeOnce(const OutcomeOnce&) = delete;
    OutcomeOnce& operator=(const OutcomeOnce&) = delete;
    OutcomeOnce& operator=(OutcomeOnce&&) = delete;
    ~OutcomeOnce() {
        try {
            if (then_) deliver(Err(std::string(kWorker)));
        } catch (...) {
            // The reply is lost; a responder that goes unanswered rejects the call by itself.
        }
    }

    void deliver(SignInJobOutcome outcome) {
        if (auto then = std::exchange(then_, nullptr)) then(std::move(outcome));
    }

private:
    std::function<void(SignInJobOutcome)> then_;
};

// Replies a job's outcome: its boolean, or its failure word.
std::function<void(SignInJobOutcome)> reply_to(webview::Responder responder) {
    return [responder = std::move(responder)](SignInJobOutcome outcome) mutable {
        if (outcome) {
            responder.resolve(json(*outcome));
        } else {
            responder.reject(std::move(outcome).error());
        }
    };
}

// Logs "<what>: <word>" (or `success` when the job succeeded) and turns the result into the job's
// outcome. Called after the lock was released.
SignInJobOutcome finish(std::string_view what, const Result<bool, SignInError>& result,
                        std::string_view success) {
    if (!result) {
        signin_log(std::string(what) + ": " + result.error().word());
        return Err(result.error().word());
    }
    signin_log(success);
    return *result;
}

// Exchanges `ticket` and stores the session's record, under the device lock (held by the caller).
Result<bool, SignInError> store_session_of(const signin::SignInStore& store, std::string_view ticket) {
    auto session = signin::exchange_ticket(store.client, ticket);
    if (!session) return Err(signin_error_of(session.error()));
    // The session's access token is not needed: the page has its own. It is dropped here.
    const auto record = signin::SharedRecord::create(session->user_id, session->refresh_token);
    if (!record) return Err(SignInError::no_vault());
    if (!signin::vault_store(store.ids, record->to_json())) return Err(SignInError::no_vault());
    return true;
}

Result<bool, SignInError> mint_under_lock(const std::filesystem::path& dir, const std::string& access) {
    const signin::SignInStore store = signin::open_signin_store(signin_ids(), dir);
    if (is_blank_utf8(access)) return Err(SignInError::message("bad-token"));
    auto lock = signin::lock_device(store.shared_dir, store.lock_timeout);
    if (!lock) return Err(SignInError::busy());
    auto ticket = signin::mint_ticket(store.client, access);
    if (!ticket) return Err(signin_error_of(ticket.error()));
    return store_session_of(store, *ticket);
}

Result<bool, SignInError> adopt_under_lock(const std::filesystem::path& dir, const std::string& ticket) {
    const signin::SignInStore store = signin::open_signin_store(signin_ids(), dir);
    if (is_blank_utf8(ticket)) return Err(SignInError::message("bad-ticket"));
    auto lock = signin::lock_device(store.shared_dir, store.lock_timeout);
    if (!lock) return Err(SignInError::busy());
    return store_session_of(store, ticket);
}

// After this app's own sign-out everywhere: the marker it left is taken as handled (so the watch
// does not reset the window a second time), the browsing data goes and the panel is loaded again.
void reset_here(webview::Window& caller) {
    last_seen_signed_out_at.exchange(signin::read_signed_out_at(signin::shared_dir()));
    signin_log("forget: this app clears its cookies now");
    (void)caller.clear_browsing_data();
    if (auto panel = url::parse(panel_url())) (void)caller.navigate(panel->href());
}

}  // namespace

SignInError signin_error_of(signin::NetError error) {
    switch (error) {
        case signin::NetError::Rejected:
            return SignInError::refused();
        case signin::NetError::Network:
            return SignInError::message("unavailable");
        case signin::NetError::BadReply:
            return SignInError::message("bad-reply");
    }
    return SignInError::message("unavailable");
}

SignInJobOutcome mint_shared_session(const std::filesystem::path& dir, const std::string& access) {
    return finish("mint", mint_under_lock(dir, access), "mint: shared record written");
}

SignInJobOutcome adopt_shared_ticket(const std::filesystem::path& dir, const std::string& ticket) {
    return finish("adopt", adopt_under_lock(dir, ticket), "adopt: shared record written");
}

SignInJobOutcome forget_shared_record(const std::filesystem::path& dir) {
    const auto result = signin::sign_out_everywhere(signin::open_signin_store(signin_ids(), dir));
    if (result && *result) return finish("forget", result, "forget: record removed");
    return finish("forget", result, "forget: no record");
}

void run_job(webview::TaskRuntime* runtime, std::function<SignInJobOutcome()> job,
             std::function<void(SignInJobOutcome)> then) {
    // Shared, since the pool's job is a copyable std::function: the one reply goes with its last copy.
    auto once = std::make_shared<OutcomeOnce>(std::move(then));
    if (runtime == nullptr) return;  // "worker", as `once` goes
    // Nobody waits: the job replies through `once` (dropped unrun, `once` answers "worker").
    runtime->submit_blocking([job = std::move(job), once = std::move(once)] {
        SignInJobOutcome outcome = Err(std::string(kWorker));
        try {
            outcome = job();
        } catch (...) {
            // "worker"
        }
        once->deliver(std::move(outcome));
    });
}

void run_signin_job(webview::TaskRuntime* runtime, std::function<void(SignInJobOutcome)> then) {
    if (!signin::shared_signin_enabled()) return then(false);
    run_job(
        runtime, [dir = signin::shared_dir()] { return forget_shared_record(dir); }, std::move(then));
}

Reply kelmi_signin_state(webview::Window& caller, const webview::CallSite& site) {
    if (!is_own_page(caller, site)) return make_err("no");
    bool signed_in = false;
    if (signin::shared_signin_enabled()) {
        const signin::SignInStore store = signin::open_signin_store(signin_ids());
        const auto record = signin::read_shared_record(store.ids);
        signed_in = record && record->has_value();  // a secret-store failure reads as signed out
    }
    return json{{"signed_in", signed_in}};
}

void kelmi_signin_mint(webview::TaskRuntime& runtime, webview::Window& caller, const webview::CallSite& site,
                       const std::string& access, webview::Responder responder) {
    if (!is_own_page(caller, site)) return responder.reject("no");
    if (!signin::shared_signin_enabled()) return responder.resolve(json(false));
    run_job(
        &runtime, [dir = signin::shared_dir(), access] { return mint_shared_session(dir, access); },
        reply_to(std::move(responder)));
}

void kelmi_signin_share(webview::TaskRuntime& runtime, webview::Window& caller, const webview::CallSite& site,
                        const std::string& ticket, webview::Responder responder) {
    if (!is_own_page(caller, site)) return responder.reject("no");
    if (!signin::shared_signin_enabled()) return responder.resolve(json(false));
    run_job(
        &runtime, [dir = signin::shared_dir(), ticket] { return adopt_shared_ticket(dir, ticket); },
        reply_to(std::move(responder)));
}

void kelmi_signin_forget(webview::TaskRuntime& runtime, webview::Responder responder) {
    run_signin_job(&runtime, reply_to(std::move(responder)));
}

void kelmi_signin_forget_here(webview::TaskRuntime& runtime, webview::Window& caller,
                              const webview::CallSite& site, webview::Responder responder) {
    if (!is_own_page(caller, site)) return responder.reject("no");
    run_signin_job(&runtime, [caller, responder = std::move(responder)](SignInJobOutcome outcome) mutable {
        if (!outcome) return responder.reject(std::move(outcome).error());
        reset_here(caller);
        responder.resolve(json(*outcome));
    });
}

}  // namespace kelmi::app
