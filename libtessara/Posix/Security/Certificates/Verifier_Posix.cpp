/*
 * Decides whether a TLS server's certificate chain leads to a trusted root and names the expected
 * host. PEM text becomes an anchor set that is only read once made. A check tries the main set
 * first and the user's additional set only after a refusal, with the same host and time rules for
 * both. The system set is shared by the whole process, while the additional set belongs to one
 * verifier and is replaced as a whole, so a running check keeps the set it started with.
 */
#include "Posix/Security/Certificates/Verifier_Posix.h"

#include "krel_file_contents.h"
#include "krel_incident.h"
#include "krel_pem.h"
#include "krel_time.h"

#include <mutex>

namespace Security::Certificates {

namespace pkc = krel::public_key_cryptography;
using krel::array_const_ref;

namespace {

// The identity the leaf must name: an IP literal as a numeric address only, so that only iPAddress
// names can match it; anything else as a host name.
krel::network::address identityOf(array_const_ref<char> host) {
    krel::network::address identity;
    if (krel::network::address::parse_ipv4(identity.ipv4, host, true))
        return identity;
    // An IPv6 literal may come in brackets: "[::1]" is parsed as "::1". The size test comes first
    // so that an empty host is never indexed.
    array_const_ref<char> inner = host;
    if (inner.size() >= 2 && inner[0] == '[' && inner[inner.size() - 1] == ']')
        inner = array_const_ref<char>(inner.data() + 1, inner.size() - 2);
    if (krel::network::address::parse_ipv6(identity.ipv6, inner))
        return identity;
    // Clears whatever the failed parse may have left, so no stray address stands beside the name.
    // The name is taken from host, not inner, so bracketed text that is no IPv6 address keeps its
    // brackets.
    identity.ipv6 = {};
    identity.host = krel::string(host);
    return identity;
}

} // namespace

krel::shared_ptr<const Verifier_Posix::Anchors> Verifier_Posix::anchorsFromPem(array_const_ref<char> pem) {
    auto made = krel::make_shared<Anchors>();
    pkc::pem::binary_data blocks;
    pkc::pem::decode(blocks, pem);
    pkc::certificate_store::certificate_list& trusted =
        made->store.get_or_add_list(pkc::certificate_store::kind_name(pkc::certificate_store::trusted_certificates));
    // The result of add_der is dropped on purpose: one certificate that does not parse must not
    // cost the rest of the bundle.
    for (const pkc::pem::binary_data::entry& block : blocks.entries) {
        if (!krel::equals_nocase(block.label.view(), "CERTIFICATE") &&
            !krel::equals_nocase(block.label.view(), "TRUSTED CERTIFICATE"))
            continue;
        (void)trusted.add_der(
            krel::der::cursor(reinterpret_cast<const unsigned char*>(block.data.data()), block.data.size()));
    }
    // Runs after the loop, so the digests come from the finished list and a skipped block never
    // becomes an anchor.
    for (const pkc::certificate_store::fingerprint_type& f : trusted.fingerprints())
        made->anchors.add_digest(f);
    return krel::shared_ptr<const Anchors>(made);
}

krel::shared_ptr<const Verifier_Posix::Anchors> Verifier_Posix::systemAnchors() {
    static krel::shared_ptr<const Anchors> anchors;
    static std::once_flag once;
    // Checks that arrive during the first load wait here for its result. A failed load is not
    // tried again, since the lambda has returned normally and the flag is spent.
    std::call_once(once, [] {
        krel::string text;
        if (!krel::file_contents::load(krel::string_ref(systemBundlePath), text)) {
            if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                s.message("Security::Certificates::Verifier_Posix Cannot read the system CA bundle; no server is trusted.");
                s.add_field("Path", krel::string_ref(systemBundlePath));
            }
        }
        // Reached after a failed load too, so the pointer is set either way and judge gets a set
        // to check against instead of null.
        anchors = anchorsFromPem(text.view());
    });
    return anchors;
}

Verifier_Posix::Verifier_Posix(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                               krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys)
    : VerifierBase(std::move(paths), std::move(keys)), _systemAnchors(true) {}

Verifier_Posix::Verifier_Posix(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                               krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys,
                               krel::shared_ptr<const Anchors> anchors, Clock now)
    : VerifierBase(std::move(paths), std::move(keys)), _systemAnchors(false), _anchors(std::move(anchors)),
      _now(std::move(now)) {}

