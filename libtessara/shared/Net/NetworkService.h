// The owner of the process's network communicator, as far as the services built so far ask it: the
// communicator itself and the replacement of the DNS server list. The network settings that follow
// the preferences belong to the full service; until it is registered, the SDK's inert one stands in.
//
// Thread: the main thread; no lock.
#pragma once

#include <memory>

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"

namespace krel::network {
class communicator2;
}

namespace Rurezizer::WebService {
class Definition;
class SsoAwareAgent;
} // namespace Rurezizer::WebService

namespace Rurezizer::Net {

class NetworkService : public virtual krel::service_base {
public:
    // The communicator, owned by the service and alive as long as it is; null while there is none
    // (before the service has started, or when it makes none).
    virtual krel::network::communicator2* communicator() = 0;
    // Replaces the communicator's DNS server list by the list the text names (DnsServerConfiguration.h;
    // none for an empty optional), keeping its other DNS settings. Nothing without a communicator.
    virtual void setCustomDnsServers(const krel::optional<krel::string>& servers) = 0;

    // Web-service agents: a new agent for the definition and account, over communicator() (an agent
    // over no communicator fails to start).
    virtual std::unique_ptr<WebService::SsoAwareAgent>
    makeWebServiceAgent(const WebService::Definition& definition,
                        const krel::optional<Account::AccountSelector>& account);
};

} // namespace Rurezizer::Net
