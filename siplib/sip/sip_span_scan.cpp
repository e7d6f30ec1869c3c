/*
 * Matches SIP URIs, tel URIs, name-addr lists and Via lists with hand-written matchers that record
 * offsets into the text instead of building a tree. Each matcher wraps the text in a cursor, whose
 * steps take an index and return the index just past what they matched, or a negative code that
 * must be tested before the index is used again. The cursor classifies bytes through one table
 * built at compile time. Output is filled in as matching goes on, so after rejected or unknown it
 * may hold partial results. store_header_params then turns matched parameters into tree
 * attributes.
 */
#include "sip/sip_span_scan.h"

#include <array>
#include <cstring>
#include <string_view>

namespace Sip {

namespace {

// A byte can belong to several classes, and a run can test a union such as c_token | c_wsp in one
// step.
enum : std::uint32_t {
    c_wsp = 1u << 0,
    c_digit = 1u << 1,
    c_alpha = 1u << 2,
    c_hex = 1u << 3,
    c_token = 1u << 4,
    c_scheme = 1u << 5,
    c_user = 1u << 6,
    c_password = 1u << 7,
    c_uri_param = 1u << 8,
    c_uri_header = 1u << 9,
    c_ipv6 = 1u << 10,
    c_qdtext = 1u << 11,
    c_visual = 1u << 12,
    c_local_digit = 1u << 13,
    c_tel_param = 1u << 14,
    c_angle_uri = 1u << 15,
    c_bare_uri = 1u << 16,
    c_colon_token = 1u << 17,
};

// Bits are added to those already set because the sets overlap; the unsigned char cast keeps bytes
// from 0x80 up from becoming negative indexes.
constexpr void mark(std::array<std::uint32_t, 256>& t, std::string_view set, std::uint32_t bit) {
    for (char c : set)
        t[static_cast<unsigned char>(c)] |= bit;
}

// The byte classes of the scanners' grammar, one bit per class a matcher tests.
constexpr std::array<std::uint32_t, 256> make_classes() {
    std::array<std::uint32_t, 256> t{};
    constexpr std::string_view alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr std::string_view digit = "0123456789";
    constexpr std::string_view hex = "0123456789ABCDEFabcdef";
    constexpr std::string_view token_mark = "!%'*+-._`~";
    constexpr std::string_view mark_set = "-_.!~*'()";
    const std::uint32_t alnum_classes = c_token | c_scheme | c_user | c_password | c_uri_param | c_uri_header |
                                        c_tel_param | c_angle_uri | c_bare_uri | c_colon_token;
    mark(t, "\t ", c_wsp | c_angle_uri | c_bare_uri);
    mark(t, digit, c_digit | alnum_classes | c_local_digit);
    mark(t, alpha, c_alpha | alnum_classes);
    // The letters A to F count as local phone digits and IPv6 characters, G to Z do not.
    mark(t, hex, c_hex | c_ipv6 | c_local_digit);
    mark(t, token_mark, c_token | c_colon_token);
    mark(t, ":", c_colon_token | c_ipv6);
    mark(t, ".", c_ipv6);
    mark(t, "+-.", c_scheme);
    // unreserved marks serve every URI part
    mark(t, mark_set, c_user | c_password | c_uri_param | c_uri_header | c_angle_uri | c_bare_uri);
    // ":" and "@" are in neither the user nor the password set, which is what ends those runs at
    // the separators.
    mark(t, "#$%&+,/;=?", c_user);
    mark(t, "$%&+,=", c_password);
    mark(t, "$%&+/:[]", c_uri_param);
    mark(t, "$%+/:?[]", c_uri_header);
    mark(t, "-.()", c_visual);
    mark(t, "*#", c_local_digit);
    mark(t, "!$%&'()*+-./:[]_~", c_tel_param);
    // The angle set has ";" and ",", the bare set does not: in <sip:a@b;lr> the parameter belongs
    // to the address, while in sip:a@b;tag=1 it belongs to the list entry. Both lack ">" and "%";
    // uri_text handles escapes itself.
    mark(t, "#[];/?:@&=+$,", c_angle_uri);
    mark(t, "#[]/?:@&=+$", c_bare_uri);
    t[0x09] |= c_qdtext;
    // Bytes from 0x80 up are allowed in quoted text, so UTF-8 passes; the quote, the backslash,
    // DEL (0x7F) and control bytes other than tab are not.
    for (int c = 0x20; c <= 0xFF; ++c)
        if (c != 0x22 && c != 0x5C && c != 0x7F)
            t[static_cast<std::size_t>(c)] |= c_qdtext;
    return t;
}

constexpr std::array<std::uint32_t, 256> classes = make_classes();

// The matchers read bytes through this view: one bounds test per step and the class table.
struct cursor {
    const char* p;
    std::int32_t n;

