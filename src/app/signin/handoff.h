#pragma once
// The start-up hand-off: a shared sign-in record left by any of the maker's desktop apps becomes a
// one-time ticket address, so that the main window opens signed in. Runs on the main thread during
// setup, before the main window exists.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shared-signin/net.h"

namespace kelmi::app {

// Why the hand-off fell back to the page's own sign-in.
enum class StartOutcome { NoRecord, Refused, Offline, Busy, NoVault };

// "no-record", "refused", "offline", "busy", "no-vault".
std::string_view start_outcome_word(StartOutcome outcome);

// What a failed refresh or ticket request means at start: Rejected (401, 403) is Refused, which
// clears the record; everything else is Offline.
StartOutcome start_outcome_of(signin::NetError error);

// Takes the marker value as handled (before the lock, whatever follows), then under the device
// lock (3 s): reads the record, refreshes it, stores the rotated record, asks for a ticket with the
// new access token and returns the hand-off address for the path of `start_url`. On Refused the
// record is cleared. Logs one line after the lock is released.
Result<std::string, StartOutcome> start_handoff(const std::string& start_url);

}  // namespace kelmi::app
