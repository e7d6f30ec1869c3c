// Global-contact discovery: behind a NAT the engine learns the address under which the outside world
// reaches it from the Via that the next hop writes into the answer to an OPTIONS of its own (or from
// the NAT mapping the transport reports), and holds everything else back meanwhile. Also the
// channel addresses the transport reports, and queries for them with a time limit.

#include "Sip_Shared.h"

#include <utility>

#include "Sip_SharedObserver.h"
#include "krel_incident.h"
#include "krel_network_address.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

text stateText(Shared::GlobalContact::State state) {
    switch (state) {
    case Shared::GlobalContact::State::Off: return "Off";
    case Shared::GlobalContact::State::Discovering: return "Discovering";
    case Shared::GlobalContact::State::Discovered: return "Discovered";
    case Shared::GlobalContact::State::Error: return "Error";
    }
    return "!!!";
}

bool isEmptyAddress(const krel::network::address& a) {
    return a.host.empty() && a.ipv4 == 0 && !a.has_ipv6();
}

// Field by field: the library's defaulted comparison is ambiguous to some compilers.
bool sameAddress(const krel::network::address& a, const krel::network::address& b) {
    return a.host.view() == b.host.view() && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 && a.port == b.port;
}

const krel::xml::attribute* findNocase(const tree& params, text name) {
    for (const krel::xml::attribute& a : params.attributes)
        if (same_nocase(a.name.view(), name))
            return &a;
    return nullptr;
}

} // namespace

void Shared::startGlobalContactDiscovery(bool channelAddresses) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::startGlobalContactDiscovery");
    const bool use = _settings.Optional_.UseGlobalContact;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _correlationId)) {
        s.message("Sip::Shared::startGlobalContactDiscovery");
        s.add_field("Purpose", text(channelAddresses ? "Channel Addresses Discovery" : "Global Contact Discovery"));
        s.add_field("Use Global Contact", text(use ? "Yes" : "No"));
        s.add_field("Global Contact State", stateText(_globalContact.state));
    }
    if (_globalContact.state != GlobalContact::State::Off || !(channelAddresses || use))
        return;
    const text scheme = sipScheme();
    krel::auto_ptr<tree> request = newRequest(_currentRouteSet, "OPTIONS");
    tree target(shared_name("Uri"));
    set_attribute(target, "scheme", scheme);
    set_attribute(target, "host", _settings.Domain.view());
    if (!_settings.Optional_.DomainPort.view().empty())
        set_attribute(target, "port", _settings.Optional_.DomainPort.view());
    set_attribute(*request, "uri", formatUri(target).view());
    tree& headers = child_add(*request, "Headers");
    Uri account;
    account.displayName = _settings.Optional_.UserDisplayName;
    account.user = _settings.UserName;
    account.host = _settings.Domain;
    account.port = _settings.Optional_.DomainPort;
    headers.remove_nodes("To");
    account.writeNameAddr(headers.add_node(shared_name("To")), scheme);
    child_add(headers, "Call-ID").data = krel::stable_array<char>(newCallId().view());

    krel::auto_ptr<ClientRequestId> handle(new ClientRequestId(*this));
    CSeqProvider cseq([this] { return _globalContact.nextSequenceNumber(); });
    fillClientRequestHeaders(_currentRouteSet, *request, cseq);
    auto info = std::make_unique<ClientRequestInfo>();
    info->id = handle.get();
    info->request = std::move(request);
    info->cseq = std::move(cseq);
    info->onResponse = ResponseHandler([this](krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
        onGlobalContactDiscoveryResponse(std::move(request), std::move(response));
    });
    info->onError = ErrorHandler(
        [this](krel::shared_ptr<const krel::error_stack> error) { onGlobalContactDiscoveryError(std::move(error)); });
    // Never held back and never given the contact it is there to find.
    _requests.submitUnheld(std::move(info));
    _globalContact.request = std::move(handle);
    _globalContact.state = GlobalContact::State::Discovering;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _correlationId)) {
        s.message("Sip::Shared::startGlobalContactDiscovery");
        s.add_field("Updated Global Contact State", text("Discovering"));
    }
}

void Shared::onGlobalContactDiscoveryResponse(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::onGlobalContactDiscoveryResponse");
    const text code = attribute(*response, "code");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _correlationId)) {
        s.message("Sip::Shared::onGlobalContactDiscoveryResponse");
        s.add_field("Use Global Contact", text(_settings.Optional_.UseGlobalContact ? "Yes" : "No"));
        s.add_field("Global Contact State", stateText(_globalContact.state));
        krel::string status(code);
        status.push_back(' ');
        status.append(attribute(*response, "phrase"));
        s.add_field("Response", status);
    }
    if (!request || (!code.empty() && code[0] == '1'))
        return;
    krel::network::address address;
    const tree& params = child(child(child(child(*response, "Headers"), "Via-List"), "Via"), "Params");
    if (const krel::xml::attribute* received = findNocase(params, "received"))
        address = krel::network::address::parse(received->value.view(), 0, false);
    if (const krel::xml::attribute* rport = findNocase(params, "rport")) {
        const std::optional<std::uint32_t> port = parseUnsigned32(rport->value.view());
        if (port && *port != 0 && *port <= 65535)
            address.port = static_cast<std::uint16_t>(*port);
    }
    finishGlobalContactDiscovery(address);
}

