#include "Rtp_NetworkZrtp.h"

#include "krel_bignum.h"
#include "krel_dh.h"
#include "krel_random_fortuna.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using Z = Rtp::Private::NetworkZrtp;
using Ref = krel::array_const_ref<unsigned char>;

// The independent computation: RFC 6189 sections 4.4.1.4, 4.5 and 5.1.6 written in Python with hashlib
// and hmac, the MODP primes rebuilt from their RFC 3526 formula, the curves from the cryptography package.
constexpr const char* referenceProgram = R"PY(
import sys, hashlib, hmac
a = dict(l.split('=', 1) for l in open(sys.argv[1]).read().split())
x = lambda k: bytes.fromhex(a.get(k, ''))
H = {'1': hashlib.sha256, '2': hashlib.sha384}[a['hash']]
be = lambda n: n.to_bytes(4, 'big')
def kdf(ki, label, ctx, bits):
    return hmac.new(ki, be(1) + label + b'\0' + ctx + be(bits), H).digest()[:bits // 8]
def pi_fixed(bits):
    g = bits + 64; one = 1 << g
    def atan_inv(v):
        t = one // v; s = t; n = 1; sign = -1
        while t:
            t //= v * v; n += 2; s += sign * (t // n); sign = -sign
        return s
    return (16 * atan_inv(5) - 4 * atan_inv(239)) >> 64
def modp(bits, c):
    return 2**bits - 2**(bits - 64) - 1 + 2**64 * (pi_fixed(bits - 130) + c)
ka = a['ka']
out = {}
if ka in ('1', '2'):
    bits, c = (3072, 1690314) if ka == '1' else (2048, 124476)
    p = modp(bits, c)
    assert hex(p).upper().startswith('0XFFFFFFFFFFFFFFFFC90FDAA2')
    n = bits // 8
    out['ourpub'] = pow(2, int(a['priv'], 16), p).to_bytes(n, 'big')
    dh = pow(int(a['peerpub'], 16), int(a['priv'], 16), p).to_bytes(n, 'big')
else:
    from cryptography.hazmat.primitives.asymmetric import ec
    curve = {'3': ec.SECP256R1(), '4': ec.SECP384R1(), '5': ec.SECP521R1()}[ka]
    priv = ec.derive_private_key(int(a['priv'], 16), curve)
    nums = priv.public_key().public_numbers()
    m = (curve.key_size + 7) // 8
    out['ourpub'] = nums.x.to_bytes(m, 'big') + nums.y.to_bytes(m, 'big')
    pub = x('peerpub')
    peer = ec.EllipticCurvePublicNumbers(int.from_bytes(pub[:m], 'big'), int.from_bytes(pub[m:], 'big'), curve).public_key()
    dh = priv.exchange(ec.ECDH(), peer)
out['dh'] = dh
th = H(x('hello') + x('commit') + x('dh1') + x('dh2')).digest()
zidi, zidr = x('zidi'), x('zidr')
ctx = zidi + zidr + th
ss = b''
for k in ('s1', 's2', 's3'):
    ss += be(len(x(k))) + x(k)
s0 = H(be(1) + dh + b'ZRTP-HMAC-KDF' + zidi + zidr + th + ss).digest()
hl = H().digest_size * 8
kl = int(a['keybits'])
out['total'] = th
out['s0'] = s0
out['sess'] = kdf(s0, b'ZRTP Session Key', ctx, hl)
sas = kdf(s0, b'SAS', ctx, 256)
out['sas'] = sas
v = int.from_bytes(sas[:4], 'big')
out['b32'] = ''.join('ybndrfg8ejkmcpqxot1uwisza345h769'[(v >> s) & 31] for s in (27, 22, 17, 12)).encode()
for name, label, L in (('imac', b'Initiator HMAC key', hl), ('rmac', b'Responder HMAC key', hl),
                       ('izrtp', b'Initiator ZRTP key', kl), ('rzrtp', b'Responder ZRTP key', kl),
                       ('rs', b'retained secret', 256), ('ikey', b'Initiator SRTP master key', kl),
                       ('isalt', b'Initiator SRTP master salt', 112), ('rkey', b'Responder SRTP master key', kl),
                       ('rsalt', b'Responder SRTP master salt', 112)):
    out[name] = kdf(s0, label, ctx, L)
rs1, rs2, aux, pbx, h3 = x('rs1'), x('rs2'), x('aux'), x('pbx'), x('h3')
mac8 = lambda k, d: hmac.new(k, d, H).digest()[:8]
out['ids'] = mac8(rs1, b'Responder') + mac8(rs2, b'Responder') + mac8(aux, h3) + mac8(pbx, b'Responder')
for zf in (0, 1):
    ln = (lambda n: n.to_bytes(4, 'little')) if zf else be
    key = H(ln(32) + rs1 + ln(32) + aux + ln(0)).digest()
    out['psk%d' % zf] = key
    out['pskid%d' % zf] = mac8(b'Prsh', key) if zf else mac8(key, b'Prsh')
out['msgmac'] = hmac.new(x('h2'), x('hello')[:-8], hashlib.sha256).digest()[:8]
for k, v in out.items():
    print(k + '=' + v.hex())
)PY";

