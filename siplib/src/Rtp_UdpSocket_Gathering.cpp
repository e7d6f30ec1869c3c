// Address gathering and keep-alive of the RTP UDP socket: the table's rows move through their
// queries (mapped address, the RFC 3489 changed-address test for a symmetric NAT, the RFC 5766 TURN
// allocation) as the NAT traversal mode asks, then keep their NAT binding or allocation alive and
// renew their TURN channel once a period.
#include "Rtp_UdpSocket.h"

#include <algorithm>

#include "Rtp_UdpSocket_p.h"
#include "krel_incident.h"
#include "krel_net_nat64_detector.h"

namespace Rtp::Private {

namespace stun = krel::network::stun;
using detail::isEmpty;
using detail::sameEndpoint;
using krel::network::address;

namespace {

const char* yesNo(bool value) noexcept { return value ? "Yes" : "No"; }

// RFC 1918 and RFC 6598 space: an interface there is not reachable under its own address.
bool privateIpv4(std::uint32_t a) noexcept {
    return (a >> 24) == 10 || (a >> 20) == (0xAC10u >> 4) || (a >> 16) == 0xC0A8 || (a >> 22) == (0x6440u >> 6);
}

} // namespace

bool UdpSocket::AddressEntry::natDetected() const noexcept {
    return !isEmpty(mappedAddress[0]) && !(mappedAddress[0] == interface.localAddress);
}

bool UdpSocket::AddressEntry::symmetricNatDetected() const noexcept {
    return natDetected() && !isEmpty(mappedAddress[1]) && !(mappedAddress[1] == mappedAddress[0]);
}

bool UdpSocket::serverUsable(const AddressEntry& row) const {
    if (!_server)
        return false;
    const address& server = _server->address;
    const address& mine = row.interface.localAddress;
    return (server.ipv4 != 0 && mine.ipv4 != 0) || (server.has_ipv6() && mine.has_ipv6());
}

void UdpSocket::resetAndGatherCandidates(NatTraversalMode mode, std::unique_ptr<StunTurnServer> server,
                                         krel::auto_ptr<krel::message> gatheringMessage) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::UdpSocket::resetAndGatherCandidates\nStarted gathering local candidate addresses.");
        s.add_field("Mode", natTraversalModeName(mode));
        s.add_field("STUN/TURN Server Address", server ? server->address : address());
        s.add_field("Origin", _logOrigin);
    }
    // The old allocations go with the old server's credentials, before the table is rebuilt.
    releaseAllocations();
    {
        std::lock_guard guard(_lock);
        _mode = mode;
        _server = std::move(server);
    }
    _rows.clear();
    _gatheringMessage.reset();
    if (gatheringMessage)
        _gatheringMessage = std::move(gatheringMessage);
    _gatheringFinished = false;
    if (!_backend) {
        fail(KREL_LOCATION, "Gathering on a socket without a working backend.");
        return;
    }
    using B = Bridge::IUdpSocket::State;
    // Reading starts with the backend, so that the server's answers arrive before the socket starts;
    // with ICE the connectivity checks, which run before media starts, need it just as much (a
    // host-only ICE without any server would otherwise never send or hear a check).
    const bool iceMode = mode == NatTraversalMode::IceWithStun || mode == NatTraversalMode::IceWithTurn;
    if ((_server || iceMode) && _backend->udpSocketGetState() == B::Ready)
        _backend->udpSocketStart();
    const B backend = _backend->udpSocketGetState();
    if (backend == B::Ready || backend == B::Started) {
        krel::array<Bridge::LocalInterface> list;
        _backend->udpSocketGetLocalInterfaces(list);
        const bool every = iceMode;
        for (const Bridge::LocalInterface& i : list) {
            AddressEntry row;
            row.interface = i;
            row.localAddress = i.localAddress;
            _rows.push_back(std::move(row));
            // An IPv6 interface without a prefix of its own synthesises with the detector's.
            if (i.localAddress.has_ipv6() && !i.nat64Prefix && !_nat64Handle)
                nat64DetectorStateChanged();
            if (!every)
                break;
        }
    }
    if (_rows.empty()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::resetAndGatherCandidates\nFailed to obtain any usable local address.");
            s.add_field("Origin", _logOrigin);
        }
        fail(KREL_LOCATION, "Failed to obtain any usable local address.");
        return;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        krel::string text;
        for (const AddressEntry& row : _rows) {
            if (!text.empty())
                text.push_back('\n');
            format_value(text, row.interface, {});
        }
        s.message("Rtp::Private::UdpSocket::resetAndGatherCandidates");
        s.add_field("Discovered Local Addresses", text);
        s.add_field("Origin", _logOrigin);
    }
    {
        std::lock_guard guard(_lock);
        while (_recordsMade < ReceiveRecords) {
            auto record = std::make_unique<ReceivedPacket>();
            (void)_free.put(record);
            ++_recordsMade;
        }
    }
    for (auto it = _rows.rbegin(); it != _rows.rend(); ++it)
        advanceState(*it, false);
    if (!_tickHandle && state() != State::Error) {
        auto handle = krel::ticker::subscribe(
            KREL_LOCATION, krel::callback<void(std::uint32_t)>([this](std::uint32_t elapsed) { tick(elapsed); }),
            krel::ticker::interval());
        std::lock_guard guard(_lock);
        _tickHandle = std::move(handle);
    }
}

