// Network interfaces: names and text forms, the constraint and preference order over snapshots, the
// netlink change parser, and the Linux detector watching links and addresses change in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include "network_namespace_test_support.h"

#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Posix/krel_net_interface_detector_platform.h"
#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "krel_net_interface.h"
#include "krel_net_interface_constraint.h"

namespace {

using krel::network::address;
using krel::network::interface_constraint;
using krel::network::interface_kind;
using krel::network::interface_snapshot;
using krel::network::network_interface;
namespace flags = krel::network::interface_flags;

address numeric(const char* text, std::uint16_t port = 0) {
    address a = address::parse(krel::array_const_ref<char>(text), port, true);
    // A text that is not a numeric address would be kept as a host name and match nothing later;
    // this catches a mistyped test address at once.
    EXPECT_TRUE(a.host.empty()) << text;
    return a;
}

// Describes an up interface with a 24-bit prefix unless told otherwise. The prefix is not derived
// from the address, so IPv6 records get 24 as well when the caller gives none.
network_interface record(const char* name, const char* ip, interface_kind kind, std::uint32_t f = flags::up,
                         std::int32_t prefix = 24) {
    network_interface r;
    r.name = krel::stable_array<char>(name);
    // An empty text leaves the address without numeric forms, which is how a record without an
    // address is made.
    if (ip[0] != 0)
        r.address = numeric(ip);
    r.prefix_length = prefix;
    r.kind = kind;
    r.flags = f;
    return r;
}

std::string text_of(const network_interface& r) {
    krel::string out;
    krel::network::append_interface_text(r, out);
    return std::string(out.view());
}

// Each address is followed by a blank, the last one too, so the expected strings in the tables end
// with a blank.
std::string addresses_text(const krel::array<address>& list) {
    std::string out;
    for (const address& a : list) {
        krel::string t;
        a.append_to(t);
        out += std::string(t.view()) + " ";
    }
    return out;
}

// Lists the names in snapshot order, each followed by a blank, so a single comparison checks both
// selection and order.
std::string names_of(const interface_snapshot& s) {
    std::string out;
    for (const network_interface& r : s)
        out += std::string(r.name.view()) + " ";
    return out;
}

// ---- names and text ---------------------------------------------------------------------------------

TEST(NetInterfaceText, KindNamesAndParsing) {
    EXPECT_EQ(std::string_view(krel::network::kind_name(interface_kind::wifi)), "wifi");
    EXPECT_EQ(std::string_view(krel::network::kind_display_name(interface_kind::wifi)), "Wi-Fi");
    EXPECT_EQ(std::string_view(krel::network::kind_display_name(interface_kind::ap)), "Access Point");
    // A value outside the named kinds gets a fixed text in both forms and is not an error.
    EXPECT_EQ(std::string_view(krel::network::kind_name(static_cast<interface_kind>(9))), "unspecified");
    EXPECT_EQ(std::string_view(krel::network::kind_display_name(static_cast<interface_kind>(9))), "!!!");

    struct {
        const char* text;
        bool ok;
        interface_kind kind;
    } const cases[] = {
        {"wifi", true, interface_kind::wifi},   {"WiFi", true, interface_kind::wifi},
        {"wIFI", true, interface_kind::wifi},   {"tunnel", true, interface_kind::tunnel},
        {"AP", true, interface_kind::ap},       {"unspecified", true, interface_kind::unspecified},
        {"Wi-Fi", false, interface_kind::cable}, {"", false, interface_kind::cable},
        {"wifi ", false, interface_kind::cable}, {"cabl", false, interface_kind::cable},
    };
    for (const auto& c : cases) {
        // Starts as cable, which no successful row expects. A row that fails must find it
        // unchanged, so this also checks that a failed parse does not write to its output.
        interface_kind out = interface_kind::cable;
        // Case does not matter, but the whole text must match: a trailing blank, a missing letter
        // and the display form "Wi-Fi" are all refused.
        EXPECT_EQ(krel::network::parse_kind(krel::array_const_ref<char>(c.text), out), c.ok) << c.text;
        EXPECT_EQ(out, c.kind) << c.text;
    }
}

TEST(NetInterfaceText, RecordAndSnapshotText) {
    network_interface eth = record("Ethernet", "192.168.1.20", interface_kind::cable, flags::up | flags::multicast);
    // The order is name, address with prefix length, kind, underlying kind and flags. An
    // underlying kind that was not set reads Unspecified.
    EXPECT_EQ(text_of(eth), "Ethernet (192.168.1.20/24 Cable Unspecified up,multicast)");

    // Without flags the blank before the closing bracket stays, which the expected text shows.
    network_interface bare = record("x", "2001:db8::7", interface_kind::vpn, 0, 64);
    bare.underlying_kind = interface_kind::wifi;
    EXPECT_EQ(text_of(bare), "x (2001:db8::7/64 VPN Wi-Fi )");

    network_interface all = record("lo", "127.0.0.1", static_cast<interface_kind>(9),
                                   flags::up | flags::loopback | flags::point_to_point | flags::multicast, 8);
    krel::network::ipv6_prefix prefix;
    prefix.groups[0] = 0x64;
    prefix.groups[1] = 0xff9b;
    prefix.length = 96;
    // The prefix is optional and adds its part to the text only when set. Groups 0x64 and 0xff9b
    // with the rest zero print as 64:ff9b::.
    all.nat64_prefix = krel::optional<krel::network::ipv6_prefix>(prefix);
    EXPECT_EQ(text_of(all), "lo (127.0.0.1/8 !!! Unspecified up,loopback,point-to-point,multicast, NAT64 prefix: "
                            "64:ff9b::/96)");

    interface_snapshot snapshot;
    snapshot.push_back(eth);
    // A record without an address prints nothing before the slash, giving "/0", and in the
    // snapshot text every record ends its own line.
    snapshot.push_back(record("none", "", interface_kind::cable, flags::up, 0));
    krel::string out;
    krel::network::append_snapshot_text(snapshot, out);
    EXPECT_EQ(std::string(out.view()),
              "Ethernet (192.168.1.20/24 Cable Unspecified up,multicast)\nnone (/0 Cable Unspecified up)\n");
    krel::string short_text;
    krel::network::append_interface_short_text(eth, short_text);
    EXPECT_EQ(std::string(short_text.view()), "Ethernet [192.168.1.20]");
}

TEST(NetInterfaceText, FindByAddress) {
    interface_snapshot s;
    s.push_back(record("a", "10.0.0.5", interface_kind::cable));
    s.push_back(record("b", "2001:db8::7", interface_kind::wifi));
    s.push_back(record("c", "10.0.0.5", interface_kind::wifi));
    EXPECT_EQ(krel::network::find_interface_by_address(s, numeric("10.0.0.5", 99)), &s[0]);
    EXPECT_EQ(krel::network::find_interface_by_address(s, numeric("2001:db8::7")), &s[1]);
    EXPECT_EQ(krel::network::find_interface_by_address(s, numeric("10.0.0.6")), nullptr);
    // An address without numeric forms finds nothing, even though a plain comparison of two empty
    // addresses would call them equal.
    EXPECT_EQ(krel::network::find_interface_by_address(s, address()), nullptr);
    // A record without an address does not match an address without numeric forms.
    s.push_back(record("empty", "", interface_kind::cable));
    EXPECT_EQ(krel::network::find_interface_by_address(s, address()), nullptr);
}

// A detector with a fixed list and a fixed answer for the local address.
class fixed_detector final : public krel::network::interface_detector_base {
public:
    interface_snapshot all;
    address local;
    void do_get_all_interfaces(interface_snapshot& out) override {
        out = all;
        // Counted so that a test can prove that no enumeration took place.
        ++enumerations;
    }
    // Ignores the destination; the tests set local to play the answer of the routing table.
    address get_local_address_for(const address&) override { return local; }
    bool is_monitoring_network_parameters() const override { return false; }
    void do_enable_notify_network_parameters_changed(bool) override {}
    void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
    void reset_network_parameters_changed_message() override {}
    int enumerations = 0;
};

TEST(NetInterfaceDetectorBase, UpInterfacesAndInterfaceForDestination) {
    fixed_detector d;
    d.all.push_back(record("down", "10.0.0.1", interface_kind::cable, flags::multicast));
    d.all.push_back(record("wifi", "192.168.1.20", interface_kind::wifi));
    d.all.push_back(record("vpn", "10.8.0.2", interface_kind::vpn, flags::up | flags::point_to_point));
    // The tunnel is carried over wifi, which the effective kind has to report instead of vpn.
    d.all[2].underlying_kind = interface_kind::wifi;

    interface_snapshot up;
    d.get_up_interfaces(up);
    EXPECT_EQ(names_of(up), "wifi vpn ");

    fixed_detector all_down;
    all_down.all.push_back(record("down", "10.0.0.1", interface_kind::cable, 0));
    // The same snapshot is passed again while it still holds two records. With all interfaces down
    // it must come back empty, so the call replaces its content.
    all_down.get_up_interfaces(up);
    EXPECT_TRUE(up.empty());

    // The local address comes with a port, while the records have none. The lookup has to match on
    // the address alone.
    d.local = numeric("192.168.1.20", 40000);
    auto found = d.get_interface_for(numeric("192.0.2.1"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::string(found->name.view()), "wifi");
    EXPECT_EQ(d.get_effective_kind_for(numeric("192.0.2.1")).value(), interface_kind::wifi);

    d.local = numeric("10.8.0.2");
    EXPECT_EQ(d.get_effective_kind_for(address()).value(), interface_kind::wifi); // the carrier's kind

    // An address the enumeration did not list.
    d.local = numeric("172.16.0.9", 5060);
    found = d.get_interface_for(address());
    ASSERT_TRUE(found.has_value());
    // A record is made up for it: the name holds the address with its port, the address field
    // drops the port, the prefix length is 0 and the flags say up, since the address is in use.
    EXPECT_EQ(text_of(*found), "Unenumerable - 172.16.0.9:5060 (172.16.0.9/0 Unspecified Unspecified up)");
    EXPECT_EQ(d.get_effective_kind_for(address()).value(), interface_kind::unspecified);

    d.local = numeric("::1");
    found = d.get_interface_for(address());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->flags, flags::up | flags::loopback);
    d.local = numeric("127.3.0.1");
    EXPECT_EQ(d.get_interface_for(address())->flags, flags::up | flags::loopback);

    // Without a local address there is no route, and both calls answer with an empty optional
    // instead of a made-up record.
    d.local = address();
    EXPECT_FALSE(d.get_interface_for(address()).has_value());
    EXPECT_FALSE(d.get_effective_kind_for(address()).has_value());
}

// ---- constraint ---------------------------------------------------------------------------------------

interface_constraint constraint_of(std::initializer_list<interface_kind> kinds) {
    interface_constraint c;
    // The order of the list is the order of preference, and repeated kinds are passed on as given.
    for (interface_kind k : kinds)
        c.push_back(static_cast<std::uint32_t>(k));
    return c;
}

TEST(NetInterfaceConstraint, ApplyTable) {
    using K = interface_kind;
    // Wifi stands before cable here, so a result with cable first can only come from the order of
    // the constraint.
    interface_snapshot s;
    s.push_back(record("wifi", "192.168.1.20", K::wifi));
    s.push_back(record("eth", "10.0.0.5", K::cable));
    s.push_back(record("wifi-ll", "169.254.3.4", K::wifi));
    s.push_back(record("wifi-v6ll", "fe80::1", K::wifi));
    s.push_back(record("wifi-v6", "2001:db8::7", K::wifi));
    s.push_back(record("eth-down", "10.0.0.6", K::cable, flags::multicast));
    // Loopback records labelled as cable on purpose: a constraint that allows cable would let them
    // through if only the kind were checked. In the last row, with an IPv6 remote, lo6 is the only
    // cable record that is up and of that family, and the result is still empty.
    s.push_back(record("lo", "127.0.0.1", K::cable, flags::up | flags::loopback));
    s.push_back(record("lo6", "::1", K::cable, flags::up | flags::loopback));
    s.push_back(record("cell", "100.64.0.1", K::cellular));

    struct {
        const char* name;
        interface_constraint constraint;
        // With numeric forms it names one address, which must belong to a record of an allowed
        // kind, even one that is down. Without them it stands for any address, and its port is
        // given to each candidate.
        address desired;
        // Selects the address family of the candidates; left unspecified, both IPv4 and global
        // IPv6 addresses are listed.
        address remote;
        bool ok;
        const char* feasible;
    } const cases[] = {
        {"no constraint keeps the desired address", {}, numeric("203.0.113.1", 7), address(), true,
         "203.0.113.1:7 "},
        {"wifi only", constraint_of({K::wifi}), address::parse("", 5060, true), numeric("198.51.100.1"), true,
         "192.168.1.20:5060 "},
        {"wifi, remote unspecified: IPv6 global too", constraint_of({K::wifi}), address::parse("", 5060, true),
         address(), true, "192.168.1.20:5060 [2001:db8::7]:5060 "},
        {"remote IPv6: IPv6 records only", constraint_of({K::wifi}), address::parse("", 5060, true),
         numeric("2001:db8::99"), true, "[2001:db8::7]:5060 "},
        {"cable before wifi", constraint_of({K::cable, K::wifi}), address::parse("", 5060, true),
         numeric("198.51.100.1"), true, "10.0.0.5:5060 192.168.1.20:5060 "},
        {"repeated kind counts once in order", constraint_of({K::cable, K::wifi, K::cable}),
         address::parse("", 0, true), numeric("198.51.100.1"), true, "10.0.0.5 192.168.1.20 10.0.0.5 "},
        {"kind with no up record", constraint_of({K::tunnel}), address(), address(), false, ""},
        {"desired address of an allowed kind", constraint_of({K::cable}), numeric("10.0.0.5", 9), address(), true,
         "10.0.0.5:9 "},
        {"desired address of a down record still counts", constraint_of({K::cable}), numeric("10.0.0.6"),
         address(), true, "10.0.0.6 "},
        {"desired address of a kind not allowed", constraint_of({K::wifi}), numeric("10.0.0.5"), address(), false,
         ""},
        {"desired address on no record", constraint_of({K::unspecified, K::loopback, K::wifi, K::ap, K::cellular,
                                                        K::cable, K::vpn, K::tunnel}),
         numeric("203.0.113.9"), address(), false, ""},
        {"desired IPv6 address", constraint_of({K::wifi}), numeric("2001:db8::7"), address(), true, "[2001:db8::7] "},
        {"loopback and link-local never candidates", constraint_of({K::cable}), address(), numeric("::2"), false,
         ""},
    };
    for (const auto& c : cases) {
        krel::array<address> feasible;
        feasible.push_back(numeric("1.1.1.1")); // cleared first
        EXPECT_EQ(c.constraint.apply(feasible, c.desired, c.remote, s), c.ok) << c.name;
        EXPECT_EQ(addresses_text(feasible), c.feasible) << c.name;
    }

    // The host text of the desired address is kept with each candidate.
    address named = address::parse("sip.example.com", 5061, true);
    krel::array<address> feasible;
    // Only the cell record is cellular, so there is one candidate. It joins the host name, the
    // record's address and the port 5061.
    ASSERT_TRUE(constraint_of({K::cellular}).apply(feasible, named, address(), s));
    EXPECT_EQ(addresses_text(feasible), "sip.example.com/100.64.0.1:5061 ");
}

TEST(NetInterfaceConstraint, ApplyFromDetectorEnumeratesOnlyWhenConstrained) {
    fixed_detector d;
    d.all.push_back(record("wifi", "192.168.1.20", interface_kind::wifi));
    krel::array<address> feasible;
    // An empty constraint accepts the desired address as it is, so there is no reason to ask the
    // system for its interfaces.
    EXPECT_TRUE(interface_constraint().apply(feasible, address(), address(), d));
    EXPECT_EQ(d.enumerations, 0);
    EXPECT_TRUE(constraint_of({interface_kind::wifi}).apply(feasible, address(), address(), d));
    EXPECT_EQ(d.enumerations, 1);
    // The list still held the result of the first call, so this also shows that each call replaces
    // it.
    EXPECT_EQ(addresses_text(feasible), "192.168.1.20 ");
}

TEST(NetInterfaceConstraint, FilterAndSortTable) {
    using K = interface_kind;
    const network_interface wifi = record("wifi", "192.168.1.20", K::wifi);
    const network_interface wifi6 = record("wifi6", "2001:db8::7", K::wifi);
    const network_interface eth = record("eth", "10.0.0.5", K::cable);
    // No underlying kind is set here, so the rows test what the filter infers from the other
    // records in the snapshot.
    const network_interface vpn = record("vpn", "10.8.0.2", K::vpn, flags::up | flags::point_to_point);
    const network_interface cell = record("cell", "100.64.0.1", K::cellular);
    const network_interface lo = record("lo", "127.0.0.1", K::loopback, flags::up | flags::loopback);
    // Down, yet of an allowed kind: unlike apply(), the filter keeps such records.
    const network_interface eth_down = record("eth-down", "10.0.0.7", K::cable, 0);

    struct {
        const char* name;
        interface_constraint constraint;
        std::vector<network_interface> snapshot;
        // With a numeric address, records of the other family are dropped; without one, both
        // families stay.
        address hint;
        // If the up records that are neither loopback nor VPN share one kind, a VPN stays only
        // when that kind is allowed too. With wifi alone, {vpn, wifi} keeps both and {vpn, cable}
        // keeps nothing. With wifi and cable both present, allowing vpn is enough.
        const char* kept;
    } const cases[] = {
        {"empty constraint empties", {}, {wifi, eth}, address(), ""},
        {"order by constraint", constraint_of({K::cable, K::cellular, K::wifi}), {wifi, cell, eth}, address(),
         "eth cell wifi "},
        {"kinds outside the constraint go", constraint_of({K::wifi}), {eth, wifi, cell}, address(), "wifi "},
        {"mixed physical kinds: VPN kept when allowed", constraint_of({K::vpn, K::wifi, K::cable}),
         {eth, wifi, vpn}, address(), "vpn wifi eth "},
        {"mixed physical kinds: VPN dropped when not allowed", constraint_of({K::wifi, K::cable}), {eth, wifi, vpn},
         address(), "wifi eth "},
        {"wifi only host: VPN needs VPN and wifi", constraint_of({K::vpn, K::wifi}), {wifi, vpn}, address(),
         "vpn wifi "},
        {"wifi only host: VPN dropped without wifi", constraint_of({K::vpn, K::cable}), {wifi, vpn}, address(), ""},
        {"down and loopback records do not set the common kind", constraint_of({K::vpn, K::cable, K::loopback}),
         {lo, eth_down, eth, vpn}, address(), "vpn eth eth-down lo "},
        {"IPv4 hint drops IPv6-only records", constraint_of({K::wifi}), {wifi6, wifi}, numeric("198.51.100.1"),
         "wifi "},
        {"IPv6 hint drops IPv4-only records", constraint_of({K::wifi}), {wifi6, wifi}, numeric("2001:db8::1"),
         "wifi6 "},
    };
    for (const auto& c : cases) {
        interface_snapshot s;
        for (const network_interface& r : c.snapshot)
            s.push_back(r);
        krel::network::filter_and_sort_interfaces(c.constraint, s, c.hint);
        // Records of equal kind need not keep their order: in the down and loopback row eth went
        // in after eth-down and comes out before it.
        EXPECT_EQ(names_of(s), c.kept) << c.name;
    }

    // A longer list: sorted by position whatever the start order.
    interface_snapshot many;
    // Makes cell, eth, wifi three times over, the exact reverse of the preference used below, so
    // every group has to move together.
    for (int i = 0; i < 9; ++i)
        many.push_back(i % 3 == 0 ? cell : (i % 3 == 1 ? eth : wifi));
    krel::network::filter_and_sort_interfaces(constraint_of({K::wifi, K::cable, K::cellular}), many, address());
    EXPECT_EQ(names_of(many), "wifi wifi wifi eth eth eth cell cell cell ");
}

// ---- netlink messages ------------------------------------------------------------------------------

using krel::posix::network::netlink_notice;

// Builds one datagram of netlink messages as the kernel lays them out.
class netlink_writer {
public:
    // Starts a message with its length still 0. Calls go begin, then any attributes, then end,
    // which fills the length in; several messages can follow one another in the same buffer.
    template <class Body> netlink_writer& begin(std::uint16_t type, const Body& body) {
        _start = _bytes.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        put(&h, sizeof h);
        put(&body, sizeof body);
        return *this;
    }
    netlink_writer& attribute(std::uint16_t type, const void* data, std::size_t length) {
        rtattr a{};
        a.rta_type = type;
        // The stated length covers the attribute header and the data but not the padding: "dummy0"
        // with its zero byte is 4 + 7 = 11, while 12 bytes are written.
        a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
        put(&a, sizeof a);
        put(data, length);
        return *this;
    }
    netlink_writer& end() {
        nlmsghdr h;
        std::memcpy(&h, _bytes.data() + _start, sizeof h);
        // Counted from the start of this message, padding included. The IPv4 address sample comes
        // to 16 + 8 + 8 + 8 + 12 = 52 bytes: header, body, two addresses and the label.
        h.nlmsg_len = static_cast<std::uint32_t>(_bytes.size() - _start);
        // The header is copied out and back as bytes, so the buffer does not have to be aligned
        // for the struct.
        std::memcpy(_bytes.data() + _start, &h, sizeof h);
        return *this;
    }
    std::vector<std::uint8_t> bytes() const { return _bytes; }

private:
    void put(const void* data, std::size_t length) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        _bytes.insert(_bytes.end(), p, p + length);
        // Netlink aligns headers and attributes to 4 bytes. Padding after every write keeps the
        // next part at the place where a parser looks for it.
        while (_bytes.size() % 4 != 0)
            _bytes.push_back(0);
    }
    std::vector<std::uint8_t> _bytes;
    std::size_t _start = 0;
};

