// The owner of the process's network communicator: the communicator itself, the settings other
// parts may push into it directly (for example values read from a provisioning document): the DNS
// server list, certificate verification and the extra trusted roots; and the web-service agents
// bound to it.
//
// The settings operations have inert bodies here, and the agents default to ones over
// communicator() without an account look-up, so that a network service without TLS settings or
// accounts (the inert one, a test's stand-in) need not spell them out.
//
// Thread: the main thread; no lock.
#pragma once

#include <memory>

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/WebService/Agent.h"
#include "shared/WebService/RequestAgent.h"
#include "shared/Account/AccountService.h"
#include "shared/Net/CertificateVerifierService.h"

namespace krel::network {
class communicator2;
}

namespace Rurezizer::WebService {
struct Definition;
class SsoAwareAgent;
} // namespace Rurezizer::WebService

namespace Rurezizer::Net {

class NetworkService : public virtual krel::service_base {
public:
    // The communicator, owned by the service and alive as long as it is; null while there is none
    // (before the service has started, or when it makes none).
    virtual krel::network::communicator2* communicator() = 0;
    // A platform object some editions' desktop contexts keep; none on this platform.
    virtual krel::optional<void*> platformObject() { return {}; }
    // Replaces the communicator's DNS server list by the list the text names (DnsServerConfiguration.h;
    // none for an empty optional), keeping its other DNS settings. Nothing without a communicator.
    virtual void setCustomDnsServers(const krel::optional<krel::string>& servers) = 0;
    // The certificates of the PEM text become the communicator's trusted store (an empty text: an
    // empty store); no text removes the store. Nothing without a communicator.
    virtual void setTrustedRootCertificates(const krel::optional<krel::string>&) {}
    // On: every server chain goes to the certificate verifier service. Off: every chain is accepted
    // and no client certificate offered. Nothing without a communicator.
    virtual void verifyCertificates(bool) {}
    // Whether the chain the host presented is trusted under the setting in force: with verification
    // off every chain is (and that is warned), else the certificate verifier service answers. The
    // inert body trusts nothing.
    virtual bool isTrusted(krel::array_const_ref<char> host, CertificateVerifierService::Chain chain) {
        (void)host, (void)chain;
        return false;
    }

    // An agent for the definition over the communicator, serving the account whose settings are
    // given (copied). The caller owns it.
    virtual krel::auto_ptr<WebService::Agent> createAgent(const WebService::Definition& definition,
                                                          const krel::xml::tree& account);
    // The same for the account of that identifier; with no identifier, or one no account has, the
    // context-free agent (never a failure).
    virtual krel::auto_ptr<WebService::Agent> createAgent(const WebService::Definition& definition,
                                                          const krel::optional<krel::stable_array<char>>& account);
    virtual krel::auto_ptr<WebService::SsoAwareAgent> createSsoAwareAgent(const WebService::Definition& definition,
                                                                          const krel::xml::tree& account);
    virtual krel::auto_ptr<WebService::SsoAwareAgent>
    createSsoAwareAgent(const WebService::Definition& definition,
                        const krel::optional<krel::stable_array<char>>& account);

    // A request agent for the definition and account over communicator(), the one that runs requests
    // today (an agent over no communicator fails to start).
    virtual std::unique_ptr<WebService::RequestAgent>
    makeWebServiceAgent(const WebService::Definition& definition,
                        const krel::optional<Account::AccountSelector>& account);
};

} // namespace Rurezizer::Net
