// Adding 1 MiB to a blob store in Full mode beside OpenSSL doing the same work on the same bytes:
// AES-256-CTR and SHA-256 in 4096-byte pieces into a new 0600 file that is flushed with its folder.
// The store also draws a bucket, derives the file's key and commits its record, so the gap between
// the two is what the record and the key cost on top of the file.

#include "shared/Filesystem/BlobStore.h"

#include "krel_serializer.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::int32_t blobSize = 1 << 20;
constexpr std::int32_t piece = 4096;

const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::string benchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/blob_bench.XXXXXX";
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

krel::array<unsigned char> content() {
    krel::array<unsigned char> bytes;
    bytes.resize(blobSize);
    std::mt19937 random(7);
    for (std::int32_t i = 0; i < blobSize; ++i)
        bytes[i] = static_cast<unsigned char>(random());
    return bytes;
}

// SHA-256 of the bytes by OpenSSL, as the store records it: 64 upper-case hexadecimal digits.
std::string opensslDigestText(const krel::array<unsigned char>& bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), static_cast<std::size_t>(bytes.size()), digest, &size, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 15]);
    }
    return text;
}

// Every iteration stores other bytes, so that no add finds its content already stored.
void stamp(krel::array<unsigned char>& bytes, std::uint64_t n) {
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(n >> (8 * i));
}

void BM_blob_store_add_full_1MiB(benchmark::State& state) {
    const std::string folder = benchFolder();
    krel::array<unsigned char> bytes = content();
    {
        Rurezizer::Filesystem::BlobStore store(krel::filesystem2::path(krel::string_ref(folder + "/store")),
                                               krel::array_const_ref<unsigned char>(key, 32), {},
                                               Rurezizer::Filesystem::BlobStore::Config{});
        std::uint64_t n = 0;
        for (auto _ : state) {
            stamp(bytes, ++n);
            krel::deserializer2 in = krel::deserializer2::make<
                krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>>>(bytes.view());
            const auto blob = store.addBlob({}, in);
            benchmark::DoNotOptimize(blob.size);
            state.PauseTiming();
            // The same work as the peer's: the digest it records is OpenSSL's of the same bytes.
            if (std::string_view(blob.sha256.view().data(), static_cast<std::size_t>(blob.sha256.view().size())) !=
                    opensslDigestText(bytes) ||
                blob.size != blobSize)
                state.SkipWithError("the stored digest or size is not the bytes'");
            (void)store.removeBlob(blob.bucket);
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * blobSize);
    std::filesystem::remove_all(folder);
}

void BM_openssl_ctr_sha256_file_1MiB(benchmark::State& state) {
    const std::string folder = benchFolder();
    krel::array<unsigned char> bytes = content();
    unsigned char out[piece];
    unsigned char digest[32];
    // Its contexts are made once and set up again for every file, as a long-lived writer would.
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    std::uint64_t n = 0;
    for (auto _ : state) {
        stamp(bytes, ++n);
        const std::string file = folder + "/" + std::to_string(n);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const unsigned char iv[16] = {};
        EVP_EncryptInit_ex(cipher, EVP_aes_256_ctr(), nullptr, key, iv);
        EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
        for (std::int32_t at = 0; at < blobSize; at += piece) {
            int len = 0;
            EVP_EncryptUpdate(cipher, out, &len, bytes.data() + at, piece);
            EVP_DigestUpdate(hash, bytes.data() + at, piece);
            if (::write(fd, out, static_cast<std::size_t>(len)) != len)
                std::abort();
        }
        unsigned int size = 0;
        EVP_DigestFinal_ex(hash, digest, &size);
        ::fsync(fd);
        ::close(fd);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
        benchmark::DoNotOptimize(digest);
        state.PauseTiming();
        ::unlink(file.c_str());
        state.ResumeTiming();
    }
    EVP_MD_CTX_free(hash);
    EVP_CIPHER_CTX_free(cipher);
    state.SetBytesProcessed(state.iterations() * blobSize);
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_blob_store_add_full_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_ctr_sha256_file_1MiB)->Unit(benchmark::kMillisecond);

} // namespace
