/*
 * Opens the two sockets of a stream, carries the path from candidate gathering to started media,
 * and decides which key exchange may fill the shared security record. Construction binds a port
 * pair and lets each socket gather; when both are done the path turns Ready. startOrUpdate then
 * addresses the sockets, installs SDES keys and runs ZRTP and DTLS where the keys in place do not
 * already rank as high. Two adapters at the top link those exchanges to the sockets and the
 * record. Where both locks are needed the shared one is taken first, and callbacks are posted, so
 * they run after the locks are released.
 */
#include "Rtp_Network.h"

#include "krel_incident.h"
#include "krel_net_socket_error.h"
#include "krel_srtp_crypto_suites.h"

namespace Rtp::Private {

// The DTLS-SRTP exchange joined to this path: its handshake datagrams leave on the path's sockets,
// bypassing SRTP, and its keys are installed in the stream's shared record under the shared lock.
class Network::DtlsExchange final : public NetworkDtls::Owner, public NetworkKeyExchange {
public:
    // Runs inside Network's initializer list, before the sender and receiver exist. It may read
    // _options because that is the first member and is already filled.
    explicit DtlsExchange(Network& network)
        : _network(network), dtls(*this, network._options.dtls, network._options.label.view(), network._options.dispatcher) {}

    // NetworkDtls::Owner
    void dtlsSend(NetworkDtls::Channel channel, krel::array_const_ref<unsigned char> datagram) override {
        NetworkSocket* socket = nullptr;
        {
            // The lock covers only the choice of socket, not the send. The raw pointer outlives
            // the lock because the sockets are set during construction and released only in the
            // destructor.
            std::lock_guard<std::mutex> guard(_network._lock);
            socket = channel == NetworkDtls::Channel::Rtp || _network._rtcpMultiplexed ? _network._dataSocket.get()
                                                                                      : _network._controlSocket.get();
        }
        if (socket)
            socket->send(datagram);
    }
    bool dtlsRtcpMultiplexed() override {
        std::lock_guard<std::mutex> guard(_network._lock);
        return _network._rtcpMultiplexed;
    }
    // The callback runs with the shared lock held. The mutex is not recursive, so the callback
    // must not call back into anything that takes that lock again.
    void dtlsWithSharedState(const SharedStateUse& use) override {
        std::lock_guard<std::mutex> guard(_network._shared.lock);
        use(_network._shared.security, _network._shared.srtp);
    }

    // NetworkKeyExchange
    bool keyExchangeIncoming(Channel channel, krel::array_const_ref<unsigned char> datagram,
                             const krel::network::address* from) override {
        return channel == Channel::Rtp ? dtls.incomingRtp(datagram, from) : dtls.incomingRtcp(datagram, from);
    }
    void keyExchangeProtectedPacketArrived(Channel channel) noexcept override {
        if (channel == Channel::Rtp)
            dtls.confirmRtp();
        else
            dtls.confirmRtcp();
    }
    bool keyExchangeInProgress() const override { return dtls.state() == NetworkDtls::State::KeyExchangeInProgress; }

private:
    Network& _network;

public:
    // Public because Network drives the handshake directly (start, stop, role, errors), while the
    // media paths go through the NetworkKeyExchange interface.
    NetworkDtls dtls;
};

// The host of the ZRTP endpoint: the same sockets, the shared record's keys under the rank rule, and
// the path's failure rule.
class Network::ExchangeHost final : public NetworkKeyExchange::Host {
public:
    explicit ExchangeHost(Network& network) : _network(network) {}

    // Unlike the DTLS sender above, this drops the datagram unless the path is Started, so a ZRTP
    // message due after stop() goes nowhere.
    void keyExchangeSend(NetworkKeyExchange::Channel channel, krel::array_const_ref<unsigned char> datagram) override {
        NetworkSocket* socket = nullptr;
        {
            std::lock_guard<std::mutex> guard(_network._lock);
            if (_network._state != State::Started)
                return;
            socket = channel == NetworkKeyExchange::Channel::Rtp || _network._rtcpMultiplexed
                         ? _network._dataSocket.get()
                         : _network._controlSocket.get();
        }
        if (socket)
            socket->send(datagram);
    }

