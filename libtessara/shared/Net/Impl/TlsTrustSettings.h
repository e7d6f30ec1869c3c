// The TLS side of the network settings: how the socket factory judges the chains TLS servers
// present. With verification on (the default of "verifyCerts") every chain goes to the certificate
// verifier service, which also chooses the client certificate a server that asks is offered; the
// factory holds the service only weakly, and once the service is gone (or when it was missing when
// verification was switched on) every server is refused. With verification off (possible only by an
// explicit setting, such as provisioning) every chain is accepted and no client certificate is
// offered; switching it off is logged as a Warning. Extra trusted roots ("trustedRootCerts", PEM
// text) become the factory's trusted store and are trusted by the verifier service beside the
// platform's roots; no text removes them from both.
//
// Before a factory is attached nothing is written and the flag stays as it was.
//
// Thread: the SDK's main thread, the factory's.
#pragma once

#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Net/CertificateVerifierService.h"

namespace krel::network {
class communicator2;
}

namespace Rurezizer::Net {

class TlsTrustSettings {
public:
    explicit TlsTrustSettings(krel::weak_ptr<CertificateVerifierService> verifier);

    // The factory the settings are written into (not owned; null detaches). Attaching writes nothing:
    // the owner applies the settings afterwards.
    void attach(krel::network::communicator2* communicator) noexcept { _communicator = communicator; }

    // Nothing happens when `verify` equals the current state.
    void verifyCertificates(bool verify);
    bool verifying() const noexcept { return _verify; }

    void setTrustedRootCertificates(const krel::optional<krel::string>& pem);

private:
    krel::weak_ptr<CertificateVerifierService> _verifier;
    krel::network::communicator2* _communicator = nullptr;
    bool _verify = false;
};

} // namespace Rurezizer::Net
