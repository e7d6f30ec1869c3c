// The ICE side of a stream's network path: the relay that gathers the sockets' packets for the ICE
// agent into one queue for the session and hands the agent's packets to the socket of their
// component, and the path media takes once a pair is selected (for the NAT-traversal status).

#include "Rtp_Network.h"

#include "krel_incident.h"

namespace Rtp::Private {

namespace {

bool isRequest(const IcePacket& packet) noexcept {
    return packet.message.message_class == krel::network::stun::message_class::request;
}

} // namespace

Network::Ice::Ice(Network& network) : _network(network), _notification(network._options.dispatcher) {}

Network::Ice::~Ice() = default;

void Network::Ice::setPacketsCallback(krel::callback<void()> callback) {
    KREL_ASSERT_SEQUENCE(_network._sequence);
    _callback = std::move(callback);
    if (!_armed) {
        _armed = true;
        attach(true);
        attach(false);
    }
    if (!_queue.empty())
        notify();
}

void Network::Ice::attach(bool data) {
    NetworkSocket* socket = data ? _network._dataSocket.get() : _network._controlSocket.get();
    if (socket)
        socket->setIcePacketMessage(krel::make_message([this, data] { socketPackets(data); }));
}

void Network::Ice::socketPackets(bool data) {
    NetworkSocket* socket = data ? _network._dataSocket.get() : _network._controlSocket.get();
    if (!socket || !_armed)
        return;
    socket->takeIcePackets(_taken);
    // Installed again only once the batch is out, so that the socket does not post for it a second time.
    attach(data);
    if (_taken.empty())
        return;
    for (IcePacketPtr& packet : _taken)
        enqueue(std::move(packet));
    _taken.clear();
    notify();
}

void Network::Ice::enqueue(IcePacketPtr packet) {
    if (!packet)
        return;
    // The session may not read for a while and a peer can make the sockets keep Binding requests, so
    // the queue stops at its bound; the newest are the ones dropped.
    if (_queue.size() >= maxQueuedPackets) {
        ++_dropped;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _network._options.label.view())) {
            s.message("Rtp::Private::Network::Ice\nToo many ICE packets wait for the session; packet dropped.");
            s.add_field("Component", packet->component);
            s.add_field("Local Address", packet->localAddress);
            s.add_field("Remote Address", packet->remoteAddress);
        }
        return;
    }
    _queue.push_back(std::move(packet));
}

void Network::Ice::notify() {
    if (_notified || !_callback)
        return;
    _notified = true;
    _notification = krel::make_message([this] {
        _notified = false;
        if (_callback)
            _callback();
    });
    _notification.post();
}

void Network::Ice::readPackets(std::deque<IcePacketPtr>& out) {
    KREL_ASSERT_SEQUENCE(_network._sequence);
    if (out.empty()) {
        out.swap(_queue);
        return;
    }
    for (IcePacketPtr& packet : _queue)
        out.push_back(std::move(packet));
    _queue.clear();
}

void Network::Ice::cancelRequest(const krel::ice::check& request) {
    KREL_ASSERT_SEQUENCE(_network._sequence);
    if (_network._dataSocket)
        _network._dataSocket->iceCancelRequest(request);
    if (_network._controlSocket)
        _network._controlSocket->iceCancelRequest(request);
}

void Network::Ice::writePacket(IcePacketPtr packet) {
    KREL_ASSERT_SEQUENCE(_network._sequence);
    if (!packet)
        return;
    NetworkSocket* socket = packet->component == 1   ? _network._dataSocket.get()
                            : packet->component == 2 ? _network._controlSocket.get()
                                                     : nullptr;
    if (socket) {
        socket->iceWritePacket(std::move(packet));
        return;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _network._options.label.view())) {
        s.message("Rtp::Private::Network::Ice::writePacket\nNo socket for the packet's component; packet discarded.");
        s.add_field("Component", packet->component);
        s.add_field("Local Address", packet->localAddress);
        s.add_field("Remote Address", packet->remoteAddress);
    }
    // The agent learns of a request's end only from the packet coming back; one that went nowhere
    // would otherwise stay in progress for good.
    if (isRequest(*packet)) {
        packet->failed = true;
        enqueue(std::move(packet));
        notify();
    }
}

void Network::collectNatTraversalStatus(UdpSocket::SelectedPath& out) {
    KREL_ASSERT_SEQUENCE(_sequence);
    out = UdpSocket::SelectedPath();
    if (_dataSocket)
        _dataSocket->describeSelectedPath(out);
}

void Network::collectCandidates(krel::ice::candidate_list& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_dataSocket)
        _dataSocket->collectCandidates(out);
    if (_controlSocket)
        _controlSocket->collectCandidates(out);
}

void Network::Ice::reset() {
    KREL_ASSERT_SEQUENCE(_network._sequence);
    _armed = false;
    _callback = {};
    _notification.reset();
    _notified = false;
    _queue.clear();
    _taken.clear();
    if (_network._dataSocket)
        _network._dataSocket->iceReset();
    if (_network._controlSocket)
        _network._controlSocket->iceReset();
}

} // namespace Rtp::Private