    // Keys replace those in place only when their rank is equal or higher, so an exchange can
    // renew its own keys but cannot displace a stronger kind. On false neither the record nor the
    // passed key material has been touched.
    bool keyExchangeInstallKeys(NetworkDtls::KeyExchange kind, NetworkSrtp::KeyMaterial&& rtp,
                                krel::optional<NetworkSrtp::KeyMaterial>&& rtcp,
                                krel::array_const_ref<char> suite) override {
        {
            std::lock_guard<std::mutex> sharedGuard(_network._shared.lock);
            auto& security = _network._shared.security;
            if (NetworkDtls::keyExchangeRank(kind) < NetworkDtls::keyExchangeRank(security.keyExchange))
                return false;
            // Built before the record is reset: if the constructor throws, the old keys and their
            // status stay together and unchanged.
            auto srtp = std::make_unique<NetworkSrtp>(std::move(rtp), std::move(rtcp),
                                                      _network.srtpSettings().IgnoreRfc7714Errata4938,
                                                      _network._options.label.view());
            security.reset();
            security.securityState = NetworkDtls::SecurityStatus::SecurityState::Encrypted;
            security.keyExchange = kind;
            security.incomingDescription = krel::string(suite);
            security.outgoingDescription = krel::string(suite);
            _network._shared.srtp = std::move(srtp);
            // Taken while the shared lock is still held, in the path's fixed order. The flag
            // belongs to the path, not to the shared record, hence the second lock.
            std::lock_guard<std::mutex> guard(_network._lock);
            _network._zrtpKeysOnce = true;
        }
        // Both calls come after the locks are released. postSecurityChanged asserts the main loop,
        // so keys have to be installed from there.
        _network.startRtcp();
        _network.postSecurityChanged();
        return true;
    }

    std::uint32_t keyExchangeSsrc() override {
        std::lock_guard<std::mutex> sharedGuard(_network._shared.lock);
        return _network._shared.ssrc;
    }

    void keyExchangeWithSharedState(const SharedStateUse& use) override {
        std::lock_guard<std::mutex> sharedGuard(_network._shared.lock);
        use(_network._shared.security, _network._shared.srtp);
    }

    // Marks ZRTP as having worked even if no keys came through keyExchangeInstallKeys. From then
    // on a later ZRTP failure ends the path, whatever the mode.
    void keyExchangeSucceeded() override {
        {
            std::lock_guard<std::mutex> guard(_network._lock);
            _network._zrtpKeysOnce = true;
        }
        _network.startRtcp();
    }

    void keyExchangeSecurityChanged() override { _network.postSecurityChanged(); }

    krel::shared_ptr<krel::message::dispatcher> keyExchangeDispatcher() override { return _network._options.dispatcher; }

