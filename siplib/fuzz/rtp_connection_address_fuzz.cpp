// libFuzzer target: the connection address of a remote SDP description, which the RTP session takes
// as its remote media hint.
//
// Properties: the result has no host text, port or trailing text; when it holds an address, its text
// form (and the same text in brackets) reads back as the same address, and so does the input wrapped
// in one pair of brackets; an input that reads neither way gives the empty address.
#include "Rtp_HintAddresses.h"

#include "siplib_fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

krel::network::address read(const std::string& text) {
    return Rtp::connectionAddress(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1024)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const krel::network::address got = read(text);
    SIPLIB_FUZZ_CHECK(got.host.empty() && got.port == 0 && got.extra.empty());
    SIPLIB_FUZZ_CHECK(got.ipv4 == 0 || !got.has_ipv6());

    if (got.ipv4 != 0) {
        const std::string written = krel::network::address::ipv4_to_string(got.ipv4).data();
        SIPLIB_FUZZ_CHECK(read(written) == got);
        SIPLIB_FUZZ_CHECK(read("[" + written + "]") == got);
    }
    if (got.has_ipv6()) {
        const std::string written = krel::network::address::ipv6_to_string(got.ipv6).data();
        SIPLIB_FUZZ_CHECK(read(written) == got);
        SIPLIB_FUZZ_CHECK(read("[" + written + "]") == got);
        const std::string full = krel::network::address::ipv6_to_full_string(got.ipv6).data();
        SIPLIB_FUZZ_CHECK(read(full) == got);
    }
    // One pair of brackets around a text without its own makes no difference; a second pair does.
    if (text.empty() || text.front() != '[') {
        SIPLIB_FUZZ_CHECK(read("[" + text + "]") == got);
        SIPLIB_FUZZ_CHECK(read("[[" + text + "]]") == krel::network::address());
    }
    return 0;
}
