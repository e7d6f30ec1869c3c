/*
 * Builds checks for ports, RTP ranges and hosts from XML definitions and runs them against account
 * values. createValidator chooses the class by the "type" attribute. Each constructor reads what
 * it needs from the definition once, so validate works from stored members and the trees it is
 * given. A value that passes returns true directly, and a refused one returns through fail with a
 * code and the stored message.
 */
#include "shared/Account/AccountValidators.h"

#include "krel_network_address.h"

namespace Rurezizer::Account::Validator {

namespace {

using Mergeable::Validator::Error;

LocalizableText messageOf(const krel::xml::tree& definition, const char* fallback) {
    return readLocalizableText(definition, "message",
                               LocalizableText{krel::stable_array<char>(krel::string_ref(fallback)), true, {}});
}

// Drops one plus at most: "+5060" becomes "5060", while "++5060" becomes "+5060" and goes to the
// parser with a sign still in it. The emptiness test must come first because text[0] needs a
// character. The result is a view into the caller's text, not a copy.
krel::array_const_ref<char> withoutPlus(krel::array_const_ref<char> text) noexcept {
    return !text.empty() && text[0] == '+' ? text.sub(1) : text;
}

bool readPort(std::uint16_t& port, krel::array_const_ref<char> text) noexcept {
    return krel::network::parse_port(port, withoutPlus(text));
}

bool readPortOrZero(std::uint16_t& port, krel::array_const_ref<char> text) noexcept {
    return krel::network::parse_port_or_zero(port, withoutPlus(text));
}

// The port in the first child of that name; 0 when missing or not a port.
std::uint16_t portOf(const krel::xml::tree& parent, const char* name) noexcept {
    // A negative index means there is no such child, so it has to be tested before nodes is
    // indexed.
    const std::int32_t index = parent.find_node_index(krel::string_ref(name));
    std::uint16_t port = 0;
    if (index < 0 || !readPortOrZero(port, parent.nodes[index].data.view()))
        return 0;
    return port;
}

} // namespace

Port::Port(const krel::xml::tree& definition)
    : Cloneable("port"), _allowEmpty(definition.attributes.value_of("allowEmpty").view() == krel::string_ref("1")),
      _message(messageOf(definition, "Invalid port.")) {}

bool Port::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    // Only truly empty text is let through here. A written "0" still goes to readPort and is
    // refused, whatever allowEmpty says.
    if (_allowEmpty && value.data.empty())
        return true;
    std::uint16_t port = 0;
    return readPort(port, value.data.view()) || fail(error, Codes::invalidPort, _message);
}

BindPort::BindPort(const krel::xml::tree& definition)
    : Cloneable("bindport"), _message(messageOf(definition, "Invalid bind port.")) {}

bool BindPort::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    if (value.data.empty())
        return true;
    std::uint16_t port = 0;
    // Zero needs the parser that accepts it, and the lower bound is exclusive: 1024 is refused,
    // 1025 passes.
    if (readPortOrZero(port, value.data.view()) && (port == 0 || port > 1024))
        return true;
    return fail(error, Codes::invalidBindPort, _message);
}

RtpRange::RtpRange(const krel::xml::tree& definition)
    : Cloneable("rtpRange"), _message(messageOf(definition, "Wrong RTP range.")) {}

bool RtpRange::validate(const krel::xml::tree&, const krel::xml::tree& parent, Error& error) const {
    // Both ends come from sibling keys under the parent. With 10000 and 10002 the difference is 2
    // and the range passes; 10000 and 10001 fail. A missing end reads as 0 and can never exceed
    // the start, whereas a missing start also reads as 0, so an end of 2 or more passes alone.
    const std::int32_t start = portOf(parent, "rtpPortRangeStart");
    const std::int32_t end = portOf(parent, "rtpPortRangeEnd");
    if (end > start && end - start >= 2)
        return true;
    return fail(error, Codes::wrongRtpRange, _message);
}

PortNotAllowed::PortNotAllowed(const krel::xml::tree& definition)
    : Cloneable("portNotAllowed"), _message(messageOf(definition, "Port not allowed.")) {}

bool PortNotAllowed::validate(const krel::xml::tree& value, const krel::xml::tree&, Error& error) const {
    // An empty value has no character to refuse and passes.
    for (const char c : value.data.view())
        if (c == ':')
            return fail(error, Codes::wrongValue, _message);
    return true;
}

krel::shared_ptr<Mergeable::Validator::Base> createValidator(const krel::xml::tree& definition) {
    const krel::array_const_ref<char> type = definition.attributes.value_of("type").view();
    if (type == krel::string_ref("port"))
        return krel::make_shared<Port>(definition);
    if (type == krel::string_ref("bindport"))
        return krel::make_shared<BindPort>(definition);
    if (type == krel::string_ref("rtpRange"))
        return krel::make_shared<RtpRange>(definition);
    if (type == krel::string_ref("portNotAllowed"))
        return krel::make_shared<PortNotAllowed>(definition);
    return Mergeable::Validator::create(definition);
}

} // namespace Rurezizer::Account::Validator
