#pragma once

// Three small value types of an account's settings that the engine consults on every request, each
// with the text form the account layer reads from preferences and the settings dump writes:
//  - MatchingRule: how the user of an incoming request's To header is compared with the account's
//    user name;
//  - IdentityOrder: the order in which identity headers are tried for the remote party of a call;
//  - RouteSet: the account's pre-loaded route set, "Route" elements under an XML node.
//
// Plain values: one thread changes one at a time, any thread may read a copy.

#include <array>
#include <cstdint>

#include "krel_array.h"
#include "krel_network_address.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

class MatchingRule {
public:
    enum class Kind : std::int32_t {
        exact = 0,
        nocaseExact = 1,
        prefix = 2,
        nocasePrefix = 3,
        suffix = 4,
        nocaseSuffix = 5,
        prefixOfEither = 6,
        nocasePrefixOfEither = 7,
        suffixOfEither = 8,
        nocaseSuffixOfEither = 9,
    };

    // No rule: matches nothing and writes as the empty text.
    MatchingRule() noexcept = default;
    // `count` is meaningful for the prefix and suffix kinds (2 to 5) only.
    explicit MatchingRule(Kind kind, std::int32_t count = 0) noexcept : _kind(kind), _count(count), _set(true) {}

    bool isSet() const noexcept { return _set; }
    Kind kind() const noexcept { return _kind; }
    std::int32_t count() const noexcept { return _count; }

    // Symmetric in the two names; byte-wise, with ASCII case folding for the nocase kinds. The
    // prefix and suffix kinds match when the names agree on at least `count` bytes from the start
    // (or end), so two equal names shorter than that do not match; the "of either" kinds match when
    // one name is a prefix (suffix) of the other, the empty name included.
    bool matches(krel::array_const_ref<char> a, krel::array_const_ref<char> b) const noexcept;

    // Appends the written form ("exact", "nocase_prefix:3", ...); nothing for no rule.
    void write(krel::string& out) const;

    // Takes kind and count from `other`; no rule there leaves no rule here.
    void assign(const MatchingRule& other) noexcept { *this = other; }
    void swap(MatchingRule& other) noexcept;

    // Recognisers, one per form: white space around the text is ignored and letters compare without
    // regard to case; a form with two spellings accepts both ("nocase_exact", "nocaseexact"). The
    // numbered forms take "name:N" with white space allowed before and after the colon and N from 1
    // to 2147483647 (an optional "+", nothing after it). True (and the rule set) when the text is
    // that form; false leaves the rule as it was.
    [[nodiscard]] bool parseExact(krel::array_const_ref<char> text) noexcept;
    [[nodiscard]] bool parseNocaseExact(krel::array_const_ref<char> text) noexcept;
    [[nodiscard]] bool parsePrefix(krel::array_const_ref<char> text) noexcept;
    [[nodiscard]] bool parseNocasePrefix(krel::array_const_ref<char> text) noexcept;
    [[nodiscard]] bool parseSuffix(krel::array_const_ref<char> text) noexcept;
    [[nodiscard]] bool parseNocaseSuffix(krel::array_const_ref<char> text) noexcept;
    [[nodiscard]] bool parsePrefixOfEither(krel::array_const_ref<char> text) noexcept;
    [[nodiscard]] bool parseNocasePrefixOfEither(krel::array_const_ref<char> text) noexcept;
    [[nodiscard]] bool parseSuffixOfEither(krel::array_const_ref<char> text) noexcept;
    [[nodiscard]] bool parseNocaseSuffixOfEither(krel::array_const_ref<char> text) noexcept;

    // The recognisers in the account layer's order (exact first, nocase_suffix_of_either last); the
    // first that fits sets the rule. False when none fits, and the rule stays as it was.
    [[nodiscard]] bool parse(krel::array_const_ref<char> text) noexcept;

    friend bool operator==(const MatchingRule&, const MatchingRule&) = default;

private:
    Kind _kind = Kind::exact;
    std::int32_t _count = 0;
    bool _set = false;
};

