/*
 * Sends JSON POST requests to the sign-in server through libcurl and turns the answers into
 * tickets, sessions or a NetError. Reply::post drives a Transfer only until the final head is in;
 * read_json_reply judges the status and then drives the same Transfer to its end, under the same
 * deadline. The calls that need an answer go through call(), which joins the two steps, while the
 * sign-out stops after the head. The helpers at the end work on text alone and build the address
 * that hands a ticket over.
 */
#include "shared-signin/net.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/ascii.h"
#include "common/utf8.h"

namespace kelmi::signin {
namespace {

// The outcome of the one initialisation is kept, so after a failure each later call also returns
// false and no request is attempted.
bool curl_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// A header value that HTTP allows: no control character other than a tab, no DEL.
bool valid_header_value(std::string_view value) {
    // CR and LF are among the refused characters; either could end the header line early and let
    // the rest of the value pass as another header. The cast to unsigned keeps bytes from 0x80 up
    // from looking like negative control characters.
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

using Clock = std::chrono::steady_clock;

}  // namespace

// One request on its own easy handle, driven by its own multi handle so that the wait for the
// reply's head can end before the body is read. Both share one deadline, set when the request
// starts: connect, head and body together take at most the client's request timeout.
struct Reply::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // libcurl keeps a pointer to this list, not a copy, so it has to outlive the easy handle's use
    // of it.
    curl_slist* headers = nullptr;
    std::string request_body;
    std::string body;
    Clock::time_point deadline{};
    bool head_done = false;
    // Set when libcurl reports the transfer as done, successfully or not; `result` means something
    // only from then on.
    bool finished = false;
    CURLcode result = CURLE_OK;
    long status = 0;

    // The easy handle leaves the multi handle before either is cleaned up, and the header list
    // goes last because the easy handle still refers to it. Null checks cover a post() that
    // returned before both handles existed.
    ~Transfer() {
        if (easy != nullptr) {
            if (multi != nullptr) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }

    // libcurl passes one complete header line per call, and the blank line closes a head. With a
    // 100 reply before a 200, the first blank line changes nothing and the second sets
    // `head_done`. A return value other than the size received would abort the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::string_view line(data, size * count);
        if (line == "\r\n" || line == "\n") {
            // The end of a head; a 1xx head is followed by another one.
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                t->status = code;
                t->head_done = true;
            }
        }
        return size * count;
    }

    // Body bytes can arrive while post() is still waiting for the head, so they are collected here
    // from the start.
    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        static_cast<Transfer*>(self)->body.append(data, size * count);
        return size * count;
    }

    // Drives the transfer until it ends, or (with `until_head`) until the head of the final reply
    // arrived. False when `deadline` passed first or the multi handle failed.
    bool pump(Clock::time_point deadline, bool until_head) {
        // True means only that the wait is over: a failed transfer also ends it, so callers look
        // at `head_done` or `result` next. `finished` outlives the call, so a short reply that was
        // complete during the first pump makes the second one return true at once.
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    finished = true;
                    result = msg->data.result;
                }
            }
            if (finished || (until_head && head_done)) return true;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            // The cast cuts fractions of a millisecond off, so 1 is added; with 0.4 ms left the
            // poll would otherwise get 0 and the loop would spin until the deadline. The cap of
            // 1000 ms below keeps the value within int, and the loop simply polls again.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left, 1000)),
                                nullptr) != CURLM_OK) {
                return false;
            }
        }
    }
};

SigninClient signin_client(std::string web_origin) {
    SigninClient client;
    client.web_origin = std::move(web_origin);
    // A client is returned even without a working libcurl; post() makes the same check and fails
    // with Network.
    if (!curl_ready()) return client;
    client.connect_timeout = SIGNIN_CONNECT_TIMEOUT;
    client.request_timeout = SIGNIN_REQUEST_TIMEOUT;
    client.user_agent = std::string(SIGNIN_USER_AGENT);
    return client;
}

