#include "shared/Net/Impl/TlsTrustSettings.h"

#include "krel_certificate_store.h"
#include "krel_incident.h"
#include "krel_net_communicator2.h"

namespace Rurezizer::Net {

TlsTrustSettings::TlsTrustSettings(krel::weak_ptr<CertificateVerifierService> verifier)
    : _verifier(std::move(verifier)) {}

void TlsTrustSettings::verifyCertificates(bool verify) {
    if (_communicator == nullptr || verify == _verify)
        return;
    using Verifier = krel::callback<void(krel::network::certificate_async_operation)>;
    if (!verify) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Rurezizer::Net::TlsTrustSettings Certificate verification is off: every TLS server is "
                      "accepted without a check.");
        _communicator->set_certificate_verifier(Verifier([](krel::network::certificate_async_operation op) {
            op.complete(true, CertificateVerifierService::ClientCertificate());
        }));
        _verify = false;
        return;
    }
    if (_verifier.expired()) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Rurezizer::Net::TlsTrustSettings No certificate verifier: every TLS server is refused.");
    }
    // Bound weakly: a verifier that is gone refuses by dropping the operation, never by leaving the
    // check to nobody.
    _communicator->set_certificate_verifier(
        Verifier([verifier = _verifier](krel::network::certificate_async_operation op) {
            if (const krel::shared_ptr<CertificateVerifierService> service = verifier.lock())
                service->verifyChainAsync(std::move(op));
        }));
    _verify = true;
}

void TlsTrustSettings::setTrustedRootCertificates(const krel::optional<krel::string>& pem) {
    if (_communicator == nullptr)
        return;
    // While verification is on, the verifier service judges every chain: it must know the roots too.
    if (const krel::shared_ptr<CertificateVerifierService> verifier = _verifier.lock())
        verifier->setAdditionalTrustedRoots(pem);
    if (!pem) {
        _communicator->set_certificate_store({});
        return;
    }
    _communicator->set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(pem->view()));
}

} // namespace Rurezizer::Net
