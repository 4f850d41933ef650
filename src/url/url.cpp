/*
 * Turns text into a URL record and answers accessor calls from it. parse_with cleans the input,
 * runs the state machine of parse_into over it, with the base's record if there is one, and then
 * lets serialize join the finished parts into href. Components are percent-encoded while they are
 * read, so serialize copies them as they stand. After that the record is held as const through a
 * shared pointer and the accessors just read it, except that origin() parses the path of a blob
 * URL again.
 */
#include "url/url.h"

#include <utility>

#include "common/utf8.h"
#include "url/host.h"
#include "url/percent.h"

namespace kelmi::url {

// A path that is not opaque is kept serialised: every segment preceded by "/", so the list
// « "a", "" » is "/a/" and the empty list is "".
struct Url::Data {
    // Filled last, by serialize, from the fields below.
    std::string href;
    std::string scheme, username, password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    // True for "mailto:a", whose path is plain text and not a list of segments. As a base, such a
    // URL accepts nothing but a fragment.
    bool opaque_path = false;
    // Derived from scheme; set_scheme in parse_into changes the two together.
    bool special = false;
    std::optional<std::string> query, fragment;
};

namespace {

using detail::append_encoded;

// Lies outside 0 to 255, so no input byte can equal it, not even a NUL. The parser reads bytes
// into an int for this reason.
constexpr int kEof = -1;

// -1 for no default port (file and every scheme that is not special).
struct SchemeInfo {
    bool special;
    int default_port;
};

// Expects lower case, which the Scheme state produces as it collects the letters.
SchemeInfo scheme_info(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return {true, 80};
    if (scheme == "https" || scheme == "wss") return {true, 443};
    if (scheme == "ftp") return {true, 21};
    if (scheme == "file") return {true, -1};
    return {false, -1};
}

bool is_special_scheme(std::string_view scheme) {
    return scheme_info(scheme).special;
}

// The space, 0x20, comes right after the last C0 control, so one comparison covers both. The
// unsigned parameter keeps bytes from 0x80 up from counting as negative.
constexpr bool is_c0_control_or_space(unsigned char c) {
    return c <= 0x20;
}
constexpr bool is_tab_or_newline(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Paths are stored with ":", so this stricter test is the one used on a path that is already
// parsed.
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter must be a whole segment: "C:" and "C|/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The path encode set leaves "%" alone, so "%2e" reaches the segment buffer undecoded and has to
// be recognised here as a dot.
bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// The first segment of a serialised path that is not opaque ("" for the empty list).
std::string_view first_segment(std::string_view path) {
    if (path.empty()) return {};
    // The search starts at 1 to pass over the leading "/". For "/C:/x" it finds 3, and the two
    // characters from position 1 are "C:".
    const std::size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

void shorten_path(Url::Data& url) {
    // A lone drive letter ("/C:") stays in a file path.
    const std::string& path = url.path;
    if (url.scheme == "file" && path.size() == 3 &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
        return;
    }
    // Cuts the last segment together with its "/": "/a/b" becomes "/a", "/a" becomes "", and an
    // empty path stays empty because rfind finds nothing.
    const std::size_t last = url.path.rfind('/');
    if (last != std::string::npos) url.path.resize(last);
}

// Reads the raw bytes as the parser's input: invalid UTF-8 read as U+FFFD, leading and trailing
// C0 controls and spaces stripped, every tab and newline removed. Copies only when it must.
std::string_view prepare_input(std::string_view raw, std::string& storage) {
    // The returned view points either into `raw` or into `storage`, so the caller must keep both
    // alive while using it.
    std::string_view in = raw;
    if (!is_valid_utf8(in)) {
        // As the Encoding Standard's UTF-8 decoder reads it.
        storage = to_valid_utf8(in, Utf8Errors::maximal_subpart);
        in = storage;
    }
    while (!in.empty() && is_c0_control_or_space(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
    while (!in.empty() && is_c0_control_or_space(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
    bool has_tab_or_newline = false;
    for (char ch : in) has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(ch);
    if (!has_tab_or_newline) return in;
    // A separate string is needed because `in` may already be a view of `storage`; writing there
    // directly would destroy the text being read.
    std::string cleaned;
    cleaned.reserve(in.size());
    for (char ch : in) {
        if (!is_tab_or_newline(ch)) cleaned.push_back(ch);
    }
    storage = std::move(cleaned);
    return storage;
}

// Appends in[p] to `out`, percent-encoded if `set` holds it, followed by the bytes after it up
// to the next one that `set` holds or that is one of `stops`. Returns the position of the last
// byte appended, so that the state machine goes on with the byte after it.
std::ptrdiff_t append_run(std::string_view in, std::ptrdiff_t p, std::string& out,
                          const detail::EncodeSet& set, std::string_view stops) {
    // The first byte is taken whatever it is, so each call moves forward. Callers must have dealt
    // with their own delimiters before this point.
    append_encoded(out, static_cast<unsigned char>(in[static_cast<std::size_t>(p)]), set);
    std::size_t end = static_cast<std::size_t>(p) + 1;
    // A byte that needs encoding ends the run and becomes the first byte of the next call. With
    // the path set, "a b" takes two calls: the first appends "a" and returns 0, the second appends
    // "%20b" and returns 2.
    while (end < in.size() && !set.contains(static_cast<unsigned char>(in[end])) &&
           stops.find(in[end]) == std::string_view::npos) {
        ++end;
    }
    // Nothing in this stretch needs encoding, so it is copied in one go.
    out.append(in.data() + p + 1, end - static_cast<std::size_t>(p) - 1);
    return static_cast<std::ptrdiff_t>(end) - 1;
}

// The loop in parse_into adds one to p after each step. A state that wants its successor to see
// the same byte therefore takes one off p before it hands over.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

void serialize(Url::Data& url) {
    std::string& out = url.href;
    out.clear();
    // The spare 16 bytes cover the delimiters and the port, which need at most 13: ":", "//", ":",
    // "@", ":65535", "?" and "#".
    out.reserve(url.scheme.size() + url.username.size() + url.password.size() +
                (url.host ? url.host->size() : 0) + url.path.size() + (url.query ? url.query->size() : 0) +
                (url.fragment ? url.fragment->size() : 0) + 16);
    out.append(url.scheme);
    out.push_back(':');
    if (url.host) {
        out.append("//");
        if (!url.username.empty() || !url.password.empty()) {
            out.append(url.username);
            if (!url.password.empty()) {
                out.push_back(':');
                out.append(url.password);
            }
            out.push_back('@');
        }
        out.append(*url.host);
        if (url.port) {
            out.push_back(':');
            out.append(std::to_string(*url.port));
        }
    } else if (!url.opaque_path && url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
        // A path whose first segment is empty would read back as a host: "sc:/.//x", not "sc://x".
        out.append("/.");
    }
    out.append(url.path);
    if (url.query) {
        out.push_back('?');
        out.append(*url.query);
    }
    if (url.fragment) {
        out.push_back('#');
        out.append(*url.fragment);
    }
}

// The basic URL parser, without a state override (this library has no setters).
bool parse_into(std::string_view in, const Url::Data* base, Url::Data& url) {
    // Positions are signed because p drops to -1 when the first byte is handed on or the text is
    // read again from the start.
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    std::ptrdiff_t p = 0;
    State state = State::SchemeStart;
    std::string buffer;  // the scheme or the path segment being read
    // Where the userinfo, host or port being read starts; the text runs from there to p.
    std::ptrdiff_t mark = 0;
    // The byte at p is not included; when this is called it is the delimiter that ended the text.
    auto marked = [&]() {
        return in.substr(static_cast<std::size_t>(mark), static_cast<std::size_t>(p - mark));
    };
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    auto remaining_starts_with = [&](char ch) { return p + 1 < n && in[p + 1] == ch; };
    auto rest_from_pointer = [&]() {
        return p < n ? in.substr(static_cast<std::size_t>(p)) : std::string_view{};
    };
    // Scheme changes in the parser go through here, so that `special` cannot fall out of step with
    // the scheme.
    auto set_scheme = [&](std::string scheme) {
        url.scheme = std::move(scheme);
        url.special = is_special_scheme(url.scheme);
    };
    // Needs a base. The Relative states that call it are entered only after a check that base is
    // not null.
    auto copy_authority_from_base = [&]() {
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
    };

    // There is one round for the end of the input as well, with c equal to kEof, so that a state
    // can finish the component it is reading.
    for (;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    // The text does not begin with a letter, so it can only be relative to the
                    // base.
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    set_scheme(std::move(buffer));
                    // A moved-from string has an unspecified value, and the Path state relies on
                    // finding the buffer empty.
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.special && base != nullptr && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url.special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.path.clear();
                        // No slash follows the colon, as in "mailto:a", so the rest is an opaque
                        // path.
                        url.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // What looked like a scheme was not one, as in "a/b" where "/" comes before
                    // any ":". The collected letters are dropped and the same text is read as a
                    // relative reference.
                    buffer.clear();
                    state = State::NoScheme;
                    p = -1;  // start over from the first code point
                }
                break;

            case State::NoScheme:
                // Without a base, relative text fails. With the base "mailto:a", "#f" gives
                // "mailto:a#f", but "x" and empty input fail.
                if (base == nullptr || (base->opaque_path && c != '#')) return false;
                if (base->opaque_path && c == '#') {
                    set_scheme(base->scheme);
                    url.path = base->path;
                    url.opaque_path = true;
                    url.query = base->query;
                    // The Fragment state appends through the optional, so it must hold a string
                    // before that state is entered. The Query state needs the same of the query.
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                    // The authority starts after this second slash.
                    mark = p + 1;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                set_scheme(base->scheme);
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (url.special && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    // Everything but the fragment is taken from the base first, and the branches
                    // below then replace what the text overrides. Empty input thus gives the base
                    // without its fragment.
                    copy_authority_from_base();
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                // "//h2/x" takes just the scheme from the base, while "/x" also takes its
                // userinfo, host and port. The path is still empty here, so the base's path is not
                // carried over.
                if (url.special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                    mark = p + 1;
                } else {
                    copy_authority_from_base();
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                // Skips any number of slashes of either kind. The end of input also goes on to
                // Authority, and the Host state then fails on the empty host.
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    mark = p;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // Only the last "@" ends the userinfo; earlier ones are part of it.
                    if (at_sign_seen) (password_token_seen ? url.password : url.username).append("%40");
                    at_sign_seen = true;
                    // The text since the last mark joins the userinfo. For "u:p@q@h" the first "@"
                    // gives username "u" and password "p"; the second adds "%40" and "q", making
                    // the password "p%40q".
                    for (char ch : marked()) {
                        // The first ":" splits the name from the password and is not stored. Later
                        // ones are data and get encoded: "u:a:b@h" has the password "a%3Ab".
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username,
                                       static_cast<unsigned char>(ch), detail::kUserinfoSet);
                    }
                    mark = p + 1;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
                    if (at_sign_seen && p == mark) return false;
                    // Whether a ":" belonged to userinfo or starts a port is known only now that
                    // no further "@" can come. The mark stands after the last "@", or at the start
                    // of the authority if there was none.
                    p = mark - 1;  // read the same text again as the host
                    state = State::Host;
                }
                break;

            case State::Host:
                // Colons inside "[::1]" belong to the address; one after the "]" starts the port.
                if (c == ':' && !inside_brackets) {
                    if (p == mark) return false;
                    std::string host;
                    if (!detail::parse_host(marked(), !url.special, host)) return false;
                    url.host = std::move(host);
                    mark = p + 1;
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
                    // Special schemes need a host. For other schemes the empty text goes on to
                    // parse_host.
                    if (url.special && p == mark) return false;
                    std::string host;
                    if (!detail::parse_host(marked(), !url.special, host)) return false;
                    url.host = std::move(host);
                    state = State::PathStart;
                    --p;
                } else if (c == '[') {
                    inside_brackets = true;
                } else if (c == ']') {
                    inside_brackets = false;
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    // part of the port
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
                    if (p > mark) {
                        std::uint32_t port = 0;
                        for (char digit : marked()) {
                            port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                            // Checking after each digit keeps the value at 655359 or less, so a
                            // long run of digits cannot overflow. Leading zeros do no harm:
                            // "00080" is 80.
                            if (port > 65535) return false;
                        }
                        if (static_cast<int>(port) == scheme_info(url.scheme).default_port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return false;
                }
                break;

            case State::File:
                set_scheme("file");
                url.host.emplace();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(rest_from_pointer())) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                    mark = p + 1;
                } else {
                    if (base != nullptr && base->scheme == "file") {
                        url.host = base->host;
                        const std::string_view base_first = first_segment(base->path);
                        if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->path.empty() &&
                            is_normalized_windows_drive_letter(base_first)) {
                            url.path.push_back('/');
                            url.path.append(base_first);
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    // Taken before p is moved back, since marked() ends at p and would otherwise
                    // lose the last byte.
                    const std::string_view text = marked();
                    --p;
                    if (is_windows_drive_letter(text)) {
                        // Not a host but the first path segment.
                        buffer.assign(text);
                        state = State::Path;
                    } else if (text.empty()) {
                        url.host.emplace();
                        state = State::PathStart;
                    } else {
                        std::string host;
                        if (!detail::parse_host(text, !url.special, host)) return false;
                        if (host == "localhost") host.clear();
                        url.host = std::move(host);
                        state = State::PathStart;
                    }
                }
                break;

            case State::PathStart:
                if (url.special) {
                    state = State::Path;
                    // A leading slash is consumed here because Path writes a "/" before each
                    // segment itself.
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (url.special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (url.special && c == '\\');
                    if (is_double_dot_segment(buffer)) {
                        shorten_path(url);
                        // A dot segment at the end leaves a trailing slash: "/a/b/.." gives "/a/".
                        // When a slash follows, the next segment brings its own, so "/a/b/../c"
                        // gives "/a/c".
                        if (!slash) url.path.push_back('/');
                    } else if (is_single_dot_segment(buffer)) {
                        if (!slash) url.path.push_back('/');
                    } else {
                        // Just the first segment of a file path can be a drive, so "/C|/x" becomes
                        // "/C:/x" but "/a/C|" is kept.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        // An empty segment adds just the "/", which is how "/a/" keeps its final
                        // slash.
                        url.path.push_back('/');
                        url.path.append(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // "?" and "#" need no mention among the stops because the path set holds them
                    // and so ends the run there. The slashes are not in the set.
                    p = append_run(in, p, buffer, detail::kPathSet, url.special ? "/\\" : "/");
                }
                break;

            case State::OpaquePath:
                if (c == '?' || c == '#') {
                    // Spaces that end an opaque path are dropped, as they are at the end of the
                    // input, so that the serialisation parses back to the same path.
                    while (!url.path.empty() && url.path.back() == ' ') url.path.pop_back();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else if (c != kEof) {
                    // This set leaves spaces unencoded, and it holds neither "?" nor "#", so both
                    // must be given as stops.
                    p = append_run(in, p, url.path, detail::kC0ControlSet, "?#");
                }
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    p = append_run(in, p, *url.query,
                                   url.special ? detail::kSpecialQuerySet : detail::kQuerySet, "#");
                }
                break;

            case State::Fragment:
                // Nothing but the end of the input ends a fragment, so a second "#" is plain text:
                // "#a#b" gives "a#b".
                if (c != kEof) p = append_run(in, p, *url.fragment, detail::kFragmentSet, "");
                break;
        }
        // Tested after the state has run: if it stepped back from the end, p is below n and the
        // next state still gets its round with kEof.
        if (p >= n) break;
    }
    return true;
}

Result<Url> parse_with(std::string_view input, const Url::Data* base) {
    // Must outlive parse_into, which may read from it through `in`. The record copies what it
    // keeps, so nothing refers to it afterwards.
    std::string storage;
    const std::string_view in = prepare_input(input, storage);
    auto data = std::make_shared<Url::Data>();
    // On failure the half-filled record is dropped with `data` and the caller sees none of it.
    if (!parse_into(in, base, *data)) return make_err("invalid URL");
    serialize(*data);
    return Url(std::move(data));
}

}  // namespace

Url::Url(std::shared_ptr<const Data> data) : d_(std::move(data)) {}

// This and the other accessors that return references point into the shared record, so a reference
// is good while some Url still holds that record.
const std::string& Url::href() const {
    return d_->href;
}
const std::string& Url::scheme() const {
    return d_->scheme;
}
const std::string& Url::username() const {
    return d_->username;
}
const std::string& Url::password() const {
    return d_->password;
}
const std::optional<std::string>& Url::host() const {
    return d_->host;
}
std::optional<std::uint16_t> Url::port() const {
    return d_->port;
}
std::string Url::path() const {
    return d_->path;
}
const std::optional<std::string>& Url::query() const {
    return d_->query;
}
const std::optional<std::string>& Url::fragment() const {
    return d_->fragment;
}

std::string Url::origin() const {
    const std::string& s = d_->scheme;
    if (s == "blob") {
        // The origin of the URL the path names, when that is http or https; file URLs have
        // opaque origins anyway.
        auto inner = parse(d_->path);
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    if (!d_->special || s == "file") return "null";
    std::string out = s;
    out.append("://");
    // Safe to dereference: the parser gives each special URL a host or fails, and other schemes
    // returned above.
    out.append(*d_->host);
    // A default port was dropped in parsing, so it does not show up here either.
    if (d_->port) {
        out.push_back(':');
        out.append(std::to_string(*d_->port));
    }
    return out;
}

std::string Url::protocol() const {
    return d_->scheme + ":";
}
// A missing host and an empty one both give ""; host() tells them apart.
std::string Url::hostname() const {
    return d_->host.value_or("");
}

std::string Url::host_port() const {
    std::string out = hostname();
    if (d_->host && d_->port) {
        out.push_back(':');
        out.append(std::to_string(*d_->port));
    }
    return out;
}

std::string Url::port_text() const {
    return d_->port ? std::to_string(*d_->port) : std::string();
}
std::string Url::pathname() const {
    return d_->path;
}

// An empty query gives "", just like none, although href still shows the "?". hash() treats the
// fragment the same way.
std::string Url::search() const {
    if (!d_->query || d_->query->empty()) return {};
    return "?" + *d_->query;
}

std::string Url::hash() const {
    if (!d_->fragment || d_->fragment->empty()) return {};
    return "#" + *d_->fragment;
}

// With no base, text that has no scheme of its own fails.
Result<Url> parse(std::string_view input) {
    return parse_with(input, nullptr);
}
// The base's record is borrowed for the call alone. Its parts are copied into the new record, so
// the result does not depend on how long `base` lives.
Result<Url> parse(std::string_view input, const Url& base) {
    return parse_with(input, base.d_.get());
}

}  // namespace kelmi::url
