/*
 * Checks the GF(2^128) product and the GHASH computers of GCM against published values and against
 * one another. A plain block-by-block GHASH, built here on the single product, is the yardstick
 * for the computer with a table, the one whose table is refused, and the carry-less one where the
 * CPU has it. Field laws are tried on the product first, since the yardstick rests on it. Whole
 * GCM messages then go through the accepted and the refused table, which a scoped refusal object
 * selects while a computer is being built. The last test covers append_be, which also writes the
 * length block here.
 */
#include "crypto_test_support.h"

#include "krel_block_cipher_mode_of_operation_aead_gcm.h"
#include "krel_cpu_features.h"
#include "krel_exception.h"
#include "krel_ghash_bits.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

using namespace krel_test;
namespace aead = krel::block_cipher_mode_of_operation::aead;
namespace cpu = krel::cpu;

namespace {

// The product overwrites its first operand, so x is taken by value: the caller's block stays as it
// was and calls can be nested.
bytes multiply(bytes x, const bytes& h) {
    aead::hidden::gcm_gf128_multiply(mview(x), view(h));
    return x;
}

// GHASH (SP 800-38D) of A and C straight from the bitwise product: each block, zero-padded, XORed into Y
// and multiplied by H; then the block of the two bit lengths.
bytes ghash_bitwise(const bytes& h, const bytes& a, const bytes& c) {
    bytes y(16, 0);
    // Only bytes that exist are XORed, which equals padding the last block with zeros. With 20
    // bytes the second round changes y[0] to y[3] and still multiplies the whole block. Empty data
    // adds no round at all.
    auto absorb = [&](const bytes& data) {
        for (std::size_t i = 0; i < data.size(); i += 16) {
            for (std::size_t k = 0; k < 16 && i + k < data.size(); ++k)
                y[k] ^= data[i + k];
            y = multiply(y, h);
        }
    };
    // Two separate calls, because A and C are each padded to a block border of their own. Joining
    // them first would let C start inside A's last block and give another hash.
    absorb(a);
    absorb(c);
    krel::array<unsigned char, 16> lengths;
    // append_be writes eight bytes, so the two calls fill the block exactly. For 20 bytes of A and
    // 60 of C the numbers are 160 and 480.
    krel::append_be(lengths, 8 * a.size());
    krel::append_be(lengths, 8 * c.size());
    absorb(bytes(lengths.begin(), lengths.end()));
    return y;
}

// The same through a GHASH computer of the library.
template <class Computer> bytes ghash_with(Computer& g, const bytes& a, const bytes& c) {
    // The order matters: reset drops what an earlier message left, begin_text marks where A ends
    // and C starts, and finish, which is handed no lengths, closes the hash.
    g.reset();
    g.update(a.data(), a.size());
    g.begin_text();
    g.update(c.data(), c.size());
    bytes out(16);
    g.finish(out.data());
    return out;
}

// The test cases of the original GCM paper (McGrew and Viega) with their hash subkeys and GHASH values.
const bytes text64 =
    from_hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c"
             "7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985");
const bytes aad20 = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
// The hex strings h and ghash are the hash subkey and the expected result; number only labels a
// failure.
struct ghash_case {
    int number;
    const char* h;
    bytes a;
    bytes c;
    const char* ghash;
};
// This array copies from text64 and aad20, so it has to stay below them: objects in one file are
// initialised in order of definition. Case 1 hashes nothing but a zero length block, so Y remains
// zero whatever H is. Case 4 cuts the text to 60 bytes, so that with 20 bytes of AAD both parts
// end in a partial block.
const ghash_case ghash_cases[] = {
    {1, "66e94bd4ef8a2c3b884cfa59ca342b2e", {}, {}, "00000000000000000000000000000000"},
    {2,
     "66e94bd4ef8a2c3b884cfa59ca342b2e",
     {},
     from_hex("0388dace60b6a392f328c2b971b2fe78"),
     "f38cbb1ad69223dcc3457ae5b6b0f885"},
    {3, "b83b533708bf535d0aa6e52980d53b78", {}, text64, "7f1b32b81b820d02614f8895ac1d4eac"},
    {4, "b83b533708bf535d0aa6e52980d53b78", aad20, bytes(text64.begin(), text64.begin() + 60),
     "698e57f70e6ecc7fd9463b7260a9ae5f"},
};

} // namespace

