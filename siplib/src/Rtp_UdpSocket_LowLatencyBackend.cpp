#include "Rtp_UdpSocket_LowLatencyBackend.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_message_loop.h"
#include "krel_net_socket_error.h"
#include "krel_time.h"
#include "krel_xml_tree.h"

namespace Rtp::Private {

namespace ll = krel::network::low_latency;
using krel::network::address;

namespace {

std::int64_t nowMs() noexcept {
    return krel::time::counter_elapsed_ms(krel::time::process_start_counter(), krel::time::performance_counter());
}

bool admitsLog(std::uint64_t n, std::int32_t limit) noexcept {
    return (limit > 0 && n <= static_cast<std::uint64_t>(limit)) || n % 100 == 0;
}

// The bytes of a plain RTP packet are the conversation itself, so the packet log carries them only
// in a build made for diagnosis (-DSIPLIB_LOG_SOCKET_PACKET_BYTES=1), at no level otherwise.
#ifndef SIPLIB_LOG_SOCKET_PACKET_BYTES
#define SIPLIB_LOG_SOCKET_PACKET_BYTES 0
#endif
constexpr bool logPacketBytes = SIPLIB_LOG_SOCKET_PACKET_BYTES != 0;

std::uint32_t big16(const std::uint8_t* p) noexcept { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t big32(const std::uint8_t* p) noexcept { return big16(p) << 16 | big16(p + 2); }

// What a packet is by its first byte (RFC 7983) and the header fields that say which packet it is;
// never its payload.
template <class Entry> void addPacketFields(Entry& s, const std::uint8_t* data, std::int32_t size) {
    if (size <= 0)
        return;
    const std::uint8_t first = data[0];
    if (first <= 3) {
        s.add_field("Packet Kind", "STUN");
        if (size >= 2)
            s.add_field("STUN Message Type", big16(data));
    } else if (first >= 16 && first <= 19) {
        s.add_field("Packet Kind", "ZRTP");
    } else if (first >= 20 && first <= 63) {
        s.add_field("Packet Kind", "DTLS");
        s.add_field("DTLS Content Type", std::uint32_t{first});
    } else if (first >= 64 && first <= 79) {
        s.add_field("Packet Kind", "TURN Channel Data");
        if (size >= 2)
            s.add_field("Channel Number", big16(data));
    } else if (first >= 128 && first <= 191 && size >= 2 && data[1] >= 192 && data[1] <= 223) {
        s.add_field("Packet Kind", "RTCP");
        s.add_field("RTCP Packet Type", std::uint32_t{data[1]});
        if (size >= 8)
            s.add_field("SSRC", big32(data + 4));
    } else if (first >= 128 && first <= 191) {
        s.add_field("Packet Kind", "RTP");
        if (size >= 12) {
            s.add_field("Payload Type", std::uint32_t{data[1] & 0x7Fu});
            s.add_field("Marker", static_cast<std::uint32_t>(data[1] >> 7));
            s.add_field("Sequence Number", big16(data + 2));
            s.add_field("Timestamp", big32(data + 4));
            s.add_field("SSRC", big32(data + 8));
        }
    } else {
        s.add_field("Packet Kind", "Unknown");
    }
    if constexpr (logPacketBytes)
        s.details("%{encode:HEX}", krel::array_const_ref<char>(reinterpret_cast<const char*>(data), size));
}

} // namespace

struct UdpSocketLowLatencyBackend::SocketEntry {
    krel::string interfaceName;
    address localAddress;
    krel::network::interface_kind interfaceKind = krel::network::interface_kind::unspecified;
    krel::optional<krel::network::ipv6_prefix> nat64Prefix;
    mutable std::mutex lock;
    ll::datagram_socket socket;
};

struct UdpSocketLowLatencyBackend::Shared {
    // Held for a whole read-and-deliver step; guards sink and sockets.
    std::mutex lock;
    Bridge::IIncomingUdpDataSink* sink = nullptr;
    std::vector<std::unique_ptr<SocketEntry>>* sockets = nullptr;
    // Owner's thread only.
    UdpSocketLowLatencyBackend* backend = nullptr;
    // The default loop's thread-safe posting side; empty when no loop existed at construction.
    krel::shared_ptr<krel::message::dispatcher::multi_thread_context> loop;
    krel::string logOrigin;
    SocketKind kind = SocketKind::Other;
    std::int32_t packetLogLimit = 100;

    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> oversizeDropped{0};
    std::atomic<std::uint64_t> icmpReports{0};
    std::atomic<std::uint64_t> socketsDropped{0};
    std::atomic<std::uint64_t> recoveries{0};

