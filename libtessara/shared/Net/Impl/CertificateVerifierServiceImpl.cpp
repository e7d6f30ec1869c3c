#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"

#include "krel_exception.h"
#include "krel_incident.h"

namespace Rurezizer::Net {

using krel::array_const_ref;

CertificateVerifierServiceImpl::CertificateVerifierServiceImpl() = default;

CertificateVerifierServiceImpl::~CertificateVerifierServiceImpl() {
    _notifications.cancel_all();
    _verifier.reset();
}

void CertificateVerifierServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<CertificateVerifierServiceImpl, CertificateVerifierService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<CertificateVerifierServiceImpl>());
        }));
}

void CertificateVerifierServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    acquireAccountService(resolver);
    _factory = resolver->resolve<CertificateVerifierFactoryService>();
    _bus = resolver->resolve<Events::SdkBus>();
}

void CertificateVerifierServiceImpl::services_started() {
    krel::auto_ptr<Security::Certificates::VerifierBase> made;
    if (const krel::shared_ptr<CertificateVerifierFactoryService> factory = _factory.lock())
        made = factory->createVerifier();
    if (!made)
        krel::throw_general_exception("Certificate verifier factory returned null.", KREL_LOCATION);
    _verifier = std::move(made);
    if (!_additionalRoots.empty())
        _verifier->setAdditionalTrustedRoots(_additionalRoots.view());
    (void)_verifier->loadExceptions();
    _verifier->setFailureCallback(Security::Certificates::VerifierBase::FailureCallback(
        [this](array_const_ref<char> host, array_const_ref<char> fingerprint) { verificationFailed(host, fingerprint); },
        KREL_LOCATION));
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Loaded certificate exceptions");
        s.add_field("Count", _verifier->exceptions().size());
        for (const auto& entry : _verifier->exceptions())
            s.details("Host: %{}\n", entry.first);
    }
    if (const krel::shared_ptr<Events::SdkBus> bus = _bus.lock()) {
        add(krel::handle2(bus->onAny(Events::SdkBus::Callback(
            [this](const Events::SdkEvent& event) {
                if (const auto* reset = event.get_if<Events::Event::ResetFinished>()) {
                    if (reset->reason == Reset::ResetReason::InitialDownloaderPreCleanup())
                        return;
                    if (auto s = krel::incident::log_info(KREL_LOCATION))
                        s.message("Resetting certificate verifier on reset");
                    reloadFile();
                } else if (event.get_if<Events::Event::RestoreSuccess>() != nullptr) {
                    reloadFile();
                }
            },
            KREL_LOCATION))));
    }
}

void CertificateVerifierServiceImpl::setAdditionalTrustedRoots(const krel::optional<krel::string>& pem) {
    _additionalRoots = pem ? *pem : krel::string();
    if (_verifier)
        _verifier->setAdditionalTrustedRoots(_additionalRoots.view());
}

void CertificateVerifierServiceImpl::reloadFile() {
    if (_verifier && !_verifier->loadExceptions())
        _verifier->clearExceptions();
}

Security::Certificates::VerifierBase& CertificateVerifierServiceImpl::verifier() {
    if (!_verifier)
        krel::throw_general_exception("The certificate verifier service has not started.", KREL_LOCATION);
    return *_verifier;
}

// ---- checks

CertificateVerifierService::ClientCertificate
CertificateVerifierServiceImpl::getClientCertificate(const krel::network::address& peer) {
    return chooseClientCertificate(peer);
}

bool CertificateVerifierServiceImpl::verifyChain(const krel::network::address& peer, Chain chain) {
    return verifier().verifySync(peer, chain);
}

void CertificateVerifierServiceImpl::verifyChainAsync(krel::network::certificate_async_operation operation) {
    CertificateVerifierService& self = *this;
    verifier().verifyAsync(
        std::move(operation),
        Security::Certificates::VerifierBase::ClientCertificateSource(
            [&self](const krel::network::address& peer) { return self.getClientCertificate(peer); }, KREL_LOCATION));
}

void CertificateVerifierServiceImpl::verificationFailed(array_const_ref<char> host, array_const_ref<char> fingerprint) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Certificate verification failed");
        s.add_field("Host", host);
    }
    _notifications.post(krel::make_message([this, host = krel::string(host), fingerprint = krel::string(fingerprint)] {
        _failureListeners.invokeAll(host.view(), fingerprint.view());
    }));
}

// ---- exceptions

void CertificateVerifierServiceImpl::changed() {
    // A failed save keeps the exceptions in memory; the next change writes them again.
    (void)_verifier->saveExceptions();
    _notifications.post(krel::make_message([this] { _changeListeners.invokeAll(); }));
}

namespace {
void logChange(const char* message, array_const_ref<char> host) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(krel::string_ref(message));
        s.add_field("Host", host);
    }
}
} // namespace

void CertificateVerifierServiceImpl::addCertificateException(array_const_ref<char> host,
                                                             array_const_ref<char> fingerprint) {
    logChange("Adding certificate exception", host);
    verifier().addException(host, fingerprint);
    changed();
}

void CertificateVerifierServiceImpl::addCertificateExceptionForChain(array_const_ref<char> host, Chain chain) {
    logChange("Adding certificate exception for chain", host);
    const krel::string fingerprint = Security::Certificates::VerifierBase::chainFingerprint(chain);
    verifier().addException(host, fingerprint.view());
    changed();
}

void CertificateVerifierServiceImpl::removeCertificateException(array_const_ref<char> host,
                                                                array_const_ref<char> fingerprint) {
    logChange("Removing certificate exception", host);
    verifier().removeException(host, fingerprint);
    changed();
}

void CertificateVerifierServiceImpl::removeCertificateExceptionForChain(array_const_ref<char> host, Chain chain) {
    logChange("Removing certificate exception for chain", host);
    const krel::string fingerprint = Security::Certificates::VerifierBase::chainFingerprint(chain);
    verifier().removeException(host, fingerprint.view());
    changed();
}

void CertificateVerifierServiceImpl::removeAllCertificateExceptionsForHost(array_const_ref<char> host) {
    logChange("Removing all certificate exceptions for host", host);
    verifier().removeAllExceptions(host);
    changed();
}

bool CertificateVerifierServiceImpl::hasCertificateException(array_const_ref<char> host,
                                                             array_const_ref<char> fingerprint) {
    return verifier().hasException(host, fingerprint);
}

bool CertificateVerifierServiceImpl::hasCertificateExceptionForChain(array_const_ref<char> host, Chain chain) {
    const krel::string fingerprint = Security::Certificates::VerifierBase::chainFingerprint(chain);
    return verifier().hasException(host, fingerprint.view());
}

krel::array_map<krel::string, krel::array<krel::string>> CertificateVerifierServiceImpl::getCertificateExceptions() {
    return verifier().exceptions();
}

// ---- listeners

krel::handle2 CertificateVerifierServiceImpl::subscribeToVerificationFailures(FailureListener listener) {
    return krel::handle2(_failureListeners.add(std::move(listener)));
}

krel::handle2 CertificateVerifierServiceImpl::subscribeToExceptionChanges(ChangeListener listener) {
    return krel::handle2(_changeListeners.add(std::move(listener)));
}

} // namespace Rurezizer::Net
