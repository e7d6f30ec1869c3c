// Our AES-GCM, AES-CTR, SHA-256, SHA-1 and HMAC-SHA-256 beside OpenSSL 3 on the same inputs. Each of
// ours runs with the processor's own choice of implementation, with the portable code forced and, for
// AES, with the 128-bit AES-NI code forced (no 256-bit AES rounds or carry-less products). OpenSSL's
// own portable paths can be had by running with OPENSSL_ia32cap masking its extensions.

#include "krel_block_cipher_mode_of_operation.h"
#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_cpu_features.h"
#include "krel_hash_hmac.h"
#include "krel_hash_sha1.h"
#include "krel_hash_sha2.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

namespace modes = krel::block_cipher_mode_of_operation;

const unsigned char key32[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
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
            krel::cpu::feature_set allowed;
            for (auto& w : allowed.words)
                w = ~std::uint64_t{0};
            allowed.clear(krel::cpu::feature::vaes);
            allowed.clear(krel::cpu::feature::vpclmulqdq);
            r.emplace(allowed);
        }
    }
    std::optional<krel::cpu::hidden::scoped_restriction> r;
};

// ---- AES-128-GCM ----

void krel_aes128_gcm(benchmark::State& state, path p) {
    restriction r(p);
    modes::aead::hidden::runtime_selector::encryptor gcm(key32, 16);
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    unsigned char tag[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(gcm.encrypt(iv16, 12, data.data(), data.size(), tag, 16));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(krel_aes128_gcm, processor, path::processor)->Apply(sizes);
BENCHMARK_CAPTURE(krel_aes128_gcm, sse, path::sse)->Apply(sizes);
BENCHMARK_CAPTURE(krel_aes128_gcm, portable, path::portable)->Apply(sizes);

void openssl_aes128_gcm(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    unsigned char tag[16];
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key32, iv16);
        EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size()));
        EVP_EncryptFinal_ex(ctx, data.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(openssl_aes128_gcm)->Apply(sizes);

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
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> sealed(static_cast<std::size_t>(state.range(0)), 0x5a), data;
    unsigned char tag[16];
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key32, iv16);
    EVP_EncryptUpdate(ctx, sealed.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    for (auto _ : state) {
        data = sealed;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key32, iv16);
        EVP_DecryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size()));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, data.data() + len, &len));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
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

void openssl_digest(benchmark::State& state, const EVP_MD* (*md)()) {
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(openssl_digest, sha256, EVP_sha256)->Apply(sizes);
BENCHMARK_CAPTURE(openssl_digest, sha1, EVP_sha1)->Apply(sizes);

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