std::string hex(Ref b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}
std::string hex(const Z::Bytes& b) {
    return hex(Ref(b.data(), static_cast<std::int32_t>(b.size())));
}
template <std::size_t N> std::string hex(const std::array<unsigned char, N>& a) {
    return hex(Ref(a.data(), static_cast<std::int32_t>(N)));
}
std::string hex(const krel::array<unsigned char>& a) {
    return hex(Ref(a.data(), a.size()));
}

Z::Bytes randomBytes(std::size_t n) {
    Z::Bytes b(n);
    krel::random::secure_bytes(b.data(), n);
    return b;
}
template <std::size_t N> std::array<unsigned char, N> randomArray() {
    std::array<unsigned char, N> a;
    krel::random::secure_bytes(a.data(), N);
    return a;
}

std::map<std::string, std::string> runReference(const std::string& input) {
    char dir[] = "/tmp/zrtp_keys_XXXXXX";
    std::map<std::string, std::string> out;
    if (::mkdtemp(dir) == nullptr)
        return out;
    const std::string program = std::string(dir) + "/reference.py", data = std::string(dir) + "/input";
    for (const auto& [path, text] : {std::pair{program, std::string(referenceProgram)}, {data, input}}) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    if (std::FILE* pipe = ::popen(("/usr/bin/python3 " + program + " " + data).c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe)) {
            std::string s(line);
            while (!s.empty() && s.back() == '\n')
                s.pop_back();
            const auto eq = s.find('=');
            if (eq != std::string::npos)
                out[s.substr(0, eq)] = s.substr(eq + 1);
        }
        ::pclose(pipe);
    }
    std::remove(program.c_str());
    std::remove(data.c_str());
    ::rmdir(dir);
    return out;
}

