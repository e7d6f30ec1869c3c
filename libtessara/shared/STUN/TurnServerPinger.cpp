#include "shared/STUN/TurnServerPinger.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "krel_incident.h"
#include "krel_net_communicator2.h"
#include "krel_net_low_latency_socket.h"
#include "krel_time.h"

namespace STUN {

namespace ll = krel::network::low_latency;

namespace {

constexpr std::uint16_t defaultPort = 3478;
constexpr std::int32_t receiveBufferSize = 2048;
constexpr std::int64_t readPassNs = 50'000'000;

double now() { return krel::time::now_seconds_since_2001().value; }

bool sameText(const krel::string& a, krel::array_const_ref<char> b) {
    return std::string_view(a.data(), static_cast<std::size_t>(a.size())) ==
           std::string_view(b.data(), static_cast<std::size_t>(b.size()));
}

// The local address the system uses towards the server: the address (without its port) a UDP
// socket connected to it is bound to; connecting a UDP socket sends nothing.
krel::network::address localAddressTowards(const krel::network::address& remote) {
    krel::network::address local;
    if (remote.port == 0 || (remote.ipv4 == 0 && !remote.has_ipv6()))
        return local;
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = remote.ipv4 == 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(remote.port);
        for (int i = 0; i < 8; ++i) {
            in6->sin6_addr.s6_addr[2 * i] = static_cast<std::uint8_t>(remote.ipv6[i] >> 8);
            in6->sin6_addr.s6_addr[2 * i + 1] = static_cast<std::uint8_t>(remote.ipv6[i]);
        }
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(remote.port);
        in4->sin_addr.s_addr = htonl(remote.ipv4);
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return local;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        if (bound.ss_family == AF_INET) {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
            local.ipv4 = ntohl(in4->sin_addr.s_addr);
        } else if (bound.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
            for (int i = 0; i < 8; ++i)
                local.ipv6[i] = static_cast<std::uint16_t>(in6->sin6_addr.s6_addr[2 * i] << 8 |
                                                           in6->sin6_addr.s6_addr[2 * i + 1]);
        }
    }
    ::close(fd);
    return local;
}

bool allZero(const unsigned char* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

} // namespace

struct ServerPinger::Server {
    krel::string name;
    krel::network::address address;
    TurnSuccess result;
    // The magic cookie, then the outstanding request's 12-byte id; an all-zero id: none outstanding.
    unsigned char transactionId[16] = {0x21, 0x12, 0xA4, 0x42};
    krel::handle2 pendingLookup;
    std::uint64_t lookupNumber = 0;
    double sendTime = 0;
    double roundTripTime = unknownRoundTrip;

    bool outstanding() const { return !allZero(transactionId + 4, 12); }
    void clearTransaction() { std::memset(transactionId + 4, 0, 12); }
};

// One UDP socket for every server, opened on the first request and again after a failure. Its flag
// changes come on the socket thread and are handed to the main loop, where a token that dies with
// the transport decides whether they still have somewhere to go.
class ServerPinger::Transport {
public:
    Transport(ServerPinger& owner, krel::shared_ptr<ll::communicator> lowLatency)
        : _owner(owner), _lowLatency(std::move(lowLatency)), _alive(krel::make_shared<Transport*>(this)) {
        _buffer.resize(receiveBufferSize);
    }
    ~Transport() { close(); }

    bool open() {
        if (!_lowLatency)
            return false;
        krel::network::datagram_socket_options options;
        ll::datagram_socket made;
        _lowLatency->listen_datagram(made, nullptr, options, krel::array_const_ref<char>());
        if (made.is_null())
            return false;
        const auto context = _source.owner_context();
        const krel::weak_ptr<Transport*> alive = _alive;
        const std::uint32_t flags = made.set_flags_changed_callback(
            ll::flags_changed_callback([context, alive](const ll::flags_changed_parameters&) {
                if (!context)
                    return;
                context->post(krel::make_message([alive] {
                    if (const krel::shared_ptr<Transport*> transport = alive.lock())
                        (*transport)->onSocketEvent();
                }));
            }));
        if ((flags & ll::socket_flags::error) != 0)
            return false;
        _socket = std::move(made);
        _socket.set_would_block(ll::socket_flags::read_would_block);
        return true;
    }
    bool isOpen() const { return !_socket.is_null(); }

