// The platform check on Linux: the chain is judged by the core library's path validation (RFC 5280,
// names after RFC 6125) against a trust store, by default the system CA bundle
// (/etc/ssl/certs/ca-certificates.crt, read once per process), for the name that was dialled. The
// certificates after the first only help to build the path; no revocation is checked.
//
// Refusals: an empty chain; an empty peer host (there is no name to hold the certificate to); a chain
// nobody in the store vouches for; a wrong name, expiry, usage or signature. A host that is an IP
// literal is matched against the certificate's iPAddress names only, never against DNS names or the
// common name. Every refusal but the empty chain writes one Debug entry with the cause.
//
// Thread: verifyWithPlatform runs on any thread and touches only the immutable trust data (the store
// is read under its own lock); one verifier may serve several checks at once.
#pragma once

#include "krel_certificate_store.h"
#include "krel_shared_ptr.h"
#include "krel_x509_verification.h"
#include "shared/Security/Certificates/VerifierBase.h"

namespace Security::Certificates::posix {

class Verifier_Posix final : public VerifierBase {
public:
    // `trust` null: the system CA bundle (nothing is trusted when it cannot be read).
    Verifier_Posix(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                   krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys,
                   krel::shared_ptr<krel::public_key_cryptography::guarded_certificate_store> trust = {});
    ~Verifier_Posix() override;

    // The system CA bundle as a trust store; null when it cannot be read.
    static krel::shared_ptr<krel::public_key_cryptography::guarded_certificate_store> systemTrustStore();

    // The verdict with its cause (the core of verifyWithPlatform, without the log entry).
    krel::public_key_cryptography::x509::peer_chain_verdict judge(krel::array_const_ref<char> peerHost,
                                                                 Chain chain) const;

    // VerifierBase
    bool verifyWithPlatform(const krel::network::address& peer, krel::array_const_ref<char> peerHost, Chain chain,
                            krel::array_const_ref<char> fingerprint) override;

private:
    krel::shared_ptr<krel::public_key_cryptography::guarded_certificate_store> _trust;
    krel::public_key_cryptography::x509::trust_anchor_set _anchors;
};

} // namespace Security::Certificates::posix
