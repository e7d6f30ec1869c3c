// Base64 encoding and decoding beside OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock on the same
// bytes (64 bytes to 1 MiB), and URL splitting beside a plain std::string_view scan that finds the
// same separators without the scheme and port rules.

#include "krel_base64.h"
#include "krel_url.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<unsigned char> random_bytes(std::size_t n) {
    std::mt19937 rng(4648);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

std::string base64_of(const std::vector<unsigned char>& bytes) {
    std::string text(
        static_cast<std::size_t>(krel::base64::encoded_length(static_cast<std::int64_t>(bytes.size()))),
        '\0');
    krel::base64::encode_into(text.data(), krel::array_const_ref<unsigned char>(
                                               bytes.data(), static_cast<std::int32_t>(bytes.size())));
    return text;
}

void BM_Base64Encode_Krel(benchmark::State& state) {
    const auto bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
    const krel::array_const_ref<unsigned char> input(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    for (auto _ : state) {
        krel::string out;
        krel::base64::append_encoded(out, input);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same allocation pattern as above: a fresh output of the final size per round.
void BM_Base64Encode_OpenSsl(benchmark::State& state) {
    const auto bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string out(static_cast<std::size_t>(krel::base64::encoded_length(state.range(0))) + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                        static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Base64Decode_Krel(benchmark::State& state) {
    const std::string text = base64_of(random_bytes(static_cast<std::size_t>(state.range(0))));
    const krel::array_const_ref<char> input(text.data(), static_cast<std::int32_t>(text.size()));
    for (auto _ : state) {
        krel::string out;
        benchmark::DoNotOptimize(krel::base64::append_decoded(out, input));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Base64Decode_OpenSsl(benchmark::State& state) {
    const std::string text = base64_of(random_bytes(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        std::string out(text.size() / 4 * 3, '\0');
        benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

const std::vector<std::string>& sample_urls() {
    static const std::vector<std::string> urls = {
        "https://alice:secret@provisioning.example.com:8443/api/v2/accounts/12345/"
        "settings?format=json&token=abc#top",
        "sip:alice@atlanta.example.com;transport=tcp",
        "http://[2001:db8::1]:8080/index.html",
        "https://cdn.example.net/themes/default/images/logo%402x.png?v=20240101",
        "/relative/path/only?x=1",
        "xmpp://bob@chat.example.org/resource",
    };
    return urls;
}

void BM_UrlSplit_Krel(benchmark::State& state) {
    const auto& urls = sample_urls();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& u : urls) {
            const krel::url::const_ref parts =
                krel::url::split(krel::array_const_ref<char>(u.data(), static_cast<std::int32_t>(u.size())));
            benchmark::DoNotOptimize(parts.host.data());
            benchmark::DoNotOptimize(parts.query_text.size());
            bytes += static_cast<std::int64_t>(u.size());
        }
    }
    state.SetBytesProcessed(bytes);
}

struct plain_parts {
    std::string_view scheme, authority, path, query, fragment;
};

// A plain separator scan: fragment at the first "#", scheme before the first ":", authority after
// "//", query at the first "?"; no character-class checks, no user information or port.
plain_parts plain_split(std::string_view s) {
    plain_parts p;
    if (const auto hash = s.find('#'); hash != std::string_view::npos) {
        p.fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    if (const auto colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
        p.scheme = s.substr(0, colon);
        s = s.substr(colon + 1);
    }
    if (s.starts_with("//")) {
        const auto end = s.find_first_of("/?", 2);
        p.authority = s.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    }
    if (const auto q = s.find('?'); q != std::string_view::npos) {
        p.query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    p.path = s;
    return p;
}

void BM_UrlSplit_StringViewScan(benchmark::State& state) {
    const auto& urls = sample_urls();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& u : urls) {
            const plain_parts parts = plain_split(u);
            benchmark::DoNotOptimize(parts.authority.data());
            benchmark::DoNotOptimize(parts.query.size());
            bytes += static_cast<std::int64_t>(u.size());
        }
    }
    state.SetBytesProcessed(bytes);
}

} // namespace

BENCHMARK(BM_Base64Encode_Krel)->RangeMultiplier(16)->Range(64, 1 << 20);
BENCHMARK(BM_Base64Encode_OpenSsl)->RangeMultiplier(16)->Range(64, 1 << 20);
BENCHMARK(BM_Base64Decode_Krel)->RangeMultiplier(16)->Range(64, 1 << 20);
BENCHMARK(BM_Base64Decode_OpenSsl)->RangeMultiplier(16)->Range(64, 1 << 20);
BENCHMARK(BM_UrlSplit_Krel);
BENCHMARK(BM_UrlSplit_StringViewScan);
