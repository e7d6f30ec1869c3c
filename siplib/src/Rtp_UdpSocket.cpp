#include "Rtp_UdpSocket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Rtp_UdpSocket_LowLatencyBackend.h"
#include "Rtp_UdpSocket_p.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_net_stun.h"
#include "krel_time.h"

namespace Rtp::Private {

namespace stun = krel::network::stun;
using krel::network::address;

namespace {

std::int64_t nowMs() noexcept {
    return krel::time::counter_elapsed_ms(krel::time::process_start_counter(), krel::time::performance_counter());
}

using detail::isEmpty;
using detail::sameHost;

std::uint16_t read16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// A parsed STUN datagram (the codec's decode; the magic cookie is not required).
struct ParsedStun {
    bool ok = false;
    stun::message message;
    krel::array<char> integrity;
};

ParsedStun parse(const std::uint8_t* data, std::int32_t size) {
    ParsedStun p;
    if (size >= 20)
        p.ok = stun::decode(p.message, p.integrity, reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    return p;
}

bool isBindingRequest(const stun::message& m) noexcept {
    return m.message_class == stun::message_class::request && m.method == stun::method::binding;
}

// The DATA attribute of a Data indication, when present and not empty.
bool dataAttribute(krel::string& out, const stun::message& m) {
    if (m.message_class != stun::message_class::indication || m.method != stun::method::data)
        return false;
    const stun::attribute_ref ref = stun::find_attribute(m.attributes, stun::attribute::data);
    if (ref.length == 0 || !stun::get_bytes(out, m.attributes, ref))
        return false;
    return !out.empty();
}

} // namespace

krel::array_const_ref<char> natTraversalModeName(NatTraversalMode mode) noexcept {
    switch (mode) {
    case NatTraversalMode::Disabled:
        return "Disabled";
    case NatTraversalMode::Stun:
        return "Stun";
    case NatTraversalMode::Turn:
        return "Turn";
    case NatTraversalMode::TurnOrStun:
        return "Turn or Stun";
    case NatTraversalMode::TurnAlways:
        return "Turn Always";
    case NatTraversalMode::IceWithStun:
        return "Ice with Stun";
    case NatTraversalMode::IceWithTurn:
        return "Ice with Turn";
    }
    return "!!!";
}

// ---- rings

std::unique_ptr<UdpSocket::ReceivedPacket> UdpSocket::Ring::take() {
    if (_count == 0)
        return nullptr;
    std::unique_ptr<ReceivedPacket> r = std::move(_slots[static_cast<std::size_t>(_head)]);
    --_count;
    _head = _count == 0 ? 0 : (_head + 1) % ReceiveRecords;
    return r;
}

bool UdpSocket::Ring::put(std::unique_ptr<ReceivedPacket>& record) {
    if (_count == ReceiveRecords)
        return false;
    _slots[static_cast<std::size_t>((_head + _count) % ReceiveRecords)] = std::move(record);
    ++_count;
    return true;
}

void UdpSocket::Ring::swap(Ring& other) noexcept {
    _slots.swap(other._slots);
    std::swap(_head, other._head);
    std::swap(_count, other._count);
}

// ---- life cycle

UdpSocket::UdpSocket(SocketEnvironment* session, krel::network::low_latency::communicator& provider, SocketKind kind,
                     const address (&addresses)[2], krel::array_const_ref<krel::network::network_interface> interfaces,
                     std::uint16_t port, Bridge::IIncomingUdpDataSink* sink, std::int32_t* errorFlag,
                     krel::array_const_ref<char> ownerLogOrigin)
    : _session(session), _provider(provider), _kind(kind), _logOrigin(ownerLogOrigin), _sink(sink) {
    krel::append_instance_tag(_logOrigin, "RtpUdpSocket", reinterpret_cast<std::uintptr_t>(this));
    _component = kind == SocketKind::AudioRtcp || kind == SocketKind::VideoRtcp ? 2 : 1;
    // 64:ff9b::/96, the well-known prefix of RFC 6052, until a detector says otherwise.
    _detectorPrefix.groups[0] = 0x64;
    _detectorPrefix.groups[1] = 0xff9b;
    _detectorPrefix.length = 96;
    _lastAcceptedBindingRequestMs = nowMs();
    _primingAddress = addresses[1];

    *errorFlag = 0;
    _backend = std::make_unique<UdpSocketLowLatencyBackend>(session, provider, kind, interfaces, port, this, errorFlag,
                                                            _logOrigin);
    if (*errorFlag != 0)
        _backend.reset();
    if (_backend) {
        evaluateBackendState();
    } else {
        _state = State::Error;
        _errors.push(krel::generic_error::make(krel::generic_error::subcomponent_failure), KREL_LOCATION,
                     krel::string_ref(*errorFlag == 2 ? "The port is in use on every local interface."
                                                       : "No local interface could be bound."));
    }
}

UdpSocket::~UdpSocket() {
    releaseAllocations();
    {
        std::lock_guard guard(_lock);
        _tickHandle.reset();
    }
    destroyBackend();
    _stateMessage.reset();
    _gatheringMessage.reset();
}

void UdpSocket::destroyBackend() {
    std::unique_ptr<Bridge::IUdpSocket> doomed;
    {
        // Waits for writers on other threads; none starts with the backend gone.
        std::unique_lock use(_backendUse);
        std::lock_guard guard(_lock);
        doomed = std::move(_backend);
    }
    // Destroyed with no lock held: it waits for a delivery in progress, which may be waiting for
    // our lock in incomingUdpDataSinkWrite.
    doomed.reset();
}

void UdpSocket::evaluateBackendState() {
    if (!_backend)
        return;
    _backend->udpSocketSetStateChangedMessage(krel::make_message([this] { evaluateBackendState(); }));
    using B = Bridge::IUdpSocket::State;
    const B backend = _backend->udpSocketGetState();
    const State current = state();
    switch (current) {
    case State::Initializing:
        if (backend == B::Ready)
            setState(State::Ready);
        else if (backend != B::Initializing)
            fail(KREL_LOCATION, "The socket failed while it was being opened.");
        break;
    case State::Ready:
    case State::Started:
        if (backend != B::Started)
            fail(KREL_LOCATION, "The socket stopped working.");
        break;
    case State::Error:
        break;
    }
}

void UdpSocket::setState(State next) {
    State current;
    {
        std::lock_guard guard(_lock);
        current = _state;
    }
    if (current == next)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::UdpSocket::setState");
        s.add_field("Current State", socketStateName(static_cast<std::int32_t>(current)));
        s.add_field("Next State", socketStateName(static_cast<std::int32_t>(next)));
        s.add_field("Origin", _logOrigin);
    }
    krel::shared_ptr<krel::ticker::entry> tick;
    {
        std::lock_guard guard(_lock);
        _state = next;
        if (next == State::Error)
            tick = std::move(_tickHandle);
    }
    tick.reset();
    if (next == State::Error)
        destroyBackend();
    _stateMessage.post();
}

void UdpSocket::fail(const krel::location& where, const char* reason) {
    {
        std::lock_guard guard(_lock);
        if (_errors.entries().empty())
            _errors.push(krel::generic_error::make(krel::generic_error::subcomponent_failure), where,
                         krel::string_ref(reason));
    }
    setState(State::Error);
}

krel::error_stack UdpSocket::errors() const {
    std::lock_guard guard(_lock);
    return _errors;
}

UdpSocket::State UdpSocket::state() const {
    std::lock_guard guard(_lock);
    return _state;
}

void UdpSocket::setStateChangedMessage(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateMessage = std::move(message);
}

void UdpSocket::setGatheringMessage(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _gatheringMessage = std::move(message);
}

void UdpSocket::setStunObserver(StunObserver observer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stunObserver = std::move(observer);
}

void UdpSocket::setSuddenLossDetection(bool enabled) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_backend)
        _backend->udpSocketSetSuddenLossDetection(enabled);
}

