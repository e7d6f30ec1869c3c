#include "krel_url.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "detail/krel_text_codec_support.h"

namespace krel {
namespace {

using text = array_const_ref<char>;

constexpr char default_allowed[] = "-_.!~*'():@";
constexpr char masked_value[] = "********";

// Positions are 32-bit like every view; -1 means not found.
std::int32_t find_first(text t, char c, std::int32_t from = 0) noexcept {
    if (from >= t.size())
        return -1;
    const void* hit = std::memchr(t.data() + from, c, static_cast<std::size_t>(t.size() - from));
    return hit ? static_cast<std::int32_t>(static_cast<const char*>(hit) - t.data()) : -1;
}

std::int32_t find_last(text t, char c) noexcept {
    for (std::int32_t i = t.size() - 1; i >= 0; --i)
        if (t[i] == c)
            return i;
    return -1;
}

text slice(text t, std::int32_t from, std::int32_t to) noexcept {
    return text(t.data() + from, to - from);
}
text slice(text t, std::int32_t from) noexcept {
    return text(t.data() + from, t.size() - from);
}

bool is_scheme_char(char c) noexcept {
    return hidden::is_c_alnum(c) || c == '+' || c == '-' || c == '.';
}

text trim(text t) noexcept {
    std::int32_t b = 0, e = t.size();
    while (b < e && hidden::is_c_space(t[b]))
        ++b;
    while (e > b && hidden::is_c_space(t[e - 1]))
        --e;
    return slice(t, b, e);
}

bool contains_nocase(text haystack, const char* needle) noexcept {
    const auto n = static_cast<std::int32_t>(std::strlen(needle));
    for (std::int32_t i = 0; i + n <= haystack.size(); ++i) {
        std::int32_t k = 0;
        while (k < n && hidden::to_c_lower(haystack[i + k]) == needle[k])
            ++k;
        if (k == n)
            return true;
    }
    return false;
}

bool is_secret_key(text key) noexcept {
    for (const char* needle : {"password", "passwd", "paswd", "pswrd", "pword", "pwd", "token"})
        if (contains_nocase(key, needle))
            return true;
    return false;
}

// The position of the double quote that closes a quoted stretch opened before `from`, or -1.
std::int32_t closing_quote(text q, std::int32_t from) noexcept {
    for (std::int32_t i = from; i < q.size(); ++i)
        if (q[i] == '"' && q[i - 1] != '\\')
            return i;
    return -1;
}

// A value that still holds "&"-separated pieces (only a quoted stretch keeps them together) is
// secret when one of its pieces has a secret key: quoting must not carry a token past the masking.
bool holds_secret_piece(text value) noexcept {
    std::int32_t start = 0;
    while (start <= value.size()) {
        std::int32_t end = find_first(value, '&', start);
        if (end < 0)
            end = value.size();
        const text piece = slice(value, start, end);
        const std::int32_t eq = find_first(piece, '=');
        if (eq >= 0 && is_secret_key(slice(piece, 0, eq)))
            return true;
        start = end + 1;
    }
    return false;
}

// Calls pair(key, value) for each pair of a query text split at "&" outside double quotes, keys and
// values trimmed; stops and returns false at the first pair with an empty key. A double quote opens
// a stretch only when a closing one follows: an unclosed quote would otherwise swallow every later
// pair, secret keys included, into one value.
template <class Pair> bool for_each_log_pair(text q, Pair&& pair) {
    const auto one = [&](text piece) {
        const std::int32_t eq = find_first(piece, '=');
        const text key = trim(eq < 0 ? piece : slice(piece, 0, eq));
        const text value = eq < 0 ? text() : trim(slice(piece, eq + 1));
        if (key.empty())
            return false;
        pair(key, value);
        return true;
    };
    std::int32_t start = 0;
    // Once no closing quote is left, no later quote can open a stretch.
    bool closers_left = true;
    for (std::int32_t i = 0; i < q.size(); ++i) {
        const char c = q[i];
        if (c == '"' && closers_left) {
            const std::int32_t close = closing_quote(q, i + 1);
            if (close < 0)
                closers_left = false;
            else
                i = close;
        } else if (c == '&') {
            if (!one(slice(q, start, i)))
                return false;
            start = i + 1;
        }
    }
    // A trailing "&" ends the text without an empty pair.
    return start == q.size() || one(slice(q, start));
}

// The 256 bytes as a bit set, for the allowed bytes of an encoding.
struct byte_set {
    std::uint64_t bits[4] = {};
    explicit byte_set(text members) noexcept {
        for (char c : members) {
            const auto u = static_cast<unsigned char>(c);
            bits[u >> 6] |= std::uint64_t{1} << (u & 63);
        }
    }
    bool contains(unsigned char u) const noexcept { return (bits[u >> 6] >> (u & 63)) & 1; }
};

bool starts_with_two_slashes(text path) noexcept {
    return path.size() >= 2 && path[0] == '/' && path[1] == '/';
}

// The plain form, or with log set the log form: password masked, query and fragment written by
// append_log_query.
void print(string& out, const url::const_ref& u, bool log) {
    if (!u.scheme.empty()) {
        out.append(u.scheme);
        out.push_back(':');
    }
    if (u.has_authority || !u.host.empty() || starts_with_two_slashes(u.path)) {
        out.append(text("//", 2));
        if (!u.user.empty()) {
            out.append(u.user);
            if (!u.password.empty()) {
                out.push_back(':');
                out.append(log ? text(masked_value, 8) : u.password);
            }
            out.push_back('@');
        }
        out.append(u.host);
        if (!u.port.empty()) {
            out.push_back(':');
            out.append(u.port);
        }
    }
    out.append(u.path);
    if (!u.query_text.empty()) {
        out.push_back('?');
        if (log)
            url::append_log_query(out, u.query_text);
        else
            out.append(u.query_text);
    }
    if (!u.fragment.empty()) {
        out.push_back('#');
        // OAuth 2.0 implicit grants return access_token in the fragment (RFC 6749, section 4.2.2),
        // so the log form masks it like a query.
        if (log)
            url::append_log_query(out, u.fragment);
        else
            out.append(u.fragment);
    }
}

// A copy of the input when it lies in out, whose block the appending may move.
string copy_if_inside(const string& out, text input) {
    return hidden::points_into(input.data(), out.data(), out.size()) ? string(input) : string();
}

// print, through a scratch string when a part views out itself (appending may move out's block).
void print_into(string& out, const url::const_ref& u, bool log) {
    for (text part : {u.scheme, u.user, u.password, u.host, u.port, u.path, u.query_text, u.fragment}) {
        if (!part.empty() && hidden::points_into(part.data(), out.data(), out.size())) {
            string scratch;
            print(scratch, u, log);
            out.append(scratch);
            return;
        }
    }
    print(out, u, log);
}

} // namespace

url_encoding::url_encoding() noexcept : allowed(default_allowed, sizeof default_allowed - 1) {}

url::const_ref::const_ref(const url& u) noexcept
    : scheme(u.scheme), user(u.user), password(u.password), host(u.host), port(u.port), path(u.path),
      query_text(u.query_text), fragment(u.fragment), has_authority(u.has_authority) {}

url::const_ref url::split(array_const_ref<char> whole) noexcept {
    const_ref parts;
    text rest = whole;

    const std::int32_t hash = find_first(rest, '#');
    if (hash >= 0) {
        parts.fragment = slice(rest, hash + 1);
        rest = slice(rest, 0, hash);
    }

    const std::int32_t colon = find_first(rest, ':');
    if (colon > 0) {
        bool is_scheme = true;
        for (std::int32_t i = 0; i < colon && is_scheme; ++i)
            is_scheme = is_scheme_char(rest[i]);
        if (is_scheme) {
            parts.scheme = slice(rest, 0, colon);
            rest = slice(rest, colon + 1);
        }
    }

    text authority;
    bool has_authority = false;
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        std::int32_t end = 2;
        while (end < rest.size() && rest[end] != '/' && rest[end] != '?')
            ++end;
        authority = slice(rest, 2, end);
        has_authority = true;
        rest = slice(rest, end);
    }