    void keyExchangeFailed(krel::error_stack&& errors) override {
        // The shared lock is needed although only the path fails: leaving Started clears the
        // sender-report counters in the shared record.
        std::lock_guard<std::mutex> sharedGuard(_network._shared.lock);
        std::lock_guard<std::mutex> guard(_network._lock);
        // A failure is fatal when ZRTP is required or has succeeded before. Otherwise the errors
        // are dropped and the path goes on with whatever keys it has.
        if (_network.zrtpRequired() || _network._zrtpKeysOnce)
            _network.failWithLocked(std::move(errors));
    }

private:
    Network& _network;
};

const char* Network::stateName(State state) noexcept {
    switch (state) {
    case State::Initializing: return "Initializing";
    case State::Ready: return "Ready";
    case State::Started: return "Started";
    case State::Error: return "Error";
    }
    return "!!!";
}

// For 10000 to 10010 the draw r runs from 0 to 8: r = 0 gives 10001, rounded down to 10000, and r
// = 8 gives 10009, rounded to 10008, with RTCP on 10009. Adding 1 before rounding keeps an odd
// minimum in range: 10001 with r = 0 gives 10002.
std::uint16_t Network::rtpPortFor(std::uint16_t minimum, std::uint16_t maximum, std::uint32_t r) noexcept {
    const std::uint32_t top = std::uint32_t{minimum} + 1 + r;
    const std::uint32_t even = top & ~std::uint32_t{1};
    // Never above maximum - 1, so that the RTCP port stays inside the range.
    const std::uint32_t limit = maximum > 0 ? ((std::uint32_t{maximum} - 1) & ~std::uint32_t{1}) : 0;
    // For a draw inside the range the even port never exceeds the limit; the clamp matters only
    // for a larger r, as a caller's own generator might return.
    return static_cast<std::uint16_t>(even > limit ? limit : even);
}

Network::Network(Options options, NetworkShared& shared, IPacketSink& packetSink, NetworkSocketFactory& sockets)
    : _options(std::move(options)), _shared(shared), _stateChanged(_options.dispatcher),
      _securityChanged(_options.dispatcher),
      _dataSocketWatch(_options.dispatcher), _controlSocketWatch(_options.dispatcher),
      _controlQueue(maxQueuedRtcpPackets, _options.dispatcher), _controlSink(_controlQueue.sink()),
      _writeRequests(maxQueuedWriteRequests, _options.dispatcher), _writeRequestSink(_writeRequests.sink()),
      _dtls(std::make_unique<DtlsExchange>(*this)), _dtlsExchange(_dtls.get()), _sender(*this), _receiver(*this, packetSink, _controlQueue.sink()),
      _rtcpTimer(_options.dispatcher), _posts(_options.dispatcher) {
    // Checked before the body first follows the pointer, in createSockets.
    if (!_options.settings)
        throw krel::general_exception("Rtp::Private::Network: no settings");
    if (_options.zrtp) {
        // The host is made first and kept in a member because the endpoint is built around a
        // reference to it.
        _zrtpHost = std::make_unique<ExchangeHost>(*this);
        _zrtp = _options.zrtp(*_zrtpHost);
    }
    _ice = std::make_unique<Ice>(*this);
    createSockets(sockets);
    if (!_dataSocket || !_controlSocket)
        return;
    {
        // The state still has its initial value Error up to here, and this assignment bypasses
        // setStateLocked, so reaching Initializing posts no notification.
        std::lock_guard<std::mutex> sharedGuard(_shared.lock);
        std::lock_guard<std::mutex> guard(_lock);
        _state = State::Initializing;
    }
    _controlQueue.arm(krel::callback<void()>([this] { ctrlRead(); }));
    _writeRequests.arm(krel::callback<void()>([this] { ctrlWriteRequests(); }));
    // Called directly once the state is Initializing, since gathering starts only in that state.
    // Each call installs the socket's handler and also looks at its present state, so a socket
    // that was ready from the beginning is not missed.
    socketStateChanged(true);
    socketStateChanged(false);
}

Network::~Network() {
    // No datagram may reach the receiver or this object once their members start to go.
    _dataSocket.reset();
    _controlSocket.reset();
    _rtcpTimer.cancel_all();
    // The relay exists even when no sockets could be made, so no null test is needed.
    _ice->reset();
}

std::uint32_t Network::draw(std::uint32_t max) {
    if (_options.drawUniform)
        return _options.drawUniform(max);
    if (!_random)
        _random.emplace();
    return (*_random)(max);
}

void Network::createSockets(NetworkSocketFactory& factory) {
    const auto& range = _options.settings->RtpPortRange;
    const std::uint16_t minimum = range.Start;
    const std::uint16_t maximum = range.End;
    // At least three ports are needed: 10000 to 10002 leaves one draw, r = 0, giving 10000 and
    // 10001. The test also keeps maximum - minimum - 2 below from wrapping to a huge unsigned
    // value.
    if (maximum < minimum || maximum - minimum < 2)
        return;
    const SocketKind dataKind = _options.audio ? SocketKind::AudioRtp : SocketKind::VideoRtp;
    const SocketKind controlKind = _options.audio ? SocketKind::AudioRtcp : SocketKind::VideoRtcp;
    // Each attempt draws a new pair. If the RTCP port is taken, the RTP socket already bound goes
    // out of scope with the iteration, so its port is given back before the next try.
    for (std::int32_t attempt = 0; attempt < maxBindAttempts; ++attempt) {
        const std::uint16_t rtpPort = rtpPortFor(minimum, maximum, draw(std::uint32_t{maximum} - minimum - 2));
        NetworkSocketFactory::Result result = NetworkSocketFactory::Result::Failed;
        auto data = factory.create(dataKind, rtpPort, _receiver, result);
        if (result == NetworkSocketFactory::Result::Bound && data) {
            auto control = factory.create(controlKind, static_cast<std::uint16_t>(rtpPort + 1), *this, result);
            if (result == NetworkSocketFactory::Result::Bound && control) {
                // The members are assigned only once both sockets are bound, so the path has
                // either two sockets or none. Other methods rely on this when they test one and
                // use both.
                _dataSocket = std::move(data);
                _controlSocket = std::move(control);
                return;
            }
        }
        // Only a port in use is worth another draw. Any other result, including a bound result
        // without a socket, would not improve with a different port.
        if (result != NetworkSocketFactory::Result::AddressInUse)
            return;
    }
}

const Rtp::Settings::Srtp& Network::srtpSettings() const noexcept {
    return _options.outgoingCall ? _options.settings->Srtp_.Outgoing : _options.settings->Srtp_.Incoming;
}

bool Network::dtlsRequired() const noexcept { return srtpSettings().Dtls_.Mode == Settings::SecurityMode::Required; }

bool Network::zrtpRequired() const noexcept { return srtpSettings().Zrtp_.Mode == Settings::SecurityMode::Required; }

bool Network::srtpRequired() const noexcept {
    const auto& s = srtpSettings();
    return s.Dtls_.Mode == Settings::SecurityMode::Required || s.Zrtp_.Mode == Settings::SecurityMode::Required;
}

std::int32_t Network::loggedPacketsCount() const noexcept {
    return _options.audio ? _options.settings->DetailedLogging_.LoggedPacketsCount : 100;
}

// Logs the first packets and then every hundredth. With a count of 5 these are numbers up to 5,
// then 100, 200 and so on; with a count of 0 or less only the hundreds remain.
bool Network::packetLogged(std::uint64_t number) const noexcept {
    const std::int32_t n = loggedPacketsCount();
    return (n > 0 && number <= static_cast<std::uint64_t>(n)) || (number != 0 && number % 100 == 0);
}

bool Network::keyExchangeInProgress() const {
    return _dtlsExchange->keyExchangeInProgress() || (_zrtp && _zrtp->keyExchangeInProgress());
}

NetworkDtls& Network::dtls() noexcept { return _dtls->dtls; }

// ---- sockets

void Network::socketStateChanged(bool data) {
    // Both pointers are followed without a test, so this may run only after createSockets
    // succeeded; the constructor returns early otherwise.
    NetworkSocket& socket = data ? *_dataSocket : *_controlSocket;
    NetworkSocket& other = data ? *_controlSocket : *_dataSocket;
    // Installed again on every run and before the state is read, so a change that comes just after
    // the read still finds a handler.
    socket.setStateChangedMessage(krel::make_message([this, data] { socketStateChanged(data); }));
    const NetworkSocket::State socketState = socket.state();
    const NetworkSocket::State otherState = other.state();
    State now;
    {
        std::lock_guard<std::mutex> guard(_lock);
        now = _state;
    }
    if (now == State::Initializing && socketState == NetworkSocket::State::Ready) {
        const auto& nat = _options.settings->NatTraversal_;
        const auto mode = static_cast<NatTraversalMode>(nat.Mode_);
        std::unique_ptr<StunTurnServer> server;
        // Only the first configured server is used. With traversal disabled or no entry the
        // pointer stays null, and gathering still runs.
        if (mode != NatTraversalMode::Disabled && !nat.TurnServers.empty()) {
            const auto& entry = nat.TurnServers[0];
            server = std::make_unique<StunTurnServer>();
            server->enabled = entry.Enabled;
            server->address = entry.Address;
            server->userName = entry.UserName;
            server->password = entry.Password;
            server->userAgent = entry.UserAgent;
            server->requireResponseMac = entry.RequireResponseMAC;
            server->ignoreSymmetricNat = nat.IgnoreSymmetricNat;
            server->publicIpv4 = nat.SubstituteForLocalPublicIpv4Address;
            server->publicIpv6 = nat.SubstituteForLocalPublicIpv6Address;
        }
        // No lock is held across this call, as gatheringFinished takes both of them.
        socket.resetAndGatherCandidates(mode, std::move(server),
                                        krel::make_message([this, data] { gatheringFinished(data); }));
        return;
    }
    if (socketState != NetworkSocket::State::Error)
        return;
    // The state is judged again under the locks, because the copy read above may be out of date by
    // now.
    std::lock_guard<std::mutex> sharedGuard(_shared.lock);
    std::lock_guard<std::mutex> guard(_lock);
    const char* message = data ? "RTP socket failure." : "RTCP socket failure.";
    if (_state == State::Initializing) {
        // While the other socket is still initializing the failure waits for it. If that one fails
        // too, its own run finds this socket in Error and reports; if it becomes ready,
        // gatheringFinished finds this socket in Error and reports then.
        if (otherState != NetworkSocket::State::Initializing)
            reportFailureLocked(KREL_LOCATION, message);
    } else if (_state == State::Ready || _state == State::Started) {
        reportFailureLocked(KREL_LOCATION, message);
    }
}

void Network::gatheringFinished(bool data) {
    const NetworkSocket::State otherState = (data ? *_controlSocket : *_dataSocket).state();
    std::lock_guard<std::mutex> sharedGuard(_shared.lock);
    std::lock_guard<std::mutex> guard(_lock);
    (data ? _dataGathered : _controlGathered) = true;
    if (_state != State::Initializing)
        return;
    // Sockets are started only by startOrUpdate, which refuses to run before Ready, so a Started
    // socket at this point is as unexpected as a failed one and ends the path alike.
    if (otherState == NetworkSocket::State::Started || otherState == NetworkSocket::State::Error) {
        reportFailureLocked(KREL_LOCATION, data ? "RTCP socket failure." : "RTP socket failure.");
    } else if (_dataGathered && _controlGathered) {
        // Neither socket can make the path Ready alone; the flags are cleared together once the
        // pair has been used.
        _dataGathered = false;
        _controlGathered = false;
        setStateLocked(State::Ready);
    }
}

// ---- state

void Network::setStateLocked(State next) {
    const State old = _state;
    _state = next;
    // The clean-up runs only on leaving Started, to Ready or to Error. An update sets Started over
    // Started, so it keeps the counters, the remote source and the RTCP timer, and notifies
    // nobody.
    if (old == State::Started && next != State::Started) {
        _shared.srPacketCount = 0;
        _shared.srOctetCount = 0;
        _sender.resetLocked();
        _receiver.resetLocked();
        _learnedRtcp = krel::network::address{};
        _rtcpRunning = false;
        _rtcpTimer.cancel_all();
    }
    if (next != old) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _options.label.view())) {
            s.message("Rtp::Private::Network::setState");
            s.add_field("Old State", krel::string_ref(stateName(old)));
            s.add_field("New State", krel::string_ref(stateName(next)));
        }
        // The callback gets no state argument: it has to ask state(), which may have moved on
        // since the post. It can do so without deadlock because the message runs after the
        // caller's locks are gone.
        _stateChanged = krel::make_message([this] {
            if (_stateChangedCallback)
                _stateChangedCallback();
        });
        _stateChanged.post();
    }
}

