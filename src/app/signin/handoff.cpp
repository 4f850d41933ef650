#include "app/signin/handoff.h"

#include "app/signin/ids.h"
#include "app/signin/signin_log.h"
#include "app/signin/watch.h"
#include "shared-signin/lock.h"
#include "shared-signin/record.h"
#include "shared-signin/shared_dir.h"
#include "shared-signin/store.h"
#include "shared-signin/vault.h"

namespace kelmi::app {

std::string_view start_outcome_word(StartOutcome outcome) {
    switch (outcome) {
        case StartOutcome::NoRecord:
            return "no-record";
        case StartOutcome::Refused:
            return "refused";
        case StartOutcome::Offline:
            return "offline";
        case StartOutcome::Busy:
            return "busy";
        case StartOutcome::NoVault:
            return "no-vault";
    }
    return "offline";
}

StartOutcome start_outcome_of(signin::NetError error) {
    return error == signin::NetError::Rejected ? StartOutcome::Refused : StartOutcome::Offline;
}

namespace {

using Handoff = Result<std::string, StartOutcome>;

// The sequence under the device lock; the lock is released when this returns.
Handoff handoff_under_lock(const signin::SignInStore& store, const std::string& start_url) {
    auto lock = signin::lock_device(store.shared_dir, store.lock_timeout);
    if (!lock) return Err(StartOutcome::Busy);

    auto read = signin::read_shared_record(store.ids);
    if (!read) return Err(StartOutcome::NoVault);
    if (!read->has_value()) return Err(StartOutcome::NoRecord);
    const signin::SharedRecord& record = **read;

    // A 401 or 403 means the session is over everywhere: the record goes (a failure to delete it
    // changes nothing about the outcome).
    const auto refused = [&](signin::NetError error) {
        const StartOutcome outcome = start_outcome_of(error);
        if (outcome == StartOutcome::Refused) (void)signin::vault_clear(store.ids);
        return Err(outcome);
    };

    auto refreshed = signin::refresh_session(store.client, record.refresh_token());
    if (!refreshed) return refused(refreshed.error());

    // The old refresh token is spent: the rotated one is stored before the ticket is asked for,
    // and stays stored when that request fails.
    const auto rotated = signin::SharedRecord::create(record.user_id(), refreshed->refresh_token);
    if (!rotated) return Err(StartOutcome::NoVault);
    if (!signin::vault_store(store.ids, rotated->to_json())) return Err(StartOutcome::NoVault);

    auto ticket = signin::mint_ticket(store.client, refreshed->token);
    if (!ticket) return refused(ticket.error());
    return signin::handoff_url(store.client.web_origin, *ticket, signin::url_path(start_url));
}

}  // namespace

Handoff start_handoff(const std::string& start_url) {
    const signin::SignInStore store = signin::open_signin_store(signin_ids());
    // Sign-outs from before this start are not this window's business.
    last_seen_signed_out_at.exchange(signin::read_signed_out_at(store.shared_dir));

    Handoff outcome = handoff_under_lock(store, start_url);
    if (outcome) {
        signin_log("start: shared session \u2192 ticket hand-off");
    } else {
        signin_log("start: own sign-in (" + std::string(start_outcome_word(outcome.error())) + ")");
    }
    return outcome;
}

}  // namespace kelmi::app