void UdpSocket::advanceState(AddressEntry& row, bool timedOut) {
    const char* outcome = nullptr;
    switch (row.state) {
    case GatheringState::QueryingMappedAddress:
        outcome = isEmpty(row.mappedAddress[0]) ? "Failed to obtain mapped address from the STUN/TURN server."
                                                : "Got mapped address.";
        break;
    case GatheringState::QueryingChangedAddress:
        outcome = isEmpty(row.mappedAddress[1])
                      ? "Failed to obtain mapped address using the changed STUN/TURN server address."
                      : "Got mapped address using the changed STUN/TURN server address.";
        break;
    case GatheringState::AllocatingRelayedAddress:
        outcome = isEmpty(row.relayedAddress) ? "Failed to allocate relayed address from the TURN server."
                                              : "Got relayed address.";
        break;
    case GatheringState::Initial:
    case GatheringState::Done:
        break;
    }
    if (outcome != nullptr) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::advanceState\n%{}", outcome);
            s.add_field("Local Address", row.interface);
            switch (row.state) {
            case GatheringState::QueryingMappedAddress:
                if (isEmpty(row.mappedAddress[0])) {
                    s.add_field("STUN/TURN Server Address", serverAddressFor(row));
                } else {
                    s.add_field("Mapped Address [0]", row.mappedAddress[0]);
                    s.add_field("Detected NAT", yesNo(row.natDetected()));
                }
                break;
            case GatheringState::QueryingChangedAddress:
                if (isEmpty(row.mappedAddress[1])) {
                    s.add_field("Changed STUN/TURN Server Address", row.changedAddress);
                } else {
                    s.add_field("Mapped Address [1]", row.mappedAddress[1]);
                    s.add_field("Detected Symmetric NAT", yesNo(row.symmetricNatDetected()));
                }
                break;
            default:
                if (isEmpty(row.relayedAddress))
                    s.add_field("TURN Server Address", serverAddressFor(row));
                else
                    s.add_field("Relayed Address", row.relayedAddress);
                break;
            }
            s.add_field("Origin", _logOrigin);
        }
    }

    using G = GatheringState;
    G next = G::Done;
    const bool changedEmpty = isEmpty(row.changedAddress);
    switch (_mode) {
    case NatTraversalMode::Stun:
    case NatTraversalMode::Turn:
    case NatTraversalMode::TurnOrStun:
    case NatTraversalMode::IceWithStun:
        if (row.state == G::Initial)
            next = serverUsable(row) ? G::QueryingMappedAddress : G::Done;
        else if (row.state == G::QueryingMappedAddress)
            next = changedEmpty ? G::Done : G::QueryingChangedAddress;
        else if (row.state == G::QueryingChangedAddress)
            next = row.symmetricNatDetected() &&
                           (_mode == NatTraversalMode::Turn || _mode == NatTraversalMode::TurnOrStun)
                       ? G::AllocatingRelayedAddress
                       : G::Done;
        break;
    case NatTraversalMode::TurnAlways:
    case NatTraversalMode::IceWithTurn:
        if (row.state == G::Initial)
            next = serverUsable(row) ? G::AllocatingRelayedAddress : G::Done;
        else if (row.state == G::QueryingMappedAddress)
            next = changedEmpty ? G::Done : G::QueryingChangedAddress;
        else if (row.state == G::AllocatingRelayedAddress && _mode == NatTraversalMode::IceWithTurn && !timedOut)
            next = isEmpty(row.mappedAddress[0]) || changedEmpty ? G::QueryingMappedAddress
                                                                 : G::QueryingChangedAddress;
        break;
    case NatTraversalMode::Disabled:
        break;
    }
    row.state = next;

    switch (next) {
    case G::QueryingMappedAddress:
        row.main.armBinding(_server.get());
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::advanceState\nQuerying the STUN/TURN server for mapped address.");
            s.add_field("Local Address", row.interface);
            s.add_field("STUN/TURN Server Address", serverAddressFor(row));
            s.add_field("Origin", _logOrigin);
        }
        break;
    case G::QueryingChangedAddress:
        row.main.armBinding(_server.get());
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::advanceState\nQuerying the STUN/TURN server for mapped address using "
                      "the changed address.");
            s.add_field("Local Address", row.interface);
            s.add_field("Changed STUN/TURN Server Address", row.changedAddress);
            s.add_field("Origin", _logOrigin);
        }
        break;
    case G::AllocatingRelayedAddress: {
        krel::array<char> attributes;
        detail::putAttribute(attributes, stun::attribute::requested_transport,
                             [&](stun::attribute_ref ref) { stun::set_requested_transport(attributes, ref, 17); });
        row.main.armRequest(stun::method::allocate, std::move(attributes), _server.get());
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::advanceState\nAllocating relayed address on the TURN server.");
            s.add_field("Local Address", row.interface);
            s.add_field("TURN Server Address", serverAddressFor(row));
            s.add_field("Origin", _logOrigin);
        }
        break;
    }
    case G::Done:
        armKeepAlive(row);
        row.main.keepAliveCountdown = row.main.keepAlivePeriod;
        finishGatheringIfPossible();
        break;
    case G::Initial:
        break;
    }
}

