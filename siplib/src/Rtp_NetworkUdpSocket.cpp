#include "Rtp_NetworkUdpSocket.h"

namespace Rtp::Private {

NetworkUdpSocketFactory::NetworkUdpSocketFactory(SocketEnvironment& session,
                                                 krel::network::low_latency::communicator& provider,
                                                 const krel::network::address (&addresses)[2],
                                                 krel::array_const_ref<krel::network::network_interface> interfaces,
                                                 krel::array_const_ref<char> ownerLogOrigin)
    : _session(session), _provider(provider), _addresses{addresses[0], addresses[1]}, _interfaces(interfaces),
      _origin(ownerLogOrigin) {}

std::unique_ptr<NetworkSocket> NetworkUdpSocketFactory::create(SocketKind kind, std::uint16_t port,
                                                               Bridge::IIncomingUdpDataSink& sink, Result& result) {
    std::int32_t failed = 0;
    auto socket = std::make_unique<UdpSocket>(&_session, _provider, kind, _addresses, _interfaces, port, &sink, &failed,
                                              _origin.view());
    if (failed != 0) {
        result = failed == 2 ? Result::AddressInUse : Result::Failed;
        return nullptr;
    }
    result = Result::Bound;
    return std::make_unique<NetworkUdpSocket>(std::move(socket));
}

} // namespace Rtp::Private
