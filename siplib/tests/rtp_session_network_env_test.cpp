// The network environment of an RTP session: the hint addresses and the remote media address of a
// description, the choice of feasible interfaces (as tables over made-up snapshots, then over this
// machine's real interfaces), and the resolution of relay server host names against a DNS server
// the test runs itself on 127.0.0.1.
#include "Diriziv_NetworkChanges.h"
#include "Rtp_HintAddresses.h"
#include "Rtp_Session_Interfaces.h"
#include "Rtp_Session_RelayResolution.h"

#include <gtest/gtest.h>

#include "../../krel/tests/network_namespace_test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "../../krel/tests/dns_test_support.h"
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"
#include "sip_log_capture.h"

namespace {

namespace kn = krel::network;
using kn::interface_kind;
using kn::interface_snapshot;
using kn::network_interface;
namespace flags = kn::interface_flags;

// Bracketed and bare IPv6 texts both pass through here; SameIpAddressIgnoresPortAndHost expects
// "2001:db8::1" and "[2001:db8::1]" to give the same address.
kn::address ip(const char* text) {
    return kn::address::parse(krel::string_ref(text), 0, true);
}

// Copies by length, not up to a terminator, so the result stays valid after the krel buffer behind
// the view is gone.
std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::string addressText(const kn::address& a) {
    krel::string t;
    a.append_to(t);
    return str(t.view());
}

// Builds one record of a made-up snapshot. The prefix length is 24 for IPv6 addresses too, which
// is why the log text checked further down contains "2001:db8::10/24".
network_interface record(const char* name, const char* address, std::uint32_t f = flags::up,
                         interface_kind kind = interface_kind::cable) {
    network_interface r;
    r.name = krel::stable_array<char>(name);
    r.address = ip(address);
    r.prefix_length = 24;
    r.kind = kind;
    r.flags = f;
    return r;
}

// "name address" of each record, separated by ", ".
std::string names(const interface_snapshot& s) {
    std::string out;
    for (const network_interface& r : s) {
        if (!out.empty())
            out += ", ";
        out += str(r.name.view()) + " " + addressText(r.address);
    }
    return out;
}

std::string field(const krel::incident::entry& e, const char* key) {
    const auto* v = e.find(key);
    return v ? str(krel::string_ref(v->data(), v->size())) : "<none>";
}

// ---- hint addresses --------------------------------------------------------------------------------

TEST(RtpHintAddresses, ConnectionAddressTexts) {
    const struct {
        const char* text;
        const char* expect;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"[2001:db8::1]", "[2001:db8::1]"},
        {"2001:DB8:0:0:0:0:0:1", "[2001:db8::1]"},
        {"[192.0.2.1]", "192.0.2.1"},
        {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]"},
        // Neither form: the hint stays empty rather than made up.
        {"sip.example.com", "(unspecified)"},
        {"224.2.1.1/127", "(unspecified)"},
        {"192.0.2", "(unspecified)"}, // the inet_aton shorthand is not SDP's IPv4
        {"[[2001:db8::1]]", "(unspecified)"},
        {"[2001:db8::1", "(unspecified)"},
        {"[]", "(unspecified)"},
        {"[", "(unspecified)"},
        {"", "(unspecified)"},
        {"0.0.0.0", "(unspecified)"},
        {"fe80::1%eth0", "(unspecified)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const kn::address a = Rtp::connectionAddress(krel::string_ref(c.text));
        EXPECT_EQ(addressText(a), c.expect);
        // Checked for the rejected rows as well: "sip.example.com" must not survive as a host name
        // inside an otherwise empty address.
        EXPECT_EQ(a.port, 0);
        EXPECT_TRUE(a.host.empty());
    }
}

TEST(RtpHintAddresses, RemoteMediaAddressPrefersTheSessionLevelConnection) {
    // The address type stays "IP4" even when an IPv6 text is passed in, so the expected results
    // below depend on the address text and not on the declared type.
    const auto connection = [](const char* address) {
        krel::sdp::connection c;
        c.network_type = krel::string_ref("IN");
        c.address_type = krel::string_ref("IP4");
        c.address = krel::string_ref(address);
        return c;
    };
    krel::sdp::session_description d;
    // With neither a session-level connection nor any medium, the result equals a
    // default-constructed address.
    EXPECT_EQ(Rtp::remoteMediaAddress(d), kn::address());

    // The first medium gets no connection line, so the search has to go past it to media[1], and
    // there take the first of two lines.
    d.media.push_back(krel::sdp::media_description());
    d.media.push_back(krel::sdp::media_description());
    d.media[1].connections.push_back(connection("[2001:db8::5]"));
    d.media[1].connections.push_back(connection("192.0.2.9"));
    EXPECT_EQ(addressText(Rtp::remoteMediaAddress(d)), "[2001:db8::5]"); // first line of the first medium that has one

    d.media.push_back(krel::sdp::media_description());
    d.media[2].connections.push_back(connection("192.0.2.7"));
    d.connection = connection("192.0.2.1");
    EXPECT_EQ(addressText(Rtp::remoteMediaAddress(d)), "192.0.2.1");

    // An unreadable session-level line does not fall through to the media lines.
    d.connection = connection("media.example.com");
    // media[1] and media[2] still hold usable addresses here, so an empty result shows that a
    // session-level line ends the search even when it cannot be parsed.
    EXPECT_EQ(Rtp::remoteMediaAddress(d), kn::address());
}

TEST(RtpHintAddresses, SameIpAddressIgnoresPortAndHost) {
    kn::address a = ip("192.0.2.1");
    kn::address b = a;
    b.port = 5060;
    b.host = krel::string_ref("proxy.example.com");
    EXPECT_TRUE(Rtp::sameIpAddress(a, b));
    EXPECT_FALSE(Rtp::sameIpAddress(kn::address(), kn::address()));
    EXPECT_FALSE(Rtp::sameIpAddress(ip("192.0.2.1"), ip("192.0.2.2")));
    EXPECT_TRUE(Rtp::sameIpAddress(ip("2001:db8::1"), ip("[2001:db8::1]")));
    EXPECT_TRUE(Rtp::isLoopbackAddress(ip("127.1.2.3")));
    EXPECT_TRUE(Rtp::isLoopbackAddress(ip("::1")));
    EXPECT_FALSE(Rtp::isLoopbackAddress(ip("::2")));
}

// ---- feasible interfaces ---------------------------------------------------------------------------

// What the source lists on a typical host: loopback, two wired addresses, Wi-Fi, an IPv6 address
// with its link-local twin, a link that is down, and one address reported twice.
interface_snapshot typicalSnapshot() {
    interface_snapshot s;
    s.push_back(record("lo", "127.0.0.1", flags::up | flags::loopback, interface_kind::loopback));
    s.push_back(record("lo", "::1", flags::up | flags::loopback, interface_kind::loopback));
    s.push_back(record("eth0", "192.0.2.10"));
    s.push_back(record("eth0", "fe80::1"));
    s.push_back(record("eth0", "2001:db8::10"));
    s.push_back(record("wlan0", "198.51.100.20", flags::up | flags::multicast, interface_kind::wifi));
    s.push_back(record("eth1", "203.0.113.30", flags::multicast)); // down
    s.push_back(record("br0", "192.0.2.10"));                      // the same address again
    s.push_back(record("eth2", "192.0.2.40"));
    return s;
}

TEST(RtpFeasibleInterfaces, CleaningAndSignallingInterfaceInFront) {
    const struct {
        const char* name;
        const char* local; // the signalling local address; "" for none
        const char* expect;
        std::uint32_t firstFlags;
    } cases[] = {
        {"no signalling address: the source's order, cleaned", "",
         "eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20, eth2 192.0.2.40", flags::up},
        {"already first", "192.0.2.10",
         "eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20, eth2 192.0.2.40", flags::up},
        {"the third moves to the front", "198.51.100.20",
         "wlan0 198.51.100.20, eth0 192.0.2.10, eth0 [2001:db8::10], eth2 192.0.2.40", flags::up | flags::multicast},
        {"the last moves to the front", "192.0.2.40",
         "eth2 192.0.2.40, eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20", flags::up},
        {"IPv6 signalling address", "2001:db8::10",
         "eth0 [2001:db8::10], eth0 192.0.2.10, wlan0 198.51.100.20, eth2 192.0.2.40", flags::up},
        {"loopback, though loopback records are removed", "127.0.0.1",
         "Signaling 127.0.0.1, eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20, eth2 192.0.2.40",
         flags::up | flags::loopback},
        {"IPv6 loopback", "::1",
         "Signaling [::1], eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20, eth2 192.0.2.40",
         flags::up | flags::loopback},
        {"an address no record carries", "192.0.2.99",
         "Signaling 192.0.2.99, eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20, eth2 192.0.2.40",
         flags::up},
        {"the address of a link that is down", "203.0.113.30",
         "Signaling 203.0.113.30, eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20, eth2 192.0.2.40",
         flags::up},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rtp::HintAddresses hints;
        // An empty text leaves the local address unset, which is the case without a signalling
        // interface.
        if (*c.local != 0) {
            hints.SignallingChannel_.Local = ip(c.local);
            // The snapshot's records have port 0, so the match has to ignore this port; the check
            // on got[0] below also makes sure that it does not leak into a made-up record.
            hints.SignallingChannel_.Local.port = 5060;
        }
        // The remote address is the same in each row and must not influence which interface comes
        // first.
        hints.SignallingChannel_.Remote = ip("192.0.2.200");
        const interface_snapshot got =
            Rtp::selectFeasibleInterfaces(typicalSnapshot(), {}, hints, krel::string_ref("account"), {});
        EXPECT_EQ(names(got), c.expect);
        // Stops the row here if the list is empty, since the checks below index the first record.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].flags, c.firstFlags);
        EXPECT_EQ(got[0].address.port, 0);
        // A made-up record has no source to copy from: its prefix length is 32, also for ::1, and
        // its kind stays unspecified.
        if (str(got[0].name.view()) == "Signaling") {
            EXPECT_EQ(got[0].prefix_length, 32);
            EXPECT_EQ(got[0].kind, interface_kind::unspecified);
        }
    }

    // A signalling address that is only a host name gives no record of its own.
    Rtp::HintAddresses named;
    // Just the host is filled in, with no numeric part. The list must then equal that of the first
    // row, without a "Signaling" record in front.
    named.SignallingChannel_.Local.host = krel::string_ref("me.example.com");
    EXPECT_EQ(names(Rtp::selectFeasibleInterfaces(typicalSnapshot(), {}, named, {}, {})),
              "eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20, eth2 192.0.2.40");
    // Nothing from the source, and no signalling address: nothing at all.
    EXPECT_TRUE(Rtp::selectFeasibleInterfaces({}, {}, {}, {}, {}).empty());
}

// Sockets only where media can arrive: without NAT traversal on the first interface alone (the one
// the description names), with ICE, STUN or TURN on every interface.
TEST(RtpFeasibleInterfaces, MediaKeepsTheInterfacesItsModeCanName) {
    using Mode = Rtp::Settings::NatTraversal::Mode;
    // The five records that selection yields for a loopback signalling address: the made-up one
    // and the four that survive cleaning.
    const char* const all =
        "Signaling 127.0.0.1, eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20, eth2 192.0.2.40";
    const struct {
        Mode mode;
        const char* expect;
    } cases[] = {
        {Mode::Disabled, "Signaling 127.0.0.1"},
        {Mode::Stun, all},
        {Mode::Turn, all},
        {Mode::TurnOrStun, all},
        {Mode::TurnAlways, all},
        {Mode::IceWithStun, all},
        {Mode::IceWithTurn, all},
    };
    Rtp::HintAddresses hints;
    hints.SignallingChannel_.Local = ip("127.0.0.1");
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // Selected afresh for each mode, because keepInterfacesOfTheMedia shortens the list in
        // place and a Disabled row would otherwise leave one record for the rows after it.
        interface_snapshot got = Rtp::selectFeasibleInterfaces(typicalSnapshot(), {}, hints, {}, {});
        Rtp::keepInterfacesOfTheMedia(got, c.mode);
        EXPECT_EQ(names(got), c.expect);
    }
    // Keeping just the first interface must also work when there is no first one.
    interface_snapshot none;
    Rtp::keepInterfacesOfTheMedia(none, Mode::Disabled);
    EXPECT_TRUE(none.empty());
}

