#include "Rtp_NetworkZrtp.h"

#include "krel_bignum.h"
#include "krel_dh.h"
#include "krel_ecc_domain.h"
#include "krel_ecdh.h"
#include "krel_crypto_bytes.h"
#include "krel_random_fortuna.h"

#include <cstring>

namespace Rtp::Private {

namespace {

using Bytes = NetworkZrtp::Bytes;
using Secret = NetworkZrtp::Secret;
using HashType = NetworkZrtp::HashType;
using Ref = krel::array_const_ref<unsigned char>;

void wipe(void* p, std::size_t n) noexcept {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--)
        *v++ = 0;
}

void putBe32(unsigned char* out, std::uint32_t v) noexcept {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

void updateBe32(NetworkZrtp::Hash& h, std::uint32_t v) {
    unsigned char b[4];
    putBe32(b, v);
    h.update(b, 4);
}

void updateLe32(NetworkZrtp::Hash& h, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    h.update(b, 4);
}

Ref ref(const std::array<unsigned char, 32>& a) noexcept {
    return Ref(a.data(), 32);
}

Ref ref(std::string_view s) noexcept {
    return Ref(reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size()));
}

krel::array<unsigned char> toArray(Ref bytes) {
    krel::array<unsigned char> out;
    out.append(bytes);
    return out;
}

NetworkZrtp::Mac8 cutMac(NetworkZrtp::Hash& mac) {
    Secret full = mac.finalSecret();
    NetworkZrtp::Mac8 out{};
    std::memcpy(out.data(), full.data(), 8);
    return out;
}

krel::public_key_cryptography::ecc::named_curve curveOf(NetworkZrtp::KeyAgreementType ka) noexcept {
    using krel::public_key_cryptography::ecc::named_curve;
    switch (ka) {
    case NetworkZrtp::KeyAgreementType::Ec25: return named_curve::secp256r1;
    case NetworkZrtp::KeyAgreementType::Ec38: return named_curve::secp384r1;
    default: return named_curve::secp521r1;
    }
}

} // namespace

NetworkZrtp::DerivedKeys::~DerivedKeys() {
    wipe(sasHash.data(), sasHash.size());
    sasValue = 0;
}

Secret NetworkZrtp::kdf(HashType hash, Ref ki, std::string_view label, Ref context, std::int32_t bits) {
    auto mac = createHmac(hash, ki);
    if (!mac || bits <= 0 || bits % 8 != 0 || bits / 8 > mac->size())
        return {};
    updateBe32(*mac, 1);
    mac->update(ref(label));
    const unsigned char zero = 0;
    mac->update(&zero, 1);
    mac->update(context);
    updateBe32(*mac, static_cast<std::uint32_t>(bits));
    // resize does not keep the contents: the cut copies the leading bytes.
    const Secret full = mac->finalSecret();
    return Secret(full.view().sub(0, bits / 8));
}

Bytes NetworkZrtp::totalHash(HashType hash, Ref responderHello, Ref commit, Ref dhPart1, Ref dhPart2) {
    auto h = createHash(hash);
    if (!h)
        return {};
    h->update(responderHello);
    h->update(commit);
    h->update(dhPart1);
    h->update(dhPart2);
    Bytes out(static_cast<std::size_t>(h->size()));
    h->final(out.data());
    return out;
}

Bytes NetworkZrtp::kdfContext(const Zid& zidi, const Zid& zidr, Ref totalHash) {
    Bytes out(zidi.begin(), zidi.end());
    out.insert(out.end(), zidr.begin(), zidr.end());
    out.insert(out.end(), totalHash.begin(), totalHash.end());
    return out;
}

Secret NetworkZrtp::s0DhMode(HashType hash, Ref dhResult, const Zid& zidi, const Zid& zidr, Ref totalHash,
                             const std::array<unsigned char, 32>* s1, const std::array<unsigned char, 32>* s2,
                             const std::array<unsigned char, 32>* s3) {
    auto h = createHash(hash);
    if (!h)
        return {};
    updateBe32(*h, 1);
    h->update(dhResult);
    h->update(ref(std::string_view("ZRTP-HMAC-KDF")));
    h->update(zidi.data(), zidi.size());
    h->update(zidr.data(), zidr.size());
    h->update(totalHash);
    for (const auto* s : {s1, s2, s3}) {
        updateBe32(*h, s ? 32 : 0);
        if (s)
            h->update(ref(*s));
    }
    return h->finalSecret();
}

