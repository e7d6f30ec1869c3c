#include "crypto_test_support.h"

#include "krel_aes.h"
#include "krel_block_cipher_selector.h"
#include "krel_cpu_features.h"
#include "krel_exception.h"

#include <optional>
#include <random>

using namespace krel_test;
using krel::cpu::feature_set;
namespace cpu = krel::cpu;

namespace {

// ---- processor-feature probe ----

struct fake_processor : cpu::hidden::processor {
    std::map<std::pair<std::uint32_t, std::uint32_t>, cpu::hidden::cpuid_result> leaves;
    std::uint64_t xcr0 = 0;
    int cpuid_calls = 0;
    int xgetbv_calls = 0;
    cpu::hidden::cpuid_result cpuid(std::uint32_t leaf, std::uint32_t subleaf) override {
        ++cpuid_calls;
        auto it = leaves.find({leaf, subleaf});
        return it == leaves.end() ? cpu::hidden::cpuid_result{} : it->second;
    }
    std::uint64_t xgetbv0() override {
        ++xgetbv_calls;
        return xcr0;
    }
};

// A processor with SSE2, AES, PCLMULQDQ, SSSE3, XSAVE, OSXSAVE, AVX and AVX2.
fake_processor modern_processor(std::uint32_t highest_leaf = 13) {
    fake_processor p;
    p.leaves[{0, 0}].eax = highest_leaf;
    p.leaves[{0x80000000, 0}].eax = 0x80000008;
    auto& l1 = p.leaves[{1, 0}];
    l1.edx = 1u << 26;
    l1.ecx = (1u << 1) | (1u << 9) | (1u << 25) | (1u << 26) | (1u << 27) | (1u << 28);
    p.leaves[{7, 0}].ebx = (1u << 5) | (1u << 16);
    p.xcr0 = 0xE7; // x87, SSE, AVX, opmask, ZMM
    return p;
}

TEST(cpu_features, detects_the_table_entries) {
    auto p = modern_processor();
    const feature_set f = cpu::hidden::detect(p);
    for (int i : {cpu::feature::sse2, cpu::feature::aes, cpu::feature::pclmulqdq, cpu::feature::ssse3,
                  cpu::feature::xsave, cpu::feature::osxsave, cpu::feature::avx, cpu::feature::avx2,
                  cpu::feature::avx512f}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(f.has(i));
    }
    EXPECT_FALSE(f.has(cpu::feature::fma));
    // Leaf 1, leaf 7 and leaf 13/1 are each executed once besides the two range queries.
    EXPECT_LE(p.cpuid_calls, 2 + 7);
}

TEST(cpu_features, avx_needs_the_operating_system_to_enable_ymm_state) {
    struct {
        const char* name;
        std::uint64_t xcr0;
        bool osxsave;
        bool avx2_expected;
        bool avx512_expected;
    } cases[] = {
        {"ymm and zmm enabled", 0xE7, true, true, true},
        {"ymm enabled, zmm not", 0x07, true, true, false},
        {"only sse state", 0x03, true, false, false},
        {"avx state without sse state", 0x05, true, false, false},
        {"no osxsave: xgetbv not allowed", 0xE7, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = modern_processor();
        p.xcr0 = c.xcr0;
        if (!c.osxsave)
            p.leaves[{1, 0}].ecx &= ~(1u << 27);
        const feature_set f = cpu::hidden::detect(p);
        EXPECT_EQ(f.has(cpu::feature::avx2), c.avx2_expected);
        EXPECT_EQ(f.has(cpu::feature::avx), c.avx2_expected);
        EXPECT_EQ(f.has(cpu::feature::avx512f), c.avx512_expected);
        if (!c.osxsave) {
            EXPECT_EQ(p.xgetbv_calls, 0);
        }
        // Features outside the vector state are unaffected.
        EXPECT_TRUE(f.has(cpu::feature::aes));
        // The SHA-3 vector form is chosen only with all four bits.
        bool all = true;
        for (int i : {cpu::feature::xsave, cpu::feature::osxsave, cpu::feature::avx, cpu::feature::avx2})
            all = all && f.has(i);
        EXPECT_EQ(all, c.avx2_expected);
    }
}

// The eight-lane audio kernels need AVX-512 F, DQ and BW, and the opmask and ZMM state enabled.
TEST(cpu_features, avx512_dq_bw_requirement_needs_each_feature_and_the_zmm_state) {
    struct {
        const char* name;
        std::uint32_t leaf7ebx;
        std::uint64_t xcr0;
        bool expected;
    } cases[] = {
        {"F, DQ and BW with zmm state", (1u << 16) | (1u << 17) | (1u << 30), 0xE7, true},
        {"zmm state off", (1u << 16) | (1u << 17) | (1u << 30), 0x07, false},
        {"no DQ", (1u << 16) | (1u << 30), 0xE7, false},
        {"no BW", (1u << 16) | (1u << 17), 0xE7, false},
    };
    auto covers = [](const feature_set& f, const feature_set& requirement) {
        for (int w = 0; w < 4; ++w)
            if ((f.words[w] & requirement.words[w]) != requirement.words[w])
                return false;
        return true;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = modern_processor();
        p.leaves[{7, 0}].ebx = (1u << 5) | c.leaf7ebx;
        p.xcr0 = c.xcr0;
        EXPECT_EQ(covers(cpu::hidden::detect(p), cpu::avx512dq_bw_requirement), c.expected);
    }
}

// The requirements of the SHA-extension and 256-bit AES code: SHA and SSE4.1 need no operating
// system state, VAES and VPCLMULQDQ are dropped with the YMM state.
TEST(cpu_features, sha_and_vaes_requirements_follow_cpuid_and_xcr0) {
    auto covers = [](const feature_set& f, const feature_set& requirement) {
        for (int i = 0; i < 4; ++i)
            if ((f.words[i] & requirement.words[i]) != requirement.words[i])
                return false;
        return true;
    };
    for (std::uint64_t xcr0 : {std::uint64_t{0xE7}, std::uint64_t{0x07}, std::uint64_t{0x03}}) {
        SCOPED_TRACE(xcr0);
        auto p = modern_processor();
        p.xcr0 = xcr0;
        p.leaves[{1, 0}].ecx |= 1u << 19;               // SSE4.1
        p.leaves[{7, 0}].ebx |= 1u << 29;               // SHA
        p.leaves[{7, 0}].ecx |= (1u << 9) | (1u << 10); // VAES, VPCLMULQDQ
        const feature_set f = cpu::hidden::detect(p);
        EXPECT_TRUE(covers(f, cpu::sha_ni_requirement));
        EXPECT_TRUE(covers(f, cpu::aes_clmul_requirement));
        EXPECT_EQ(covers(f, cpu::vaes_avx2_requirement), (xcr0 & 0x6) == 0x6);
        EXPECT_EQ(f.has(cpu::feature::vpclmulqdq), (xcr0 & 0x6) == 0x6);
    }
    // Without SSE4.1 the SHA-extension code is not chosen even when SHA is listed.
    auto p = modern_processor();
    p.leaves[{7, 0}].ebx |= 1u << 29;
    EXPECT_FALSE(covers(cpu::hidden::detect(p), cpu::sha_ni_requirement));
}

TEST(cpu_features, leaves_beyond_the_highest_are_absent) {
    auto p = modern_processor(6);
    p.leaves[{7, 0}].ebx = 0xFFFFFFFF; // would be read if the range check were missing
    const feature_set f = cpu::hidden::detect(p);
    for (int i = 61; i <= 142; ++i)
        EXPECT_FALSE(f.has(i)) << i;
    EXPECT_TRUE(f.has(cpu::feature::aes));
}

TEST(cpu_features, requirements) {
    EXPECT_TRUE(cpu::supports(feature_set{}));
    // Every x86-64 processor has SSE2.
    EXPECT_TRUE(cpu::supports(feature_set{cpu::feature::sse2}));
    feature_set impossible{cpu::feature::sse2};
    impossible.set(197); // leaf 0x8000001F EAX bit 5: pick a bit and make sure a missing one fails
    if (!cpu::detected_features().has(197)) {
        EXPECT_FALSE(cpu::supports(impossible));
    }
    {
        cpu::hidden::scoped_restriction r(feature_set{cpu::feature::sse2});
        EXPECT_FALSE(cpu::supports(cpu::aes_ni_requirement));
        EXPECT_FALSE(krel::aes_x86_aes_ni::is_supported());
        EXPECT_TRUE(cpu::supports(feature_set{cpu::feature::sse2}));
    }
    EXPECT_EQ(cpu::supports(cpu::aes_ni_requirement), cpu::detected_features().has(cpu::feature::aes));
}

// ---- AES ----

template <class A>
bytes ecb_encrypt(const bytes& key, const bytes& pt) {
    typename A::encryptor e(key.data(), key.size());
    bytes out(pt.size());
    e.encrypt(out.data(), pt.data(), pt.size());
    return out;
}
template <class A>
bytes ecb_decrypt(const bytes& key, const bytes& ct) {
    typename A::decryptor d(key.data(), key.size());
    bytes out(ct.size());
    d.decrypt(out.data(), ct.data(), ct.size());
    return out;
}

template <class A>
void check_fips197() {
    const bytes pt = from_hex("00112233445566778899aabbccddeeff");
    const struct {
        const char* key;
        const char* ct;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(to_hex(ecb_encrypt<A>(from_hex(c.key), pt)), c.ct);
        EXPECT_EQ(to_hex(ecb_decrypt<A>(from_hex(c.key), from_hex(c.ct))), to_hex(pt));
        // In-place single block.
        typename A::encryptor e(from_hex(c.key).data(), from_hex(c.key).size());
        bytes b = pt;
        e.encrypt_block_in_place(b.data());
        EXPECT_EQ(to_hex(b), c.ct);
    }
    // FIPS 197 appendix B.
    EXPECT_EQ(to_hex(ecb_encrypt<A>(from_hex("2b7e151628aed2a6abf7158809cf4f3c"),
                                     from_hex("3243f6a8885a308d313198a2e0370734"))),
              "3925841d02dc09fbdc118597196a0b32");
}

TEST(aes, fips197_portable) { check_fips197<krel::aes_optimized2>(); }

TEST(aes, fips197_aes_ni) {
    if (!krel::aes_x86_aes_ni::is_supported())
        GTEST_SKIP() << "no AES-NI";
    check_fips197<krel::aes_x86_aes_ni>();
}

// NIST CAVP ECB known-answer and multi-block files, both implementations.
TEST(aes, cavp_ecb_both_implementations) {
    const bool ni = krel::aes_x86_aes_ni::is_supported();
    int checked = 0;
    for (std::string kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"})
        for (std::string bits : {"128", "192", "256"}) {
            const auto file = reference_vectors() / "ciphers/AES/ECB" / ("ECB" + kind + bits + ".rsp");
            SCOPED_TRACE(file.string());
            for (const auto& r : read_rsp(file)) {
                SCOPED_TRACE(r.line);
                const bytes key = r.hex("KEY"), pt = r.hex("PLAINTEXT"), ct = r.hex("CIPHERTEXT");
                if (r.section.count("ENCRYPT")) {
                    EXPECT_EQ(to_hex(ecb_encrypt<krel::aes_optimized2>(key, pt)), to_hex(ct));
                    if (ni) {
                        EXPECT_EQ(to_hex(ecb_encrypt<krel::aes_x86_aes_ni>(key, pt)), to_hex(ct));
                    }
                } else {
                    EXPECT_EQ(to_hex(ecb_decrypt<krel::aes_optimized2>(key, ct)), to_hex(pt));
                    if (ni) {
                        EXPECT_EQ(to_hex(ecb_decrypt<krel::aes_x86_aes_ni>(key, ct)), to_hex(pt));
                    }
                }
                ++checked;
            }
        }
    EXPECT_GT(checked, 500);
}

// The eight-block grouping of the AES-NI code is invisible: buffers of 8, 9 and 17 blocks equal
// block-by-block encryption, in both implementations and for every key size.
TEST(aes, buffer_operations_equal_single_blocks) {
    std::mt19937 rng(5);
    for (std::size_t key_size : {16, 24, 32})
        for (std::size_t blocks : {1, 7, 8, 9, 16, 17}) {
            SCOPED_TRACE(key_size * 100 + blocks);
            bytes key(key_size), data(16 * blocks);
            for (auto& b : key)
                b = static_cast<unsigned char>(rng());
            for (auto& b : data)
                b = static_cast<unsigned char>(rng());
            krel::aes_optimized2::encryptor e(key.data(), key.size());
            bytes expected = data;
            for (std::size_t i = 0; i < blocks; ++i)
                e.encrypt_block_in_place(expected.data() + 16 * i);
            EXPECT_EQ(to_hex(ecb_encrypt<krel::aes_optimized2>(key, data)), to_hex(expected));
            EXPECT_EQ(to_hex(ecb_decrypt<krel::aes_optimized2>(key, expected)), to_hex(data));
            if (krel::aes_x86_aes_ni::is_supported()) {
                krel::aes_x86_aes_ni::encryptor n(key.data(), key.size());
                bytes in_place = data;
                n.encrypt_in_place(in_place.data(), in_place.size());
                EXPECT_EQ(to_hex(in_place), to_hex(expected));
                krel::aes_x86_aes_ni::decryptor nd(key.data(), key.size());
                nd.decrypt_in_place(in_place.data(), in_place.size());
                EXPECT_EQ(to_hex(in_place), to_hex(data));
            }
        }
}

// Only the three AES key lengths make a key object; every other length is refused before a round key
// is read or written, in both implementations, for encryption and decryption.
template <class Aes> void check_key_lengths() {
    const bytes key(80, 0x5A);
    for (std::size_t size = 0; size <= key.size(); ++size) {
        SCOPED_TRACE(size);
        const bool valid = size == 16 || size == 24 || size == 32;
        if (valid) {
            EXPECT_NO_THROW(typename Aes::encryptor(key.data(), size));
            EXPECT_NO_THROW(typename Aes::decryptor(key.data(), size));
        } else {
            EXPECT_THROW(typename Aes::encryptor(key.data(), size), krel::general_exception);
            EXPECT_THROW(typename Aes::decryptor(key.data(), size), krel::general_exception);
        }
    }
}

TEST(aes, refuses_every_key_length_but_16_24_and_32) {
    check_key_lengths<krel::aes_optimized2>();
    if (krel::aes_x86_aes_ni::is_supported())
        check_key_lengths<krel::aes_x86_aes_ni>();
}

// ---- counter mode of the ciphers ----

// The counter blocks of n steps from start, enciphered block by block with the table cipher and
// XORed into in: the reference the counter-mode code of every path must equal.
bytes reference_ctr(const bytes& key, bytes counter, const unsigned char* in, std::size_t blocks,
                    bool inc32) {
    krel::aes_optimized2::encryptor e(key.data(), key.size());
    bytes out(in, in + 16 * blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        unsigned char stream[16];
        e.encrypt_block(stream, counter.data());
        for (int k = 0; k < 16; ++k)
            out[16 * i + k] ^= stream[k];
        for (int k = 15; k >= (inc32 ? 12 : 0); --k)
            if (++counter[k] != 0)
                break;
    }
    return out;
}

// Counters whose low 32 or 64 bits wrap inside the run, or that wrap as a whole, next to random
// ones: the carry rules of counter mode (all 128 bits) and of GCM's inc32 (the last 32 bits only).
bytes test_counter(std::mt19937& rng) {
    bytes c = random_buffer(16, rng);
    const unsigned back = std::uniform_int_distribution<unsigned>(1, 40)(rng);
    switch (rng() % 5) {
    case 0: // low 64 bits just below the wrap
        for (int k = 8; k < 16; ++k)
            c[k] = 0xff;
        c[15] = static_cast<unsigned char>(0x100 - back);
        break;
    case 1: // low 32 bits just below the wrap
        for (int k = 12; k < 16; ++k)
            c[k] = 0xff;
        c[15] = static_cast<unsigned char>(0x100 - back);
        break;
    case 2: // the whole counter just below the wrap
        for (auto& b : c)
            b = 0xff;
        c[15] = static_cast<unsigned char>(0x100 - back);
        break;
    default:
        break;
    }
    return c;
}

// Every counter-mode path (256-bit AES rounds, 128-bit AES-NI, tables) against block-by-block
// encryption: random whole-block lengths up to 4096 bytes, unaligned buffers, in place and not.
TEST(aes, counter_mode_on_every_path_equals_block_by_block_encryption) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 120; ++round) {
        const std::size_t key_size = 16 + 8 * (rng() % 3);
        const bytes key = random_buffer(key_size, rng);
        const bytes counter = test_counter(rng);
        const std::size_t blocks = std::uniform_int_distribution<std::size_t>(0, 256)(rng);
        const std::size_t in_offset = rng() % 16, out_offset = rng() % 16;
        const bool in_place = rng() % 2 == 0;
        const bool inc32 = rng() % 2 == 0;
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << ", key " << key_size << ", " << blocks << " blocks, counter "
                     << to_hex(counter) << (inc32 ? ", inc32" : ""));
        bytes input = random_buffer(16 * blocks + 16, rng);
        const bytes expected = reference_ctr(key, counter, input.data() + in_offset, blocks, inc32);
        bytes expected_counter = counter;
        for (std::size_t i = 0; i < blocks; ++i)
            for (int k = 15; k >= (inc32 ? 12 : 0); --k)
                if (++expected_counter[k] != 0)
                    break;

        auto run = [&](const auto& cipher) {
            bytes c = counter;
            bytes buffer = input, output(16 * blocks + 16, 0);
            unsigned char* in = buffer.data() + in_offset;
            unsigned char* out = in_place ? in : output.data() + out_offset;
            if (inc32)
                cipher.ctr32_xor(c.data(), out, in, blocks);
            else
                cipher.ctr128_xor(c.data(), out, in, blocks);
            EXPECT_EQ(to_hex(out, 16 * blocks), to_hex(expected));
            EXPECT_EQ(to_hex(c), to_hex(expected_counter));
        };
        on_each_code_path([&](code_path p) {
            if (p == code_path::portable) {
                run(krel::aes_optimized2::encryptor(key.data(), key.size()));
                return;
            }
            if (!krel::aes_x86_aes_ni::is_supported())
                return;
            krel::aes_x86_aes_ni::encryptor e(key.data(), key.size());
            EXPECT_EQ(e.uses_wide_rounds(), p == code_path::wide);
            run(e);
        });
    }
}

using aes_selector = krel::hidden::block_cipher_runtime_selector<krel::aes_x86_aes_ni, krel::aes_optimized2>;

TEST(aes, selector_choice_and_copies) {
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    const bytes pt = from_hex("00112233445566778899aabbccddeeff");
    for (bool force_portable : {false, true}) {
        SCOPED_TRACE(force_portable);
        std::optional<cpu::hidden::scoped_restriction> r;
        if (force_portable)
            r.emplace(feature_set{cpu::feature::sse2});
        auto* source = new aes_selector::encryptor(key.data(), key.size());
        EXPECT_EQ(source->is_accelerated(), !force_portable && krel::aes_x86_aes_ni::is_supported());
        aes_selector::encryptor copy = *source;
        delete source;
        bytes b = pt;
        copy.encrypt_block_in_place(b.data());
        EXPECT_EQ(to_hex(b), "69c4e0d86a7b0430d8cdb78070b4c55a");
        aes_selector::decryptor d(key.data(), key.size());
        d.decrypt_block_in_place(b.data());
        EXPECT_EQ(to_hex(b), to_hex(pt));
    }
}

} // namespace