// One DH-mode exchange derived by us as the responder and recomputed in Python, for every key
// agreement, both hashes and every cipher length.
TEST(ZrtpKeys, DerivationMatchesAnIndependentComputation) {
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    struct {
        Z::KeyAgreementType ka;
        Z::HashType hash;
        Z::CipherType cipher;
        Z::AuthTagType tag;
        bool withSecrets;
    } cases[] = {
        {Z::KeyAgreementType::Dh3k, Z::HashType::S256, Z::CipherType::Aes1, Z::AuthTagType::Hs80, false},
        {Z::KeyAgreementType::Dh2k, Z::HashType::S384, Z::CipherType::Aes3, Z::AuthTagType::Hs32, true},
        {Z::KeyAgreementType::Ec25, Z::HashType::S256, Z::CipherType::Aes1, Z::AuthTagType::Hs32, true},
        {Z::KeyAgreementType::Ec38, Z::HashType::S384, Z::CipherType::Aes2, Z::AuthTagType::Hs80, false},
        {Z::KeyAgreementType::Ec52, Z::HashType::S384, Z::CipherType::Aes3, Z::AuthTagType::Hs80, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Z::algorithmName(Z::Family::KeyAgreement, static_cast<std::int32_t>(c.ka))));
        const auto ours = Z::generateKeyPair(c.ka, c.cipher);
        const auto theirs = Z::generateKeyPair(c.ka, c.cipher);
        ASSERT_EQ(ours.publicValue.size(), static_cast<std::size_t>(Z::publicValueBytes(c.ka)));
        ASSERT_EQ(ours.privateValue.size(), Z::privateValueBytes(c.ka, c.cipher));
        const Ref theirPub(theirs.publicValue.data(), static_cast<std::int32_t>(theirs.publicValue.size()));
        const Ref ourPub(ours.publicValue.data(), static_cast<std::int32_t>(ours.publicValue.size()));
        const auto dh = Z::computeDhResult(c.ka, ours.privateValue.view(), theirPub);
        const auto dhBack = Z::computeDhResult(c.ka, theirs.privateValue.view(), ourPub);
        ASSERT_TRUE(dh && dhBack);
        EXPECT_EQ(hex(dh->view()), hex(dhBack->view()));

        const Z::Bytes hello = randomBytes(136), commit = randomBytes(116), dh1 = randomBytes(84), dh2 = randomBytes(84);
        const auto zidi = randomArray<12>(), zidr = randomArray<12>();
        const auto h2 = randomArray<32>(), h3 = randomArray<32>();
        Rtp::Bridge::Zrtp::CacheEntry secrets;
        secrets.rs1 = randomArray<32>();
        secrets.rs2 = randomArray<32>();
        secrets.aux = randomArray<32>();
        secrets.pbx = randomArray<32>();
        const auto r = [](const Z::Bytes& b) { return Ref(b.data(), static_cast<std::int32_t>(b.size())); };
        const Z::Bytes total = Z::totalHash(c.hash, r(hello), r(commit), r(dh1), r(dh2));
        const Z::Bytes context = Z::kdfContext(zidi, zidr, r(total));
        const Z::Secret s0 = Z::s0DhMode(c.hash, dh->view(), zidi, zidr, r(total), c.withSecrets ? &secrets.rs1 : nullptr,
                                         nullptr, c.withSecrets ? &secrets.pbx : nullptr);
        const auto keys = Z::deriveKeys(c.hash, c.cipher, c.tag, c.ka, s0.view(), r(context), false);
        const auto ids = Z::computeSecretIds(c.hash, secrets, "Responder", h3);
        const auto psk0 = Z::computePresharedKey(c.hash, secrets, true, false, false);
        const auto psk1 = Z::computePresharedKey(c.hash, secrets, true, false, true);

        std::ostringstream in;
        in << "hash=" << static_cast<int>(c.hash) << " ka=" << static_cast<int>(c.ka)
           << " keybits=" << 8 * Z::cipherKeyBytes(c.cipher) << " priv=" << hex(ours.privateValue.view())
           << " peerpub=" << hex(theirs.publicValue) << " hello=" << hex(hello) << " commit=" << hex(commit)
           << " dh1=" << hex(dh1) << " dh2=" << hex(dh2) << " zidi=" << hex(zidi) << " zidr=" << hex(zidr)
           << " s1=" << (c.withSecrets ? hex(secrets.rs1) : "") << " s3=" << (c.withSecrets ? hex(secrets.pbx) : "")
           << " rs1=" << hex(secrets.rs1) << " rs2=" << hex(secrets.rs2) << " aux=" << hex(secrets.aux)
           << " pbx=" << hex(secrets.pbx) << " h3=" << hex(h3) << " h2=" << hex(h2) << "\n";
        auto py = runReference(in.str());
        ASSERT_FALSE(py.empty()) << "python3 gave no answer";
        EXPECT_EQ(hex(ours.publicValue), py["ourpub"]);
        EXPECT_EQ(hex(dh->view()), py["dh"]);
        EXPECT_EQ(hex(total), py["total"]);
        EXPECT_EQ(hex(s0.view()), py["s0"]);
        EXPECT_EQ(hex(keys.zrtpSess.view()), py["sess"]);
        EXPECT_EQ(hex(keys.sasHash), py["sas"]);
        const std::string b32 = Z::renderSasBase32(keys.sasValue);
        EXPECT_EQ(hex(Ref(reinterpret_cast<const unsigned char*>(b32.data()), 4)), py["b32"]);
        EXPECT_EQ(hex(keys.initiatorMacKey.view()), py["imac"]);
        EXPECT_EQ(hex(keys.responderMacKey.view()), py["rmac"]);
        EXPECT_EQ(hex(keys.initiatorZrtpKey.view()), py["izrtp"]);
        EXPECT_EQ(hex(keys.responderZrtpKey.view()), py["rzrtp"]);
        EXPECT_EQ(hex(keys.retainedSecret.view()), py["rs"]);
        // We are the responder: our SRTP keys are the responder's.
        EXPECT_EQ(hex(keys.srtp.localMasterKey), py["rkey"]);
        EXPECT_EQ(hex(keys.srtp.localMasterSalt), py["rsalt"]);
        EXPECT_EQ(hex(keys.srtp.remoteMasterKey), py["ikey"]);
        EXPECT_EQ(hex(keys.srtp.remoteMasterSalt), py["isalt"]);
        EXPECT_EQ(keys.srtp.profile, Z::srtpProfile(c.cipher, c.tag));
        EXPECT_EQ(hex(ids.rs1) + hex(ids.rs2) + hex(ids.aux) + hex(ids.pbx), py["ids"]);
        EXPECT_EQ(hex(psk0.view()), py["psk0"]);
        EXPECT_EQ(hex(psk1.view()), py["psk1"]);
        EXPECT_EQ(hex(Z::presharedKeyId(c.hash, psk0.view(), false)), py["pskid0"]);
        EXPECT_EQ(hex(Z::presharedKeyId(c.hash, psk1.view(), true)), py["pskid1"]);
        EXPECT_EQ(hex(Z::messageMac(r(hello), Ref(h2.data(), 32))), py["msgmac"]);

        // The initiator's view of the same exchange mirrors the SRTP keys.
        const auto mirror = Z::deriveKeys(c.hash, c.cipher, c.tag, c.ka, s0.view(), r(context), true);
        EXPECT_EQ(hex(mirror.srtp.localMasterKey), py["ikey"]);
        EXPECT_EQ(hex(mirror.srtp.remoteMasterSalt), py["rsalt"]);
    }
}

