#include "shared/UdpClient/UdpClientLink.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "krel_incident.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

namespace Rurezizer::UdpClient {

AbstractPacket::~AbstractPacket() = default;
DatagramSockets::~DatagramSockets() = default;

namespace {

class CommunicatorSockets final : public DatagramSockets {
public:
    explicit CommunicatorSockets(krel::network::communicator2& communicator) : _communicator(communicator) {}

    std::int32_t createSocket() override {
        // Read and write failures put the socket into its error state, so that the link can tell a
        // failed socket (no longer connected) from a datagram of no bytes.
        krel::network::datagram_socket_options options;
        options.fail_on_error = true;
        return _communicator.create_socket(options);
    }
    bool connect(std::int32_t id, const krel::network::address& remote, krel::callback<void(int)> done) override {
        return _communicator.connect(id, remote, std::move(done));
    }
    bool isConnected(std::int32_t id) override {
        return _communicator.get_state(id) == krel::network::socket::state::connected;
    }
    bool notifyReadable(std::int32_t id, krel::callback<void(int)> fn) override {
        return _communicator.want_read(id, std::move(fn));
    }
    std::int32_t read(std::int32_t id, krel::array_ref<unsigned char> buffer) override {
        return _communicator.read(id, buffer);
    }
    std::int32_t write(std::int32_t id, krel::array_const_ref<unsigned char> bytes) override {
        return _communicator.write(id, bytes);
    }
    void close(std::int32_t id) override { _communicator.close(id); }

private:
    krel::network::communicator2& _communicator;
};

bool containsNocase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size())
        return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < needle.size() && same; ++k) {
            const char a = text[i + k] >= 'A' && text[i + k] <= 'Z' ? static_cast<char>(text[i + k] + 32) : text[i + k];
            const char b = needle[k] >= 'A' && needle[k] <= 'Z' ? static_cast<char>(needle[k] + 32) : needle[k];
            same = a == b;
        }
        if (same)
            return true;
    }
    return false;
}

std::string_view view(krel::string_ref text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

krel::string_ref bytesAsText(krel::array_const_ref<unsigned char> bytes) {
    return krel::string_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void wipe(krel::string& text) noexcept {
    if (!text.empty())
        std::memset(text.data(), 0, static_cast<std::size_t>(text.size()));
}

} // namespace

std::unique_ptr<DatagramSockets> communicatorSockets(krel::network::communicator2& communicator) {
    return std::make_unique<CommunicatorSockets>(communicator);
}

krel::string maskedPayloadText(krel::string_ref payload) {
    // Push tokens and their signatures are not credentials by header name, so they are masked here
    // line by line before the process-wide masking takes the Authorization lines and listed secrets.
    const std::string_view text = view(payload);
    krel::string tokensMasked;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        const std::size_t colon = line.find(':');
        const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        if (colon != std::string_view::npos && (containsNocase(name, "token") || containsNocase(name, "signature"))) {
            tokensMasked.append(krel::string_ref(line.substr(0, colon + 1)));
            tokensMasked.append(krel::string_ref(" *****"));
            if (!line.empty() && line.back() == '\r')
                tokensMasked.push_back('\r');
        } else {
            tokensMasked.append(krel::string_ref(line));
        }
        if (last)
            break;
        tokensMasked.push_back('\n');
        start = end + 1;
    }
    krel::string out = Security::SensitiveFieldsServiceImpl::instance().masked(tokensMasked.view());
    wipe(tokensMasked);
    return out;
}

krel::string_ref LinkBase::stateText(State::Type state) noexcept {
    switch (state) {
    case State::Down:
        return "Down";
    case State::Connecting:
        return "Connecting";
    case State::Up:
        return "Up";
    }
    return "!INVALID!";
}

void format_value(krel::string& out, LinkBase::State::Type state, krel::array_const_ref<char>) {
    out.append(LinkBase::stateText(state));
}

