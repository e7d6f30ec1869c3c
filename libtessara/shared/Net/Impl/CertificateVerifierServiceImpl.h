// The certificate verifier service over the verifier its factory makes (the platform's, or the
// stand-by one). Every change of the exceptions is logged (Info, field "Host"), saved to the
// verifier's file (a failed save keeps them in memory for the next one) and announced to the change
// listeners by a posted notification; a refused chain is logged ("Certificate verification failed")
// and announced to the failure listeners the same way. After a reset (unless the initial downloader's
// clean-up ran it) and after a restore the file is read again; when it cannot be read the exceptions
// are cleared.
//
// Registered (SDK module, ContextFree stage, shared group) under CertificateVerifierService; depends
// on the account service, the certificate-verifier factory and the event bus (weakly held).
// services_started raises krel::general_exception "Certificate verifier factory returned null." when
// no verifier can be had.
//
// Thread: the SDK's main thread. Destruction cancels posted notifications, then destroys the
// verifier (results of running checks are dropped), then ends the bus subscriptions.
#pragma once

#include "krel_handle.h"
#include "krel_message.h"
#include "krel_service_locator.h"
#include "shared/Events/GenericBus.h"
#include "shared/Net/CertificateVerifierFactoryService.h"
#include "shared/Net/CertificateVerifierService.h"
#include "shared/Net/Impl/CertificateVerifierServiceMixin.h"
#include "shared/WeakCallbackList.h"

namespace Rurezizer::Net {

class CertificateVerifierServiceImpl final : public CertificateVerifierService,
                                             public virtual krel::service_base,
                                             public CertificateVerifierServiceMixin,
                                             public krel::enable_handle2_disposer {
public:
    using ClientCertificate = CertificateVerifierService::ClientCertificate;

    CertificateVerifierServiceImpl();
    ~CertificateVerifierServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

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
    krel::array_map<krel::string, krel::array<krel::string>> getCertificateExceptions() override;
    krel::handle2 subscribeToVerificationFailures(FailureListener listener) override;
    krel::handle2 subscribeToExceptionChanges(ChangeListener listener) override;
    void setAdditionalTrustedRoots(const krel::optional<krel::string>& pem) override;

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    Security::Certificates::VerifierBase& verifier();
    void changed();
    void verificationFailed(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint);
    void reloadFile();

    krel::weak_ptr<CertificateVerifierFactoryService> _factory;
    krel::weak_ptr<Events::SdkBus> _bus;
    // Kept for a verifier made later: the settings may arrive before the service starts.
    krel::string _additionalRoots;
    WeakCallbackList<void(krel::array_const_ref<char>, krel::array_const_ref<char>)> _failureListeners;
    WeakCallbackList<void()> _changeListeners;
    // The verifier's results and the notifications reach this object: both go before the lists.
    krel::auto_ptr<Security::Certificates::VerifierBase> _verifier;
    krel::message::source _notifications;
};

} // namespace Rurezizer::Net