// SP 800-38D's bit order: 0x80... is the identity, 0x40... is x, and x127 times x overflows into R.
TEST(ghash_bits, field_identities) {
    // A fixed seed, so that a failing block comes up again on the next run.
    std::mt19937 rng(29);
    bytes random_block(16);
    for (auto& b : random_block)
        b = static_cast<unsigned char>(rng());
    const bytes zero(16, 0);
    const bytes one = from_hex("80000000000000000000000000000000");
    const bytes x = from_hex("40000000000000000000000000000000");
    const bytes x127 = from_hex("00000000000000000000000000000001");
    EXPECT_EQ(to_hex(multiply(random_block, zero)), to_hex(zero));
    EXPECT_EQ(to_hex(multiply(zero, random_block)), to_hex(zero));
    EXPECT_EQ(to_hex(multiply(random_block, one)), to_hex(random_block));
    EXPECT_EQ(to_hex(multiply(one, random_block)), to_hex(random_block));
    EXPECT_EQ(to_hex(multiply(x127, x)), "e1000000000000000000000000000000");
    // The set bit is the lowest of byte 14, which is x119. Times x it becomes x120, the top bit of
    // byte 15, so this checks the carry across a byte border without any reduction.
    EXPECT_EQ(to_hex(multiply(from_hex("00000000000000000000000000000100"), x)),
              "00000000000000000000000000000080");

    for (int i = 0; i < 50; ++i) {
        bytes a(16), b(16), c(16);
        for (auto* v : {&a, &b, &c})
            for (auto& byte : *v)
                byte = static_cast<unsigned char>(rng());
        // Commuted operands must agree even though the two arguments play different parts, one
        // being overwritten and the other only read.
        EXPECT_EQ(to_hex(multiply(a, b)), to_hex(multiply(b, a)));
        EXPECT_EQ(to_hex(multiply(multiply(a, b), c)), to_hex(multiply(a, multiply(b, c))));
        // Addition in this field is XOR, so (a + b)c must equal ac + bc byte for byte.
        bytes sum = a;
        for (int k = 0; k < 16; ++k)
            sum[k] ^= b[k];
        bytes distributed = multiply(a, c);
        const bytes bc = multiply(b, c);
        for (int k = 0; k < 16; ++k)
            distributed[k] ^= bc[k];
        EXPECT_EQ(to_hex(multiply(sum, c)), to_hex(distributed));
        // A square: X and H are one block.
        bytes square = a;
        // Both views name the same buffer here, unlike in multiply, where x is a copy. The product
        // must not read bytes of H that it has already overwritten.
        aead::hidden::gcm_gf128_multiply(mview(square), view(square));
        EXPECT_EQ(to_hex(square), to_hex(multiply(a, a)));
    }
}