// ---- the selected path

address UdpSocket::translate(const address& local, const address& destination,
                             const krel::optional<krel::network::ipv6_prefix>& prefix) const {
    if (!local.has_ipv6() || destination.ipv4 == 0 || destination.has_ipv6())
        return destination;
    address out = destination;
    if (prefix) {
        out.ipv6 = prefix->synthesize(destination.ipv4);
    } else {
        std::lock_guard guard(_prefixLock);
        out.ipv6 = _detectorPrefix.synthesize(destination.ipv4);
    }
    out.ipv4 = 0;
    return out;
}

address UdpSocket::serverAddressFor(const AddressEntry& row) const {
    if (!_server)
        return address();
    address a = _server->address;
    if (row.interface.localAddress.ipv4 != 0)
        a.ipv6 = {};
    else
        a.ipv4 = 0;
    return a;
}

void UdpSocket::start(const address& local, const address& remote) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::UdpSocket::start");
        s.add_field("Local Address", local);
        s.add_field("Remote Address", remote);
        s.add_field("Origin", _logOrigin);
    }
    if (state() == State::Ready) {
        setState(State::Started);
        update(local, remote);
        using B = Bridge::IUdpSocket::State;
        const B backend = _backend ? _backend->udpSocketGetState() : B::Error;
        if (backend == B::Ready) {
            _backend->udpSocketResetStateChangedMessage();
            _backend->udpSocketStart();
            evaluateBackendState();
        } else if (backend != B::Started) {
            fail(KREL_LOCATION, "The socket was not ready to start.");
        }
    } else {
        fail(KREL_LOCATION, "Started when not ready.");
    }

    if (_session == nullptr || !_session->sendJustInCasePrimingPackets() || state() != State::Started || !_backend)
        return;
    address from, remoteNow, to;
    krel::optional<krel::network::ipv6_prefix> prefix;
    {
        std::lock_guard guard(_lock);
        if ((_primingAddress.ipv4 == 0 && !_primingAddress.has_ipv6()) || sameHost(_primingAddress, _selectedRemote))
            return;
        from = _selectedLocal;
        remoteNow = _selectedRemote;
        prefix = _selectedPrefix;
        to = _primingAddress;
    }
    to = translate(from, to, prefix);
    to.port = remoteNow.port;
    static const char priming[] = "Tarvento just in case priming packet.";
    for (int i = 0; i < 3; ++i)
        (void)_backend->outgoingUdpDataSinkWrite(from, to, reinterpret_cast<const std::uint8_t*>(priming),
                                                 static_cast<std::int32_t>(sizeof priming - 1));
}

