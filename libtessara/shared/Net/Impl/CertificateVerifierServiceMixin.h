// The client-certificate choice of the certificate verifier service, from the account settings:
// first the default account's "clientCertificates" list, then those of the other enabled accounts,
// then the "clientCertificate" of an enabled non-GSM account whose host, proxy or (enabled) outbound
// proxy is the peer host. Lists match a host exactly before a "*." pattern; hosts are compared
// ignoring ASCII case. The answer is the chosen PEM text decoded (empty when it holds no block); none
// without an account service or a match.
//
// Thread: the SDK's main thread; it only reads the account service.
#pragma once

#include "krel_network_address.h"
#include "krel_shared_ptr.h"
#include "shared/Security/Certificates/VerifierBase.h"

namespace Rurezizer::Account {
class AccountService;
}

namespace Rurezizer::Net {

class CertificateVerifierServiceMixin {
public:
    Security::Certificates::ClientCertificate chooseClientCertificate(const krel::network::address& peer);

protected:
    krel::weak_ptr<Account::AccountService> _accounts;
};

} // namespace Rurezizer::Net