TEST(RtpFeasibleInterfaces, OrderingRulesRunBeforeTheSignallingInterfaceMovesUp) {
    // Rules are interface kinds in order of preference. Wi-Fi before cable lifts wlan0 over the
    // eth records, and since both kinds are listed all four cleaned records remain.
    kn::interface_constraint rules;
    rules.push_back(static_cast<std::uint32_t>(interface_kind::wifi));
    rules.push_back(static_cast<std::uint32_t>(interface_kind::cable));
    Rtp::HintAddresses hints;
    interface_snapshot got = Rtp::selectFeasibleInterfaces(typicalSnapshot(), rules, hints, {}, {});
    ASSERT_EQ(got.size(), 4);
    EXPECT_EQ(str(got[0].name.view()), "wlan0");

    // The signalling address now belongs to a cable record, the less preferred kind, so it shows
    // which of the two orderings wins.
    hints.SignallingChannel_.Local = ip("192.0.2.40");
    got = Rtp::selectFeasibleInterfaces(typicalSnapshot(), rules, hints, {}, {});
    ASSERT_EQ(got.size(), 4);
    // The first 30 characters cover eth2 with its address and the start of wlan0's. The signalling
    // interface comes first and the rule's order follows; the order among the remaining cable
    // records is left open.
    EXPECT_EQ(names(got).substr(0, 30), "eth2 192.0.2.40, wlan0 198.51.");

    // Rules that allow only Wi-Fi leave it alone (and the signalling record still comes first).
    kn::interface_constraint wifiOnly;
    wifiOnly.push_back(static_cast<std::uint32_t>(interface_kind::wifi));
    EXPECT_EQ(names(Rtp::selectFeasibleInterfaces(typicalSnapshot(), wifiOnly, hints, {}, {})),
              "Signaling 192.0.2.40, wlan0 198.51.100.20");
}

