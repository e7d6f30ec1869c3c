#include "shared/Registrator/AccountValues.h"

#include <algorithm>
#include <random>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "Sip_NonStandardHeaders.h"
#include "krel_integer_text.h"

namespace Registrator::AccountValues {

namespace {

std::string_view view(const krel::stable_array<char>& text) noexcept {
    const krel::string_ref ref = text.view();
    return std::string_view(ref.data(), static_cast<std::size_t>(ref.size()));
}

bool equalsNocase(std::string_view a, std::string_view b) noexcept {
    return krel::equals_nocase(krel::string_ref(a), krel::string_ref(b));
}

bool startsWithNocase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && equalsNocase(text.substr(0, prefix.size()), prefix);
}

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

} // namespace

std::string_view keyText(const krel::xml::tree& account, std::string_view key) noexcept {
    const std::int32_t index = account.find_node_index(krel::string_ref(key));
    return index < 0 ? std::string_view() : view(account.nodes[index].data);
}

std::string_view keyTextNocase(const krel::xml::tree& account, std::string_view key) noexcept {
    for (const krel::xml::tree& child : account.nodes)
        if (equalsNocase(view(child.name), key))
            return view(child.data);
    return {};
}

namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// FNV-1a from a basis drawn once per process: documents come from outside, and names chosen to
// collide under a known basis would make every look-up walk the whole table.
std::uint32_t hashBasis() noexcept {
    static const std::uint32_t basis = []() noexcept {
        try {
            std::random_device device;
            return static_cast<std::uint32_t>(device()) | 1u;
        } catch (...) {
            return 2166136261u;
        }
    }();
    return basis;
}

std::uint32_t hashOf(std::string_view text) noexcept {
    std::uint32_t h = hashBasis();
    for (char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

} // namespace

KeyIndex::KeyIndex(const krel::xml::tree& account) : _account(account) {
    const std::int32_t count = account.nodes.size();
    std::uint32_t size = 16;
    while (size < 2u * static_cast<std::uint32_t>(count))
        size *= 2;
    _mask = size - 1;
    _exact.resize(static_cast<std::int32_t>(size));
    _nocase.resize(static_cast<std::int32_t>(size));
    for (std::int32_t& slot : _exact)
        slot = -1;
    for (std::int32_t& slot : _nocase)
        slot = -1;

    std::int32_t total = 0;
    for (const krel::xml::tree& child : account.nodes)
        total += child.name.view().size();
    // The folded names live in one buffer, reserved first so that the views into it stay valid.
    _folded.reserve(total);
    _foldedNames.reserve(count);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string_view name = view(account.nodes[i].name);
        const std::int32_t at = _folded.size();
        for (char c : name)
            _folded.push_back(lower(c));
        _foldedNames.push_back(std::string_view(_folded.data() + at, name.size()));
    }
    // Children in document order: a name already present keeps its first child.
    const auto insert = [this](krel::array<std::int32_t>& slots, std::string_view name, std::int32_t index, bool folded) {
        for (std::uint32_t h = hashOf(name) & _mask;; h = (h + 1) & _mask) {
            std::int32_t& slot = slots[static_cast<std::int32_t>(h)];
            if (slot < 0) {
                slot = index;
                return;
            }
            if ((folded ? _foldedNames[slot] : view(_account.nodes[slot].name)) == name)
                return;
        }
    };
    for (std::int32_t i = 0; i < count; ++i) {
        insert(_exact, view(account.nodes[i].name), i, false);
        insert(_nocase, _foldedNames[i], i, true);
    }
}

std::int32_t KeyIndex::find(const krel::array<std::int32_t>& slots, std::string_view name, bool folded) const noexcept {
    for (std::uint32_t h = hashOf(name) & _mask;; h = (h + 1) & _mask) {
        const std::int32_t slot = slots[static_cast<std::int32_t>(h)];
        if (slot < 0)
            return -1;
        if ((folded ? _foldedNames[slot] : view(_account.nodes[slot].name)) == name)
            return slot;
    }
}

