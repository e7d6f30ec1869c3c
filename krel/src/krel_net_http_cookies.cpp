/*
 * Keeps the cookies servers set and picks those a request should carry. The store has three
 * levels, domain key, path and name; a key with a leading dot covers a domain and its subdomains,
 * one without covers a single host. Set-Cookie text goes through cookie::parse into add, which
 * settles domain and path and then stores, replaces or deletes. merge also feeds add, while load
 * swaps in a whole store read from the bytes save wrote. Reading goes through matching_cookies,
 * from which cookie_header builds its text. Changes to the store end in changed, which posts the
 * message set by set_change_message.
 */
#include "krel_net_http_cookies.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "krel_integer_text.h"
#include "krel_time.h"
#include "krel_time_format.h"

#include <dlfcn.h>
#include <libpsl.h>

namespace krel::network::http {

namespace {

// The cast matters: passing a negative char to the ctype functions is undefined behaviour.
bool is_space(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_alpha(char c) noexcept { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// -1, 0 or 1, field by field.
int compare_parts(const time::parts& a, const time::parts& b) noexcept {
    // The fields run from most to least significant, so the first difference decides: 2024-12-31
    // against 2025-01-01 gives -1 on the year alone.
    const std::int32_t x[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond};
    const std::int32_t y[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond};
    for (int i = 0; i < 7; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// A cookie without an expiry never expires here. The comparison is strict, so an expiry equal to
// now in all seven fields still counts as alive.
bool expired_before(const cookies::cookie& c, const time::parts& now) noexcept {
    return c.expiry.has_value() && compare_parts(*c.expiry, now) < 0;
}

// "Sunday, 06-Nov-94 08:49:37 GMT" and the four-digit-year variant that cookies commonly carry.
bool parse_rfc850(array_const_ref<char> text, time::parts& out) {
    // The lambdas below share this cursor and move it forward even when they fail, so a failed
    // step has to end the whole parse.
    std::int32_t i = 0;
    const std::int32_t n = text.size();
    auto skip_spaces = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    // Reads at most max_digits digits and fails when another digit follows, so "123" read as a
    // two-digit day is refused instead of leaving a stray "3".
    auto number = [&](int min_digits, int max_digits, int& value) {
        const std::int32_t begin = i;
        value = 0;
        while (i < n && is_digit(text[i]) && i - begin < max_digits)
            value = value * 10 + (text[i++] - '0');
        return i - begin >= min_digits && !(i < n && is_digit(text[i]));
    };
    skip_spaces();
    // The weekday is optional and any run of letters passes for it; it is not checked against the
    // date.
    if (i < n && is_alpha(text[i])) {
        while (i < n && is_alpha(text[i]))
            ++i;
        if (i < n && text[i] == ',')
            ++i;
        skip_spaces();
    }
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The bounds test comes before text[i++], which both checks the dash and steps over it.
    if (!number(1, 2, day) || i >= n || text[i++] != '-')
        return false;
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    // One length test covers the three letters of the month and the dash after them.
    if (i + 4 > n || text[i + 3] != '-')
        return false;
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (equals_nocase(text.sub(i, 3), months[m]))
            month = m + 1;
    if (month == 0)
        return false;
    i += 4;
    const std::int32_t year_begin = i;
    // The range 2 to 4 would let a three-digit year through, so that length is refused separately.
    if (!number(2, 4, year) || i - year_begin == 3)
        return false;
    // Two digits are read as 1970 to 2069: 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970.
    // Four-digit years are left as read.
    if (i - year_begin == 2)
        year += year < 70 ? 2000 : 1900; // RFC 6265 section 5.1.1
    skip_spaces();
    if (!number(1, 2, hour) || i >= n || text[i++] != ':' || !number(1, 2, minute) || i >= n || text[i++] != ':' ||
        !number(1, 2, second))
        return false;
    skip_spaces();
    const std::int32_t zone_begin = i;
    while (i < n && is_alpha(text[i]))
        ++i;
    const array_const_ref<char> zone = text.sub(zone_begin, i - zone_begin);
    // A zone name is required and must mean UTC; an empty zone or a numeric offset fails here.
    if (!equals_nocase(zone, "GMT") && !equals_nocase(zone, "UTC") && !equals_nocase(zone, "UT"))
        return false;
    skip_spaces();
    if (i != n)
        return false;
    time::parts p;
    p.year = static_cast<std::int16_t>(year);
    p.month = static_cast<std::int16_t>(month);
    p.day = static_cast<std::int16_t>(day);
    p.hour = static_cast<std::uint16_t>(hour);
    p.minute = static_cast<std::uint16_t>(minute);
    p.second = static_cast<std::uint16_t>(second);
    // The digit counts alone would let a day of 45 through, so ranges are checked here. The
    // caller's value is written only after this test.
    if (!time::is_valid_date(p) || !time::is_valid_time(p))
        return false;
    out = p;
    return true;
}

// False makes cookie::parse reject the whole cookie, which happens only for a Max-Age that does
// not read. Names compare without case, and unknown attributes are ignored. When an attribute is
// repeated, the later one overwrites the earlier.
bool apply_attribute(cookies::cookie& c, const string& name, const string& value) {
    if (equals_nocase(name, "expires")) {
        // RFC 6265 section 5.2.1: a date that does not read drops the attribute, not the cookie.
        time::parts when;
        if (parse_cookie_date(value, when))
            c.expiry = when;
    } else if (equals_nocase(name, "max-age")) {
        // The number must take up the whole value and begin with a digit or a sign, so "60s"
        // fails. Max-Age=60 becomes an absolute expiry 60 seconds from the current clock.
        std::int64_t seconds = 0;
        array_const_ref<char> rest;
        if (value.empty() || !parse_decimal_integer(seconds, INT32_MIN, INT32_MAX, value, &rest) || !rest.empty() ||
            !(is_digit(value[0]) || value[0] == '+' || value[0] == '-'))
            return false;
        // RFC 6265 section 5.2.2: zero or less means the earliest time, so the cookie is gone at once
        // and not only once the current second has passed.
        c.expiry = time::calendar_from_seconds64(
            time::unix_timestamp64{seconds <= 0 ? 0 : time::now_seconds64().value + seconds});
    } else if (equals_nocase(name, "path")) {
        c.path = value;
    } else if (equals_nocase(name, "domain")) {
        c.domain = value;
    } else if (equals_nocase(name, "secure")) {
        c.secure = true;
    } else if (equals_nocase(name, "httponly")) {
        c.httponly = true;
    } else if (equals_nocase(name, "samesite")) {
        c.samesite = value;
    } else if (equals_nocase(name, "partitioned")) {
        c.partitioned = true;
    }
    return true;
}

void put_u64(array<unsigned char>& out, std::uint64_t v) { append_uint64_le(out, v); }

// A text is stored as its length in eight bytes followed by its bytes without a terminator, so
// "abc" takes 11 bytes. get_text reads the same layout.
void put_text(array<unsigned char>& out, const string& text) {
    put_u64(out, static_cast<std::uint64_t>(text.size()));
    out.append(array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The caller must have made sure that eight bytes are there. Going from the last byte down undoes
// the little-endian order: 02 01 followed by six zeros gives 258.
std::uint64_t get_u64_unchecked(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k)
        v = (v << 8) | p[k];
    return v;
}

// The get_ readers consume input by moving the caller's view forward, so consecutive calls read
// consecutive fields. A short input gives false and leaves this view as it was.
bool get_u64(array_const_ref<unsigned char>& in, std::uint64_t& v) noexcept {
    if (in.size() < 8)
        return false;
    v = get_u64_unchecked(in.data());
    in = in.sub(8);
    return true;
}

bool get_text(array_const_ref<unsigned char>& in, string& out) {
    std::uint64_t n = 0;
    // The length is compared in 64 bits before it is narrowed. As it cannot exceed in.size(), the
    // casts to 32 bits below lose nothing.
    if (!get_u64(in, n) || n > static_cast<std::uint64_t>(in.size()))
        return false;
    out = array_const_ref<char>(reinterpret_cast<const char*>(in.data()), static_cast<std::int32_t>(n));
    in = in.sub(static_cast<std::int32_t>(n));
    return true;
}

bool get_flag(array_const_ref<unsigned char>& in, bool& out) noexcept {
    if (in.empty())
        return false;
    out = in[0] != 0;
    in = in.sub(1);
    return true;
}

// A count may not have its top bit set nor exceed the whole input's length.
bool get_count(array_const_ref<unsigned char>& in, std::uint64_t total, std::uint64_t& out) noexcept {
    return get_u64(in, out) && (out >> 63) == 0 && out <= total;
}

} // namespace

// Tries the RFC 1123 form first and the dashed form only when that does not read. A date that
// reads as RFC 1123 but has a non-zero zone offset is refused outright, without the second
// attempt. The output is written only on success.
bool parse_cookie_date(array_const_ref<char> text, time::parts& out) {
    time::parts p;
    int zone = 0;
    if (time::parse_rfc1123(text, p, zone)) {
        if (zone != 0)
            return false;
    } else if (!parse_rfc850(text, p)) {
        return false;
    }
    // RFC 6265 section 5.1.1: a year before 1601 fails the date.
    if (p.year < 1601)
        return false;
    out = p;
    return true;
}

bool is_ip_address(array_const_ref<char> host) noexcept {
    if (host.empty())
        return false;
    bool digits_and_dots = true;
    for (char ch : host) {
        if (ch == ':' || ch == '[')
            return true;
        digits_and_dots = digits_and_dots && (is_digit(ch) || ch == '.');
    }
    return digits_and_dots;
}

// libpsl, with the IDNA and Unicode libraries it brings, is opened by the first cookie that names a
// domain rather than mapped and relocated at every start of every program. Typed from libpsl's own
// declarations; null members when the library cannot be opened.
namespace {

struct psl_functions {
    decltype(&::psl_latest) latest = nullptr;
    decltype(&::psl_builtin) builtin = nullptr;
    decltype(&::psl_is_public_suffix) is_public_suffix = nullptr;
};

psl_functions open_psl() noexcept {
    psl_functions f;
    // Never closed: the list read from it lives as long as the process.
    void* library = ::dlopen("libpsl.so.5", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        return f;
    f.latest = reinterpret_cast<decltype(f.latest)>(::dlsym(library, "psl_latest"));
    f.builtin = reinterpret_cast<decltype(f.builtin)>(::dlsym(library, "psl_builtin"));
    f.is_public_suffix = reinterpret_cast<decltype(f.is_public_suffix)>(::dlsym(library, "psl_is_public_suffix"));
    // Either all three pointers are set or none, so testing latest alone tells whether the library
    // can be used.
    if (!f.latest || !f.builtin || !f.is_public_suffix)
        f = psl_functions{};
    return f;
}

} // namespace

bool is_public_suffix(array_const_ref<char> domain) {
    // The list is read once and then only looked up, which libpsl allows from any thread.
    static const psl_functions psl = open_psl();
    // Must stay after psl, which its initializer reads. Both are function-local statics, so each
    // is initialized once even when threads race to the first call. The built-in list is the
    // fallback when no latest one can be had.
    static const psl_ctx_t* const list = [] {
        if (!psl.latest)
            return static_cast<const psl_ctx_t*>(nullptr);
        const psl_ctx_t* latest = psl.latest(nullptr);
        return latest ? latest : psl.builtin();
    }();
    // Makes the terminated, lower-case string the look-up takes. Only ASCII letters are changed;
    // other bytes, such as those of UTF-8, pass as they are.
    std::string name;
    for (char ch : domain)
        name.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    // A name the list cannot judge (no list, libpsl missing) is no place for a cookie shared between
    // hosts.
    return !list || name.empty() || psl.is_public_suffix(list, name.c_str()) != 0;
}

bool cookie_domain_matches(array_const_ref<char> key, array_const_ref<char> host) noexcept {
    if (equals_nocase(key, host))
        return true;
    if (key.empty() || key[0] != '.' || is_ip_address(host))
        return false;
    if (key.size() == host.size() + 1 && equals_nocase(key.sub(1), host))
        return true;
    // The key keeps its dot, so the suffix ends on a label boundary (RFC 6265 section 5.1.3).
    return host.size() > key.size() && equals_nocase(host.sub(host.size() - key.size()), key);
}

// Gives the directory of the request path without its last slash: "/docs/a/b" gives "/docs/a",
// while "/docs" and an empty path give "/". The query is cut off first, since a slash inside it
// would otherwise count as the last one.
string cookie_default_path(array_const_ref<char> request_path) {
    std::int32_t end = request_path.size();
    for (std::int32_t i = 0; i < request_path.size(); ++i)
        if (request_path[i] == '?' || request_path[i] == '#') {
            end = i;
            break;
        }
    const array_const_ref<char> path = request_path.sub(0, end);
    if (path.empty() || path[0] != '/')
        return string("/");
    std::int32_t last = 0;
    for (std::int32_t i = 0; i < path.size(); ++i)
        if (path[i] == '/')
            last = i;
    return last == 0 ? string("/") : string(path.sub(0, last));
}

// A prefix match that ends on a path segment: "/docs" matches "/docs" and "/docs/x" but not
// "/docsx". A cookie path ending in a slash needs no further slash, so "/docs/" matches "/docs/x"
// but not "/docs".
bool cookie_path_matches(array_const_ref<char> cookie_path, array_const_ref<char> request_path) noexcept {
    const array_const_ref<char> path = request_path.empty() ? array_const_ref<char>("/") : request_path;
    if (cookie_path.size() > path.size() || !(path.sub(0, cookie_path.size()) == cookie_path))
        return false;
    // The last test indexes within the path because equal sizes were accepted before it and longer
    // cookie paths were refused above.
    return cookie_path.size() == path.size() || (!cookie_path.empty() && cookie_path[cookie_path.size() - 1] == '/') ||
           path[cookie_path.size()] == '/';
}

// Reads one Set-Cookie value character by character. For "a=1; Path=/x; Secure" the "=" leads to
// val and the ";" to attr_start; "Path" and "/x" are gathered and applied at the next ";", and
// "Secure" is applied at the end with an empty value. The output is written only on success.
bool cookies::cookie::parse(array_const_ref<char> value, cookie& out) {
    enum { name, val, attr_start, attr_name, attr_value } state = name;
    cookie c;
    string attribute, attribute_value;
    // Applies the attribute read so far and makes ready for the next one.
    const auto close_attribute = [&] {
        if (!apply_attribute(c, attribute, attribute_value))
            return false;
        // Both buffers must be emptied, or the next name would be added to this one and an
        // attribute without a value would inherit this value.
        attribute.clear();
        attribute_value.clear();
        state = attr_start;
        return true;
    };
    // Runs one step past the last character so that each state sees the end as '\0' and can finish
    // there. A NUL inside the text ends it in the same way.
    for (std::int32_t i = 0; i <= value.size(); ++i) {
        const char ch = i < value.size() ? value[i] : '\0';
        const bool end = ch == '\0';
        switch (state) {
        case name:
            // Reaching the end or a semicolon before any "=" means there is no name and value
            // pair, so the text is refused.
            if (end || ch == ',' || ch == ';' || is_space(ch))
                return false;
            if (ch == '=')
                state = val;
            else
                c.name.push_back(ch);
            break;
        case val:
            if (end) {
                out = std::move(c);
                return true;
            }
            // Spaces and commas refuse the cookie and are not trimmed, whereas a semicolon or the
            // end closes the value.
            if (ch == ',' || is_space(ch))
                return false;
            if (ch == ';')
                state = attr_start;
            else
                c.value.push_back(ch);
            break;
        case attr_start:
            if (end) {
                out = std::move(c);
                return true;
            }
            // Spaces before an attribute are skipped and a trailing ";" is accepted, but an
            // attribute has to begin with a letter.
            if (is_alpha(ch)) {
                attribute.push_back(ch);
                state = attr_name;
            } else if (!is_space(ch)) {
                return false;
            }
            break;
        case attr_name:
            if (ch == ',' || (!end && is_space(ch)))
                return false;
            if (ch == '=') {
                state = attr_value;
            } else if (ch == ';' || end) {
                if (!close_attribute())
                    return false;
                if (end) {
                    out = std::move(c);
                    return true;
                }
            } else {
                attribute.push_back(ch);
            }
            break;
        case attr_value:
            // Everything up to the semicolon belongs to the value, commas and spaces included; a
            // date such as "Sun, 06 Nov 1994 08:49:37 GMT" needs that.
            if (ch == ';' || end) {
                if (!close_attribute())
                    return false;
                if (end) {
                    out = std::move(c);
                    return true;
                }
            } else {
                attribute_value.push_back(ch);
            }
            break;
        }
        if (end)
            break;
    }
    return false;
}

// The field order is the stored format and has to match read_from exactly. The expiry is present
// only when its flag byte is 1, and is stored in whole seconds.
void cookies::cookie::write_to(array<unsigned char>& out) const {
    put_text(out, name);
    put_text(out, value);
    out.push_back(expiry.has_value() ? 1 : 0);
    if (expiry.has_value())
        put_u64(out, static_cast<std::uint64_t>(time::seconds64_from_calendar(*expiry).value));
    put_text(out, path);
    put_text(out, domain);
    out.push_back(secure ? 1 : 0);
    out.push_back(httponly ? 1 : 0);
    out.push_back(partitioned ? 1 : 0);
    put_text(out, samesite);
}

// Reads the fields in the order write_to puts them. They go into a local cookie first, so a short
// record leaves this object unchanged, although the caller's view may already have moved.
bool cookies::cookie::read_from(array_const_ref<unsigned char>& in) {
    cookie c;
    bool has_expiry = false;
    if (!get_text(in, c.name) || !get_text(in, c.value) || !get_flag(in, has_expiry))
        return false;
    if (has_expiry) {
        std::uint64_t seconds = 0;
        if (!get_u64(in, seconds))
            return false;
        c.expiry = time::calendar_from_seconds64(time::unix_timestamp64{static_cast<std::int64_t>(seconds)});
    }
    if (!get_text(in, c.path) || !get_text(in, c.domain) || !get_flag(in, c.secure) || !get_flag(in, c.httponly) ||
        !get_flag(in, c.partitioned) || !get_text(in, c.samesite))
        return false;
    *this = std::move(c);
    return true;
}

void cookies::changed() { _change.post(); }

void cookies::set_change_message(auto_ptr<message> m) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The stamp comes before the move, after which m no longer holds the message. A null message
    // is accepted and takes the place of the earlier one.
    if (m.get())
        m->stamp_origin(location::current());
    _change = std::move(m);
}

// The host and path are those of the request that was answered. A value that does not parse is
// dropped without a sign to the caller.
void cookies::set_cookie(array_const_ref<char> host, array_const_ref<char> path, array_const_ref<char> value,
                         const time::parts& now) {
    KREL_ASSERT_SEQUENCE(_sequence);
    cookie c;
    if (cookie::parse(value, c))
        add(host, path, c, now);
}

// Stores, replaces or deletes one cookie; set_cookie and merge both end here. An expired cookie is
// a request to delete the one with the same domain, path and name. Refused cookies leave the store
// as it was and post no change.
void cookies::add(array_const_ref<char> host, array_const_ref<char> path, const cookie& original,
                  const time::parts& now) {
    KREL_ASSERT_SEQUENCE(_sequence);
    cookie c = original;
    // The limit counts name and value together, not the attributes. An oversized cookie also
    // leaves an earlier one of the same name in place.
    if (c.name.size() + c.value.size() > max_cookie_bytes)
        return;
    // RFC 6265 section 5.3 steps 4 to 6. A Domain attribute widens the cookie to the subdomains of
    // the domain it names, with or without a leading dot; the domain must cover the host that sets
    // it and may not be a public suffix (a cookie for "co.uk" would reach every site under it),
    // unless it is that host itself, which then gets a host-only cookie.
    array_const_ref<char> named = c.domain;
    if (!named.empty() && named[0] == '.')
        named = named.sub(1);
    bool host_only = named.empty();
    if (!host_only) {
        const bool same_host = equals_nocase(named, host);
        if (!same_host && (is_ip_address(host) || is_public_suffix(named)))
            return;
        if (same_host && (is_ip_address(host) || is_public_suffix(named))) {
            host_only = true;
        } else {
            string key(".");
            key.append(named);
            if (!cookie_domain_matches(key, host))
                return;
            c.domain = std::move(key);
        }
    }
    // Stored without a leading dot, the key makes cookie_domain_matches accept this exact host
    // only.
    if (host_only)
        c.domain = host;
    // RFC 6265 section 5.2.4: a Path that does not begin with "/" counts as none.
    if (c.path.empty() || c.path[0] != '/')
        c.path = cookie_default_path(path);
    const bool alive = !expired_before(c, now);

    // Each level is found by its key; a missing level is made only for a living cookie.
    std::int32_t d = 0;
    while (d < _domains.size() && !equals_nocase(_domains[d].key, c.domain))
        ++d;
    if (d == _domains.size() && alive) {
        domain_entry entry;
        entry.key = c.domain;
        _domains.push_back(std::move(entry));
    }
    if (d == _domains.size())
        return;
    domain_entry& domain = _domains[d];
    std::int32_t p = 0;
    // Paths compare exactly (RFC 6265 section 5.1.4).
    while (p < domain.paths.size() && !(domain.paths[p].key.view() == c.path.view()))
        ++p;
    if (p == domain.paths.size() && alive) {
        path_entry entry;
        entry.key = c.path;
        domain.paths.push_back(std::move(entry));
    }
    if (p == domain.paths.size())
        return;
    path_entry& path_e = domain.paths[p];
    std::int32_t k = 0;
    // Names compare without case here, in matching_cookies and in enforce_limits, and the three
    // have to agree. "SID" therefore replaces "sid".
    while (k < path_e.cookies.size() && !equals_nocase(path_e.cookies[k].name, c.name))
        ++k;
    if (alive) {
        if (k == path_e.cookies.size()) {
            path_e.cookies.push_back(std::move(c));
            // Only a new cookie can push the store past a limit, so a replacement skips this. The
            // call may erase entries and move others, so the references domain and path_e must not
            // be used after it.
            enforce_limits(d, p, path_e.cookies.size() - 1, now);
        } else {
            // The replacement takes the old position, so it also keeps the old place in the order
            // of eviction.
            path_e.cookies[k] = std::move(c);
        }
    } else {
        // There was nothing to delete, so no change is posted.
        if (k == path_e.cookies.size())
            return;
        path_e.cookies.erase(k, 1);
        // Emptied levels are removed from the inside out. Once the domain entry is erased, the
        // reference domain is no longer valid.
        if (path_e.cookies.empty()) {
            domain.paths.erase(p, 1);
            if (domain.paths.empty())
                _domains.erase(d, 1);
        }
    }
    changed();
}

void cookies::matching_cookies(array<cookie>& out, array_const_ref<char> scheme, array_const_ref<char> host,
                               array_const_ref<char> path) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    out.clear();
    // The pointers refer into the store and stay valid because nothing in this method modifies it.
    std::vector<const path_entry*> matches;
    for (const domain_entry& d : _domains) {
        if (!cookie_domain_matches(d.key, host))
            continue;
        for (const path_entry& p : d.paths)
            if (cookie_path_matches(p.key, path))
                matches.push_back(&p);
    }
    // Longer paths come first, and the stable sort keeps the stored order among paths of equal
    // length. The duplicate check below relies on this order.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const path_entry* a, const path_entry* b) { return a->key.size() > b->key.size(); });
    const bool secure = equals_nocase(scheme, "https");
    const time::parts now = time::utc_now_calendar();
    for (const path_entry* p : matches) {
        for (const cookie& c : p->cookies) {
            // This test comes before the duplicate check, so an expired cookie, or a secure one on
            // a plain connection, does not hide another of the same name.
            if ((c.secure && !secure) || expired_before(c, now))
                continue;
            // The first cookie of a name wins. With "sid" stored under "/docs" and "/", a request
            // for "/docs/x" gets only the one from "/docs".
            bool seen = false;
            for (const cookie& o : out)
                seen = seen || equals_nocase(o.name, c.name);
            if (!seen)
                out.push_back(c);
        }
    }
}

// Builds the header's value without its name, for example "a=1; b=2". It is empty when no cookie
// matches.
void cookies::cookie_header(string& out, array_const_ref<char> scheme, array_const_ref<char> host,
                            array_const_ref<char> path) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    out.clear();
    array<cookie> list;
    matching_cookies(list, scheme, host, path);
    for (const cookie& c : list) {
        if (!out.empty())
            out.append(array_const_ref<char>("; "));
        out.append(c.name.view());
        out.push_back('=');
        out.append(c.value.view());
    }
}

std::int32_t cookies::count() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::int32_t n = 0;
    for (const domain_entry& d : _domains)
        for (const path_entry& p : d.paths)
            n += p.cookies.size();
    return n;
}

// Erases one cookie and any level it leaves empty. The indexes may name other entries afterwards,
// so callers have to search again. It posts no change itself; add does that once enforce_limits
// has returned.
void cookies::erase_cookie(std::int32_t d, std::int32_t p, std::int32_t k) {
    domain_entry& domain = _domains[d];
    domain.paths[p].cookies.erase(k, 1);
    if (domain.paths[p].cookies.empty()) {
        domain.paths.erase(p, 1);
        if (domain.paths.empty())
            _domains.erase(d, 1);
    }
}

void cookies::enforce_limits(std::int32_t d, std::int32_t p, std::int32_t k, const time::parts& now) {
    // RFC 6265 section 5.3 step 12: past a limit, expired cookies go first, then the earliest
    // stored ones. The cookie just stored stays; it is known by its keys, since erasing moves entries.
    const string domain_key = _domains[d].key;
    const string path_key = _domains[d].paths[p].key;
    const string name = _domains[d].paths[p].cookies[k].name;
    const auto is_fresh = [&](const domain_entry& e, const path_entry& q, const cookie& c) {
        return equals_nocase(e.key, domain_key) && q.key.view() == path_key.view() && equals_nocase(c.name, name);
    };
    // Searched anew each time, since removing expired cookies or evicting others can shift the
    // domain's index.
    const auto domain_index = [&] {
        for (std::int32_t i = 0; i < _domains.size(); ++i)
            if (equals_nocase(_domains[i].key, domain_key))
                return i;
        return std::int32_t{-1};
    };
    const auto in_domain = [&] {
        const std::int32_t i = domain_index();
        std::int32_t n = 0;
        if (i >= 0)
            for (const path_entry& e : _domains[i].paths)
                n += e.cookies.size();
        return n;
    };
    // Erases the earliest cookie of domain i that is not the fresh one.
    const auto evict_first = [&](std::int32_t i) {
        for (std::int32_t j = 0; j < _domains[i].paths.size(); ++j)
            for (std::int32_t m = 0; m < _domains[i].paths[j].cookies.size(); ++m)
                if (!is_fresh(_domains[i], _domains[i].paths[j], _domains[i].paths[j].cookies[m])) {
                    erase_cookie(i, j, m);
                    return true;
                }
        return false;
    };
    // The fresh cookie survives this step because add found it alive against the same now. Its
    // domain therefore still exists, and domain_index stays valid in the loop below.
    if (in_domain() > max_cookies_per_domain || count() > max_cookies)
        remove_expired(now);
    while (in_domain() > max_cookies_per_domain && evict_first(domain_index())) {
    }
    // Each pass evicts one cookie, from the first domain that has one besides the fresh cookie.
    // When there is none the loop has to stop, or it would never end.
    while (count() > max_cookies) {
        bool evicted = false;
        for (std::int32_t i = 0; i < _domains.size() && !evicted; ++i)
            evicted = evict_first(i);
        if (!evicted)
            break;
    }
}

// The result counts erased path and domain entries as well as cookies: removing the only cookie of
// a domain's only path returns 3. A change is posted only when something was removed.
std::int32_t cookies::remove_expired(const time::parts& now) {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::int32_t removed = 0;
    // All three loops run backwards, so erasing an entry does not make them skip the one that
    // moves into its place.
    for (std::int32_t d = _domains.size() - 1; d >= 0; --d) {
        domain_entry& domain = _domains[d];
        for (std::int32_t p = domain.paths.size() - 1; p >= 0; --p) {
            path_entry& path = domain.paths[p];
            for (std::int32_t k = path.cookies.size() - 1; k >= 0; --k) {
                if (expired_before(path.cookies[k], now)) {
                    path.cookies.erase(k, 1);
                    ++removed;
                }
            }
            if (path.cookies.empty()) {
                domain.paths.erase(p, 1);
                ++removed;
            }
        }
        if (domain.paths.empty()) {
            _domains.erase(d, 1);
            ++removed;
        }
    }
    if (removed > 0)
        changed();
    return removed;
}

// Appends to out without clearing it. Each level is written as a count followed by its entries, so
// an empty jar takes eight zero bytes. Session cookies and expired ones are written too.
void cookies::save(array<unsigned char>& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    put_u64(out, static_cast<std::uint64_t>(_domains.size()));
    for (const domain_entry& d : _domains) {
        put_text(out, d.key);
        put_u64(out, static_cast<std::uint64_t>(d.paths.size()));
        for (const path_entry& p : d.paths) {
            put_text(out, p.key);
            put_u64(out, static_cast<std::uint64_t>(p.cookies.size()));
            for (const cookie& c : p.cookies) {
                // The record is built apart because its length has to be written in front of it.
                array<unsigned char> record;
                c.write_to(record);
                put_u64(out, static_cast<std::uint64_t>(record.size()));
                out.append(record.view());
            }
        }
    }
}

array<unsigned char> cookies::save() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    array<unsigned char> out;
    save(out);
    return out;
}

// Replaces the whole store, or returns false and leaves it alone. Empty input fails because even
// an empty jar has an eight-byte count.
bool cookies::load(array_const_ref<unsigned char> bytes) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::uint64_t total = static_cast<std::uint64_t>(bytes.size());
    array_const_ref<unsigned char> in = bytes;
    std::uint64_t domain_count = 0;
    if (!get_count(in, total, domain_count))
        return false;
    array<domain_entry> loaded;
    // No space is reserved from the counts, so one that is too high merely runs until a read finds
    // the input used up, and the load fails.
    for (std::uint64_t d = 0; d < domain_count; ++d) {
        domain_entry domain;
        std::uint64_t path_count = 0;
        if (!get_text(in, domain.key) || !get_count(in, total, path_count))
            return false;
        for (std::uint64_t p = 0; p < path_count; ++p) {
            path_entry path;
            std::uint64_t cookie_count = 0;
            if (!get_text(in, path.key) || !get_count(in, total, cookie_count))
                return false;
            for (std::uint64_t k = 0; k < cookie_count; ++k) {
                std::uint64_t length = 0;
                if (!get_u64(in, length) || length > static_cast<std::uint64_t>(in.size()))
                    return false;
                // The view moves on by the stored length, not by what read_from consumed, so the
                // next record starts in the right place even when this one holds more bytes than
                // are read.
                array_const_ref<unsigned char> record = in.sub(0, static_cast<std::int32_t>(length));
                in = in.sub(static_cast<std::int32_t>(length));
                cookie c;
                if (!c.read_from(record))
                    return false;
                path.cookies.push_back(std::move(c));
            }
            domain.paths.push_back(std::move(path));
        }
        loaded.push_back(std::move(domain));
    }
    // Reached only when every entry has been read, so a truncated input cannot leave a half-filled
    // store.
    _domains = std::move(loaded);
    changed();
    return true;
}

// Each cookie goes through add, so size, domain rules and limits apply again. One from the other
// jar replaces its namesake here, and an expired one deletes it.
void cookies::merge(const cookies& other) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Merging a jar into itself would let add change the arrays while these loops walk them.
    if (&other == this)
        return;
    for (const domain_entry& d : other._domains)
        for (const path_entry& p : d.paths)
            for (const cookie& c : p.cookies) {
                // A host-only cookie is stored under its host; given back without a domain it stays
                // host-only here too instead of facing the rules of a Domain attribute.
                if (!c.domain.empty() && c.domain[0] != '.' && equals_nocase(c.domain, d.key)) {
                    cookie copy = c;
                    copy.domain.clear();
                    add(d.key, p.key, copy, time::utc_now_calendar());
                } else {
                    // The dotted key stands in for the host: the key add builds, such as
                    // ".example.com", equals it and passes cookie_domain_matches at its first
                    // test.
                    add(d.key, p.key, c, time::utc_now_calendar());
                }
            }
}

} // namespace krel::network::http