void Network::reportFailureLocked(const krel::location& where, const char* message) {
    // The first failure wins; later ones neither add errors nor notify again.
    if (_state == State::Error)
        return;
    // The general message goes in first and the sockets' own errors follow it as its cause.
    _errors.push(krel::generic_error::make(krel::generic_error::subcomponent_failure), where, krel::string_ref(message));
    krel::error_stack dataErrors;
    krel::error_stack controlErrors;
    if (_dataSocket)
        _dataSocket->errors(dataErrors);
    if (_controlSocket)
        _controlSocket->errors(controlErrors);
    const auto unreachable = krel::error_value(krel::network::socket_error::network_unreachable,
                                               krel::network::socket_error::domain());
    // An unreachable network is the more telling cause, so the socket reporting it is preferred.
    // If only the control socket has it, its errors are taken even though the data socket has
    // others. Without it the data socket's errors are used, or the control socket's when the data
    // socket has none.
    if (dataErrors.contains(unreachable))
        _errors.append(dataErrors.entries());
    else if (controlErrors.contains(unreachable))
        _errors.append(controlErrors.entries());
    else
        _errors.append(dataErrors.empty() ? controlErrors.entries() : dataErrors.entries());
    setStateLocked(State::Error);
}

void Network::failWithLocked(krel::error_stack&& errors) {
    if (_state == State::Error)
        return;
    // Replaces the list, unlike reportFailureLocked, because the key exchange hands over a
    // complete error stack of its own.
    _errors = std::move(errors);
    setStateLocked(State::Error);
}