const krel::xml::tree* KeyIndex::child(std::string_view key) const noexcept {
    const std::int32_t index = find(_exact, key, false);
    return index < 0 ? nullptr : &_account.nodes[index];
}

std::string_view KeyIndex::text(std::string_view key) const noexcept {
    const krel::xml::tree* node = child(key);
    return node ? view(node->data) : std::string_view();
}

std::string_view KeyIndex::textNocase(std::string_view key) const noexcept {
    char buffer[320];
    if (key.size() > sizeof buffer)
        return {};
    for (std::size_t i = 0; i < key.size(); ++i)
        buffer[i] = lower(key[i]);
    const std::int32_t index = find(_nocase, std::string_view(buffer, key.size()), true);
    return index < 0 ? std::string_view() : view(_account.nodes[index].data);
}

bool KeyIndex::hasPrefixNocase(std::string_view prefix) const noexcept {
    for (const std::string_view name : _foldedNames) {
        if (name.size() < prefix.size())
            continue;
        std::size_t i = 0;
        while (i < prefix.size() && name[i] == lower(prefix[i]))
            ++i;
        if (i == prefix.size())
            return true;
    }
    return false;
}

std::string_view booleanAlias(std::string_view key, char (&buffer)[256]) noexcept {
    std::string_view from;
    std::string_view to;
    if (key.starts_with("allow")) {
        from = "allow";
        to = "enable";
    } else if (key.starts_with("enable")) {
        from = "enable";
        to = "allow";
    } else {
        return {};
    }
    const std::size_t length = to.size() + key.size() - from.size();
    if (length > sizeof buffer)
        return {};
    std::memcpy(buffer, to.data(), to.size());
    std::memcpy(buffer + to.size(), key.data() + from.size(), key.size() - from.size());
    return std::string_view(buffer, length);
}

bool readBoolean(const krel::xml::tree& account, std::string_view key, bool defaultValue) {
    return readBoolean(KeyIndex(account), key, defaultValue);
}

bool readBoolean(const KeyIndex& account, std::string_view key, bool defaultValue) noexcept {
    char buffer[256];
    const std::string_view alias = booleanAlias(key, buffer);
    const std::string_view own = account.text(key);
    bool result = defaultValue;
    if (alias.empty()) {
        result = defaultValue ? own != "0" : own == "1";
    } else {
        const std::string_view other = account.text(alias);
        const bool anyOne = own == "1" || other == "1";
        const bool anyZero = own == "0" || other == "0";
        if (defaultValue)
            result = !(anyZero && !anyOne);
        else
            result = anyOne && !anyZero;
    }
    // The alias may name a secret-looking key; it is not kept on the stack after use.
    std::memset(buffer, 0, sizeof buffer);
    return result;
}

std::int32_t triState(std::string_view text) noexcept {
    if (text == "1")
        return 1;
    if (text == "0")
        return 2;
    return 0;
}

bool readInteger(std::string_view text, std::int64_t minimum, std::int64_t maximum, std::int64_t& value) noexcept {
    std::int64_t parsed = 0;
    krel::string_ref rest;
    if (!krel::parse_decimal_integer(parsed, minimum, maximum, krel::string_ref(text), &rest) || !rest.empty())
        return false;
    value = parsed;
    return true;
}

std::int32_t readInt32(std::string_view text, std::int32_t defaultValue) noexcept {
    std::int64_t value = defaultValue;
    (void)readInteger(text, INT32_MIN, INT32_MAX, value);
    return static_cast<std::int32_t>(value);
}

std::uint32_t readUInt32(std::string_view text, std::uint32_t defaultValue) noexcept {
    std::int64_t value = defaultValue;
    (void)readInteger(text, 0, UINT32_MAX, value);
    return static_cast<std::uint32_t>(value);
}

