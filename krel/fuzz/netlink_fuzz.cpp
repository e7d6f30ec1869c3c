// libFuzzer target: datagrams of rtnetlink change messages as the interface detector's monitor reads
// them.
//
// Input: the datagram's bytes. The parser never reads outside them; every notice it returns carries
// one of the three subjects and changes; a datagram it accepts, read again, gives the same notices.
#include "Posix/krel_net_interface_detector_platform.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    namespace pn = krel::posix::network;
    const krel::array_const_ref<std::uint8_t> bytes(data, static_cast<std::int32_t>(size));
    krel::array<pn::netlink_notice> first;
    const bool ok = pn::parse_netlink_notices(bytes, first);
    for (const pn::netlink_notice& notice : first) {
        FUZZ_CHECK(static_cast<int>(notice.about) <= 2);
        FUZZ_CHECK(static_cast<int>(notice.what) <= 2);
        FUZZ_CHECK(pn::notice_change_text(notice.what).size() > 0);
    }
    krel::array<pn::netlink_notice> second;
    FUZZ_CHECK(pn::parse_netlink_notices(bytes, second) == ok);
    FUZZ_CHECK(second.size() == first.size());
    for (std::int32_t i = 0; i < first.size(); ++i) {
        FUZZ_CHECK(first[i].index == second[i].index);
        FUZZ_CHECK(first[i].address.ipv4 == second[i].address.ipv4);
        FUZZ_CHECK(first[i].address.ipv6 == second[i].address.ipv6);
        FUZZ_CHECK(first[i].next_hop.ipv4 == second[i].next_hop.ipv4);
        FUZZ_CHECK(first[i].next_hop.ipv6 == second[i].next_hop.ipv6);
    }
    return 0;
}