    const std::int32_t question = find_first(rest, '?');
    if (question >= 0) {
        parts.query_text = slice(rest, question + 1);
        rest = slice(rest, 0, question);
    }
    parts.path = rest;

    parts.has_authority = has_authority;
    if (has_authority) {
        text host_port = authority;
        const std::int32_t at = find_last(authority, '@');
        if (at >= 0) {
            const text user_info = slice(authority, 0, at);
            host_port = slice(authority, at + 1);
            const std::int32_t user_colon = find_first(user_info, ':');
            if (user_colon >= 0) {
                parts.user = slice(user_info, 0, user_colon);
                parts.password = slice(user_info, user_colon + 1);
            } else {
                parts.user = user_info;
            }
        }
        const std::int32_t port_colon = find_last(host_port, ':');
        bool has_port = false;
        if (host_port.size() > 0 && host_port[0] == '[') {
            // A bracketed host keeps every ":" inside its brackets: "[a:b]" is a host without a port,
            // never the host "[a" with the port "b]".
            has_port = port_colon > 0 && host_port[port_colon - 1] == ']';
        } else if (port_colon >= 0 && find_first(host_port, ':') == port_colon) {
            has_port = true;
        }
        if (has_port) {
            parts.host = slice(host_port, 0, port_colon);
            parts.port = slice(host_port, port_colon + 1);
        } else {
            parts.host = host_port;
        }
    }
    return parts;
}