void Network::setStateChangedCallback(krel::callback<void()> callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateChangedCallback = std::move(callback);
}

void Network::setSecurityChangedCallback(krel::callback<void()> callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _securityChangedCallback = std::move(callback);
}

// Several changes before the message runs lead to one callback, which reads the latest record. The
// pending flag is used on the main loop only, so it needs no lock.
void Network::postSecurityChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_securityNoticePending)
        return;
    _securityNoticePending = true;
    _securityChanged = krel::make_message([this] {
        // Cleared before the callback runs, so a change made from inside it posts a new notice
        // instead of being swallowed.
        _securityNoticePending = false;
        if (_securityChangedCallback)
            _securityChangedCallback();
    });
    _securityChanged.post();
}

Network::State Network::state() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _state;
}

krel::error_stack Network::errors() const {
    std::lock_guard<std::mutex> guard(_lock);
    krel::error_stack copy;
    copy.append(_errors.entries());
    return copy;
}

void Network::learnedRemoteAddresses(krel::network::address& rtp, krel::network::address& rtcp) const {
    std::lock_guard<std::mutex> guard(_lock);
    rtp = _learnedRtp;
    rtcp = _learnedRtcp;
}

std::int32_t Network::localAddressInfo(const krel::network::address& address) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const State now = state();
    // Also the guard for the pointers below: a path without sockets never leaves Error.
    if (now != State::Ready && now != State::Started)
        return 0;
    std::int32_t out = 0;
    if (_dataSocket->localAddressInfo(address, out) || _controlSocket->localAddressInfo(address, out))
        return out;
    return 0;
}

