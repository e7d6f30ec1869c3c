#include "Sip_MatchingRules.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "krel_integer_text.h"
#include "sip/sip_message.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

char fold(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_bytes(char a, char b, bool nocase) noexcept {
    return nocase ? fold(a) == fold(b) : a == b;
}

// Bytes on which the two names agree from the start (or, with `from_end`, from the end).
std::int32_t agreeing(text a, text b, bool nocase, bool from_end) noexcept {
    const std::int32_t n = std::min(a.size(), b.size());
    std::int32_t i = 0;
    if (from_end) {
        while (i < n && same_bytes(a[a.size() - 1 - i], b[b.size() - 1 - i], nocase))
            ++i;
    } else {
        while (i < n && same_bytes(a[i], b[i], nocase))
            ++i;
    }
    return i;
}

bool equal_names(text a, text b, bool nocase) noexcept {
    return a.size() == b.size() && agreeing(a, b, nocase, false) == a.size();
}

// Whether `part` is a prefix (suffix) of `whole`.
bool is_part(text part, text whole, bool nocase, bool suffix) noexcept {
    return part.size() <= whole.size() && agreeing(part, whole, nocase, suffix) == part.size();
}

// Equal to the lower-case `form` without regard to ASCII case.
bool is_form(text t, std::string_view form) noexcept {
    return equal_names(t, text(form), true);
}

// "name:N" with the name one of the spellings; the count on success.
bool parse_numbered(text t, std::string_view spelling1, std::string_view spelling2, std::int32_t& count) noexcept {
    t = trim(t);
    std::int32_t colon = 0;
    while (colon < t.size() && t[colon] != ':')
        ++colon;
    if (colon == 0 || colon == t.size())
        return false;
    const text name = Sip::trim_right(t.sub(0, colon));
    if (!is_form(name, spelling1) && !(spelling2.empty() ? false : is_form(name, spelling2)))
        return false;
    text number = t.sub(colon + 1);
    while (!number.empty() && is_space(number[0]))
        number = number.sub(1);
    // The reader accepts a sign; only "+" may stand before the count.
    if (!number.empty() && number[0] == '-')
        return false;
    std::int64_t value = 0;
    text rest;
    if (!krel::parse_decimal_integer(value, 1, 2147483647, number, &rest) || !rest.empty())
        return false;
    count = static_cast<std::int32_t>(value);
    return true;
}

struct rule_form {
    MatchingRule::Kind kind;
    std::string_view written;
    std::string_view other; // the second accepted spelling, empty when none
    bool numbered;
};

// In the kinds' order, which is also the order the account layer tries them in.
constexpr rule_form forms[] = {
    {MatchingRule::Kind::exact, "exact", "", false},
    {MatchingRule::Kind::nocaseExact, "nocase_exact", "nocaseexact", false},
    {MatchingRule::Kind::prefix, "prefix", "", true},
    {MatchingRule::Kind::nocasePrefix, "nocase_prefix", "nocaseprefix", true},
    {MatchingRule::Kind::suffix, "suffix", "", true},
    {MatchingRule::Kind::nocaseSuffix, "nocase_suffix", "nocasesuffix", true},
    {MatchingRule::Kind::prefixOfEither, "prefix_of_either", "prefixofeither", false},
    {MatchingRule::Kind::nocasePrefixOfEither, "nocase_prefix_of_either", "nocaseprefixofeither", false},
    {MatchingRule::Kind::suffixOfEither, "suffix_of_either", "suffixofeither", false},
    {MatchingRule::Kind::nocaseSuffixOfEither, "nocase_suffix_of_either", "nocasesuffixofeither", false},
};

const rule_form& form_of(MatchingRule::Kind kind) noexcept {
    return forms[static_cast<std::size_t>(kind)];
}

bool recognise(MatchingRule& rule, MatchingRule::Kind kind, text t) noexcept {
    const rule_form& f = form_of(kind);
    if (f.numbered) {
        std::int32_t count = 0;
        if (!parse_numbered(t, f.written, f.other, count))
            return false;
        rule = MatchingRule(kind, count);
        return true;
    }
    const text name = trim(t);
    if (!is_form(name, f.written) && (f.other.empty() || !is_form(name, f.other)))
        return false;
    rule = MatchingRule(kind);
    return true;
}

} // namespace

bool MatchingRule::matches(text a, text b) const noexcept {
    if (!_set)
        return false;
    const auto k = static_cast<std::int32_t>(_kind);
    const bool nocase = k % 2 == 1;
    switch (_kind) {
    case Kind::exact:
    case Kind::nocaseExact:
        return equal_names(a, b, nocase);
    case Kind::prefix:
    case Kind::nocasePrefix:
        return agreeing(a, b, nocase, false) >= _count;
    case Kind::suffix:
    case Kind::nocaseSuffix:
        return agreeing(a, b, nocase, true) >= _count;
    case Kind::prefixOfEither:
    case Kind::nocasePrefixOfEither:
    case Kind::suffixOfEither:
    case Kind::nocaseSuffixOfEither: {
        const bool suffix = _kind == Kind::suffixOfEither || _kind == Kind::nocaseSuffixOfEither;
        return is_part(a, b, nocase, suffix) || is_part(b, a, nocase, suffix);
    }
    }
    return false;
}