std::uint16_t readPort(std::string_view text, std::uint16_t defaultValue) noexcept {
    std::int64_t value = defaultValue;
    (void)readInteger(text, 0, 65535, value);
    return static_cast<std::uint16_t>(value);
}

std::int64_t readInt64(std::string_view text, std::int64_t defaultValue) noexcept {
    std::int64_t value = defaultValue;
    (void)readInteger(text, INT64_MIN, INT64_MAX, value);
    return value;
}

float readLeadingFloat(std::string_view text, float defaultValue) noexcept {
    if (text.empty())
        return defaultValue;
    // from_chars is locale-independent; it refuses a leading "+", which strtod in the C locale takes.
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '-' && text.front() == '+'))
        return defaultValue;
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end == digits.data())
        return defaultValue;
    return static_cast<float>(value);
}

krel::network::address readAddress(std::string_view text) {
    if (text.empty())
        return {};
    return krel::network::address::parse(krel::string_ref(text), 0, true);
}

bool isSet(const krel::network::address& address) noexcept {
    return !address.host.empty() || address.ipv4 != 0 || address.has_ipv6();
}

krel::string addressText(const krel::network::address& address) {
    krel::string out;
    if (isSet(address))
        address.append_host_port(out);
    return out;
}

krel::generic_peer_address readPeerAddress(std::string_view text) {
    return krel::generic_peer_address::parse(krel::string(text));
}

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

bool isHeaderSafe(std::string_view text) noexcept {
    // The SIP layer's own check of header-rule values, so that both refuse the same texts.
    return Sip::NonStandardHeaders::isValidValue(krel::string_ref(text));
}

