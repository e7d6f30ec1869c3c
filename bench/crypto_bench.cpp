// Our AES-GCM, AES-CTR, SHA-256, SHA-1, SHA3-256 and HMAC-SHA-256 beside OpenSSL 3 on the same inputs.
// Each of ours runs with the processor's own choice of implementation, with the portable code forced
// and, for AES, with the 128-bit AES-NI code forced (no 256-bit AES rounds or carry-less products).
// OpenSSL's own portable paths can be had by running with OPENSSL_ia32cap masking its extensions.
//
// OpenSSL is used as a real caller would: the algorithm fetched once, a GCM key schedule set once per
// context and only the IV given per message, one digest context reused. Before timing, each OpenSSL
// benchmark checks that its output equals ours for the same input. AES-128-GCM sealing is also
// measured with both sides interleaved in one run, for a ratio that holds under a changing load.

#include "bench_cpu_paths.h"
#include "krel_block_cipher_mode_of_operation.h"
#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_cpu_features.h"
#include "krel_hash_hmac.h"
#include "krel_hash_sha1.h"
#include "krel_hash_sha2.h"
#include "krel_hash_sha3.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

namespace modes = krel::block_cipher_mode_of_operation;

const unsigned char key32[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char iv16[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(16)->Arg(1024)->Arg(1 << 20);
}

enum class path {
    processor, // the processor's own choice
    sse,       // AES-NI, carry-less multiplication and the SHA extensions on 128-bit registers only
    portable,  // no processor extension at all
};

// Forces the chosen code for the objects built while it is alive.
struct restriction {
    explicit restriction(path p) {
        if (p == path::portable) {
            r.emplace(krel::cpu::feature_set{krel::cpu::feature::sse2});
        } else if (p == path::sse) {
            r.emplace(krel_bench::without_256_bit_crypto());
        }
    }
    std::optional<krel::cpu::hidden::scoped_restriction> r;
};

// ---- AES-128-GCM ----

// Sealed messages: sizes of whole messages, and an SRTP-like packet of 12 bytes of additional data
// (the header) and 160 bytes of payload.
void gcm_sizes(benchmark::internal::Benchmark* b) {
    b->Args({16, 0})->Args({172, 0})->Args({160, 12})->Args({1024, 0})->Args({1 << 20, 0});
}

const unsigned char gcm_aad[12] = {0x80, 0x60, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};

// Text then tag.
std::vector<unsigned char> krel_gcm_seal(modes::aead::hidden::runtime_selector::encryptor& gcm,
                                         std::vector<unsigned char> data, std::size_t aad_size) {
    unsigned char tag[16];
    const modes::aead::byte_range aad(gcm_aad, static_cast<std::int32_t>(aad_size));
    if (!gcm.encrypt(iv16, 12, data.data(), data.size(), tag, 16, aad_size != 0 ? &aad : nullptr,
                     aad_size != 0 ? 1 : 0))
        data.clear();
    data.insert(data.end(), tag, tag + 16);
    return data;
}

void krel_aes128_gcm(benchmark::State& state, path p) {
    restriction r(p);
    modes::aead::hidden::runtime_selector::encryptor gcm(key32, 16);
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    const std::size_t aad_size = static_cast<std::size_t>(state.range(1));
    const modes::aead::byte_range aad(gcm_aad, static_cast<std::int32_t>(aad_size));
    unsigned char tag[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(gcm.encrypt(iv16, 12, data.data(), data.size(), tag, 16,
                                             aad_size != 0 ? &aad : nullptr, aad_size != 0 ? 1 : 0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(krel_aes128_gcm, processor, path::processor)->Apply(gcm_sizes);
BENCHMARK_CAPTURE(krel_aes128_gcm, sse, path::sse)->Apply(gcm_sizes);
BENCHMARK_CAPTURE(krel_aes128_gcm, portable, path::portable)->Apply(gcm_sizes);

// One context keyed once with a fetched cipher; per message only the IV.
class openssl_gcm {
public:
    explicit openssl_gcm(bool encrypt)
        : _cipher(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)), _ctx(EVP_CIPHER_CTX_new()) {
        EVP_CipherInit_ex2(_ctx, _cipher, key32, nullptr, encrypt ? 1 : 0, nullptr);
    }
    ~openssl_gcm() {
        EVP_CIPHER_CTX_free(_ctx);
        EVP_CIPHER_free(_cipher);
    }
    openssl_gcm(const openssl_gcm&) = delete;
    openssl_gcm& operator=(const openssl_gcm&) = delete;

    void seal(unsigned char* data, std::size_t size, std::size_t aad_size, unsigned char tag[16]) {
        int len = 0;
        EVP_EncryptInit_ex2(_ctx, nullptr, nullptr, iv16, nullptr);
        if (aad_size != 0)
            EVP_EncryptUpdate(_ctx, nullptr, &len, gcm_aad, static_cast<int>(aad_size));
        EVP_EncryptUpdate(_ctx, data, &len, data, static_cast<int>(size));
        EVP_EncryptFinal_ex(_ctx, data + len, &len);
        EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    }
    bool open(unsigned char* data, std::size_t size, const unsigned char tag[16]) {
        int len = 0;
        EVP_DecryptInit_ex2(_ctx, nullptr, nullptr, iv16, nullptr);
        EVP_DecryptUpdate(_ctx, data, &len, data, static_cast<int>(size));
        EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(tag));
        return EVP_DecryptFinal_ex(_ctx, data + len, &len) == 1;
    }

private:
    EVP_CIPHER* _cipher;
    EVP_CIPHER_CTX* _ctx;
};

// True when OpenSSL seals text (with the first aad_size bytes of the additional data) to the same
// ciphertext and tag as ours.
bool seals_equal(openssl_gcm& theirs, modes::aead::hidden::runtime_selector::encryptor& ours,
                 const std::vector<unsigned char>& text, std::size_t aad_size) {
    std::vector<unsigned char> sealed = text;
    unsigned char tag[16];
    theirs.seal(sealed.data(), sealed.size(), aad_size, tag);
    sealed.insert(sealed.end(), tag, tag + 16);
    return sealed == krel_gcm_seal(ours, text, aad_size);
}

void openssl_aes128_gcm(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t aad_size = static_cast<std::size_t>(state.range(1));
    openssl_gcm gcm(true);
    std::vector<unsigned char> data(size, 0x5a);
    unsigned char tag[16];
    {
        modes::aead::hidden::runtime_selector::encryptor ours(key32, 16);
        if (!seals_equal(gcm, ours, data, aad_size)) {
            state.SkipWithError("OpenSSL's sealed message differs from ours");
            return;
        }
    }
    for (auto _ : state) {
        gcm.seal(data.data(), size, aad_size, tag);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(openssl_aes128_gcm)->Apply(gcm_sizes);

// Ours and OpenSSL's sealing the same message in alternating batches of one run, so that both see
// the same load: on a shared machine either side's time alone moves by half from run to run. The
// order within a pair of batches alternates too. Reports each side's time per message and ours over
// OpenSSL's as counters; the iteration time is the pair's.
void aes128_gcm_seal_beside_openssl(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t aad_size = static_cast<std::size_t>(state.range(1));
    const modes::aead::byte_range aad(gcm_aad, static_cast<std::int32_t>(aad_size));
    modes::aead::hidden::runtime_selector::encryptor ours(key32, 16);
    openssl_gcm theirs(true);
    std::vector<unsigned char> our_data(size, 0x5a), their_data(size, 0x5a);
    unsigned char our_tag[16], their_tag[16];
    if (!seals_equal(theirs, ours, our_data, aad_size)) {
        state.SkipWithError("OpenSSL's sealed message differs from ours");
        return;
    }
    // About 5 to 100 microseconds a batch: long enough that reading the clock costs under a percent.
    const int batch = size <= 1024 ? 64 : 16;
    using clock = std::chrono::steady_clock;
    auto timed_batch = [&](auto&& seal_one) {
        const auto start = clock::now();
        for (int i = 0; i < batch; ++i) {
            seal_one();
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(clock::now() - start).count();
    };
    auto seal_ours = [&] {
        return timed_batch([&] {
            benchmark::DoNotOptimize(ours.encrypt(iv16, 12, our_data.data(), size, our_tag, 16,
                                                  aad_size != 0 ? &aad : nullptr, aad_size != 0 ? 1 : 0));
        });
    };
    auto seal_theirs = [&] {
        return timed_batch([&] { theirs.seal(their_data.data(), size, aad_size, their_tag); });
    };
    double our_seconds = 0, their_seconds = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (ours_first) {
            a = seal_ours();
            b = seal_theirs();
        } else {
            b = seal_theirs();
            a = seal_ours();
        }
        ours_first = !ours_first;
        our_seconds += a;
        their_seconds += b;
        state.SetIterationTime(a + b);
    }
    const double messages = static_cast<double>(state.iterations()) * batch;
    state.counters["ours_ns"] = 1e9 * our_seconds / messages;
    state.counters["openssl_ns"] = 1e9 * their_seconds / messages;
    state.counters["ratio"] = our_seconds / their_seconds;
}
BENCHMARK(aes128_gcm_seal_beside_openssl)
    ->Args({172, 0})
    ->Args({160, 12})
    ->Args({1200, 12}) // a video packet: nine groups of eight blocks and a tail
    ->Args({16 << 10, 0})
    ->UseManualTime()
    ->MinTime(0.5);

// Opening checks the tag over the ciphertext before it decrypts, so it takes two passes.
void krel_aes128_gcm_open(benchmark::State& state, path p) {
    restriction r(p);
    modes::aead::hidden::runtime_selector::encryptor gcm(key32, 16);
    modes::aead::hidden::runtime_selector::decryptor open(key32, 16);
    std::vector<unsigned char> sealed(static_cast<std::size_t>(state.range(0)), 0x5a), data;
    unsigned char tag[16];
    if (!gcm.encrypt(iv16, 12, sealed.data(), sealed.size(), tag, 16))
        state.SkipWithError("seal failed");
    for (auto _ : state) {
        data = sealed;
        benchmark::DoNotOptimize(open.decrypt(iv16, 12, data.data(), data.size(), tag, 16));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(krel_aes128_gcm_open, processor, path::processor)->Apply(sizes);
BENCHMARK_CAPTURE(krel_aes128_gcm_open, sse, path::sse)->Apply(sizes);

void openssl_aes128_gcm_open(benchmark::State& state) {
    openssl_gcm seal(true), gcm(false);
    std::vector<unsigned char> sealed(static_cast<std::size_t>(state.range(0)), 0x5a), data;
    unsigned char tag[16];
    seal.seal(sealed.data(), sealed.size(), 0, tag);
    data = sealed;
    modes::aead::hidden::runtime_selector::decryptor ours(key32, 16);
    if (!gcm.open(data.data(), data.size(), tag) ||
        !ours.decrypt(iv16, 12, sealed.data(), sealed.size(), tag, 16) || data != sealed) {
        state.SkipWithError("OpenSSL's opened message differs from ours");
        return;
    }
    // Both copies now hold the text; seal one again for the loop.
    seal.seal(sealed.data(), sealed.size(), 0, tag);
    for (auto _ : state) {
        data = sealed;
        benchmark::DoNotOptimize(gcm.open(data.data(), data.size(), tag));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(openssl_aes128_gcm_open)->Apply(sizes);

// ---- AES-256-CTR ----

void krel_aes256_ctr(benchmark::State& state, path p) {
    restriction r(p);
    modes::hidden::ctr_runtime_selector::encryptor ctr(key32, 32, iv16, 16);
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        ctr.encrypt_in_place(data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(krel_aes256_ctr, processor, path::processor)->Apply(sizes);
BENCHMARK_CAPTURE(krel_aes256_ctr, sse, path::sse)->Apply(sizes);
BENCHMARK_CAPTURE(krel_aes256_ctr, portable, path::portable)->Apply(sizes);

void openssl_aes256_ctr(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key32, iv16);
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size()));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(openssl_aes256_ctr)->Apply(sizes);

// ---- digests and HMAC ----

template <class C> void krel_digest(benchmark::State& state, path p) {
    restriction r(p);
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    unsigned char out[C::digest_size];
    C c;
    for (auto _ : state) {
        c.update(data.data(), data.size());
        c.finish(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void krel_sha256(benchmark::State& state, path p) {
    krel_digest<krel::hash::sha256::computer_optimized>(state, p);
}
void krel_sha1(benchmark::State& state, path p) {
    krel_digest<krel::hash::sha1::computer_optimized>(state, p);
}
BENCHMARK_CAPTURE(krel_sha256, processor, path::processor)->Apply(sizes);
BENCHMARK_CAPTURE(krel_sha256, portable, path::portable)->Apply(sizes);
BENCHMARK_CAPTURE(krel_sha1, processor, path::processor)->Apply(sizes);
BENCHMARK_CAPTURE(krel_sha1, portable, path::portable)->Apply(sizes);

void krel_sha3_256(benchmark::State& state, path p) {
    krel_digest<krel::hash::sha3_256::computer>(state, p);
}
BENCHMARK_CAPTURE(krel_sha3_256, processor, path::processor)->Apply(sizes)->Arg(16 << 10);
BENCHMARK_CAPTURE(krel_sha3_256, portable, path::portable)->Apply(sizes)->Arg(16 << 10);

template <class C> std::vector<unsigned char> krel_digest_of(const std::vector<unsigned char>& data) {
    std::vector<unsigned char> out(C::digest_size);
    C c;
    c.update(data.data(), data.size());
    c.finish(out.data());
    return out;
}

// The digest fetched once and one context reused.
template <class C> void openssl_digest(benchmark::State& state, const char* name) {
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    if (std::vector<unsigned char>(out, out + n) != krel_digest_of<C>(data)) {
        state.SkipWithError("OpenSSL's digest differs from ours");
    } else {
        for (auto _ : state) {
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, data.data(), data.size());
            EVP_DigestFinal_ex(ctx, out, &n);
            benchmark::DoNotOptimize(out);
        }
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void openssl_sha256(benchmark::State& state) {
    openssl_digest<krel::hash::sha256::computer_optimized>(state, "SHA256");
}
void openssl_sha1(benchmark::State& state) {
    openssl_digest<krel::hash::sha1::computer_optimized>(state, "SHA1");
}
void openssl_sha3_256(benchmark::State& state) {
    openssl_digest<krel::hash::sha3_256::computer>(state, "SHA3-256");
}
BENCHMARK(openssl_sha256)->Apply(sizes);
BENCHMARK(openssl_sha1)->Apply(sizes);
BENCHMARK(openssl_sha3_256)->Apply(sizes)->Arg(16 << 10);

void krel_hmac_sha256(benchmark::State& state, path p) {
    restriction r(p);
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    krel::hash::hmac::computer<krel::hash::sha256::computer_optimized> mac(key32, 32);
    unsigned char out[32];
    for (auto _ : state) {
        mac.update(data.data(), data.size());
        mac.finish(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(krel_hmac_sha256, processor, path::processor)->Apply(sizes);
BENCHMARK_CAPTURE(krel_hmac_sha256, portable, path::portable)->Apply(sizes);

void openssl_hmac_sha256(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), key32, 32, data.data(), data.size(), out, &n);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(openssl_hmac_sha256)->Apply(sizes);

} // namespace
