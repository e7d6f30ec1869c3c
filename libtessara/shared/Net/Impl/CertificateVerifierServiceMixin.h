// The choice of the client certificate a TLS server that asks is offered, from the accounts'
// settings. In order, the first certificate found answers:
//  1. the default account's "clientCertificates" list (when that account is enabled);
//  2. the lists of the other enabled accounts, in the account service's order;
//  3. the "clientCertificate" of the first enabled account of a known type other than "gsm" whose
//     host, proxy or (when enabled) outbound proxy names the peer; a matching account without one
//     does not end the search.
// An account is enabled when neither its root attribute "disabled" nor "import" is "1"; its type is
// its root attribute "type" ("sip" or empty, "xmpp", "gsm", or another value, which is unknown).
// The peer's host is its host name, else its numeric address's text; names compare ignoring ASCII
// case. The chosen PEM text is decoded into the answer even when it holds no block.
//
// Thread: the SDK's main thread (the certificate verifier service's).
#pragma once

#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_pem.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"

namespace Rurezizer::Net {

class CertificateVerifierServiceMixin {
public:
    using ClientCertificate = krel::shared_ptr<const krel::public_key_cryptography::pem::binary_data>;

    // See the header's text; none when the account service is gone or nothing matches.
    ClientCertificate chooseClientCertificate(const krel::network::address& peer);

    // The certificate text of a "clientCertificates" list's entry for the host: the first "certificate"
    // child whose "host" equals it, else the first whose "host" is a pattern "*.<domain>" covering
    // exactly one label more than the domain (which holds a "." and is well formed). Entries with an
    // empty certificate text are never chosen.
    static krel::optional<krel::string> findCertificate(const krel::xml::tree& list, krel::array_const_ref<char> host);
    static bool patternMatches(krel::array_const_ref<char> pattern, krel::array_const_ref<char> host);

protected:
    void acquireAccountService(const krel::service_resolver* resolver) {
        _accounts = resolver->resolve<Account::AccountService>();
    }

private:
    krel::weak_ptr<Account::AccountService> _accounts;
};

} // namespace Rurezizer::Net
