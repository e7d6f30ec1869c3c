// libFuzzer target: DNS server-list texts. Every entry taken leaves one log line; the lines account
// for every server in the list (a "system" line for the system's two, a "root" line for the thirteen
// root servers); and a list of numeric servers, written back as "address:port" entries, reads again as
// the same list.
#include "fuzz_support.h"
#include "krel_net_dns_client.h"
#include "shared/Net/Impl/DnsServerConfiguration.h"

#include <string_view>

using krel::network::address;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    const Rurezizer::Net::SystemNameServers system([](krel::array<address>& out) {
        out.push_back(address::parse(krel::string_ref("198.51.100.1"), 53, true));
        out.push_back(address::parse(krel::string_ref("[2001:db8::1]"), 53, true));
    });
    krel::array<address> roots;
    krel::network::dns::append_root_nameservers(roots);

    const krel::optional<krel::string> text(krel::string(fuzz::chars(data, size)));
    krel::array<address> list;
    krel::string details;
    Rurezizer::Net::parseDnsServerList(list, text, system, &details);

    std::int32_t accounted = 0;
    bool numeric = true;
    const std::string_view lines(details.data(), static_cast<std::size_t>(details.size()));
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        FUZZ_CHECK(end != std::string_view::npos);
        const std::string_view line = lines.substr(at, end - at);
        if (line == "\t+ system nameservers") {
            accounted += 2;
        } else if (line == "\t+ root nameservers") {
            accounted += roots.size();
        } else {
            FUZZ_CHECK(line.substr(0, 15) == "\t+ nameserver: ");
            FUZZ_CHECK(accounted < list.size());
            const address& a = list[accounted];
            FUZZ_CHECK(!a.host.empty() || a.ipv4 != 0 || a.has_ipv6());
            FUZZ_CHECK(a.port != 0);
            numeric = numeric && a.host.empty();
            ++accounted;
        }
        at = end + 1;
    }
    FUZZ_CHECK(accounted == list.size());
    if (!numeric)
        return 0;

    // Only the entries written directly: the system's and the root servers come back by their words.
    krel::string written;
    for (const address& a : list) {
        if (!written.empty())
            written.append(", ");
        if (!a.host.empty())
            return 0; // a root server, named by host
        written.append(address::ip_to_bracketed_string(a, "").view());
        written.append(":");
        krel::network::append_port(written, a.port);
    }
    krel::array<address> again;
    Rurezizer::Net::parseDnsServerList(again, krel::optional<krel::string>(written), system);
    FUZZ_CHECK(again.view() == list.view());
    return 0;
}
