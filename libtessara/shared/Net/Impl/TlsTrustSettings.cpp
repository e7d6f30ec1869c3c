#include "shared/Net/Impl/TlsTrustSettings.h"

#include "krel_certificate_store.h"
#include "krel_incident.h"
#include "krel_net_communicator2.h"
#include "shared/Net/CertificateVerifierService.h"

namespace Rurezizer::Net {

TlsTrustSettings::TlsTrustSettings(krel::network::communicator2* communicator,
                                   krel::weak_ptr<CertificateVerifierService> verifier)
    : _communicator(communicator), _verifier(std::move(verifier)) {}

void TlsTrustSettings::verifyCertificates(bool verify) {
    if (!_communicator || verify == _verifying)
        return;
    if (!verify) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Rurezizer::Net::TlsTrustSettings::verifyCertificates\nCertificate verification is switched "
                      "off: every server certificate is accepted");
        _communicator->set_certificate_verifier(
            [](krel::network::certificate_async_operation operation) { operation.complete(true, {}); });
        _verifying = false;
        return;
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Rurezizer::Net::TlsTrustSettings::verifyCertificates\nCertificate verification is on");
    _communicator->set_certificate_verifier([weak = _verifier](krel::network::certificate_async_operation operation) {
        if (const krel::shared_ptr<CertificateVerifierService> verifier = weak.lock()) {
            verifier->verifyChainAsync(std::move(operation));
            return;
        }
        operation.refuse(krel::public_key_cryptography::x509::certificate_failure::unknown_issuer);
    });
    _verifying = true;
}

void TlsTrustSettings::setTrustedRootCertificates(const std::optional<krel::string>& pemText) {
    if (!_communicator)
        return;
    if (!pemText) {
        _communicator->set_certificate_store({});
        return;
    }
    _communicator->set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(pemText->view()));
}

} // namespace Rurezizer::Net