void UdpSocket::update(const address& local, const address& remote) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::UdpSocket::update");
        s.add_field("Local Address", local);
        s.add_field("Remote Address", remote);
        s.add_field("Origin", _logOrigin);
    }
    AddressEntry* row = nullptr;
    bool turn = false;
    for (auto it = _rows.rbegin(); it != _rows.rend(); ++it) {
        if (local == it->localAddress || (!isEmpty(it->mappedAddress[0]) && local == it->mappedAddress[0])) {
            row = &*it;
            break;
        }
        if (!isEmpty(it->relayedAddress) && local == it->relayedAddress) {
            row = &*it;
            turn = true;
            break;
        }
    }
    if (row == nullptr) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::update\nThe specified local address didn't\nmatch any entry in the "
                      "internal table.");
            s.add_field("Local Address", local);
            s.add_field("Remote Address", remote);
            s.add_field("Origin", _logOrigin);
        }
        return;
    }
    if (!turn) {
        std::lock_guard guard(_lock);
        _selectedLocal = row->interface.localAddress;
        _selectedRemote = remote;
        _selectedPrefix = row->interface.nat64Prefix;
        _selectedChannel = 0;
        _selectedChannelPeer = address();
    } else {
        std::uint16_t number = 0;
        bool known = false;
        {
            std::lock_guard guard(_lock);
            for (const TurnChannel& c : _channels)
                if (c.peer == remote) {
                    number = c.number;
                    known = true;
                }
        }
        if (!known && _channels.size() >= MaxTurnChannels) {
            // Every peer the owner names would otherwise take a channel for the call's length, and
            // past 0x4000 channels the numbers would repeat.
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Rtp::Private::UdpSocket::update\nNo room for another TURN data channel; the selection "
                          "stays.");
                s.add_field("Channel Address", remote);
                s.add_field("Origin", _logOrigin);
            }
            return;
        }
        if (!known) {
            if (_channels.empty()) {
                number = static_cast<std::uint16_t>(0x4000 + (_session != nullptr ? _session->drawUniform(0x3FFF) : 0));
            } else {
                const std::uint32_t first = _channels.front().number;
                number = static_cast<std::uint16_t>(0x4000 + ((first - 0x4000 + _channels.size()) % 0x4000));
            }
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Rtp::Private::UdpSocket::update\nGoing to create a new TURN data channel.");
                s.add_field("Channel Id", number);
                s.add_field("Channel Address", remote);
                s.add_field("Origin", _logOrigin);
            }
            std::lock_guard guard(_lock);
            _channels.push_back({number, remote});
        }
        row->channelNumber = number;
        row->channelPeer = remote;
        // The next tick refreshes the allocation and then binds the channel (a row still gathering
        // does so once it is done).
        if (row->state == GatheringState::Done) {
            armKeepAlive(*row);
            row->main.keepAliveCountdown = 1;
        }
        std::lock_guard guard(_lock);
        _selectedLocal = row->interface.localAddress;
        _selectedRemote = serverAddressFor(*row);
        _selectedPrefix = row->interface.nat64Prefix;
        _selectedChannel = number;
        _selectedChannelPeer = remote;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        std::lock_guard guard(_lock);
        s.message("Rtp::Private::UdpSocket::update\nSelected Internal Addresses:");
        s.add_field("Local Address", _selectedLocal);
        if (_selectedChannel != 0) {
            s.add_formatted_field("Remote Address", "%{} (TURN Server)", _selectedRemote);
            s.add_field("Channel Id", _selectedChannel);
            s.add_field("Channel Address", _selectedChannelPeer);
        } else {
            s.add_field("Remote Address", _selectedRemote);
        }
        if (_selectedPrefix)
            s.add_field("NAT64 Prefix", *_selectedPrefix);
        s.add_field("Origin", _logOrigin);
    }
}