    // An index at or past the end yields no class, so callers can look ahead without a bounds
    // test. Only the upper bound is checked: i must not be negative.
    std::uint32_t cls(std::int32_t i) const noexcept {
        return i < n ? classes[static_cast<unsigned char>(p[i])] : 0u;
    }
    bool is(std::int32_t i, char c) const noexcept { return i < n && p[i] == c; }
    // Returns i itself when nothing matches, so callers detect an empty run by comparing the
    // result with the start.
    std::int32_t run(std::int32_t i, std::uint32_t mask) const noexcept {
        while (i < n && (classes[static_cast<unsigned char>(p[i])] & mask) != 0)
            ++i;
        return i;
    }
    std::int32_t ows(std::int32_t i) const noexcept { return run(i, c_wsp); }
    // Past a quoted string that opens at i; -1 when it does not close.
    std::int32_t quoted(std::int32_t i) const noexcept {
        for (++i; i < n; ++i) {
            const char c = p[i];
            if (c == '"')
                return i + 1;
            if (c == '\\') {
                // The byte after a backslash is skipped unread, so in "a\"b" the quote at index 3
                // does not close the string and the result is 6. A backslash as the last byte
                // fails.
                if (++i == n)
                    return -1;
            } else if ((classes[static_cast<unsigned char>(c)] & c_qdtext) == 0) {
                return -1;
            }
        }
        return -1;
    }
    // Past "[" ipv6-chars "]" opening at i; -1 when it is not one.
    std::int32_t ipv6_reference(std::int32_t i) const noexcept {
        // For "[::1]" at 0 the run goes from 1 to 4, where "]" stands, and the result is 5; "[]"
        // fails for lack of characters.
        const std::int32_t e = run(i + 1, c_ipv6);
        return e > i + 1 && is(e, ']') ? e + 1 : -1;
    }
    // Past the scheme (letters, digits, "+-." after a first letter, then ":") at i; -1 without one.
    std::int32_t scheme(std::int32_t i) const noexcept {
        if ((cls(i) & c_alpha) == 0)
            return -1;
        const std::int32_t e = run(i + 1, c_scheme);
        return is(e, ':') ? e + 1 : -1;
    }
    // Past a non-empty run of URI characters of class `mask`, %HH escapes and quoted strings; -1 when
    // the run is empty or an escape or quoted string is broken.
    std::int32_t uri_text(std::int32_t i, std::uint32_t mask) const noexcept {
        const std::int32_t start = i;
        while (i < n) {
            const char c = p[i];
            if (c == '%') {
                // The classes are ANDed, so both bytes must be hex digits; past the end cls gives
                // 0, so a cut-off "%4" fails as well.
                if ((cls(i + 1) & cls(i + 2) & c_hex) == 0)
                    return -1;
                i += 3;
            } else if (c == '"') {
                i = quoted(i);
                if (i < 0)
                    return -1;
            } else if ((classes[static_cast<unsigned char>(c)] & mask) != 0) {
                ++i;
            } else {
                break;
            }
        }
        return i > start ? i : -1;
    }
    // A header parameter's value: an IPv6 reference (optionally ":" token), a quoted string, or tokens
    // joined by colons. Past it, or -1.
    std::int32_t param_value(std::int32_t i) const noexcept {
        if (is(i, '"'))
            return quoted(i);
        if (is(i, '[')) {
            std::int32_t e = ipv6_reference(i);
            // Passes on -1 as well as the end of a reference that no ":" follows.
            if (e < 0 || !is(e, ':'))
                return e;
            const std::int32_t t = run(e + 1, c_token);
            return t > e + 1 ? t : -1;
        }
        const std::int32_t e = run(i, c_colon_token);
        return e > i ? e : -1;
    }
    // URI parameters: (";" name ["=" value])*, names and values non-empty runs of class `mask`. Past
    // them, or -1; -2 when they do not fit.
    std::int32_t uri_params(std::int32_t i, std::uint32_t mask, span_param_list& out) const noexcept {
        // No blanks are skipped here, unlike in header_params. In ";lr;transport=udp" the first
        // name is 1 to 3 without a value, the second 4 to 13 with the value 14 to 17. "=" and ";"
        // are in neither parameter class, so the runs stop there.
        out.count = 0;
        while (is(i, ';')) {
            span_param param;
            param.name = {i + 1, run(i + 1, mask)};
            if (param.name.length() == 0)
                return -1;
            i = param.name.end;
            if (is(i, '=')) {
                param.value = {i + 1, run(i + 1, mask)};
                if (param.value.length() == 0)
                    return -1;
                param.has_value = true;
                i = param.value.end;
            }
            if (!out.add(param))
                return -2;
        }
        return i;
    }
    // What follows a list entry's own part: its header parameters, then either the end of the text
    // (-3) or "," and blanks, past which the next entry starts. -1 and -2 as for header_params.
    std::int32_t entry_tail(std::int32_t i, span_param_list& params) const noexcept {
        i = header_params(i, params);
        if (i < 0)
            return i;
        // -3 is the one negative code that means success, and it ends the caller's loop. A comma
        // at the very end returns n instead, and the next entry then finds no byte to start with.
        if (i == n)
            return -3;
        return is(i, ',') ? ows(i + 1) : -1;
    }
    // Header parameters: (";" ows token ows ["=" ows value ows])*. Past them, or -1; -2 when they do
    // not fit.
    std::int32_t header_params(std::int32_t i, span_param_list& out) const noexcept {
        out.count = 0;
        // Blanks are skipped after each part but not before the first ";", so the caller must
        // already have moved past any there.
        while (is(i, ';')) {
            span_param param;
            param.name.start = ows(i + 1);
            param.name.end = run(param.name.start, c_token);
            if (param.name.end == param.name.start)
                return -1;
            i = ows(param.name.end);
            if (is(i, '=')) {
                param.value.start = ows(i + 1);
                param.value.end = param_value(param.value.start);
                if (param.value.end < 0)
                    return -1;
                param.has_value = true;
                i = ows(param.value.end);
            }
            if (!out.add(param))
                return -2;
        }
        return i;
    }
};

// Only the text is lowered, so prefix must be given in lower case.
bool starts_nocase(text_ref t, std::string_view prefix) noexcept {
    if (t.size() < static_cast<std::int32_t>(prefix.size()))
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = t[static_cast<std::int32_t>(i)];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
        if (c != prefix[i])
            return false;
    }
    return true;
}

// What a negative position from the cursor means for the whole text.
span_match param_outcome(std::int32_t at) noexcept {
    // -2 becomes unknown rather than rejected: the text outgrew the fixed room, which does not
    // tell whether it is valid. Test for a negative position before calling, since any other value
    // gives rejected.
    return at == -3 ? span_match::accepted : at == -2 ? span_match::unknown : span_match::rejected;
}

} // namespace