// The destructor and the moves are defined here because unique_ptr needs the complete Transfer to
// delete it.
Reply::Reply(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Reply::~Reply() = default;
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;

long Reply::status() const {
    return t_->status;
}

// Succeeds as soon as a final head has arrived, whatever its status; the body may still be on its
// way. Each failure before that point is reported as Network.
Result<Reply, NetError> Reply::post(const SigninClient& client, std::string_view path,
                                    const nlohmann::json& body, std::optional<std::string_view> bearer) {
    if (!curl_ready()) return Err(NetError::Network);
    auto t = std::make_unique<Transfer>();
    try {
        t->request_body = body.dump();  // compact; object keys come out in byte order
    } catch (const nlohmann::json::exception&) {
        return Err(NetError::Network);  // a value that is not UTF-8 cannot be sent as JSON
    }
    t->deadline = Clock::now() + client.request_timeout;

    std::string authorization;
    if (bearer) {
        if (!valid_header_value(*bearer)) return Err(NetError::Network);
        authorization = "Authorization: Bearer ";
        authorization += *bearer;
    }

    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) return Err(NetError::Network);

    const std::string url = client.web_origin + std::string(path);
    // The content type replaces the form type that libcurl gives a POST by default. "Expect:"
    // without a value removes that header, so a larger body is not held back waiting for a 100
    // reply.
    for (const char* h : {"Content-Type: application/json", "Expect:"}) {
        t->headers = curl_slist_append(t->headers, h);
    }
    if (!authorization.empty()) t->headers = curl_slist_append(t->headers, authorization.c_str());
    if (t->headers == nullptr) return Err(NetError::Network);

    CURL* e = t->easy;
    // After the first option that fails, `ok` stays false and the remaining calls are skipped.
    // libcurl copies the URL string, so the local may go when post() returns.
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
    // libcurl does not copy the body, which is why it lives in the Transfer and must not change
    // while the request runs. The explicit size below spares libcurl from measuring the text.
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(t->request_body.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers) == CURLE_OK;
    // A redirect is an answer like any other non-2xx status; TLS is verified against the system's
    // CA bundle (the library's default, never turned off).
    ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header) == CURLE_OK;
    // The callbacks get the Transfer's address. Moving a Reply moves only the pointer that owns
    // it, so this address stays valid.
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()) == CURLE_OK;
    if (client.connect_timeout) {
        ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                                    static_cast<long>(client.connect_timeout->count())) == CURLE_OK;
    }
    if (client.user_agent)
        ok = ok && curl_easy_setopt(e, CURLOPT_USERAGENT, client.user_agent->c_str()) == CURLE_OK;
    if (!ok || curl_multi_add_handle(t->multi, e) != CURLM_OK) return Err(NetError::Network);

    if (!t->pump(t->deadline, /*until_head=*/true)) return Err(NetError::Network);
    // A refused connection ends up here: the pump returns true because the transfer finished, but
    // no head ever came.
    if (!t->head_done) return Err(NetError::Network);  // ended without a reply
    return Reply(std::move(t));
}