TEST(ghash_bits, reference_values_on_every_computer) {
    // The first product of test case 2, as the GCM paper lists it.
    EXPECT_EQ(to_hex(multiply(from_hex("0388dace60b6a392f328c2b971b2fe78"),
                              from_hex("66e94bd4ef8a2c3b884cfa59ca342b2e"))),
              "5e2ec746917062882c85b0685353deb7");
    for (const auto& c : ghash_cases) {
        SCOPED_TRACE(c.number);
        const bytes h = from_hex(c.h);
        EXPECT_EQ(to_hex(ghash_bitwise(h, c.a, c.c)), c.ghash);

        aead::hidden::gcm_ghash_table with_table(h.data());
        // Without this check a computer that got no table would still give the right hash, and the
        // table path would go untested.
        ASSERT_TRUE(with_table.has_table());
        EXPECT_EQ(to_hex(ghash_with(with_table, c.a, c.c)), c.ghash);
        {
            // The refusal holds until the end of this block, so the computer must be built after
            // it and inside the braces.
            aead::hidden::scoped_ghash_table_refusal refuse;
            aead::hidden::gcm_ghash_table without_table(h.data());
            ASSERT_FALSE(without_table.has_table());
            EXPECT_EQ(to_hex(ghash_with(without_table, c.a, c.c)), c.ghash);
            // Copies of a table-less computer stay table-less and agree.
            aead::hidden::gcm_ghash_table copy = without_table;
            EXPECT_EQ(to_hex(ghash_with(copy, c.a, c.c)), c.ghash);
        }
        // The carry-less instructions cannot run on a CPU that lacks them, so there this part is
        // left out.
        if (cpu::supports(cpu::pclmul_requirement)) {
            aead::hidden::gcm_ghash_x86_pclmulqdq_with_block_folding clmul(h.data());
            EXPECT_EQ(to_hex(ghash_with(clmul, c.a, c.c)), c.ghash);
        }
    }
}