span_match match_sip_uri(text_ref text, sip_uri_spans& out) noexcept {
    const cursor c{text.data(), text.size()};
    std::int32_t i;
    if (starts_nocase(text, "sip:")) {
        out.secure = false;
        i = 4;
    } else if (starts_nocase(text, "sips:")) {
        out.secure = true;
        i = 5;
    } else {
        return span_match::rejected;
    }
    // Neither the host, the parameters nor the headers may hold "@", so its presence alone decides
    // between the forms with and without user information.
    out.has_userinfo = std::memchr(text.data() + i, '@', static_cast<std::size_t>(text.size() - i)) != nullptr;
    out.has_password = false;
    if (out.has_userinfo) {
        // Since an "@" anywhere selects this form and ";" and "=" are user characters, sip:h;x=a@b
        // has the user h;x=a and the host b.
        out.user = {i, c.run(i, c_user)};
        if (out.user.length() == 0)
            return span_match::rejected;
        i = out.user.end;
        if (c.is(i, ':')) {
            out.has_password = true;
            // The password may be empty, as in sip:a:@h, while an empty user is rejected above.
            out.password = {i + 1, c.run(i + 1, c_password)};
            i = out.password.end;
        }
        if (!c.is(i, '@'))
            return span_match::rejected;
        ++i;
    }
    if (c.is(i, '[')) {
        // The span includes the brackets. A failed match leaves -1 in end, so it is tested before
        // it serves as an index.
        out.host = {i, c.ipv6_reference(i)};
        if (out.host.end < 0)
            return span_match::rejected;
    } else {
        out.host = {i, c.run(i, c_token)};
        if (out.host.length() == 0)
            return span_match::rejected;
    }
    i = out.host.end;
    out.has_port = c.is(i, ':');
    if (out.has_port) {
        out.port = {i + 1, c.run(i + 1, c_digit)};
        if (out.port.length() == 0)
            return span_match::rejected;
        i = out.port.end;
        // A second ":" with digits is accepted but not recorded: sip:h:5060:1 gives port 5060.
        if (c.is(i, ':')) {
            const std::int32_t e = c.run(i + 1, c_digit);
            if (e == i + 1)
                return span_match::rejected;
            i = e;
        }
    }
    i = c.uri_params(i, c_uri_param, out.params);
    if (i < 0)
        return param_outcome(i);
    out.headers.count = 0;
    out.has_headers = c.is(i, '?');
    if (out.has_headers) {
        // i stands on "?" in the first round and on "&" in later ones; neither "&" nor "=" is a
        // header character, so both end a run. In "?a=1&b=" the second value is an empty span,
        // which is allowed, while a missing "=" is not.
        do {
            span_param header;
            header.name = {i + 1, c.run(i + 1, c_uri_header)};
            if (header.name.length() == 0 || !c.is(header.name.end, '='))
                return span_match::rejected;
            header.value = {header.name.end + 1, c.run(header.name.end + 1, c_uri_header)};
            header.has_value = true;
            i = header.value.end;
            if (!out.headers.add(header))
                return span_match::unknown;
        } while (c.is(i, '&'));
    }
    // Anything left over, such as a blank after the host, rejects the text.
    return i == text.size() ? span_match::accepted : span_match::rejected;
}

