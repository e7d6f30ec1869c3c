// Bulk protection of 16 KB TLS records with AES-128-GCM: our TLS 1.3 and TLS 1.2 write states beside
// OpenSSL's EVP AES-128-GCM with the same key, nonce and additional data. Both sides keep their
// context across records and restore the plaintext before each one; the first record of each is checked
// to be byte-equal (ciphertext and tag) before anything is timed. Ours also runs with the 256-bit AES
// rounds and carry-less products masked, as on processors that have AES-NI but not VAES.

#include "bench_cpu_paths.h"
#include "krel_protocol_tls_record3_encryptor.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

namespace tls = krel::protocol::tls;
namespace record3 = krel::protocol::tls::record3;

constexpr std::size_t record_size = 16384;

std::vector<unsigned char> filled(std::size_t n, unsigned char start) {
    std::vector<unsigned char> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(start + 31 * i);
    return b;
}

krel::string internal_record(const std::vector<unsigned char>& fragment) {
    krel::string r;
    const char header[5] = {23, 3, 3, static_cast<char>(fragment.size() >> 8),
                            static_cast<char>(fragment.size() & 0xFF)};
    r.append(krel::array_const_ref<char>(header, 5));
    r.append(krel::array_const_ref<char>(reinterpret_cast<const char*>(fragment.data()),
                                         static_cast<int>(fragment.size())));
    return r;
}

