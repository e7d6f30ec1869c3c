// libFuzzer target: hosts-file text.
//
// Input: the file's text. Properties: every entry has a non-empty name without blanks, line breaks or
// comment marks and exactly one address family; the entries written back one per line in the
// normalised form ("address name", the address as the library prints it) read back as the same
// entries in the same order.
#include "fuzz_support.h"
#include "krel_net_hosts_file_reader.h"

namespace {

using krel::network::address;
using krel::network::hosts_file_reader;

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    const krel::array<address> first = hosts_file_reader::parse(fuzz::chars(data, size));
    krel::string normalised;
    for (const address& e : first) {
        FUZZ_CHECK(!e.host.empty());
        for (char c : e.host.view())
            FUZZ_CHECK(!is_c_space(c) && c != '#');
        FUZZ_CHECK((e.ipv4 != 0) != e.has_ipv6() || (e.ipv4 == 0 && !e.has_ipv6()));
        FUZZ_CHECK(e.port == 0);
        if (e.has_ipv6())
            normalised.append(address::ipv6_to_string(e.ipv6).view());
        else
            normalised.append(address::ipv4_to_string(e.ipv4).view());
        normalised.push_back(' ');
        normalised.append(e.host.view());
        normalised.push_back('\n');
    }
    const krel::array<address> second = hosts_file_reader::parse(normalised.view());
    FUZZ_CHECK(second.size() == first.size());
    for (std::int32_t i = 0; i < first.size(); ++i) {
        FUZZ_CHECK(second[i].host.view() == first[i].host.view());
        FUZZ_CHECK(second[i].ipv4 == first[i].ipv4);
        FUZZ_CHECK(second[i].ipv6 == first[i].ipv6);
    }
    return 0;
}