namespace {

span_match match_tel_from(text_ref text, std::int32_t i, tel_uri_spans& out) noexcept {
    const cursor c{text.data(), text.size()};
    const std::int32_t start = i;
    // A global number leads with "+" and a digit, a local one with any of its digits; separators may
    // come before the lead.
    const bool global = c.is(i, '+');
    // After "+" only decimal digits count; a local number may also use A to F, "*" and "#".
    const std::uint32_t digits = global ? c_digit : c_local_digit;
    i = c.run(global ? i + 1 : i, c_visual);
    // Separators alone are not a number: for "+-" i is at the end, cls gives 0 and the text is
    // rejected.
    if ((c.cls(i) & digits) == 0)
        return span_match::rejected;
    i = c.run(i + 1, c_visual | digits);
    // The span keeps the "+" and the separators: "+1-800" matched from 0 gives 0 to 6.
    out.number = {start, i};
    i = c.uri_params(i, c_tel_param, out.params);
    if (i < 0)
        return param_outcome(i);
    return i == text.size() ? span_match::accepted : span_match::rejected;
}

} // namespace

span_match match_tel_uri(text_ref text, tel_uri_spans& out) noexcept {
    return starts_nocase(text, "tel:") ? match_tel_from(text, 4, out) : span_match::rejected;
}

// Takes what may follow "tel:" in a URI; a text that still has the scheme is rejected, as "t" is
// no local digit.
span_match match_tel_number(text_ref text, tel_uri_spans& out) noexcept {
    return match_tel_from(text, 0, out);
}