// Each value is read on its own while other threads go on counting, so the result is not one
// consistent moment.
Network::Counters Network::counters() const {
    Counters c;
    c.rtcpQueueDropped = _controlQueue.dropped();
    c.writeRequestsDropped = _writeRequests.dropped();
    c.rtcpRead = _rtcpRead.load();
    c.rtcpRejected = _rtcpRejected.load();
    c.rtcpSent = _rtcpSent.load();
    c.controlOtherKinds = _controlOtherKinds.load();
    c.receiver = _receiver.counters();
    return c;
}

// ---- start, update, stop

void Network::start(StartParameters parameters) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (state() != State::Ready)
        return; // the SDES keys go with `parameters`, wiped
    startOrUpdate(std::move(parameters));
}

void Network::startOrUpdate(StartParameters parameters) {
    KREL_ASSERT_SEQUENCE(_sequence);
    {
        std::lock_guard<std::mutex> sharedGuard(_shared.lock);
        std::lock_guard<std::mutex> guard(_lock);
        // Tested here again under the locks, since start() looked at the state without holding
        // them. Returning releases the SDES keys along with the parameters.
        if (_state != State::Ready && _state != State::Started)
            return;
        _rtcpMultiplexed = parameters.rtcpMultiplexed;
        _dataSocket->setRecovery(parameters.recovery);
        // The socket's own state decides, not the path's. stop() leaves the sockets running, so a
        // path started again after a stop updates them instead of starting them twice.
        const auto place = [](NetworkSocket& socket, const krel::network::address& local,
                              const krel::network::address& remote) {
            const auto s = socket.state();
            if (s == NetworkSocket::State::Ready)
                socket.start(local, remote);
            else if (s == NetworkSocket::State::Started)
                socket.update(local, remote);
        };
        place(*_dataSocket, parameters.localRtp, parameters.remoteRtp);
        _expectedRtp = parameters.remoteRtp;
        place(*_controlSocket, parameters.localRtcp, parameters.remoteRtcp);
        _expectedRtcp = parameters.remoteRtcp;
        // Set under the same lock as the addresses and the multiplexing flag, so no other thread
        // sees Started with the old values.
        setStateLocked(State::Started);
    }

    // Called after the block above because it takes the shared lock itself.
    installSdes(std::move(parameters.sdes));

    const auto& settings = srtpSettings();
    bool dtlsNeeded = settings.Dtls_.Mode != Settings::SecurityMode::Disabled;
    bool zrtpNeeded = settings.Zrtp_.Mode != Settings::SecurityMode::Disabled;
    {
        std::lock_guard<std::mutex> sharedGuard(_shared.lock);
        // Without an SRTP object the rank counts as 0, whatever the record says. An exchange is
        // skipped when the keys in place rank at least as high as its own, so an update in a
        // stream already keyed by DTLS does not run that handshake again.
        const std::int32_t rank = _shared.srtp ? NetworkDtls::keyExchangeRank(_shared.security.keyExchange) : 0;
        if (rank >= NetworkDtls::keyExchangeRank(NetworkDtls::KeyExchange::Dtls))
            dtlsNeeded = false;
        if (rank >= NetworkDtls::keyExchangeRank(NetworkDtls::KeyExchange::Zrtp))
            zrtpNeeded = false;
    }
    // Without a ZRTP endpoint a required ZRTP keeps every packet back (the sender refuses without
    // keys), and RTCP waits with it.
    if (!(dtlsNeeded && dtlsRequired()) && !(zrtpNeeded && zrtpRequired()))
        startRtcp();
    if (zrtpNeeded && _zrtp)
        _zrtp->keyExchangeStart();

    NetworkDtls& exchange = _dtls->dtls;
    // A handshake with nothing left to gain, or with no role negotiated, is stopped. Otherwise
    // only a change of role restarts it; an update naming the same role leaves a running handshake
    // undisturbed.
    if (!dtlsNeeded || parameters.dtlsMode == NetworkDtls::Mode::Unspecified) {
        if (exchange.state() != NetworkDtls::State::Inactive)
            exchange.stop();
    } else if (parameters.dtlsMode != exchange.role()) {
        exchange.stop();
        // Installed before start, which may already post its first change.
        watchDtls();
        exchange.start(parameters.dtlsMode, parameters.remoteFingerprint);
    }
}

