#pragma once

// The socket seam of the network path (NetworkSocket, Rtp_NetworkCommon.h) over the RTP UDP socket
// (Rtp_UdpSocket.h). A bind that failed because the port was taken is AddressInUse, so that the path
// tries another port pair; any other failure is Failed. errors() passes on why the UDP socket went to
// Error, under the path's own record of which socket failed.
//
// Threads: as the UDP socket's (the owner's message loop; send on any thread).

#include <memory>

#include "Rtp_NetworkCommon.h"
#include "Rtp_UdpSocket.h"

namespace Rtp::Private {

class NetworkUdpSocket final : public NetworkSocket {
public:
    explicit NetworkUdpSocket(std::unique_ptr<UdpSocket> socket) : _socket(std::move(socket)) {}

    State state() const override { return _socket->state(); }
    void setStateChangedMessage(krel::auto_ptr<krel::message> message) override {
        _socket->setStateChangedMessage(std::move(message));
    }
    void resetAndGatherCandidates(NatTraversalMode mode, std::unique_ptr<StunTurnServer> server,
                                  krel::auto_ptr<krel::message> gathered) override {
        _socket->resetAndGatherCandidates(mode, std::move(server), std::move(gathered));
    }
    void start(const krel::network::address& local, const krel::network::address& remote) override {
        _socket->start(local, remote);
    }
    void update(const krel::network::address& local, const krel::network::address& remote) override {
        _socket->update(local, remote);
    }
    void send(krel::array_const_ref<unsigned char> datagram) override {
        _socket->sendPacket(datagram.data(), datagram.size());
    }
    void setRecovery(bool enabled) override { _socket->setSuddenLossDetection(enabled); }
    void errors(krel::error_stack& out) const override { out.append(_socket->errors().entries()); }
    bool localAddressInfo(const krel::network::address& address, std::int32_t& out) override {
        return _socket->interfaceIsCellular(out, address);
    }
    void iceWritePacket(IcePacketPtr packet) override { _socket->iceWritePacket(std::move(packet)); }
    void iceCancelRequest(const krel::ice::check& key) override { _socket->iceCancelRequest(key); }
    void iceReset() override { _socket->iceReset(); }
    void setIcePacketMessage(krel::auto_ptr<krel::message> message) override {
        _socket->setIcePacketMessage(std::move(message));
    }
    void takeIcePackets(std::deque<IcePacketPtr>& out) override { _socket->takeIcePackets(out); }
    void describeSelectedPath(UdpSocket::SelectedPath& out) override { _socket->describeSelectedPath(out); }
    void collectCandidates(krel::ice::candidate_list& out) const override { _socket->collectCandidates(out); }

    UdpSocket& socket() noexcept { return *_socket; }

private:
    std::unique_ptr<UdpSocket> _socket;
};

// Makes the path's sockets with what the UDP socket needs of the session; everything referenced must
// outlive the factory and its sockets.
class NetworkUdpSocketFactory final : public NetworkSocketFactory {
public:
    NetworkUdpSocketFactory(SocketEnvironment& session, krel::network::low_latency::communicator& provider,
                            const krel::network::address (&addresses)[2],
                            krel::array_const_ref<krel::network::network_interface> interfaces,
                            krel::array_const_ref<char> ownerLogOrigin);

    std::unique_ptr<NetworkSocket> create(SocketKind kind, std::uint16_t port, Bridge::IIncomingUdpDataSink& sink,
                                          Result& result) override;

private:
    SocketEnvironment& _session;
    krel::network::low_latency::communicator& _provider;
    krel::network::address _addresses[2];
    krel::array_const_ref<krel::network::network_interface> _interfaces;
    krel::string _origin;
};

} // namespace Rtp::Private