void UdpSocket::sendPacket(const std::uint8_t* data, std::int32_t size) {
    if (size < 0 || (size > 0 && data == nullptr))
        return;
    std::shared_lock use(_backendUse);
    address from, to;
    std::uint16_t channel = 0;
    {
        std::lock_guard guard(_lock);
        if (_state != State::Started || !_backend)
            return;
        from = _selectedLocal;
        to = translate(_selectedLocal, _selectedRemote, _selectedPrefix);
        channel = _selectedChannel;
    }
    if (_backend->udpSocketGetState() != Bridge::IUdpSocket::State::Started)
        return;
    // Written without our lock: a write that fails makes the backend close a socket, which waits
    // for that socket's receive callback, which may be waiting for our lock.
    if (channel == 0) {
        (void)_backend->outgoingUdpDataSinkWrite(from, to, data, size);
        return;
    }
    if (size > 0xFFFF)
        return; // does not fit the ChannelData length field (RFC 5766 section 11.4)
    // RFC 5766 ChannelData over UDP: channel number, length, data, no padding. Built per call on
    // this thread, so no buffer is shared between senders.
    std::vector<std::uint8_t> message(static_cast<std::size_t>(size) + 4);
    message[0] = static_cast<std::uint8_t>(channel >> 8);
    message[1] = static_cast<std::uint8_t>(channel);
    message[2] = static_cast<std::uint8_t>(size >> 8);
    message[3] = static_cast<std::uint8_t>(size);
    if (size > 0)
        std::memcpy(message.data() + 4, data, static_cast<std::size_t>(size));
    (void)_backend->outgoingUdpDataSinkWrite(from, to, message.data(), size + 4);
}

bool UdpSocket::interfaceIsCellular(std::int32_t& out, const address& a) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const State s = state();
    if ((s != State::Ready && s != State::Started) || _rows.empty())
        return false;
    auto addresses = [](const AddressEntry& r) {
        return std::array<const address*, 3>{&r.interface.localAddress, &r.mappedAddress[0], &r.relayedAddress};
    };
    for (auto it = _rows.rbegin(); it != _rows.rend(); ++it)
        for (const address* x : addresses(*it))
            if (x->port == a.port && sameHost(*x, a)) {
                out = it->interface.isCellular;
                return true;
            }
    for (auto it = _rows.rbegin(); it != _rows.rend(); ++it)
        for (const address* x : addresses(*it))
            if (sameHost(*x, a)) {
                out = it->interface.isCellular;
                return true;
            }
    out = _rows.front().interface.isCellular;
    return true;
}

void UdpSocket::describeSelectedPath(SelectedPath& out) {
    KREL_ASSERT_SEQUENCE(_sequence);
    out = SelectedPath();
    address local, remote;
    {
        std::lock_guard guard(_lock);
        local = _selectedLocal;
        remote = _selectedRemote;
    }
    const bool relayed = _server && remote.port == _server->address.port && sameHost(remote, _server->address);
    for (auto it = _rows.rbegin(); it != _rows.rend(); ++it) {
        if (it->interface.localAddress == local || it->mappedAddress[0] == local) {
            out.localInterface = it->interface;
            const bool nat = !isEmpty(it->mappedAddress[0]) && !(it->mappedAddress[0] == it->interface.localAddress);
            out.natDetected = nat;
            out.symmetricNatDetected =
                nat && !isEmpty(it->mappedAddress[1]) && !(it->mappedAddress[1] == it->mappedAddress[0]);
            out.relayed = relayed;
            if (relayed)
                out.serverAddress = serverAddressFor(*it);
            return;
        }
    }
}

// ---- the tick and the STUN transactions