std::string notices_text(const krel::array<netlink_notice>& notices) {
    std::string out;
    for (const netlink_notice& n : notices) {
        // Indexed by the numeric value of the subject, so the order has to follow that enum: link
        // 0, address 1, route 2.
        static const char* const subjects[] = {"link", "address", "route"};
        krel::string a;
        n.address.append_to(a);
        krel::string hop;
        n.next_hop.append_to(hop);
        // The family is printed as its number: on Linux 2 is IPv4, 10 is IPv6 and 0 is
        // unspecified.
        out += std::string(subjects[static_cast<int>(n.about)]) + " " +
               std::string(krel::posix::network::notice_change_text(n.what)) + " af" + std::to_string(n.family) +
               " if" + std::to_string(n.index) + " " + std::string(a.view()) + "/" + std::to_string(n.prefix_length) +
               " via " + std::string(hop.view()) + "; ";
    }
    return out;
}

// One complete message of 52 bytes. The parser table damages copies of it at fixed offsets, so a
// change to its layout has to be carried over there.
std::vector<std::uint8_t> new_address_v4() {
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    body.ifa_prefixlen = 24;
    body.ifa_index = 3;
    const std::uint8_t ip[4] = {10, 1, 2, 3};
    const char label[] = "dummy0";
    return netlink_writer()
        .begin(RTM_NEWADDR, body)
        .attribute(IFA_ADDRESS, ip, 4)
        .attribute(IFA_LOCAL, ip, 4)
        .attribute(IFA_LABEL, label, sizeof label)
        .end()
        .bytes();
}