bool url::parse(array_const_ref<char> text_to_split) {
    const const_ref parts = split(text_to_split);
    // A port is decimal digits (RFC 3986 §3.2.3), and a bracketed host ends at its "]": a text that
    // breaks either names no reachable address, so it is refused and the URL left as it was.
    for (std::int32_t i = 0; i < parts.port.size(); ++i)
        if (parts.port[i] < '0' || parts.port[i] > '9')
            return false;
    if (parts.host.size() > 0 && parts.host[0] == '[') {
        const std::int32_t close = find_first(parts.host, ']');
        if (close != parts.host.size() - 1)
            return false;
    }
    // The text may be one of this URL's own strings; assign copies every part before replacing any.
    assign(parts);
    return true;
}

void url::assign(const const_ref& parts) {
    // The views may point into this URL's strings; assign into fresh strings before replacing any.
    string parts_copy[8] = {string(parts.scheme),     string(parts.user),    string(parts.password),
                            string(parts.host),       string(parts.port),    string(parts.path),
                            string(parts.query_text), string(parts.fragment)};
    string* targets[8] = {&scheme, &user, &password, &host, &port, &path, &query_text, &fragment};
    for (int i = 0; i < 8; ++i)
        *targets[i] = std::move(parts_copy[i]);
    has_authority = parts.has_authority;
}

string& url::to_string(string& out, const const_ref& u) {
    print_into(out, u, false);
    return out;
}

string& url::to_log_string(string& out, const const_ref& u) {
    print_into(out, u, true);
    return out;
}

string& url::format(string& out, const const_ref& u, array_const_ref<char> modifier) {
    const bool log = modifier.size() >= 3 && hidden::to_c_lower(modifier[0]) == 'l' &&
                     hidden::to_c_lower(modifier[1]) == 'o' && hidden::to_c_lower(modifier[2]) == 'g';
    return log ? to_log_string(out, u) : to_string(out, u);
}

string& url::append_log_query(string& out, array_const_ref<char> query_text) {
    // The whole split is checked before anything is written: one empty key writes nothing.
    if (!for_each_log_pair(query_text, [](text, text) {}))
        return out;
    const string copy = copy_if_inside(out, query_text);
    if (copy.size() != 0)
        query_text = copy;
    bool first = true;
    for_each_log_pair(query_text, [&](text key, text value) {
        if (!first)
            out.push_back('&');
        first = false;
        out.append(key);
        if (!value.empty()) {
            out.push_back('=');
            const bool secret = is_secret_key(key) || holds_secret_piece(value);
            out.append(secret ? text(masked_value, 8) : value);
        }
    });
    return out;
}

void url::resolve(const const_ref& base_parts) {
    if (!scheme.empty())
        return;
    // The base may view this URL's own strings, which change below: work from a copy.
    url base;
    base.assign(base_parts);
    scheme = base.scheme;
    if (has_authority || !host.empty())
        return;
    user = base.user;
    password = base.password;
    host = base.host;
    port = base.port;
    has_authority = base.has_authority;
    if (path.empty()) {
        path = base.path;
        if (query_text.empty())
            query_text = base.query_text;
        return;
    }
    if (path[0] == '/')
        return;
    if ((base.has_authority || !base.host.empty()) && base.path.empty()) {
        string joined("/");
        joined.append(path);
        path = std::move(joined);
        return;
    }
    const std::int32_t slash = find_last(base.path, '/');
    if (slash >= 0) {
        string joined(slice(base.path, 0, slash + 1));
        joined.append(path);
        path = std::move(joined);
    }
}

bool url::resolve_string(string& reference, array_const_ref<char> base) {
    url resolved;
    resolved.assign(split(reference)); // every text splits into some URL
    // The base text may be the reference string itself: resolve before it is cleared.
    resolved.resolve(split(base));
    reference.resize(0);
    to_string(reference, resolved);
    return true;
}