TEST(RtpFeasibleInterfaces, RatingFunctionSeesTheCleanListAndHasTheLastWord) {
    krel::message_pump pump;
    // Has to exist before the first selection, since the log entries of all three calls are read
    // from it at the end.
    Sip::test::kept_entries kept;

    Rtp::HintAddresses hints;
    hints.SignallingChannel_.Local = ip("192.0.2.40");
    hints.SignallingChannel_.Remote = ip("192.0.2.200");
    hints.SignallingChannel_.Remote.port = 5061;
    hints.RtpRemote = ip("203.0.113.99");

    // The function copies its arguments into these variables, so they can be checked after the
    // selection has returned.
    std::string seenAccount, seenList;
    Rtp::HintAddresses seenHints;
    const Rtp::InterfaceRatingFunction reverseAndDropIpv6 =
        [&](interface_snapshot& list, krel::string_ref account, const Rtp::HintAddresses& h) {
            seenAccount = str(account);
            seenList = names(list);
            seenHints = h;
            // Collects the result in a second list, so that the one being read does not change
            // under the loop. The index is signed: counting down to -1 is what ends it.
            interface_snapshot out;
            for (std::int32_t i = list.size() - 1; i >= 0; --i)
                if (!list[i].address.has_ipv6())
                    out.push_back(list[i]);
            // A rating function has no return value; it hands back its choice by replacing the
            // contents of the list it was given.
            list = std::move(out);
        };
    // The last argument supplies the logging context, whose second text appears as the "State"
    // field of the entry.
    const interface_snapshot got = Rtp::selectFeasibleInterfaces(
        typicalSnapshot(), {}, hints, krel::string_ref("alice@example.com"), reverseAndDropIpv6,
        {krel::string_ref("Call[1]RtpSession[A]"), krel::string_ref("PreparingOurOffer")});
    EXPECT_EQ(seenAccount, "alice@example.com");
    // eth2 is already in front and the loopback, link-local, down and duplicate records are gone,
    // so cleaning and the move of the signalling interface both precede the function.
    EXPECT_EQ(seenList, "eth2 192.0.2.40, eth0 192.0.2.10, eth0 [2001:db8::10], wlan0 198.51.100.20");
    EXPECT_EQ(seenHints, hints);
    // eth2 carries the signalling address and yet stays last: the function's order is final and
    // the signalling interface is not moved up again afterwards.
    EXPECT_EQ(names(got), "wlan0 198.51.100.20, eth0 192.0.2.10, eth2 192.0.2.40");

    // It may remove everything: the session then has no feasible interface.
    const Rtp::InterfaceRatingFunction dropAll = [](interface_snapshot& list, krel::string_ref,
                                                    const Rtp::HintAddresses&) { list.clear(); };
    EXPECT_TRUE(Rtp::selectFeasibleInterfaces(typicalSnapshot(), {}, hints, {}, dropAll).empty());
    // Without one, the entry names a single list.
    (void)Rtp::selectFeasibleInterfaces(typicalSnapshot(), {}, hints, {}, {});

    // The entries are looked at after this flush has succeeded; without it the list in kept might
    // still lack some of them.
    ASSERT_TRUE(kept.flush_through(pump));
    std::vector<const krel::incident::entry*> entries;
    // rfind with position 0 can match at the start alone, so this is a prefix test. The collected
    // pointers stay owned by kept.got, which must outlive them.
    for (const auto& e : kept.got)
        if (str(krel::string_ref(e->message.data(), e->message.size())).rfind("Rtp::Session::selectFeasibleInterfaces", 0) == 0)
            entries.push_back(e.get());
    // One entry per call in the order made: the reversing function, the one that drops everything,
    // and the call without a function.
    ASSERT_EQ(entries.size(), 3u);
    const krel::incident::entry& rated = *entries[0];
    EXPECT_EQ(str(krel::string_ref(rated.message.data(), rated.message.size())),
              "Rtp::Session::selectFeasibleInterfaces\nSelected feasible network interfaces.\n"
              "NOTE: Using custom interface rating function.");
    EXPECT_EQ(field(rated, "State"), "PreparingOurOffer");
    EXPECT_EQ(field(rated, "Signalling Channel Local Address"), "192.0.2.40");
    EXPECT_EQ(field(rated, "Signalling Channel Remote Address"), "192.0.2.200:5061");
    // With a rating function the list is logged twice, before and after it ran, and the plain
    // "Feasible Network Interfaces" field is absent. Without one it is the other way round, as the
    // last two checks show. Each record ends with a newline, including the last.
    EXPECT_EQ(field(rated, "Initial Feasible Network Interfaces"),
              "eth2 (192.0.2.40/24 Cable Unspecified up)\neth0 (192.0.2.10/24 Cable Unspecified up)\n"
              "eth0 (2001:db8::10/24 Cable Unspecified up)\nwlan0 (198.51.100.20/24 Wi-Fi Unspecified up,multicast)\n");
    EXPECT_EQ(field(rated, "Final Feasible Network Interfaces"),
              "wlan0 (198.51.100.20/24 Wi-Fi Unspecified up,multicast)\neth0 (192.0.2.10/24 Cable Unspecified up)\n"
              "eth2 (192.0.2.40/24 Cable Unspecified up)\n");
    EXPECT_EQ(field(rated, "Feasible Network Interfaces"), "<none>");
    EXPECT_EQ(field(*entries[1], "Final Feasible Network Interfaces"), "");
    const krel::incident::entry& plain = *entries[2];
    EXPECT_EQ(str(krel::string_ref(plain.message.data(), plain.message.size())),
              "Rtp::Session::selectFeasibleInterfaces\nSelected feasible network interfaces.");
    EXPECT_EQ(field(plain, "Initial Feasible Network Interfaces"), "<none>");
    EXPECT_NE(field(plain, "Feasible Network Interfaces"), "<none>");
}