Verifier_Posix::~Verifier_Posix() {
    // Must happen here and not in the base destructor: by then the anchors, clock and lock that
    // judge uses would be destroyed, and the verifyWithPlatform override gone.
    finishChecks();
}

void Verifier_Posix::setAdditionalTrustedRoots(array_const_ref<char> pem) {
    // Parsed before the lock is taken, so running checks are not held up. Empty text, or text
    // without a usable certificate, leaves this null, which removes the earlier roots and makes
    // judge skip its second pass.
    krel::shared_ptr<const Anchors> made;
    if (!pem.empty()) {
        made = anchorsFromPem(pem);
        if (made->store.find_list(pkc::certificate_store::trusted_certificates) == nullptr ||
            made->store.find_list(pkc::certificate_store::trusted_certificates)->fingerprints().empty())
            made = {};
    }
    std::lock_guard guard(_additionalLock);
    _additional = std::move(made);
}

pkc::x509::peer_chain_verdict Verifier_Posix::judge(array_const_ref<char> peerHost, Chain chain) const {
    using pkc::x509::certificate_failure;
    if (chain.empty())
        return {certificate_failure::malformed, nullptr};
    // Without a name there is nothing the leaf could be checked against: accepting would trust any
    // certificate a trusted CA ever issued.
    const krel::shared_ptr<const Anchors> anchors = _systemAnchors ? systemAnchors() : _anchors;
    // A verifier given null anchors stops here, before the additional roots are consulted.
    if (peerHost.empty() || !anchors)
        return {certificate_failure::name_mismatch, pkc::x509::validation_reason::host_mismatch};
    const pkc::x509::peer_chain_verdict verdict = judgeWith(*anchors, peerHost, chain);
    if (verdict.trusted())
        return verdict;
    krel::shared_ptr<const Anchors> additional;
    {
        // The lock covers only the copy of the pointer. That copy keeps the set alive through the
        // check below, even if setAdditionalTrustedRoots replaces it meanwhile.
        std::lock_guard guard(_additionalLock);
        additional = _additional;
    }
    if (!additional)
        return verdict;
    // A refusal by both is told as the platform's: its cause is what the user would look into first.
    const pkc::x509::peer_chain_verdict second = judgeWith(*additional, peerHost, chain);
    return second.trusted() ? second : verdict;
}

pkc::x509::peer_chain_verdict Verifier_Posix::judgeWith(const Anchors& trusted, array_const_ref<char> peerHost,
                                                        Chain chain) const {
    krel::array<krel::der::cursor> ders;
    for (const array_const_ref<std::uint8_t>& c : chain)
        ders.push_back(krel::der::cursor(c.data(), c.size()));
    // The roots go in twice: the store holds the certificates themselves, the digest set tells
    // which of them count as anchors.
    const pkc::x509::trust_anchor_set* anchorList[] = {&trusted.anchors};
    const std::optional<krel::network::address> identity(identityOf(peerHost));
    return pkc::x509::check_peer_chain(identity, ders.view(), &trusted.store,
                                       array_const_ref<const pkc::x509::trust_anchor_set*>(anchorList, 1),
                                       _now ? _now() : krel::time::utc_now_calendar(),
                                       pkc::x509::validation_policy{true, false});
}

bool Verifier_Posix::verifyWithPlatform(const krel::network::address& peer, array_const_ref<char> peerHost,
                                        Chain chain, array_const_ref<char>) {
    if (chain.empty())
        return false;
    const pkc::x509::peer_chain_verdict verdict = judge(peerHost, chain);
    if (verdict.trusted())
        return true;
    // The chain is encoded as PEM inside this block, so that work is done only when the debug
    // entry is really written.
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Security::Certificates::CertificateVerifier::platformVerify\nFailed to verify certificate chain.");
        s.add_field("Remote Address", peer);
        s.add_field("Remote Host Name", peerHost);
        s.add_field("Reason", krel::string_ref(pkc::x509::failure_text(verdict.failure)));
        // A verdict may carry a failure without a reason text, as judge's own one for an empty
        // chain does.
        if (verdict.reason != nullptr)
            s.add_field("Detail", krel::string_ref(verdict.reason));
        krel::string pem;
        pkc::pem::encode_certificates(pem, chain, "\n");
        s.add_field("Input Certificate Chain", pem.view());
    }
    return false;
}

} // namespace Security::Certificates