void UdpSocket::processBindingResponse(AddressEntry& row, const stun::message& response) {
    if (response.message_class == stun::message_class::success_response) {
        address mapped;
        if (detail::readMappedAddress(mapped, response))
            row.mappedAddress[0] = mapped;
        address changed;
        if (row.natDetected() && _server && !_server->ignoreSymmetricNat &&
            detail::readAddress(changed, response, stun::attribute::changed_address, false) && !isEmpty(changed) &&
            changed.port != 0 && !sameEndpoint(changed, _server->address))
            row.changedAddress = changed;
    }
    advanceState(row, false);
}

void UdpSocket::processChangedBindingResponse(AddressEntry& row, const stun::message& response) {
    address mapped;
    if (response.message_class == stun::message_class::success_response && detail::readMappedAddress(mapped, response))
        row.mappedAddress[1] = mapped;
    advanceState(row, false);
}

void UdpSocket::processAllocateResponse(AddressEntry& row, const stun::message& response) {
    address relayed;
    if (response.message_class == stun::message_class::success_response &&
        detail::readAddress(relayed, response, stun::attribute::xor_relayed_address, true) &&
        (relayed.ipv4 != 0 || relayed.has_ipv6()) && relayed.port != 0)
        row.relayedAddress = relayed;
    // The success response carries XOR-MAPPED-ADDRESS as a Binding response does.
    processBindingResponse(row, response);
}

void UdpSocket::armKeepAlive(AddressEntry& row) {
    StunTransaction& t = row.main;
    if (!isEmpty(row.relayedAddress)) {
        // No LIFETIME: the server applies its default lifetime again.
        t.armRequest(stun::method::refresh, krel::array<char>(), _server.get());
        t.keepAlivePeriod = StunTransaction::KeepAlivePeriod;
        return;
    }
    // Nothing to keep open without a mapped address, and a symmetric NAT opens a new binding for
    // every destination anyway.
    if (isEmpty(row.mappedAddress[0]) || row.symmetricNatDetected()) {
        t.finish();
        t.keepAlivePeriod = 0;
        return;
    }
    t.armBinding(_server.get());
    t.keepAlivePeriod = StunTransaction::KeepAlivePeriod;
}

