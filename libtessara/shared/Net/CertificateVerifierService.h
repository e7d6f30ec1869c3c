// The SDK's one authority on TLS server certificates: whether a chain a server presented is
// accepted, which client certificate a server that asks is offered, and the user's certificate
// exceptions (per host, the fingerprints of chains accepted although the platform refuses them).
// Listeners hear of every refused chain (host as the peer address gives it, and the chain's
// fingerprint; a user who trusts it adds an exception here) and of every change of the exceptions.
//
// Hosts are compared in lower case; a fingerprint is the 40 lower-case hexadecimal digits of SHA-1
// over the chain (VerifierBase). Subscriptions return handles that end them when released.
//
// Thread: the SDK's main thread; notifications are posted and arrive after the causing call.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_net_certificate_async_operation.h"
#include "krel_network_address.h"
#include "krel_pem.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Net {

class CertificateVerifierService {
public:
    using Chain = krel::array_const_ref<krel::array_const_ref<std::uint8_t>>;
    using ClientCertificate = krel::shared_ptr<const krel::public_key_cryptography::pem::binary_data>;
    using FailureListener =
        krel::callback<void(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint)>;
    using ChangeListener = krel::callback<void()>;

    virtual ~CertificateVerifierService() = default;

    // The client certificate to offer to the peer, or none.
    virtual ClientCertificate getClientCertificate(const krel::network::address& peer) = 0;
    // True accepts the chain (an exception, or the platform's trust).
    virtual bool verifyChain(const krel::network::address& peer, Chain chain) = 0;
    // Completes the operation, the platform check off this thread.
    virtual void verifyChainAsync(krel::network::certificate_async_operation operation) = 0;

    virtual void addCertificateException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) = 0;
    virtual void addCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) = 0;
    virtual void removeCertificateException(krel::array_const_ref<char> host,
                                            krel::array_const_ref<char> fingerprint) = 0;
    virtual void removeCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) = 0;
    virtual void removeAllCertificateExceptionsForHost(krel::array_const_ref<char> host) = 0;
    virtual bool hasCertificateException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) = 0;
    virtual bool hasCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) = 0;
    // Hosts in byte order, each with its fingerprints in byte order.
    virtual krel::array_map<krel::string, krel::array<krel::string>> getCertificateExceptions() = 0;

    [[nodiscard]] virtual krel::handle2 subscribeToVerificationFailures(FailureListener listener) = 0;
    [[nodiscard]] virtual krel::handle2 subscribeToExceptionChanges(ChangeListener listener) = 0;

    // Root certificates (PEM) trusted beside the platform's, as the "trustedRootCerts" setting gives
    // them, so that a server of a private CA connects while verification stays on; none trusts only
    // the platform's.
    virtual void setAdditionalTrustedRoots(const krel::optional<krel::string>& pem) { (void)pem; }

protected:
    CertificateVerifierService() = default;
    CertificateVerifierService(const CertificateVerifierService&) = default;
    CertificateVerifierService& operator=(const CertificateVerifierService&) = default;
};

} // namespace Rurezizer::Net