string& url::append_encoded(string& out, array_const_ref<char> input, const url_encoding& encoding) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const byte_set allowed(encoding.allowed);
    const string copy = copy_if_inside(out, input);
    const char* in = copy.size() ? copy.data() : input.data();
    const std::int32_t n = input.size();
    out.reserve(static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{out.size()} + n, string::capacity_limit())));
    for (std::int32_t i = 0; i < n; ++i) {
        const char c = in[i];
        const auto u = static_cast<unsigned char>(c);
        if (hidden::is_c_alnum(c)) {
            out.push_back(c);
        } else if (c == ' ' && encoding.space_as_plus) {
            out.push_back('+');
        } else if (allowed.contains(u)) {
            out.push_back(c);
        } else {
            const char escape[3] = {'%', digits[u >> 4], digits[u & 15]};
            out.append(text(escape, 3));
        }
    }
    return out;
}

string& url::append_decoded(string& out, array_const_ref<char> input, const url_encoding& encoding) {
    const string copy = copy_if_inside(out, input);
    const char* in = copy.size() ? copy.data() : input.data();
    const std::int32_t n = input.size();
    // Decoding never lengthens: one reservation of the input's length serves the whole loop.
    out.reserve(static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{out.size()} + n, string::capacity_limit())));
    std::int32_t i = 0;
    while (i < n) {
        const char c = in[i];
        if (c == '%') {
            const int high = i + 1 < n ? hidden::hex_digit_value(in[i + 1]) : -1;
            const int low = high >= 0 && i + 2 < n ? hidden::hex_digit_value(in[i + 2]) : -1;
            if (low >= 0) {
                out.push_back(static_cast<char>((high << 4) | low));
                i += 3;
                continue;
            }
            // A broken escape is copied as far as it went; the character that broke it is read anew.
            out.push_back('%');
            ++i;
            if (high >= 0) {
                out.push_back(in[i]);
                ++i;
            }
            continue;
        }
        out.push_back(c == '+' && encoding.space_as_plus ? ' ' : c);
        ++i;
    }
    return out;
}

// The query map.

const array<string>* url::query::find(array_const_ref<char> key) const noexcept {
    return _entries.find(key);
}

array<string>* url::query::find(array_const_ref<char> key) noexcept {
    return _entries.find(key);
}

array<string>& url::query::values(array_const_ref<char> key) {
    return _entries[key];
}

void url::query::add(array_const_ref<char> key, array_const_ref<char> value) {
    // Copy first: the value may view a string of this map, which the insertion may move.
    string copy(value);
    values(key).push_back(std::move(copy));
}

array_const_ref<char> url::query::value(array_const_ref<char> key) const noexcept {
    const array<string>* found = find(key);
    return found && found->size() > 0 ? (*found)[0].view() : array_const_ref<char>();
}

optional<string> url::query::get(array_const_ref<char> key) const {
    const array<string>* found = find(key);
    if (!found || found->size() == 0)
        return optional<string>();
    return optional<string>(string((*found)[0]));
}

bool url::query::contains(array_const_ref<char> key) const noexcept {
    return find(key) != nullptr;
}

bool url::query::parse(array_const_ref<char> text_to_parse) {
    query parsed;
    const url_encoding decoding;
    const std::int32_t n = text_to_parse.size();
    std::int32_t pos = 0;
    while (pos < n) {
        std::int32_t end = find_first(text_to_parse, '&', pos);
        if (end < 0)
            end = n;
        const text segment = slice(text_to_parse, pos, end);
        if (segment.empty() || segment[0] == '=')
            return false;
        const std::int32_t eq = find_first(segment, '=');
        string key;
        url::append_decoded(key, eq < 0 ? segment : slice(segment, 0, eq), decoding);
        array<string>& key_values = parsed.values(key);
        if (eq >= 0) {
            string value;
            url::append_decoded(value, slice(segment, eq + 1), decoding);
            key_values.push_back(std::move(value));
        }
        pos = end + 1;
    }
    *this = std::move(parsed);
    return true;
}

string& url::query::append_to(string& out) const {
    const url_encoding strict(text(), false);
    const auto separator = [&] {
        if (out.size() != 0)
            out.push_back('&');
    };
    for (const auto& [key, key_values] : _entries) {
        if (key_values.size() == 0) {
            separator();
            url::append_encoded(out, key, strict);
            continue;
        }
        for (const string& v : key_values) {
            separator();
            url::append_encoded(out, key, strict);
            out.push_back('=');
            url::append_encoded(out, v, strict);
        }
    }
    return out;
}

} // namespace krel