address UdpSocket::mainDestination(const AddressEntry& row) const {
    if (row.state == GatheringState::QueryingChangedAddress)
        return translate(row.interface.localAddress, row.changedAddress, row.interface.nat64Prefix);
    return serverAddressFor(row);
}

bool UdpSocket::sendStun(AddressEntry& row, const StunTransaction& t, const address& destination) {
    const bool started = _backend && _backend->udpSocketGetState() == Bridge::IUdpSocket::State::Started;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message(started ? "Rtp::Private::UdpSocket::tick\nSending STUN packet."
                          : "Rtp::Private::UdpSocket::tick\nFailed to send STUN packet due to a socket error.");
        s.add_field("Local Address", row.interface);
        s.add_field("Remote Address", destination);
        s.add_field("STUN Message", detail::stunText(t.request()));
        s.add_field("Origin", _logOrigin);
    }
    // A backend that is not started yet writes nothing, and the schedule goes on.
    if (!started)
        return true;
    const auto& bytes = t.encoded();
    const auto result = _backend->outgoingUdpDataSinkWrite(
        row.interface.localAddress, destination, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return result.code == Bridge::OutgoingUdpDataSinkWriteResult::Written;
}

void UdpSocket::tickStunRequest(AddressEntry& row, std::uint32_t elapsed) {
    StunTransaction& t = row.main;
    if (row.state == GatheringState::Done && t.keepAlivePeriod > 0 && t.keepAliveCountdown >= 1) {
        t.keepAliveCountdown -= static_cast<std::int32_t>(
            std::min<std::uint32_t>(elapsed, static_cast<std::uint32_t>(t.keepAliveCountdown)));
        if (t.keepAliveCountdown == 0)
            armKeepAlive(row);
    }
    if (row.state == GatheringState::Initial ||
        (row.state == GatheringState::Done && (t.keepAlivePeriod == 0 || t.keepAliveCountdown > 0)))
        return;
    const StunTransaction::Due due = t.tick(elapsed);
    if (due == StunTransaction::Due::Nothing)
        return;
    if (!sendOrTimeOut(row, t, due, mainDestination(row),
                       row.state == GatheringState::QueryingChangedAddress ? row.changedAddress : serverAddressFor(row)))
        return;
    if (row.state == GatheringState::Done)
        t.keepAliveCountdown = t.keepAlivePeriod; // the next round tries again; the addresses stay
    else
        advanceState(row, true);
}

void UdpSocket::tickPermissionRequest(AddressEntry& row, std::uint32_t elapsed) {
    StunTransaction& t = row.permission;
    if (t.keepAlivePeriod > 0 && t.keepAliveCountdown >= 1) {
        t.keepAliveCountdown -= static_cast<std::int32_t>(
            std::min<std::uint32_t>(elapsed, static_cast<std::uint32_t>(t.keepAliveCountdown)));
        if (t.keepAliveCountdown == 0)
            t.rearm(_server.get());
    }
    if (t.keepAlivePeriod == 0 || t.keepAliveCountdown > 0)
        return;
    const StunTransaction::Due due = t.tick(elapsed);
    if (due == StunTransaction::Due::Nothing)
        return;
    const address destination = serverAddressFor(row);
    if (!sendOrTimeOut(row, t, due, destination, destination))
        return;
    t.keepAliveCountdown = t.keepAlivePeriod;
}

bool UdpSocket::sendOrTimeOut(AddressEntry& row, StunTransaction& t, StunTransaction::Due due, const address& destination,
                              const address& logged) {
    bool timedOut = due == StunTransaction::Due::TimedOut;
    if (!timedOut) {
        timedOut = !sendStun(row, t, destination);
        if (timedOut)
            t.timedOut();
        else
            t.sent();
    }
    if (!timedOut)
        return false;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::UdpSocket::tick\nSTUN request timed out.");
        s.add_field("Local Address", row.interface);
        s.add_field("Remote Address", logged);
        s.add_field("STUN Message", detail::stunText(t.request()));
        s.add_field("Origin", _logOrigin);
    }
    return true;
}