    mutable std::mutex detectionLock;
    Detection detection = Detection::Armed;
    std::int64_t lastReceiveMs = 0;
    std::int64_t firstReceiveMs = 0;

    krel::array_const_ref<char> kindText() const noexcept { return socketKindName(kind); }
};

UdpSocketLowLatencyBackend::UdpSocketLowLatencyBackend(
    SocketEnvironment* session, ll::communicator& provider, SocketKind kind,
    krel::array_const_ref<krel::network::network_interface> interfaces, std::uint16_t port,
    Bridge::IIncomingUdpDataSink* sink, std::int32_t* errorFlag, krel::array_const_ref<char> ownerLogOrigin)
    : _session(session), _provider(provider) {
    const SocketKindTraits traits = socketKindTraits(kind);
    _shared = krel::make_shared<Shared>();
    _shared->sink = sink;
    _shared->sockets = &_sockets;
    _shared->backend = this;
    if (krel::message_loop::exists())
        _shared->loop = krel::message_loop::owner_context();
    _shared->logOrigin = krel::string(ownerLogOrigin);
    krel::append_instance_tag(_shared->logOrigin, "LowLatencyBackend", reinterpret_cast<std::uintptr_t>(this));
    _shared->kind = kind;
    _shared->packetLogLimit = kind == SocketKind::AudioRtp && session != nullptr ? session->loggedPacketsCount() : 100;

    _groupName = krel::string(krel::array_const_ref<char>(traits.groupName));
    _options.traffic_class = traits.trafficClass;
    _options.protocol = krel::network::datagram_protocol::udp;
    _options.capture = true;
    _options.fail_on_error = true;

    auto entry = std::make_unique<SocketEntry>();
    bool addressInUse = false;
    for (const krel::network::network_interface& record : interfaces) {
        entry->interfaceName = krel::string(krel::array_const_ref<char>(record.name.data(), record.name.size()));
        entry->localAddress = record.address;
        entry->localAddress.port = port;
        entry->interfaceKind = record.kind;
        entry->nat64Prefix = record.nat64_prefix;
        ll::datagram_socket made;
        {
            std::lock_guard guard(entry->lock);
            const krel::optional<address> local(entry->localAddress);
            _provider.listen_datagram(made, &local, _options, _groupName);
        }
        if (!made.is_null() && (made.flags() & ll::socket_flags::error) != 0) {
            // Another port may well be free where this one is taken; the owner tells the two apart
            // to try another port rather than give up.
            krel::error_stack errors;
            made.get_errors(errors);
            if (errors.contains(krel::network::socket_error::make_error_code(krel::network::socket_error::address_in_use)))
                addressInUse = true;
        }
        if (!made.is_null() && (made.flags() & ll::socket_flags::error) == 0) {
            if (port == 0) {
                // Port 0 lets the first socket choose; the others then share its port, and the
                // entries name the port really bound, which the write path matches against.
                const ll::endpoints bound = made.endpoints();
                if (bound.status == ll::endpoints_status::no_error && bound.local)
                    port = entry->localAddress.port = bound.local->port;
            }
            entry->socket = std::move(made);
            _sockets.push_back(std::move(entry));
            entry = std::make_unique<SocketEntry>();
        }
    }
    if (!_sockets.empty()) {
        prepareRecoveryMessage();
        *errorFlag = 0;
        setState(State::Ready);
    } else {
        setState(State::Error);
        *errorFlag = addressInUse ? 2 : 1;
    }
}

UdpSocketLowLatencyBackend::~UdpSocketLowLatencyBackend() {
    krel::shared_ptr<Shared> shared;
    {
        std::lock_guard guard(_sharedLock);
        shared = _shared;
    }
    {
        // Waits for a delivery in progress; none starts afterwards.
        std::lock_guard guard(shared->lock);
        shared->sink = nullptr;
        shared->sockets = nullptr;
    }
    shared->backend = nullptr;
    _recoveryMessage.reset();
    // The sockets go before the shared state is let go: closing a socket waits for a callback of it
    // that is still running, and once closed none runs again.
    for (auto& entry : _sockets) {
        ll::datagram_socket doomed;
        {
            std::lock_guard guard(entry->lock);
            doomed = std::move(entry->socket);
        }
    }
    _sockets.clear();
    _stateMessage.reset();
}

void UdpSocketLowLatencyBackend::setState(State state) {
    std::lock_guard guard(_stateLock);
    _state = state;
}

Bridge::IUdpSocket::State UdpSocketLowLatencyBackend::udpSocketGetState() {
    std::lock_guard guard(_stateLock);
    return _state;
}

void UdpSocketLowLatencyBackend::udpSocketSetStateChangedMessage(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateMessage = std::move(message);
}

void UdpSocketLowLatencyBackend::udpSocketResetStateChangedMessage() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateMessage.reset();
}

void UdpSocketLowLatencyBackend::udpSocketGetLocalInterfaces(krel::array<Bridge::LocalInterface>& out) {
    KREL_ASSERT_SEQUENCE(_sequence);
    out.clear();
    for (const auto& entry : _sockets) {
        Bridge::LocalInterface record;
        record.isCellular = entry->interfaceKind == krel::network::interface_kind::cellular ? 1 : 0;
        record.localAddress = entry->localAddress;
        record.interfaceName = entry->interfaceName;
        krel::format(record.label, "%{} [%{}]", entry->interfaceName, entry->localAddress);
        record.nat64Prefix = entry->nat64Prefix;
        out.push_back(std::move(record));
    }
}

ll::flags_changed_callback UdpSocketLowLatencyBackend::makeCallback(const krel::shared_ptr<Shared>& shared,
                                                                    std::size_t index) {
    return ll::flags_changed_callback(
        [shared, index](const ll::flags_changed_parameters&) { socketFlagsChanged(shared, index); });
}

void UdpSocketLowLatencyBackend::udpSocketStart() {
    KREL_ASSERT_SEQUENCE(_sequence);
    {
        std::lock_guard guard(_stateLock);
        if (_state != State::Ready)
            return;
        _state = State::Started;
    }
    _stateMessage.post();
    for (std::size_t i = 0; i < _sockets.size(); ++i) {
        SocketEntry& entry = *_sockets[i];
        std::lock_guard guard(entry.lock);
        if (entry.socket.is_null())
            continue;
        ll::flags_changed_callback cb;
        {
            std::lock_guard shared(_sharedLock);
            cb = makeCallback(_shared, i);
        }
        entry.socket.set_flags_changed_callback(std::move(cb));
        entry.socket.set_would_block(ll::socket_flags::read_would_block);
    }
}

void UdpSocketLowLatencyBackend::udpSocketSetSuddenLossDetection(bool enabled) {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::lock_guard guard(_shared->detectionLock);
    if (enabled == (_shared->detection == Detection::Disabled)) {
        _shared->detection = enabled ? Detection::Armed : Detection::Disabled;
        _shared->lastReceiveMs = 0;
        _shared->firstReceiveMs = 0;
    }
}

Bridge::OutgoingUdpDataSinkWriteResult UdpSocketLowLatencyBackend::outgoingUdpDataSinkWrite(
    const address& local, const address& remote, const std::uint8_t* data, std::int32_t size) {
    using Result = Bridge::OutgoingUdpDataSinkWriteResult;
    SocketEntry* found = nullptr;
    for (const auto& entry : _sockets) {
        const address& mine = entry->localAddress;
        if (mine.port != local.port)
            continue;
        if ((local.ipv4 != 0 && mine.ipv4 == local.ipv4) || (local.ipv4 == 0 && local.has_ipv6() && mine.ipv6 == local.ipv6)) {
            found = entry.get();
            break;
        }
    }
    if (udpSocketGetState() != State::Started || found == nullptr || size < 0)
        return Result{Result::Failed};

    bool written = false;
    ll::datagram_write_result result;
    {
        std::lock_guard guard(found->lock);
        if (!found->socket.is_null()) {
            const krel::optional<address> to(remote);
            result = found->socket.write(
                krel::array_const_ref<std::uint8_t>(data, static_cast<std::int32_t>(size)), &to);
            written = true;
        }
    }
    const std::uint64_t n = ++_shared->sent;
    const std::int32_t limit = _shared->kind == SocketKind::AudioRtp && _session != nullptr
                                   ? _session->loggedPacketsCount()
                                   : 100;
    if (admitsLog(n, limit)) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("%{} %{} packet #%{}", written ? "Sent" : "Didn't send", _shared->kindText(), n);
            if (!written)
                s.add_field("Reason", "Still recovering from earlier socket failure.");
            s.add_field("Local Address", found->localAddress);
            s.add_field("Remote Address", remote);
            s.add_field("Packet Size", size);
            addPacketFields(s, data, static_cast<std::int32_t>(size));
            s.add_field("Origin", _shared->logOrigin);
        }
    }
    if (!written)
        return Result{Result::Failed};

    const auto status = result.status;
    if (status == ll::datagram_write_status::general ||
        static_cast<std::int32_t>(status) > static_cast<std::int32_t>(ll::datagram_write_status::message_too_long)) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("%{} socket write error.", _shared->kindText());
            s.add_field("Local Address", found->localAddress);
            s.add_field("Remote Address", remote);
            s.add_field("Write Result", ll::status_text(status));
            s.add_field("Origin", _shared->logOrigin);
        }
        dropSocket(_shared, *found);
        return Result{status == ll::datagram_write_status::network_unreachable ? Result::NetworkUnreachable
                                                                               : Result::Failed};
    }

    if (!socketKindTraits(_shared->kind).isRtp)
        return Result{Result::Written};
    bool detected = false;
    {
        std::lock_guard guard(_shared->detectionLock);
        if (_shared->detection == Detection::Receiving) {
            const std::int64_t now = nowMs();
            if (now - _shared->lastReceiveMs >= LossSilenceMs && now - _shared->firstReceiveMs >= LossMinimumReceivingMs)
                _shared->detection = Detection::Detected;
        }
        if (_shared->detection == Detection::Detected) {
            _shared->detection = Detection::Reported;
            detected = true;
        }
    }
    if (!detected)
        return Result{Result::Written};
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("%{} socket; detected sudden incoming packet loss.", _shared->kindText());
        s.add_field("Local Address", found->localAddress);
        s.add_field("Remote Address", remote);
        s.add_field("Origin", _shared->logOrigin);
    }
    if (_session != nullptr)
        _session->writeBus(krel::make_shared<const krel::xml::tree>(
            krel::stable_array<char>("DetectedSuddenIncomingPacketLoss")));
    dropSocket(_shared, *found);
    return Result{Result::Failed};
}

