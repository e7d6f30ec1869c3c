// The SDK's one authority on TLS server certificates: whether a chain a server presented is accepted,
// which client certificate to offer to a server that asks, and the user's certificate exceptions (per
// host, fingerprints of chains accepted although the platform check refuses them). Rejected chains
// and changes of the exceptions reach the listeners as notifications on the main loop, after the
// causing call has returned; subscriptions end when their handle is released.
//
// Hosts are compared in ASCII lower case; a fingerprint is the 40 lower-case hexadecimal digits of
// SHA-1 over every certificate of the chain, each followed by ":".
//
// Thread: the SDK's main thread; asynchronous checks run their platform part on the background pool.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_net_certificate_async_operation.h"
#include "krel_network_address.h"
#include "krel_string.h"
#include "shared/Security/Certificates/VerifierBase.h"

namespace Rurezizer::Net {

class CertificateVerifierService {
public:
    using Chain = Security::Certificates::Chain;
    using ClientCertificate = Security::Certificates::ClientCertificate;

    virtual ~CertificateVerifierService() = default;

    // The client certificate to offer to the peer, or none.
    virtual ClientCertificate getClientCertificate(const krel::network::address& peer) = 0;
    // True accepts the chain; the platform check runs on this thread.
    virtual bool verifyChain(const krel::network::address& peer, Chain chain) = 0;
    // The platform check runs on the pool; the operation is completed there (or at once for an
    // exception), with the client certificate chosen for a server that asked for one.
    virtual void verifyChainAsync(krel::network::certificate_async_operation operation) = 0;
    // Each change is saved to the exceptions file and announced to the change listeners.
    virtual void addCertificateException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) = 0;
    virtual void addCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) = 0;
    virtual void removeCertificateException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) = 0;
    virtual void removeCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) = 0;
    virtual void removeAllCertificateExceptionsForHost(krel::array_const_ref<char> host) = 0;
    virtual bool hasCertificateException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) = 0;
    virtual bool hasCertificateExceptionForChain(krel::array_const_ref<char> host, Chain chain) = 0;
    // A copy: hosts ascending, each with its fingerprints ascending.
    virtual Security::Certificates::ExceptionMap getCertificateExceptions() = 0;
    // Told of every rejected chain with the host as the peer address gives it.
    [[nodiscard]] virtual krel::handle2 subscribeToVerificationFailures(
        krel::callback<void(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint)> listener) = 0;
    [[nodiscard]] virtual krel::handle2 subscribeToExceptionChanges(krel::callback<void()> listener) = 0;

protected:
    CertificateVerifierService() = default;
    CertificateVerifierService(const CertificateVerifierService&) = default;
    CertificateVerifierService& operator=(const CertificateVerifierService&) = default;
};

} // namespace Rurezizer::Net