enum class IdentitySource : std::int32_t {
    None = 0,
    From = 1,
    To = 2,
    PAssertedIdentity = 3,
    PPreferredIdentity = 4,
    RemotePartyId = 5,
    InfoBodyFrom = 6,
    InfoBodyTo = 7,
};

// "None", "From", "To", "P-Asserted-Identity", "P-Preferred-Identity", "Remote-Party-ID",
// "Info-Body-From", "Info-Body-To"; "!!!" for any other value.
const char* identitySourceName(IdentitySource source) noexcept;

class IdentityOrder {
public:
    static constexpr std::int32_t capacity = 6;

    IdentityOrder() noexcept = default;
    IdentityOrder(std::initializer_list<IdentitySource> sources) noexcept;

    // P-Asserted-Identity, From, Remote-Party-ID, P-Preferred-Identity.
    static IdentityOrder incomingDefault() noexcept;
    // P-Asserted-Identity, To, Remote-Party-ID, P-Preferred-Identity.
    static IdentityOrder outgoingDefault() noexcept;

    std::int32_t size() const noexcept { return _count; }
    IdentitySource operator[](std::int32_t index) const noexcept { return _sources[static_cast<std::size_t>(index)]; }
    const IdentitySource* begin() const noexcept { return _sources.data(); }
    const IdentitySource* end() const noexcept { return _sources.data() + _count; }
    void clear() noexcept { _count = 0; }
    // False when the order is full.
    bool append(IdentitySource source) noexcept;

    // Appends the sources named in a comma-separated text of the tokens "from", "to", "pai", "ppi",
    // "rpid", "ibfrom", "ibto" (case matters; white space around tokens is ignored); other tokens are
    // skipped, and reading stops when the order is full.
    void parse(krel::array_const_ref<char> text) noexcept;
    // Clear, parse, and the incoming (outgoing) default in place of an order that recognised nothing.
    void parseIncoming(krel::array_const_ref<char> text) noexcept;
    void parseOutgoing(krel::array_const_ref<char> text) noexcept;

    // The source names joined with ", ", as the settings dump writes them.
    void write(krel::string& out) const;

    void swap(IdentityOrder& other) noexcept;

    friend bool operator==(const IdentityOrder& a, const IdentityOrder& b) noexcept;

private:
    std::array<IdentitySource, capacity> _sources{};
    std::int32_t _count = 0;
};

// A route set is the child list of an XML node, one "Route" element per entry:
//   <Route role="outbound-proxy|"><Uri host=".." host-name=".." port=".." transport=".."><Params
//   transport="udp|tcp|tls" lr=""/></Uri></Route>
// Entries count from 0. An entry without a "Uri" child reads as empty texts.
struct RouteSet {
    enum Flags : std::uint32_t {
        outboundProxy = 1,
        looseRouting = 2,
    };

    struct Entry {
        krel::network::address address;
        krel::string transport;
        bool looseRouting = false;
        bool outboundProxy = false;
    };

    // Adds an entry at the end, unless it would be identical to the entry before it (then nothing
    // changes): a repeated append never leaves two identical entries at the end.
    static void append(krel::xml::tree& routeSet, const krel::network::address& address,
                       krel::array_const_ref<char> transport, std::uint32_t flags);
    // Adds an entry at `index` (0 to the number of children).
    static void insert(krel::xml::tree& routeSet, std::int32_t index, const krel::network::address& address,
                       krel::array_const_ref<char> transport, std::uint32_t flags);

    // The entry at `index` (0 <= index < children); the port reads as 0 when it is not a number from
    // 0 to 65535, and the host name comes from "host-name" when "host" held an IP literal.
    static Entry read(const krel::xml::tree& routeSet, std::int32_t index);
    static bool isOutboundProxy(const krel::xml::tree& routeSet, std::int32_t index) noexcept;
    // The "host" and "transport" texts of the entry's "Uri".
    static krel::stable_array<char> host(const krel::xml::tree& routeSet, std::int32_t index) noexcept;
    static krel::stable_array<char> transport(const krel::xml::tree& routeSet, std::int32_t index) noexcept;
};

} // namespace Sip
