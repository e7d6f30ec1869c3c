// libFuzzer target: the masking of SDP text before the session logs it (a peer's offer or answer, or
// ours). Cross-checked with the SDP parser: masking keeps every line, so the masked text reads back
// exactly when the original does, and then as the same description with no crypto attribute left
// (every key and salt became "***", which no crypto attribute accepts) while everything else,
// k= lines aside (the parser skips them), is unchanged. No CR is left: the log shows LF line ends.
#include "Rtp_Session.h"
#include "krel_sdp.h"
#include "krel_sdp_parser.h"
#include "krel_string.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

std::vector<std::vector<std::uint8_t>> seeds() {
    using namespace std::string_view_literals;
    std::vector<std::vector<std::uint8_t>> out;
    for (std::string_view text : {
             "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/SAVP 0\r\n"
             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n"sv,
             "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nk=base64:c2VjcmV0\nt=0 0\nm=audio 4000 RTP/SAVP 0\n"
             "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:QUJD;inline:REVG KDR=1\n"sv,
             "a=crypto:1 X inline:\rk=prompt\r\n"sv,
         })
        out.emplace_back(text.begin(), text.end());
    return out;
}

// An attribute that only looks like a crypto attribute ("a=Crypto:", which the parser keeps as
// text) is masked too: a stray letter case must not put a key into the log.
void maskLookalikes(krel::array<krel::string>& other) {
    for (auto& attribute : other) {
        const krel::string_ref t = attribute.view();
        if (t.size() < 7 || !krel::equals_nocase(t.sub(0, 7), krel::string_ref("crypto:")))
            continue;
        krel::string line("a=");
        line.append(t);
        const krel::string masked = Rtp::Private::maskedSdpText(line.view());
        attribute = krel::string(masked.view().sub(2));
    }
}

void expectedAfterMasking(krel::sdp::session_description& d) {
    maskLookalikes(d.attributes.other);
    for (auto& m : d.media) {
        m.attributes.crypto.clear();
        maskLookalikes(m.attributes.other);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("rtp_session_masking_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Well below the parser's limit, so that the few bytes masking adds cannot push a text over it.
    if (size > 0x10000)
        return 0;
    const krel::string_ref text(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    const krel::string masked = Rtp::Private::maskedSdpText(text);
    for (const char c : masked.view())
        SIPLIB_FUZZ_CHECK(c != '\r');

    krel::sdp::session_description original, read;
    const bool parsed = krel::sdp::parse(original, text);
    SIPLIB_FUZZ_CHECK(krel::sdp::parse(read, masked.view()) == parsed);
    if (!parsed)
        return 0;
    for (const auto& m : read.media)
        SIPLIB_FUZZ_CHECK(m.attributes.crypto.empty());
    expectedAfterMasking(original);
    SIPLIB_FUZZ_CHECK(read == original);
    return 0;
}
