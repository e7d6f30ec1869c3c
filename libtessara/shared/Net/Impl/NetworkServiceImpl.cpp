#include "shared/Net/Impl/NetworkServiceImpl.h"

#include "shared/Net/Impl/DnsServerConfiguration.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_net_comm_observer.h"
#include "krel_net_communicator2.h"

namespace Rurezizer::Net {

NetworkServiceImpl::NetworkServiceImpl() = default;
NetworkServiceImpl::~NetworkServiceImpl() = default;

void NetworkServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NetworkServiceImpl, NetworkService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NetworkServiceImpl>()); }));
}

krel::network::communicator2* NetworkServiceImpl::communicator() {
    if (!_communicator) {
        try {
            _communicator = std::make_unique<krel::network::communicator2>();
            // The factory does not tell its observers of interface changes by itself.
            krel::network::communicator2* comm = _communicator.get();
            comm->set_network_changed_callback(
                [comm] { comm->notify_comm_observers(&krel::network::comm_observer::parameters_changed); });
        } catch (const krel::exception& e) {
            if (auto s = krel::incident::log_error(KREL_LOCATION))
                s.message("Rurezizer::Net::NetworkServiceImpl::communicator\nSocket factory not available")
                    .add_field("What", e.to_string());
        }
    }
    return _communicator.get();
}

void NetworkServiceImpl::setCustomDnsServers(const krel::optional<krel::string>& servers) {
    if (krel::network::communicator2* comm = communicator())
        Net::setCustomDnsServers(*comm, servers);
}

} // namespace Rurezizer::Net
