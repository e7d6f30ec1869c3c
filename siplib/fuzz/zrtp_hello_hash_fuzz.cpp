// libFuzzer target: the peer's a=zrtp-hash text as the RTP session hands it from the SDP to the ZRTP
// endpoint (setPeerHelloHash), then a live exchange between two of ours (EC25) over the in-memory pipe
// when the text was taken.
//
// Input: a mode byte, then bytes. Mode even: the bytes are the attribute text. Mode odd: the text is
// B's own attribute ("zrtp-hash:1.10 " and 64 upper-case hex digits), then each following pair of
// bytes (position, value) overwrites one character of it, so that case changes, spaces and single
// wrong digits of a real hash are reached.
//
// Properties, against a reference reading (leading spaces, then "zrtp-hash:", then "1.10 ", then
// exactly 64 hexadecimal digits in either case):
//  - the endpoint takes the text exactly when the reference reads a hash from it;
//  - when taken, A confirms the exchange exactly when that hash is the SHA-256 of B's Hello (the
//    hash B itself announces); any other hash ends A in Error, having refused B's Hello.
#include "tests/zrtp_endpoint_support.h"

#include "siplib_fuzz_seeds.h"
#include "siplib_fuzz_support.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace Rtp::test::zrtp;

std::optional<std::array<unsigned char, 32>> referenceHash(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    for (const std::string_view prefix : {std::string_view("zrtp-hash:"), std::string_view("1.10 ")})
        if (text.substr(0, prefix.size()) == prefix)
            text.remove_prefix(prefix.size());
    if (text.size() != 64)
        return std::nullopt;
    std::array<unsigned char, 32> out{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        const int v = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (v < 0)
            return std::nullopt;
        out[i / 2] = static_cast<unsigned char>(out[i / 2] * 16 + v);
    }
    return out;
}

std::vector<std::uint8_t> textSeed(std::string_view text) {
    std::vector<std::uint8_t> out = {0};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The session tests' cases: B's real hash as announced, in lower case, with one digit changed, with
// leading spaces; texts of the wrong version, length or alphabet.
std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back({1});
    std::vector<std::uint8_t> lower = {1};
    for (std::uint8_t at = 15; at < 79; ++at) {
        lower.push_back(at);
        lower.push_back('a');
    }
    out.push_back(lower);
    out.push_back({1, 15, '0'});
    out.push_back({1, 15, '1'});
    out.push_back({1, 0, ' '});
    out.push_back(textSeed("zrtp-hash:1.10 " + std::string(64, '0')));
    out.push_back(textSeed("  1.10 " + std::string(64, 'F')));
    out.push_back(textSeed("zrtp-hash:1.11 " + std::string(64, '0')));
    out.push_back(textSeed("zrtp-hash:1.10 " + std::string(63, '0')));
    out.push_back(textSeed("zrtp-hash:1.10 " + std::string(63, '0') + "g"));
    out.push_back(textSeed(""));
    return out;
}

bool confirmed(State s) {
    return s == State::Confirmed1 || s == State::Confirmed2;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("zrtp_hello_hash_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 1024)
        return 0;
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    Call call(cacheA, cacheB, settings, settings);
    const std::string announced = call.b.endpoint->zrtpHashAttribute();
    std::string text;
    if (data[0] % 2 == 0) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        text = announced;
        for (std::size_t i = 1; i + 1 < size; i += 2)
            text[data[i] % text.size()] = static_cast<char>(data[i + 1]);
    }

    const auto expected = referenceHash(text);
    const bool taken = call.a.endpoint->setPeerHelloHash(text);
    SIPLIB_FUZZ_CHECK(taken == expected.has_value());
    if (!taken)
        return 0;
    const auto real = referenceHash(announced);
    SIPLIB_FUZZ_CHECK(real.has_value());
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    call.run(400);
    if (*expected == *real) {
        SIPLIB_FUZZ_CHECK(confirmed(call.a.endpoint->state()));
    } else {
        SIPLIB_FUZZ_CHECK(call.a.endpoint->state() == State::Error);
    }
    return 0;
}