void UdpSocketLowLatencyBackend::dropSocket(const krel::shared_ptr<Shared>& shared, SocketEntry& entry) {
    // The socket is closed after the entry's lock is let go: closing waits for a running callback of
    // the socket, and that callback may be waiting for this very lock.
    ll::datagram_socket doomed;
    {
        std::lock_guard guard(entry.lock);
        doomed = std::move(entry.socket);
    }
    if (doomed.is_null())
        return;
    ++shared->socketsDropped;
    doomed = ll::datagram_socket();
    if (!shared->loop)
        return;
    shared->loop->post(krel::make_message([shared] {
        if (shared->backend != nullptr)
            shared->backend->_recoveryMessage.post_delayed(RecoveryDelayMs);
    }));
}

void UdpSocketLowLatencyBackend::socketFlagsChanged(const krel::shared_ptr<Shared>& shared, std::size_t index) {
    std::lock_guard step(shared->lock);
    if (shared->sink == nullptr || shared->sockets == nullptr || index >= shared->sockets->size())
        return;
    SocketEntry& entry = *(*shared->sockets)[index];
    std::uint8_t buffer[ReadBufferSize];
    krel::optional<address> remote;
    ll::datagram_read_result result;
    std::uint32_t flags = 0;
    ll::icmp_reports icmp;
    {
        std::lock_guard guard(entry.lock);
        if (entry.socket.is_null())
            return;
        result = entry.socket.read(krel::array_ref<std::uint8_t>(buffer, ReadBufferSize), &remote);
        entry.socket.set_would_block(ll::socket_flags::read_would_block);
        flags = entry.socket.flags();
        entry.socket.take_icmp_reports(icmp);
    }
    for (const ll::icmp_report& report : icmp.reports) {
        ++shared->icmpReports;
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("%{} socket ICMP error.", shared->kindText());
            s.add_field("Local Address", entry.localAddress);
            if (report.destination)
                s.add_field("Remote Address", *report.destination);
            if (report.offender)
                s.add_field("Reported By", *report.offender);
            s.add_system_error_field("Error Code", report.error);
            s.add_formatted_field("ICMP", "type %{} code %{}", report.type, report.code);
            s.add_field("Origin", shared->logOrigin);
        }
    }
    shared->icmpReports += icmp.dropped;

    if (result.status == ll::datagram_read_status::message_too_long) {
        // The layer saw the datagram cut at the buffer's end; a partial datagram is not media.
        ++shared->oversizeDropped;
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("%{} socket dropped a datagram longer than %{} bytes.", shared->kindText(), ReadBufferSize);
            s.add_field("Local Address", entry.localAddress);
            s.add_field("Origin", shared->logOrigin);
        }
    }
    const bool statusOk = result.status == ll::datagram_read_status::no_error ||
                          result.status == ll::datagram_read_status::would_block ||
                          result.status == ll::datagram_read_status::message_too_long;
    if ((flags & ll::socket_flags::error) != 0 || !statusOk) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("%{} socket read error.", shared->kindText());
            s.add_field("Socket Flags", ll::datagram_flags_to_string(flags));
            s.add_field("Local Address", entry.localAddress);
            if (remote)
                s.add_field("Remote Address", *remote);
            s.add_field("Read Result", ll::status_text(result.status));
            s.add_field("Origin", shared->logOrigin);
        }
        dropSocket(shared, entry);
    }
    if (result.status == ll::datagram_read_status::no_error && result.count > 0 &&
        result.count <= static_cast<std::uint32_t>(ReadBufferSize)) {
        const std::uint64_t n = ++shared->received;
        if (admitsLog(n, shared->packetLogLimit)) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Received %{} packet #%{}", shared->kindText(), n);
                s.add_field("Local Address", entry.localAddress);
                if (remote)
                    s.add_field("Remote Address", *remote);
                s.add_field("Packet Size", result.count);
                addPacketFields(s, buffer, static_cast<std::int32_t>(result.count));
                s.add_field("Origin", shared->logOrigin);
            }
        }
        if (socketKindTraits(shared->kind).isRtp) {
            std::lock_guard guard(shared->detectionLock);
            if (shared->detection == Detection::Armed) {
                shared->detection = Detection::Receiving;
                shared->firstReceiveMs = shared->lastReceiveMs = nowMs();
            } else if (shared->detection == Detection::Receiving) {
                shared->lastReceiveMs = nowMs();
            }
        }
        shared->sink->incomingUdpDataSinkWrite(entry.localAddress, remote ? &*remote : nullptr, buffer,
                                               static_cast<std::int32_t>(result.count));
    }
    remote.reset();
    std::memset(buffer, 0, sizeof buffer);
}