void MatchingRule::write(krel::string& out) const {
    if (!_set)
        return;
    const rule_form& f = form_of(_kind);
    out.append(text(f.written));
    if (f.numbered) {
        out.append(text(":"));
        const std::string count = std::to_string(_count);
        out.append(text(count));
    }
}

void MatchingRule::swap(MatchingRule& other) noexcept {
    std::swap(*this, other);
}

bool MatchingRule::parseExact(text t) noexcept { return recognise(*this, Kind::exact, t); }
bool MatchingRule::parseNocaseExact(text t) noexcept { return recognise(*this, Kind::nocaseExact, t); }
bool MatchingRule::parsePrefix(text t) noexcept { return recognise(*this, Kind::prefix, t); }
bool MatchingRule::parseNocasePrefix(text t) noexcept { return recognise(*this, Kind::nocasePrefix, t); }
bool MatchingRule::parseSuffix(text t) noexcept { return recognise(*this, Kind::suffix, t); }
bool MatchingRule::parseNocaseSuffix(text t) noexcept { return recognise(*this, Kind::nocaseSuffix, t); }
bool MatchingRule::parsePrefixOfEither(text t) noexcept { return recognise(*this, Kind::prefixOfEither, t); }
bool MatchingRule::parseNocasePrefixOfEither(text t) noexcept {
    return recognise(*this, Kind::nocasePrefixOfEither, t);
}
bool MatchingRule::parseSuffixOfEither(text t) noexcept { return recognise(*this, Kind::suffixOfEither, t); }
bool MatchingRule::parseNocaseSuffixOfEither(text t) noexcept {
    return recognise(*this, Kind::nocaseSuffixOfEither, t);
}

bool MatchingRule::parse(text t) noexcept {
    for (const rule_form& f : forms)
        if (recognise(*this, f.kind, t))
            return true;
    return false;
}

// ---- identity orders

const char* identitySourceName(IdentitySource source) noexcept {
    switch (source) {
    case IdentitySource::None:
        return "None";
    case IdentitySource::From:
        return "From";
    case IdentitySource::To:
        return "To";
    case IdentitySource::PAssertedIdentity:
        return "P-Asserted-Identity";
    case IdentitySource::PPreferredIdentity:
        return "P-Preferred-Identity";
    case IdentitySource::RemotePartyId:
        return "Remote-Party-ID";
    case IdentitySource::InfoBodyFrom:
        return "Info-Body-From";
    case IdentitySource::InfoBodyTo:
        return "Info-Body-To";
    }
    return "!!!";
}

IdentityOrder::IdentityOrder(std::initializer_list<IdentitySource> sources) noexcept {
    for (IdentitySource s : sources)
        append(s);
}

IdentityOrder IdentityOrder::incomingDefault() noexcept {
    return {IdentitySource::PAssertedIdentity, IdentitySource::From, IdentitySource::RemotePartyId,
            IdentitySource::PPreferredIdentity};
}

IdentityOrder IdentityOrder::outgoingDefault() noexcept {
    return {IdentitySource::PAssertedIdentity, IdentitySource::To, IdentitySource::RemotePartyId,
            IdentitySource::PPreferredIdentity};
}

bool IdentityOrder::append(IdentitySource source) noexcept {
    if (_count >= capacity)
        return false;
    _sources[static_cast<std::size_t>(_count++)] = source;
    return true;
}

void IdentityOrder::parse(text t) noexcept {
    struct token {
        std::string_view name;
        IdentitySource source;
    };
    static constexpr token tokens[] = {
        {"from", IdentitySource::From},
        {"to", IdentitySource::To},
        {"pai", IdentitySource::PAssertedIdentity},
        {"ppi", IdentitySource::PPreferredIdentity},
        {"rpid", IdentitySource::RemotePartyId},
        {"ibfrom", IdentitySource::InfoBodyFrom},
        {"ibto", IdentitySource::InfoBodyTo},
    };
    std::int32_t at = 0;
    while (_count < capacity) {
        while (at < t.size() && is_space(t[at]))
            ++at;
        if (at >= t.size())
            return;
        std::int32_t end = at;
        while (end < t.size() && t[end] != ',')
            ++end;
        const text name = Sip::trim_right(t.sub(at, end - at));
        at = end < t.size() ? end + 1 : end;
        for (const token& k : tokens) {
            if (name == text(k.name)) {
                append(k.source);
                break;
            }
        }
    }
}

