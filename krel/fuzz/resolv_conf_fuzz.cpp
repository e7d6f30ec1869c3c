// libFuzzer target: resolver configuration text as read from /etc/resolv.conf.
//
// Input: the file's bytes. Every server the reader returns is numeric (IPv4 or IPv6, never both, never
// the unspecified address) with port 0; the IPv4 servers come first; reading the same text again gives
// the same list.
#include "Posix/krel_net_communicator2_platform.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    krel::array<krel::network::address> first;
    krel::posix::parse_resolv_conf(fuzz::chars(data, size), first);
    bool seen_ipv6 = false;
    for (const krel::network::address& a : first) {
        FUZZ_CHECK((a.ipv4 != 0) != a.has_ipv6());
        FUZZ_CHECK(a.port == 0 && a.host.empty());
        if (a.has_ipv6())
            seen_ipv6 = true;
        else
            FUZZ_CHECK(!seen_ipv6);
    }
    krel::array<krel::network::address> second;
    krel::posix::parse_resolv_conf(fuzz::chars(data, size), second);
    FUZZ_CHECK(second.size() == first.size());
    for (std::int32_t i = 0; i < first.size(); ++i)
        FUZZ_CHECK(first[i].ipv4 == second[i].ipv4 && first[i].ipv6 == second[i].ipv6);
    return 0;
}