void Network::installSdes(std::unique_ptr<NetworkSrtp::KeyMaterial> keys) {
    if (!keys)
        return;
    std::lock_guard<std::mutex> sharedGuard(_shared.lock);
    // Strictly lower, so new SDES keys from a later start or update replace earlier SDES keys,
    // while keys of a higher rank stay. The refused keys are released on return.
    if (NetworkDtls::keyExchangeRank(NetworkDtls::KeyExchange::Sdes) <
        NetworkDtls::keyExchangeRank(_shared.security.keyExchange))
        return;
    auto& security = _shared.security;
    security.reset();
    security.securityState = NetworkDtls::SecurityStatus::SecurityState::Encrypted;
    security.keyExchange = NetworkDtls::KeyExchange::Sdes;
    // Reads the profile before the keys are moved into the SRTP object below; the order must stay.
    krel::string description(krel::srtp::suite_name(static_cast<krel::srtp::crypto_suite>(keys->profile)));
    description.append(krel::string_ref(", SDES"));
    security.incomingDescription = description;
    security.outgoingDescription = description;
    // The empty optional means that no separate RTCP keys are given: one key set is passed for the
    // stream.
    _shared.srtp = std::make_unique<NetworkSrtp>(std::move(*keys), krel::optional<NetworkSrtp::KeyMaterial>(),
                                                 srtpSettings().IgnoreRfc7714Errata4938, _options.label.view());
    // Allowed under the shared lock because it only posts; the callback runs later.
    postSecurityChanged();
}