std::int32_t NetworkZrtp::srtpProfile(CipherType cipher, AuthTagType tag) noexcept {
    const auto c = static_cast<std::int32_t>(cipher);
    if (c < 1 || c > 3)
        return 0;
    if (tag == AuthTagType::Hs80)
        return 2 * c - 1;
    if (tag == AuthTagType::Hs32)
        return 2 * c;
    return 0;
}

NetworkZrtp::DerivedKeys NetworkZrtp::deriveKeys(HashType hash, CipherType cipher, AuthTagType tag, KeyAgreementType ka,
                                                 Ref s0, Ref context, bool weAreInitiator) {
    DerivedKeys out;
    const std::int32_t hashBits = 8 * hashBytes(hash);
    const std::int32_t keyBits = 8 * cipherKeyBytes(cipher);
    if (ka != KeyAgreementType::Mult) {
        out.zrtpSess = kdf(hash, s0, "ZRTP Session Key", context, hashBits);
        Secret sas = kdf(hash, s0, "SAS", context, 256);
        if (sas.size() == 32) {
            std::memcpy(out.sasHash.data(), sas.data(), 32);
            out.sasValue = (std::uint32_t{sas[0]} << 24) | (std::uint32_t{sas[1]} << 16) |
                           (std::uint32_t{sas[2]} << 8) | std::uint32_t{sas[3]};
        }
    }
    out.initiatorMacKey = kdf(hash, s0, "Initiator HMAC key", context, hashBits);
    out.responderMacKey = kdf(hash, s0, "Responder HMAC key", context, hashBits);
    out.initiatorZrtpKey = kdf(hash, s0, "Initiator ZRTP key", context, keyBits);
    out.responderZrtpKey = kdf(hash, s0, "Responder ZRTP key", context, keyBits);
    if (isDhMode(ka))
        out.retainedSecret = kdf(hash, s0, "retained secret", context, 256);
    Secret iKey = kdf(hash, s0, "Initiator SRTP master key", context, keyBits);
    Secret iSalt = kdf(hash, s0, "Initiator SRTP master salt", context, 112);
    Secret rKey = kdf(hash, s0, "Responder SRTP master key", context, keyBits);
    Secret rSalt = kdf(hash, s0, "Responder SRTP master salt", context, 112);
    auto& k = out.srtp;
    k.profile = srtpProfile(cipher, tag);
    k.localMasterKey = toArray(weAreInitiator ? iKey.view() : rKey.view());
    k.localMasterSalt = toArray(weAreInitiator ? iSalt.view() : rSalt.view());
    k.remoteMasterKey = toArray(weAreInitiator ? rKey.view() : iKey.view());
    k.remoteMasterSalt = toArray(weAreInitiator ? rSalt.view() : iSalt.view());
    k.srtpLifetime = std::int64_t{1} << 48;
    k.srtcpLifetime = std::int64_t{1} << 31;
    k.keyDerivationRate = 0;
    return out;
}

NetworkZrtp::SecretIds NetworkZrtp::computeSecretIds(HashType hash, const Bridge::Zrtp::CacheEntry& secrets,
                                                     std::string_view roleLabel, const Hash32& h3) {
    SecretIds ids;
    auto idOf = [&](const std::array<unsigned char, 32>& key, Ref data) {
        auto mac = createHmac(hash, ref(key));
        if (!mac)
            return Mac8{};
        mac->update(data);
        return cutMac(*mac);
    };
    ids.rs1 = idOf(secrets.rs1, ref(roleLabel));
    ids.rs2 = idOf(secrets.rs2, ref(roleLabel));
    ids.aux = idOf(secrets.aux, Ref(h3.data(), 32));
    ids.pbx = idOf(secrets.pbx, ref(roleLabel));
    return ids;
}

Secret NetworkZrtp::computePresharedKey(HashType hash, const Bridge::Zrtp::CacheEntry& secrets, bool useAux,
                                        bool usePbx, bool zfoneVariant) {
    auto h = createHash(hash);
    if (!h)
        return {};
    auto length = [&](std::uint32_t n) { zfoneVariant ? updateLe32(*h, n) : updateBe32(*h, n); };
    length(32);
    h->update(ref(secrets.rs1));
    length(useAux ? 32 : 0);
    if (useAux)
        h->update(ref(secrets.aux));
    length(usePbx ? 32 : 0);
    if (usePbx)
        h->update(ref(secrets.pbx));
    return h->finalSecret();
}

