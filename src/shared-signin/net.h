#pragma once
// The web calls of the shared sign-in: four JSON POSTs to the web origin of the maker's web app,
// and the hand-off address that signs the main window in with a one-time ticket. The origin is the
// app's to give: the library has none of its own.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kelmi::signin {

inline constexpr std::chrono::seconds SIGNIN_CONNECT_TIMEOUT{4};
inline constexpr std::chrono::seconds SIGNIN_REQUEST_TIMEOUT{8};
inline constexpr std::size_t MIN_TICKET_LEN = 16;
inline constexpr std::string_view SIGNIN_USER_AGENT = "KelmiDesktop-Signin/0.1.0";

// How a sign-in call failed: the server said 401 or 403 (Rejected); nothing usable came back or
// the status was another non-2xx (Network); a 2xx reply that is not the JSON asked for (BadReply).
enum class NetError { Rejected, Network, BadReply };

// The settings of every request. A client holds no connection: each call makes its own request,
// so one client may be used from several threads.
struct SigninClient {
    std::string web_origin;  // "https://host[:port]"; a call goes to this + its path
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::chrono::milliseconds request_timeout{30000};
    std::optional<std::string> user_agent;
};

// A client of `web_origin`: connect timeout 4 s, request timeout 8 s (for the whole request, body
// included), the sign-in User-Agent. When the HTTP library cannot be set up, its defaults instead
// (no connect timeout, 30 s, no User-Agent).
SigninClient signin_client(std::string web_origin);

// A reply whose head has arrived; its body is read by read_json_reply.
class Reply {
public:
    ~Reply();
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;

    long status() const;

    // Sends a POST of `body` (compact JSON) to the client's web origin + `path` and waits for the reply's
    // head. The client's request timeout is one deadline for the whole request, from the connect
    // to the last byte of the body (read_json_reply gets what is left of it), so that a holder of
    // the device lock stays well within its stale age. A bearer token with a byte that HTTP does
    // not allow in a header is not sent. Every failure is Network.
    static Result<Reply, NetError> post(const SigninClient& client, std::string_view path,
                                        const nlohmann::json& body,
                                        std::optional<std::string_view> bearer = std::nullopt);

    struct Transfer;

private:
    explicit Reply(std::unique_ptr<Transfer> t);
    friend Result<nlohmann::json, NetError> read_json_reply(Reply& reply);
    std::unique_ptr<Transfer> t_;
};

// 401 or 403: Rejected; another status outside 2xx: Network (the body is not read). Otherwise the
// whole body, read by the request's deadline, as one JSON value, or BadReply.
Result<nlohmann::json, NetError> read_json_reply(Reply& reply);

struct ClientSession {
    std::string user_id;
    std::string token;  // the access token: used at once, never stored
    std::string refresh_token;
};

struct RefreshedSession {
    std::string token;
    std::string refresh_token;
};

// POST /api/sso/ticket with the access token as bearer: a ticket of at least 16 bytes.
Result<std::string, NetError> mint_ticket(const SigninClient& client, std::string_view access_token);
// POST /api/sso/client-session: the session the ticket stands for.
Result<ClientSession, NetError> exchange_ticket(const SigninClient& client, std::string_view ticket);
// POST /api/auth/refresh: a new access token and the rotated refresh token.
Result<RefreshedSession, NetError> refresh_session(const SigninClient& client,
                                                   std::string_view refresh_token);
// POST /api/auth/logout {"everywhere":true,"refreshToken":…}. Never fails; returns once the reply's
// head arrived or the request failed, without reading the body.
void post_logout(const SigninClient& client, std::string_view refresh_token);

// web_origin + "/api/sso/session?ticket=" + percent_encode(ticket) + "&next=" + percent_encode(path).
std::string handoff_url(std::string_view web_origin, std::string_view ticket, std::string_view path);

// Every byte other than ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The path, query and fragment of a URL text, always starting with exactly one "/", so that it can
// never name another host.
std::string url_path(std::string_view url);

}  // namespace kelmi::signin
