// The certificate verifier service: owns the verifier that the factory service makes in
// services_started (which loads the exceptions file), forwards checks and exception changes to it,
// saves after every change and posts the notifications. Registered by the shared ContextBound group
// under CertificateVerifierService. Dependencies (weak), in order: Account::AccountService (optional:
// without it no client certificate is offered), CertificateVerifierFactoryService, the event bus
// (an application reset or a restore reloads the file, and clears the exceptions when it is gone).
//
// Destruction cancels undelivered notifications, destroys the verifier (running checks are no longer
// reported) and ends the bus subscriptions.
//
// Thread: the SDK's main thread (the default message loop's).
#pragma once

#include "krel_message.h"
#include "krel_service_locator.h"
#include "shared/Events/GenericBus.h"
#include "shared/Net/CertificateVerifierService.h"
#include "shared/Net/Impl/CertificateVerifierServiceMixin.h"
#include "shared/WeakCallbackList.h"

namespace Rurezizer::Net {

class CertificateVerifierFactoryService;

class CertificateVerifierServiceImpl final : public CertificateVerifierService,
                                             public krel::service_base,
                                             public CertificateVerifierServiceMixin {
public:
    CertificateVerifierServiceImpl() = default;
    // With the services given (tests); services_started still has to run.
    CertificateVerifierServiceImpl(krel::weak_ptr<Account::AccountService> accounts,
                                   krel::weak_ptr<CertificateVerifierFactoryService> factory,
                                   krel::weak_ptr<Events::SdkBus> bus);
    ~CertificateVerifierServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // CertificateVerifierService
    ClientCertificate getClientCertificate(const krel::network::address& peer) override;
    bool verifyChain(const krel::network::address& peer, Chain chain) override;
    void verifyChainAsync(krel::network::certificate_async_operation operation) override;
    void addCertificateException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) override;
    void addCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) override;
    void removeCertificateException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) override;
    void removeCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) override;
    void removeAllCertificateExceptionsForHost(krel::array_const_ref<char> host) override;
    bool hasCertificateException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) override;
    bool hasCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) override;
    Security::Certificates::ExceptionMap getCertificateExceptions() override;
    krel::handle2 subscribeToVerificationFailures(
        krel::callback<void(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint)> listener) override;
    krel::handle2 subscribeToExceptionChanges(krel::callback<void()> listener) override;

private:
    void saveAndNotify();
    void verificationFailed(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint);
    void reload();
    Security::Certificates::VerifierBase& verifier();

    krel::weak_ptr<CertificateVerifierFactoryService> _factory;
    krel::weak_ptr<Events::SdkBus> _bus;
    // The notification source comes after the listener lists, so it is destroyed first and no
    // notification runs over a list that is gone; the verifier after it, so its failure callback
    // finds the source alive while it is torn down.
    WeakCallbackList<void(krel::array_const_ref<char>, krel::array_const_ref<char>)> _failureListeners;
    WeakCallbackList<void()> _changeListeners;
    krel::message::source _notifications;
    krel::auto_ptr<Security::Certificates::VerifierBase> _verifier;
    krel::array<Events::SdkBus::Subscription> _busSubscriptions;
};

} // namespace Rurezizer::Net