// Whole GCM messages: with the table refused, the tags and texts equal those of the table path and of the
// GCM paper.
TEST(ghash_bits, gcm_without_its_table_gives_the_same_tags) {
    // In each row, text is the number of plaintext bytes and aad tells whether aad20 is
    // authenticated. Case 6 has an IV that is not 12 bytes long, which GCM passes through GHASH to
    // get its first counter block, so there the hash is used for more than the tag. Case 16 has a
    // 32-byte key.
    const struct {
        int number;
        const char* key;
        const char* iv;
        bool aad;
        std::size_t text;
        const char* ct;
        const char* tag;
    } cases[] = {
        {1, "00000000000000000000000000000000", "000000000000000000000000", false, 0, "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {2, "00000000000000000000000000000000", "000000000000000000000000", false, 16,
         "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
        {4, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", true, 60,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba"
         "30b396a0a"
         "ac973d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {6, "feffe9928665731c6d6a8f9467308308",
         "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416a"
         "edbf5a0de"
         "6a57a637b39b",
         true, 60,
         "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62"
         "875d2aca4"
         "17034c34aee5",
         "619cc5aefffe0bfa462af43c1699d050"},
        {16, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         true, 60,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f"
         "61e6393ba"
         "7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    const bytes plain =
        from_hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fc"
                 "f0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    // The carry-less computer is kept out, so the table computer is the one built.
    cpu::hidden::scoped_restriction no_clmul(cpu::feature_set{cpu::feature::sse2});
    // An optional, so that the refusal can be lifted and put back in the second loop; a plain
    // scoped object would last to the end of the test.
    std::optional<aead::hidden::scoped_ghash_table_refusal> refuse;
    refuse.emplace();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const bytes key = from_hex(c.key), iv = from_hex(c.iv);
        aead::gcm_optimized1<krel::aes_optimized2> g(key.data(), key.size());
        // Stops the test if the carry-less computer was chosen after all, since the comparison
        // would then say nothing about the table.
        ASSERT_FALSE(g.ghash_is_accelerated());
        bytes data(plain.begin(), plain.begin() + static_cast<long>(c.text)), tag(16);
        // Cases 1 and 2 encrypt zero bytes instead of the shared plaintext.
        if (c.number <= 2)
            data.assign(c.text, 0);
        // The array has one piece in every case; passing a count of 0 below is what leaves the AAD
        // out.
        const aead::byte_range pieces[] = {view(aad20)};
        ASSERT_TRUE(
            g.encrypt(iv.data(), iv.size(), data.data(), data.size(), tag.data(), 16, pieces, c.aad ? 1 : 0));
        EXPECT_EQ(to_hex(data), c.ct);
        EXPECT_EQ(to_hex(tag), c.tag);
        // Encryption worked in place, so data now holds the ciphertext, and the tag just written
        // must be accepted for it.
        ASSERT_TRUE(
            g.decrypt(iv.data(), iv.size(), data.data(), data.size(), tag.data(), 16, pieces, c.aad ? 1 : 0));
    }

    std::mt19937 rng(31);
    // The lengths run 0, 13, 26 up to 195. Apart from 0 none is a multiple of 16, so the text ends
    // in a partial block.
    for (std::size_t n = 0; n < 200; n += 13) {
        SCOPED_TRACE(n);
        // The IV has at least one byte, and for these n its length is never 12, so GHASH also
        // processes the IV. At n = 0 both text and AAD are empty.
        bytes key(16), iv(1 + n % 30), text(n), aad(n % 41);
        for (auto* b : {&key, &iv, &text, &aad})
            for (auto& x : *b)
                x = static_cast<unsigned char>(rng());
        // Built while the refusal from above, or from the previous round, is in force, so this one
        // has no table.
        aead::gcm_optimized1<krel::aes_optimized2> bitwise(key.data(), key.size());
        std::optional<aead::gcm_optimized1<krel::aes_optimized2>> table;
        // A table computer, built while no refusal is in force.
        refuse.reset();
        table.emplace(key.data(), key.size());
        // Put back at once, or the next round would build its bitwise computer with a table and
        // compare two equal paths.
        refuse.emplace();
        bytes a = text, b = text, ta(16), tb(16);
        const aead::byte_range pieces[] = {view(aad)};
        ASSERT_TRUE(bitwise.encrypt(iv.data(), iv.size(), a.data(), a.size(), ta.data(), 16, pieces, 1));
        ASSERT_TRUE(table->encrypt(iv.data(), iv.size(), b.data(), b.size(), tb.data(), 16, pieces, 1));
        EXPECT_EQ(to_hex(a), to_hex(b));
        EXPECT_EQ(to_hex(ta), to_hex(tb));
    }
}

TEST(ghash_bits, append_be_fills_the_block_buffer) {
    krel::array<unsigned char, 16> block;
    // The value always takes eight bytes, most significant first, however small it is: 0xF0 below
    // becomes seven zero bytes and f0.
    krel::append_be(block, 0x0102030405060708ull);
    EXPECT_EQ(block.size(), 8);
    EXPECT_EQ(to_hex(block.data(), 8), "0102030405060708");
    krel::append_be(block, 0xF0);
    EXPECT_EQ(block.size(), 16);
    EXPECT_EQ(to_hex(block.data(), 16), "010203040506070800000000000000f0");
    // The block is full, so the call must throw and leave size and content as they were.
    EXPECT_THROW(krel::append_be(block, 1), krel::general_exception);
    EXPECT_EQ(block.size(), 16);
    EXPECT_EQ(to_hex(block.data(), 16), "010203040506070800000000000000f0");

    krel::array<unsigned char, 16> nearly_full;
    // Ten bytes leave room for six, fewer than the eight needed, so a partial write would show in
    // the size checked at the end. The temporary from from_hex lives until the end of this
    // statement, long enough for append to read it.
    nearly_full.append(krel::array_const_ref<unsigned char>(from_hex("0102030405060708090a").data(), 10));
    try {
        krel::append_be(nearly_full, 1);
        // Reached only if append_be did not throw.
        ADD_FAILURE() << "no capacity error";
    } catch (const krel::general_exception& e) {
        krel::string message;
        e.message(message);
        // Data and size are passed together, so the comparison does not depend on a terminating
        // zero.
        EXPECT_EQ(std::string(message.data(), static_cast<std::size_t>(message.size())),
                  "Requested capacity too large");
    }
    EXPECT_EQ(nearly_full.size(), 10);
}
