/*
 * Runs the library's hash computers over known messages and over generated ones, and compares the
 * digests as hex text. Generated messages are checked by consistency: one update, random pieces,
 * single bytes, copies and different code paths must agree with each other. Published vectors,
 * read from files or written in the tests, tie those results to the standards. The helpers are
 * templates over the computer type, so one body serves algorithms with different block and digest
 * sizes. Where a computer picks its code path, it does so on construction, so the tests restrict
 * the visible processor features before creating it.
 */
#include "crypto_test_support.h"

#include "krel_cpu_features.h"
#include "krel_hash_blake2b.h"
#include "krel_hash_crc32.h"
#include "krel_hash_md4.h"
#include "krel_hash_md5.h"
#include "krel_hash_ripemd160.h"
#include "krel_hash_sha1.h"
#include "krel_hash_sha2.h"
#include "krel_hash_sha3.h"

#include <optional>
#include <random>

using namespace krel_test;

namespace {

// The reference for the other ways of feeding: a fresh computer, a single update and a single
// finish. An empty message still makes an update call, with size 0.
template <class C>
std::string digest_hex(const bytes& message) {
    C c;
    c.update(message.data(), message.size());
    unsigned char out[C::digest_size];
    c.finish(out);
    return to_hex(out, sizeof out);
}

template <class C>
std::string digest_hex_chunked(const bytes& message, std::mt19937& rng) {
    C c;
    std::size_t i = 0;
    while (i < message.size()) {
        // Pieces run from 0 to two blocks plus 3 bytes, for example 0 to 131 with a 64-byte block.
        // That covers empty updates, pieces that stay inside a block and pieces that cross several
        // block edges.
        std::size_t n = std::uniform_int_distribution<std::size_t>(0, 2 * C::block_size + 3)(rng);
        // Cuts the last piece to what is left. A piece of 0 leaves i unchanged and the loop simply
        // draws again.
        n = std::min(n, message.size() - i);
        c.update(message.data() + i, n);
        i += n;
    }
    unsigned char out[C::digest_size];
    c.finish(out);
    return to_hex(out, sizeof out);
}

bytes pattern(std::size_t n) {
    bytes b(n);
    // The values wrap modulo 256: 3, 10, 17 and so on, with index 36 giving 255 and index 37
    // giving 6. As 7 is odd, the sequence repeats only after 256 bytes, so swapped, lost or
    // repeated blocks change the message.
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// Every computer: splits, copies, finish-then-reuse and reset behave as one whole message.
template <class C>
class hash_computer_test : public ::testing::Test {};

using all_computers =
    ::testing::Types<krel::hash::md4::computer, krel::hash::md5::computer_optimized,
                     krel::hash::ripemd160::computer, krel::hash::sha1::computer_optimized,
                     krel::hash::sha224::computer_optimized, krel::hash::sha256::computer_optimized,
                     krel::hash::sha384::computer_optimized, krel::hash::sha512::computer_optimized,
                     krel::hash::sha512_224::computer_optimized, krel::hash::sha512_256::computer_optimized,
                     krel::hash::sha3_224_optimized::computer, krel::hash::sha3_256_optimized::computer,
                     krel::hash::sha3_384_optimized::computer, krel::hash::sha3_512_optimized::computer,
                     krel::hash::sha3_256::computer, krel::hash::sha3_512::computer>;
TYPED_TEST_SUITE(hash_computer_test, all_computers);

// The fixed seed makes the splits repeat from run to run, so a failing length can be reproduced.
TYPED_TEST(hash_computer_test, any_split_gives_the_one_shot_digest) {
    std::mt19937 rng(7);
    // Covers each length through three full blocks and one byte more, 0 to 193 for a 64-byte
    // block, so each possible fill of the last block meets the padding code.
    for (std::size_t n = 0; n <= 3 * TypeParam::block_size + 1; ++n) {
        SCOPED_TRACE(n);
        const bytes m = pattern(n);
        EXPECT_EQ(digest_hex_chunked<TypeParam>(m, rng), digest_hex<TypeParam>(m));
    }
}

// One object serves four messages in a row. Any state left over from "xyz", or from the discarded
// "junk", would show up in a later digest.
TYPED_TEST(hash_computer_test, finish_and_reset_start_a_new_message) {
    const std::string empty = digest_hex<TypeParam>({});
    const std::string abc = digest_hex<TypeParam>(text("abc"));
    TypeParam c;
    unsigned char out[TypeParam::digest_size];
    c.update(reinterpret_cast<const unsigned char*>("xyz"), 3);
    c.finish(out);
    c.finish(out); // nothing fed since the last finish
    EXPECT_EQ(to_hex(out, sizeof out), empty);
    c.update(reinterpret_cast<const unsigned char*>("abc"), 3);
    c.finish(out);
    EXPECT_EQ(to_hex(out, sizeof out), abc);
    c.update(reinterpret_cast<const unsigned char*>("junk"), 4);
    c.reset();
    c.update(reinterpret_cast<const unsigned char*>("abc"), 3);
    c.finish(out);
    EXPECT_EQ(to_hex(out, sizeof out), abc);
}

TYPED_TEST(hash_computer_test, a_copy_continues_independently) {
    const bytes m = pattern(2 * TypeParam::block_size + 5);
    // One whole block and three bytes, so the copy has to carry both the running state and a
    // partly filled block. With 64-byte blocks the message has 133 bytes and the cut is at 67.
    const std::size_t cut = TypeParam::block_size + 3;
    TypeParam a;
    a.update(m.data(), cut);
    TypeParam b = a;
    unsigned char out[TypeParam::digest_size];
    // Finishing b first shows that it shares nothing with a: a must still be able to take the rest
    // of the message afterwards.
    b.finish(out);
    EXPECT_EQ(to_hex(out, sizeof out), digest_hex<TypeParam>(bytes(m.begin(), m.begin() + cut)));
    a.update(m.data() + cut, m.size() - cut);
    a.finish(out);
    EXPECT_EQ(to_hex(out, sizeof out), digest_hex<TypeParam>(m));
}

template <class C>
void put_matches_update() {
    // The lengths sit around the padding edges. With 64-byte blocks, 55 bytes plus the 0x80 byte
    // and an 8-byte length fill one block exactly, while 56 need a second one. With 128-byte
    // blocks and a 16-byte length, the same edge lies between 111 and 112.
    for (std::size_t n : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 300}) {
        SCOPED_TRACE(n);
        const bytes m = pattern(n);
        C c;
        for (unsigned char b : m)
            c.put(b);
        unsigned char out[C::digest_size];
        c.finish(out);
        EXPECT_EQ(to_hex(out, sizeof out), digest_hex<C>(m));
    }
}

TEST(hash_put, byte_by_byte_equals_whole_update) {
    put_matches_update<krel::hash::md5::computer_optimized>();
    put_matches_update<krel::hash::sha1::computer_optimized>();
    put_matches_update<krel::hash::sha224::computer_optimized>();
    put_matches_update<krel::hash::sha256::computer_optimized>();
    put_matches_update<krel::hash::sha512::computer_optimized>();
}

// Reference vectors in the response-file layout: Len (bits), Msg (hex), MD (hex).
template <class C>
void check_msg_file(const std::filesystem::path& file, int* checked = nullptr) {
    SCOPED_TRACE(file.string());
    const auto records = read_rsp(file);
    // A fatal assertion returns from this helper only; the calling test goes on with its next
    // file.
    ASSERT_FALSE(records.empty());
    int n = 0;
    for (const auto& r : records) {
        // A record that lacks either field is no test case and isn't counted.
        if (!r.has("Msg") || !r.has("MD"))
            continue;
        SCOPED_TRACE(r.line);
        bytes msg = r.hex("Msg");
        // Len counts bits and decides the real size. A zero-length case written as Len = 0 with
        // Msg = 00 decodes to one byte, which is cut to none here; Len = 24 keeps three bytes.
        msg.resize(std::stoul(r["Len"]) / 8);
        // Decoding the expected digest and encoding it again gives both sides the same letter
        // case, whatever the file uses.
        EXPECT_EQ(digest_hex<C>(msg), to_hex(r.hex("MD")));
        ++n;
    }
    // Without this, a file in which no record has both fields would pass without a single digest
    // being compared.
    EXPECT_GT(n, 0);
    if (checked)
        *checked += n;
}

TEST(hash_vectors, md5_rfc1321) {
    check_msg_file<krel::hash::md5::computer_optimized>(reference_vectors() / "hashes/MD5/rfc-1321.txt");
}

TEST(hash_vectors, ripemd160_reference) {
    check_msg_file<krel::hash::ripemd160::computer>(reference_vectors() / "hashes/ripemd160/ripevectors.txt");
}

TEST(hash_vectors, md4_rfc1320) {
    // The last two messages have 62 and 80 characters. The first fits in a 64-byte block but
    // leaves no room for the padding, and the second crosses the block edge with its data.
    const struct {
        const char* message;
        const char* digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(digest_hex<krel::hash::md4::computer>(text(c.message)), c.digest);
    }
}

TEST(hash_vectors, sha1_and_sha2_cavp) {
    const auto dir = reference_vectors() / "hashes";
    // The kind completes the file name, as in SHA1/SHA1ShortMsg.rsp.
    for (const char* kind : {"ShortMsg", "LongMsg"}) {
        check_msg_file<krel::hash::sha1::computer_optimized>(dir / ("SHA1/SHA1" + std::string(kind) + ".rsp"));
        const auto sha2 = dir / "SHA2";
        check_msg_file<krel::hash::sha224::computer_optimized>(sha2 / ("SHA224" + std::string(kind) + ".rsp"));
        check_msg_file<krel::hash::sha256::computer_optimized>(sha2 / ("SHA256" + std::string(kind) + ".rsp"));
        check_msg_file<krel::hash::sha384::computer_optimized>(sha2 / ("SHA384" + std::string(kind) + ".rsp"));
        check_msg_file<krel::hash::sha512::computer_optimized>(sha2 / ("SHA512" + std::string(kind) + ".rsp"));
        check_msg_file<krel::hash::sha512_224::computer_optimized>(sha2 / ("SHA512_224" + std::string(kind) + ".rsp"));
        check_msg_file<krel::hash::sha512_256::computer_optimized>(sha2 / ("SHA512_256" + std::string(kind) + ".rsp"));
    }
}

// The CAVP files again with the SHA extensions hidden, so the portable compression meets them too
// (the test above takes the processor's own choice).
TEST(hash_vectors, sha1_and_sha256_cavp_on_every_code_path) {
    const auto dir = reference_vectors() / "hashes";
    on_each_code_path([&](code_path p) {
        // The expected choice depends on the path under test and on the processor. On a machine
        // without the extensions it is false for each path, and the vectors still run.
        const bool accelerated =
            p != code_path::portable && krel::cpu::supports(krel::cpu::sha_ni_requirement);
        // Checking fresh objects first proves that the path under test is really in force;
        // otherwise the vectors could pass twice on the same code.
        EXPECT_EQ(krel::hash::sha1::computer_optimized().is_accelerated(), accelerated);
        EXPECT_EQ(krel::hash::sha256::computer_optimized().is_accelerated(), accelerated);
        EXPECT_EQ(krel::hash::sha224::computer_optimized().is_accelerated(), accelerated);
        for (const char* kind : {"ShortMsg", "LongMsg"}) {
            check_msg_file<krel::hash::sha1::computer_optimized>(dir /
                                                                 ("SHA1/SHA1" + std::string(kind) + ".rsp"));
            check_msg_file<krel::hash::sha224::computer_optimized>(
                dir / ("SHA2/SHA224" + std::string(kind) + ".rsp"));
            check_msg_file<krel::hash::sha256::computer_optimized>(
                dir / ("SHA2/SHA256" + std::string(kind) + ".rsp"));
        }
        const bytes m(1000000, 'a');
        EXPECT_EQ(digest_hex<krel::hash::sha1::computer_optimized>(m),
                  "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
        EXPECT_EQ(digest_hex<krel::hash::sha256::computer_optimized>(m),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    });
}

// The SHA-extension compression against the portable one: random lengths up to 4096 bytes at
// unaligned addresses, fed in random pieces, digests equal. A copy keeps its source's choice.
template <class C> void extensions_match_portable(std::mt19937& rng) {
    for (int round = 0; round < 60; ++round) {
        // A size of 0 is possible. The feeding loop is then skipped and both sides give the digest
        // of the empty message.
        const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 4096)(rng);
        const std::size_t offset = rng() % 16;
        // The extra bytes in front let the fast side read from a shifted address. With size 100
        // and offset 5 the buffer has 105 bytes, and m is a separate copy of the last 100.
        const bytes buffer = random_buffer(size + offset, rng);
        const bytes m(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << ": " << size << " bytes at offset " << offset);
        // The optional lets the object be constructed inside the restricted scope and still be
        // used after it.
        std::optional<C> portable;
        {
            // Hides the extensions only until the closing brace, so fast, constructed after it,
            // sees the processor's real features.
            krel::cpu::hidden::scoped_restriction r(allowed_features(code_path::portable));
            portable.emplace();
        }
        C fast;
        // Both checks are needed for a meaningful result: if the two objects used the same
        // compression, equal digests would prove nothing. Callers must make sure that the
        // extensions are present.
        ASSERT_TRUE(fast.is_accelerated());
        ASSERT_FALSE(portable->is_accelerated());
        // The copy is made after the restriction has ended, so it stays portable only if copying
        // takes over the source's choice instead of probing again.
        C portable_copy = *portable;
        EXPECT_FALSE(portable_copy.is_accelerated());
        portable_copy.update(m.data(), m.size());
        std::size_t done = 0;
        // Pieces of up to 300 bytes can hold four whole 64-byte blocks and a remainder, so runs of
        // blocks in one call are tested as well as the buffering of partial ones.
        while (done < size) {
            const std::size_t n =
                std::min(size - done, std::uniform_int_distribution<std::size_t>(0, 300)(rng));
            fast.update(buffer.data() + offset + done, n);
            done += n;
        }
        unsigned char a[C::digest_size], b[C::digest_size];
        fast.finish(a);
        portable_copy.finish(b);
        EXPECT_EQ(to_hex(a, sizeof a), to_hex(b, sizeof b));
    }
}

TEST(hash_sha_extensions, agree_with_the_portable_compression) {
    if (!krel::cpu::supports(krel::cpu::sha_ni_requirement))
        GTEST_SKIP() << "no SHA extensions";
    // The three runs share one generator, so each algorithm gets different sizes, offsets and
    // contents.
    std::mt19937 rng(1802);
    extensions_match_portable<krel::hash::sha1::computer_optimized>(rng);
    extensions_match_portable<krel::hash::sha224::computer_optimized>(rng);
    extensions_match_portable<krel::hash::sha256::computer_optimized>(rng);
}

template <class X86, class OPT>
void check_sha3_file(const std::filesystem::path& file) {
    // The first form may run only where AVX2 is supported. The second is checked on each machine,
    // so the file is never skipped altogether.
    if (krel::cpu::supports(krel::cpu::avx2_requirement))
        check_msg_file<X86>(file);
    check_msg_file<OPT>(file);
}

TEST(hash_vectors, sha3_cavp_in_both_forms) {
    const auto dir = reference_vectors() / "hashes/SHA3";
    for (std::string kind : {"ShortMsg", "LongMsg"}) {
        check_sha3_file<krel::hash::sha3_224_x86::computer, krel::hash::sha3_224_optimized::computer>(
            dir / ("SHA3_224" + kind + ".rsp"));
        check_sha3_file<krel::hash::sha3_256_x86::computer, krel::hash::sha3_256_optimized::computer>(
            dir / ("SHA3_256" + kind + ".rsp"));
        check_sha3_file<krel::hash::sha3_384_x86::computer, krel::hash::sha3_384_optimized::computer>(
            dir / ("SHA3_384" + kind + ".rsp"));
        check_sha3_file<krel::hash::sha3_512_x86::computer, krel::hash::sha3_512_optimized::computer>(
            dir / ("SHA3_512" + kind + ".rsp"));
    }
}

TEST(hash_vectors, a_million_a) {
    // The length ends differently per block size. It is exactly 15,625 blocks of 64 bytes, so
    // SHA-1 and SHA-256 need a block of padding only; SHA-512 is left with 64 of 128 bytes, and
    // SHA3-256 with 128 of its 136.
    const bytes m(1000000, 'a');
    EXPECT_EQ(digest_hex<krel::hash::sha1::computer_optimized>(m), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(digest_hex<krel::hash::sha256::computer_optimized>(m),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(digest_hex<krel::hash::sha512::computer_optimized>(m),
              "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
              "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
    EXPECT_EQ(digest_hex<krel::hash::sha3_256::computer>(m),
              "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1");
}

// The pad byte and the closing 0x80 share the last byte of the block for a message of rate - 1
// bytes; a message of exactly one rate is followed by a block of padding only.
TEST(sha3, both_forms_agree_for_every_length_and_split) {
    if (!krel::cpu::supports(krel::cpu::avx2_requirement))
        GTEST_SKIP() << "no AVX2 with operating-system support on this machine";
    std::mt19937 rng(11);
    // 136 bytes is the rate of SHA3-256, so the lengths go up to 410, three of its blocks and two
    // bytes. The same range covers two full blocks of SHA3-224 (144 bytes), three of SHA3-384
    // (104) and five of SHA3-512 (72).
    for (std::size_t n = 0; n <= 3 * 136 + 2; ++n) {
        SCOPED_TRACE(n);
        const bytes m = pattern(n);
        // Random pieces on one side and a single update on the other compare the two forms and the
        // buffering in one step.
        EXPECT_EQ(digest_hex_chunked<krel::hash::sha3_256_x86::computer>(m, rng),
                  digest_hex<krel::hash::sha3_256_optimized::computer>(m));
        EXPECT_EQ(digest_hex_chunked<krel::hash::sha3_512_x86::computer>(m, rng),
                  digest_hex<krel::hash::sha3_512_optimized::computer>(m));
        EXPECT_EQ(digest_hex_chunked<krel::hash::sha3_224_x86::computer>(m, rng),
                  digest_hex<krel::hash::sha3_224_optimized::computer>(m));
        EXPECT_EQ(digest_hex_chunked<krel::hash::sha3_384_x86::computer>(m, rng),
                  digest_hex<krel::hash::sha3_384_optimized::computer>(m));
    }
}

TEST(sha3, selector_follows_the_probe) {
    {
        // The inner scope checks the unrestricted choice first, before the restriction below takes
        // effect for the rest of the test.
        krel::hash::sha3_256::computer c;
        EXPECT_EQ(c.is_x86(), krel::cpu::supports(krel::cpu::avx2_requirement));
    }
    // Leaves only SSE2 visible, so a computer constructed from here on can't choose the AVX2 form,
    // even on a processor that has it.
    krel::cpu::hidden::scoped_restriction no_avx2(krel::cpu::feature_set{krel::cpu::feature::sse2});
    krel::hash::sha3_256::computer c;
    EXPECT_FALSE(c.is_x86());
    krel::hash::sha3_256::computer copy = c;
    EXPECT_FALSE(copy.is_x86());
    // The helper constructs its own computer under the same restriction, so this digest comes from
    // the non-AVX2 form.
    EXPECT_EQ(digest_hex<krel::hash::sha3_256::computer>(text("abc")),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(crc32, check_value_and_restart) {
    krel::hash::crc32 c;
    // A CRC over no data is 0. As finish also restarts the computation, the same value after a
    // finished message shows that nothing was carried over.
    EXPECT_EQ(c.finish(), 0u);
    c.update(reinterpret_cast<const unsigned char*>("123456789"), 9);
    // 0xCBF43926 is the usual check value of this CRC-32 for the digits 1 to 9.
    EXPECT_EQ(c.finish(), 0xCBF43926u);
    EXPECT_EQ(c.finish(), 0u);
    // Split feeding.
    c.update(reinterpret_cast<const unsigned char*>("1234"), 4);
    c.update(reinterpret_cast<const unsigned char*>("56789"), 5);
    EXPECT_EQ(c.finish(), 0xCBF43926u);
    c.update(reinterpret_cast<const unsigned char*>("junk"), 4);
    c.reset();
    // zlib's crc32 of "The quick brown fox jumps over the lazy dog".
    const char* fox = "The quick brown fox jumps over the lazy dog";
    // 43 is the length of the sentence without its terminating null. The bytes of "junk" must not
    // count, since reset came after them.
    c.update(reinterpret_cast<const unsigned char*>(fox), 43);
    EXPECT_EQ(c.finish(), 0x414FA339u);
}

// Here the digest size is chosen at run time, so the output buffer is sized to match. An empty key
// selects the unkeyed hash.
std::string blake2b_hex(const bytes& message, int digest_size, const bytes& key) {
    krel::hash::blake2b::computer c(digest_size, key.data(), key.size());
    c.update(message.data(), message.size());
    std::vector<unsigned char> out(digest_size);
    c.finish(out.data());
    return to_hex(out);
}

TEST(blake2b, reference_vectors) {
    const auto records = read_rsp(reference_vectors() / "hashes/blake2/blake2b.txt");
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
        SCOPED_TRACE(r.line);
        bytes msg = r.hex("Msg");
        // As in the other vector files, Len is in bits and cuts off a placeholder byte of an empty
        // message.
        msg.resize(std::stoul(r["Len"]) / 8);
        EXPECT_EQ(blake2b_hex(msg, 64, {}), to_hex(r.hex("MD")));
    }
}

// Expected values from Python's hashlib.blake2b (key, digest_size).
TEST(blake2b, keys_lengths_and_block_edges) {
    // The keys are the bytes 0, 1, 2 and so on, and the shorter ones are prefixes of the longest.
    // 64 bytes is the largest key BLAKE2b accepts.
    bytes key64(64);
    for (int i = 0; i < 64; ++i)
        key64[i] = static_cast<unsigned char>(i);
    const bytes key32(key64.begin(), key64.begin() + 32);
    const bytes key16(key64.begin(), key64.begin() + 16);
    // The values wrap after 255, so byte 256 is 0 again.
    bytes m(300);
    for (int i = 0; i < 300; ++i)
        m[i] = static_cast<unsigned char>(i);
    auto prefix = [&](std::size_t n) { return bytes(m.begin(), m.begin() + n); };

    // A key is padded to a 128-byte block that is hashed ahead of the message, so even an empty
    // message has one block of input here.
    EXPECT_EQ(blake2b_hex({}, 64, key64), "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
                                          "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568");
    EXPECT_EQ(blake2b_hex(text("abc"), 64, key64), "06bbc3dedf13a31139498655251b7588ccd3bb5aaa071b2d44d8e0a04095579e"
                                                   "d590fbfdcf941f4370ce5ce623624e7a76d33e7a8109dcda9b57d72f8f8efa51");
    EXPECT_EQ(blake2b_hex(text("abc"), 32, key16), "3fd8fd31501cdbe942607b204368e3dc4ebce5744de1a955a6025f5c9848bb20");
    // The digest length is part of the parameter block: not a prefix of the 64-byte digest.
    EXPECT_EQ(blake2b_hex(text("abc"), 32, {}), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
    EXPECT_EQ(blake2b_hex(text("abc"), 1, {}), "6b");
    // BLAKE2b marks its last block, so a full block can't be compressed until it is known whether
    // more follows. 128 bytes must end as a single final block, while 129 bytes make a second one
    // holding one byte.
    EXPECT_EQ(blake2b_hex(prefix(128), 64, {}), "2319e3789c47e2daa5fe807f61bec2a1a6537fa03f19ff32e87eecbfd64b7e0e"
                                                "8ccff439ac333b040f19b0c4ddd11a61e24ac1fe0f10a039806c5dcc0da3d115");
    EXPECT_EQ(blake2b_hex(prefix(129), 64, {}), "f59711d44a031d5f97a9413c065d1e614c417ede998590325f49bad2fd444d3e"
                                                "4418be19aec4e11449ac1a57207898bc57d76a1bcf3566292c20c683a5c4648f");
    // With the key block in front, 127 bytes of message make 255 bytes of input and 128 make
    // exactly two blocks. Below, 256 make exactly three and 257 start a fourth.
    EXPECT_EQ(blake2b_hex(prefix(127), 48, key32),
              "7238400637bd53c48492dd9ab08152492d926b950a742d544202caf381ce9d0a4091beb0d9ecd1201ed7de7c8c68e395");
    EXPECT_EQ(blake2b_hex(prefix(128), 48, key32),
              "4330871589e9c5a9169dd74ba519fd0f0a964671c76a919ac9b5203d0fe804e4774b5b0a31185aa0dd38a081a0a8e37b");
    EXPECT_EQ(blake2b_hex(prefix(256), 48, key32),
              "e0cfeb9ddeb16141e9863bb192e2352c93369c31d5b765956669cda043705fbd9e6621033133f2f4a70f711ecefea4e6");
    EXPECT_EQ(blake2b_hex(prefix(257), 48, key32),
              "b3db2c3660246de14b8f19b133d868ff30026e65308416e8caa1645b1371ecdefe72a5f94954489b33efe4f5c3dc548d");
}

TEST(blake2b, split_and_repeat_under_one_key) {
    bytes key(32, 0x5a);
    // One object serves all three rounds, so finish has to return it to the keyed starting state,
    // not to an unkeyed one.
    krel::hash::blake2b::computer c(48, key.data(), key.size());
    bytes m(400);
    for (int i = 0; i < 400; ++i)
        m[i] = static_cast<unsigned char>(i * 13);
    const std::string whole = blake2b_hex(m, 48, key);
    std::mt19937 rng(3);
    for (int round = 0; round < 3; ++round) {
        std::size_t i = 0;
        while (i < m.size()) {
            // Pieces of 0 to 200 bytes include empty ones and ones that cross a 128-byte block
            // edge; each round splits the message differently.
            std::size_t n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(0, 200)(rng), m.size() - i);
            c.update(m.data() + i, n);
            i += n;
        }
        unsigned char out[48];
        c.finish(out);
        EXPECT_EQ(to_hex(out, 48), whole);
    }
}

} // namespace