// A call in progress on the link (a read loop, an observer walk, a transport error). The destructor of
// the link marks every open guard, so a call that let a handler or observer run checks its guard and
// returns without touching the link when the link is gone.
// The guard links itself into the link's list for its own lifetime and unlinks in its destructor;
// the optimiser cannot see that pairing.
// clang has no such check (and refuses the unknown name under -Werror).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
struct LinkBase::LifeGuard {
    explicit LifeGuard(LinkBase& link) noexcept : link(&link), outer(link._guards) { link._guards = this; }
    ~LifeGuard() {
        if (link != nullptr)
            link->_guards = outer;
    }
    LifeGuard(const LifeGuard&) = delete;
    LifeGuard& operator=(const LifeGuard&) = delete;
    bool destroyed() const noexcept { return link == nullptr; }

    LinkBase* link;
    LifeGuard* outer;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

LinkBase::LinkBase(krel::network::communicator2& communicator, Network::Type networkType,
                   const krel::network::address& server)
    : LinkBase(communicatorSockets(communicator), networkType, server) {}

LinkBase::LinkBase(std::unique_ptr<DatagramSockets> sockets, Network::Type networkType,
                   const krel::network::address& server)
    : _sockets(std::move(sockets)), _server(server), _networkType(networkType),
      _readBuffer(new unsigned char[readRoomBytes]()) {
    applyNetworkState();
}

LinkBase::~LinkBase() {
    for (LifeGuard* g = _guards; g != nullptr; g = g->outer)
        g->link = nullptr;
    _reconnectTimer.cancel_all();
    if (_socketId != -1)
        _sockets->close(_socketId);
    _stateObservers.clear();
    _responseHandlers.clear();
}

void LinkBase::setNetworkType(Network::Type networkType) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _networkType = networkType;
    _reconnectDelayMs = initialReconnectDelayMs;
    if (networkType != Network::Type::None) {
        _reconnectTimer.cancel_all();
        _reconnectPending = false;
    }
    applyNetworkState();
}

// What a reopen starts from, as both of its causes log it.
template <class Log> void LinkBase::addReopenFields(Log& s) const {
    s.add_field("Network type", _networkType);
    s.add_field("Link state", _state);
    s.add_field("Socket id", _socketId);
    s.add_field("Action", _networkType != Network::Type::None ? "connect" : "stay down");
}

void LinkBase::closeSocket() {
    if (_socketId != -1) {
        _sockets->close(_socketId);
        _socketId = -1;
    }
}

void LinkBase::applyNetworkState() {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::LinkBase::applyNetworkState\napplying network state");
        addReopenFields(s);
    }
    reopenSocket();
}

void LinkBase::reopenSocket() {
    closeSocket();
    LifeGuard guard(*this);
    if (_networkType == Network::Type::None) {
        setState(State::Down);
        return;
    }
    setState(State::Connecting);
    // An observer told of Connecting may have reopened or destroyed the link already.
    if (guard.destroyed() || _socketId != -1 || _state != State::Connecting)
        return;
    _socketId = _sockets->createSocket();
    const std::int32_t id = _socketId;
    if (!_sockets->connect(id, _server, [this](int connected) { onConnected(connected); }))
        connectFailed(id);
}

void LinkBase::onConnected(std::int32_t socketId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (socketId != _socketId)
        return;
    LifeGuard guard(*this);
    if (_sockets->isConnected(socketId))
        setState(State::Up);
    else
        connectFailed(socketId);
    if (guard.destroyed())
        return;
    if (socketId == _socketId && _state == State::Up && !armReadable())
        onTransportError();
}

void LinkBase::connectFailed(std::int32_t socketId) {
    const bool scheduled = scheduleReconnect(connectFailedReconnectDelayMs);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::LinkBase::connectFailed\nconnect failed");
        s.add_field("Socket id", socketId);
        s.add_field("Network type", _networkType);
        s.add_field("Link state", _state);
        s.add_field("Reconnect", scheduled ? "scheduled" : "already pending");
        if (scheduled)
            s.add_field("Delay in milliseconds", connectFailedReconnectDelayMs);
    }
}