void IdentityOrder::parseIncoming(text t) noexcept {
    clear();
    parse(t);
    if (_count == 0)
        *this = incomingDefault();
}

void IdentityOrder::parseOutgoing(text t) noexcept {
    clear();
    parse(t);
    if (_count == 0)
        *this = outgoingDefault();
}

void IdentityOrder::write(krel::string& out) const {
    for (std::int32_t i = 0; i < _count; ++i) {
        if (i > 0)
            out.append(text(", "));
        out.append(text(identitySourceName((*this)[i])));
    }
}

void IdentityOrder::swap(IdentityOrder& other) noexcept {
    std::swap(_sources, other._sources);
    std::swap(_count, other._count);
}

bool operator==(const IdentityOrder& a, const IdentityOrder& b) noexcept {
    return a._count == b._count && std::equal(a.begin(), a.end(), b.begin());
}

// ---- route sets

namespace {

constexpr std::string_view route_name = "Route";

// The "Uri" transport texts map onto the URI's own "transport" parameter, which knows no "tls+sip:".
text uri_parameter_transport(text lower_case) noexcept {
    if (lower_case == text("tcp") || lower_case == text("tls"))
        return "tcp";
    if (lower_case == text("tls+sip:"))
        return "tls";
    return "udp";
}

void fill(krel::xml::tree& route, const krel::network::address& address, text transport, std::uint32_t flags) {
    tree& uri = child_add(route, "Uri");
    const krel::string literal = krel::network::address::ip_to_bracketed_string(address, text());
    const krel::string host = literal.empty() ? address.host : literal;
    set_attribute(uri, "host", host);
    if (!address.host.empty() && text(address.host) != text(host))
        set_attribute(uri, "host-name", address.host);
    krel::string port;
    if (address.port != 0)
        krel::network::append_port(port, address.port);
    set_attribute(uri, "port", port);
    krel::string lower(transport);
    for (char& c : lower)
        c = fold(c);
    set_attribute(uri, "transport", lower);
    tree& params = child_add(uri, "Params");
    set_attribute(params, "transport", uri_parameter_transport(lower));
    if (flags & RouteSet::looseRouting)
        set_attribute(params, "lr", text());
    else
        (void)params.attributes.remove(text("lr"));
    set_attribute(route, "role", (flags & RouteSet::outboundProxy) ? text("outbound-proxy") : text());
}

const tree& entry_uri(const tree& routeSet, std::int32_t index) noexcept {
    return child(routeSet.nodes[index], "Uri");
}

} // namespace

void RouteSet::insert(krel::xml::tree& routeSet, std::int32_t index, const krel::network::address& address,
                      text transport, std::uint32_t flags) {
    index = std::clamp(index, 0, routeSet.nodes.size());
    tree& route = routeSet.nodes.insert(index, krel::auto_ptr<tree>(new tree(krel::stable_array<char>(route_name))));
    fill(route, address, transport, flags);
}

void RouteSet::append(krel::xml::tree& routeSet, const krel::network::address& address, text transport,
                      std::uint32_t flags) {
    insert(routeSet, routeSet.nodes.size(), address, transport, flags);
    const std::int32_t n = routeSet.nodes.size();
    if (n >= 2 && routeSet.nodes[n - 1] == routeSet.nodes[n - 2])
        routeSet.nodes.erase(n - 1);
}

RouteSet::Entry RouteSet::read(const krel::xml::tree& routeSet, std::int32_t index) {
    Entry e;
    const tree& route = routeSet.nodes[index];
    const tree& uri = child(route, "Uri");
    std::uint16_t port = 0;
    if (!krel::network::parse_port_or_zero(port, attribute(uri, "port")))
        port = 0;
    e.address = krel::network::address::parse(attribute(uri, "host"), port, true);
    if (e.address.host.empty())
        e.address.host = krel::string(attribute(uri, "host-name"));
    e.transport = krel::string(attribute(uri, "transport"));
    e.looseRouting = has_attribute(child(uri, "Params"), "lr");
    e.outboundProxy = attribute(route, "role") == text("outbound-proxy");
    return e;
}

bool RouteSet::isOutboundProxy(const krel::xml::tree& routeSet, std::int32_t index) noexcept {
    return attribute(routeSet.nodes[index], "role") == text("outbound-proxy");
}

krel::stable_array<char> RouteSet::host(const krel::xml::tree& routeSet, std::int32_t index) noexcept {
    return entry_uri(routeSet, index).attributes.value_of(text("host"));
}

krel::stable_array<char> RouteSet::transport(const krel::xml::tree& routeSet, std::int32_t index) noexcept {
    return entry_uri(routeSet, index).attributes.value_of(text("transport"));
}

} // namespace Sip