void Shared::onGlobalContactDiscoveryError(krel::shared_ptr<const krel::error_stack>) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::onGlobalContactDiscoveryError");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _correlationId)) {
        s.message("Sip::Shared::onGlobalContactDiscoveryError");
        s.add_field("Use Global Contact", text(_settings.Optional_.UseGlobalContact ? "Yes" : "No"));
        s.add_field("Global Contact State", stateText(_globalContact.state));
    }
    const krel::network::address mapped = _channelAddresses.mapped;
    finishGlobalContactDiscovery(mapped);
}

void Shared::finishGlobalContactDiscovery(const krel::network::address& address) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::finishGlobalContactDiscovery");
    // The request's own answer may be what runs now: its handle goes after this turn.
    if (_globalContact.request)
        _source.post(krel::make_message(
            [gone = std::make_shared<krel::auto_ptr<ClientRequestId>>(std::move(_globalContact.request))] {}));
    if (!_settings.Optional_.UseGlobalContact) {
        _globalContact.reset();
    } else if ((address.ipv4 != 0 || address.has_ipv6()) && address.port != 0) {
        krel::network::address numeric = address;
        numeric.host.clear();
        numeric.port = 0;
        _globalContact.host = krel::network::address::ip_to_bracketed_string(numeric, "");
        _globalContact.port = krel::string(text(std::to_string(address.port)));
        _globalContact.state = GlobalContact::State::Discovered;
    } else {
        _globalContact.state = GlobalContact::State::Error;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _correlationId)) {
        s.message("Sip::Shared::finishGlobalContactDiscovery");
        s.add_field("Global Contact State", stateText(_globalContact.state));
    }
    if (_settings.Optional_.UseGlobalContact)
        _requests.processDelayedRequests();
}

void Shared::transportChannelAddressesChanged(krel::auto_ptr<abstract_transport::channel_addresses_info> info) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::transportChannelAddressesChanged");
    if (!info)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _correlationId)) {
        s.message("Sip::Shared::transportChannelAddressesChanged");
        s.add_field("Local Address", info->addresses.local);
        s.add_field("Mapped Address", info->addresses.mapped);
        s.add_field("Remote Address", info->addresses.remote);
    }
    const std::int32_t first = _currentRouteSet.find_node_index("Route");
    const tree& uri = first < 0 ? tree::null_tree() : child(_currentRouteSet.nodes[first], "Uri");
    if (!info->destinations.empty() || !info->transport.empty()) {
        // Reports of channels to other destinations (another account's, a registrar's) are not ours.
        bool ours = info->transport.view() == attribute(uri, "transport");
        bool named = false;
        for (const name_record& d : info->destinations)
            if ((d.host_name.view() == attribute(uri, "host") || d.host.view() == attribute(uri, "host")) &&
                d.port.view() == attribute(uri, "port"))
                named = true;
        if (!ours || !named)
            return;
    }
    const abstract_transport::channel_addresses& a = info->addresses;
    if (sameAddress(a.local, _channelAddresses.local) && sameAddress(a.mapped, _channelAddresses.mapped) &&
        sameAddress(a.remote, _channelAddresses.remote))
        return;
    _channelAddresses = a;
    for (SharedObserver* o = _observers; o; o = o->_next)
        if (o->channelAddressesChanged)
            o->_source.post(krel::make_message([to = o->channelAddressesChanged] { to(); }));
    if (_globalContact.state == GlobalContact::State::Discovering && !isEmptyAddress(_channelAddresses.mapped)) {
        const krel::network::address mapped = _channelAddresses.mapped;
        finishGlobalContactDiscovery(mapped);
    }
}

// ---- channel-address queries

struct Shared::ChannelAddressesQuery {
    ChannelAddressesQuery(Shared& engine, ChannelAddressesCallback c)
        : observer(engine), callback(std::move(c)), source(engine.dispatcher()) {}

    void deliver() {
        source.cancel_all();
        observer.channelAddressesChanged = {};
        source.post(krel::make_message(
            [to = callback, addresses = observer.engine().channelAddresses()] { to(addresses); }));
    }

    SharedObserver observer;
    ChannelAddressesCallback callback;
    // The time limit and the delivery.
    krel::message::source source;
};

krel::handle2 Shared::channelAddresses(ChannelAddressesCallback callback, std::int32_t limitMs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::channelAddresses");
    auto query = krel::make_shared<ChannelAddressesQuery>(*this, std::move(callback));
    getChannelAddresses(query, limitMs);
    return krel::handle2(query);
}

bool Shared::getChannelAddresses(const krel::shared_ptr<ChannelAddressesQuery>& query, std::int32_t limitMs) {
    trace("Sip::Shared::getChannelAddresses");
    if (!isEmptyAddress(_channelAddresses.local)) {
        query->deliver();
        return true;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _correlationId))
        s.message("Sip::Shared::getChannelAddresses\nDiscovering transport channel addresses...");
    ChannelAddressesQuery* q = query.get();
    query->observer.channelAddressesChanged = [q] { q->deliver(); };
    startGlobalContactDiscovery(true);
    query->source.post_delayed(krel::make_message([q] { q->deliver(); }), limitMs);
    return true;
}

} // namespace Sip