bool LinkBase::scheduleReconnect(std::int32_t delayMs) {
    if (_reconnectPending)
        return false;
    _reconnectPending = true;
    _reconnectTimer.post_delayed(krel::make_message([this] { onReconnectTimer(); }), delayMs);
    return true;
}

void LinkBase::onReconnectTimer() {
    _reconnectPending = false;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::LinkBase::onReconnectTimer\napplying network state from reconnect timer");
        addReopenFields(s);
    }
    reopenSocket();
}

void LinkBase::onTransportError() {
    const std::int32_t failedSocket = _socketId;
    const State::Type failedState = _state;
    const Network::Type failedNetwork = _networkType;
    closeSocket();
    LifeGuard guard(*this);
    setState(State::Down);
    if (guard.destroyed())
        return;
    const bool superseded = _socketId != -1 || _state != State::Down;
    const std::int32_t delay = _reconnectDelayMs;
    bool scheduled = false;
    if (!superseded) {
        scheduled = scheduleReconnect(delay);
        if (scheduled)
            _reconnectDelayMs = std::min(_reconnectDelayMs * 2, largestReconnectDelayMs);
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::LinkBase::onTransportError\ntransport error");
        s.add_field("Failed socket id", failedSocket);
        s.add_field("Failed link state", failedState);
        s.add_field("Failed network type", failedNetwork);
        s.add_field("Current link state", _state);
        s.add_field("Current socket id", _socketId);
        s.add_field("Reconnect", superseded ? "superseded by state callback" : scheduled ? "scheduled" : "already pending");
        if (scheduled)
            s.add_field("Delay in milliseconds", delay);
    }
}

bool LinkBase::armReadable() {
    return _sockets->notifyReadable(_socketId, [this](int id) { onReadable(id); });
}

void LinkBase::onReadable(std::int32_t socketId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (socketId != _socketId)
        return;
    LifeGuard guard(*this);
    const krel::array_ref<unsigned char> room(_readBuffer.get(), readRoomBytes);
    std::int32_t reads = 0;
    bool firstReadEmpty = false;
    while (reads < maxReadsPerWakeUp) {
        const std::int32_t bytes = _sockets->read(socketId, room);
        if (bytes <= 0) {
            firstReadEmpty = reads == 0;
            break;
        }
        ++reads;
        handleDatagram(socketId, std::min(bytes, readRoomBytes));
        if (guard.destroyed())
            return;
        if (socketId != _socketId)
            return; // reset from inside a handler: the new socket has its own notification
    }
    // A readable socket that yields nothing is a transport error only when the socket has failed: a
    // datagram of no bytes reads the same as none, and a peer must not be able to force a reconnect by
    // sending one.
    if (firstReadEmpty && _state == State::Up && !_sockets->isConnected(socketId)) {
        onTransportError();
        return;
    }
    if (firstReadEmpty && _state == State::Up) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rurezizer::UdpClient::LinkBase::onReadable\nreadable socket yielded no datagram; socket still connected");
            s.add_field("Socket id", socketId);
        }
    }
    // A socket that will not report readability any more has failed too: without this the link would
    // stay Up and deaf.
    if (socketId == _socketId && _state == State::Up && !armReadable())
        onTransportError();
}