Result<nlohmann::json, NetError> read_json_reply(Reply& reply) {
    Reply::Transfer& t = *reply.t_;
    // The status is judged before the body is awaited, so a refusal is reported without spending
    // more of the deadline. A 302 falls under Network, since redirects are not followed.
    if (t.status == 401 || t.status == 403) return Err(NetError::Rejected);
    if (t.status < 200 || t.status > 299) return Err(NetError::Network);
    // From here on the server has answered with success, so a late, broken or unparsable body is a
    // BadReply and not a Network error.
    if (!t.pump(t.deadline, /*until_head=*/false)) return Err(NetError::BadReply);
    if (t.result != CURLE_OK) return Err(NetError::BadReply);
    auto value = nlohmann::json::parse(t.body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Err(NetError::BadReply);
    return value;
}

namespace {

Result<nlohmann::json, NetError> call(const SigninClient& client, std::string_view path,
                                      const nlohmann::json& body,
                                      std::optional<std::string_view> bearer = std::nullopt) {
    auto reply = Reply::post(client, path, body, bearer);
    if (!reply) return Err(reply.error());
    return read_json_reply(*reply);
}

// The pointer leads into `object` and lives no longer than it does; callers copy the string before
// their reply goes. Null covers a non-object, a missing key and a value of another type.
const std::string* string_field(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

Result<std::string, NetError> mint_ticket(const SigninClient& client, std::string_view access_token) {
    auto reply = call(client, "/api/sso/ticket", {{"panel", "zoka-desktop"}}, access_token);
    if (!reply) return Err(reply.error());
    const std::string* ticket = string_field(*reply, "ticket");
    // A ticket that is too short is treated like a missing one.
    if (ticket == nullptr || ticket->size() < MIN_TICKET_LEN) return Err(NetError::BadReply);
    return *ticket;
}

Result<ClientSession, NetError> exchange_ticket(const SigninClient& client, std::string_view ticket) {
    auto reply = call(client, "/api/sso/client-session", {{"ticket", ticket}});
    if (!reply) return Err(reply.error());
    const nlohmann::json& v = *reply;
    // The const operator[] must not be used with an absent key, hence contains() first. If "user"
    // is not an object, string_field returns null.
    const std::string* id = v.is_object() && v.contains("user") ? string_field(v["user"], "id") : nullptr;
    const std::string* token = string_field(v, "token");
    const std::string* refresh = string_field(v, "refreshToken");
    if (id == nullptr || id->empty() || token == nullptr || refresh == nullptr)
        return Err(NetError::BadReply);
    return ClientSession{*id, *token, *refresh};
}

Result<RefreshedSession, NetError> refresh_session(const SigninClient& client,
                                                   std::string_view refresh_token) {
    auto reply = call(client, "/api/auth/refresh", {{"refreshToken", refresh_token}});
    if (!reply) return Err(reply.error());
    const std::string* token = string_field(*reply, "token");
    const std::string* refresh = string_field(*reply, "refreshToken");
    // Both strings are needed, so the caller gets a complete pair or an error, not a new token
    // without its refresh token.
    if (token == nullptr || refresh == nullptr) return Err(NetError::BadReply);
    return RefreshedSession{*token, *refresh};
}

// Blocks until the head arrives or the request timeout passes. The Reply is destroyed at once,
// which drops the transfer without reading the body.
void post_logout(const SigninClient& client, std::string_view refresh_token) {
    // Whatever happens is dropped: the sign-out goes on without the server's word.
    (void)Reply::post(client, "/api/auth/logout", {{"everywhere", true}, {"refreshToken", refresh_token}});
}

// Works on bytes, so a UTF-8 "é" becomes "%C3%A9" and "/" becomes "%2F". The unsigned cast matters
// for the table lookup: a negative char shifted right would give a negative index.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string url_path(std::string_view url) {
    std::string_view rest = trim_unicode_space(url);
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
    }
    const auto start = rest.find_first_of("/?#");
    if (start == std::string_view::npos) return "/";
    std::string path(rest.substr(start));
    if (path.front() == '?' || path.front() == '#') path.insert(path.begin(), '/');
    // "//host/x" would name another host.
    std::size_t drop = 0;
    while (path.size() - drop > 1 && path.compare(drop, 2, "//") == 0) ++drop;
    // The surplus slashes go in one erase: "///x" has `drop` at 2 and becomes "/x", while "//"
    // keeps its last slash.
    path.erase(0, drop);
    return path;
}

// Encoding keeps the path inside the "next" parameter: "/a?b=1&c" becomes "%2Fa%3Fb%3D1%26c", so
// its "&" cannot start a parameter of its own.
std::string handoff_url(std::string_view web_origin, std::string_view ticket, std::string_view path) {
    std::string url(web_origin);
    url += "/api/sso/session?ticket=";
    url += percent_encode(ticket);
    url += "&next=";
    url += percent_encode(path);
    return url;
}

}  // namespace kelmi::signin