void UdpSocketLowLatencyBackend::prepareRecoveryMessage() {
    _recoveryMessage = krel::make_message([this] { attemptSocketRecovery(); });
}

void UdpSocketLowLatencyBackend::attemptSocketRecovery() {
    prepareRecoveryMessage();
    krel::shared_ptr<Shared> shared;
    {
        std::lock_guard guard(_sharedLock);
        shared = _shared;
    }
    std::size_t missing = 0;
    std::size_t successes = 0;
    for (std::size_t i = 0; i < _sockets.size(); ++i) {
        SocketEntry& entry = *_sockets[i];
        {
            std::lock_guard guard(entry.lock);
            if (!entry.socket.is_null())
                continue;
        }
        ++missing;
        ll::datagram_socket made;
        const krel::optional<address> local(entry.localAddress);
        _provider.listen_datagram(made, &local, _options, _groupName);
        std::uint32_t flags = ll::socket_flags::error;
        if (!made.is_null()) {
            ll::flags_changed_callback cb;
            {
                std::lock_guard guard(_sharedLock);
                cb = makeCallback(shared, i);
            }
            flags = made.set_flags_changed_callback(std::move(cb));
        }
        if (!made.is_null() && (flags & ll::socket_flags::error) == 0) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Attempting %{} socket recovery.", shared->kindText());
                s.add_field("Local Address", entry.localAddress);
                s.add_field("Origin", shared->logOrigin);
            }
            ++successes;
            ++shared->recoveries;
            ll::datagram_socket old;
            {
                std::lock_guard guard(entry.lock);
                old = std::move(entry.socket);
                entry.socket = std::move(made);
                entry.socket.set_would_block(ll::socket_flags::read_would_block);
            }
        } else {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("%{} socket recovery attempt failed.", shared->kindText());
                s.add_field("Local Address", entry.localAddress);
                if (!made.is_null())
                    s.add_field("Socket Flags", ll::datagram_flags_to_string(flags));
                s.add_field("Origin", shared->logOrigin);
            }
        }
    }
    if (successes < missing)
        _recoveryMessage.post_delayed(RecoveryDelayMs);
}

UdpSocketLowLatencyBackend::Statistics UdpSocketLowLatencyBackend::statistics() const {
    Statistics s;
    s.received = _shared->received.load();
    s.sent = _shared->sent.load();
    s.oversizeDropped = _shared->oversizeDropped.load();
    s.icmpReports = _shared->icmpReports.load();
    s.socketsDropped = _shared->socketsDropped.load();
    s.recoveries = _shared->recoveries.load();
    return s;
}

UdpSocketLowLatencyBackend::Detection UdpSocketLowLatencyBackend::detection() const {
    std::lock_guard guard(_shared->detectionLock);
    return _shared->detection;
}

const krel::string& UdpSocketLowLatencyBackend::logOrigin() const {
    return _shared->logOrigin;
}

bool UdpSocketLowLatencyBackend::entryHasSocket(std::size_t index) const {
    if (index >= _sockets.size())
        return false;
    std::lock_guard guard(_sockets[index]->lock);
    return !_sockets[index]->socket.is_null();
}

} // namespace Rtp::Private