void UdpSocket::bindChannel(AddressEntry& row) {
    krel::array<char> attributes;
    detail::putAttribute(attributes, stun::attribute::channel_number,
                         [&](stun::attribute_ref ref) { stun::set_channel_number(attributes, ref, row.channelNumber); });
    row.main.armRequest(stun::method::channel_bind, std::move(attributes), _server.get(), {row.channelPeer});
}

void UdpSocket::processRefreshResponse(AddressEntry& row, const ReceivedPacket& packet, const stun::message& response) {
    StunTransaction& t = row.main;
    const std::int32_t method = t.request().method;
    auto rest = [&] {
        t.finish();
        t.keepAliveCountdown = t.keepAlivePeriod;
    };
    if (response.message_class == stun::message_class::error_response) {
        if (method == stun::method::refresh && !isEmpty(row.relayedAddress)) {
            if (_incomingCount % 500 < 50) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                    s.message("Rtp::Private::UdpSocket::processRefreshResponse\nThe TURN Refresh request failed.");
                    s.add_field("Local Address", packet.local);
                    s.add_field("Remote Address", packet.remote);
                    s.add_field("STUN Message", detail::stunText(response));
                    s.add_field("Data", detail::hexText(packet.data.data(), packet.data.size()));
                    s.add_field("Relayed Address", row.relayedAddress);
                    s.add_field("Origin", _logOrigin);
                }
            }
            row.relayedAddress = address();
            _gatheringMessage.post();
        }
        rest();
        return;
    }
    if (response.message_class != stun::message_class::success_response) {
        rest();
        return;
    }
    const bool refreshOrBinding = method == stun::method::refresh || method == stun::method::binding;
    if (!isEmpty(row.mappedAddress[0]) && !row.symmetricNatDetected()) {
        address mapped;
        if (detail::readMappedAddress(mapped, response)) {
            if (!sameEndpoint(mapped, row.mappedAddress[0])) {
                if (_incomingCount % 500 < 50) {
                    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                        s.message("Rtp::Private::UdpSocket::processRefreshResponse\nThe mapped address has changed.");
                        s.add_field("Local Address", row.interface);
                        s.add_field("Old Mapped Address", row.mappedAddress[0]);
                        s.add_field("Current Mapped Address", mapped);
                        s.add_field("Origin", _logOrigin);
                    }
                }
                row.mappedAddress[0] = mapped;
                if (!isEmpty(row.mappedAddress[1]))
                    row.mappedAddress[1] = mapped;
                _gatheringMessage.post();
            }
        } else if (method == stun::method::refresh) {
            // A Refresh response need not carry the mapped address: ask for it, then bind the channel.
            t.armBinding(_server.get());
            return;
        } else if (method != stun::method::binding) {
            rest();
            return;
        }
    } else if (!(method == stun::method::refresh && row.channelNumber != 0)) {
        rest();
        return;
    }
    if (refreshOrBinding && row.channelNumber != 0) {
        bindChannel(row); // channel bindings are renewed once per period
        return;
    }
    rest();
}

void UdpSocket::releaseAllocations() {
    for (auto it = _rows.rbegin(); it != _rows.rend(); ++it) {
        if (!_backend || _backend->udpSocketGetState() != Bridge::IUdpSocket::State::Started)
            return;
        AddressEntry& row = *it;
        if (isEmpty(row.relayedAddress))
            continue;
        // LIFETIME 0 deallocates (RFC 5766 section 7); no answer is awaited, so it goes twice.
        krel::array<char> attributes;
        detail::putAttribute(attributes, stun::attribute::lifetime,
                             [&](stun::attribute_ref ref) { stun::set_u32(attributes, ref, 0); });
        row.main.armRequest(stun::method::refresh, std::move(attributes), _server.get());
        const auto& bytes = row.main.encoded();
        const address to = serverAddressFor(row);
        for (int i = 0; i < 2; ++i)
            (void)_backend->outgoingUdpDataSinkWrite(row.interface.localAddress, to,
                                                     reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        row.main.finish();
    }
}

void UdpSocket::substitutePublicAddresses() {
    if (!_server)
        return;
    bool v4Done = _server->publicIpv4 == 0;
    const krel::network::ipv6_address none = {};
    bool v6Done = _server->publicIpv6 == none;
    for (AddressEntry& row : _rows) {
        if (v4Done && v6Done)
            return;
        if (!row.symmetricNatDetected())
            continue;
        const address& mine = row.interface.localAddress;
        if (!v4Done && mine.ipv4 != 0 && !privateIpv4(mine.ipv4)) {
            row.localAddress.ipv4 = _server->publicIpv4;
            v4Done = true;
        }
        // fc00::/7, unique local addresses.
        if (!v6Done && mine.has_ipv6() && (mine.ipv6[0] & 0xFE00) != 0xFC00) {
            row.localAddress.ipv6 = _server->publicIpv6;
            v6Done = true;
        }
    }
}

void UdpSocket::finishGatheringIfPossible() {
    if (_gatheringFinished)
        return;
    for (const AddressEntry& row : _rows)
        if (row.state != GatheringState::Done)
            return;
    if (_nat64Handle && _nat64State != krel::network::nat64_detector::ready)
        return;
    substitutePublicAddresses();
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::UdpSocket::finishGatheringIfPossible\nFinished the address gathering process.");
        s.add_field("Origin", _logOrigin);
    }
    _gatheringFinished = true;
    _gatheringMessage.post();
}