TEST(ZrtpKeys, ModesProfilesAndKdfLimits) {
    const auto s0 = randomArray<32>();
    const Z::Bytes context(56, 7);
    const Ref ctx(context.data(), 56);
    const auto mult = Z::deriveKeys(Z::HashType::S256, Z::CipherType::Aes3, Z::AuthTagType::Hs32, Z::KeyAgreementType::Mult,
                                    Ref(s0.data(), 32), ctx, true);
    EXPECT_TRUE(mult.zrtpSess.empty()) << "multistream keeps the session's ZRTPSess";
    EXPECT_EQ(mult.sasValue, 0u);
    EXPECT_TRUE(mult.retainedSecret.empty());
    EXPECT_EQ(mult.srtp.profile, 6);
    EXPECT_EQ(mult.srtp.localMasterKey.size(), 32);
    EXPECT_EQ(mult.srtp.localMasterSalt.size(), 14);
    EXPECT_EQ(mult.srtp.srtpLifetime, std::int64_t{1} << 48);
    EXPECT_EQ(mult.srtp.srtcpLifetime, std::int64_t{1} << 31);

    struct {
        Z::CipherType cipher;
        Z::AuthTagType tag;
        std::int32_t profile;
    } profiles[] = {{Z::CipherType::Aes1, Z::AuthTagType::Hs80, 1}, {Z::CipherType::Aes1, Z::AuthTagType::Hs32, 2},
                    {Z::CipherType::Aes2, Z::AuthTagType::Hs80, 3}, {Z::CipherType::Aes2, Z::AuthTagType::Hs32, 4},
                    {Z::CipherType::Aes3, Z::AuthTagType::Hs80, 5}, {Z::CipherType::Aes3, Z::AuthTagType::Hs32, 6},
                    {Z::CipherType::Twofish1, Z::AuthTagType::Hs80, 0}, {Z::CipherType::Aes1, Z::AuthTagType::Sk32, 0}};
    for (const auto& p : profiles)
        EXPECT_EQ(Z::srtpProfile(p.cipher, p.tag), p.profile);

    EXPECT_TRUE(Z::kdf(Z::HashType::N256, Ref(s0.data(), 32), "SAS", ctx, 256).empty());
    EXPECT_TRUE(Z::kdf(Z::HashType::S256, Ref(s0.data(), 32), "SAS", ctx, 384).empty());
    EXPECT_EQ(Z::createHash(Z::HashType::N384), nullptr);
    EXPECT_EQ(Z::createHmac(Z::HashType::Unspecified, Ref(s0.data(), 32)), nullptr);
}