    void send(const krel::network::stun::message& request, const krel::network::address& to) {
        krel::array<char> wire;
        krel::network::stun::encode(request, wire, true);
        const krel::optional<krel::network::address> destination(to);
        const ll::datagram_write_result written = _socket.write(
            krel::array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()),
            &destination);
        if (written.status != ll::datagram_write_status::no_error)
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("STUN binding request not sent.");
                s.add_field("Server", to);
                s.add_field("Status", ll::status_text(written.status));
            }
    }

private:
    void onSocketEvent() {
        if (_socket.is_null())
            return;
        readAll();
        if ((_socket.flags() & ll::socket_flags::error) != 0) {
            close();
            return;
        }
        _socket.set_would_block(ll::socket_flags::read_would_block);
    }

    void readAll() {
        const double time = now();
        const std::int64_t start = krel::time::performance_counter();
        while (!_socket.is_null()) {
            const ll::datagram_read_result read = _socket.read(
                krel::array_ref<std::uint8_t>(reinterpret_cast<std::uint8_t*>(_buffer.data()), _buffer.size()));
            if (read.status != ll::datagram_read_status::no_error)
                break;
            krel::network::stun::message response;
            krel::array<char> integrityInput;
            if (krel::network::stun::decode(response, integrityInput, _buffer.data(), read.count) &&
                !allZero(response.transaction_id, sizeof response.transaction_id))
                _owner.onResponse(time, response);
            if (krel::time::performance_counter() - start >= readPassNs)
                break;
        }
    }

    void close() {
        if (!_socket.is_null()) {
            _socket.set_flags_changed_callback(ll::flags_changed_callback());
            _socket = ll::datagram_socket();
        }
    }

    ServerPinger& _owner;
    krel::shared_ptr<ll::communicator> _lowLatency;
    ll::datagram_socket _socket;
    krel::array<char> _buffer;
    krel::shared_ptr<Transport*> _alive;
    krel::message::source _source;
};

ServerPinger::ServerPinger(krel::network::communicator2& communicator, bool manual)
    : _communicator(communicator), _transport(std::make_unique<Transport>(*this, communicator.low_latency())),
      _periodic(!manual) {
    if (_periodic)
        setInterval(defaultIntervalSeconds);
}

ServerPinger::~ServerPinger() {
    _periodicSource.cancel_all();
    _timeoutSource.cancel_all();
    for (const auto& server : _servers)
        server->pendingLookup = nullptr;
    _transport.reset();
}

void ServerPinger::addServer(krel::array_const_ref<char> text) {
    for (const auto& server : _servers)
        if (sameText(server->name, text))
            return;
    auto server = std::make_unique<Server>();
    server->name = krel::string(text);
    server->address = krel::network::address::parse(text, defaultPort, false);
    _servers.push_back(std::move(server));
}

void ServerPinger::clear() {
    expireOutstanding();
    _timeoutSource.cancel_all();
    _servers.clear();
}

void ServerPinger::setInterval(std::int32_t seconds) {
    _interval = seconds;
    if (!_periodic)
        return;
    _periodicSource.cancel_all();
    if (seconds >= 1)
        _periodicSource.post_repeating(krel::make_message([this] { ping(); }), seconds * 1000);
}

ServerPinger::Subscription ServerPinger::subscribe(Callback callback) {
    Subscription handle = krel::make_shared<Callback>(std::move(callback));
    _subscribers.push_back(krel::weak_ptr<Callback>(handle));
    return handle;
}

void ServerPinger::ping() {
    expireOutstanding();
    _timeoutSource.cancel_all();
    _roundDone = false;
    ++_round;
    for (const auto& server : _servers) {
        server->result = TurnSuccess();
    }
    if (_servers.empty()) {
        deliver(Result(TurnFailure{1}));
        return;
    }
    const std::uint64_t round = _round;
    _timeoutSource.post_delayed(krel::make_message([this, round] { onRoundTimeout(round); }), roundTimeoutMs);
    for (std::size_t i = _servers.size(); i-- > 0;) {
        Server& server = *_servers[i];
        if (server.address.host.empty()) {
            pingServer(server);
            continue;
        }
        server.lookupNumber = ++_lookupCounter;
        krel::network::name_query query;
        query.host_name = server.address.host;
        query.user_value = server.lookupNumber;
        server.pendingLookup = _communicator.dns_query_a(
            std::move(query), krel::network::ipv4_completion(
                                  [this](krel::network::name_query done, krel::network::ipv4_answer answer) {
                                      onResolved(done.user_value, answer);
                                  }));
    }
}

