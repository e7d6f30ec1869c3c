// The TLS side of the network settings: how the network communicator judges the chains that TLS
// servers present (through the certificate verifier service, or not at all when the provisioned
// "verifyCerts" is off) and which extra roots its built-in check trusts ("trustedRootCerts"). The
// network settings service owns one and applies the preferences through it; verification is on from
// the start.
//
// The communicator's judge is bound to the verifier service weakly: once the service is gone (or when
// it was never there) every chain is refused rather than left to a judge nobody installed. Switching
// verification off accepts every chain and offers no client certificate; it is logged as a warning,
// since it hands every connection to whoever sits on the path.
//
// Thread: the SDK's main thread, which is the communicator's.
#pragma once

#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <optional>

namespace krel::network {
class communicator2;
}

namespace Rurezizer::Net {

class CertificateVerifierService;

class TlsTrustSettings {
public:
    // `communicator` null: nothing is applied (the network settings service has not started).
    TlsTrustSettings(krel::network::communicator2* communicator, krel::weak_ptr<CertificateVerifierService> verifier);

    // Installs the verifier service's checks (true) or a judge that accepts every chain (false);
    // nothing happens when the setting does not change or there is no communicator.
    void verifyCertificates(bool verify);
    // The certificates of the PEM text ("CERTIFICATE" and "TRUSTED CERTIFICATE" blocks, labels in any
    // case) become the communicator's trusted store (an empty store when none is usable); no text
    // removes the store.
    void setTrustedRootCertificates(const std::optional<krel::string>& pemText);

    bool verifying() const noexcept { return _verifying; }

private:
    krel::network::communicator2* _communicator;
    krel::weak_ptr<CertificateVerifierService> _verifier;
    bool _verifying = false;
};

} // namespace Rurezizer::Net