// Seven messages that give six notices: the error message in the middle has to be skipped without
// ending the datagram or making it invalid.
std::vector<std::uint8_t> netlink_batch() {
    std::vector<std::uint8_t> out = new_address_v4();
    ifaddrmsg v6{};
    v6.ifa_family = AF_INET6;
    v6.ifa_prefixlen = 64;
    v6.ifa_index = 4;
    const std::uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = 4;
    link.ifi_flags = IFF_UP;
    const char name[] = "veth0";
    rtmsg route{};
    route.rtm_family = AF_INET;
    // A destination length of 0 is the default route. No destination attribute is added, so the
    // notice shows an unspecified address with prefix 0.
    route.rtm_dst_len = 0;
    route.rtm_table = RT_TABLE_MAIN;
    const std::uint8_t gateway[4] = {10, 1, 2, 1};
    const std::uint32_t oif = 3;
    // This route gets no output interface attribute, and its notice therefore reports index 0.
    rtmsg route6{};
    route6.rtm_family = AF_INET6;
    route6.rtm_dst_len = 48;
    // Bytes 4 and 5 hold 0 and 1, the third group of the address, so with 48 bits it reads
    // 2001:db8:1::/48.
    const std::uint8_t dst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
    nlmsgerr noise{};
    auto more = netlink_writer()
                    .begin(RTM_DELADDR, v6)
                    .attribute(IFA_ADDRESS, ip6, 16)
                    .end()
                    .begin(RTM_NEWLINK, link)
                    .attribute(IFLA_IFNAME, name, sizeof name)
                    .end()
                    .begin(NLMSG_ERROR, noise)
                    .end()
                    .begin(RTM_NEWROUTE, route)
                    .attribute(RTA_GATEWAY, gateway, 4)
                    .attribute(RTA_OIF, &oif, 4)
                    .end()
                    .begin(RTM_DELROUTE, route6)
                    .attribute(RTA_DST, dst6, 16)
                    .end()
                    .begin(RTM_DELLINK, link)
                    .end()
                    .bytes();
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

TEST(NetInterfaceNetlink, ParserTable) {
    const std::vector<std::uint8_t> one = new_address_v4();
    const std::vector<std::uint8_t> batch = netlink_batch();

    std::vector<std::uint8_t> long_message = one; // nlmsg_len past the end of the datagram
    // Changes the first byte of the length field from 52 to 255, while the datagram still has 52
    // bytes.
    long_message[0] = 0xFF;
    std::vector<std::uint8_t> short_body = one;   // header too short for an ifaddrmsg
    // 16 + 4 = 20 bytes, less than the 24 that the header and an ifaddrmsg need.
    const std::uint32_t short_length = NLMSG_LENGTH(4);
    std::memcpy(short_body.data(), &short_length, 4);
    std::vector<std::uint8_t> bad_attribute = one; // first attribute claims more than the message holds
    // Offset 24 is the first byte behind header and body, the length of the first attribute. It
    // goes from 8 to 240, far past the end of the message.
    bad_attribute[NLMSG_LENGTH(sizeof(ifaddrmsg))] = 0xF0;
    std::vector<std::uint8_t> cut = batch;
    // The last message is 32 bytes long, of which 29 remain. The call fails, but the notices read
    // before it stay in the list.
    cut.resize(batch.size() - 3);
    std::vector<std::uint8_t> done = netlink_writer().begin(NLMSG_DONE, 0).end().bytes();
    // A valid address message follows the end marker. It must not produce a notice, which shows
    // that the parser stops at the marker.
    done.insert(done.end(), one.begin(), one.end());
    std::vector<std::uint8_t> odd_address = one; // a 4-byte attribute read as IPv6 is no address
    // Byte 16 is the first after the message header, the address family. The attribute keeps its 4
    // bytes, which do not fit IPv6, so the notice is kept with an unspecified address.
    odd_address[16] = AF_INET6;

    struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool ok;
        const char* notices;
    } const cases[] = {
        {"one address", one, true, "address Addition af2 if3 10.1.2.3/24 via (unspecified); "},
        {"a batch", batch, true,
         "address Addition af2 if3 10.1.2.3/24 via (unspecified); "
         "address Deletion af10 if4 [2001:db8::5]/64 via (unspecified); "
         "link Parameter Change af0 if4 (unspecified)/0 via (unspecified); "
         "route Addition af2 if3 (unspecified)/0 via 10.1.2.1; "
         "route Deletion af10 if0 [2001:db8:1::]/48 via (unspecified); "
         "link Deletion af0 if4 (unspecified)/0 via (unspecified); "},
        {"empty", {}, true, ""},
        {"message longer than the datagram", long_message, false, ""},
        {"body shorter than its header", short_body, false, ""},
        {"attribute past its message", bad_attribute, false, ""},
        {"datagram cut inside the last message", cut, false,
         "address Addition af2 if3 10.1.2.3/24 via (unspecified); "
         "address Deletion af10 if4 [2001:db8::5]/64 via (unspecified); "
         "link Parameter Change af0 if4 (unspecified)/0 via (unspecified); "
         "route Addition af2 if3 (unspecified)/0 via 10.1.2.1; "
         "route Deletion af10 if0 [2001:db8:1::]/48 via (unspecified); "},
        {"done ends the datagram", done, true, ""},
        {"address of the wrong size", odd_address, true, "address Addition af10 if3 (unspecified)/24 via (unspecified); "},
        {"three bytes", {1, 2, 3}, false, ""},
    };
    for (const auto& c : cases) {
        record_fuzz_seed("netlink_fuzz", c.bytes);
        krel::array<netlink_notice> notices;
        EXPECT_EQ(krel::posix::network::parse_netlink_notices(
                      krel::array_const_ref<std::uint8_t>(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size())),
                      notices),
                  c.ok)
            << c.name;
        // Compared for failed rows too, since whatever was parsed before the fault is part of the
        // expected result.
        EXPECT_EQ(notices_text(notices), c.notices) << c.name;
    }
}