void LinkBase::handleDatagram(std::int32_t socketId, std::int32_t bytes) {
    unsigned char* const data = _readBuffer.get();
    const krel::string_ref payload = bytesAsText(krel::array_const_ref<unsigned char>(data, bytes));
    _reconnectDelayMs = initialReconnectDelayMs;
    if (bytes > maxDatagramBytes) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rurezizer::UdpClient::LinkBase::onReadable\ndropped oversized datagram");
            s.add_field("Socket id", socketId);
            s.add_field("Bytes", bytes);
            s.add_field("Maximum bytes", maxDatagramBytes);
        }
        std::memset(data, 0, static_cast<std::size_t>(bytes));
        return;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::LinkBase::onReadable\nreceived datagram");
        s.add_field("Socket id", socketId);
        s.add_field("Bytes", bytes);
        krel::string masked = maskedPayloadText(payload);
        s.add_field("Payload", masked);
        wipe(masked);
    }
    krel::auto_ptr<AbstractPacket> packet = parse(payload);
    std::memset(data, 0, static_cast<std::size_t>(bytes));
    if (!packet) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rurezizer::UdpClient::LinkBase::onReadable\nreceived corrupt packet");
            s.add_field("Socket id", socketId);
            s.add_field("Bytes", bytes);
        }
        return;
    }
    const krel::string& id = packet->requestId();
    for (const ResponseHandler& h : _responseHandlers) {
        if (h.requestId.view() != id.view())
            continue;
        // The handler may remove its own entry while it runs: it runs from a copy.
        const krel::callback<void(const AbstractPacket&)> handler = h.callback;
        // Nothing of the link is touched after the call: it may have been reset or destroyed.
        handler(*packet);
        return;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::LinkBase::onReadable\nresponse has no active request");
        s.add_field("Socket id", socketId);
        s.add_field("Request id", id);
    }
}

bool LinkBase::send(const AbstractPacket& packet) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != State::Up)
        return false;
    krel::string payload = packet.serialize();
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::LinkBase::send\nsending datagram");
        s.add_field("Socket id", _socketId);
        s.add_field("Bytes", payload.size());
        krel::string masked = maskedPayloadText(payload.view());
        s.add_field("Payload", masked);
        wipe(masked);
    }
    const std::int32_t written = _sockets->write(
        _socketId, krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(payload.data()),
                                                        payload.size()));
    const bool whole = written == payload.size();
    wipe(payload);
    if (!whole) {
        onTransportError();
        return false;
    }
    return true;
}

void LinkBase::setState(State::Type state) {
    if (state == _state)
        return;
    const State::Type previous = _state;
    _state = state;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rurezizer::UdpClient::LinkBase::setState\nstate changed");
        s.add_field("Previous state", previous);
        s.add_field("New state", state);
        s.add_field("Network type", _networkType);
        s.add_field("Socket id", _socketId);
    }
    LifeGuard guard(*this);
    // State and table length are read again before each call: an observer that changes the state
    // makes the later ones see the newer state.
    for (std::int32_t i = 0; i < _stateObservers.size(); ++i) {
        const krel::callback<void(State::Type)> observer = _stateObservers[i].callback;
        observer(_state);
        if (guard.destroyed())
            return;
    }
}

void LinkBase::addStateObserver(const void* owner, krel::callback<void(State::Type)> observer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (const StateObserver& o : _stateObservers)
        if (o.owner == owner)
            return;
    _stateObservers.push_back(StateObserver{owner, std::move(observer)});
}

void LinkBase::removeStateObserver(const void* owner) {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (std::int32_t i = 0; i < _stateObservers.size(); ++i)
        if (_stateObservers[i].owner == owner) {
            _stateObservers.erase(i, 1);
            return;
        }
}

void LinkBase::addResponseHandler(krel::string_ref requestId, krel::callback<void(const AbstractPacket&)> handler) {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (const ResponseHandler& h : _responseHandlers)
        if (h.requestId.view() == requestId)
            return;
    _responseHandlers.push_back(ResponseHandler{krel::string(requestId), std::move(handler)});
}

void LinkBase::removeResponseHandler(krel::string_ref requestId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (std::int32_t i = 0; i < _responseHandlers.size(); ++i)
        if (_responseHandlers[i].requestId.view() == requestId) {
            _responseHandlers.erase(i, 1);
            return;
        }
}

} // namespace Rurezizer::UdpClient
