#include "Rtp_NetworkZrtp.h"

#include "tests/zrtp_message_cases.h"

#include <gtest/gtest.h>

namespace {

using namespace Rtp::test::zrtp;
using Code = Rtp::Zrtp::Error::Code;
using Ref = krel::array_const_ref<unsigned char>;

Ref view(const Z::Bytes& b) {
    return Ref(b.data(), static_cast<std::int32_t>(b.size()));
}

std::string hexOf(const Z::Bytes& b) {
    std::string out;
    for (auto c : b)
        out += rep(c, 1);
    return out;
}

// A Hello of the sample's layout with its flags word and lists replaced.
Z::Bytes helloWith(std::string_view version, std::uint32_t flags, const std::string& listsHex) {
    Z::Bytes lists = bytesOf(listsHex);
    const std::size_t size = 88 + lists.size();
    Z::Bytes out = bytesOf("505A0000" + ascii("Hello   ") + ascii(version) + ascii("Tarvento/1.0    ") + rep(0x33, 32) +
                           rep(0x5A, 12));
    out[2] = static_cast<unsigned char>(size / 4 >> 8);
    out[3] = static_cast<unsigned char>(size / 4);
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<unsigned char>(flags >> (8 * i)));
    out.insert(out.end(), lists.begin(), lists.end());
    out.insert(out.end(), 8, 0x4D);
    return out;
}

TEST(ZrtpMessages, EveryMessageTypeWritesTheRfcLayoutAndReadsBack) {
    for (const auto& c : messageCases()) {
        SCOPED_TRACE(c.name);
        const Z::Bytes expected = bytesOf(c.hex);
        const Z::Bytes written = Z::writeMessage(c.message);
        EXPECT_EQ(hexOf(written), c.hex);
        ASSERT_EQ(Z::checkMessage(view(expected)), Z::typeOf(c.message));
        const auto parsed = Z::parseMessage(view(expected), c.negotiated);
        ASSERT_TRUE(parsed.ok()) << Rtp::Zrtp::Error::codeName(static_cast<std::int32_t>(parsed.error));
        EXPECT_TRUE(parsed.value == c.message);
        // Through a packet and back.
        const Z::Bytes packet = Z::framePacket(0xBEEF, 0xCAFEF00D, view(expected));
        const auto opened = Z::openPacket(view(packet));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->sequence, 0xBEEF);
        EXPECT_EQ(opened->ssrc, 0xCAFEF00Du);
        EXPECT_EQ(opened->message, expected);
    }
}

TEST(ZrtpMessages, SealedMacsAreHmacSha256OfTheMessageKeyedWithTheHashImage) {
    // RFC 6189 section 5.2: the MAC covers the message from the preamble to the MAC, with the length
    // already counting it. Its value is checked against Python's hmac in the key derivation tests.
    Z::Message hello = sampleHello();
    const auto key = filled<32>(0x02);
    const Z::Bytes sealed = Z::sealMessage(hello, Ref(key.data(), 32));
    EXPECT_EQ(sealed, Z::writeMessage(hello));
    EXPECT_TRUE(Z::verifyMessageMac(view(sealed), Ref(key.data(), 32)));
    auto other = key;
    other[31] ^= 1;
    EXPECT_FALSE(Z::verifyMessageMac(view(sealed), Ref(other.data(), 32)));
    Z::Bytes changed = sealed;
    changed[40] ^= 0x80;
    EXPECT_FALSE(Z::verifyMessageMac(view(changed), Ref(key.data(), 32)));
}