// ---- the Linux detector in a network namespace -------------------------------------------------------

// Moves the calling thread into a new network namespace for the scope and back afterwards. Threads
// and processes it starts meanwhile (the detector's monitor, `ip`) live in the new namespace too;
// the namespace goes away with the last of them.
using krel_test::private_network_namespace;

// Runs one command in the caller's current network namespace. A failed assertion leaves only this
// function; the calling test records the failure and goes on.
void ip(const std::string& arguments) {
    const std::string command = "ip " + arguments + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// An Ethernet-like link that is up as soon as it is set up: a dummy link, or where the kernel has no
// dummy links, one end of a veth pair whose other end is up.
// Without IPv6 link-local addresses, whose duplicate checks would end in late changes of their own.
void add_wired_link(const std::string& name) {
    if (std::system(("ip link add " + name + " type dummy >/dev/null 2>&1").c_str()) != 0) {
        ip("link add " + name + " type veth peer name " + name + "p");
        ip("link set " + name + "p addrgenmode none");
        // A veth end has a carrier only while its peer is up, so without this the link would not
        // count as up after being set up.
        ip("link set " + name + "p up");
    }
    ip("link set " + name + " addrgenmode none");
}

// Several changes from one process, so that they come as one burst.
void ip_batch(std::initializer_list<const char*> commands) {
    // Builds printf 'first\nsecond\n' and pipes it to ip. The commands become part of a quoted
    // printf format, so they must not contain a single quote or a percent sign. The status checked
    // is that of ip, the last command in the pipe.
    std::string command = "printf '";
    for (const char* c : commands)
        command += std::string(c) + "\\n";
    command += "' | ip -batch - >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Both name and address must match, as an interface with several addresses has one record for
// each. The pointer leads into the snapshot and is stale once that is filled again, so callers
// look it up anew after each enumeration.
const network_interface* find_named(const interface_snapshot& s, const char* name, const char* ip_text) {
    for (const network_interface& r : s)
        if (r.name.view() == krel::array_const_ref<char>(name)) {
            krel::string t;
            krel::network::append_interface_address_text(r.address, t);
            if (t.view() == krel::array_const_ref<char>(ip_text))
                return &r;
        }
    return nullptr;
}

// Counts notices, handing the detector a new message after each as an owner does.
struct notice_counter {
    // The stored message captures this object by address, so the counter must stay in place while
    // the detector may still deliver.
    krel::posix::network::interface_detector& detector;
    int count = 0;
    void arm() {
        detector.set_network_parameters_changed_message(krel::make_message([this] {
            // Each message serves for one notice. Registering the next one from inside it means
            // that no later change goes uncounted.
            ++count;
            arm();
        }));
    }
};

TEST(NetInterfaceDetectorLinux, LinksAndAddressesInANamespace) {
    private_network_namespace ns;
    // Creating a namespace may not be permitted where the test runs; then it is skipped and not
    // failed.
    if (!ns.ready())
        GTEST_SKIP() << ns.reason();
    krel::message_pump pump;
    krel::posix::network::interface_detector detector;

    // A fresh namespace: only lo, down, so no route anywhere and lo not up.
    interface_snapshot s;
    detector.do_get_all_interfaces(s);
    for (const network_interface& r : s)
        EXPECT_FALSE(r.has(flags::up)) << text_of(r);
    EXPECT_TRUE(detector.get_local_address_for(address()).host.empty());
    EXPECT_EQ(detector.get_local_address_for(address()), address());
    EXPECT_FALSE(detector.get_interface_for(numeric("10.1.2.99")).has_value());

    add_wired_link("dummy0");
    ip("tuntap add tun0 mode tun");
    // Each up or address change made before monitoring starts stays out of the notice count.
    ip("addr add 10.8.0.2/32 dev tun0");
    EXPECT_FALSE(detector.is_monitoring_network_parameters());
    detector.do_enable_notify_network_parameters_changed(false); // nothing registered: nothing happens
    EXPECT_FALSE(detector.is_monitoring_network_parameters());
    detector.do_enable_notify_network_parameters_changed(true);
    // Enabling twice does not add up: near the end of the test a single disable is enough to stop
    // the monitoring.
    detector.do_enable_notify_network_parameters_changed(true);
    EXPECT_TRUE(detector.is_monitoring_network_parameters());

    notice_counter notices{detector};
    notices.arm();
    // Waits for a running total and not for the next notice, so a notice that arrived before the
    // call is counted too. It gives up after 5 seconds.
    const auto wait_for_notice = [&](int expected) {
        return pump.run_until([&] { return notices.count >= expected; }, 5000);
    };

    ip_batch({"link set lo up", "link set dummy0 up", "addr add 10.1.2.3/24 dev dummy0"});
    ASSERT_TRUE(wait_for_notice(1));
    // Longer than the 250 ms a change needs to settle, so a second notice from the same burst
    // would show up here.
    pump.run_for(400);
    EXPECT_EQ(notices.count, 1); // one change, settled into one notice

    detector.do_get_all_interfaces(s);
    const network_interface* dummy = find_named(s, "dummy0", "10.1.2.3");
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->prefix_length, 24);
    EXPECT_EQ(dummy->kind, interface_kind::cable);
    EXPECT_TRUE(dummy->has(flags::up));
    EXPECT_FALSE(dummy->has(flags::loopback));
    const network_interface* lo = find_named(s, "lo", "127.0.0.1");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->kind, interface_kind::loopback);
    // Only these two flags are compared, as the system may set others as well. The same holds for
    // the tunnel below, where the up flag must be missing.
    EXPECT_EQ(lo->flags & (flags::up | flags::loopback), flags::up | flags::loopback);
    // A tun device is point-to-point: a VPN, down while no program holds it.
    const network_interface* tun = find_named(s, "tun0", "10.8.0.2");
    ASSERT_NE(tun, nullptr);
    EXPECT_EQ(tun->kind, interface_kind::vpn);
    EXPECT_EQ(tun->flags & (flags::up | flags::point_to_point), flags::point_to_point);

    // The local address toward a destination: on-link, through a default route, and none for an
    // unreachable one (no packet leaves: a UDP connect only picks the route).
    address local = detector.get_local_address_for(numeric("10.1.2.99", 7000));
    // Only the address is compared: the port of the answer is the local one of the probing socket,
    // not the 7000 of the destination.
    EXPECT_EQ(local.ipv4, numeric("10.1.2.3").ipv4);
    auto found = detector.get_interface_for(numeric("10.1.2.99"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::string(found->name.view()), "dummy0");
    EXPECT_EQ(detector.get_effective_kind_for(numeric("10.1.2.99")).value(), interface_kind::cable);
    EXPECT_EQ(detector.get_local_address_for(numeric("198.51.100.1")), address());
    EXPECT_EQ(detector.get_local_address_for(address()), address());
    ip("route add default via 10.1.2.1 dev dummy0");
    // An unspecified destination asks for the address that the default route would use.
    local = detector.get_local_address_for(address());
    EXPECT_EQ(local.ipv4, numeric("10.1.2.3").ipv4);
    // The system picks a local port when the probe connects, so it is not 0 but also not
    // predictable.
    EXPECT_NE(local.port, 0);
    ASSERT_TRUE(wait_for_notice(2));

    // No IPv4 route left: the probe falls back to the IPv6 one.
    ip_batch({"route del default", "addr add 2001:db8::5/64 dev dummy0 nodad",
              "route add ::/0 via 2001:db8::1 dev dummy0"});
    // Asked before the notice is awaited: the probe takes its answer from the system's routes and
    // does not depend on the monitor.
    local = detector.get_local_address_for(address());
    EXPECT_EQ(local.ipv6, numeric("2001:db8::5").ipv6);
    ASSERT_TRUE(wait_for_notice(3));

    // A link going down stays listed without the up flag.
    ip("link set dummy0 down");
    ASSERT_TRUE(wait_for_notice(4));
    detector.do_get_all_interfaces(s);
    // Searched again because the enumeration has refilled the snapshot that the earlier pointer
    // led into.
    dummy = find_named(s, "dummy0", "10.1.2.3");
    ASSERT_NE(dummy, nullptr);
    EXPECT_FALSE(dummy->has(flags::up));
    interface_snapshot up;
    detector.get_up_interfaces(up);
    EXPECT_EQ(find_named(up, "dummy0", "10.1.2.3"), nullptr);

    // A veth pair: both ends listed once they carry addresses, up once both ends are up.
    ip_batch({"link add veth0 type veth peer name veth1", "addr add 10.9.0.1/30 dev veth0",
              "addr add 10.9.0.2/30 dev veth1", "link set veth0 up"});
    ASSERT_TRUE(wait_for_notice(5));
    detector.do_get_all_interfaces(s);
    ASSERT_NE(find_named(s, "veth0", "10.9.0.1"), nullptr);
    EXPECT_FALSE(find_named(s, "veth0", "10.9.0.1")->has(flags::up)); // its peer is still down
    // From here on notices are counted from the current total, because bringing up a pair can
    // change both ends at different moments.
    const int before_peer = notices.count;
    ip("link set veth1 up");
    ASSERT_TRUE(wait_for_notice(before_peer + 1));
    // A notice alone does not prove that veth0 already reads as up, so the list is fetched
    // repeatedly for up to 3 seconds until it does.
    ASSERT_TRUE(pump.run_until(
        [&] {
            detector.do_get_all_interfaces(s);
            const network_interface* v = find_named(s, "veth0", "10.9.0.1");
            return v != nullptr && v->has(flags::up);
        },
        3000));
    EXPECT_EQ(find_named(s, "veth1", "10.9.0.2")->kind, interface_kind::cable);
    EXPECT_TRUE(find_named(s, "veth1", "10.9.0.2")->has(flags::multicast));

    // An address removed disappears from the next snapshot.
    pump.run_for(400);
    const int before_delete = notices.count;
    ip("addr del 10.9.0.2/30 dev veth1");
    ASSERT_TRUE(wait_for_notice(before_delete + 1));
    detector.do_get_all_interfaces(s);
    EXPECT_EQ(find_named(s, "veth1", "10.9.0.2"), nullptr);
    EXPECT_NE(find_named(s, "veth0", "10.9.0.1"), nullptr);

    // A constraint against the live list: only the up cable records.
    krel::array<address> feasible;
    // Of the wired links, dummy0 is down and veth1 has just lost its address, and tun0 is a VPN.
    // That leaves veth0.
    EXPECT_TRUE(constraint_of({interface_kind::cable}).apply(feasible, address(), numeric("10.9.0.9"), detector));
    EXPECT_EQ(addresses_text(feasible), "10.9.0.1 ");

    // Without the message nothing is posted; disabled, changes are not watched at all.
    pump.run_for(400);
    const int settled = notices.count;
    // Monitoring goes on at this point; only the message to post is gone, so the change below must
    // not raise the count.
    detector.reset_network_parameters_changed_message();
    ip("addr add 10.9.0.5/30 dev veth1");
    pump.run_for(500);
    EXPECT_EQ(notices.count, settled);
    detector.do_enable_notify_network_parameters_changed(false);
    EXPECT_FALSE(detector.is_monitoring_network_parameters());
    pump.run_for(400); // changes seen before disabling may still settle (IPv6 address checks end late)
    // A message is registered again, so that silence after this change can only come from the
    // disabled monitoring.
    notices.arm();
    ip("addr add 10.9.0.6/30 dev veth1");
    pump.run_for(500);
    EXPECT_EQ(notices.count, settled);
}

TEST(NetInterfaceDetectorLinux, BurstSettlesIntoOneNotice) {
    private_network_namespace ns;
    if (!ns.ready())
        GTEST_SKIP() << ns.reason();
    krel::message_pump pump;
    krel::posix::network::interface_detector detector;
    add_wired_link("dummy1");
    // Done before monitoring is enabled, so the count starts with the address changes alone.
    ip("link set dummy1 up");
    detector.do_enable_notify_network_parameters_changed(true);
    notice_counter notices{detector};
    notices.arm();

    // Ten changes 100 ms apart: none settles until 250 ms after the last.
    for (int i = 0; i < 10; ++i) {
        // Each change arrives before the previous one has been quiet for 250 ms and so starts the
        // wait again. The loop lasts over a second, during which a fixed delay from the first
        // change would have run out.
        ip("addr add 10.3.0." + std::to_string(i + 1) + "/24 dev dummy1");
        pump.run_for(100);
    }
    // Checked directly after the last 100 ms, when the wait for the final change is still running.
    EXPECT_EQ(notices.count, 0);
    ASSERT_TRUE(pump.run_until([&] { return notices.count >= 1; }, 3000));
    pump.run_for(400);
    EXPECT_EQ(notices.count, 1);

    // A detector destroyed with a notice in flight: the message finds it gone.
    auto second = std::make_unique<krel::posix::network::interface_detector>();
    int late = 0;
    // Counts separately, since the first detector is still monitoring and may report the same link
    // change through its own message.
    second->set_network_parameters_changed_message(krel::make_message([&] { ++late; }));
    second->do_enable_notify_network_parameters_changed(true);
    ip("link set dummy1 down");
    // Long enough for the change to be seen, but shorter than the 250 ms wait, so the notice is
    // still pending when the detector is destroyed.
    pump.run_for(50);
    second.reset();
    // Runs the pump past the moment at which the pending notice would have been due.
    pump.run_for(400);
    EXPECT_EQ(late, 0);
}

} // namespace
