/*
 * Judges a server's certificate chain against a trust store and a set of anchors drawn from it.
 * The constructor settles on a store and records the fingerprints of its trusted entries; nothing
 * here changes either afterwards, which lets several checks use one verifier. A check enters at
 * verifyWithPlatform, which has judge validate the chain for the peer host, reduces the verdict to
 * yes or no and logs the cause of a refusal.
 */
#include "shared/Security/Certificates/Posix/Verifier_Posix.h"

#include "krel_asn1_der.h"
#include "krel_file_contents.h"
#include "krel_incident.h"
#include "krel_scoped_lock.h"
#include "krel_time.h"

#include <mutex>
#include <optional>

namespace Security::Certificates::posix {

namespace pkc = krel::public_key_cryptography;
namespace x509 = krel::public_key_cryptography::x509;

// The load is tried once per process whatever its outcome: after a failed read the store stays
// null, and later calls return null without trying again. Everyone who gets the store shares one
// instance, and with it one lock.
krel::shared_ptr<pkc::guarded_certificate_store> Verifier_Posix::systemTrustStore() {
    static krel::shared_ptr<pkc::guarded_certificate_store> store;
    static std::once_flag once;
    std::call_once(once, [] {
        krel::string text;
        if (!krel::file_contents::load(krel::string_ref("/etc/ssl/certs/ca-certificates.crt"), text)) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION))
                s.message("Security::Certificates::Verifier_Posix::systemTrustStore\nCannot read the CA bundle");
            return;
        }
        store = pkc::make_trusted_certificate_store(text.view());
    });
    return store;
}

Verifier_Posix::Verifier_Posix(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                               krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys,
                               krel::shared_ptr<pkc::guarded_certificate_store> trust)
    : VerifierBase(std::move(paths), std::move(keys)), _trust(trust ? std::move(trust) : systemTrustStore()) {
    // The anchor set stays empty here, and judge answers unknown_issuer for want of a store.
    if (!_trust)
        return;
    krel::scoped_lock hold(_trust->lock);
    // Both kinds of trusted entry end up in the same anchor set; a kind the store has no list for
    // is skipped.
    for (const std::int32_t kind :
         {pkc::certificate_store::trusted_certificates, pkc::certificate_store::trusted_tls_server_certificates})
        if (const pkc::certificate_store::certificate_list* list = _trust->store.find_list(kind))
            for (const pkc::certificate_store::fingerprint_type& f : list->fingerprints())
                _anchors.add_digest(f);
}

Verifier_Posix::~Verifier_Posix() {
    stopPlatformChecks();
}

x509::peer_chain_verdict Verifier_Posix::judge(krel::array_const_ref<char> peerHost, Chain chain) const {
    x509::peer_chain_verdict refused;
    refused.failure = x509::certificate_failure::malformed;
    if (chain.empty() || peerHost.empty())
        return refused;
    // From here on the input is usable, so a missing store is reported as an unknown issuer and
    // not as malformed input.
    refused.failure = x509::certificate_failure::unknown_issuer;
    if (!_trust)
        return refused;
    // The identity is the text alone: an IP literal becomes a numeric identity, so that only
    // iPAddress names can match it; a name keeps no address, since a resolved address proves
    // nothing about the name.
    krel::network::address identity;
    // A literal fills one of the two address fields and leaves the host text empty. For a name
    // both parses fail, and the fields are zeroed so that nothing a failed parse wrote can stand
    // beside the name.
    if (!krel::network::address::parse_ipv4(identity.ipv4, peerHost, true) &&
        !krel::network::address::parse_ipv6(identity.ipv6, peerHost)) {
        identity.ipv4 = 0;
        identity.ipv6 = {};
        identity.host = krel::string(peerHost);
    }
    krel::array<krel::der::cursor> cursors;
    for (const krel::array_const_ref<unsigned char>& c : chain)
        cursors.push_back(krel::der::cursor(c.data(), c.size()));
    const x509::trust_anchor_set* anchors[] = {&_anchors};
    auto& lock = const_cast<krel::critical_section&>(_trust->lock);
    // Held until the verdict is made, because the validation reads the store itself; checks that
    // share a store therefore validate one after another.
    krel::scoped_lock hold(lock);
    return x509::check_peer_chain(std::optional<krel::network::address>(identity), cursors.view(), &_trust->store,
                                  krel::array_const_ref<const x509::trust_anchor_set*>(anchors, 1),
                                  krel::time::utc_now_calendar(), x509::validation_policy{});
}

bool Verifier_Posix::verifyWithPlatform(const krel::network::address& peer, krel::array_const_ref<char> peerHost,
                                        Chain chain, krel::array_const_ref<char>) {
    // Answered before judge is called, which keeps this refusal out of the log; judge repeats the
    // test because it can be called directly.
    if (chain.empty())
        return false;
    const x509::peer_chain_verdict verdict = judge(peerHost, chain);
    if (verdict.trusted())
        return true;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Security::Certificates::CertificateVerifier::platformVerify\nFailed to verify certificate chain "
                  "policy.");
        s.add_field("Remote Address", peer);
        s.add_field("Remote Host Name", peerHost);
        // The empty host is named first, since judge reports it only as malformed. After that the
        // verdict's own reason wins over the general text for its failure code.
        s.add_field("Reason", krel::string_ref(peerHost.empty() ? "The remote host name is empty"
                                               : verdict.reason ? verdict.reason
                                                                : x509::failure_text(verdict.failure)));
    }
    return false;
}

} // namespace Security::Certificates::posix