TEST(ZrtpMessages, PacketTestAndCrc) {
    // CRC-32C check value (RFC 3720 B.4 and the usual "123456789").
    const std::string digits = "123456789";
    EXPECT_EQ(Z::crc32c(Ref(reinterpret_cast<const unsigned char*>(digits.data()), 9)), 0xE3069283u);
    const Z::Bytes zeros(32, 0);
    EXPECT_EQ(Z::crc32c(view(zeros)), 0x8A9136AAu);

    const Z::Bytes message = bytesOf("505A0003" + ascii("HelloACK"));
    const Z::Bytes good = Z::framePacket(1, 2, view(message));
    EXPECT_EQ(hexOf(Z::Bytes(good.begin(), good.begin() + 12)), "100000015A52545000000002");

    Z::Bytes shortOne = bytesOf("1000" "0001" "5A525450" "00000002" "505A00");
    EXPECT_FALSE(Z::isZrtpPacket(view(shortOne))) << "15 bytes are not ZRTP";
    shortOne.push_back(0x03);
    EXPECT_TRUE(Z::isZrtpPacket(view(shortOne)));
    EXPECT_FALSE(Z::openPacket(view(shortOne)).has_value()) << "a wrong CRC drops the packet";

    Z::Bytes bigEndian = good;
    std::reverse(bigEndian.end() - 4, bigEndian.end());
    EXPECT_FALSE(Z::openPacket(view(bigEndian)).has_value());
    Z::Bytes rtp = good;
    rtp[0] = 0x80;
    EXPECT_FALSE(Z::isZrtpPacket(view(rtp)));
    Z::Bytes cookie = good;
    cookie[4] = 'z';
    EXPECT_FALSE(Z::isZrtpPacket(view(cookie)));
}