void UdpSocket::tick(std::uint32_t elapsed) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (elapsed > 9) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::tick\nExtra late tick!");
            s.add_field("Elapsed Tick Count", elapsed);
            s.add_field("Origin", _logOrigin);
        }
    }
    std::int32_t bindings = 0;
    std::int32_t others = 0;
    {
        std::lock_guard guard(_lock);
        _filling.swap(_draining);
        bindings = std::exchange(_droppedBindingRequests, 0);
        others = std::exchange(_droppedStunMessages, 0);
        _reportedMissed += static_cast<std::uint64_t>(bindings) + static_cast<std::uint64_t>(others);
    }
    if (bindings + others != 0) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::tick\nReporting missed incoming STUN packets.");
            s.add_field("Total Count", bindings + others);
            s.add_field("Binding Request Count", bindings);
            s.add_field("Origin", _logOrigin);
        }
    }
    // The draining ring is ours alone between the swaps (only tick touches it).
    while (std::unique_ptr<ReceivedPacket> record = _draining.take()) {
        const bool known = std::any_of(_rows.begin(), _rows.end(),
                                       [&](const AddressEntry& r) { return r.interface.localAddress == record->local; });
        if (known)
            processIncomingPacket(*record);
        record->data.clear();
        std::lock_guard guard(_lock);
        (void)_free.put(record);
    }
    for (auto it = _rows.rbegin(); it != _rows.rend(); ++it) {
        tickStunRequest(*it, elapsed);
        tickPermissionRequest(*it, elapsed);
        tickIceRequests(*it, elapsed);
    }
}

void UdpSocket::processIncomingPacket(const ReceivedPacket& packet) {
    ++_incomingCount;
    const bool window = _incomingCount % 500 < 50;
    if (_incomingCount % 500 == 0 || _incomingCount % 500 == 50) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::processIncomingPacket\nIncoming packet logging window just %{}.",
                      window ? "opened" : "closed");
            s.add_field("Origin", _logOrigin);
        }
    }
    const ParsedStun parsed = parse(packet.data.data(), packet.data.size());
    if (!parsed.ok) {
        if (window) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Rtp::Private::UdpSocket::processIncomingPacket\nReceived ill-formed STUN packet; ignoring.");
                s.add_field("Local Address", packet.local);
                s.add_field("Remote Address", packet.remote);
                s.add_field("Data", detail::hexText(packet.data.data(), packet.data.size()));
                s.add_field("Origin", _logOrigin);
            }
        }
        return;
    }
    if (window) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::processIncomingPacket\nReceived STUN packet.");
            s.add_field("Local Address", packet.local);
            s.add_field("Remote Address", packet.remote);
            s.add_field("STUN Message", detail::stunText(parsed.message));
            s.add_field("Origin", _logOrigin);
        }
    }
    AddressEntry* row = nullptr;
    for (AddressEntry& r : _rows)
        if (r.interface.localAddress == packet.local) {
            row = &r;
            break;
        }
    if (row == nullptr)
        return;
    // A response counts only from where its request went: a datagram from anywhere else that happens
    // to carry the identifier must not set the row's addresses or end its allocation.
    const bool main = row->main.active() && row->main.matches(parsed.message) &&
                      detail::sameEndpoint(packet.remote, mainDestination(*row));
    const bool permission = !main && row->permission.active() && row->permission.matches(parsed.message) &&
                            detail::sameEndpoint(packet.remote, serverAddressFor(*row));
    if (!main && !permission) {
        // Not one of our transactions: the ICE agent's connectivity checks.
        if (!iceReceivePacket(*row, parsed.message, parsed.integrity, packet) && _stunObserver)
            _stunObserver(packet);
        return;
    }
    StunTransaction& t = main ? row->main : row->permission;
    const StunTransaction::Verdict verdict = t.inspect(parsed.message, parsed.integrity, _server.get());
    const char* note = nullptr;
    switch (verdict) {
    case StunTransaction::Verdict::IntegrityFailed:
        note = "The received STUN packet doesn't contain valid MAC; ignoring.";
        break;
    case StunTransaction::Verdict::ChallengeAnswered:
        note = "Authenticating with the STUN/TURN server.";
        break;
    case StunTransaction::Verdict::AuthenticationFailed:
        note = "Failed to authenticate with the STUN/TURN server.";
        break;
    case StunTransaction::Verdict::Accepted:
        break;
    }
    if (note != nullptr && window) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::processIncomingPacket\n%{}", note);
            s.add_field("Local Address", packet.local);
            s.add_field("Remote Address", packet.remote);
            s.add_field("STUN Message", detail::stunText(verdict == StunTransaction::Verdict::ChallengeAnswered
                                                             ? t.request()
                                                             : parsed.message));
            if (verdict != StunTransaction::Verdict::ChallengeAnswered)
                s.add_field("Data", detail::hexText(packet.data.data(), packet.data.size()));
            // The user name only: the password never reaches a log.
            s.add_field("Local User Name", _server ? _server->userName : krel::string());
            s.add_field("Remote Realm", t.realm());
            s.add_field("Origin", _logOrigin);
        }
    }
    if (verdict == StunTransaction::Verdict::IntegrityFailed || verdict == StunTransaction::Verdict::ChallengeAnswered)
        return;
    if (permission) {
        if (parsed.message.message_class == stun::message_class::error_response && window) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Rtp::Private::UdpSocket::processCreatePersmissionResponse\nThe TURN Create Permission "
                          "request failed.");
                s.add_field("Local Address", packet.local);
                s.add_field("Remote Address", packet.remote);
                s.add_field("STUN Message", detail::stunText(parsed.message));
                s.add_field("Data", detail::hexText(packet.data.data(), packet.data.size()));
                s.add_field("Relayed Address", row->relayedAddress);
                s.add_field("Origin", _logOrigin);
            }
        }
        row->permission.finish();
        row->permission.keepAliveCountdown = row->permission.keepAlivePeriod;
        return;
    }
    switch (row->state) {
    case GatheringState::QueryingMappedAddress:
        processBindingResponse(*row, parsed.message);
        break;
    case GatheringState::QueryingChangedAddress:
        processChangedBindingResponse(*row, parsed.message);
        break;
    case GatheringState::AllocatingRelayedAddress:
        processAllocateResponse(*row, parsed.message);
        break;
    case GatheringState::Done:
        processRefreshResponse(*row, packet, parsed.message);
        break;
    case GatheringState::Initial:
        break;
    }
}