// ---- this machine's interfaces ---------------------------------------------------------------------

std::string readSys(const std::string& name, const char* entry) {
    // A file that cannot be opened leaves the value empty, which the caller takes as "unknown
    // link". Reading by >> stops at white space and so drops the trailing newline of sysfs values.
    std::ifstream in("/sys/class/net/" + name + "/" + entry);
    std::string value;
    in >> value;
    return value;
}

// The entry may be a directory or a plain file, so a uevent file inside it is tried first and then
// the entry itself; either one opening counts as present.
bool sysHas(const std::string& name, const char* entry) {
    return std::ifstream("/sys/class/net/" + name + "/" + entry + "/uevent").good() ||
           std::ifstream("/sys/class/net/" + name + "/" + entry).good();
}

TEST(RtpFeasibleInterfacesLive, RealSnapshotRouteLookupAndChoice) {
    // The shared pointer owns the detector for the whole test. The reference below and the raw
    // pointer put into the environment later both depend on it.
    const krel::shared_ptr<kn::interface_detector_base> source = kn::make_platform_interface_detector();
    kn::interface_detector_base& detector = *source;
    interface_snapshot all;
    detector.do_get_all_interfaces(all);
    ASSERT_FALSE(all.empty());

    bool loopbackSeen = false;
    for (const network_interface& r : all) {
        const std::string name = str(r.name.view());
        SCOPED_TRACE(name);
        // The kernel's hardware type serves as an independent source to check the detector
        // against: 772 is loopback and 1 is Ethernet. Links of other types are listed but not
        // judged.
        const std::string type = readSys(name, "type");
        if (type.empty())
            continue; // /sys shows another namespace's links
        if (type == "772") {
            EXPECT_EQ(r.kind, interface_kind::loopback);
            EXPECT_TRUE(r.has(flags::loopback));
            loopbackSeen = loopbackSeen || r.address.ipv4 == 0x7F000001;
        } else if (type == "1") {
            // Wi-Fi links report hardware type 1 just as wired ones do, so the wireless entries in
            // sysfs decide which kind is expected.
            EXPECT_EQ(r.kind, sysHas(name, "wireless") || sysHas(name, "phy80211") ? interface_kind::wifi
                                                                                  : interface_kind::cable);
        }
    }
    EXPECT_TRUE(loopbackSeen) << "no 127.0.0.1 on a loopback link";

    // The route toward a loopback address leaves from that address.
    kn::address to = ip("127.0.0.1");
    to.port = 9;
    EXPECT_EQ(detector.get_local_address_for(to).ipv4, 0x7F000001u);
    // A machine may run without IPv6, so the ::1 route is checked only if the snapshot lists that
    // address.
    bool ipv6Loopback = false;
    for (const network_interface& r : all)
        ipv6Loopback = ipv6Loopback || r.address.ipv6 == kn::ipv6_address{0, 0, 0, 0, 0, 0, 0, 1};
    if (ipv6Loopback) {
        to = ip("::1");
        to.port = 9;
        EXPECT_EQ(detector.get_local_address_for(to).ipv6, (kn::ipv6_address{0, 0, 0, 0, 0, 0, 0, 1}));
    }

    // Over the live source: no loopback record survives, except the made-up signalling one.
    Rtp::InterfaceEnvironment environment;
    // A plain pointer to the detector; the environment is used while source still holds it. An
    // environment without a source yields an empty list, as the last check of this test shows.
    environment.Source = &detector;
    Rtp::HintAddresses hints;
    hints.SignallingChannel_.Local = ip("127.0.0.1");
    const interface_snapshot feasible = Rtp::feasibleNetworkInterfaces(environment, hints, {});
    ASSERT_FALSE(feasible.empty());
    EXPECT_EQ(str(feasible[0].name.view()), "Signaling");
    for (std::int32_t i = 1; i < feasible.size(); ++i) {
        EXPECT_FALSE(feasible[i].has(flags::loopback));
        EXPECT_TRUE(feasible[i].has(flags::up));
    }
    EXPECT_TRUE(Rtp::feasibleNetworkInterfaces(Rtp::InterfaceEnvironment(), {}, {}).empty());
}

