/*
 * Answers two command-line flags from the shared sign-in store and turns the result into an exit
 * status, so that the caller can quit without opening a window. Each path opens the store for this
 * app's ids, does its one operation and prints one line. With neither flag the store stays
 * unopened and the caller goes on.
 */
#include "app/signin/flags.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "app/signin/ids.h"
#include "shared-signin/record.h"
#include "shared-signin/store.h"

namespace kelmi::app {
namespace {

constexpr std::string_view kStateFlag = "--kelmi-signin-state";
constexpr std::string_view kSignOutFlag = "--kelmi-signout";

void print_line(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

int report_state() {
    const signin::SignInStore store = signin::open_signin_store(signin_ids());
    const auto record = signin::read_shared_record(store.ids);
    // A secret-store failure reads as signed out; its text is not shown.
    const bool signed_in = record && record->has_value();
    // Both answers exit with 0, so a script has to read the text to tell them apart.
    print_line(stdout, signed_in ? "shared sign-in: signed in\n" : "shared sign-in: signed out\n");
    return 0;
}

int sign_out() {
    const signin::SignInStore store = signin::open_signin_store(signin_ids());
    const auto result = signin::sign_out_everywhere(store);
    if (!result) {
        print_line(stderr, "shared sign-in: sign-out failed (" + result.error().word() + ")\n");
        return 2;
    }
    print_line(stdout, *result ? "shared sign-in: signed out (record removed)\n"
                               : "shared sign-in: signed out (no record)\n");
    return 0;
}

}  // namespace

std::optional<int> run_signin_flags(const std::vector<std::string>& args) {
    const auto has = [&](std::string_view flag) {
        return std::find(args.begin(), args.end(), flag) != args.end();
    };
    // Matches are exact and the state flag is checked first: given both flags, the program only
    // reports and signs nobody out.
    if (has(kStateFlag)) return report_state();
    if (has(kSignOutFlag)) return sign_out();
    return std::nullopt;
}

}  // namespace kelmi::app