address UdpSocket::mappedAddress(std::size_t index) const {
    return index < _rows.size() ? _rows[index].mappedAddress[0] : address();
}

UdpSocket::RowAddresses UdpSocket::rowAddresses(std::size_t index) const {
    RowAddresses out;
    if (index >= _rows.size())
        return out;
    const AddressEntry& r = _rows[index];
    out.local = r.localAddress;
    out.changed = r.changedAddress;
    out.mapped[0] = r.mappedAddress[0];
    out.mapped[1] = r.mappedAddress[1];
    out.relayed = r.relayedAddress;
    out.done = r.state == GatheringState::Done;
    return out;
}

// ---- the receive path (the backend's receive thread)


void UdpSocket::queueStun(const address& local, const address& remote, const std::uint8_t* data, std::int32_t size,
                          bool bindingRequest) {
    if (bindingRequest) {
        const std::int64_t now = nowMs();
        if (now - _lastAcceptedBindingRequestMs < BindingRequestSpacingMs || _free.size() < BindingRequestReserve) {
            ++_droppedBindingRequests;
            return;
        }
        _lastAcceptedBindingRequestMs = now;
    } else if (_free.empty()) {
        ++_droppedStunMessages;
        return;
    }
    std::unique_ptr<ReceivedPacket> record = _free.take();
    record->local = local;
    record->remote = remote;
    record->data.clear();
    record->data.append(krel::array_const_ref<std::uint8_t>(data, size));
    if (!_filling.put(record)) {
        // Cannot happen with a fixed set of records; kept bounded all the same.
        (void)_free.put(record);
        ++_droppedStunMessages;
    }
}

