// libFuzzer target: the known-address sets of account settings ("10.0.0.0/8, 2001:db8::/32"), which
// provisioning servers fill.
//
// Properties: a failed parse leaves the set as it was; a successful one holds no all-zero subnet, and
// its text form reads back as the same set.
#include "sip/sip_ip_set.h"

#include "siplib_fuzz_support.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const krel::array_const_ref<char> text(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    Sip::ip_set set;
    SIPLIB_FUZZ_CHECK(set.parse("192.0.2.0/24"));
    const Sip::ip_set before = set;
    if (!set.parse(text)) {
        SIPLIB_FUZZ_CHECK(set == before);
        return 0;
    }
    for (const auto& s : set.ipv4)
        SIPLIB_FUZZ_CHECK(s.address != 0 && s.prefix_length >= 0 && s.prefix_length <= 32);
    for (const auto& s : set.ipv6)
        SIPLIB_FUZZ_CHECK(s.address != krel::network::ipv6_address{} && s.prefix_length >= 0 && s.prefix_length <= 128);
    krel::string written;
    set.append_to(written);
    Sip::ip_set again;
    SIPLIB_FUZZ_CHECK(again.parse(written.view()));
    SIPLIB_FUZZ_CHECK(again == set);
    return 0;
}