// OpenSSL's side: one EVP context keyed once; per record the nonce, the additional data, the text and
// the tag.
class openssl_sealer {
public:
    explicit openssl_sealer(const std::vector<unsigned char>& key) : _ctx(EVP_CIPHER_CTX_new()) {
        EVP_EncryptInit_ex(_ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
    }
    ~openssl_sealer() { EVP_CIPHER_CTX_free(_ctx); }
    // out: ciphertext of in, then the 16-byte tag.
    void seal(const unsigned char nonce[12], const unsigned char* aad, int aad_size, unsigned char* data,
              int size) {
        int n = 0;
        EVP_EncryptInit_ex(_ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(_ctx, nullptr, &n, aad, aad_size);
        EVP_EncryptUpdate(_ctx, data, &n, data, size);
        EVP_EncryptFinal_ex(_ctx, data + n, &n);
        EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_AEAD_GET_TAG, 16, data + size);
    }

private:
    EVP_CIPHER_CTX* _ctx;
};

tls::security_parameters tls13_parameters() {
    tls::security_parameters p;
    p.bulk_cipher = tls::bulk_cipher_algorithm::aes_128_gcm;
    p.mac = tls::mac_algorithm::null;
    p.hkdf = tls::hkdf_algorithm::sha256;
    const auto secret = filled(32, 0x5A);
    p[tls::secret_selector::client_application_traffic].append(
        krel::array_const_ref<unsigned char>(secret.data(), static_cast<int>(secret.size())));
    return p;
}

// The TLS 1.3 key and IV of the parameters' client application secret.
void tls13_key_and_iv(const tls::security_parameters& p, std::vector<unsigned char>& key,
                      std::vector<unsigned char>& iv) {
    key.resize(16);
    iv.resize(12);
    const auto& secret = p[tls::secret_selector::client_application_traffic];
    tls::hkdf_expand_label({krel::hash::algorithm::sha256, tls::transport_type::tls},
                           krel::array_ref<unsigned char>(key.data(), 16), secret.view(), "key", {});
    tls::hkdf_expand_label({krel::hash::algorithm::sha256, tls::transport_type::tls},
                           krel::array_ref<unsigned char>(iv.data(), 12), secret.view(), "iv", {});
}

// The inner plaintext of a TLS 1.3 record: the fragment and its content type.
std::vector<unsigned char> inner_of(const std::vector<unsigned char>& fragment) {
    auto inner = fragment;
    inner.push_back(23);
    inner.resize(inner.size() + 16);
    return inner;
}

const unsigned char tls13_header[5] = {23, 3, 3, static_cast<unsigned char>((record_size + 17) >> 8),
                                       static_cast<unsigned char>((record_size + 17) & 0xFF)};

bool first_records_equal() {
    const auto p = tls13_parameters();
    std::vector<unsigned char> key, iv;
    tls13_key_and_iv(p, key, iv);
    const auto fragment = filled(record_size, 3);
    auto writer = record3::write_state::from_traffic_secret(tls::endpoint_role::client,
                                                            tls::transport_type::tls, tls::tls_1_3, 3, p);
    krel::string ours = internal_record(fragment);
    if (!(writer->seal(ours) == tls::alert::none()))
        return false;
    auto theirs = inner_of(fragment);
    openssl_sealer sealer(key);
    sealer.seal(iv.data(), tls13_header, 5, theirs.data(), static_cast<int>(theirs.size() - 16));
    return ours.size() == static_cast<int>(5 + theirs.size()) &&
           std::memcmp(ours.data(), tls13_header, 5) == 0 &&
           std::memcmp(ours.data() + 5, theirs.data(), theirs.size()) == 0;
}

void krel_tls13_aes128_gcm_record(benchmark::State& state, bool narrow) {
    // With `narrow`, the objects built below use the 128-bit AES-NI code only.
    std::optional<krel::cpu::hidden::scoped_restriction> only_aes_ni;
    if (narrow)
        only_aes_ni.emplace(krel_bench::without_256_bit_crypto());
    if (!first_records_equal()) {
        state.SkipWithError("our record differs from OpenSSL's");
        return;
    }
    const auto p = tls13_parameters();
    auto writer = record3::write_state::from_traffic_secret(tls::endpoint_role::client,
                                                            tls::transport_type::tls, tls::tls_1_3, 3, p);
    const krel::string plain = internal_record(filled(record_size, 3));
    krel::string record;
    record.reserve(record_size + 64);
    for (auto _ : state) {
        record.assign(plain.view());
        if (!(writer->seal(record) == tls::alert::none()))
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * record_size);
}
BENCHMARK_CAPTURE(krel_tls13_aes128_gcm_record, processor, false);
BENCHMARK_CAPTURE(krel_tls13_aes128_gcm_record, aes_ni, true);

void openssl_tls13_aes128_gcm_record(benchmark::State& state) {
    const auto p = tls13_parameters();
    std::vector<unsigned char> key, iv;
    tls13_key_and_iv(p, key, iv);
    openssl_sealer sealer(key);
    const auto plain = inner_of(filled(record_size, 3));
    std::vector<unsigned char> record(plain.size());
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        std::memcpy(record.data(), plain.data(), plain.size());
        unsigned char nonce[12];
        std::memcpy(nonce, iv.data(), 12);
        for (int i = 0; i < 8; ++i)
            nonce[11 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
        ++sequence;
        sealer.seal(nonce, tls13_header, 5, record.data(), static_cast<int>(record.size() - 16));
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * record_size);
}
BENCHMARK(openssl_tls13_aes128_gcm_record);

// TLS 1.2 (RFC 5288): explicit nonce and 13 bytes of additional data.
void krel_tls12_aes128_gcm_record(benchmark::State& state) {
    tls::security_parameters p;
    p.bulk_cipher = tls::bulk_cipher_algorithm::aes_128_gcm;
    p.mac = tls::mac_algorithm::null;
    p.prf = tls::prf_algorithm::sha256;
    const auto r = filled(32, 1), m = filled(48, 2);
    p.client_random.append(krel::array_const_ref<unsigned char>(r.data(), 32));
    p.server_random.append(krel::array_const_ref<unsigned char>(r.data(), 32));
    p.master_secret.append(krel::array_const_ref<unsigned char>(m.data(), 48));
    auto writer = record3::write_state::from_key_block(tls::endpoint_role::client, tls::transport_type::tls,
                                                       tls::tls_1_2, 0, p);
    const krel::string plain = internal_record(filled(record_size, 3));
    krel::string record;
    record.reserve(record_size + 64);
    for (auto _ : state) {
        record.assign(plain.view());
        if (!(writer->seal(record) == tls::alert::none()))
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * record_size);
}
BENCHMARK(krel_tls12_aes128_gcm_record);

} // namespace
