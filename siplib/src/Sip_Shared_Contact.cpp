// The engine's addressing state: the current contact the registrar confirmed, the route set requests
// leave through, the completion of Contact and Via from the discovered global contact, and the next
// hop taken from a URI.

#include "Sip_Shared.h"

#include <cstring>

#include "krel_hash_sha1.h"
#include "krel_hex.h"
#include "krel_time.h"
#include "sip/sip_address.h"
#include "sip/sip_error.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// Lower-cased ASCII copy of a transport parameter.
krel::string lowerAscii(text value) {
    krel::string out;
    for (char c : value)
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
}

// A value already present wins, so completing a message a second time changes nothing.
void setIfAbsent(tree& node, text name, text value) {
    if (!has_attribute(node, name))
        set_attribute(node, name, value);
}

} // namespace

// Tries two sources in order. A pub-gruu parameter is unquoted, wrapped in angle brackets and run
// through the ordinary Contact parser; if that yields no Contact, the registrar's own Contact is
// used instead, provided the settings allow it. When neither applies, the previous contact stays
// in force.
void Shared::setCurrentContact(const tree& contact) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::setCurrentContact");
    const krel::xml::attribute* gruu = child(contact, "Params").attributes.find("pub-gruu");
    if (gruu) {
        krel::string value("<");
        value.append(without_matching_quotes(gruu->value.view()));
        value.push_back('>');
        tree scratch(shared_name("Headers"));
        if (find_header("Contact").parser(scratch, "Contact", value.view())) {
            const tree& parsed = child(child(scratch, "Contact-List"), "Contact");
            if (parsed.name.view() == text("Contact")) {
                _currentContact = parsed;
                return;
            }
        }
    }
    if (!_settings.Optional_.UseRegisterResponseContact)
        return;
    tree copy(contact);
    // The header parameters describe the registration (its expiry, for one), not the address, so
    // they must not travel in later Contacts.
    copy.remove_nodes("Params");
    _currentContact = std::move(copy);
}

void Shared::resetCurrentContact() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::resetCurrentContact");
    _currentContact = tree();
}

void Shared::setCurrentRouteSet(const tree& routes) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::setCurrentRouteSet");
    // Only the entries are compared. Setting an equal route set again must return here, or it
    // would throw away the discovered global contact.
    if (routes.nodes == _currentRouteSet.nodes)
        return;
    // Requests held back for the discovery were waiting for a contact seen through the old route,
    // so they are failed before the reset below forgets that a discovery was running.
    if (_globalContact.state == GlobalContact::State::Discovering) {
        auto error = krel::make_shared<krel::error_stack>();
        error->push(sip_error::make(sip_error::transaction_timed_out), krel::location::current(),
                    text("Route set changed."));
        _requests.failDelayedRequests(error);
    }
    _globalContact.reset();
    tree copy(routes);
    _currentRouteSet.nodes.swap(copy.nodes);
}

// Completes a message just before it leaves. Until the global contact is discovered the message
// passes unchanged, which is why the senders hold messages back while requests are being delayed.
void Shared::updateContactHeader(tree& message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::updateContactHeader");
    if (!_settings.Optional_.UseGlobalContact || _globalContact.state != GlobalContact::State::Discovered)
        return;
    const text user = _settings.UserName.view();
    const text host = _globalContact.host.view();
    const text port = _globalContact.port.view();
    const bool isRequest = message.name.view() == text("Request");
    if (isRequest && _settings.Optional_.UseContactHostPortInVia) {
        tree& via = child_add(child_add(child_add(message, "Headers"), "Via-List"), "Via");
        setIfAbsent(via, "host", host);
        setIfAbsent(via, "port", port);
    }
    // Looked up with find_node, not child_add: a message without a Contact must not gain one here.
    tree* contact = message.find_node("Headers", "Contact-List");
    if (!contact)
        return;
    const std::int32_t at = contact->find_node_index("Contact");
    if (at < 0)
        return;
    const text code = attribute(message, "code");
    // The Contacts of a redirection name other parties.
    if (!isRequest && !code.empty() && code[0] == '3')
        return;
    tree& uri = child_add(contact->nodes[at], "Uri");
    setIfAbsent(uri, "user", user);
    setIfAbsent(uri, "host", host);
    setIfAbsent(uri, "port", port);
}

// Overwrites the destination attributes with what the URI says. A maddr parameter takes the place
// of the host, and the host name is then dropped because it belongs to the host that was replaced.
void Shared::updateHostPortTransport(tree& destination, const tree& uri) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::updateHostPortTransport");
    const tree& params = child(uri, "Params");
    const krel::xml::attribute* maddr = params.attributes.find("maddr");
    const krel::xml::attribute* hostName = maddr ? nullptr : uri.attributes.find("host-name");
    const krel::xml::attribute* host = maddr ? maddr : uri.attributes.find("host");
    const krel::xml::attribute* port = uri.attributes.find("port");
    if (host) {
        if (host->value.view() == attribute(destination, "host")) {
            if (port)
                destination.attributes.set(shared_name("port"), port->value);
        } else {
            if (hostName)
                destination.attributes.set(shared_name("host-name"), hostName->value);
            else
                destination.attributes.remove(text("host-name"));
            destination.attributes.set(shared_name("host"), host->value);
            destination.attributes.set(shared_name("port"), port ? port->value : krel::stable_array<char>());
        }
    } else if (port) {
        destination.attributes.set(shared_name("port"), port->value);
    }
    // Without a transport parameter the destination keeps its transport. A sips URI gives "tls"
    // whatever the parameter says; a sip URI with transport=tls gives "tls+sip:", which keeps the
    // plain scheme apart from the TLS connection.
    if (const krel::xml::attribute* transport = params.attributes.find("transport")) {
        krel::string value = lowerAscii(transport->value.view());
        if (same_nocase(attribute(uri, "scheme"), "sips"))
            value = krel::string("tls");
        else if (value.view() == text("tls"))
            value = krel::string("tls+sip:");
        destination.attributes.set(shared_name("transport"), krel::stable_array<char>(value.view()));
    }
}

krel::string Shared::newRinstance() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::newRinstance");
    const std::int64_t seconds = krel::time::now_seconds64().value;
    const std::uint32_t random = _random->next();
    if (_settings.Optional_.Capabilities.find("sip.instance")) {
        // The sum is taken in 64 bits and lands in 1 to 2147483647. Seconds 1700000000 plus random
        // 1000000000 make 2700000000; the remainder is 552516353 and the result 552516354.
        const std::uint64_t v = (static_cast<std::uint64_t>(seconds) + random) % 2147483647u + 1;
        return krel::string(text(std::to_string(v)));
    }
    // Without sip.instance, the time and the random number are laid out low byte first,
    // independent of the machine's byte order, and the first four bytes of their SHA-1 become
    // eight hex digits.
    unsigned char input[12];
    for (int i = 0; i < 8; ++i)
        input[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(seconds) >> (8 * i));
    for (int i = 0; i < 4; ++i)
        input[8 + i] = static_cast<unsigned char>(random >> (8 * i));
    krel::hash::sha1::computer_optimized sha1;
    sha1.update(input, sizeof input);
    unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
    sha1.finish(digest);
    krel::string hex;
    krel::hex::append_encoded(hex, krel::array_const_ref<unsigned char>(digest, 4), false);
    return hex;
}

} // namespace Sip