NetworkZrtp::Mac8 NetworkZrtp::presharedKeyId(HashType hash, Ref key, bool zfoneVariant) {
    const Ref prsh = ref(std::string_view("Prsh"));
    auto mac = createHmac(hash, zfoneVariant ? prsh : key);
    if (!mac)
        return {};
    mac->update(zfoneVariant ? key : prsh);
    return cutMac(*mac);
}

std::optional<Secret> NetworkZrtp::verifyPresharedKeyId(HashType hash, const Bridge::Zrtp::CacheEntry& secrets,
                                                        const Mac8& receivedId) {
    using E = Bridge::Zrtp::CacheEntry;
    const bool aux = (secrets.flags & E::AuxValid) != 0;
    const bool pbx = (secrets.flags & (E::PbxPresent | E::PbxTrusted)) == (E::PbxPresent | E::PbxTrusted);
    struct Candidate {
        bool useAux, usePbx, allowed;
    };
    const Candidate candidates[] = {{false, false, true}, {true, false, aux}, {false, true, pbx}, {true, true, aux && pbx}};
    for (const bool zfone : {false, true})
        for (const auto& c : candidates) {
            if (!c.allowed)
                continue;
            Secret key = computePresharedKey(hash, secrets, c.useAux, c.usePbx, zfone);
            const Mac8 id = presharedKeyId(hash, key.view(), zfone);
            if (!key.empty() && id == receivedId)
                return key;
        }
    return std::nullopt;
}

NetworkZrtp::KeyPair NetworkZrtp::generateKeyPair(KeyAgreementType ka, CipherType cipher) {
    namespace bn = krel::bignum;
    KeyPair pair;
    if (ka == KeyAgreementType::Dh3k || ka == KeyAgreementType::Dh2k) {
        const bn::const_word_range p = krel::public_key_cryptography::dh::modp_prime(ka == KeyAgreementType::Dh3k ? 3072 : 2048);
        const std::int32_t bytes = publicValueBytes(ka);
        for (;;) {
            pair.privateValue.resize(privateValueBytes(ka, cipher));
            krel::random::secure_bytes(pair.privateValue.mutable_view());
            bn::integer exponent(static_cast<std::int32_t>((pair.privateValue.size() + 3) / 4));
            (void)bn::from_bytes(exponent.words(), pair.privateValue.view());
            bn::integer pv;
            pv.set_small(2);
            pv.mod_pow_secret(p, exponent.words());
            pair.publicValue.assign(static_cast<std::size_t>(bytes), 0);
            (void)bn::to_fixed_bytes(krel::array_ref<unsigned char>(pair.publicValue.data(), bytes), pv.words());
            // A public value of 1 or p - 1 would pin the result: draw again (never in practice).
            bn::integer one;
            one.set_small(1);
            bn::integer pMinus1(p);
            bn::sub(pMinus1.words(), one.words());
            if (bn::compare(pv.words(), one.words()) != 0 && bn::compare(pv.words(), pMinus1.words()) != 0)
                break;
        }
        return pair;
    }
    if (ka == KeyAgreementType::Ec25 || ka == KeyAgreementType::Ec38 || ka == KeyAgreementType::Ec52) {
        namespace ecc = krel::public_key_cryptography::ecc;
        const ecc::domain* d = ecc::shared_named_domain(curveOf(ka));
        krel::protected_buffer priv;
        krel::sensitive_pod_buffer<unsigned char> pub;
        std::int32_t result = -1;
        ecc::generate_key_pair(result, priv, pub, d);
        if (result != 0 || pub.size() != 1 + publicValueBytes(ka))
            return pair;
        const std::int32_t m = privateValueBytes(ka, cipher);
        {
            auto& open = priv.unlock();
            pair.privateValue.resize(m);
            std::memset(pair.privateValue.data(), 0, static_cast<std::size_t>(m));
            const std::int32_t n = open.size();
            if (n <= m)
                std::memcpy(pair.privateValue.data() + (m - n), open.data(), static_cast<std::size_t>(n));
            priv.lock();
        }
        pair.publicValue.assign(pub.begin() + 1, pub.end());
    }
    return pair;
}

