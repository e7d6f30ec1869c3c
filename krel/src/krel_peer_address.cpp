#include "krel_peer_address.h"

#include <cstring>
#include <utility>

#include "detail/krel_text_codec_support.h"
#include "krel_url.h"
#include "krel_utf.h"

namespace krel {
namespace {

using text_ref = array_const_ref<char>;

bool is_dial_char(char c) noexcept {
    return c != '\0' && std::strchr("0123456789*#,+;", c) != nullptr;
}
bool is_number_separator(char c) noexcept {
    return c != '\0' && std::strchr("-()/.", c) != nullptr;
}
bool is_scheme_char(char c) noexcept {
    return hidden::is_c_alnum(c) || c == '+' || c == '-' || c == '.';
}

bool starts_with(text_ref t, const char* prefix) noexcept {
    const auto n = static_cast<std::int32_t>(std::strlen(prefix));
    return t.size() >= n && std::memcmp(t.data(), prefix, static_cast<std::size_t>(n)) == 0;
}

void trim_c_space(string& s) {
    std::int32_t end = s.size();
    while (end > 0 && hidden::is_c_space(s[end - 1]))
        --end;
    s.resize(end);
    std::int32_t begin = 0;
    while (begin < end && hidden::is_c_space(s[begin]))
        ++begin;
    if (begin > 0)
        s.erase(0, begin);
}

// The length of the scheme, or -1 when the text has none.
std::int32_t scheme_length(text_ref t) noexcept {
    std::int32_t n = 0;
    while (n < t.size() && is_scheme_char(t[n]))
        ++n;
    return n < t.size() && t[n] == ':' ? n : -1;
}

std::int32_t find_at(text_ref t) noexcept {
    const void* hit = std::memchr(t.data(), '@', static_cast<std::size_t>(t.size()));
    return hit ? static_cast<std::int32_t>(static_cast<const char*>(hit) - t.data()) : -1;
}

} // namespace

bool generic_peer_address::is_phone_number(array_const_ref<char> text) noexcept {
    bool has_digit = false;
    text_ref rest = text;
    while (!rest.empty()) {
        char32_t cp = 0;
        const std::int32_t length = utf::decode_utf8(cp, rest);
        // A failed decode consumes nothing; it fails the test rather than stalling on the byte.
        if (length <= 0)
            return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        if (!unicode::is_white_space(cp)) {
            if (cp > 0x7F)
                return false;
            const auto c = static_cast<char>(cp);
            if (!is_dial_char(c) && !is_number_separator(c))
                return false;
            has_digit = has_digit || hidden::is_c_digit(c);
        }
        rest = rest.sub(length);
    }
    return has_digit;
}

generic_peer_address generic_peer_address::parse(string source) {
    generic_peer_address address;
    trim_c_space(source);
    utf::sanitize_utf8(source);
    // A dropped byte or mark may have stood at an end, so that white space is outermost only now:
    // trimmed again, the text of a parsed address parses to itself.
    trim_c_space(source);
    if (source.size() == 0)
        return address;
    const text_ref t = source;
    if (starts_with(t, "sip:") || starts_with(t, "tel:") || starts_with(t, "sips:")) {
        address.kind = uri;
        address.text = std::move(source);
    } else if (is_phone_number(t)) {
        address.kind = phone_number;
        address.text = normalize_dial_string(t);
    } else {
        address.kind = uri;
        address.text = std::move(source);
    }
    return address;
}

optional<array_const_ref<char>> generic_peer_address::scheme() const noexcept {
    if (kind != uri)
        return optional<array_const_ref<char>>();
    const std::int32_t n = scheme_length(text);
    if (n < 0)
        return optional<array_const_ref<char>>();
    return optional<array_const_ref<char>>(text.view().sub(0, n));
}

array_const_ref<char> generic_peer_address::user_part() const noexcept {
    if (kind != uri)
        return text;
    text_ref rest = text;
    const std::int32_t n = scheme_length(rest);
    if (n >= 0)
        rest = rest.sub(n + 1);
    const std::int32_t at = find_at(rest);
    return at < 0 ? rest : rest.sub(0, at);
}

optional<array_const_ref<char>> generic_peer_address::host_part() const noexcept {
    if (kind != uri)
        return optional<array_const_ref<char>>();
    const std::int32_t at = find_at(text);
    if (at < 0)
        return optional<array_const_ref<char>>();
    return optional<array_const_ref<char>>(text.view().sub(at + 1));
}

string& generic_peer_address::to_uri(string& out, array_const_ref<char> default_scheme,
                                     const string& default_domain) const {
    // The defaults may view out; copy them before out grows.
    const string scheme_copy(default_scheme);
    const string domain_copy(default_domain);
    const optional<text_ref> own = scheme();
    const text_ref chosen = own.has_value() ? *own : scheme_copy.view();
    if (!chosen.empty()) {
        out.append(chosen);
        out.push_back(':');
    }
    const optional<text_ref> host = host_part();
    if (kind == uri && host.has_value() && !host->empty()) {
        out.append(own.has_value() ? text.view().sub(own->size() + 1) : text.view());
    } else {
        out.append(user_part());
        out.push_back('@');
        out.append(domain_copy);
    }
    return out;
}

bool generic_peer_address::matches(const generic_peer_address& other) const noexcept {
    if (kind == other.kind && text == other.text.view())
        return true;
    if (kind == uri && other.kind == uri) {
        const optional<text_ref> mine = host_part(), theirs = other.host_part();
        if (mine.has_value() && !mine->empty() && theirs.has_value() && !theirs->empty())
            return false;
    }
    return user_part() == other.user_part();
}

string& generic_peer_address::format(string& out, const generic_peer_address& address,
                                     array_const_ref<char>) {
    return url::append_decoded(out, address.text);
}

string normalize_dial_string(array_const_ref<char> text) {
    string out;
    out.reserve(text.size());
    for (char c : text)
        if (is_dial_char(c))
            out.push_back(c);
    return out;
}

} // namespace krel