void UdpSocket::nat64DetectorStateChanged() {
    krel::network::nat64_detector* detector = _session != nullptr ? _session->nat64Detector() : nullptr;
    if (detector == nullptr)
        return;
    _nat64Handle = detector->subscribe(krel::make_message([this] { nat64DetectorStateChanged(); }));
    _nat64State = detector->get_state();
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::UdpSocket::nat64DetectorStateChanged");
        s.add_field("NAT64 Detector State", krel::network::nat64_detector::state_name(_nat64State));
        s.add_field("Origin", _logOrigin);
    }
    switch (_nat64State) {
    case krel::network::nat64_detector::default_state:
        detector->detect(); // its next state arrives through the subscription
        break;
    case krel::network::nat64_detector::ready: {
        const auto& rule = detector->rule();
        {
            std::lock_guard guard(_prefixLock);
            std::copy(rule.prefix, rule.prefix + 8, _detectorPrefix.groups);
            _detectorPrefix.length = rule.prefix_length;
        }
        if (!_gatheringFinished)
            finishGatheringIfPossible();
        break;
    }
    default:
        break;
    }
}

void UdpSocket::collectCandidates(krel::ice::candidate_list& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    using krel::ice::candidate;
    using krel::ice::candidate_type;
    auto make = [&](candidate_type type, std::uint16_t localPreference) {
        krel::shared_ptr<candidate> c = krel::make_shared<candidate>();
        c->component = _component;
        c->type = type;
        c->priority = krel::ice::candidate_priority(*c, localPreference);
        candidate reflexive = *c;
        reflexive.type = candidate_type::peer_reflexive;
        c->peer_reflexive_priority = krel::ice::candidate_priority(reflexive, localPreference);
        return c;
    };
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        const AddressEntry& row = _rows[i];
        const auto localPreference = static_cast<std::uint16_t>(65535 - std::min<std::size_t>(i, 65535));
        krel::shared_ptr<candidate> host = make(candidate_type::host, localPreference);
        host->address = row.localAddress;
        host->foundation = krel::ice::candidate_foundation(*host);
        out.push_back(host);
        if (!_server)
            continue;
        const address server = serverAddressFor(row);
        if (_mode != NatTraversalMode::Turn && row.natDetected() &&
            (isEmpty(row.mappedAddress[1]) || row.mappedAddress[1] == row.mappedAddress[0])) {
            krel::shared_ptr<candidate> reflexive = make(candidate_type::server_reflexive, localPreference);
            reflexive->address = row.mappedAddress[0];
            reflexive->base = host;
            reflexive->related_address = host->address;
            reflexive->server_address = server;
            reflexive->foundation = krel::ice::candidate_foundation(*reflexive);
            out.push_back(reflexive);
        }
        if (!isEmpty(row.relayedAddress)) {
            krel::shared_ptr<candidate> relayed = make(candidate_type::relayed, localPreference);
            relayed->address = row.relayedAddress;
            relayed->related_address = row.mappedAddress[0];
            relayed->server_address = server;
            relayed->foundation = krel::ice::candidate_foundation(*relayed);
            out.push_back(relayed);
        }
    }
}

} // namespace Rtp::Private
