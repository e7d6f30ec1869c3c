#include "shared/Net/Impl/NetworkServiceImpl.h"

#include "krel_exception.h"
#include "krel_incident.h"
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
        } catch (const krel::exception& e) {
            if (auto s = krel::incident::log_error(KREL_LOCATION))
                s.message("Rurezizer::Net::NetworkServiceImpl::communicator\nSocket factory not available")
                    .add_field("What", e.to_string());
        }
    }
    return _communicator.get();
}

} // namespace Rurezizer::Net
