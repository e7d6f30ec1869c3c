#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/Net/CertificateVerifierFactoryService.h"

namespace Rurezizer::Net {

CertificateVerifierServiceImpl::CertificateVerifierServiceImpl(krel::weak_ptr<Account::AccountService> accounts,
                                                               krel::weak_ptr<CertificateVerifierFactoryService> factory,
                                                               krel::weak_ptr<Events::SdkBus> bus)
    : _factory(std::move(factory)), _bus(std::move(bus)) {
    _accounts = std::move(accounts);
}

CertificateVerifierServiceImpl::~CertificateVerifierServiceImpl() {
    _notifications.cancel_all();
}

void CertificateVerifierServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CertificateVerifierServiceImpl, CertificateVerifierService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CertificateVerifierServiceImpl>()); }));
}

void CertificateVerifierServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    // The account registry is not in every build of the SDK yet; without it no client certificate
    // is offered, which a server that requires one answers with a refusal.
    try {
        _accounts = resolver->resolve<Account::AccountService>();
    } catch (const krel::service_not_found_exception&) {
        _accounts = {};
    }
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
    (void)_verifier->loadExceptions();
    _verifier->setFailureCallback(
        [this](krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) {
            verificationFailed(host, fingerprint);
        });
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        krel::string text("Loaded certificate exceptions\n");
        for (const auto& entry : _verifier->exceptions()) {
            text.append(krel::string_ref("Host: "));
            text.append(entry.first.view());
            text.push_back('\n');
        }
        s.message(text.view());
        s.add_field("Count", static_cast<std::int64_t>(_verifier->exceptions().size()));
    }
    if (const krel::shared_ptr<Events::SdkBus> bus = _bus.lock()) {
        _busSubscriptions.push_back(bus->onAny([this](const Events::SdkEvent& event) {
            if (event.index() == 5) { // ResetFinished
                if (auto s = krel::incident::log_info(KREL_LOCATION))
                    s.message("Resetting certificate verifier on reset");
                reload();
            } else if (event.index() == 4) { // RestoreSuccess
                reload();
            }
        }));
    }
}

void CertificateVerifierServiceImpl::reload() {
    if (_verifier && !_verifier->loadExceptions())
        _verifier->clearExceptions();
}

Security::Certificates::VerifierBase& CertificateVerifierServiceImpl::verifier() {
    if (!_verifier)
        krel::throw_general_exception("The certificate verifier service has not started", KREL_LOCATION);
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
    // Through the interface, so that a replacement of the client-certificate choice serves here too.
    CertificateVerifierService& self = *this;
    verifier().verifyAsync(std::move(operation), Security::Certificates::ClientCertificateSource(
                                                     [&self](const krel::network::address& peer) {
                                                         return self.getClientCertificate(peer);
                                                     }));
}

void CertificateVerifierServiceImpl::verificationFailed(krel::array_const_ref<char> host,
                                                        krel::array_const_ref<char> fingerprint) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Certificate verification failed");
        s.add_field("Host", host);
    }
    _notifications.post(krel::make_message([this, h = krel::string(host), f = krel::string(fingerprint)] {
        _failureListeners.forEach([&](auto& listener) { listener(h.view(), f.view()); });
    }));
}

// ---- exceptions

void CertificateVerifierServiceImpl::saveAndNotify() {
    // The file is written after every change, also one that changed nothing. A failed save keeps the exceptions in memory; the next change writes them again.
    (void)verifier().saveExceptions();
    _notifications.post(krel::make_message([this] { _changeListeners.invokeAll(); }));
}

namespace {

void logChange(const char* message, krel::array_const_ref<char> host) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(krel::string_ref(message));
        s.add_field("Host", host);
    }
}

} // namespace

void CertificateVerifierServiceImpl::addCertificateException(krel::array_const_ref<char> host,
                                                             krel::array_const_ref<char> fingerprint) {
    logChange("Adding certificate exception", host);
    verifier().addException(host, fingerprint);
    saveAndNotify();
}

void CertificateVerifierServiceImpl::addCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) {
    logChange("Adding certificate exception for chain", host);
    verifier().addException(host, Security::Certificates::VerifierBase::chainFingerprint(chain).view());
    saveAndNotify();
}

void CertificateVerifierServiceImpl::removeCertificateException(krel::array_const_ref<char> host,
                                                                krel::array_const_ref<char> fingerprint) {
    logChange("Removing certificate exception", host);
    verifier().removeException(host, fingerprint);
    saveAndNotify();
}

void CertificateVerifierServiceImpl::removeCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) {
    logChange("Removing certificate exception for chain", host);
    verifier().removeException(host, Security::Certificates::VerifierBase::chainFingerprint(chain).view());
    saveAndNotify();
}

void CertificateVerifierServiceImpl::removeAllCertificateExceptionsForHost(krel::array_const_ref<char> host) {
    logChange("Removing all certificate exceptions for host", host);
    verifier().removeAllExceptions(host);
    saveAndNotify();
}

bool CertificateVerifierServiceImpl::hasCertificateException(krel::array_const_ref<char> host,
                                                             krel::array_const_ref<char> fingerprint) {
    return verifier().hasException(host, fingerprint);
}

bool CertificateVerifierServiceImpl::hasCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) {
    return verifier().hasException(host, Security::Certificates::VerifierBase::chainFingerprint(chain).view());
}

Security::Certificates::ExceptionMap CertificateVerifierServiceImpl::getCertificateExceptions() {
    return verifier().exceptions();
}

// ---- listeners

krel::handle2 CertificateVerifierServiceImpl::subscribeToVerificationFailures(
    krel::callback<void(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint)> listener) {
    return krel::handle2(_failureListeners.add(std::move(listener)));
}

krel::handle2 CertificateVerifierServiceImpl::subscribeToExceptionChanges(krel::callback<void()> listener) {
    return krel::handle2(_changeListeners.add(std::move(listener)));
}

} // namespace Rurezizer::Net