TEST(ZrtpKeys, PresharedKeyIdCandidates) {
    using E = Rtp::Bridge::Zrtp::CacheEntry;
    E secrets;
    secrets.rs1 = randomArray<32>();
    secrets.aux = randomArray<32>();
    secrets.pbx = randomArray<32>();
    struct {
        const char* name;
        std::uint32_t flags;
        bool useAux, usePbx, zfone, found;
    } cases[] = {
        {"plain", 0, false, false, false, true},
        {"aux allowed", E::AuxValid, true, false, false, true},
        {"aux not allowed", 0, true, false, false, false},
        {"pbx needs trust", E::PbxPresent, false, true, false, false},
        {"pbx trusted", E::PbxPresent | E::PbxTrusted, false, true, false, true},
        {"zfone form accepted whatever the setting", E::AuxValid, true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        secrets.flags = c.flags;
        const auto key = Z::computePresharedKey(Z::HashType::S256, secrets, c.useAux, c.usePbx, c.zfone);
        const auto id = Z::presharedKeyId(Z::HashType::S256, key.view(), c.zfone);
        const auto found = Z::verifyPresharedKeyId(Z::HashType::S256, secrets, id);
        ASSERT_EQ(found.has_value(), c.found);
        if (found) {
            EXPECT_EQ(hex(found->view()), hex(key.view()));
        }
    }
}

TEST(ZrtpKeys, PeerPublicValuesAreValidated) {
    const auto dh = Z::generateKeyPair(Z::KeyAgreementType::Dh3k, Z::CipherType::Aes1);
    Z::Bytes p(384);
    ASSERT_TRUE(krel::bignum::to_fixed_bytes(krel::array_ref<unsigned char>(p.data(), 384),
                                             krel::public_key_cryptography::dh::modp_prime(3072)));
    auto small = [](unsigned char v) {
        Z::Bytes b(384, 0);
        b.back() = v;
        return b;
    };
    Z::Bytes pMinus1 = p;
    pMinus1.back() -= 1;
    struct {
        const char* name;
        Z::Bytes value;
        bool accepted;
    } dhCases[] = {{"0", small(0), false}, {"1", small(1), false}, {"2", small(2), true},
                   {"p - 1", pMinus1, false}, {"p", p, false}, {"all ones", Z::Bytes(384, 0xFF), false},
                   {"short", Z::Bytes(383, 2), false}};
    for (const auto& c : dhCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Z::computeDhResult(Z::KeyAgreementType::Dh3k, dh.privateValue.view(),
                                     Ref(c.value.data(), static_cast<std::int32_t>(c.value.size())))
                      .has_value(),
                  c.accepted);
    }
    const auto ec = Z::generateKeyPair(Z::KeyAgreementType::Ec25, Z::CipherType::Aes1);
    const auto peer = Z::generateKeyPair(Z::KeyAgreementType::Ec25, Z::CipherType::Aes1);
    Z::Bytes offCurve = peer.publicValue;
    offCurve.back() ^= 1;
    Z::Bytes bigX = peer.publicValue;
    std::fill(bigX.begin(), bigX.begin() + 32, 0xFF);
    struct {
        const char* name;
        Z::Bytes value;
        bool accepted;
    } ecCases[] = {{"valid point", peer.publicValue, true}, {"off the curve", offCurve, false},
                   {"x not below p", bigX, false}, {"zeros", Z::Bytes(64, 0), false}};
    for (const auto& c : ecCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Z::computeDhResult(Z::KeyAgreementType::Ec25, ec.privateValue.view(),
                                     Ref(c.value.data(), static_cast<std::int32_t>(c.value.size())))
                      .has_value(),
                  c.accepted);
    }
}

} // namespace

