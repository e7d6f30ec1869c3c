// The choice and order of the local interfaces RTP may use: the network-use preference, loopback
// signalling, tunnels over cellular, the rating against the hint interface and its stable order, the
// route look-ups that supply the hint, and the log that explains it.
#include "shared/Media/RtpInterfaceFilter.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace kn = krel::network;
using Rurezizer::filterAndSortInterfacesForRtp;

// Copies by length, as the view need not end in a zero.
std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Sets the IPv4 part alone and leaves the rest at its default. The cases depend on this, because
// an address's family decides part of the rating.
kn::address ipv4(const char* text) {
    kn::address a;
    EXPECT_TRUE(kn::address::parse_ipv4(a.ipv4, krel::array_const_ref<char>(text), true)) << text;
    return a;
}
// The IPv6 counterpart: the IPv4 part stays unset, so such an interface does not count as being of
// an IPv4 hint's family.
kn::address ipv6(const char* text) {
    kn::address a;
    EXPECT_TRUE(kn::address::parse_ipv6(a.ipv6, krel::array_const_ref<char>(text))) << text;
    return a;
}

// The defaults describe an interface that is up and whose underlying kind is unknown. For a tunnel
// that unknown matters: with the preference "on" it is dropped when a cellular interface is
// present and kept otherwise.
kn::network_interface iface(const char* name, kn::interface_kind kind, kn::address address,
                            kn::interface_kind underlying = kn::interface_kind::unspecified,
                            std::uint32_t flags = kn::interface_flags::up) {
    kn::network_interface i;
    i.name = krel::stable_array<char>(krel::array_const_ref<char>(name));
    i.address = address;
    i.kind = kind;
    i.underlying_kind = underlying;
    i.flags = flags;
    return i;
}

// Collects the Info messages logged while it lives.
class InfoRecorder final : public krel::incident::consumer {
public:
    // The filter lets every entry through; the choice by level is made in consume().
    InfoRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level == static_cast<std::int32_t>(krel::incident::level::info))
            messages.push_back(str(e->message.view()));
    }
    // The message that contains `part`, or "".
    std::string find(const std::string& part) const {
        // The first match in order of arrival wins. The empty result for no match is what the
        // EXPECT_NE checks against "" rely on.
        for (const std::string& m : messages)
            if (m.find(part) != std::string::npos)
                return m;
        return {};
    }
    // "decision:rating" of each line of the sorted list, in order.
    std::vector<std::string> decisions() const {
        // The heading starts with a line break, so the first getline takes the empty line before
        // it and the second the heading itself. Each further line is cut at its first double
        // space, which leaves for example "0110:7". Without such a message the result is empty.
        std::vector<std::string> out;
        std::istringstream lines(find("\nFiltered and sorted network interfaces:"));
        std::string line;
        std::getline(lines, line);
        std::getline(lines, line);
        while (std::getline(lines, line))
            out.push_back(line.substr(0, line.find("  ")));
        return out;
    }
    std::vector<std::string> messages;
};

// Reduces the list to its names in order, so one comparison covers both which interfaces stayed
// and how they are sorted.
std::vector<std::string> names(const kn::interface_snapshot& list) {
    std::vector<std::string> out;
    for (const auto& i : list)
        out.push_back(str(i.name.view()));
    return out;
}

const auto wifi = kn::interface_kind::wifi;
const auto cellular = kn::interface_kind::cellular;
const auto cable = kn::interface_kind::cable;
const auto vpn = kn::interface_kind::vpn;
const auto tunnel = kn::interface_kind::tunnel;

