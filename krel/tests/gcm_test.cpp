/*
 * Checks AES-GCM sealing and opening against published vectors, OpenSSL and the portable code,
 * once for each combination of AES and GHASH code the processor can run. on_every_path restricts
 * the processor features and then calls a test body, which must build its encryptors and
 * decryptors inside that call, so that they are made under the restriction. Other tests build
 * gcm_optimized1 objects under a short restriction and use them after it has ended, relying on the
 * choice of code being fixed at construction. seal and open work on copies of their input, and
 * open also checks that a refused message leaves its buffer unchanged.
 */
#include "crypto_test_support.h"

#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_cpu_features.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <optional>
#include <random>

using namespace krel_test;
namespace aead = krel::block_cipher_mode_of_operation::aead;
namespace cpu = krel::cpu;

namespace {

// The four combinations of AES implementation and GHASH variant. Each is forced through the
// processor-feature restriction; combinations this processor cannot run are skipped.
// The combinations of AES implementation and GHASH variant, and the one-pass bodies on 256-bit and
// 128-bit registers. Each is forced through the processor-feature restriction; combinations this
// processor cannot run are skipped.
struct path {
    // Shown by SCOPED_TRACE, so a failure inside a shared test body tells which combination it
    // came from.
    const char* name;
    bool aes_ni;
    bool clmul;
    // Used together with the other two flags: the wide set is taken first, then the AES and
    // carry-less features are added to it.
    bool wide;
};
// The last row asks nothing of the processor, so on_every_path runs its body at least once on each
// machine and a test built on it cannot pass by skipping all rows.
const path all_paths[] = {
    {"one pass, 256-bit AES rounds and carry-less products", true, true, true},
    {"AES-NI + carry-less GHASH (one pass, 128-bit)", true, true, false},
    {"AES-NI + table GHASH", true, false, false},
    {"table AES + carry-less GHASH", false, true, false},
    {"table AES + table GHASH", false, false, false},
};

// Runs the body once per row the processor supports. The restriction lives for one iteration, so
// the support checks of the next row are made after it is gone. A failed ASSERT in a body that is
// a lambda returns from that lambda only, and the remaining rows still run.
template <class F> void on_every_path(F&& body) {
    for (const path& p : all_paths) {
        if ((p.aes_ni && !cpu::supports(cpu::aes_ni_requirement)) ||
            (p.clmul && !cpu::supports(cpu::pclmul_requirement)) ||
            (p.wide && !cpu::supports(cpu::vaes_avx2_requirement)))
            continue;
        SCOPED_TRACE(p.name);
        // Starts from SSE2 alone and adds what the row names: "AES-NI + table GHASH" ends with
        // SSE2 and AES, while the last row keeps just SSE2 and so forces both table versions.
        cpu::feature_set allowed{cpu::feature::sse2};
        // This replaces the whole set instead of adding to it, so it has to come before the calls
        // to set below; placed after them it would discard their additions.
        if (p.wide)
            allowed = allowed_features(code_path::wide);
        if (p.aes_ni)
            allowed.set(cpu::feature::aes);
        if (p.clmul) {
            allowed.set(cpu::feature::pclmulqdq);
            allowed.set(cpu::feature::ssse3);
        }
        // Has to be alive while the body constructs its ciphers, hence it is declared before the
        // call and in the same scope.
        cpu::hidden::scoped_restriction r(allowed);
        body(p);
    }
}

// What sealing one message gives: ciphertext as long as the plaintext, and a tag of the length the
// caller asked for.
struct sealed {
    bytes ct;
    bytes tag;
};

// Seals in place: the ciphertext buffer starts as a copy of the plaintext and is overwritten. The
// size of the tag buffer is what tells the encryptor how long a tag to write. Additional data goes
// in as a single piece, even when it is empty. A refusal is recorded as a test failure, but the
// result is still returned, so this helper is only for input that must be accepted.
sealed seal(const bytes& key, const bytes& iv, const bytes& pt, const bytes& aad, std::size_t tag_size = 16) {
    aead::hidden::runtime_selector::encryptor e(view(key));
    sealed s{pt, bytes(tag_size)};
    const aead::byte_range pieces[] = {view(aad)};
    EXPECT_TRUE(
        e.encrypt(view(iv), mview(s.ct), mview(s.tag), krel::array_const_ref<aead::byte_range>(pieces, 1)));
    return s;
}

// Opens a copy of the ciphertext, which leaves the original for the comparison after a refusal.
// The optional keeps a refusal apart from a message that opens to nothing, as paper cases 1, 7 and
// 13 do. Each test that expects nullopt from here also gets the check that no decrypted bytes were
// left behind.
std::optional<bytes> open(const bytes& key, const bytes& iv, const bytes& ct, const bytes& tag,
                          const bytes& aad) {
    aead::hidden::runtime_selector::decryptor d(view(key));
    bytes data = ct;
    const aead::byte_range pieces[] = {view(aad)};
    if (!d.decrypt(view(iv), mview(data), view(tag), krel::array_const_ref<aead::byte_range>(pieces, 1))) {
        EXPECT_EQ(to_hex(data), to_hex(ct)); // refused: the buffer still holds the ciphertext
        return std::nullopt;
    }
    return data;
}

// The test cases of the original GCM paper (McGrew and Viega), AES-128, -192 and -256.
struct gcm_paper_case {
    int number;
    const char* key;
    const char* iv;
    int plaintext; // 0: none, 1: 16 zero bytes, 2: the 64-byte text, 3: its first 60 bytes with AAD
    // Compared as text with the output of to_hex, so new entries must use the same digits and
    // letter case as that function produces.
    const char* ct;
    const char* tag;
};
// The longer keys repeat the first: the 192-bit key is the 128-bit one followed by its first 8
// bytes, and the 256-bit key is the 128-bit one twice.
const char* const k128 = "feffe9928665731c6d6a8f9467308308";
const char* const k192 = "feffe9928665731c6d6a8f9467308308feffe9928665731c";
const char* const k256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
// GCM puts a 12-byte IV directly into the first counter block and runs an IV of another length
// through GHASH. The 8-byte and 60-byte values take that second way, one shorter than a block and
// one needing several blocks with a partial last one.
const char* const iv96 = "cafebabefacedbaddecaf888";
const char* const iv64 = "cafebabefacedbad";
const char* const iv480 =
    "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e242"
    "9a6b525416aedbf5a0de6a57a637b39b";
// The same six shapes repeat for each key length: 1 to 6 for AES-128, 7 to 12 for AES-192, 13 to
// 18 for AES-256. Where only the length of the text and the additional data differ, as in 3 and 4,
// the shorter ciphertext is the start of the longer one, because counter mode encrypts each byte
// independently of what follows; the tags differ completely.
const gcm_paper_case gcm_paper_cases[] = {
    {1, "00000000000000000000000000000000", "000000000000000000000000", 0, "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {2, "00000000000000000000000000000000", "000000000000000000000000", 1, "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {3, k128, iv96, 2,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b3"
     "96a0aac97"
     "3d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {4, k128, iv96, 3,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b3"
     "96a0aac97"
     "3d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {5, k128, iv64, 3,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e"
     "1ebac0f07"
     "c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {6, k128, iv480, 3,
     "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d"
     "2aca41703"
     "4c34aee5",
     "619cc5aefffe0bfa462af43c1699d050"},
    {7, "000000000000000000000000000000000000000000000000", "000000000000000000000000", 0, "",
     "cd33b28ac773f74ba00ed1f312572435"},
    {8, "000000000000000000000000000000000000000000000000", "000000000000000000000000", 1,
     "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
    {9, k192, iv96, 2,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448"
     "b2fe324d9"
     "ccda2710acade256",
     "9924a7c8587336bfb118024db8674a14"},
    {10, k192, iv96, 3,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448"
     "b2fe324d9"
     "ccda2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {11, k192, iv64, 3,
     "0f10f599ae14a154ed24b36e25324db8c566632ef2bbb34f8347280fc4507057fddc29df9a471f75c66541d4d4dad1c9e93a19a"
     "58e8b473f"
     "a0f062f7",
     "65dcc57fcf623a24094fcca40d3533f8"},
    {12, k192, iv480, 3,
     "d27e88681ce3243c4830165a8fdcf9ff1de9a1d8e6b447ef6ef7b79828666e4581e79012af34ddd9e2f037589b292db3e67c036"
     "745fa22e7"
     "e9b7373b",
     "dcf566ff291c25bbb8568fc3d376a6d9"},
    {13, "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 0,
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {14, "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 1,
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {15, k256, iv96, 2,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
     "393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {16, k256, iv96, 3,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
     "393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {17, k256, iv64, 3,
     "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862ac430"
     "e64abe499"
     "f47c9b1f",
     "3a337dbf46a792c45e454913fe2ea8f2"},
    {18, k256, iv480, 3,
     "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf40fc0c3b780f244452da3ebf1c5d82cdea241899"
     "7200ef82e"
     "44ae7e3f",
     "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
};

TEST(gcm, reference_test_cases_on_every_path) {
    // Four whole blocks. The cases that take 60 bytes of it end in a 12-byte partial block, which
    // exercises the padding of the last GHASH block.
    const bytes text64 =
        from_hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
                 "49a6b525b16aedf5aa0de657ba637b391aafd255");
    // 20 bytes, one block and 4 bytes more, so the additional data needs padding before the text
    // is hashed.
    const bytes aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    on_every_path([&](const path&) {
        for (const auto& c : gcm_paper_cases) {
            SCOPED_TRACE(c.number);
            bytes pt, a;
            if (c.plaintext == 1)
                pt = bytes(16, 0);
            if (c.plaintext == 2)
                pt = text64;
            if (c.plaintext == 3) {
                pt.assign(text64.begin(), text64.begin() + 60);
                a = aad;
            }
            const auto s = seal(from_hex(c.key), from_hex(c.iv), pt, a);
            EXPECT_EQ(to_hex(s.ct), c.ct);
            EXPECT_EQ(to_hex(s.tag), c.tag);
            const auto opened = open(from_hex(c.key), from_hex(c.iv), s.ct, s.tag, a);
            // Must stop here on a refusal, since the next line reads the optional. It ends the
            // lambda for this path only.
            ASSERT_TRUE(opened);
            EXPECT_EQ(to_hex(*opened), to_hex(pt));
        }
    });
}

TEST(gcm, additional_data_pieces_and_truncated_tags) {
    std::mt19937 rng(9);
    // Sizes that leave partial blocks: 45 bytes of text are two blocks and 13 bytes, 36 bytes of
    // additional data are two blocks and 4 bytes.
    bytes key(16), iv(12), pt(45), aad(36);
    for (auto* b : {&key, &iv, &pt, &aad})
        for (auto& x : *b)
            x = static_cast<unsigned char>(rng());
    on_every_path([&](const path&) {
        const auto whole = seal(key, iv, pt, aad);
        // Three pieces of 5, 11 and 20 bytes give the one-piece tag.
        aead::hidden::runtime_selector::encryptor e(view(key));
        bytes ct = pt, tag(16);
        // The first piece ends inside a block, the second fills that block exactly (5 + 11 = 16),
        // and the third starts on a block boundary and leaves 4 bytes over. Padding each piece
        // separately, instead of only the end of the whole, would change the tag.
        const aead::byte_range pieces[] = {aead::byte_range(aad.data(), 5),
                                           aead::byte_range(aad.data() + 5, 11),
                                           aead::byte_range(aad.data() + 16, 20)};
        ASSERT_TRUE(
            e.encrypt(view(iv), mview(ct), mview(tag), krel::array_const_ref<aead::byte_range>(pieces, 3)));
        EXPECT_EQ(to_hex(ct), to_hex(whole.ct));
        EXPECT_EQ(to_hex(tag), to_hex(whole.tag));

        // A 12-byte tag is the truncated 16-byte tag; 10 and 11 bytes are refused even when they match.
        const auto short_tag = seal(key, iv, pt, aad, 12);
        // 12 bytes are 24 hex digits: a short tag is the start of the full one, not a value
        // computed differently.
        EXPECT_EQ(to_hex(short_tag.tag), to_hex(whole.tag).substr(0, 24));
        EXPECT_TRUE(open(key, iv, whole.ct, short_tag.tag, aad));
        // Each of these tags agrees with the true one as far as it goes, so the length alone has
        // to cause the refusal. For 17 the buffer holds all 16 correct bytes and one zero byte;
        // for 0 it is empty, which must not count as a match of nothing.
        for (std::size_t n : {0, 1, 3, 5, 10, 11, 17}) {
            SCOPED_TRACE(n);
            bytes t(whole.tag.begin(), whole.tag.begin() + std::min<std::size_t>(n, 16));
            t.resize(n, 0);
            EXPECT_FALSE(open(key, iv, whole.ct, t, aad));
        }
        // Together with the 12 bytes above and the full 16, these are the seven tag lengths the
        // decryptor accepts.
        for (std::size_t n : {4, 8, 13, 14, 15})
            EXPECT_TRUE(open(key, iv, whole.ct, bytes(whole.tag.begin(), whole.tag.begin() + n), aad)) << n;

        // Any flipped bit in ciphertext, tag or additional data is refused with the data left alone.
        for (int bit : {0, 7, 100, 359}) {
            SCOPED_TRACE(bit);
            bytes bad_ct = whole.ct;
            // The bit number picks a byte and a bit in it: 100 is bit 4 of byte 12, and 359 is the
            // top bit of byte 44, the last of the 45, which lies in the partial block.
            bad_ct[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
            EXPECT_FALSE(open(key, iv, bad_ct, whole.tag, aad));
            bytes bad_tag = whole.tag;
            // The byte number is wrapped to stay within the shorter buffer: bit 359 gives byte 44,
            // and 44 % 16 = 12 here, while in the additional data below 44 % 36 = 8.
            bad_tag[(bit / 8) % 16] ^= static_cast<unsigned char>(1 << (bit % 8));
            EXPECT_FALSE(open(key, iv, whole.ct, bad_tag, aad));
            bytes bad_aad = aad;
            bad_aad[(bit / 8) % aad.size()] ^= static_cast<unsigned char>(1 << (bit % 8));
            EXPECT_FALSE(open(key, iv, whole.ct, whole.tag, bad_aad));
        }

        // An empty IV is refused both ways: it would give every message the same counter blocks.
        aead::hidden::runtime_selector::encryptor e2(view(key));
        bytes data = pt, t(16);
        EXPECT_FALSE(e2.encrypt(aead::byte_range(), mview(data), mview(t)));
        // A refused encryption must leave the plaintext as it was, just as a refused decryption
        // leaves the ciphertext.
        EXPECT_EQ(to_hex(data), to_hex(pt));
        EXPECT_FALSE(open(key, bytes(), whole.ct, whole.tag, aad));
    });
}

// Both objects use the same AES code and differ only in GHASH, so a mismatch points to the
// hashing. The message is longer than one block for most lengths, and both objects get the same
// key, IV and additional data.
TEST(gcm, ghash_variants_agree_for_many_lengths) {
    if (!cpu::supports(cpu::pclmul_requirement))
        GTEST_SKIP() << "no carry-less multiplication";
    std::mt19937 rng(4);
    bytes key(32);
    for (auto& x : key)
        x = static_cast<unsigned char>(rng());
    for (std::size_t n = 0; n < 300; n += 7) {
        SCOPED_TRACE(n);
        // The three lengths move together with n: at n = 91 the text has 91 bytes, the additional
        // data 21 and the IV 1 + 91 % 40 = 12. That is the one 12-byte IV of the loop; the other
        // lengths have their first counter block derived by GHASH, so the variants are compared
        // there too.
        bytes pt(n), aad(n % 70), iv(1 + n % 40);
        for (auto* b : {&pt, &aad, &iv})
            for (auto& x : *b)
                x = static_cast<unsigned char>(rng());
        // The restriction ends when the lambda returns, yet the object goes on with the table
        // version it chose in its constructor; the assertion below confirms that.
        aead::gcm_optimized1<krel::aes_optimized2> table_path = [&] {
            cpu::hidden::scoped_restriction r(cpu::feature_set{cpu::feature::sse2});
            return aead::gcm_optimized1<krel::aes_optimized2>(key.data(), key.size());
        }();
        aead::gcm_optimized1<krel::aes_optimized2> clmul_path(key.data(), key.size());
        // Without these two checks both objects could end up on the same GHASH code, and the
        // comparison would prove nothing.
        ASSERT_FALSE(table_path.ghash_is_accelerated());
        ASSERT_TRUE(clmul_path.ghash_is_accelerated());
        bytes a = pt, b = pt, ta(16), tb(16);
        const aead::byte_range pieces[] = {view(aad)};
        ASSERT_TRUE(table_path.encrypt(iv.data(), iv.size(), a.data(), a.size(), ta.data(), 16, pieces, 1));
        ASSERT_TRUE(clmul_path.encrypt(iv.data(), iv.size(), b.data(), b.size(), tb.data(), 16, pieces, 1));
        EXPECT_EQ(to_hex(a), to_hex(b));
        EXPECT_EQ(to_hex(ta), to_hex(tb));
    }
}

// The one-pass body ends a message with its last 1 to 127 bytes in a step of its own, the partial
// block padded inside the step. Every text length up to four groups, with additional data that
// leaves a partial block and with none, seals to the portable bytes and opens again, in each encoding
// of the body and for each key length (AES-128 has a body of its own); with 256-bit registers the
// tail follows 256-byte steps as well.
// The one-pass code on 256-bit registers where the processor has them, VEX-encoded 128-bit code,
// and the legacy encoding of a processor without AVX.
struct one_pass_body {
    const char* name;
    cpu::feature_set allowed;
    // Only the 256-bit entry asks the processor. The 128-bit ones are marked available because
    // both tests that use this list first skip when AES-NI with carry-less multiplication is
    // missing.
    bool available;
};
std::vector<one_pass_body> one_pass_bodies() {
    return {
        {"256-bit", allowed_features(code_path::wide), path_available(code_path::wide)},
        {"128-bit, VEX", allowed_features(code_path::narrow), true},
        {"128-bit, no AVX",
         cpu::feature_set{cpu::feature::sse2, cpu::feature::ssse3, cpu::feature::aes,
                          cpu::feature::pclmulqdq},
         true},
    };
}

TEST(gcm, one_pass_matches_the_portable_bytes_for_every_tail_length) {
    if (!cpu::supports(cpu::aes_clmul_requirement))
        GTEST_SKIP() << "no AES-NI with carry-less multiplication";
    std::mt19937 rng(11);
    const std::vector<one_pass_body> bodies = one_pass_bodies();
    for (const std::size_t key_size : {std::size_t{16}, std::size_t{24}, std::size_t{32}}) {
        SCOPED_TRACE(testing::Message() << key_size << "-byte key");
        const bytes key = random_buffer(key_size, rng), iv = random_buffer(12, rng);
        // The reference for this key: SSE2 alone rules out the carry-less GHASH, and the AES type
        // is the one without AES-NI.
        const aead::gcm_optimized1<krel::aes_optimized2> portable = [&] {
            cpu::hidden::scoped_restriction r(cpu::feature_set{cpu::feature::sse2});
            return aead::gcm_optimized1<krel::aes_optimized2>(key.data(), key.size());
        }();
        for (const one_pass_body& b : bodies) {
            if (!b.available)
                continue;
            SCOPED_TRACE(b.name);
            // Built under the feature set of this body and used after that restriction is gone, so
            // the choice of encoding has to be held by the object and not looked up again for each
            // message.
            const aead::gcm_optimized1<krel::aes_x86_aes_ni> one_pass = [&] {
                cpu::hidden::scoped_restriction r(b.allowed);
                return aead::gcm_optimized1<krel::aes_x86_aes_ni>(key.data(), key.size());
            }();
            for (const std::size_t aad_size : {std::size_t{0}, std::size_t{12}}) {
                const bytes aad = random_buffer(aad_size, rng);
                const aead::byte_range pieces[] = {view(aad)};
                // Then messages long enough for the counter's low byte to wrap inside a group, twice.
                std::vector<std::size_t> lengths(4 * 128 + 18);
                // Gives the lengths 0 to 529, the last being four 128-byte groups, one whole block
                // and one byte.
                for (std::size_t n = 0; n < lengths.size(); ++n)
                    lengths[n] = n;
                // With a 12-byte IV the text starts at counter 2. 4080 bytes are 255 blocks,
                // counters 2 to 256, so the low byte wraps on the very last block. 8232 bytes need
                // 515 blocks, counters 2 to 516, and pass both 256 and 512. 8319 bytes are 64 full
                // groups and the longest tail, 127 bytes.
                lengths.insert(lengths.end(), {4096 - 16, 2 * 4096 + 40, 2 * 4096 + 127});
                for (const std::size_t n : lengths) {
                    SCOPED_TRACE(testing::Message()
                                 << n << " bytes, " << aad_size << " bytes of additional data");
                    const bytes pt = random_buffer(n, rng);
                    bytes expected = pt, ct = pt, expected_tag(16), tag(16);
                    // Fresh copies of the two const objects, so that each length starts from the
                    // state left by construction and not from that of the previous message.
                    auto p = portable;
                    auto o = one_pass;
                    ASSERT_TRUE(p.encrypt(iv.data(), iv.size(), expected.data(), n, expected_tag.data(), 16,
                                          pieces, 1));
                    ASSERT_TRUE(o.encrypt(iv.data(), iv.size(), ct.data(), n, tag.data(), 16, pieces, 1));
                    // These assertions stand in the test itself and not in a lambda, so the first
                    // mismatch ends the whole test instead of repeating for hundreds of lengths.
                    ASSERT_EQ(to_hex(ct), to_hex(expected));
                    ASSERT_EQ(to_hex(tag), to_hex(expected_tag));
                    ASSERT_TRUE(o.decrypt(iv.data(), iv.size(), ct.data(), n, tag.data(), 16, pieces, 1));
                    EXPECT_EQ(ct, pt);
                }
            }
        }
    }
}

// Seals with OpenSSL as an independent reference. The key must have 16 or 32 bytes, because each
// length but 16 selects AES-256; that is why the test below leaves out 24-byte keys. It always
// fetches the full 16-byte tag and cuts it afterwards, since a shorter GCM tag is the start of the
// full one.
sealed openssl_seal(const bytes& key, const bytes& iv, const bytes& pt, const bytes& aad,
                    std::size_t tag_size) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    sealed s{bytes(pt.size() + 16), bytes(16)};
    // The calls below depend on their order, which the && chain keeps while stopping at the first
    // error. The IV length is set before the IV is given, additional data (passed with a null
    // output) goes before the text, and the tag can be read only after the final call. Since len
    // is overwritten by each call, the text's count is saved in total before the final call
    // replaces it.
    int len = 0, total = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, nullptr,
                           nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
        (aad.empty() ||
         EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
        EVP_EncryptUpdate(ctx, s.ct.data(), &len, pt.data(), static_cast<int>(pt.size())) == 1 &&
        (total = len, EVP_EncryptFinal_ex(ctx, s.ct.data() + total, &len) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    s.ct.resize(static_cast<std::size_t>(total + len));
    s.tag.resize(tag_size);
    return s;
}

// Short messages with a 12-byte IV are sealed in one step of their own while the text and the
// additional data fit in fifteen blocks: text lengths across block boundaries and past that limit,
// additional data of 0 to 33 bytes in one piece or two, and a truncated tag, against OpenSSL and
// the portable code; each opens again.
TEST(gcm, short_messages_match_openssl_and_the_portable_bytes) {
    if (!cpu::supports(cpu::aes_clmul_requirement))
        GTEST_SKIP() << "no AES-NI with carry-less multiplication";
    std::mt19937 rng(172);
    const std::vector<one_pass_body> bodies = one_pass_bodies();
    for (const std::size_t key_size : {std::size_t{16}, std::size_t{32}}) {
        const bytes key = random_buffer(key_size, rng);
        const aead::gcm_optimized1<krel::aes_optimized2> portable = [&] {
            cpu::hidden::scoped_restriction r(cpu::feature_set{cpu::feature::sse2});
            return aead::gcm_optimized1<krel::aes_optimized2>(key.data(), key.size());
        }();
        std::vector<std::pair<const char*, aead::gcm_optimized1<krel::aes_x86_aes_ni>>> one_pass;
        for (const one_pass_body& b : bodies)
            if (b.available) {
                // Lives only for the construction on the next line, so each body is made under its
                // own feature set and not under the previous one's.
                cpu::hidden::scoped_restriction r(b.allowed);
                one_pass.emplace_back(b.name,
                                      aead::gcm_optimized1<krel::aes_x86_aes_ni>(key.data(), key.size()));
            }
        for (const std::size_t aad_size : {0, 1, 12, 16, 17, 20, 32, 33}) {
            // Fifteen blocks are 240 bytes, so going up to 256 crosses the limit of the single
            // step even without additional data; with additional data it is crossed earlier.
            for (std::size_t n = 0; n <= 256; ++n) {
                // The tag length follows n % 4 and the cut below follows n % 3, so over twelve
                // successive lengths both tag lengths meet all three cuts.
                const std::size_t tag_size = n % 4 == 0 ? 12 : 16;
                // Whole, or cut early, or cut late so that the second piece starts in the second block.
                const std::size_t cut = n % 3 == 0   ? aad_size
                                        : n % 3 == 1 ? aad_size / 3
                                                     : aad_size - aad_size / 8;
                SCOPED_TRACE(testing::Message() << key_size << "-byte key, " << n << " bytes, " << aad_size
                                                << " bytes of additional data cut at " << cut << ", "
                                                << tag_size << "-byte tag");
                const bytes iv = random_buffer(12, rng), pt = random_buffer(n, rng),
                            aad = random_buffer(aad_size, rng);
                // For 33 bytes of additional data the three cuts fall at 33, 11 and 29. With small
                // sizes or the whole cut one of the pieces is empty: one byte cut at 1 / 3 = 0
                // gives an empty first piece. Empty pieces must leave the tag unchanged.
                const aead::byte_range pieces[] = {
                    aead::byte_range(aad.data(), static_cast<std::int32_t>(cut)),
                    aead::byte_range(aad.data() + cut, static_cast<std::int32_t>(aad_size - cut))};
                const sealed expected = openssl_seal(key, iv, pt, aad, tag_size);
                bytes portable_ct = pt, portable_tag(tag_size);
                auto p = portable;
                ASSERT_TRUE(p.encrypt(iv.data(), 12, portable_ct.data(), n, portable_tag.data(), tag_size,
                                      pieces, 2));
                ASSERT_EQ(to_hex(portable_ct), to_hex(expected.ct));
                ASSERT_EQ(to_hex(portable_tag), to_hex(expected.tag));
                // Taken by reference, unlike the portable copy above: one object seals and opens
                // all messages of its key, so state carried over from an earlier message would
                // show up as a mismatch.
                for (auto& [name, gcm] : one_pass) {
                    SCOPED_TRACE(name);
                    bytes ct = pt, tag(tag_size);
                    ASSERT_TRUE(gcm.encrypt(iv.data(), 12, ct.data(), n, tag.data(), tag_size, pieces, 2));
                    ASSERT_EQ(to_hex(ct), to_hex(expected.ct));
                    ASSERT_EQ(to_hex(tag), to_hex(expected.tag));
                    ASSERT_TRUE(gcm.decrypt(iv.data(), 12, ct.data(), n, tag.data(), tag_size, pieces, 2));
                    ASSERT_EQ(ct, pt);
                }
            }
        }
    }
}

// Every path against the portable one: random text lengths up to 4096 bytes at unaligned
// addresses, additional data in random pieces, 96-bit and other IV lengths, every tag length the
// decryptor takes; each seals to the portable bytes and opens what it sealed.
TEST(gcm, every_path_matches_the_portable_bytes) {
    std::mt19937 rng(3141);
    for (int round = 0; round < 40; ++round) {
        const bytes key = random_buffer(16 + 8 * (rng() % 3), rng);
        // Every fourth round takes an IV of 1 to 64 bytes, the others the usual 12.
        const bytes iv = random_buffer(round % 4 == 0 ? 1 + rng() % 64 : 12, rng);
        const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 4096)(rng);
        // Moves the start of the text by 0 to 15 bytes within the buffer. The bytes before it are
        // not part of the message, and comparing whole buffers with pt after decryption shows that
        // they were not touched.
        const std::size_t offset = rng() % 16;
        const bytes pt = random_buffer(size + offset, rng);
        const bytes aad = random_buffer(rng() % 100, rng);
        // Taking a remainder by zero is undefined, hence the case for empty additional data.
        // Otherwise the cut is below the size, so the second piece has at least one byte while the
        // first may be empty.
        const std::size_t cut = aad.empty() ? 0 : rng() % aad.size();
        const aead::byte_range pieces[] = {
            aead::byte_range(aad.data(), static_cast<std::int32_t>(cut)),
            aead::byte_range(aad.data() + cut, static_cast<std::int32_t>(aad.size() - cut))};
        const std::size_t tag_sizes[] = {16, 15, 14, 13, 12, 8, 4};
        const std::size_t tag_size = tag_sizes[rng() % 7];
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << ": " << size << " bytes at offset " << offset << ", key "
                     << key.size() << ", iv " << iv.size() << ", aad " << aad.size());
        bytes expected_ct, expected_tag(tag_size);
        {
            // Confined to this block so that it has ended before on_every_path asks what the
            // processor supports and sets restrictions of its own.
            cpu::hidden::scoped_restriction portable(allowed_features(code_path::portable));
            aead::hidden::runtime_selector::encryptor e(view(key));
            expected_ct = pt;
            ASSERT_TRUE(e.encrypt(iv.data(), iv.size(), expected_ct.data() + offset, size,
                                  expected_tag.data(), tag_size, pieces, 2));
        }
        on_every_path([&](const path&) {
            aead::hidden::runtime_selector::encryptor e(view(key));
            bytes ct = pt, tag(tag_size);
            ASSERT_TRUE(
                e.encrypt(iv.data(), iv.size(), ct.data() + offset, size, tag.data(), tag_size, pieces, 2));
            EXPECT_EQ(to_hex(ct), to_hex(expected_ct));
            EXPECT_EQ(to_hex(tag), to_hex(expected_tag));
            aead::hidden::runtime_selector::decryptor d(view(key));
            ASSERT_TRUE(
                d.decrypt(iv.data(), iv.size(), ct.data() + offset, size, tag.data(), tag_size, pieces, 2));
            EXPECT_EQ(to_hex(ct), to_hex(pt));
            // An empty text has no byte to flip, and the remainder below would divide by zero.
            if (size != 0) {
                bytes bad = expected_ct;
                // This draws from the shared generator once per path that runs, so the values of
                // later rounds depend on how many paths the processor has. To repeat a failing
                // round, use a machine with the same features.
                bad[offset + rng() % size] ^= 0x20;
                const bytes before = bad;
                // The same decryptor has just opened the genuine message, so this also shows that
                // an earlier success does not carry over to a changed ciphertext.
                EXPECT_FALSE(d.decrypt(iv.data(), iv.size(), bad.data() + offset, size, tag.data(), tag_size,
                                       pieces, 2));
                EXPECT_EQ(to_hex(bad), to_hex(before));
            }
        });
    }
}

// Wycheproof AES-GCM: every valid vector seals and opens to its values, every invalid one is refused.
TEST(gcm, wycheproof) {
    std::ifstream in(shared_vectors() / "wycheproof/aes_gcm_test.json");
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    on_every_path([&](const path&) {
        int valid = 0, invalid = 0;
        for (const auto& group : doc["testGroups"])
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                const bytes key = from_hex(t["key"].get<std::string>()),
                            iv = from_hex(t["iv"].get<std::string>());
                const bytes aad = from_hex(t["aad"].get<std::string>()),
                            msg = from_hex(t["msg"].get<std::string>());
                const bytes ct = from_hex(t["ct"].get<std::string>()),
                            tag = from_hex(t["tag"].get<std::string>());
                // Opened before looking at the expected result, since valid and invalid vectors
                // take the same call; for the refused ones open also compares the buffer.
                const auto opened = open(key, iv, ct, tag, aad);
                if (t["result"] == "valid") {
                    ASSERT_TRUE(opened);
                    EXPECT_EQ(to_hex(*opened), to_hex(msg));
                    const auto s = seal(key, iv, msg, aad, tag.size());
                    EXPECT_EQ(to_hex(s.ct), to_hex(ct));
                    EXPECT_EQ(to_hex(s.tag), to_hex(tag));
                    ++valid;
                } else {
                    EXPECT_FALSE(opened);
                    ++invalid;
                }
            }
        // The counters start anew on each path. These lower bounds keep the test from passing when
        // the file parses but holds few or no vectors.
        EXPECT_GT(valid, 200);
        EXPECT_GT(invalid, 50);
    });
}

// NIST CAVP GCM files from python3-cryptography-vectors. The processor's own path takes every
// vector, the forced 128-bit one every 4th and the forced portable path every 16th, which keeps
// sanitizer runs short.
TEST(gcm, cavp_encrypt_and_decrypt) {
    const auto dir = reference_vectors() / "ciphers/AES/GCM";
    for (const int mode : {0, 1, 2}) {
        const bool portable = mode == 2;
        // Sampling goes by the position within each file: the portable mode takes records 0, 16,
        // 32 and so on, starting again at 0 in the next file.
        const std::size_t stride = mode == 0 ? 1 : mode == 1 ? 4 : 16;
        if (mode == 1 && !cpu::supports(cpu::aes_clmul_requirement))
            continue;
        SCOPED_TRACE(mode == 0 ? "processor's own" : mode == 1 ? "128-bit one pass" : "portable");
        // An optional, because the first mode must run with no restriction at all while the others
        // need one that lasts through all six files. It is destroyed at the end of each mode,
        // before the support check of the next one.
        std::optional<cpu::hidden::scoped_restriction> r;
        if (mode != 0)
            r.emplace(allowed_features(mode == 1 ? code_path::narrow : code_path::portable));
        int checked = 0, refused = 0;
        for (std::string bits : {"128", "192", "256"}) {
            for (std::string kind : {"gcmEncryptExtIV", "gcmDecrypt"}) {
                const auto records = read_rsp(dir / (kind + bits + ".rsp"));
                ASSERT_FALSE(records.empty());
                for (std::size_t n = 0; n < records.size(); ++n) {
                    if (n % stride != 0)
                        continue;
                    const auto& v = records[n];
                    // Records without a key are passed over and do not add to the count, though
                    // they do take up a position in the sampling.
                    if (!v.has("Key"))
                        continue;
                    SCOPED_TRACE(kind + bits + " line " + std::to_string(v.line));
                    const bytes key = v.hex("Key"), iv = v.hex("IV"), aad = v.hex("AAD"), tag = v.hex("Tag");
                    if (kind == "gcmDecrypt") {
                        const auto opened = open(key, iv, v.hex("CT"), tag, aad);
                        // A record marked this way has to be refused, and its plaintext is not
                        // read; the others must open to the PT value.
                        if (v.has_word("FAIL")) {
                            EXPECT_FALSE(opened);
                            ++refused;
                        } else {
                            ASSERT_TRUE(opened);
                            EXPECT_EQ(to_hex(*opened), to_hex(v.hex("PT")));
                        }
                    } else {
                        const auto s = seal(key, iv, v.hex("PT"), aad, tag.size());
                        EXPECT_EQ(to_hex(s.ct), to_hex(v.hex("CT")));
                        EXPECT_EQ(to_hex(s.tag), to_hex(tag));
                    }
                    ++checked;
                }
            }
        }
        // The bounds follow the strides: a quarter of 40000 is 10000, and a sixteenth is 2500, for
        // which 2000 leaves some room. They catch a reader that silently yields too few records.
        EXPECT_GT(checked, portable ? 2000 : mode == 1 ? 10000 : 40000);
        EXPECT_GT(refused, 0);
    }
}

} // namespace