std::optional<Secret> NetworkZrtp::computeDhResult(KeyAgreementType ka, Ref privateValue, Ref peerPublicValue) {
    namespace bn = krel::bignum;
    if (peerPublicValue.size() != publicValueBytes(ka) || privateValue.empty())
        return std::nullopt;
    if (ka == KeyAgreementType::Dh3k || ka == KeyAgreementType::Dh2k) {
        const bn::const_word_range p = krel::public_key_cryptography::dh::modp_prime(ka == KeyAgreementType::Dh3k ? 3072 : 2048);
        bn::integer pv(p.size());
        if (!bn::from_bytes(pv.words(), peerPublicValue))
            return std::nullopt;
        bn::integer one;
        one.set_small(1);
        bn::integer pMinus1(p);
        bn::sub(pMinus1.words(), one.words());
        // RFC 6189 section 4.4.1.4: 1 < pv < p - 1.
        if (bn::compare(pv.words(), one.words()) <= 0 || bn::compare(pv.words(), pMinus1.words()) >= 0)
            return std::nullopt;
        bn::integer exponent(static_cast<std::int32_t>((privateValue.size() + 3) / 4));
        (void)bn::from_bytes(exponent.words(), privateValue);
        pv.mod_pow_secret(p, exponent.words());
        Secret out;
        out.resize(dhResultBytes(ka));
        (void)bn::to_fixed_bytes(out.mutable_view(), pv.words());
        return out;
    }
    if (ka == KeyAgreementType::Ec25 || ka == KeyAgreementType::Ec38 || ka == KeyAgreementType::Ec52) {
        namespace ecc = krel::public_key_cryptography::ecc;
        const ecc::domain* d = ecc::shared_named_domain(curveOf(ka));
        Bytes encoded;
        encoded.reserve(static_cast<std::size_t>(peerPublicValue.size()) + 1);
        encoded.push_back(0x04);
        encoded.insert(encoded.end(), peerPublicValue.begin(), peerPublicValue.end());
        krel::protected_buffer priv;
        priv.assign(privateValue);
        krel::protected_buffer secret;
        std::int32_t result = -1;
        ecc::compute_shared_secret(result, secret, priv,
                                   Ref(encoded.data(), static_cast<std::int32_t>(encoded.size())), d);
        if (result != 0)
            return std::nullopt;
        Secret out(secret.unlock().view());
        secret.lock();
        if (out.size() != dhResultBytes(ka))
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::array<NetworkZrtp::Hash32, 4> NetworkZrtp::makeHashChain() {
    std::array<Hash32, 4> chain{};
    krel::random::secure_bytes(chain[0].data(), chain[0].size());
    for (std::size_t i = 1; i < 4; ++i) {
        auto h = createHash(HashType::S256);
        h->update(chain[i - 1].data(), 32);
        h->final(chain[i].data());
    }
    return chain;
}

bool NetworkZrtp::UsedTotalHashes::insertIfNew(Ref totalHash, bool initiator) {
    const auto size = static_cast<std::size_t>(totalHash.size());
    const unsigned char role = initiator ? 1 : 0;
    for (const auto& h : hashes)
        if (h.size() == size + 1 && h.front() == role && std::memcmp(h.data() + 1, totalHash.data(), size) == 0)
            return false;
    Bytes entry;
    entry.reserve(size + 1);
    entry.push_back(role);
    entry.insert(entry.end(), totalHash.begin(), totalHash.end());
    hashes.push_back(std::move(entry));
    return true;
}

Rtp::Zrtp::Error::Code NetworkZrtp::calculateKeysAndUpdateCacheEntry(const ExchangeInputs& in,
                                                                     Bridge::Zrtp::CacheEntry& cache,
                                                                     MatchResults& matches, UsedTotalHashes& used,
                                                                     DerivedKeys& out) {
    using Code = Rtp::Zrtp::Error::Code;
    using E = Bridge::Zrtp::CacheEntry;
    const bool dhMode = isDhMode(in.keyAgreement);
    if (!createHash(in.hash))
        return Code::HashTypeNotSupported;
    const Bytes total = dhMode ? totalHash(in.hash, in.responderHello, in.commit, in.dhPart1, in.dhPart2)
                               : totalHash(in.hash, in.responderHello, in.commit, {}, {});
    const Ref totalRef(total.data(), static_cast<std::int32_t>(total.size()));
    if (!used.insertIfNew(totalRef, in.weAreInitiator))
        return Code::NonceReuse;
    const Zid& zidi = in.weAreInitiator ? in.ourZid : in.peerZid;
    const Zid& zidr = in.weAreInitiator ? in.peerZid : in.ourZid;
    Bytes context = kdfContext(zidi, zidr, totalRef);
    const Ref contextRef(context.data(), static_cast<std::int32_t>(context.size()));
    const std::int32_t hashBits = 8 * hashBytes(in.hash);
    Secret s0;
    if (in.keyAgreement == KeyAgreementType::Mult) {
        s0 = kdf(in.hash, in.zrtpSess, "ZRTP MSK", contextRef, hashBits);
    } else if (in.keyAgreement == KeyAgreementType::Prsh) {
        s0 = kdf(in.hash, in.presharedKey, "ZRTP PSK", contextRef, hashBits);
    } else if (dhMode) {
        static const E noSecrets;
        const E& w = in.workingSecrets ? *in.workingSecrets : noSecrets;
        const SecretIds ours = computeSecretIds(in.hash, w, in.weAreInitiator ? "Responder" : "Initiator", in.peerH3);
        const std::array<unsigned char, 32>* s1 = nullptr;
        // RFC 6189 section 4.3: the initiator prefers its rs1, the responder tries the peer's rs1ID first.
        if (in.weAreInitiator) {
            if (ours.rs1 == in.peerIds.rs1 || ours.rs1 == in.peerIds.rs2)
                s1 = &w.rs1;
            else if (ours.rs2 == in.peerIds.rs1 || ours.rs2 == in.peerIds.rs2)
                s1 = &w.rs2;
        } else {
            if (in.peerIds.rs1 == ours.rs1)
                s1 = &w.rs1;
            else if (in.peerIds.rs1 == ours.rs2)
                s1 = &w.rs2;
            else if (in.peerIds.rs2 == ours.rs1)
                s1 = &w.rs1;
            else if (in.peerIds.rs2 == ours.rs2)
                s1 = &w.rs2;
        }
        const std::array<unsigned char, 32>* s2 = ours.aux == in.peerIds.aux ? &w.aux : nullptr;
        const std::array<unsigned char, 32>* s3 = ours.pbx == in.peerIds.pbx ? &w.pbx : nullptr;
        if (cache.flags & E::Rs1Valid)
            matches.rs1 = s1 == &w.rs1 ? 0 : 1;
        if ((cache.flags & E::Rs2Valid) && matches.rs1 == 1)
            matches.rs2 = s1 == &w.rs2 ? 0 : 1;
        if (cache.flags & E::AuxValid)
            matches.aux = s2 ? 0 : 1;
        if (cache.flags & E::PbxPresent)
            matches.pbx = s3 ? 0 : 1;
        if ((cache.flags & E::Rs1Valid) && s1 == nullptr)
            matches.cacheMismatch = true;
        if (matches.pbx != 0)
            cache.flags &= ~E::PbxTrusted;
        auto dh = computeDhResult(in.keyAgreement, in.ourPrivateValue, in.peerPublicValue);
        if (!dh) {
            krel::hidden::bytes::wipe(context.data(), context.size());
            return Code::BadPviOrPvr;
        }
        s0 = s0DhMode(in.hash, dh->view(), zidi, zidr, totalRef, s1, s2, s3);
    } else {
        return Code::PublicKeyExchangeNotSupported;
    }
    out = deriveKeys(in.hash, in.cipher, in.authTag, in.keyAgreement, s0.view(), contextRef, in.weAreInitiator);
    if (dhMode && out.retainedSecret.size() == 32) {
        if (cache.flags & E::Rs1Valid) {
            cache.rs2 = cache.rs1;
            cache.flags |= E::Rs2Valid;
        }
        std::memcpy(cache.rs1.data(), out.retainedSecret.data(), 32);
        cache.flags |= E::Rs1Valid;
    }
    krel::hidden::bytes::wipe(context.data(), context.size());
    return Code::None;
}

std::string NetworkZrtp::renderSasBase32(std::uint32_t sasValue) {
    static constexpr char alphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";
    std::string out;
    for (int shift = 27; shift >= 12; shift -= 5)
        out.push_back(alphabet[(sasValue >> shift) & 31]);
    return out;
}

} // namespace Rtp::Private