namespace {

using E = Rtp::Bridge::Zrtp::CacheEntry;
using Code = Rtp::Zrtp::Error::Code;

// One end: its cache entry of the peer (updated by the calculation) and the working secrets the
// exchange uses (the entry's where valid, random otherwise).
struct Side {
    Z::KeyPair pair;
    Z::Zid zid = randomArray<12>();
    Z::Hash32 h3 = randomArray<32>();
    E cache;
    E working;
    Side() {
        working.rs1 = randomArray<32>();
        working.rs2 = randomArray<32>();
        working.aux = randomArray<32>();
        working.pbx = randomArray<32>();
    }
    // The working secrets become the cache entry's valid ones.
    void load() {
        if (cache.flags & E::Rs1Valid) working.rs1 = cache.rs1;
        if (cache.flags & E::Rs2Valid) working.rs2 = cache.rs2;
        if (cache.flags & E::AuxValid) working.aux = cache.aux;
        if (cache.flags & E::PbxPresent) working.pbx = cache.pbx;
    }
};

// Both ends of one DH exchange: the initiator's and responder's calculations over the same packets.
struct Exchange {
    Side initiator, responder;
    Z::Bytes hello = randomBytes(136), commit = randomBytes(116), dh1 = randomBytes(148), dh2 = randomBytes(148);
    Z::UsedTotalHashes used;

    Exchange() {
        initiator.pair = Z::generateKeyPair(Z::KeyAgreementType::Ec25, Z::CipherType::Aes1);
        responder.pair = Z::generateKeyPair(Z::KeyAgreementType::Ec25, Z::CipherType::Aes1);
    }
    static Ref r(const Z::Bytes& b) { return Ref(b.data(), static_cast<std::int32_t>(b.size())); }