// ---- relay server resolution ----------------------------------------------------------------------

struct ZoneName {
    // Write names in lower case: the query's name is lowered before it is compared with them. IPv4
    // addresses are numbers with the first byte highest, so 0xC0000201 is 192.0.2.1. Two empty
    // lists mean a name that exists but has no records.
    const char* name;
    std::vector<std::uint32_t> a;
    std::vector<kn::ipv6_address> aaaa;
};

// The answer from a fixed zone: the records of the name and type asked (none: an empty answer),
// NXDOMAIN for a name outside the zone.
dns_test::message_bytes answerFromZone(const dns_test::message_bytes& query, const std::vector<ZoneName>& zone) {
    std::string name;
    // The question follows the 12-byte DNS header. Its name is a run of labels, each after a
    // length byte, ended by a zero byte: 2 "v4", 5 "relay", 4 "test", 0 becomes "v4.relay.test".
    // The bounds in the loop condition stop a label that claims to reach past the end of the
    // query.
    std::size_t p = 12;
    while (p < query.size() && query[p] != 0 && p + 1 + query[p] <= query.size()) {
        if (!name.empty())
            name += '.';
        // DNS names compare without regard to case, and the zone is written in lower case.
        for (std::size_t i = 0; i < query[p]; ++i)
            name += static_cast<char>(std::tolower(query[p + 1 + i]));
        p += 1 + query[p];
    }
    // p now stands on the name's closing zero byte and the two bytes after it are the query type,
    // high byte first. A query too short to hold them counts as type 0, which selects no records.
    const std::uint16_t type = p + 2 < query.size() ? static_cast<std::uint16_t>(query[p + 1] << 8 | query[p + 2]) : 0;
    const ZoneName* found = nullptr;
    for (const ZoneName& z : zone)
        if (name == z.name)
            found = &z;
    // Holds the raw data of each answer record: 4 bytes for an A record (type 1), 16 for an AAAA
    // record (type 28). It stays empty for an unknown name, another type, or a name without
    // records of that type.
    std::vector<std::vector<std::uint8_t>> data;
    if (found != nullptr && type == 1)
        for (std::uint32_t a : found->a)
            data.push_back(dns_test::ipv4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                          static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)));
    if (found != nullptr && type == 28)
        for (const kn::ipv6_address& groups : found->aaaa) {
            std::vector<std::uint8_t> bytes;
            // Each of the eight groups goes out high byte first, as DNS requires: 0x2001 becomes
            // 0x20, 0x01.
            for (std::uint16_t g : groups) {
                bytes.push_back(static_cast<std::uint8_t>(g >> 8));
                bytes.push_back(static_cast<std::uint8_t>(g));
            }
            data.push_back(bytes);
        }
    dns_test::packet_writer w;
    // The query's identifier is sent back so that the client can match the reply to its request.
    // The low digit of the second flag byte is the response code: 0 for a name in the zone, even
    // without records, and 3 (NXDOMAIN) for one outside it.
    w.header(static_cast<std::uint16_t>(query[0] << 8 | query[1]), 0x85, found != nullptr ? 0x80 : 0x83, 1,
             static_cast<std::uint16_t>(data.size()), 0, 0);
    // The question is repeated from the query itself rather than rebuilt from the lowered name, so
    // the letter case is returned as it was sent.
    const dns_test::message_bytes q = dns_test::question_of(query);
    w.bytes.insert(w.bytes.end(), q.begin(), q.end());
    for (const auto& d : data) {
        // The record's name is a compression pointer to offset 12, where the repeated question
        // begins. After it come type, class 1 (IN), a lifetime of 60 seconds and the data length,
        // which must equal the bytes appended next.
        w.pointer(12).u16(type).u16(1).u32(60).u16(static_cast<std::uint32_t>(d.size()));
        w.bytes.insert(w.bytes.end(), d.begin(), d.end());
    }
    return w.bytes;
}

const kn::ipv6_address v6a = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xa};
const kn::ipv6_address v6b = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xb};

// missing.relay.test is deliberately absent and gives NXDOMAIN, whereas empty.relay.test gives a
// successful reply without records. The tests use both to show that either kind of failure removes
// a server.
const std::vector<ZoneName> relayZone = {
    {"v4.relay.test", {0xC0000201}, {}},
    {"v6.relay.test", {}, {v6a}},
    {"both.relay.test", {0xC0000203, 0xC0000204}, {v6b}},
    {"empty.relay.test", {}, {}},
};

Rtp::Settings::NatTraversal::TurnServer server(const char* host, bool enabled = true) {
    Rtp::Settings::NatTraversal::TurnServer t;
    t.Enabled = enabled;
    t.Address.host = krel::string_ref(host);
    t.Address.port = 3478;
    return t;
}

std::string serversText(const Rtp::Settings::NatTraversal& nat) {
    std::string out;
    for (const auto& t : nat.TurnServers) {
        if (!out.empty())
            out += ", ";
        out += addressText(t.Address);
    }
    return out;
}

// A DNS client pointed at a zone served on 127.0.0.1 by the test's own server, and a resolution
// over the session's working copy.
struct RelayHarness {
    using Mode = Rtp::Settings::NatTraversal::Mode;

    // The members are built in the order written and destroyed in reverse. The client must stand
    // before queries, and nat, queries and finished before resolution, which is constructed from
    // them and counts into finished.
    krel::message_pump pump;
    dns_test::scripted_server dnsServer;
    kn::dns::client client;
    Rtp::RelayServerDnsClient queries{client};
    Rtp::Settings::NatTraversal nat;
    // Counts the completed walks and is not reset in between, so a later wait on the same harness
    // has to pass a higher number.
    int finished = 0;
    // The completion callback captures this, so a harness must stay where it was built; a copy or
    // a move would leave the callback counting in the old object.
    Rtp::RelayServerResolution resolution{nat, queries, krel::string_ref("Test"),
                                          [] { return krel::string_ref("PreparingOurOffer"); },
                                          [this] { ++finished; }};

