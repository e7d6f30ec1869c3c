/*
 * Applies strict checks to a parsed SIP message and carries the verdict along on the message
 * itself. check_message works through the start line, then each raw header line, then the values
 * stored in the tree, and returns the first rejection it meets, or nothing when the message
 * passes. The raw lines are needed beside the tree because repeated headers and stray spaces are
 * judged there. mark_refused stores a rejection as attributes of the request's root node, and
 * marked_refusal later rebuilds it from them.
 */
#include "sip/sip_message_check.h"

#include <string>

#include "krel_integer_text.h"
#include "sip/sip_address.h"
#include "sip/sip_header_parsers.h"
#include "sip/sip_scanner.h"
#include "sip/sip_span_scan.h"

namespace Sip {

namespace {

constexpr rejection bad(std::string_view why) {
    return rejection{400, "Bad Request", why};
}

bool all_digits(text_ref t) noexcept {
    if (t.empty())
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// all_digits runs first, so empty text, a sign or a space fails before the number is read; the
// parse must then use up the whole text.
bool number_at_most(text_ref t, std::int64_t maximum) noexcept {
    std::int64_t n = 0;
    krel::array_const_ref<char> rest;
    return all_digits(t) && krel::parse_decimal_integer(n, 0, maximum, t, &rest) && rest.empty();
}

// A lifetime or a wait: delta-seconds is 1*DIGIT by grammar (RFC 3261 section 25.1). A value past what
// 32 bits hold is out of range, not ill-formed: its readers take it as their longest lifetime (RFC 4475
// section 3.1.2.4 lets an element treat such an expiry as a default), so a registrar's 200 carrying one
// still registers.
bool is_delta_seconds(text_ref t) noexcept {
    return all_digits(t);
}

// "SIP/" 1*DIGIT "." 1*DIGIT
bool is_version(text_ref v) noexcept {
    // Seven is the shortest possible form, four for "SIP/" and three for "2.0". The prefix must be
    // in capitals.
    if (v.size() < 7 || v.sub(0, 4) != text_ref("SIP/"))
        return false;
    std::int32_t dot = 4;
    while (dot < v.size() && v[dot] != '.')
        ++dot;
    // For "SIP/2.0" the dot is at index 5, leaving "2" and "0". "SIP/2.0.1" fails because
    // everything after the first dot must be digits, and "SIP/.10" fails on its empty major
    // number.
    return dot < v.size() && all_digits(v.sub(4, dot - 4)) && all_digits(v.sub(dot + 1));
}

// The whole value in the name-addr grammar, and no bare URI holding "?" (RFC 3261 section 20: such an
// address must be in angle brackets).
bool strict_name_addr(text_ref value) {
    // The one-pass matcher accepts exactly what the scanner accepts and gives a bare URI the span of
    // the scanner's node, without the scanner's node per byte (and the large blocks those take); the
    // scanner only reads what the matcher has no room for.
    name_addr_list_spans spans;
    switch (match_name_addr_list(value, spans)) {
    case span_match::accepted:
        for (std::int32_t e = 0; e < spans.count; ++e) {
            const name_addr_spans& entry = spans.entries[e];
            // Inside angle brackets a "?" belongs to the URI, so only bare entries are searched
            // for one.
            if (!entry.bare)
                continue;
            for (char c : entry.address.of(value))
                if (c == '?')
                    return false;
        }
        return true;
    case span_match::star:
        return true;
    case span_match::rejected:
        return false;
    case span_match::unknown:
        break;
    }
    char_scanner scanner = name_addr_scanner();
    krel::array<scan_node> nodes;
    scan_text(scanner, value, nodes);
    // No nodes is taken as the scanner not having matched the value.
    if (nodes.empty())
        return false;
    for (const scan_node& n : nodes)
        if (n.rule == scan_rule::bare_uri)
            for (std::uint32_t i = n.start; i < n.end; ++i)
                if (value[static_cast<std::int32_t>(i)] == '?')
                    return false;
    return true;
}

// Checks the scheme's letters up to the first colon, then looks through the whole URI for spaces,
// angle brackets and double quotes. What follows the colon is otherwise left to parse_uri, which
// check_message calls for sip and sips only.
bool scheme_well_formed(text_ref uri) noexcept {
    std::int32_t i = 0;
    if (uri.empty() || !((uri[0] >= 'a' && uri[0] <= 'z') || (uri[0] >= 'A' && uri[0] <= 'Z')))
        return false;
    while (i < uri.size() && uri[i] != ':') {
        const char c = uri[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;
        ++i;
    }
    // Catches both a missing colon and nothing after it: "sip" stops at i = 3 with size 3, "sip:"
    // at i = 3 with size 4, and both fail.
    if (i + 1 >= uri.size())
        return false;
    for (char c : uri)
        if (is_space(c) || c == '<' || c == '>' || c == '"')
            return false;
    return true;
}

} // namespace

std::optional<rejection> check_message(const parsed_message& message) {
    if (!message.message || message.lines.empty())
        return bad("ill-formed message");
    const tree& root = *message.message;
    const bool request = root.name == text_ref("Request");
    const text_ref start = message.lines[0].view();
    if (request) {
        // Exactly three fields separated by single spaces (RFC 3261 section 7.1).
        std::int32_t spaces = 0;
        // Counted on the raw line, so a doubled space between fields brings the count to three and
        // is refused.
        for (char c : start)
            spaces += c == ' ';
        const text_ref method = attribute(root, "method");
        const text_ref uri = attribute(root, "uri");
        const text_ref version = attribute(root, "version");
        if (spaces != 2 || !is_token(method) || uri.empty())
            return bad("malformed request line");
        // Form comes before value: a version that is not well-formed gets 400, while a well-formed
        // one such as "SIP/3.0" goes on to get 505.
        if (!is_version(version))
            return bad("malformed request line");
        if (version != text_ref("SIP/2.0"))
            return rejection{505, "Version Not Supported", "unsupported SIP version"};
        if (!scheme_well_formed(uri))
            return bad("malformed Request-URI");
        tree parsed;
        const bool sip_scheme = uri.size() > 4 && (same_nocase(uri.sub(0, 4), "sip:") || same_nocase(uri.sub(0, 5), "sips:"));
        // A Request-URI may not carry URI headers, the part after "?", so a parsed "Headers" child
        // is refused as well.
        if (sip_scheme && (!parse_uri(parsed, uri) || parsed.find_node_index("Headers") >= 0))
            return bad("malformed Request-URI");
    } else if (attribute(root, "version") != text_ref("SIP/2.0")) {
        return rejection{505, "Version Not Supported", "unsupported SIP version"};
    }

    // Header lines: count single-value headers and make every line parse under the strict rules.
    std::int32_t to = 0, from = 0, call_id = 0, cseq = 0, max_forwards = 0, content_length = 0;
    // Takes what the value parsers store and is then discarded; only their true or false matters
    // in this loop. The checks after it read the message's own tree.
    tree scratch;
    for (std::int32_t i = 1; i < message.lines.size(); ++i) {
        const text_ref line = message.lines[i].view();
        std::int32_t colon = 0;
        // Only the first colon separates name from value, so later ones, as in "Call-ID: a:b",
        // stay in the value.
        while (colon < line.size() && line[colon] != ':')
            ++colon;
        if (colon == line.size()) {
            if (line.empty())
                continue;
            return bad("header line without colon");
        }
        const text_ref name = trim(line.sub(0, colon));
        const text_ref value = trim(line.sub(colon + 1));
        if (!is_token(name))
            return bad("malformed header name");
        const header_row& row = find_header(name);
        // Counting by node puts compact and long forms together: a message with both "t" and "To"
        // lines reaches to = 2 and is refused below.
        const text_ref node = row.node;
        to += node == text_ref("To");
        from += node == text_ref("From");
        call_id += node == text_ref("Call-ID");
        cseq += node == text_ref("CSeq");
        max_forwards += node == text_ref("Max-Forwards");
        content_length += node == text_ref("Content-Length");
        if (row.parser == parse_name_addr_header || row.parser == parse_name_addr_list_header ||
            row.parser == parse_diversion) {
            // By grammar only: a URI of a scheme this layer does not read is still well-formed.
            if (!strict_name_addr(value))
                return bad("malformed address header");
        } else if (!row.parser(scratch, name, value)) {
            return bad("malformed header value");
        }
        if (node == text_ref("Date") && (value.size() < 4 || value.sub(value.size() - 4) != text_ref(" GMT")))
            return bad("Date not in GMT");
    }
    // To, From, Call-ID and CSeq must each appear exactly once; Max-Forwards and Content-Length
    // may be absent but not repeated.
    if (to != 1 || from != 1 || call_id != 1 || cseq != 1 || max_forwards > 1 || content_length > 1)
        return bad("missing or repeated single-value header");

    const tree& headers = child(root, "Headers");
    if (child(headers, "Via-List").nodes.empty())
        return bad("missing Via");
    if (child(headers, "Call-ID").data.empty())
        return bad("missing Call-ID");
    const tree& seq = child(headers, "CSeq");
    if (!number_at_most(seq.data.view(), 2147483647) || !is_token(attribute(seq, "method")))
        return bad("malformed CSeq");
    if (request && attribute(seq, "method") != attribute(root, "method"))
        return bad("CSeq method differs from the request method");
    const tree& mf = child(headers, "Max-Forwards");
    // Comparing addresses with the shared empty node tells an absent header, which is allowed,
    // from one present with an empty value, which fails the digit test. Expires and Retry-After
    // below follow the same pattern.
    if (&mf != &tree::null_tree() && !number_at_most(mf.data.view(), 255))
        return bad("malformed Max-Forwards");
    const tree& expires = child(headers, "Expires");
    if (&expires != &tree::null_tree() && !is_delta_seconds(expires.data.view()))
        return bad("malformed Expires");
    const tree& retry = child(headers, "Retry-After");
    if (&retry != &tree::null_tree() && !is_delta_seconds(attribute(retry, "seconds")))
        return bad("malformed Retry-After");
    for (const tree& contact : child(headers, "Contact-List").nodes) {
        const tree& params = child(contact, "Params");
        // Presence is tested first because a contact without the parameter is fine, while one
        // whose expires value is empty is refused.
        if (has_attribute(params, "expires") && !is_delta_seconds(attribute(params, "expires")))
            return bad("malformed Contact expires");
    }
    if (!request) {
        const text_ref code = attribute(root, "code");
        if (code[0] < '1' || code[0] > '6')
            return bad("status code out of range");
    }
    return std::nullopt;
}

// Marking a request again replaces the earlier verdict, since set_attribute overwrites attributes
// that already exist.
void mark_refused(tree& request, const rejection& verdict) {
    const std::string code = std::to_string(verdict.code);
    set_attribute(request, "refused", text_ref(code.data(), static_cast<std::int32_t>(code.size())));
    set_attribute(request, "refused-phrase",
                  text_ref(verdict.phrase.data(), static_cast<std::int32_t>(verdict.phrase.size())));
    set_attribute(request, "refused-why", text_ref(verdict.why.data(), static_cast<std::int32_t>(verdict.why.size())));
}

std::optional<rejection> marked_refusal(const tree& request) noexcept {
    const text_ref code = attribute(request, "refused");
    std::int64_t n = 0;
    krel::array_const_ref<char> rest;
    // An unmarked request has no "refused" attribute, reads as empty and returns nothing. A code
    // that is not wholly a number from 400 to 699 is likewise treated as no mark.
    if (code.empty() || !krel::parse_decimal_integer(n, 400, 699, code, &rest) || !rest.empty())
        return std::nullopt;
    const text_ref phrase = attribute(request, "refused-phrase");
    const text_ref why = attribute(request, "refused-why");
    return rejection{static_cast<std::int32_t>(n), std::string_view(phrase.data(), static_cast<std::size_t>(phrase.size())),
                     std::string_view(why.data(), static_cast<std::size_t>(why.size()))};
}

} // namespace Sip
