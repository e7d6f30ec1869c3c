#include "Sip_Shared_Headers.h"

#include <limits>
#include <string>
#include <string_view>

#include "krel_integer_text.h"
#include "sip/sip_message.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

krel::stable_array<char> unquoted(const krel::stable_array<char>& value) {
    return has_matching_quotes(value.view()) ? krel::stable_array<char>(without_matching_quotes(value.view())) : value;
}

// The first attribute whose name equals `name` without regard to ASCII case.
const krel::xml::attribute* find_nocase(const krel::xml::attribute_list& list, text name) noexcept {
    for (const krel::xml::attribute& a : list)
        if (same_nocase(a.name.view(), name))
            return &a;
    return nullptr;
}

} // namespace

bool Reason::isEmpty() const noexcept {
    return protocol.view().empty() && cause.view().empty() && text.view().empty();
}

void Reason::fromMessage(const krel::xml::tree& message) {
    Reason read;
    const tree& list = child(child(message, "Headers"), "Reason-List");
    for (const tree& entry : list.nodes) {
        read.protocol = entry.attributes.value_of("protocol");
        const krel::xml::attribute_list& params = child(entry, "Params").attributes;
        if (const krel::xml::attribute* c = find_nocase(params, "cause"))
            read.cause = unquoted(c->value);
        if (const krel::xml::attribute* t = find_nocase(params, "text"))
            read.text = unquoted(t->value);
        if (read.isSip())
            break;
    }
    *this = std::move(read);
}

void Reason::writeTo(krel::xml::tree& message) const {
    auto node = krel::auto_ptr<tree>(new tree("Reason"));
    node->attributes.set("protocol", protocol);
    tree& params = child_add(*node, "Params");
    params.attributes.set("cause", cause);
    if (has_matching_quotes(text.view())) {
        params.attributes.set("text", text);
    } else {
        krel::string quoted("\"");
        quoted.append(text.view());
        quoted.append(krel::array_const_ref<char>("\""));
        params.attributes.set("text", quoted);
    }
    tree& list = child_add(child_add(message, "Headers"), "Reason-List");
    const std::int32_t at = list.nodes.find_index("Reason");
    if (at >= 0) {
        list.nodes.erase(at);
        list.nodes.insert(at, std::move(node));
    } else {
        list.nodes.append(std::move(node));
    }
}

bool Reason::isSip() const noexcept {
    return protocol.view().size() == 3 && same_nocase(protocol.view(), "SIP");
}

bool Reason::isSipCause200() const noexcept {
    return isSip() && cause.view() == krel::array_const_ref<char>("200");
}

Warning::Warning(std::int32_t warnCode) : code(warnCode) {
    if (warnCode != 0)
        phrase = codeText(warnCode);
}

Warning::Warning(text t) : code(t.empty() ? 0 : 399), phrase(t) {}

const char* Warning::codeText(std::int32_t warnCode) noexcept {
    switch (warnCode) {
    case 0:
        return "Unspecified";
    case 300:
        return "Incompatible Network Protocol";
    case 301:
        return "Incompatible Network Address Format";
    case 302:
        return "Incompatible Transport Protocol";
    case 303:
        return "Incompatible Bandwidth Units";
    case 304:
        return "Media Type Not Available";
    case 305:
        return "Incompatible Media Format";
    case 306:
        return "Attribute Not Understood";
    case 307:
        return "Session Description Parameter Not Understood";
    case 330:
        return "Multicast Not Available";
    case 331:
        return "Unicast Not Available";
    case 370:
        return "Insufficient Bandwidth";
    case 380:
        return "SIPS Not Allowed";
    case 381:
        return "SIPS Required";
    case 399:
        return "Miscellaneous Warning";
    default:
        return "Unknown Warning Code";
    }
}

void Warning::writeTo(krel::xml::tree& message) const {
    if (isEmpty())
        return;
    tree& list = child_add(child_add(message, "Headers"), "Warning-List");
    tree& w = list.nodes.append(krel::auto_ptr<tree>(new tree("Warning")));
    const std::string digits = std::to_string(code);
    w.attributes.set("code", text(digits));
    w.attributes.set("phrase", phrase);
}

std::optional<std::int32_t> readRetryAfter(const krel::xml::tree& message) {
    const tree& header = child(child(message, "Headers"), "Retry-After");
    const krel::xml::attribute* seconds = header.attributes.find("seconds");
    if (!seconds)
        return std::nullopt;
    std::int64_t value = 0;
    text rest;
    if (!krel::parse_decimal_integer(value, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max(), seconds->value.view(), &rest) ||
        !rest.empty())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void ContentType::fromTree(const krel::xml::tree& header) {
    type = header.attributes.value_of("type");
    params = child(header, "Params").attributes;
}

void ContentType::writeTo(krel::xml::tree& header) const {
    header.attributes.set("type", type);
    child_add(header, "Params").attributes = params;
}

void ContentType::toDumpXml(krel::xml::tree& node) const {
    node.attributes.set("Type", type);
    child_add(node, "Params").attributes = params;
}

std::int32_t parseExpires(text t, std::int32_t fallback) noexcept {
    std::uint32_t value = 0;
    std::uint64_t read = 0;
    text rest;
    if (krel::parse_decimal_unsigned(read, 0, 4294967295u, t, &rest) && rest.empty()) {
        value = static_cast<std::uint32_t>(read);
    } else {
        bool digits = !t.empty();
        for (char c : t)
            digits = digits && c >= '0' && c <= '9';
        value = digits ? 86400u : static_cast<std::uint32_t>(fallback);
    }
    if (value > 86400u)
        value = 86400u;
    if (value <= 30u)
        value = 30u;
    return static_cast<std::int32_t>(value);
}

bool isReplaceableHeader(text name) noexcept {
    static constexpr std::string_view names[] = {
        "Alert-Info",          "Call-Info-List",   "Diversion",       "Diversion-List",
        "Min-SE",              "P-Asserted-Identity", "P-Preferred-Identity", "Remote-Party-ID",
        "Retry-After",         "Session-Expires",  "Supported-List",  "Unsupported-List",
    };
    if (name.size() >= 2 && same_nocase(name.sub(0, 2), "X-"))
        return true;
    for (std::string_view n : names)
        if (same_nocase(name, text(n)))
            return true;
    return false;
}

void applyAdditionalHeaders(krel::xml::tree& headers, const krel::xml::node_list& extra) {
    for (const tree& e : extra) {
        if (!isReplaceableHeader(e.name.view()))
            continue;
        for (std::int32_t i = headers.nodes.size() - 1; i >= 0; --i)
            if (same_nocase(headers.nodes[i].name.view(), e.name.view()))
                headers.nodes.erase(i);
    }
    for (const tree& e : extra)
        if (isReplaceableHeader(e.name.view()))
            headers.nodes.append(krel::auto_ptr<tree>(new tree(e)));
}

std::optional<std::uint32_t> parseUnsigned32(krel::array_const_ref<char> text) noexcept {
    if (text.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

} // namespace Sip