    explicit RelayHarness(Mode mode = Mode::IceWithTurn) {
        // The mode is set after resolution was constructed, and the tests add servers later still.
        // This works because resolution reads the session's settings when resolve() is called, not
        // when it is built.
        nat.Mode_ = mode;
        dnsServer.udp = [](const dns_test::message_bytes& query) {
            return std::vector<dns_test::message_bytes>{answerFromZone(query, relayZone)};
        };
        kn::dns::client::options o;
        kn::address ns = ip("127.0.0.1");
        // The server's own port has to be given to the client, which could not reach the server
        // otherwise.
        ns.port = dnsServer.port();
        o.nameservers.push_back(ns);
        client.set_options(o);
    }
    // Serves and pumps until the walk has finished `expected` times (5 s at most).
    bool runUntilFinished(int expected = 1) {
        // Server and client share this thread, so they take turns: the server answers what has
        // arrived, then the pump gives the client up to 5 ms. Without service() in the loop the
        // client would wait for replies that nobody sends.
        for (int turn = 0; turn < 1000 && finished < expected; ++turn) {
            dnsServer.service();
            pump.run_once(5);
        }
        return finished >= expected;
    }
};

TEST(RtpRelayServerResolution, ResolvesEachServerAndDropsTheUnresolvable) {
    // Used just to flush the log; the queries themselves run on the harness's own pump.
    krel::message_pump logPump;
    Sip::test::kept_entries kept;
    RelayHarness h;
    auto numeric = server("");
    numeric.Address = ip("198.51.100.7");
    h.nat.TurnServers.push_back(server("v4.relay.test"));
    h.nat.TurnServers.push_back(server("missing.relay.test"));
    h.nat.TurnServers.push_back(numeric);
    h.nat.TurnServers.push_back(server("v6.relay.test", false)); // resolved though not enabled
    h.nat.TurnServers.push_back(server(""));                     // no name: removed without a query
    h.nat.TurnServers.push_back(server("both.relay.test"));
    h.nat.TurnServers.push_back(server("empty.relay.test"));
    h.nat.TurnServers.push_back(server("[2001:db8::77]")); // a literal in the host text: no query

    h.resolution.resolve();
    // Starting the look-ups must not finish them: the completion callback has not run by the time
    // resolve() returns.
    EXPECT_TRUE(h.resolution.isPending());
    EXPECT_EQ(h.finished, 0);
    ASSERT_TRUE(h.runUntilFinished());
    EXPECT_FALSE(h.resolution.isPending());
    // The first record as the client hands them over (it lists an answer's records last first).
    EXPECT_EQ(serversText(h.nat), "v4.relay.test/192.0.2.1:3478, 198.51.100.7, v6.relay.test/[2001:db8::a]:3478, "
                                  "both.relay.test/192.0.2.4/[2001:db8::b]:3478, [2001:db8::77]/[2001:db8::77]:3478");
    // Index 2 is v6.relay.test, which moved up when missing.relay.test was removed. It gained an
    // address but stays disabled.
    EXPECT_FALSE(h.nat.TurnServers[2].Enabled);
    EXPECT_EQ(h.nat.Mode_, RelayHarness::Mode::IceWithTurn);
    // One A and one AAAA query per named server; none for the empty name or the numeric entry.
    EXPECT_EQ(h.dnsServer.udp_queries.size(), 10u);

    // Resolved entries keep their addresses: a later negotiation asks nothing.
    const std::size_t asked = h.dnsServer.udp_queries.size();
    // The unresolvable entries have already been removed and the others have addresses, so the
    // walk finishes inside this call.
    h.resolution.resolve();
    EXPECT_EQ(h.finished, 2); // at once
    EXPECT_EQ(h.dnsServer.udp_queries.size(), asked);

    ASSERT_TRUE(kept.flush_through(logPump));
    std::vector<std::string> lines;
    for (const auto& e : kept.got) {
        const std::string m = str(krel::string_ref(e->message.data(), e->message.size()));
        if (m.rfind("Rtp::Session::re", 0) != 0)
            continue;
        // Keeps the text after the first line, which names the function. If there were no line
        // break, npos + 1 would wrap to 0 and the whole message would be kept.
        std::string line = m.substr(m.find('\n') + 1);
        line += ' ';
        line += field(*e, "Host Name");
        for (const char* key : {"IPv4 Address", "IPv6 Address"})
            if (field(*e, key) != "<none>") {
                line += ' ';
                line += field(*e, key);
            }
        EXPECT_EQ(field(*e, "State"), "PreparingOurOffer");
        lines.push_back(line);
    }
    // From the last entry to the first, each finished before the next starts.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Querying DNS A record... empty.relay.test",
                         "Querying DNS AAAA record... empty.relay.test",
                         "DNS A record is not available or unusable. empty.relay.test",
                         "DNS AAAA record is not available or unusable. empty.relay.test",
                         "Querying DNS A record... both.relay.test",
                         "Querying DNS AAAA record... both.relay.test",
                         "DNS A query finished. both.relay.test 192.0.2.4",
                         "DNS AAAA query finished. both.relay.test 2001:db8::b",
                         "Querying DNS A record... v6.relay.test",
                         "Querying DNS AAAA record... v6.relay.test",
                         "DNS A record is not available or unusable. v6.relay.test",
                         "DNS AAAA query finished. v6.relay.test 2001:db8::a",
                         "Querying DNS A record... missing.relay.test",
                         "Querying DNS AAAA record... missing.relay.test",
                         "DNS A record is not available or unusable. missing.relay.test",
                         "DNS AAAA record is not available or unusable. missing.relay.test",
                         "Querying DNS A record... v4.relay.test",
                         "Querying DNS AAAA record... v4.relay.test",
                         "DNS A query finished. v4.relay.test 192.0.2.1",
                         "DNS AAAA record is not available or unusable. v4.relay.test",
                     }));
}

