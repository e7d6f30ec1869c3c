// Reading an account document's texts into typed values. Every reader here is total: a text that
// does not fit leaves the caller's default, a structured child missing what it needs is skipped, and
// nothing is reported. Documents come from provisioning and are untrusted: no reader recurses, and the
// texts that end up in SIP header lines are refused when they hold a line break or a NUL.
//
// Thread: plain functions over the caller's values; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "krel_array.h"
#include "krel_network_address.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Registrator::AccountValues {

// The text of the first child named exactly `key`; empty when there is none.
std::string_view keyText(const krel::xml::tree& account, std::string_view key) noexcept;
// The same for a child named `key` ignoring ASCII case (web-service keys).
std::string_view keyTextNocase(const krel::xml::tree& account, std::string_view key) noexcept;

// The account element's children by name, for reading a few hundred keys out of a few hundred
// children without a scan per key. It refers to the element, which must outlive it and stay unchanged.
class KeyIndex {
public:
    explicit KeyIndex(const krel::xml::tree& account);

    // The first child named exactly `key`, or null.
    const krel::xml::tree* child(std::string_view key) const noexcept;
    // Its text; empty when there is none.
    std::string_view text(std::string_view key) const noexcept;
    // The text of the first child whose name equals `key` ignoring ASCII case.
    std::string_view textNocase(std::string_view key) const noexcept;
    // Whether some child's name begins with `prefix` ignoring ASCII case.
    bool hasPrefixNocase(std::string_view prefix) const noexcept;

private:
    // Open addressing over a power of two of slots, at most half full; a slot holds a child's position
    // (the first child of each name) or -1.
    std::int32_t find(const krel::array<std::int32_t>& slots, std::string_view name, bool folded) const noexcept;

    const krel::xml::tree& _account;
    krel::string _folded; // every name with its ASCII capitals made small, one after another
    krel::array<std::string_view> _foldedNames; // by child position, into _folded
    krel::array<std::int32_t> _exact;
    krel::array<std::int32_t> _nocase;
    std::uint32_t _mask = 0;
};

// The alias of a boolean key: "allow..." <-> "enable..."; empty when the key has none. The result
// lives in `buffer` (256 characters), which the caller wipes after use.
std::string_view booleanAlias(std::string_view key, char (&buffer)[256]) noexcept;
// A boolean key with its alias: only "1" and "0" count, and a contradiction keeps the default.
bool readBoolean(const KeyIndex& account, std::string_view key, bool defaultValue) noexcept;
bool readBoolean(const krel::xml::tree& account, std::string_view key, bool defaultValue);
// The single-text forms: true exactly for "1"; false exactly for "0".
inline bool isOne(std::string_view text) noexcept { return text == "1"; }
inline bool notZero(std::string_view text) noexcept { return text != "0"; }
// "1" on (1), "0" off (2), anything else not set (0).
std::int32_t triState(std::string_view text) noexcept;

// The whole text as a decimal number with an optional sign, within [minimum, maximum]; otherwise
// `value` is left as it is. True when the text was taken.
bool readInteger(std::string_view text, std::int64_t minimum, std::int64_t maximum, std::int64_t& value) noexcept;
std::int32_t readInt32(std::string_view text, std::int32_t defaultValue) noexcept;
std::uint32_t readUInt32(std::string_view text, std::uint32_t defaultValue) noexcept;
std::uint16_t readPort(std::string_view text, std::uint16_t defaultValue) noexcept;
std::int64_t readInt64(std::string_view text, std::int64_t defaultValue) noexcept;
// A C-locale floating-point number from the start of the text (what follows is ignored); the default
// when no character formed a number.
float readLeadingFloat(std::string_view text, float defaultValue) noexcept;

// Host, host:port, [IPv6] or [IPv6]:port, without a default port; the empty text gives the empty
// address.
krel::network::address readAddress(std::string_view text);
// Whether an address names anything (a host name or an IP address).
bool isSet(const krel::network::address& address) noexcept;
// The address as the document wrote it back: host, and ":port" when it has one.
krel::string addressText(const krel::network::address& address);

// A forwarding target: a SIP/tel URI, a telephone number (normalised) or other text.
krel::generic_peer_address readPeerAddress(std::string_view text);

// White space (space, tab, CR, LF) off both ends.
std::string_view trim(std::string_view text) noexcept;
// Whether the text may stand in a SIP header line: no CR, LF or NUL.
bool isHeaderSafe(std::string_view text) noexcept;

// Slices between commas, trimmed, in order (empty slices kept).
krel::array<krel::string> commaList(std::string_view text);
// Slices between commas, trimmed, empty ones skipped, sorted byte-wise without duplicates.
krel::array<krel::string> responseCodeSet(std::string_view text);

struct KnownAddresses {
    krel::array<std::uint32_t> ipv4;
    krel::array<krel::network::ipv6_address> ipv6;

    bool empty() const noexcept { return ipv4.empty() && ipv6.empty(); }
};
// Comma-separated IPv4 and IPv6 addresses; the unspecified ones are skipped, and one slice that is
// neither rejects the whole value (an empty set).
KnownAddresses readKnownAddresses(std::string_view text);

struct ClientCertificate {
    krel::string host;
    krel::string certificate;
};
// The "certificate" children of `clientCertificates`, in document order.
krel::array<ClientCertificate> readClientCertificates(const krel::xml::tree* element);

struct HeaderRule {
    krel::string method;
    krel::string name;
    krel::string value;
    krel::string responseCode;
};
// The "header" children of `headers` that have a method and a name, appended to `rules`. A rule with
// a line break or NUL in any of its texts is dropped: it would split the header into two.
void appendHeaderRules(const krel::xml::tree* element, krel::array<HeaderRule>& rules);

struct Route {
    krel::network::address host;
    krel::string transport;
};
using RouteSetList = krel::array<krel::array<Route>>;
// Every child of `ciscoRedundantRouteSets` is a set, each of its children a route ("host", "transport").
RouteSetList readRouteSets(const krel::xml::tree* element);

// The matching that a leading "https://" gets in `pelsoRegServer`: removed, compared ignoring case.
std::string_view withoutSecureWebScheme(std::string_view text) noexcept;

} // namespace Registrator::AccountValues

#include "shared/WebService/Definition.h"

namespace Registrator::AccountValues {

// The definition read from the keys `prefix` + "Url", "PostData", ... (suffixes matched ignoring case).
Rurezizer::WebService::Definition readWebService(const KeyIndex& account, std::string_view prefix);
Rurezizer::WebService::Definition readWebService(const krel::xml::tree& account, std::string_view prefix);

} // namespace Registrator::AccountValues
