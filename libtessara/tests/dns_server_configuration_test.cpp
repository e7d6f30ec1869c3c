// The DNS server configuration: the server-list text, the options handed to the communicator (only
// when they change), and a name that only a test-started dnsmasq knows, found through a list that
// names it beside the system's servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../siplib/tests/sip_peer_support.h"
#include "child_process_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_net_dns_client.h"
#include "preference_keys_test_support.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared/Net/Impl/DnsServerConfiguration.h"

namespace {

using krel::network::address;
using krel::network::communicator2;
using Rurezizer::Net::DnsSettings;

// A host name is printed as it stands. An address goes through the library's formatter, which
// brackets IPv6 and writes it out in full capitals, so 2001:db8::1 with port 53 becomes
// [2001:DB8:0:0:0:0:0:1]:53. Expected server texts must use that form, while the expected log
// lines keep the short spelling.
std::string text(const address& a) {
    krel::string out;
    if (!a.host.empty())
        out.append(a.host.view());
    else
        out = address::ip_to_bracketed_string(a, "?");
    out.append(":");
    krel::network::append_port(out, a.port);
    return sdk_test::text(out);
}

std::vector<std::string> texts(const krel::array<address>& list) {
    std::vector<std::string> out;
    for (const address& a : list)
        out.push_back(text(a));
    return out;
}

// The port travels apart from the text, so an IPv6 address can be given here without brackets.
address server(const char* ip, std::uint16_t port) {
    return address::parse(krel::string_ref(ip), port, true);
}

TEST(DnsServerList, EntriesInTheOrderWrittenWithTheirLogLines) {
    krel::array<address> roots;
    krel::network::dns::append_root_nameservers(roots);
    // The root servers' texts come from the library itself, so the cases below hold no copy of the
    // addresses. The count is asserted first because an empty list would let the "Root" case pass
    // without proving anything.
    ASSERT_EQ(roots.size(), 13);
    const std::vector<std::string> rootTexts = texts(roots);
    // The system's servers as the communicator hands them to the parser: already with port 53.
    const Rurezizer::Net::SystemNameServers system([](krel::array<address>& out) {
        out.push_back(server("198.51.100.1", 53));
        out.push_back(server("2001:db8::1", 53));
    });
    const std::vector<std::string> systemTexts = {"198.51.100.1:53", "[2001:DB8:0:0:0:0:0:1]:53"};
    // Flattens several lists into one, in order, so that a case can mix literal entries with the
    // system and root lists.
    const auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };

    // One list text, the servers it must yield in order, and the log lines without their line
    // breaks. The two counts differ, since a keyword logs one line however many servers it stands
    // for: the first case gives 1 + 2 + 1 + 13 = 17 servers but four lines.
    struct Case {
        const char* in;
        std::vector<std::string> servers;
        std::vector<std::string> lines;
    } cases[] = {
        {" 192.0.2.10 ,SYSTEM,,[2001:db8::53]:5353 ,Root",
         join({{"192.0.2.10:53"}, systemTexts, {"[2001:DB8:0:0:0:0:0:53]:5353"}, rootTexts}),
         {"\t+ nameserver: 192.0.2.10:53", "\t+ system nameservers", "\t+ nameserver: [2001:db8::53]:5353",
          "\t+ root nameservers"}},
        {"system,System",
         join({systemTexts, systemTexts}),
         {"\t+ system nameservers", "\t+ system nameservers"}},
        // A host name stays for the DNS client to drop; a port of 0 reads as the default.
        {"dns.example:5300, 10.0.0.1:0",
         {"dns.example:5300", "10.0.0.1:53"},
         {"\t+ nameserver: dns.example:5300", "\t+ nameserver: 10.0.0.1:53"}},
        {"  , ,\t,", {}, {}},
        {"", {}, {}},
        // Pieces that name no host and no address are left out; the rest still count.
        {"[] ,192.0.2.1", {"192.0.2.1:53"}, {"\t+ nameserver: 192.0.2.1:53"}},
        // A name with a line break inside would forge a line of the log statement; no server has one.
        {"evil\n\t+ root nameservers.test,192.0.2.1", {"192.0.2.1:53"}, {"\t+ nameserver: 192.0.2.1:53"}},
        // What the address reader would take for a host name but no DNS name looks like is no server.
        {"not a server!, a..b, -, -a.example, b-.example, 192.0.2.1, dns_1.example.", {"192.0.2.1:53", "dns_1.example.:53"},
         {"\t+ nameserver: 192.0.2.1:53", "\t+ nameserver: dns_1.example.:53"}},
        {"192.0.2.1,192.0.2.1",
         {"192.0.2.1:53", "192.0.2.1:53"},
         {"\t+ nameserver: 192.0.2.1:53", "\t+ nameserver: 192.0.2.1:53"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        record_fuzz_seed("dns_servers_fuzz", std::string_view(c.in));
        krel::array<address> out;
        out.push_back(server("203.0.113.9", 53)); // replaced, not appended to
        krel::string details;
        Rurezizer::Net::parseDnsServerList(out, krel::optional<krel::string>(krel::string(c.in)), system,
                                           &details);
        EXPECT_EQ(texts(out), c.servers);
        std::vector<std::string> lines;
        std::string all = sdk_test::text(details);
        // Cuts the log text at each line break and erases what was taken, so the search starts
        // from the front every time. Whatever has no closing line break stays behind in the
        // string, and the check after the loop then fails: every logged line has to end with one.
        for (std::size_t at = 0; (at = all.find('\n')) != std::string::npos; all.erase(0, at + 1))
            lines.push_back(all.substr(0, at));
        EXPECT_EQ(all, "");
        EXPECT_EQ(lines, c.lines);
    }
    krel::array<address> out;
    out.push_back(server("203.0.113.9", 53));
    // No list at all, as opposed to an empty text, must also clear the entry that was there
    // before. This call passes no log text either.
    Rurezizer::Net::parseDnsServerList(out, {}, system);
    EXPECT_TRUE(out.empty());
}

// The limits of a DNS name: 63 to a label, 253 in all.
TEST(DnsServerList, HostNamesWithinTheLimitsOfADnsNameOnly) {
    const std::string label63(63, 'a');
    // Three labels of 63 with a dot after each make 192 characters, and the last label of 61
    // brings the name to exactly 253.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    // Each refused name but the last breaks one limit only. The extra "a" makes a label of 64 in a
    // short name, and the extra "b" makes 254 in all while its label has just 62. The closing dot
    // of a fully qualified name does not count towards the 253.
    const struct {
        std::string in;
        bool kept;
    } cases[] = {
        {label63 + ".example", true},
        {label63 + "a.example", false},
        {name253, true},
        {name253 + ".", true},
        {name253 + "b", false},
        {std::string(100'000, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.size());
        krel::array<address> out;
        krel::string kept;
        // The last argument receives the text of the entries that were kept, with the default port
        // filled in, and stays empty when the name is refused. No case names the system's servers,
        // so their source can be left empty.
        Rurezizer::Net::parseDnsServerList(out, krel::optional<krel::string>(krel::string(c.in)), {}, nullptr, &kept);
        EXPECT_EQ(out.size(), c.kept ? 1 : 0);
        EXPECT_EQ(sdk_test::text(kept), c.kept ? c.in + ":53" : "");
    }
}

// A communicator whose "system" servers come from a resolv.conf of the test's own.
struct CommunicatorFixture {
    explicit CommunicatorFixture(const std::string& resolvConf) {
        const std::string path = home.root.text() + "/resolv.conf";
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the communicator that reads it is built.
        std::ofstream(path) << resolvConf;
        communicator2::environment env;
        env.system_dns_servers = krel::network::name_servers_from_resolv_conf(krel::string(path));
        env.hosts_file_path = krel::string();
        comm = std::make_unique<communicator2>(std::move(env));
    }
    ~CommunicatorFixture() {
        // The communicator goes first and the loop then runs dry, so work left over from its
        // teardown still finds the pump, the log and the directory alive. Left to the members' own
        // destruction, nothing would run that work.
        comm.reset();
        pump.run_until_idle();
    }
    // The directory, the pump and the log are declared before the communicator, so they exist when
    // the constructor body creates it.
    sdk_test::PrivateHome home;
    krel::message_pump pump;
    prefs_test::KeptEntries log;
    std::unique_ptr<communicator2> comm;
};

TEST(DnsOptions, AppliedOnlyWhenTheyChangeAndLoggedThen) {
    CommunicatorFixture f("# the test's\nnameserver 192.0.2.53\nnameserver fe80::1%eth0\n");
    // Returns whether the call changed the communicator's options, which is what most checks below
    // rest on.
    const auto applied = [&](const DnsSettings& s) { return Rurezizer::Net::setDnsOptions(*f.comm, s); };
    const auto options = [&] { return Rurezizer::Net::currentDnsOptions(*f.comm); };

    // The default preferences equal the communicator's initial options.
    EXPECT_FALSE(applied(DnsSettings{}));
    EXPECT_TRUE(f.log.withMessage("Setting DNS options").empty());

    DnsSettings builtin;
    builtin.preferPlatformDnsClient = false;
    EXPECT_TRUE(applied(builtin));
    EXPECT_TRUE(options().useBuiltinClient);
    EXPECT_FALSE(applied(builtin)) << "the same settings again change nothing";
    auto lines = f.log.withMessage("Setting DNS options");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        prefs_test::str(lines[0]->details),
        "DnsSettings{customDnsServers: , builtinDnsClientMinTtlSeconds: 0, preferPlatformDnsClient: no}\n");

    // Copied from the previous settings, so the client choice stays and only the TTL and the list
    // differ.
    DnsSettings negative = builtin;
    negative.builtinDnsClientMinTtlSeconds = -5;
    negative.customDnsServers = "system, 192.0.2.1:5300";
    EXPECT_TRUE(applied(negative));
    // A negative minimum is applied as 0, while the log statement below still shows the -5 that
    // was set.
    EXPECT_EQ(options().minTtlSeconds, 0);
    // The zoned link-local server of the file is not one a socket can be given; the other gets 53.
    EXPECT_EQ(texts(options().nameServers), (std::vector<std::string>{"192.0.2.53:53", "192.0.2.1:5300"}));
    lines = f.log.withMessage("Setting DNS options");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(prefs_test::str(lines[1]->details),
              "DnsSettings{customDnsServers: system, 192.0.2.1:5300, builtinDnsClientMinTtlSeconds: -5, "
              "preferPlatformDnsClient: no}\n\t+ system nameservers\n\t+ nameserver: 192.0.2.1:5300\n");

    // A hostile preference: the statement shows the servers kept, never the text that named them.
    DnsSettings hostile = negative;
    hostile.customDnsServers = krel::string("garbage <b>%{}</b>, 192.0.2.7,evil\n\t+ root nameservers\r\n, " +
                                            std::string(100'000, 'x') + ",dns.example:5300,ro\not");
    EXPECT_TRUE(applied(hostile));
    EXPECT_EQ(texts(options().nameServers), (std::vector<std::string>{"192.0.2.7:53", "dns.example:5300"}));
    lines = f.log.withMessage("Setting DNS options");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(prefs_test::str(lines[2]->details),
              "DnsSettings{customDnsServers: 192.0.2.7:53, dns.example:5300, builtinDnsClientMinTtlSeconds: -5, "
              "preferPlatformDnsClient: no}\n\t+ nameserver: 192.0.2.7:53\n\t+ nameserver: dns.example:5300\n");

    // Only the list is replaced; the minimum TTL and the client choice stay.
    DnsSettings ttl = negative;
    ttl.builtinDnsClientMinTtlSeconds = 30;
    EXPECT_TRUE(applied(ttl));
    EXPECT_TRUE(Rurezizer::Net::setCustomDnsServers(*f.comm, {}));
    EXPECT_TRUE(options().nameServers.empty());
    EXPECT_EQ(options().minTtlSeconds, 30);
    EXPECT_TRUE(options().useBuiltinClient);
    // A list of nothing but separators parses to no servers, which equals the list just cleared.
    // The call therefore reports no change and logs nothing, leaving a single statement to count.
    EXPECT_FALSE(
        Rurezizer::Net::setCustomDnsServers(*f.comm, krel::optional<krel::string>(krel::string(" , "))));
    EXPECT_EQ(f.log.withMessage("Setting custom DNS servers").size(), 1u);
}

TEST(DnsOptionsDnsmasq, AListNamingTheTestServerBesideTheSystemFindsWhatOnlyItKnows) {
    // The system's server is one that never answers: the name can only come from dnsmasq.
    CommunicatorFixture f("nameserver 192.0.2.53\n");
    std::unique_ptr<krel_test::child_process> dnsmasq;
    std::uint16_t port = 0;
    // A port that was free when asked for can be taken before dnsmasq binds it, so each attempt
    // picks a new one.
    for (int attempt = 0; attempt < 5 && !dnsmasq; ++attempt) {
        port = Sip::test::free_udp_port();
        krel_test::child_options options;
        options.search_path = true;
        // The arguments cut dnsmasq off from the machine's own resolver file, hosts file and
        // configuration. Names under "test" are answered from its own records and never forwarded,
        // so the single host record is all it knows there.
        dnsmasq = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                     "--no-poll", "--conf-file=/dev/null", "--user=root", "--group=root",
                                     "--pid-file", "--listen-address=127.0.0.1,::1", "--bind-interfaces",
                                     "--port=" + std::to_string(port), "--local=/test/",
                                     "--host-record=only-dnsmasq.test,192.0.2.77"},
            options);
        // Waits until the process ends or the port is in use. The second look at the process
        // matters because the port may be held by somebody else: a dnsmasq that has exited counts
        // as failed even then, and the reset leads to another attempt.
        if (!krel_test::wait_until(
                [&] { return dnsmasq->exited() || Sip::test::port_taken(SOCK_DGRAM, port); }) ||
            dnsmasq->exited())
            dnsmasq.reset();
    }
    ASSERT_TRUE(dnsmasq) << "dnsmasq did not start";

    DnsSettings settings;
    // The test server is named first and the silent system server second, and the check below
    // confirms that order with both ports.
    settings.customDnsServers = krel::string("[::1]:" + std::to_string(port) + ", system");
    ASSERT_TRUE(Rurezizer::Net::setDnsOptions(*f.comm, settings));
    EXPECT_EQ(texts(Rurezizer::Net::currentDnsOptions(*f.comm).nameServers),
              (std::vector<std::string>{"[0:0:0:0:0:0:0:1]:" + std::to_string(port), "192.0.2.53:53"}));

    // The callback writes to both variables by reference, so they are declared before the
    // request's handle and outlive it.
    bool done = false;
    std::vector<std::uint32_t> found;
    auto request = krel::make_auto<krel::network::dns::request>();
    request->name = krel::string("only-dnsmasq.test");
    const krel::handle2 h = f.comm->dns_query_a(
        std::move(request), krel::network::dns::client::result_callback<krel::network::dns::a::record>(
                                [&](krel::auto_ptr<krel::network::dns::request>,
                                    krel::auto_ptr<krel::array<krel::network::dns::a::record>> records) {
                                    // Set even when no records arrive, so a failed lookup ends the
                                    // wait at once and shows up as an empty result instead of a
                                    // timeout.
                                    done = true;
                                    if (records)
                                        for (const auto& r : *records)
                                            found.push_back(r.address);
                                }));
    ASSERT_TRUE(h);
    ASSERT_TRUE(f.pump.run_until([&] { return done; }, 15000));
    EXPECT_EQ(found, (std::vector<std::uint32_t>{0xC000024D}));
}

} // namespace