TEST(RtpRelayServerResolution, NoServerLeftSwitchesNatTraversalOff) {
    // One name fails with NXDOMAIN and the other with an empty reply; together they leave the list
    // empty, and that turns the mode to Disabled.
    RelayHarness h;
    h.nat.TurnServers.push_back(server("missing.relay.test"));
    h.nat.TurnServers.push_back(server("empty.relay.test"));
    h.resolution.resolve();
    ASSERT_TRUE(h.runUntilFinished());
    EXPECT_TRUE(h.nat.TurnServers.empty());
    EXPECT_EQ(h.nat.Mode_, RelayHarness::Mode::Disabled);

    // No server at all: off at once, without any query.
    RelayHarness none(RelayHarness::Mode::Turn);
    none.resolution.resolve();
    EXPECT_EQ(none.finished, 1);
    EXPECT_EQ(none.nat.Mode_, RelayHarness::Mode::Disabled);

    // ICE without any server configured keeps its host candidates; once servers were configured and
    // none resolved, it goes off as the others do.
    for (const auto mode : {RelayHarness::Mode::IceWithStun, RelayHarness::Mode::IceWithTurn}) {
        // The list was empty from the start here, so the mode has to stay as it was, unlike in the
        // first case above, where the same ICE mode lost all its servers.
        RelayHarness hostOnly(mode);
        hostOnly.resolution.resolve();
        EXPECT_EQ(hostOnly.finished, 1);
        EXPECT_EQ(hostOnly.nat.Mode_, mode);
    }
}

TEST(RtpRelayServerResolution, DisabledModeAsksNothingAndFinishesAtOnce) {
    RelayHarness h(RelayHarness::Mode::Disabled);
    h.nat.TurnServers.push_back(server("v4.relay.test"));
    h.resolution.resolve();
    EXPECT_EQ(h.finished, 1);
    EXPECT_FALSE(h.resolution.isPending());
    // Queries are recorded when the server is serviced, so a stray one would show up only after
    // some turns. Checking straight after resolve() would prove little.
    for (int i = 0; i < 20; ++i) {
        h.dnsServer.service();
        h.pump.run_once(5);
    }
    EXPECT_TRUE(h.dnsServer.udp_queries.empty());
    // The entry stays in the list with its name unresolved: Disabled skips the walk instead of
    // emptying the list.
    EXPECT_EQ(serversText(h.nat), "v4.relay.test:3478");
}

TEST(RtpRelayServerResolution, CancelledLookUpsNeverAnswer) {
    RelayHarness h;
    h.nat.TurnServers.push_back(server("both.relay.test"));
    h.resolution.resolve();
    ASSERT_TRUE(h.resolution.isPending());
    h.resolution.resolve(); // while waiting: no second pair of queries
    h.resolution.cancel();
    EXPECT_FALSE(h.resolution.isPending());
    // The two queries already sent are still answered during these turns. The replies reach the
    // client, but after cancel() they must neither touch the list nor call the completion
    // callback.
    for (int i = 0; i < 100; ++i) {
        h.dnsServer.service();
        h.pump.run_once(5);
    }
    EXPECT_EQ(h.finished, 0);
    // Two queries, one A and one AAAA, although resolve() was called twice: the second call, made
    // while the first was pending, added none.
    EXPECT_EQ(h.dnsServer.udp_queries.size(), 2u);
    EXPECT_EQ(serversText(h.nat), "both.relay.test:3478");

    // A later preparation starts over (the client has the answers cached by now).
    h.resolution.resolve();
    // The default of one completion is right here because the cancelled walk was never counted.
    ASSERT_TRUE(h.runUntilFinished());
    EXPECT_EQ(serversText(h.nat), "both.relay.test/192.0.2.4/[2001:db8::b]:3478");
}

// Queries that cannot start, one or both, and an answer for an index the list no longer holds.
class ScriptedDns final : public Rtp::RelayServerDns {
public:
    // With a flag off, the matching query returns an empty handle, which is how a query that
    // cannot start is reported. The callback is then dropped unused, so the resolution has to go
    // by the return value alone.
    bool startA = true;
    bool startAaaa = true;
    std::vector<std::string> asked;
    // The A callback and its request are kept so that the test can answer by hand, at a moment of
    // its choosing, passing the request back as the callback expects.
    ACallback pendingA;
    krel::auto_ptr<kn::dns::request> requestA;

    krel::handle2 queryA(krel::auto_ptr<kn::dns::request> request, ACallback done) override {
        // The name has to be read before the request is moved into requestA below.
        asked.push_back("A " + str(request->name.view()));
        if (!startA)
            return {};
        pendingA = std::move(done);
        requestA = std::move(request);
        return krel::handle2(_token);
    }
    // The AAAA callback is not stored, so a started AAAA query would never be answered and its
    // entry would stay pending. The test therefore keeps startAaaa off.
    krel::handle2 queryAaaa(krel::auto_ptr<kn::dns::request> request, AaaaCallback) override {
        asked.push_back("AAAA " + str(request->name.view()));
        return startAaaa ? krel::handle2(_token) : krel::handle2();
    }

private:
    // Its value is never read; it exists so that the handles made from it are not empty, which
    // marks a query as started.
    krel::shared_ptr<int> _token = krel::make_shared<int>(0);
};

