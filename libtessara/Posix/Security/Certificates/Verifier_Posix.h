// The platform check of TLS server chains on Linux: our own chain verifier (RFC 5280 path building
// and validation, RFC 6125 host matching) over the system CA bundle, or over anchors the caller gives
// (tests inject their own CA). A chain is accepted only when a path leads from the leaf to an anchor,
// every certificate of it is valid now, the leaf may authenticate a server (strict policy; SHA-1
// signatures refused) and it names the peer host. The peer host must not be empty; an IP literal
// must appear among the leaf's iPAddress names (DNS names and common names are not consulted for it),
// a host name among its DNS names.
//
// A refusal writes one Debug entry "Security::Certificates::CertificateVerifier::platformVerify"
// with the peer, the host, the cause and the chain as PEM.
//
// Roots the user's settings add are trusted beside those anchors: a chain passes when it leads to
// either set.
//
// Thread: verifyWithPlatform runs on pool threads, several at once; given anchors are filled before the
// verifier exists and only read afterwards, the system bundle is read once by whichever check comes
// first; the added roots are replaced whole under a lock.
#pragma once

#include "krel_callback.h"
#include "krel_certificate_store.h"
#include "krel_shared_ptr.h"
#include "krel_time_common.h"
#include "krel_x509_verification.h"
#include "shared/Security/Certificates/VerifierBase.h"

#include <mutex>

namespace Security::Certificates {

class Verifier_Posix final : public VerifierBase {
public:
    // A filled store and the anchor set of its trusted lists; read only once made.
    struct Anchors {
        krel::public_key_cryptography::certificate_store store;
        krel::public_key_cryptography::x509::trust_anchor_set anchors;
    };
    using Clock = krel::callback<krel::time::parts()>;

    static constexpr char systemBundlePath[] = "/etc/ssl/certs/ca-certificates.crt";

    // The CERTIFICATE blocks of a PEM text as anchors (other blocks, and certificates that do not
    // parse, are skipped).
    static krel::shared_ptr<const Anchors> anchorsFromPem(krel::array_const_ref<char> pem);
    // The system bundle, read once per process; an unreadable bundle gives anchors that trust nothing
    // (and an Error log entry).
    static krel::shared_ptr<const Anchors> systemAnchors();

    // Over the system bundle, read at the first judgement rather than here: a start whose accounts
    // never meet a TLS server never parses its hundred-odd certificates.
    Verifier_Posix(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                   krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys);
    // Over the given anchors; none trusts no server.
    Verifier_Posix(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                   krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys, krel::shared_ptr<const Anchors> anchors,
                   Clock now = Clock());
    ~Verifier_Posix() override;

    // The whole judgement, with its cause (none when trusted).
    krel::public_key_cryptography::x509::peer_chain_verdict judge(krel::array_const_ref<char> peerHost,
                                                                  Chain chain) const;

    void setAdditionalTrustedRoots(krel::array_const_ref<char> pem) override;

protected:
    bool verifyWithPlatform(const krel::network::address& peer, krel::array_const_ref<char> peerHost, Chain chain,
                            krel::array_const_ref<char> fingerprint) override;

private:
    krel::public_key_cryptography::x509::peer_chain_verdict judgeWith(const Anchors& anchors,
                                                                      krel::array_const_ref<char> peerHost,
                                                                      Chain chain) const;

    const bool _systemAnchors;
    const krel::shared_ptr<const Anchors> _anchors; // the given ones
    const Clock _now;
    mutable std::mutex _additionalLock;
    krel::shared_ptr<const Anchors> _additional; // none while the settings add no root
};

} // namespace Security::Certificates