span_match match_name_addr_list(text_ref text, name_addr_list_spans& out) noexcept {
    const cursor c{text.data(), text.size()};
    out.count = 0;
    // "*" is also a token character, so the lone star must be tested before the display name
    // branch; only blanks may follow it.
    if (c.is(0, '*') && c.ows(1) == text.size())
        return span_match::star;
    std::int32_t i = 0;
    for (;;) {
        // Tested when another entry begins, so a list of exactly span_entry_room entries is still
        // accepted.
        if (out.count == span_entry_room)
            return span_match::unknown;
        // The entry is counted before it is matched and may hold an earlier result, so both flags
        // are cleared first.
        name_addr_spans& e = out.entries[out.count++];
        e.has_display = false;
        e.bare = false;
        std::int32_t angle = -1;
        const std::uint32_t first = c.cls(i);
        if (c.is(i, '<')) {
            angle = i;
        } else if (c.is(i, '"')) {
            const std::int32_t q = c.quoted(i);
            if (q < 0)
                return span_match::rejected;
            e.has_display = true;
            // The display span keeps the quotes and any blanks before "<".
            e.display = {i, c.ows(q)};
            angle = e.display.end;
        } else if ((first & c_token) != 0) {
            // Words before "<" are a display name; otherwise the entry is a bare URI and its scheme
            // must end at a ":".
            const std::int32_t words = c.run(i, c_token | c_wsp);
            // In "Bob Lee <sip:b@h>" words is 8, so the display name keeps its trailing blank. In
            // "sip:b@h" the run stops at the ":" at index 3, and matching starts again from i.
            if (c.is(words, '<')) {
                e.has_display = true;
                e.display = {i, words};
                angle = words;
            } else {
                const std::int32_t s = c.scheme(i);
                if (s < 0)
                    return span_match::rejected;
                // Blanks belong to the bare set, so those before a ";" or "," become part of the
                // address.
                const std::int32_t end = c.uri_text(s, c_bare_uri);
                if (end < 0)
                    return span_match::rejected;
                e.bare = true;
                e.address = {i, end};
                i = end;
            }
        } else {
            return span_match::rejected;
        }
        if (!e.bare) {
            // Matters after a quoted display name, the one branch that has not yet seen the "<".
            if (!c.is(angle, '<'))
                return span_match::rejected;
            const std::int32_t s = c.scheme(angle + 1);
            if (s < 0)
                return span_match::rejected;
            const std::int32_t end = c.uri_text(s, c_angle_uri);
            if (end < 0 || !c.is(end, '>'))
                return span_match::rejected;
            // The address leaves out the angle brackets, and blanks after ">" are skipped because
            // entry_tail expects ";", "," or the end at once.
            e.address = {angle + 1, end};
            i = c.ows(end + 1);
        }
        i = c.entry_tail(i, e.params);
        // This is also the loop's successful exit: the -3 from entry_tail becomes accepted.
        // Otherwise i is the start of the next entry.
        if (i < 0)
            return param_outcome(i);
    }
}

span_match match_via_list(text_ref text, via_list_spans& out) noexcept {
    const cursor c{text.data(), text.size()};
    out.count = 0;
    std::int32_t i = 0;
    // token and slash both advance i through the capture, so the order of the calls must be the
    // order of the text. slash allows blanks on either side, token none.
    auto token = [&](text_span& s) {
        s = {i, c.run(i, c_token)};
        i = s.end;
        return s.length() > 0;
    };
    auto slash = [&] {
        i = c.ows(i);
        if (!c.is(i, '/'))
            return false;
        i = c.ows(i + 1);
        return true;
    };
    for (;;) {
        if (out.count == span_entry_room)
            return span_match::unknown;
        via_spans& v = out.entries[out.count++];
        // The chain stops at the first part that fails. "SIP/2.0/UDP h" gives the spans 0 to 3, 4
        // to 7 and 8 to 11.
        if (!token(v.protocol) || !slash() || !token(v.version) || !slash() || !token(v.transport))
            return span_match::rejected;
        const std::int32_t gap = c.ows(i);
        // At least one blank must part the transport from the host; "UDP[::1]" fails here.
        if (gap == i)
            return span_match::rejected;
        i = gap;
        if (c.is(i, '[')) {
            v.host = {i, c.ipv6_reference(i)};
            if (v.host.end < 0)
                return span_match::rejected;
            i = v.host.end;
        } else if (!token(v.host)) {
            return span_match::rejected;
        }
        i = c.ows(i);
        v.has_port = c.is(i, ':');
        if (v.has_port) {
            // Blanks may surround the ":" here, unlike in a SIP URI.
            v.port.start = c.ows(i + 1);
            v.port.end = c.run(v.port.start, c_digit);
            if (v.port.length() == 0)
                return span_match::rejected;
            i = c.ows(v.port.end);
            // As in match_sip_uri, a second number is accepted and v.port keeps the first.
            if (c.is(i, ':')) {
                const std::int32_t s = c.ows(i + 1);
                const std::int32_t e = c.run(s, c_digit);
                if (e == s)
                    return span_match::rejected;
                i = c.ows(e);
            }
        }
        i = c.entry_tail(i, v.params);
        if (i < 0)
            return param_outcome(i);
    }
}

// text must be the one the list was matched against, since the spans are offsets into it. Quoted
// values keep their quotes and escapes, because param_value's span covers them.
void store_header_params(tree& params, const span_param_list& list, text_ref text) {
    for (std::int32_t i = 0; i < list.count; ++i) {
        const span_param& p = list.items[i];
        krel::xml::attribute& a = params.attributes.get_or_add(shared_name(p.name.of(text)));
        // A parameter without "=" leaves the value as get_or_add returned it.
        if (p.has_value)
            a.value = p.value.of(text);
    }
}

} // namespace Sip