void Network::watchDtls() {
    _dtls->dtls.setStateChangedMessage(krel::make_message([this] {
        // Armed again first, so that a change during the rest of the handler is reported too.
        // Intermediate states then return at once.
        watchDtls();
        const NetworkDtls::State now = _dtls->dtls.state();
        if (now != NetworkDtls::State::Finished && now != NetworkDtls::State::Error)
            return;
        krel::error_stack dtlsErrors;
        _dtls->dtls.errors(dtlsErrors);
        // Both decisions are made under the locks and carried out after their release, because the
        // exchange can ask for the shared lock through dtlsWithSharedState.
        bool rtcp = false;
        bool stopDtls = false;
        {
            std::lock_guard<std::mutex> sharedGuard(_shared.lock);
            std::lock_guard<std::mutex> guard(_lock);
            if (now == NetworkDtls::State::Finished) {
                _dtlsFinishedOnce = true;
                // RTCP is started here only when startOrUpdate may have held it back for a
                // required DTLS, and only if the path has not been stopped meanwhile.
                rtcp = dtlsRequired() && _state == State::Started;
            } else if (dtlsRequired() || _dtlsFinishedOnce) {
                // Fatal when DTLS is required, and also when it is optional but has finished
                // before.
                failWithLocked(std::move(dtlsErrors));
            } else {
                // An optional handshake that never succeeded is given up and the path carries on
                // without it.
                stopDtls = true;
            }
        }
        if (stopDtls)
            _dtls->dtls.stop();
        if (rtcp)
            startRtcp();
        // The handshake ends long after the path started: the record now holds the DTLS keys.
        if (now == NetworkDtls::State::Finished)
            postSecurityChanged();
    }));
}

// Touches neither the sockets nor the key exchanges; it only takes the path out of Started, and
// setStateLocked clears what belonged to that start. In any other state it does nothing.
void Network::stop() {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::lock_guard<std::mutex> sharedGuard(_shared.lock);
    std::lock_guard<std::mutex> guard(_lock);
    if (_state == State::Started)
        setStateLocked(State::Ready);
}

// ---- the control socket's sink (socket thread)

void Network::incomingUdpDataSinkWrite(const krel::network::address& local, const krel::network::address* remote,
                                       const std::uint8_t* data, std::int32_t size) {
    if (data == nullptr || size <= 0)
        return;
    const krel::array_const_ref<unsigned char> datagram(data, size);
    // RTCP may travel here only as RTCP: the socket carries no RTP.
    // ZRTP runs on the RTP channel only (RFC 6189 section 5), so here it is junk like any other.
    switch (classifyDatagram(datagram, true)) {
    case DatagramKind::Dtls:
        _dtls->keyExchangeIncoming(NetworkKeyExchange::Channel::Rtcp, datagram, remote);
        return;
    case DatagramKind::Rtcp: {
        // Addresses and bytes are copied because ctrlRead handles the packet later on the main
        // loop, when the socket thread's buffer may hold something else. Without a sender address
        // the remote field keeps its default value.
        IncomingRtcpPacket packet;
        packet.local = local;
        if (remote)
            packet.remote = *remote;
        packet.bytes = krel::array<unsigned char>(datagram);
        (void)_controlSink.write(std::move(packet)); // a full queue counts the drop
        return;
    }
    default:
        ++_controlOtherKinds;
        return;
    }
}

} // namespace Rtp::Private