    Code run(bool asInitiator, Z::MatchResults& matches, Z::DerivedKeys& out) {
        Side& us = asInitiator ? initiator : responder;
        Side& peer = asInitiator ? responder : initiator;
        Z::ExchangeInputs in;
        in.hash = Z::HashType::S256;
        in.cipher = Z::CipherType::Aes1;
        in.authTag = Z::AuthTagType::Hs80;
        in.keyAgreement = Z::KeyAgreementType::Ec25;
        in.weAreInitiator = asInitiator;
        in.responderHello = r(hello);
        in.commit = r(commit);
        in.dhPart1 = r(dh1);
        in.dhPart2 = r(dh2);
        in.ourZid = us.zid;
        in.peerZid = peer.zid;
        in.peerH3 = peer.h3;
        in.peerIds = Z::computeSecretIds(in.hash, peer.working, asInitiator ? "Responder" : "Initiator", peer.h3);
        in.workingSecrets = &us.working;
        in.ourPrivateValue = us.pair.privateValue.view();
        in.peerPublicValue = r(peer.pair.publicValue);
        return Z::calculateKeysAndUpdateCacheEntry(in, us.cache, matches, used, out);
    }
};

TEST(ZrtpKeys, KeyCalculationSharedSecretsAndCacheRotation) {
    {
        SCOPED_TRACE("no cache entry on either side");
        Exchange x;
        Z::MatchResults mi, mr;
        Z::DerivedKeys ki, kr;
        ASSERT_EQ(x.run(true, mi, ki), Code::None);
        Z::UsedTotalHashes second; // the other end keeps its own list
        std::swap(x.used, second);
        ASSERT_EQ(x.run(false, mr, kr), Code::None);
        EXPECT_EQ(hex(ki.srtp.localMasterKey), hex(kr.srtp.remoteMasterKey));
        EXPECT_EQ(hex(ki.srtp.remoteMasterSalt), hex(kr.srtp.localMasterSalt));
        EXPECT_EQ(ki.sasValue, kr.sasValue);
        EXPECT_EQ(mi.rs1, 2);
        EXPECT_EQ(mi.rs2, 2);
        EXPECT_EQ(mi.aux, 2);
        EXPECT_EQ(mi.pbx, 2);
        EXPECT_FALSE(mi.cacheMismatch);
        EXPECT_EQ(x.initiator.cache.flags, E::Rs1Valid) << "a new Rs1, Rs2 still invalid";
        EXPECT_EQ(x.initiator.cache.rs1, x.responder.cache.rs1);
        EXPECT_EQ(hex(x.initiator.cache.rs1), hex(ki.retainedSecret.view()));
    }
    {
        SCOPED_TRACE("matching retained secret");
        Exchange x;
        x.initiator.cache.rs1 = x.responder.cache.rs1 = randomArray<32>();
        x.initiator.cache.flags = x.responder.cache.flags = E::Rs1Valid | E::PbxPresent | E::PbxTrusted;
        x.initiator.cache.pbx = randomArray<32>();
        x.responder.cache.pbx = randomArray<32>(); // differs: the PBX secret loses its trust
        const auto oldRs1 = x.initiator.cache.rs1;
        Z::MatchResults mi, mr;
        Z::DerivedKeys ki, kr;
        x.initiator.load();
        x.responder.load();
        ASSERT_EQ(x.run(true, mi, ki), Code::None);
        x.used = {};
        ASSERT_EQ(x.run(false, mr, kr), Code::None);
        EXPECT_EQ(mi.rs1, 0);
        EXPECT_EQ(mr.rs1, 0);
        EXPECT_EQ(mi.pbx, 1);
        EXPECT_FALSE(mi.cacheMismatch);
        EXPECT_EQ(x.initiator.cache.flags & E::PbxTrusted, 0u);
        EXPECT_EQ(hex(ki.srtp.localMasterKey), hex(kr.srtp.remoteMasterKey));
        EXPECT_EQ(x.initiator.cache.rs2, oldRs1) << "the old Rs1 moves to Rs2";
        EXPECT_EQ(x.initiator.cache.flags & (E::Rs1Valid | E::Rs2Valid), E::Rs1Valid | E::Rs2Valid);
    }
    {
        SCOPED_TRACE("cache mismatch");
        Exchange x;
        x.initiator.cache.rs1 = randomArray<32>();
        x.initiator.cache.rs2 = randomArray<32>();
        x.initiator.cache.flags = E::Rs1Valid | E::Rs2Valid;
        const auto oldRs1 = x.initiator.cache.rs1;
        x.initiator.load();
        Z::MatchResults m;
        Z::DerivedKeys k;
        ASSERT_EQ(x.run(true, m, k), Code::None);
        EXPECT_EQ(m.rs1, 1);
        EXPECT_EQ(m.rs2, 1);
        EXPECT_TRUE(m.cacheMismatch);
        EXPECT_EQ(x.initiator.cache.rs2, oldRs1);
    }
    {
        SCOPED_TRACE("nonce reuse and a refused public value");
        Exchange x;
        Z::MatchResults m;
        Z::DerivedKeys k;
        ASSERT_EQ(x.run(true, m, k), Code::None);
        const E before = x.initiator.cache;
        EXPECT_EQ(x.run(true, m, k), Code::NonceReuse);
        EXPECT_EQ(x.initiator.cache.rs1, before.rs1);
        EXPECT_EQ(x.used.hashes.size(), 1u);
        x.used = {};
        x.responder.pair.publicValue.assign(64, 0);
        EXPECT_EQ(x.run(true, m, k), Code::BadPviOrPvr);
    }
}

TEST(ZrtpKeys, MultistreamAndHashChain) {
    const auto chain = Z::makeHashChain();
    for (std::size_t i = 1; i < 4; ++i) {
        auto h = Z::createHash(Z::HashType::S256);
        h->update(chain[i - 1].data(), 32);
        Z::Hash32 expect;
        h->final(expect.data());
        EXPECT_EQ(chain[i], expect);
    }
    const Z::Bytes hello = randomBytes(136), commit = randomBytes(100);
    const auto sess = randomArray<48>();
    Z::ExchangeInputs in;
    in.hash = Z::HashType::S384;
    in.cipher = Z::CipherType::Aes3;
    in.authTag = Z::AuthTagType::Hs80;
    in.keyAgreement = Z::KeyAgreementType::Mult;
    in.responderHello = Ref(hello.data(), 136);
    in.commit = Ref(commit.data(), 100);
    in.zrtpSess = Ref(sess.data(), 48);
    E cache;
    cache.flags = E::Rs1Valid;
    cache.rs1 = randomArray<32>();
    const E before = cache;
    Z::MatchResults m;
    Z::DerivedKeys k;
    Z::UsedTotalHashes used;
    ASSERT_EQ(Z::calculateKeysAndUpdateCacheEntry(in, cache, m, used, k), Code::None);
    EXPECT_TRUE(k.zrtpSess.empty());
    EXPECT_EQ(cache.rs1, before.rs1);
    EXPECT_EQ(cache.flags, before.flags);
    EXPECT_EQ(k.srtp.profile, 5);
    // s0 = KDF(ZRTPSess, "ZRTP MSK", context, 384): the SRTP key follows from it.
    const Z::Bytes total = Z::totalHash(in.hash, in.responderHello, in.commit, {}, {});
    const Z::Bytes context = Z::kdfContext(in.peerZid, in.ourZid, Ref(total.data(), 48));
    const auto s0 = Z::kdf(in.hash, in.zrtpSess, "ZRTP MSK", Ref(context.data(), 72), 384);
    const auto key = Z::kdf(in.hash, s0.view(), "Responder SRTP master key", Ref(context.data(), 72), 256);
    EXPECT_EQ(hex(k.srtp.localMasterKey), hex(key.view()));
}

// The word lists against the published examples and against their own design: 512 distinct words,
// the two-syllable list for a byte in an even position, the three-syllable one for an odd position.
// A vowel-group count stands in for syllables: rough per word, but the two lists' averages lie a
// syllable apart, so swapped lists fail here.
TEST(ZrtpKeys, Base256SasUsesThePgpWordList) {
    struct Example {
        std::uint8_t byte;
        const char* even;
        const char* odd;
    };
    for (const Example& e : {Example{0x00, "aardvark", "adroitness"}, Example{0x01, "absurd", "adviser"},
                             Example{0x02, "accrue", "aftermath"}, Example{0xFF, "Zulu", "Yucatan"}}) {
        SCOPED_TRACE(static_cast<int>(e.byte));
        EXPECT_EQ(Z::pgpEvenWord(e.byte), e.even);
        EXPECT_EQ(Z::pgpOddWord(e.byte), e.odd);
    }
    // The usual example: bytes DC 0D 33 in positions 0, 1, 2 read "sweatband asteroid chisel".
    EXPECT_EQ(std::string(Z::pgpEvenWord(0xDC)) + " " + std::string(Z::pgpOddWord(0x0D)) + " " +
                  std::string(Z::pgpEvenWord(0x33)),
              "sweatband asteroid chisel");

    std::set<std::string> all;
    auto vowelGroups = [](std::string_view w) {
        int groups = 0;
        bool inGroup = false;
        for (char c : w) {
            const bool v = std::string_view("aeiouyAEIOUY").find(c) != std::string_view::npos;
            groups += v && !inGroup;
            inGroup = v;
        }
        return groups;
    };
    int evenTotal = 0, oddTotal = 0;
    for (int b = 0; b < 256; ++b) {
        const auto even = Z::pgpEvenWord(static_cast<std::uint8_t>(b));
        const auto odd = Z::pgpOddWord(static_cast<std::uint8_t>(b));
        EXPECT_FALSE(even.empty());
        EXPECT_FALSE(odd.empty());
        EXPECT_EQ(even.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string_view::npos);
        EXPECT_EQ(odd.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string_view::npos);
        all.emplace(even);
        all.emplace(odd);
        evenTotal += vowelGroups(even);
        oddTotal += vowelGroups(odd);
    }
    EXPECT_EQ(all.size(), 512u);
    // Two syllables against three, on average over the lists.
    EXPECT_NEAR(evenTotal / 256.0, 2.0, 0.35);
    EXPECT_NEAR(oddTotal / 256.0, 3.0, 0.35);

    // The SAS: the first byte's even word, a space, the second byte's odd word; the low half unused.
    EXPECT_EQ(Z::renderSasBase256(0xDC0D0000), "sweatband asteroid");
    EXPECT_EQ(Z::renderSasBase256(0x12345678), std::string(Z::pgpEvenWord(0x12)) + " " + std::string(Z::pgpOddWord(0x34)));
    EXPECT_EQ(Z::renderSasBase256(0x0001FFFF), "aardvark adviser");
    EXPECT_EQ(Z::renderSasBase256(0xFFFF0000), "Zulu Yucatan");
}

} // namespace