void ServerPinger::onResolved(std::uint64_t lookupNumber, const krel::optional<krel::array<std::uint32_t>>& answer) {
    const auto found = std::find_if(_servers.begin(), _servers.end(),
                                    [&](const auto& server) { return server->lookupNumber == lookupNumber; });
    if (found == _servers.end())
        return;
    Server& server = **found;
    if (!answer || answer->empty()) {
        server.roundTripTime = unknownRoundTrip;
        return;
    }
    server.address.ipv4 = (*answer)[0];
    pingServer(server);
}

void ServerPinger::pingServer(Server& server) {
    krel::network::stun::message request;
    krel::network::stun::new_transaction_id(request);
    std::memcpy(server.transactionId + 4, request.transaction_id, 12);
    std::memcpy(request.magic_cookie, server.transactionId, 4);
    server.result.localAddress = localAddressTowards(server.address);
    if (_transport->isOpen() || _transport->open())
        _transport->send(request, server.address);
    server.sendTime = now();
}

void ServerPinger::onResponse(double time, const krel::network::stun::message& response) {
    const auto found = std::find_if(_servers.begin(), _servers.end(), [&](const auto& server) {
        return server->outstanding() && std::memcmp(server->transactionId, response.magic_cookie, 4) == 0 &&
               std::memcmp(server->transactionId + 4, response.transaction_id, 12) == 0;
    });
    if (found == _servers.end())
        return;
    Server& server = **found;
    const double sample = time - server.sendTime;
    server.roundTripTime = server.roundTripTime < 1.0 ? (server.roundTripTime + sample) * 0.5 : sample;
    server.clearTransaction();

    namespace stun = krel::network::stun;
    krel::network::address mapped;
    bool read = false;
    for (const std::uint16_t type : {stun::attribute::xor_mapped_address, stun::attribute::xor_mapped_address_obsolete}) {
        const stun::attribute_ref ref = stun::find_attribute(response.attributes, type);
        if (ref.offset < response.attributes.size() && stun::get_xor_address(mapped, response.attributes, ref, response)) {
            read = true;
            break;
        }
    }
    if (!read) {
        const stun::attribute_ref ref = stun::find_attribute(response.attributes, stun::attribute::mapped_address);
        read = ref.offset < response.attributes.size() && stun::get_address(mapped, response.attributes, ref);
    }
    if (read) {
        server.result.mappedAddress = mapped;
        server.result.ok = true;
    }

    const TurnSuccess best = bestResult();
    if (best.ok) {
        _roundDone = true;
        _timeoutSource.cancel_all();
        deliver(Result(best));
    }
}

void ServerPinger::onRoundTimeout(std::uint64_t round) {
    if (round != _round || _roundDone)
        return;
    expireOutstanding();
    deliver(Result(TurnFailure{0}));
}

void ServerPinger::expireOutstanding() {
    const double time = now();
    for (std::size_t i = _servers.size(); i-- > 0;) {
        Server& server = *_servers[i];
        if (!server.outstanding() && !server.pendingLookup)
            continue;
        if (server.outstanding())
            server.roundTripTime = std::max(server.roundTripTime, time - server.sendTime);
        server.clearTransaction();
        server.pendingLookup = nullptr;
    }
}

ServerPinger::TurnSuccess ServerPinger::bestResult() const {
    const Server* best = nullptr;
    for (const auto& server : _servers)
        if (server->result.ok && (best == nullptr || server->roundTripTime < best->roundTripTime))
            best = server.get();
    return best != nullptr ? best->result : TurnSuccess();
}

krel::array<double> ServerPinger::roundTripTimes() const {
    krel::array<double> out;
    for (const auto& server : _servers)
        out.push_back(server->roundTripTime);
    return out;
}

void ServerPinger::deliver(const Result& result) {
    // A subscriber may subscribe or let go while it is told: walk a copy of the live ones.
    krel::array<krel::shared_ptr<Callback>> live;
    krel::array<krel::weak_ptr<Callback>> kept;
    for (const auto& weak : _subscribers)
        if (krel::shared_ptr<Callback> callback = weak.lock()) {
            live.push_back(callback);
            kept.push_back(weak);
        }
    _subscribers = std::move(kept);
    for (const auto& callback : live)
        if (*callback)
            (*callback)(result);
}

} // namespace STUN