// Each row gives the interfaces, the preference and our signalling address, and states the
// resulting order together with the logged ratings, so a right order reached by a wrong rating
// still fails.
TEST(RtpInterfaceFilter, NetworkUseHintAndCellularDecideTheChoiceAndOrder) {
    struct Case {
        const char* what;
        std::vector<kn::network_interface> interfaces;
        const char* networkUse;
        // Serves as the hint: an interface with this very address rates above others of its kind,
        // and one of the same address family above one of the other family. A loopback address
        // here also overrides the preference.
        kn::address signallingLocal;
        std::vector<std::string> order;
        // One entry for each interface that stays, in sorted order. In these rows P is 1 under
        // prefer3G, J when the address equals the hint, L when the family is the hint's, and O for
        // cellular; a higher rating sorts first.
        std::vector<std::string> decisions; // P J L O : rating
        // The preference in force, not the one passed in: with loopback signalling, "off" and
        // "prefer3G" are both logged as "Wi-Fi only".
        const char* networkUseLog;
    };
    // Take the "off" row with the hint 10.0.0.2. wlan0 has that address and rates 7, eth0 shares
    // only the family and rates 5, wwan0 is cellular and rates 4, so the input order wwan0, eth0,
    // wlan0 comes out reversed.
    const std::vector<Case> cases = {
        {"on drops cellular and a tunnel of unknown kind beside it",
         {iface("wlan0", wifi, ipv4("10.0.0.2")), iface("wwan0", cellular, ipv4("10.1.0.2")),
          iface("tun0", vpn, ipv4("10.8.0.2"))},
         "on", ipv4("10.0.0.2"), {"wlan0"}, {"0110:7"}, "Wi-Fi only"},
        {"on keeps a tunnel of unknown kind without cellular, drops one over cellular",
         {iface("wlan0", wifi, ipv4("10.0.0.2")), iface("tun0", vpn, ipv4("10.8.0.2")),
          iface("tun1", tunnel, ipv4("10.9.0.2"), cellular)},
         "on", ipv4("10.0.0.2"), {"wlan0", "tun0"}, {"0110:7", "0010:5"}, "Wi-Fi only"},
        {"off keeps everything; hint on Wi-Fi: Wi-Fi, cable, cellular",
         {iface("wwan0", cellular, ipv4("10.1.0.2")), iface("eth0", cable, ipv4("192.168.1.5")),
          iface("wlan0", wifi, ipv4("10.0.0.2"))},
         "off", ipv4("10.0.0.2"), {"wlan0", "eth0", "wwan0"}, {"0110:7", "0010:5", "0011:4"}, "Prefer Wi-Fi"},
        {"loopback signalling is Wi-Fi only whatever the preference",
         {iface("wlan0", wifi, ipv4("10.0.0.2")), iface("wwan0", cellular, ipv4("10.1.0.2"))},
         "off", ipv4("127.0.0.1"), {"wlan0"}, {"0010:5"}, "Wi-Fi only"},
        {"IPv6 loopback signalling too",
         {iface("wlan0", wifi, ipv6("2001:db8::2")), iface("wwan0", cellular, ipv6("2001:db8:1::2"))},
         "prefer3G", ipv6("::1"), {"wlan0"}, {"1010:3"}, "Wi-Fi only"},
        {"prefer3G: cellular with the hint first, Wi-Fi of the family next, of another family last",
         {iface("wlan6", wifi, ipv6("2001:db8::2")), iface("wlan0", wifi, ipv4("10.0.0.2")),
          iface("wwan0", cellular, ipv4("10.1.0.2"))},
         "prefer3G", ipv4("10.1.0.2"), {"wwan0", "wlan0", "wlan6"}, {"1111:9", "1010:3", "1000:0"},
         "Prefer Cellular"},
        {"prefer3G: cellular without the hint's family rates 2, above Wi-Fi without it",
         {iface("wlan0", wifi, ipv6("2001:db8::2")), iface("wwan0", cellular, ipv6("2001:db8:1::2")),
          iface("wwan1", cellular, ipv4("10.1.0.9"))},
         "prefer3G", ipv4("10.1.0.2"), {"wwan1", "wwan0", "wlan0"}, {"1011:8", "1001:2", "1000:0"},
         "Prefer Cellular"},
        {"an unknown preference is logged as it is and prefers nothing",
         {iface("eth0", cable, ipv4("192.168.1.5")), iface("eth1", cable, ipv4("192.168.2.5"))},
         "sometimes", ipv6("2001:db8::9"), {"eth0", "eth1"}, {"0000:1", "0000:1"}, "sometimes"},
        {"equal ratings keep their order; down and loopback interfaces never stay",
         {iface("eth1", cable, ipv4("192.168.2.5")), iface("down0", wifi, ipv4("10.0.0.2"), {}, 0),
          iface("lo", kn::interface_kind::loopback, ipv4("127.0.0.1"), {},
                kn::interface_flags::up | kn::interface_flags::loopback),
          iface("eth0", cable, ipv4("192.168.1.5")), iface("wlan0", wifi, ipv4("10.0.0.3"))},
         "off", ipv4("10.0.0.2"), {"eth1", "eth0", "wlan0"}, {"0010:5", "0010:5", "0010:5"}, "Prefer Wi-Fi"},
        {"an empty list stays empty", {}, "on", ipv4("10.0.0.2"), {}, {}, "Wi-Fi only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        krel::message_pump pump;
        InfoRecorder log;
        // A fresh copy for each row, because the filter removes and reorders entries in place and
        // the table is const.
        kn::interface_snapshot list;
        for (const auto& i : c.interfaces)
            list.push_back(i);
        Rtp::HintAddresses hints;
        hints.SignallingChannel_.Local = c.signallingLocal;
        int lookups = 0;
        // Answers with an empty address and counts the calls; the count must stay at 0, since the
        // signalling address is known in each row and no media peer is set.
        filterAndSortInterfacesForRtp(list, krel::string_ref(c.networkUse), hints, [&](const kn::address&) {
            ++lookups;
            return kn::address();
        });
        // The log is read only after the pump has run until idle, so that messages still queued
        // have reached the recorder.
        pump.run_until_idle();
        EXPECT_EQ(names(list), c.order);
        EXPECT_EQ(log.decisions(), c.decisions);
        EXPECT_NE(log.find(std::string("\nNetwork Use: ") + c.networkUseLog), "");
        EXPECT_EQ(lookups, 0) << "our signalling address is the hint; without a media peer nothing is looked up";
    }
}

// Here the hint has to come from route look-ups, and the test checks both which destinations are
// asked for and which interface ends up first.
TEST(RtpInterfaceFilter, TheHintIsTheRouteTowardsTheMediaPeerElseTheSignallingOne) {
    const kn::address proxy = ipv4("198.51.100.7"), media = ipv4("203.0.113.9");
    // Stands in for the routing table: destination to local address, keyed by the IPv4 number. An
    // empty address has the number 0, so asking with one finds the default route.
    std::map<std::uint32_t, kn::address> routes = {
        {proxy.ipv4, ipv4("192.168.1.5")}, // eth0
        {media.ipv4, ipv4("10.0.0.2")},    // wlan0
        {0, ipv4("10.1.0.2")},             // the default route: wwan0
    };
    struct Case {
        const char* what;
        kn::address signallingLocal, signallingRemote, rtpRemote;
        // The destinations expected to be looked up, duplicates included, since whole lists are
        // compared.
        std::vector<std::uint32_t> asked;
        const char* first;
    };
    const std::vector<Case> cases = {
        {"media peer known", ipv4("10.1.0.2"), proxy, media, {media.ipv4}, "wlan0"},
        {"no signalling address: the route towards the proxy", {}, proxy, {}, {proxy.ipv4}, "eth0"},
        {"nothing known: the default route", {}, {}, {}, {0}, "wwan0"},
        {"no route towards the media peer: the signalling interface", {}, proxy, ipv4("192.0.2.1"),
         {proxy.ipv4, ipv4("192.0.2.1").ipv4}, "eth0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        krel::message_pump pump;
        InfoRecorder log;
        kn::interface_snapshot list;
        // All three are given as cable whatever their names say, so kind cannot affect the order.
        // Only the hint lifts one to the front, and wlan0 has to come up from the last place.
        list.push_back(iface("wwan0", cable, ipv4("10.1.0.2")));
        list.push_back(iface("eth0", cable, ipv4("192.168.1.5")));
        list.push_back(iface("wlan0", cable, ipv4("10.0.0.2")));
        Rtp::HintAddresses hints;
        hints.SignallingChannel_.Local = c.signallingLocal;
        hints.SignallingChannel_.Remote = c.signallingRemote;
        hints.RtpRemote = c.rtpRemote;
        std::vector<std::uint32_t> asked;
        filterAndSortInterfacesForRtp(list, krel::string_ref("off"), hints, [&](const kn::address& to) {
            asked.push_back(to.ipv4);
            const auto at = routes.find(to.ipv4);
            // An unknown destination gets an empty address, which the filter has to treat as no
            // route.
            return at == routes.end() ? kn::address() : at->second;
        });
        pump.run_until_idle();
        // The order of the look-ups is left open, so both sides are sorted before the comparison.
        std::sort(asked.begin(), asked.end());
        auto expected = c.asked;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(asked, expected);
        // Ends the test if the list is short, as the next line reads its first entry.
        ASSERT_EQ(list.size(), 3);
        EXPECT_EQ(str(list[0].name.view()), c.first);
        const std::string hintLog = log.find("\nHint addresses:");
        // Every label must appear on a line of its own in each case, even where the address behind
        // it is not known.
        for (const char* label : {"Signalling Local", "Signalling Remote", "Signalling Interface", "Rtp Remote",
                                  "Rtp Interface", "Selected Hint Interface"})
            EXPECT_NE(hintLog.find(std::string("\n") + label + ": "), std::string::npos) << label;
    }
}

TEST(RtpInterfaceFilter, TheCustomRatingHasTheLastWordAndIsLogged) {
    krel::message_pump pump;
    InfoRecorder log;
    kn::interface_snapshot list;
    list.push_back(iface("wlan0", wifi, ipv4("10.0.0.2")));
    list.push_back(iface("eth0", cable, ipv4("192.168.1.5")));
    Rtp::HintAddresses hints;
    hints.SignallingChannel_.Local = ipv4("10.0.0.2");
    std::vector<std::string> seen;
    // The callback gets the list already filtered and sorted, and what it leaves is final. The
    // empty look-up is enough here because the signalling address is known and there is no media
    // peer, so no route is needed.
    filterAndSortInterfacesForRtp(list, krel::string_ref("off"), hints, {}, [&](kn::interface_snapshot& sorted) {
        seen = names(sorted);
        // Removes one entry from the front, the best rated wlan0, which shows that the filter does
        // not put it back.
        sorted.erase(0, 1);
    });
    pump.run_until_idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"wlan0", "eth0"}));
    EXPECT_EQ(names(list), std::vector<std::string>{"eth0"});
    // This message lists the interfaces after the callback's change, so eth0 must be in it and
    // wlan0 must not.
    const std::string modified = log.find("modified by custom interface rating function:");
    EXPECT_NE(modified.find("\neth0 ("), std::string::npos) << modified;
    EXPECT_EQ(modified.find("wlan0"), std::string::npos) << modified;
}

// Uses the platform's own detector instead of a table. The loopback destination needs no outside
// network, so the result does not depend on the machine's connections.
TEST(RtpInterfaceFilter, TheSocketLayersRouteLookUpNamesTheInterface) {
    krel::message_pump pump;
    const auto lookUp = Rurezizer::localInterfaceLookup(kn::make_platform_interface_detector());
    const kn::address local = lookUp(ipv4("127.0.0.1"));
    // The top byte of the address number is the first octet, so any 127.x.x.x address is accepted
    // and not just 127.0.0.1.
    EXPECT_EQ(local.ipv4 >> 24, 127u);
    EXPECT_FALSE(local.host.empty());
    // With no detector there is still a callable look-up, and it answers with an empty address,
    // the same as for a missing route.
    EXPECT_TRUE(Rurezizer::localInterfaceLookup({})(ipv4("127.0.0.1")) == kn::address());
}

} // namespace