TEST(ZrtpMessages, FramingChecksDropBadMessages) {
    struct {
        const char* name;
        std::string hex;
    } cases[] = {
        {"too short", "505A0002" + ascii("Hell")},
        {"not a multiple of 4", "505A0003" + ascii("HelloACK") + "00"},
        {"wrong preamble", "505B0003" + ascii("HelloACK")},
        {"length larger than the message", "505A0004" + ascii("HelloACK")},
        {"length smaller than the message", "505A0003" + ascii("HelloACK") + "00000000"},
        {"unknown type block", "505A0003" + ascii("Hello!  ")},
        {"type block in the wrong case", "505A0003" + ascii("HELLOACK")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Z::Bytes b = bytesOf(c.hex);
        EXPECT_FALSE(Z::checkMessage(view(b)).has_value());
        EXPECT_EQ(Z::parseMessage(view(b)).error, Code::MalformedPacket);
    }
}

TEST(ZrtpMessages, HelloChecks) {
    const std::string lists = ascii("S256AES1HS80DH3kB32 ");
    const std::uint32_t oneEach = 0x00011111;
    struct {
        const char* name;
        Z::Bytes message;
        Code error;
        bool ignore;
    } cases[] = {
        {"version 1.10", helloWith("1.10", oneEach, lists), Code::None, false},
        {"any fourth version byte", helloWith("1.1Z", oneEach, lists), Code::None, false},
        {"version 1.00", helloWith("1.00", oneEach, lists), Code::UnsupportedVersion, false},
        {"version 2.00 is ignored", helloWith("2.00", oneEach, lists), Code::None, true},
        {"no full stop", helloWith("1-10", oneEach, lists), Code::MalformedPacket, false},
        {"not digits", helloWith("a.10", oneEach, lists), Code::MalformedPacket, false},
        {"counts claim more than the message holds", helloWith("1.10", 0x000F1111, lists), Code::MalformedPacket, false},
        {"counts claim less than the message holds", helloWith("1.10", 0x00001111, lists), Code::MalformedPacket, false},
        {"87 bytes", Z::Bytes(87, 0), Code::MalformedPacket, false},
        {"392 bytes", Z::Bytes(392, 0), Code::MalformedPacket, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = Z::parseHello(view(c.message));
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_EQ(parsed.ignore, c.ignore);
    }
}

// Regression: a code outside our tables used to make the whole Hello malformed, which refuses every
// peer that offers one algorithm more than we know (RFC 6189 section 4.1.2 has both ends pick from
// what they share). Such codes are now passed over.
TEST(ZrtpMessages, UnknownAlgorithmsInAHelloAreSkipped) {
    const Z::Bytes hello =
        helloWith("1.10", 0x00022222, ascii("S256X512") + ascii("AES3TWO9") + ascii("SK64HS99") + ascii("KYBRDH2k") +
                                          ascii("B32 WORD"));
    const auto parsed = Z::parseHello(view(hello));
    ASSERT_TRUE(parsed.ok());
    const auto& l = parsed.value.info.lists;
    EXPECT_TRUE(l[0] == list({1}));
    EXPECT_TRUE(l[1] == list({3}));
    EXPECT_TRUE(l[2] == list({4})) << "SK64 is known even without an implementation";
    EXPECT_TRUE(l[3] == list({2}));
    EXPECT_TRUE(l[4] == list({1}));
    // A repeated code is kept once.
    const auto repeated = Z::parseHello(view(helloWith("1.10", 0x00030000, ascii("S384S384S256"))));
    ASSERT_TRUE(repeated.ok());
    EXPECT_TRUE(repeated.value.info.lists[0] == list({2, 1}));
}

TEST(ZrtpMessages, ImpliedHelloEntries) {
    struct {
        const char* name;
        Z::AlgorithmList ciphers;
        bool freeswitch;
        Z::AlgorithmList expectCiphers;
        Z::AlgorithmList expectTags;
    } cases[] = {
        {"AES3 only", list({3}), false, list({3, 1}), list({2, 1})},
        {"freeswitch", list({3}), true, list({3, 1}), list({1})},
        {"15 ciphers without AES1", list({2, 3, 4, 5, 6, 2, 3, 4, 5, 6, 2, 3, 4, 5, 6}), false,
         list({2, 3, 4, 5, 6, 2, 3, 4, 5, 6, 2, 3, 4, 5, 6}), list({2, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Z::HelloInfo h;
        h.lists[1] = c.ciphers;
        Z::addImpliedEntries(h, c.freeswitch);
        EXPECT_TRUE(h.lists[0] == list({1}));
        EXPECT_TRUE(h.lists[1] == c.expectCiphers);
        EXPECT_TRUE(h.lists[2] == c.expectTags);
        EXPECT_TRUE(h.lists[3] == list({1}));
        EXPECT_TRUE(h.lists[4] == list({1}));
    }
}

TEST(ZrtpMessages, CommitDhPartAndShortMessageChecks) {
    const auto cases = messageCases();
    auto caseBytes = [&](std::string_view name) {
        for (const auto& c : cases)
            if (c.name == name)
                return bytesOf(c.hex);
        return Z::Bytes{};
    };
    auto patch = [](Z::Bytes b, std::size_t at, std::string_view text) {
        std::memcpy(b.data() + at, text.data(), text.size());
        return b;
    };
    const Z::Bytes commitDh = caseBytes("Commit DH");
    const Z::Bytes commitMult = caseBytes("Commit Multistream");
    struct {
        const char* name;
        Z::Bytes message;
        Z::KeyAgreementType negotiated;
        Code error;
    } cases2[] = {
        {"116-byte Commit naming Mult", patch(commitDh, 68, "Mult"), {}, Code::MalformedPacket},
        {"100-byte Commit naming DH3k", patch(commitMult, 68, "DH3k"), {}, Code::MalformedPacket},
        {"Commit with an unknown cipher", patch(commitDh, 60, "AES9"), {}, Code::MalformedPacket},
        {"Commit naming a SHA-3 hash", patch(commitDh, 56, "N256"), {}, Code::HashTypeNotSupported},
        {"DHPart1 of EC25 size when DH3k is negotiated", caseBytes("DHPart1 EC25"), Z::KeyAgreementType::Dh3k,
         Code::MalformedPacket},
        {"DHPart1 of EC25 size when EC25 is negotiated", caseBytes("DHPart1 EC25"), Z::KeyAgreementType::Ec25, Code::None},
        {"Ping of 28 bytes", bytesOf("505A0007" + ascii("Ping    ") + ascii("1.10") + rep(0x45, 12)), {},
         Code::MalformedPacket},
        {"Error of 20 bytes", bytesOf("505A0005" + ascii("Error   ") + "0000006100000000"), {}, Code::MalformedPacket},
        {"HelloACK with a body", bytesOf("505A0004" + ascii("HelloACK") + "00000000"), {}, Code::MalformedPacket},
        {"Confirm1 of 72 bytes", bytesOf("505A0012" + ascii("Confirm1") + rep(0, 60)), {}, Code::MalformedPacket},
        {"Confirm1 of 80 bytes", bytesOf("505A0014" + ascii("Confirm1") + rep(0, 68)), {}, Code::None},
        {"SASrelay of 44 bytes", bytesOf("505A000B" + ascii("SASrelay") + rep(0, 32)), {}, Code::MalformedPacket},
    };
    for (const auto& c : cases2) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Z::parseMessage(view(c.message), c.negotiated).error, c.error);
    }
    // A Confirm of 78 bytes never gets past the framing checks; read directly it is malformed too.
    const Z::Bytes odd(78, 0);
    EXPECT_EQ(Z::parseEncrypted(view(bytesOf("505A0013" + ascii("Confirm1") + rep(0, 66)))).error, Code::MalformedPacket);
    EXPECT_FALSE(Z::checkMessage(view(odd)).has_value());
}

// Every parser is handed each prefix of every valid message: none may read past what it was given
// (the sanitizer build catches a stray read), and none may accept a cut message.
TEST(ZrtpMessages, TruncatedMessagesAreRefusedWithoutReadingPastTheEnd) {
    for (const auto& c : messageCases()) {
        SCOPED_TRACE(c.name);
        const Z::Bytes full = bytesOf(c.hex);
        for (std::size_t n = 0; n < full.size(); ++n) {
            const Z::Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            const Ref r = view(cut);
            EXPECT_FALSE(Z::parseMessage(r, c.negotiated).ok()) << n;
            (void)Z::parseHello(r);
            (void)Z::parseCommit(r);
            (void)Z::parseDhPart(r, Z::KeyAgreementType::Unspecified);
            (void)Z::parseEncrypted(r);
            (void)Z::openPacket(r);
        }
    }
}

TEST(ZrtpMessages, ConfirmAndSasRelaySealAndOpen) {
    const auto macKey = filled<32>(0x6D);
    const auto zrtpKey = filled<16>(0x6B);
    const auto iv = filled<16>(0x49);
    Z::ConfirmBody body;
    body.h0 = filled<32>(0x30);
    body.sasVerified = true;
    const auto sealed = Z::sealConfirm(Z::MessageType::Confirm1, body, Z::HashType::S256, Ref(macKey.data(), 32),
                                       Ref(zrtpKey.data(), 16), iv);
    const Z::Bytes wire = Z::writeMessage(sealed);
    ASSERT_EQ(wire.size(), 76u);
    const auto parsed = Z::parseMessage(view(wire));
    ASSERT_TRUE(parsed.ok());
    const auto& enc = std::get<Z::EncryptedMessage>(parsed.value);
    const auto opened = Z::openConfirm(enc, Z::HashType::S256, Ref(macKey.data(), 32), Ref(zrtpKey.data(), 16));
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened.value == body);

    auto wrongKey = macKey;
    wrongKey[0] ^= 1;
    EXPECT_EQ(Z::openConfirm(enc, Z::HashType::S256, Ref(wrongKey.data(), 32), Ref(zrtpKey.data(), 16)).error,
              Code::BadConfirmMac);
    EXPECT_EQ(Z::openConfirm(enc, Z::HashType::S384, Ref(macKey.data(), 32), Ref(zrtpKey.data(), 16)).error,
              Code::BadConfirmMac);

    // Four extra bytes after the expiration interval are covered by the MAC and otherwise ignored.
    Z::EncryptedMessage longer = enc;
    longer.body.insert(longer.body.end(), 4, 0x99);
    auto mac = Z::createHmac(Z::HashType::S256, Ref(macKey.data(), 32));
    mac->update(longer.body.data(), longer.body.size());
    const auto full = mac->finalSecret();
    std::memcpy(longer.mac.data(), full.data(), 8);
    const auto openedLonger = Z::openConfirm(longer, Z::HashType::S256, Ref(macKey.data(), 32), Ref(zrtpKey.data(), 16));
    ASSERT_TRUE(openedLonger.ok());
    EXPECT_TRUE(openedLonger.value == body);

    Z::SasRelayBody relay;
    relay.rendering = Z::SasType::B256;
    relay.allowClear = true;
    relay.trustedSasHash = filled<32>(0x5E);
    const auto sealedRelay = Z::sealSasRelay(relay, Z::HashType::S384, Ref(macKey.data(), 32), Ref(zrtpKey.data(), 16), iv);
    EXPECT_EQ(Z::writeMessage(sealedRelay).size(), 76u);
    const auto openedRelay = Z::openSasRelay(sealedRelay, Z::HashType::S384, Ref(macKey.data(), 32), Ref(zrtpKey.data(), 16));
    ASSERT_TRUE(openedRelay.ok());
    EXPECT_TRUE(openedRelay.value == relay);
    EXPECT_EQ(Z::openSasRelay(sealedRelay, Z::HashType::S384, Ref(wrongKey.data(), 32), Ref(zrtpKey.data(), 16)).error,
              Code::MalformedPacket);
}

TEST(ZrtpMessages, ZrtpHashAttribute) {
    Z::Message hello = sampleHello();
    const auto key = filled<32>(0x02);
    const Z::Bytes sealed = Z::sealMessage(hello, Ref(key.data(), 32));
    const std::string text = Z::zrtpHashAttribute(view(sealed));
    ASSERT_EQ(text.size(), 79u);
    EXPECT_EQ(text.substr(0, 15), "zrtp-hash:1.10 ");
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF", 15), std::string::npos);
}

TEST(ZrtpAlgorithms, NamesCodesAndOffer) {
    EXPECT_EQ(Rtp::Zrtp::Error::codeName(0x57), "Unknown Error Code");
    EXPECT_EQ(Rtp::Zrtp::Error::codeName(0x61), "Bad Pvi or Pvr");
    krel::string text;
    Rtp::Zrtp::Error::domain().code_text(text, 0x100);
    EXPECT_EQ(std::string_view(text.data(), static_cast<std::size_t>(text.size())), "GoClear Message Received But Not Allowed");
    EXPECT_EQ(Z::algorithmName(Z::Family::Cipher, 9), "!!!");
    EXPECT_EQ(Z::algorithmName(Z::Family::KeyAgreement, 1), "Finite Field Diffie-Hellman with 3072-bit Prime");
    const auto bug = Z::algorithmCode(Z::Family::Hash, 9);
    EXPECT_EQ(std::string(bug.begin(), bug.end()), "Bug!");
    const auto b32 = Z::algorithmCode(Z::Family::Sas, 1);
    EXPECT_EQ(std::string(b32.begin(), b32.end()), "B32 ");
    const auto block = Z::typeBlock(static_cast<Z::MessageType>(16));
    EXPECT_EQ(std::string(block.begin(), block.end()), "Bug     ");
    EXPECT_EQ(Z::messageTypeName(Z::MessageType::SasRelayAck), "SasRelayAck");
    EXPECT_EQ(Z::stateName(static_cast<Z::State>(15)), "!!!");
    EXPECT_EQ(Z::ClientIdentifier.size(), 16u);

    auto names = [](std::initializer_list<const char*> n) {
        std::vector<Z::AlgorithmChoice> out;
        for (auto* s : n)
            out.push_back({s, true});
        return out;
    };
    struct {
        const char* name;
        Z::OfferSettings settings;
        bool first;
        Z::AlgorithmList ciphers, tags, keyAgreements, sases;
    } cases[] = {
        {"defaults, audio",
         {names({"AES_256_CM", "AES_192_CM", "AES_128_CM"}), names({"HMAC_SHA1_80", "HMAC_SHA1_32"}),
          names({"DH_P3072", "ECDH_P384", "ECDH_P256"}), names({"Base256", "Base32"}), false},
         true, list({3, 2, 1}), list({2, 1}), list({1, 4, 3}), list({2, 1})},
        {"defaults, video",
         {names({"AES_256_CM", "AES_192_CM", "AES_128_CM"}), names({"HMAC_SHA1_80", "HMAC_SHA1_32"}),
          names({"DH_P3072", "ECDH_P384", "ECDH_P256"}), names({"Base256", "Base32"}), true},
         false, list({3, 2, 1}), list({2, 1}), list({7}), list({2, 1})},
        {"GCM ciphers skipped, case ignored",
         {names({"AES_128_GCM", "aes_256_cm"}), names({"GCM_128"}), names({"ECDH_P256", "DH_P3072"}), {}, true},
         true, list({3}), list({}), list({6, 3, 1}), list({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = Z::makeOurHello(c.settings, c.first, filled<12>(1), filled<32>(3));
        EXPECT_TRUE(h.lists[0] == list({1, 2}));
        EXPECT_TRUE(h.lists[1] == c.ciphers);
        EXPECT_TRUE(h.lists[2] == c.tags);
        EXPECT_TRUE(h.lists[3] == c.keyAgreements);
        EXPECT_TRUE(h.lists[4] == c.sases);
    }
    Z::OfferSettings many;
    many.enablePreShared = true;
    for (int i = 0; i < 20; ++i)
        many.keyAgreements.push_back({i % 2 ? "DH_P2048" : "ECDH_P521", true});
    many.keyAgreements.push_back({"DH_P3072", false});
    const auto h = Z::makeOurHello(many, true, {}, {});
    EXPECT_EQ(h.lists[3].count, 15u);
    EXPECT_EQ(h.lists[3].entries[0], 6u);
    EXPECT_EQ(h.lists[3].entries[1], 5u);
}

TEST(ZrtpCache, MemoryCacheKeepsEntriesByZid) {
    Rtp::Bridge::Zrtp::MemoryCache cache(2);
    const auto zid = cache.ourZid();
    EXPECT_EQ(cache.ourZid(), zid);
    Rtp::Bridge::Zrtp::CacheEntry e;
    e.flags = Rtp::Bridge::Zrtp::CacheEntry::Rs1Valid;
    e.rs1 = filled<32>(0x11);
    e.rs2 = filled<32>(0x22); // not valid: not handed out
    e.name = "peer";
    const auto a = filled<12>(0xA0), b = filled<12>(0xB0), c = filled<12>(0xC0);
    cache.saveEntry(e, a, false);
    Rtp::Bridge::Zrtp::CacheEntry out;
    ASSERT_TRUE(cache.loadEntry(out, a));
    EXPECT_EQ(out.rs1, e.rs1);
    EXPECT_EQ(out.rs2, (std::array<unsigned char, 32>{}));
    EXPECT_EQ(out.name, "peer");
    EXPECT_FALSE(cache.loadEntry(out, b));
    cache.saveEntry(e, b, false);
    cache.saveEntry(e, c, false);
    EXPECT_FALSE(cache.loadEntry(out, a)) << "the oldest entry makes room";
    EXPECT_TRUE(cache.loadEntry(out, c));
}

} // namespace