UdpSocket::Sorted UdpSocket::sortDatagram(const SortInput& input, const address& source, const std::uint8_t* data,
                                          std::int32_t size) {
    Sorted out;
    out.remote = source;
    out.size = size;
    const ParsedStun parsed = parse(data, size);
    krel::string inner;
    const bool isData = parsed.ok && dataAttribute(inner, parsed.message);
    if (input.queueing && parsed.ok) {
        if (!isData) {
            if (parsed.message.message_class != stun::message_class::indication ||
                parsed.message.method != stun::method::data) {
                out.action = Sorting::Queue;
                out.bindingRequest = isBindingRequest(parsed.message);
                return out;
            }
            // A Data indication without a usable DATA attribute goes to the media path.
        } else if (stun::is_stun_message(inner.data(), static_cast<std::size_t>(inner.size()))) {
            const ParsedStun innerParsed = parse(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size());
            out.action = Sorting::Queue;
            out.bindingRequest = innerParsed.ok && isBindingRequest(innerParsed.message);
            return out;
        }
    }
    if (!input.started) {
        out.action = Sorting::DropBeforeStart;
        return out;
    }
    // TURN framing is believed only from the TURN server: anyone else could otherwise make a
    // datagram look like it came from the channel's peer.
    const bool turnSource = input.turnServer != nullptr && source.port == input.turnServer->port &&
                            sameHost(source, *input.turnServer);
    if (!input.channels.empty() && size > 3) {
        // Once channels exist the server uses them, and only ChannelData is unwrapped.
        const std::uint16_t number = read16(data);
        for (const TurnChannel& c : input.channels) {
            if (!turnSource || c.number != number || read16(data + 2) != size - 4)
                continue;
            const ParsedStun channelStun = parse(data + 4, size - 4);
            if (channelStun.ok) {
                if (!input.queueing)
                    return out; // Drop
                stun::message wrapped;
                wrapped.message_class = stun::message_class::indication;
                wrapped.method = stun::method::data;
                stun::new_transaction_id(wrapped);
                stun::attribute_ref ref = stun::add_attribute(wrapped.attributes, stun::attribute::data);
                std::int32_t before = wrapped.attributes.size();
                stun::set_bytes(wrapped.attributes, ref,
                                krel::array_const_ref<char>(reinterpret_cast<const char*>(data + 4), size - 4));
                stun::finish_attribute(wrapped.attributes, ref, before, stun::attribute_fill(ref.length));
                ref = stun::add_attribute(wrapped.attributes, stun::attribute::xor_peer_address);
                before = wrapped.attributes.size();
                stun::set_xor_address(wrapped.attributes, ref, c.peer, wrapped);
                stun::finish_attribute(wrapped.attributes, ref, before, stun::attribute_fill(ref.length));
                krel::array<char> encoded;
                stun::encode(wrapped, encoded, true);
                out.owned.assign(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                 reinterpret_cast<const std::uint8_t*>(encoded.data()) + encoded.size());
                out.size = encoded.size();
                out.action = Sorting::Queue;
                out.bindingRequest = isBindingRequest(channelStun.message);
                return out;
            }
            out.remote = c.peer;
            out.offset = 4;
            out.size = size - 4;
            out.action = out.size > 0 ? Sorting::Deliver : Sorting::Drop; // empty ChannelData carries nothing
            return out;
        }
    } else if (turnSource && input.queueing && isData) {
        const stun::attribute_ref peerRef =
            stun::find_attribute(parsed.message.attributes, stun::attribute::xor_peer_address);
        address peer;
        if (peerRef.length != 0 && stun::get_xor_address(peer, parsed.message.attributes, peerRef, parsed.message))
            out.remote = peer;
        out.owned.assign(reinterpret_cast<const std::uint8_t*>(inner.data()),
                         reinterpret_cast<const std::uint8_t*>(inner.data()) + inner.size());
        out.size = inner.size();
    }
    out.action = Sorting::Deliver;
    return out;
}

void UdpSocket::incomingUdpDataSinkWrite(const address& local, const address* remotePointer, const std::uint8_t* data,
                                         std::int32_t size) {
    if (data == nullptr || size <= 0)
        return;
    // A datagram without a sender cannot be answered, attributed or queued; it is not media either.
    if (remotePointer == nullptr)
        return;
    Sorted sorted;
    {
        std::lock_guard guard(_lock);
        SortInput input;
        input.queueing = static_cast<bool>(_tickHandle);
        input.started = _state == State::Started;
        if (_server)
            input.turnServer = &_server->address;
        input.channels = krel::array_const_ref<TurnChannel>(_channels.data(), static_cast<std::int32_t>(_channels.size()));
        sorted = sortDatagram(input, *remotePointer, data, size);
        switch (sorted.action) {
        case Sorting::Queue:
            queueStun(local, sorted.remote, sorted.bytes(data), sorted.size, sorted.bindingRequest);
            return;
        case Sorting::DropBeforeStart:
            ++_droppedBeforeStart;
            return;
        case Sorting::Drop:
            return;
        case Sorting::Deliver:
            break;
        }
    }
    _sink->incomingUdpDataSinkWrite(local, &sorted.remote, sorted.bytes(data), sorted.size);
}

// ---- queries

UdpSocket::Counters UdpSocket::counters() const {
    std::lock_guard guard(_lock);
    Counters c;
    c.droppedBindingRequests = _droppedBindingRequests;
    c.droppedStunMessages = _droppedStunMessages;
    c.reportedMissed = _reportedMissed;
    c.droppedBeforeStart = _droppedBeforeStart;
    return c;
}

address UdpSocket::selectedDestination() const {
    std::lock_guard guard(_lock);
    return translate(_selectedLocal, _selectedRemote, _selectedPrefix);
}

std::uint16_t UdpSocket::selectedChannel() const {
    std::lock_guard guard(_lock);
    return _selectedChannel;
}

std::int32_t UdpSocket::queuedRecords() const {
    std::lock_guard guard(_lock);
    return _filling.size();
}

} // namespace Rtp::Private