TEST(RtpRelayServerResolution, QueriesThatCannotStartCountAsEmptyAnswers) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    Rtp::Settings::NatTraversal nat;
    nat.Mode_ = Rtp::Settings::NatTraversal::Mode::Turn;
    nat.TurnServers.push_back(server("first.test"));
    nat.TurnServers.push_back(server("second.test"));
    ScriptedDns dns;
    dns.startA = false;
    dns.startAaaa = false;
    int finished = 0;
    {
        // The state callback is left empty here, and the resolution must cope with that when it
        // writes its log entries.
        Rtp::RelayServerResolution r(nat, dns, krel::string_ref("Test"), {}, [&] { ++finished; });
        // Both queries are refused for each server, so nothing is left to wait for and the whole
        // walk completes inside this call.
        r.resolve();
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(dns.asked, (std::vector<std::string>{"A second.test", "AAAA second.test", "A first.test", "AAAA first.test"}));
    EXPECT_TRUE(nat.TurnServers.empty());
    EXPECT_EQ(nat.Mode_, Rtp::Settings::NatTraversal::Mode::Disabled);
    ASSERT_TRUE(kept.flush_through(pump));
    int failures = 0;
    for (const auto& e : kept.got) {
        const std::string m = str(krel::string_ref(e->message.data(), e->message.size()));
        if (m == "Rtp::Session::resolveRelayServers\nFailed to initiate DNS A query." ||
            m == "Rtp::Session::resolveRelayServers\nFailed to initiate DNS AAAA query.")
            ++failures;
    }
    // Two servers with two refused queries each; every refusal is logged separately.
    EXPECT_EQ(failures, 4);

    // Only the A query starts; its answer alone finishes the entry. An answer whose index the list
    // no longer holds writes nothing and still lets the walk go on.
    nat.Mode_ = Rtp::Settings::NatTraversal::Mode::Turn;
    nat.TurnServers.push_back(server("only-a.test"));
    dns.startA = true;
    Rtp::RelayServerResolution r(nat, dns, krel::string_ref("Test"), {}, [&] { ++finished; });
    r.resolve();
    ASSERT_TRUE(r.isPending());
    auto records = krel::make_auto<krel::array<kn::dns::a::record>>();
    records->push_back(kn::dns::a::record{-1, 0xC0000209});
    // Delivers the answer synchronously. The AAAA query never started, so this one answer
    // completes the entry and with it the walk, raising finished from 1 to 2.
    dns.pendingA(std::move(dns.requestA), std::move(records));
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(serversText(nat), "only-a.test/192.0.2.9:3478");

    // The new entry has index 1 and is visited first, as the walk runs from the end. only-a.test
    // at index 0 already has its address and will not be asked about again.
    nat.TurnServers.push_back(server("gone.test"));
    r.resolve();
    ASSERT_TRUE(r.isPending());
    nat.TurnServers.erase(1, 1); // the session's list changed under the request
    // The list now holds one entry while the answer belongs to index 1. Nothing may be written,
    // yet the walk must go on to index 0 and finish there, which raises finished to 3.
    dns.pendingA(std::move(dns.requestA), {});
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(serversText(nat), "only-a.test/192.0.2.9:3478");
}

// ---- network changes in a namespace of the test's own ------------------------------------------------

bool shell(const std::string& command) {
    // True only for exit status 0, so a chain joined by && succeeds only if each of its commands
    // did.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(RtpNetworkChangesLinux, AddressChangeReachesTheOwnerAndTheFeasibleList) {
    // The detector's monitor thread and the `ip` commands started meanwhile live in the namespace.
    krel_test::private_network_namespace ns("link add nve0 type veth peer name nve1",
                                            "the ip command (iproute2) or veth links are missing");
    // Creating a namespace needs rights and tools that some machines lack; the test is then
    // skipped with the reason rather than failed.
    if (!ns.ready())
        GTEST_SKIP() << ns.reason();
    krel::message_pump pump;
    // Must come after ns: a Linux thread inherits the network namespace of the thread that starts
    // it, so a detector made earlier would watch the machine's own links.
    const auto detector = kn::make_platform_interface_detector();
    int changes = 0;
    Diriziv::Private::NetworkChangeSource source(detector, [&] { ++changes; });
    ASSERT_TRUE(source.isMonitoring());

    // Without IPv6 link-local addresses, whose duplicate checks would end in late changes of their own.
    ASSERT_TRUE(shell("ip link set nve0 addrgenmode none && ip link set nve1 addrgenmode none"));
    // Both ends are brought up because a veth link has carrier only while its peer is up too.
    ASSERT_TRUE(shell("ip link set nve1 up && ip link set nve0 up && ip addr add 10.7.0.1/24 dev nve0"));
    ASSERT_TRUE(pump.run_until([&] { return changes >= 1; }, 5000));
    // Raising two links and adding an address can cause several notices. Letting them run out
    // first means that a count above settled can later be put down to the removal.
    pump.run_for(400);
    const int settled = changes;

    Rtp::InterfaceEnvironment environment;
    environment.Source = detector.get();
    Rtp::HintAddresses hints;
    hints.SignallingChannel_.Local = ip("10.7.0.1");
    interface_snapshot feasible;
    ASSERT_TRUE(pump.run_until(
        [&] {
            feasible = Rtp::feasibleNetworkInterfaces(environment, hints, {});
            return !feasible.empty() && str(feasible[0].name.view()) == "nve0";
        },
        3000))
        << names(feasible);
    EXPECT_EQ(addressText(feasible[0].address), "10.7.0.1");

    // The source re-arms itself: a removal is heard as the next change, and the address leaves the list.
    ASSERT_TRUE(shell("ip addr del 10.7.0.1/24 dev nve0"));
    ASSERT_TRUE(pump.run_until([&] { return changes > settled; }, 5000));
    feasible = Rtp::feasibleNetworkInterfaces(environment, hints, {});
    ASSERT_FALSE(feasible.empty());
    EXPECT_EQ(str(feasible[0].name.view()), "Signaling") << names(feasible);
    for (const network_interface& r : feasible)
        EXPECT_NE(str(r.name.view()), "nve0");

    // A second source takes the one notice slot; once it is gone no notice is armed, and the
    // changes it would have heard post nothing.
    pump.run_for(400);
    // Taken after another quiet period, so that late notices of the removal are not mistaken for
    // effects of the second source.
    const int before = changes;
    {
        // Adding 100 instead of 1 shows in a failure which source reported: 100 more points to
        // this one, 1 more to the first.
        Diriziv::Private::NetworkChangeSource second(detector, [&] { changes += 100; });
        ASSERT_TRUE(shell("ip addr add 10.7.0.2/24 dev nve0"));
        // Gives the address change a moment to be noticed while the second source is still there.
        // It is then destroyed, and the final check expects that neither source has counted
        // anything, even after another 500 ms.
        pump.run_for(50);
    }
    pump.run_for(500);
    EXPECT_EQ(changes, before);
}

} // namespace