krel::array<krel::string> commaList(std::string_view text) {
    krel::array<krel::string> slices;
    while (true) {
        const std::size_t comma = text.find(',');
        slices.push_back(krel::string(trim(text.substr(0, comma))));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return slices;
}

krel::array<krel::string> responseCodeSet(std::string_view text) {
    krel::array<krel::string> set;
    if (text.empty())
        return set;
    for (krel::string& slice : commaList(text)) {
        if (slice.empty())
            continue;
        const auto at = std::lower_bound(set.begin(), set.end(), slice, [](const krel::string& a, const krel::string& b) {
            return krel::compare(a.view(), b.view()) < 0;
        });
        if (at != set.end() && at->view() == slice.view())
            continue;
        set.insert(static_cast<std::int32_t>(at - set.begin()), std::move(slice));
    }
    return set;
}

KnownAddresses readKnownAddresses(std::string_view text) {
    KnownAddresses result;
    if (text.empty())
        return result;
    for (const krel::string& slice : commaList(text)) {
        std::uint32_t v4 = 0;
        krel::network::ipv6_address v6{};
        if (krel::network::address::parse_ipv4(v4, slice.view(), true)) {
            if (v4 != 0)
                result.ipv4.push_back(v4);
        } else if (krel::network::address::parse_ipv6(v6, slice.view())) {
            if (v6 != krel::network::ipv6_address{})
                result.ipv6.push_back(v6);
        } else {
            return KnownAddresses();
        }
    }
    return result;
}

krel::array<ClientCertificate> readClientCertificates(const krel::xml::tree* element) {
    krel::array<ClientCertificate> list;
    if (!element)
        return list;
    for (const krel::xml::tree& child : element->nodes) {
        if (view(child.name) != "certificate")
            continue;
        list.push_back(ClientCertificate{krel::string(view(child.attributes.value_of("host"))), krel::string(view(child.data))});
    }
    return list;
}

void appendHeaderRules(const krel::xml::tree* element, krel::array<HeaderRule>& rules) {
    if (!element)
        return;
    for (const krel::xml::tree& child : element->nodes) {
        if (view(child.name) != "header")
            continue;
        const std::string_view method = view(child.attributes.value_of("method"));
        const std::string_view name = view(child.attributes.value_of("name"));
        const std::string_view value = view(child.attributes.value_of("value"));
        const std::string_view code = view(child.attributes.value_of("responseCode"));
        if (method.empty() || name.empty())
            continue;
        if (!isHeaderSafe(method) || !isHeaderSafe(name) || !isHeaderSafe(value) || !isHeaderSafe(code))
            continue;
        rules.push_back(HeaderRule{krel::string(method), krel::string(name), krel::string(value), krel::string(code)});
    }
}

RouteSetList readRouteSets(const krel::xml::tree* element) {
    RouteSetList sets;
    if (!element)
        return sets;
    for (const krel::xml::tree& set : element->nodes) {
        krel::array<Route> routes;
        for (const krel::xml::tree& route : set.nodes)
            routes.push_back(Route{readAddress(view(route.attributes.value_of("host"))),
                                   krel::string(view(route.attributes.value_of("transport")))});
        sets.push_back(std::move(routes));
    }
    return sets;
}

std::string_view withoutSecureWebScheme(std::string_view text) noexcept {
    if (startsWithNocase(text, "https://"))
        text.remove_prefix(8);
    return text;
}

Rurezizer::WebService::Definition readWebService(const krel::xml::tree& account, std::string_view prefix) {
    return readWebService(KeyIndex(account), prefix);
}

Rurezizer::WebService::Definition readWebService(const KeyIndex& account, std::string_view prefix) {
    using Definition = Rurezizer::WebService::Definition;
    Definition d;
    char name[320];
    // Most accounts define few of the web services asked for: one pass over the names answers all of
    // an absent service's keys, which then read as empty like any missing key.
    const bool present = account.hasPrefixNocase(prefix);
    const auto key = [&](std::string_view suffix) -> std::string_view {
        if (!present || prefix.size() + suffix.size() > sizeof name)
            return {};
        std::memcpy(name, prefix.data(), prefix.size());
        std::memcpy(name + prefix.size(), suffix.data(), suffix.size());
        return account.textNocase(std::string_view(name, prefix.size() + suffix.size()));
    };
    d.url = krel::string(key("Url"));
    d.postData = krel::string(key("PostData"));
    const std::string_view contentType = key("ContentType");
    d.contentType = krel::string(contentType.empty() ? std::string_view("application/x-www-form-urlencoded") : contentType);
    d.customHeaders = krel::string(key("CustomHeaders"));
    static constexpr std::pair<std::string_view, Definition::Method> methods[] = {
        {"get", Definition::Method::Get},   {"post", Definition::Method::Post},     {"put", Definition::Method::Put},
        {"head", Definition::Method::Head}, {"delete", Definition::Method::Delete}, {"patch", Definition::Method::Patch},
    };
    const std::string_view method = key("Method");
    for (const auto& [text, value] : methods)
        if (equalsNocase(method, text))
            d.method = value;
    if (d.method == Definition::Method::None && !d.url.empty())
        d.method = d.postData.empty() ? Definition::Method::Get : Definition::Method::Post;
    d.timeout = readUInt32(key("Timeout"), 0);
    d.authUsername = krel::string(key("AuthUsername"));
    d.authPassword = krel::string(key("AuthPassword"));
    d.authType = krel::string(key("AuthType"));
    d.builtInBody = krel::string(key("BuiltInBody"));
    const std::string_view logging = key("Logging");
    if (equalsNocase(logging, "basic"))
        d.logging = Definition::Logging::Basic;
    else if (equalsNocase(logging, "includeResponse"))
        d.logging = Definition::Logging::IncludeResponse;
    else if (equalsNocase(logging, "full"))
        d.logging = Definition::Logging::Full;
    d.badTokenStatusCode = krel::string(key("BadTokenStatusCode"));
    d.logOutStatusCode = krel::string(key("LogOutStatusCode"));
    d.replacementMissingCode = krel::string(key("ReplacementMissingCode"));
    return d;
}

} // namespace Registrator::AccountValues
