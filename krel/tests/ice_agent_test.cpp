/*
 * Tests the ICE building blocks without opening a socket: priorities, foundations, candidate
 * lists, the SDP forms, credentials, check lists and the XML dumps. Small factories make local
 * candidates with computed priority and foundation, and remote ones with the values a peer would
 * send. These are combined into pairs, which the check-list tests then form, prune, order,
 * unfreeze and carry over to a new list. Candidates and pairs are held by shared references, so
 * many checks compare object identity and not just equal contents.
 */
#include "krel_ice_agent.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "krel_sdp_attributes.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "sdp_test_support.h"

namespace {

using namespace krel::ice;
using krel::make_shared;
using krel::network::address;
using sdp_test::str;
using sdp_test::view;

// The check is non-fatal because a fatal gtest assertion cannot be used in a function that returns
// a value; after a parse failure the address is still returned.
address ipv4(const char* text, std::uint16_t port = 0) {
    address out;
    EXPECT_TRUE(address::parse_ipv4(out.ipv4, text, true)) << text;
    out.port = port;
    return out;
}

address ipv6(const char* text, std::uint16_t port = 0) {
    address out;
    EXPECT_TRUE(address::parse_ipv6(out.ipv6, text)) << text;
    out.port = port;
    return out;
}

// A local candidate as the sockets make one: both priorities and the foundation.
candidate_ref local_candidate(candidate_type type, const address& at, std::int32_t component = 1,
                              candidate_ref base = {}, std::uint16_t local_preference = 65535,
                              const address& server = {}) {
    candidate_ref c = make_shared<candidate>();
    c->component = component;
    c->address = at;
    // The parameter is moved from here, so the code below has to read c->base and not base.
    c->base = std::move(base);
    c->server_address = server;
    // A candidate without a base keeps an unset related address, and its SDP line then has no
    // raddr and rport.
    if (c->base)
        c->related_address = c->base->address;
    // candidate_priority reads the type from the candidate, so the type is set to peer reflexive
    // for one calculation and then to the real one. A host on component 1 with preference 65535
    // gets 1694498815 here and 2130706431 below.
    c->type = candidate_type::peer_reflexive;
    c->peer_reflexive_priority = candidate_priority(*c, local_preference);
    c->type = type;
    c->priority = candidate_priority(*c, local_preference);
    // Has to come last: the foundation depends on the type, the base and the server address set
    // above.
    c->foundation = candidate_foundation(*c);
    return c;
}

// Foundation and priority are taken as given, the way they arrive from a peer. No base and no
// peer-reflexive priority are set.
candidate_ref remote_candidate(const char* foundation, std::uint32_t priority, const address& at,
                               std::int32_t component = 1, candidate_type type = candidate_type::host) {
    candidate_ref c = make_shared<candidate>();
    c->component = component;
    c->type = type;
    c->priority = priority;
    c->foundation = foundation;
    c->address = at;
    return c;
}

// The priority is type preference * 2^24 + local preference * 256 + (256 - component). For a
// first-component host that is 2113929216 + 16776960 + 255 = 2130706431. Component 256 leaves the
// lowest byte at 0, and an unknown type such as 7 gets type preference 0, like a relayed
// candidate.
TEST(IceCandidatePriority, TypeLocalPreferenceAndComponent) {
    constexpr std::uint32_t m24 = 1u << 24;
    struct {
        candidate_type type;
        std::int32_t component;
        std::uint16_t local_preference;
        std::uint32_t expect;
    } cases[] = {
        // RFC 5245 section 4.1.2.1 with the recommended host preference: 2130706431, the priority of
        // the host candidates in the RFC's own examples.
        {candidate_type::host, 1, 65535, 126 * m24 + 65535 * 256 + 255},
        {candidate_type::host, 1, 65535, 2130706431},
        {candidate_type::host, 2, 65535, 126 * m24 + 65535 * 256 + 254},
        {candidate_type::server_reflexive, 1, 65535, 100 * m24 + 65535 * 256 + 255},
        {candidate_type::server_reflexive, 2, 65535, 100 * m24 + 65535 * 256 + 254},
        // Peer reflexive shares the server-reflexive preference (100, not 110).
        {candidate_type::peer_reflexive, 1, 65535, 100 * m24 + 65535 * 256 + 255},
        {candidate_type::peer_reflexive, 2, 65535, 100 * m24 + 65535 * 256 + 254},
        {candidate_type::relayed, 1, 65535, 65535 * 256 + 255},
        {candidate_type::relayed, 2, 65535, 65535 * 256 + 254},
        // The sockets' second address: 65535 - 1.
        {candidate_type::host, 1, 65534, 126 * m24 + 65534 * 256 + 255},
        {candidate_type::host, 256, 0, 126 * m24},
        {static_cast<candidate_type>(7), 1, 1, 256 + 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.type) << " component " << c.component
                                          << " local preference " << c.local_preference);
        candidate value;
        // Type and component are the only fields filled in; the address plays no part in the
        // expected values.
        value.type = c.type;
        value.component = c.component;
        EXPECT_EQ(candidate_priority(value, c.local_preference), c.expect);
    }
}

// With G from the controlling side and D from the controlled side, the priority is 2^32 * min(G,
// D) + 2 * max(G, D), plus 1 when G is greater. For G = D = 1 this gives 2^32 + 2.
TEST(IcePairPriority, Formula) {
    // Must be 64 bits wide, or the shift by 32 and the products in the table would not fit.
    constexpr std::uint64_t two32 = std::uint64_t{1} << 32;
    struct {
        std::uint32_t g, d;
        std::uint64_t expect;
    } cases[] = {
        {1, 1, two32 + 2},                      // G = D: no extra 1
        {2130706431, 2130706431, two32 * 2130706431 + 2 * std::uint64_t{2130706431}},
        {2130706431, 1694498815, two32 * 1694498815 + 2 * std::uint64_t{2130706431} + 1}, // G > D
        {1694498815, 2130706431, two32 * 1694498815 + 2 * std::uint64_t{2130706431}},     // G < D
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF * two32 + 2 * std::uint64_t{0xFFFFFFFF}},     // no overflow
        {0, 0xFFFFFFFF, 2 * std::uint64_t{0xFFFFFFFF}},
        {0xFFFFFFFF, 0, 2 * std::uint64_t{0xFFFFFFFF} + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "G " << c.g << " D " << c.d);
        EXPECT_EQ(pair_priority(c.g, c.d), c.expect);
        // Our role picks which candidate is G.
        candidate local;
        candidate remote;
        local.priority = c.g;
        remote.priority = c.d;
        EXPECT_EQ(pair_priority(local, remote, role::controlling), c.expect);
        // Arguments and role are both swapped, as seen from the other agent. Both sides must
        // arrive at the same number, or they would order the same pairs differently.
        EXPECT_EQ(pair_priority(remote, local, role::controlled), c.expect);
    }
}

// The ice-char set of the ICE grammar: letters, digits, plus and slash.
bool is_ice_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A foundation is shared by candidates of the same type whose bases have the same IP address and
// that came from the same server. Port, component and the candidate's own address must not
// influence it.
TEST(IceFoundation, EqualExactlyForTypeBaseAndServer) {
    const candidate_ref host_a = local_candidate(candidate_type::host, ipv4("10.0.1.1", 8998));
    // Differs from host_a in port and component only, so the two must share a foundation.
    const candidate_ref host_a_other_port = local_candidate(candidate_type::host, ipv4("10.0.1.1", 9000), 2);
    const candidate_ref host_b = local_candidate(candidate_type::host, ipv4("10.0.1.2", 8998));
    const candidate_ref host_v6 = local_candidate(candidate_type::host, ipv6("2001:db8::1", 8998));
    const address stun1 = ipv4("192.0.2.10", 3478);
    const address stun2 = ipv4("192.0.2.11", 3478);
    const candidate_ref srflx_a1 =
        local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.1", 1), 1, host_a, 65535, stun1);
    // Component 2, with a base on port 9000 instead of 8998. The base's IP address and the server
    // match those of srflx_a1, which is what counts.
    const candidate_ref srflx_a1_rtcp =
        local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.1", 2), 2, host_a_other_port, 65535, stun1);
    const candidate_ref srflx_a2 =
        local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.1", 1), 1, host_a, 65535, stun2);
    const candidate_ref relay_a1 =
        local_candidate(candidate_type::relayed, ipv4("198.51.100.2", 1), 1, {}, 65535, stun1);
    // The two mapped addresses differ, but type and base are the same, so the foundations are
    // expected to be equal.
    const candidate_ref prflx_a = new_local_peer_reflexive_candidate(host_a, ipv4("203.0.113.5", 7));
    const candidate_ref prflx_a_other = new_local_peer_reflexive_candidate(host_a, ipv4("203.0.113.6", 8));

    struct {
        const char* name;
        candidate_ref a, b;
        bool equal;
    } cases[] = {
        {"same host address, other port and component", host_a, host_a_other_port, true},
        {"other host address", host_a, host_b, false},
        {"IPv4 and IPv6 host", host_a, host_v6, false},
        {"host and its server-reflexive candidate", host_a, srflx_a1, false},
        {"server reflexive of one base, one server", srflx_a1, srflx_a1_rtcp, true},
        {"server reflexive through another server", srflx_a1, srflx_a2, false},
        {"relayed and server reflexive, same server", relay_a1, srflx_a1, false},
        {"peer reflexive of one base", prflx_a, prflx_a_other, true},
        {"peer reflexive and host of its base", prflx_a, host_a, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a->foundation.view() == c.b->foundation.view(), c.equal)
            << str(c.a->foundation) << " / " << str(c.b->foundation);
    }
    for (const candidate_ref& c : {host_a, host_v6, srflx_a1, relay_a1, prflx_a}) {
        SCOPED_TRACE(str(c->foundation));
        // A fixed length of 20 stays within the 32 characters ICE allows for a foundation. The
        // fatal form stops at the first candidate with another length.
        ASSERT_EQ(c->foundation.size(), 20);
        for (char ch : c->foundation)
            EXPECT_TRUE(is_ice_char(ch));
    }
}

// Such a candidate is derived wholly from its base and the mapped address: component and priority
// come from the base, and the base's address becomes the related address.
TEST(IceCandidate, NewLocalPeerReflexive) {
    const candidate_ref host = local_candidate(candidate_type::host, ipv4("10.0.1.1", 8998), 2);
    const address mapped = ipv4("203.0.113.5", 7000);
    const candidate_ref prflx = new_local_peer_reflexive_candidate(host, mapped);
    EXPECT_EQ(prflx->component, 2);
    EXPECT_EQ(prflx->type, candidate_type::peer_reflexive);
    EXPECT_EQ(prflx->address, mapped);
    EXPECT_EQ(prflx->base.get(), host.get());
    // The priority was computed in advance on the host. For component 2 it is 1677721600 +
    // 16776960 + 254 = 1694498814, one less than for component 1.
    EXPECT_EQ(prflx->priority, host->peer_reflexive_priority);
    EXPECT_EQ(prflx->priority, 100u * (1u << 24) + 65535 * 256 + 254);
    EXPECT_EQ(prflx->related_address, host->address);
    EXPECT_EQ(prflx->foundation.view(), candidate_foundation(*prflx).view());
}

// Two candidates are redundant when both address and base agree, where a host counts as its own
// base. The one of higher priority survives.
TEST(IceCandidate, EliminateRedundant) {
    const candidate_ref host = local_candidate(candidate_type::host, ipv4("10.0.1.1", 8998));
    // The lower local preference puts this host's priority 256 below that of the first.
    const candidate_ref host2 = local_candidate(candidate_type::host, ipv4("10.0.1.2", 8998), 1, {}, 65534);
    // No NAT: the server reports the host's own address.
    const candidate_ref srflx_same = local_candidate(candidate_type::server_reflexive, host->address, 1, host);
    // Has the same base as srflx_same but another address, so it stays in the list.
    const candidate_ref srflx_nat = local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.1", 1), 1, host);
    // An equal address with another base is not redundant.
    const candidate_ref srflx_other_base = local_candidate(candidate_type::server_reflexive, host->address, 1, host2);

    struct {
        const char* name;
        std::vector<candidate_ref> in;
        std::vector<candidate_ref> expect;
    } cases[] = {
        {"empty", {}, {}},
        {"distinct", {host, host2, srflx_nat}, {host, host2, srflx_nat}},
        {"lower priority later", {host, srflx_same, host2}, {host, host2}},
        {"lower priority earlier takes the survivor's place", {srflx_same, host2, host}, {host, host2}},
        {"another base", {host, srflx_other_base}, {host, srflx_other_base}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        candidate_list list;
        for (const auto& x : c.in)
            list.push_back(x);
        eliminate_redundant_candidates(list);
        // A fatal check, because the loop below indexes both lists by the same position.
        ASSERT_EQ(list.size(), static_cast<std::int32_t>(c.expect.size()));
        // Compares pointers: the survivor has to be the very object that was passed in, at the
        // expected place.
        for (std::int32_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i].get(), c.expect[i].get()) << i;
    }
}

// default_candidate returns an index into the list. When no candidate qualifies it returns the
// list's size, which is why the peer-reflexive list of one expects 1 and the empty list expects 0.
TEST(IceCandidate, DefaultCandidate) {
    const candidate_ref host = local_candidate(candidate_type::host, ipv4("10.0.1.1", 1));
    const candidate_ref host2 = local_candidate(candidate_type::host, ipv4("10.0.1.2", 1));
    const candidate_ref srflx = local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.1", 1), 1, host);
    const candidate_ref relay = local_candidate(candidate_type::relayed, ipv4("198.51.100.2", 1));
    const candidate_ref relay_rtcp = local_candidate(candidate_type::relayed, ipv4("198.51.100.2", 2), 2);
    const candidate_ref prflx = new_local_peer_reflexive_candidate(host, ipv4("203.0.113.1", 1));
    const default_candidate_merits defaults;
    // The merits stand in the order host, server reflexive, relayed, and the highest wins. Here
    // the host has 5 against 1 and 2, so it is chosen even from the last position.
    const default_candidate_merits host_first{5, 1, 2};

    struct {
        const char* name;
        std::vector<candidate_ref> list;
        // Candidates of other components are passed over: with only a component 2 relay present,
        // component 1 falls back to the server-reflexive candidate.
        std::int32_t component;
        default_candidate_merits merits;
        std::int32_t expect;
    } cases[] = {
        {"relayed preferred", {host, srflx, relay}, 1, defaults, 2},
        {"then server reflexive", {host, srflx, relay_rtcp}, 1, defaults, 1},
        {"first of equal merit", {host, host2}, 1, defaults, 0},
        {"merits decide", {relay, srflx, host}, 1, host_first, 2},
        {"component 2", {host, relay_rtcp, relay}, 2, defaults, 1},
        {"peer reflexive never", {prflx}, 1, defaults, 1},
        {"no candidate of the component", {host, srflx}, 2, defaults, 2},
        {"empty", {}, 1, defaults, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        candidate_list list;
        for (const auto& x : c.list)
            list.push_back(x);
        EXPECT_EQ(default_candidate(list, c.component, c.merits), c.expect);
    }
}

// Each candidate is written to SDP text, compared with the exact line, then parsed and converted
// back. The host lines show that raddr and rport appear only for a candidate with a related
// address.
TEST(IceSdpCandidate, RoundTrip) {
    const candidate_ref host = local_candidate(candidate_type::host, ipv4("10.0.1.1", 8998));
    const candidate_ref host_v6 = local_candidate(candidate_type::host, ipv6("2001:db8::1", 9000), 2);
    const candidate_ref srflx =
        local_candidate(candidate_type::server_reflexive, ipv4("192.0.2.3", 45664), 1, host, 65535, ipv4("192.0.2.10", 3478));
    const candidate_ref relay = local_candidate(candidate_type::relayed, ipv6("2001:db8:1::7", 5000), 1, host_v6);
    const candidate_ref prflx = new_local_peer_reflexive_candidate(host, ipv4("203.0.113.5", 7));
    struct {
        candidate_ref value;
        // IPv6 addresses are expected in upper case with all eight groups written out, so
        // "2001:db8::1" becomes "2001:DB8:0:0:0:0:0:1".
        std::string line;
    } cases[] = {
        {host, "candidate:" + str(host->foundation) + " 1 UDP 2130706431 10.0.1.1 8998 typ host"},
        {host_v6, "candidate:" + str(host_v6->foundation) + " 2 UDP 2130706430 2001:DB8:0:0:0:0:0:1 9000 typ host"},
        {srflx, "candidate:" + str(srflx->foundation) +
                    " 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport 8998"},
        {relay, "candidate:" + str(relay->foundation) +
                    " 1 UDP 16777215 2001:DB8:1:0:0:0:0:7 5000 typ relay raddr 2001:DB8:0:0:0:0:0:1 rport 9000"},
        {prflx, "candidate:" + str(prflx->foundation) +
                    " 1 UDP 1694498815 203.0.113.5 7 typ prflx raddr 10.0.1.1 rport 8998"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Also hands the line to the fuzz seed recorder; the checks below do not depend on it.
        record_fuzz_seed("ice_candidate_fuzz", c.line);
        const krel::sdp::candidate attribute = to_sdp_candidate(*c.value);
        krel::string written;
        krel::sdp::write_candidate(written, attribute);
        EXPECT_EQ(str(written), c.line);

        krel::sdp::candidate parsed;
        ASSERT_TRUE(krel::sdp::parse_candidate(parsed, written));
        const candidate_ref back = from_sdp_candidate(parsed);
        // The conversion yields an empty reference for a candidate it refuses, so this has to be
        // fatal before the fields are read.
        ASSERT_TRUE(back);
        EXPECT_EQ(back->component, c.value->component);
        EXPECT_EQ(back->type, c.value->type);
        EXPECT_EQ(back->priority, c.value->priority);
        EXPECT_EQ(str(back->foundation), str(c.value->foundation));
        EXPECT_EQ(back->address, c.value->address);

        // The remote-candidates form carries just component, address and port, so nothing else can
        // be compared after the way back.
        const krel::sdp::remote_candidate entry = to_sdp_remote_candidate(*c.value);
        // Starts as false so that the expected true must have been written by the call.
        bool all = false;
        const auto addresses = remote_candidate_addresses({entry}, &all);
        EXPECT_TRUE(all);
        ASSERT_EQ(addresses.size(), 1);
        EXPECT_EQ(addresses[0].component, c.value->component);
        EXPECT_EQ(addresses[0].address, c.value->address);
    }
}

// Parsing and accepting are separate stages. Each line here, the refused ones included, must get
// through parse_candidate; from_sdp_candidate then judges the values.
TEST(IceSdpCandidate, Acceptance) {
    struct {
        std::string line;
        // Accepted are components 1 to 256, priorities 1 to 2147483647 and ports 1 to 65535,
        // written as plain digits. The transport may be in either case but must be UDP, while the
        // type must be lower case. Host names are refused, and IPv6 may stand in brackets.
        bool accepted;
    } cases[] = {
        {"candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ host", true},
        {"candidate:1 1 udp 2130706431 10.0.1.1 8998 typ host generation 0", true},
        {"candidate:x 256 UDP 2147483647 [2001:db8::1] 65535 typ relay", true},
        {"candidate:x 1 UDP 1 2001:db8::1 1 typ prflx raddr 0.0.0.0 rport 0", true},
        {"candidate:1 1 TCP 2130706431 10.0.1.1 8998 typ host", false},
        {"candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ HOST", false},
        {"candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ local", false},
        {"candidate:1 0 UDP 2130706431 10.0.1.1 8998 typ host", false},
        {"candidate:1 257 UDP 2130706431 10.0.1.1 8998 typ host", false},
        {"candidate:1 +1 UDP 2130706431 10.0.1.1 8998 typ host", false},
        {"candidate:1 1x UDP 2130706431 10.0.1.1 8998 typ host", false},
        {"candidate:1 1 UDP 0 10.0.1.1 8998 typ host", false},
        {"candidate:1 1 UDP 2147483648 10.0.1.1 8998 typ host", false},
        {"candidate:1 1 UDP 2130706431 10.0.1.1 0 typ host", false},
        {"candidate:1 1 UDP 2130706431 10.0.1.1 65536 typ host", false},
        {"candidate:1 1 UDP 2130706431 host.example 8998 typ host", false},
        {"candidate:1 1 UDP 2130706431 10.1 8998 typ host", false},
        {"candidate:1 1 UDP 2130706431 [10.0.1.1 8998 typ host", false},
        // The unspecified addresses cannot be told from "no address" in the record.
        {"candidate:1 1 UDP 2130706431 0.0.0.0 8998 typ host", false},
        {"candidate:1 1 UDP 2130706431 :: 8998 typ host", false},
        {"candidate: 1 UDP 2130706431 10.0.1.1 8998 typ host", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        record_fuzz_seed("ice_candidate_fuzz", c.line);
        krel::sdp::candidate attribute;
        ASSERT_TRUE(krel::sdp::parse_candidate(attribute, view(c.line)));
        // The test looks only at whether a reference came back; a refusal is an empty one.
        EXPECT_EQ(static_cast<bool>(from_sdp_candidate(attribute)), c.accepted);
    }
}

// A refused candidate is dropped on its own, without failing the media section: the TCP line in
// the middle disappears and its neighbours keep their order.
TEST(IceSdpCandidate, MediaListDropsRefusedAndIsBounded) {
    krel::sdp::media_description media;
    const char* lines[] = {
        "candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ host",
        "candidate:2 1 TCP 2130706431 10.0.1.1 8998 typ host",
        "candidate:3 2 UDP 2130706430 10.0.1.1 8999 typ host",
    };
    for (const char* line : lines) {
        krel::sdp::candidate attribute;
        ASSERT_TRUE(krel::sdp::parse_candidate(attribute, line));
        media.attributes.candidates.push_back(attribute);
    }
    candidate_list list = remote_candidates(media);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(str(list[0]->foundation), "1");
    EXPECT_EQ(str(list[1]->foundation), "3");

    // A peer that sends more candidates than the agent keeps: the first ones stay.
    krel::sdp::candidate many;
    ASSERT_TRUE(krel::sdp::parse_candidate(many, "candidate:9 1 UDP 1 10.0.0.9 1000 typ host"));
    // Adds the same candidate again and again. The list still fills up to the limit, so equal
    // candidates are not merged at this stage; that the first entries stay shows the cut is made
    // at the end.
    for (int i = 0; i < 3 * max_remote_candidates; ++i)
        media.attributes.candidates.push_back(many);
    list = remote_candidates(media);
    ASSERT_EQ(list.size(), max_remote_candidates);
    EXPECT_EQ(str(list[0]->foundation), "1");
    EXPECT_EQ(str(list[1]->foundation), "3");
}

TEST(IceSdpCandidate, RemoteCandidatesEntries) {
    struct {
        const char* component;
        const char* address;
        const char* port;
        bool accepted;
    } cases[] = {
        {"1", "10.0.1.1", "8998", true},
        {"2", "[2001:db8::1]", "1", true},
        {"256", "2001:db8::1", "65535", true},
        {"0", "10.0.1.1", "8998", false},
        {"257", "10.0.1.1", "8998", false},
        {"1", "10.0.1.1", "0", false},
        {"1", "10.0.1.1", "8998x", false},
        {"1", "example.com", "8998", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.component << " " << c.address << " " << c.port);
        // A good entry goes in front of the one under test, to show that a bad entry does not take
        // its neighbours with it.
        krel::sdp::remote_candidate ok{"1", "10.0.0.1", "5000"};
        krel::sdp::remote_candidate entry{c.component, c.address, c.port};
        // Preset to the opposite of the expected answer, so the call must write the flag in both
        // outcomes.
        bool all = !c.accepted;
        const auto out = remote_candidate_addresses({ok, entry}, &all);
        EXPECT_EQ(all, c.accepted);
        // An accepted entry gives two addresses; a refused one leaves only the good entry in front
        // of it.
        EXPECT_EQ(out.size(), c.accepted ? 2 : 1);
    }
}

// The generated values are upper-case hex: 6 digits for the fragment and 32 for the password,
// above the ICE minimum of 4 and 22 characters.
TEST(IceCredentials, GeneratedForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const credentials value = generate_credentials();
        ASSERT_EQ(value.ufrag.size(), 6);
        ASSERT_EQ(value.password.size(), 32);
        for (const krel::string* text : {&value.ufrag, &value.password})
            for (char c : *text)
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
        EXPECT_TRUE(conforming(value));
        // insert reports false for a value already in the set, so this fails as soon as two of the
        // 16 generated pairs are equal.
        EXPECT_TRUE(seen.insert(str(value.ufrag) + str(value.password)).second);
        // The first text is the fragment and the second the password.
        const auto texts = to_text_pair(value);
        EXPECT_EQ(str(texts.first), str(value.ufrag));
        EXPECT_EQ(str(texts.second), str(value.password));
    }
}

// The two values are looked up separately, media level before session level, so a fragment from
// the media can be combined with a password from the session. Only then are the lengths judged.
TEST(IceCredentials, FromSdp) {
    // Passwords on both sides of each limit: 22 and 256 characters are accepted, 21 and 257 are
    // not.
    const std::string pwd22(22, 'p'), pwd21(21, 'p'), pwd256(256, 'p'), pwd257(257, 'p');
    struct {
        const char* name;
        std::string session_ufrag, session_pwd, media_ufrag, media_pwd;
        bool accepted;
        std::string ufrag, pwd;
    } cases[] = {
        {"media level", "", "", "abcd", pwd22, true, "abcd", pwd22},
        {"media level first", "sess", pwd22 + "s", "medi", pwd22, true, "medi", pwd22},
        {"session level second", "sess", pwd22, "", "", true, "sess", pwd22},
        {"mixed levels", "sess", pwd22, "medi", "", true, "medi", pwd22},
        {"ufrag of 3", "", "", "abc", pwd22, false, "", ""},
        {"password of 21", "", "", "abcd", pwd21, false, "", ""},
        {"none", "", "", "", "", false, "", ""},
        {"longest", "", "", std::string(256, 'u'), pwd256, true, std::string(256, 'u'), pwd256},
        // Longer than RFC 5245 section 15.4 allows: a STUN USERNAME could not carry it.
        {"ufrag of 257", "", "", std::string(257, 'u'), pwd22, false, "", ""},
        {"password of 257", "", "", "abcd", pwd257, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::sdp::session_description session;
        session.attributes.ice_ufrag = view(c.session_ufrag);
        session.attributes.ice_pwd = view(c.session_pwd);
        krel::sdp::media_description media;
        media.attributes.ice_ufrag = view(c.media_ufrag);
        media.attributes.ice_pwd = view(c.media_pwd);
        // Filled beforehand to show that a refusal changes nothing. When only the password is too
        // short, the valid new fragment must not be stored either.
        credentials out{"prev", "previous-password-kept"};
        EXPECT_EQ(take_remote_credentials(out, session, media), c.accepted);
        EXPECT_EQ(str(out.ufrag), c.accepted ? c.ufrag : "prev");
        EXPECT_EQ(str(out.password), c.accepted ? c.pwd : "previous-password-kept");
    }
}

// Two local hosts (one with a server-reflexive candidate), IPv4 and IPv6, two components, and the peer's
// candidates on both families.
class IceCheckListTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so a test may change these candidates without
    // affecting another.
    IceCheckListTest() {
        host1 = local_candidate(candidate_type::host, ipv4("10.0.1.1", 5000));
        host1_rtcp = local_candidate(candidate_type::host, ipv4("10.0.1.1", 5001), 2);
        srflx1 = local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.1", 6000), 1, host1, 65535,
                                 ipv4("192.0.2.10", 3478));
        // Preference 65534 gives 2130706431 - 256 = 2130706175, the same priority as remote_v6, so
        // the IPv6 pair ranks below the pair of host1 and remote1.
        host_v6 = local_candidate(candidate_type::host, ipv6("2001:db8::1", 5000), 1, {}, 65534);
        remote1 = remote_candidate("R1", 2130706431, ipv4("192.0.2.1", 7000));
        remote1_rtcp = remote_candidate("R1", 2130706430, ipv4("192.0.2.1", 7001), 2);
        remote2 = remote_candidate("R2", 1694498815, ipv4("192.0.2.2", 7000), 1, candidate_type::server_reflexive);
        remote_v6 = remote_candidate("R6", 2130706175, ipv6("2001:db8::2", 7000));
        // CarryOverStates relies on this order: it takes index 0 as the host and index 2 as the
        // server-reflexive candidate based on it.
        local = {host1, host1_rtcp, srflx1, host_v6};
        remote = {remote1, remote1_rtcp, remote2, remote_v6};
    }

    candidate_ref host1, host1_rtcp, srflx1, host_v6;
    candidate_ref remote1, remote1_rtcp, remote2, remote_v6;
    candidate_list local, remote;
};

// Of the 16 combinations, six agree in component and address family. The two server-reflexive ones
// are rewritten to their base host1, repeat pairs already present and are removed, which leaves
// four.
TEST_F(IceCheckListTest, Formation) {
    const check_list list = form_check_list(local, remote, role::controlling);
    EXPECT_EQ(list.state, check_list_state::running);
    // host1 x {remote1, remote2}, host1_rtcp x remote1_rtcp, host_v6 x remote_v6; the server-reflexive
    // pairs become host1's and are pruned.
    ASSERT_EQ(list.pairs.size(), 4);
    std::set<std::string> ids;
    for (std::int32_t i = 0; i < list.pairs.size(); ++i) {
        const candidate_pair& p = *list.pairs[i];
        SCOPED_TRACE(i);
        if (i > 0) {
            // Neighbours may have equal priority; the list only must never rise.
            EXPECT_GE(list.pairs[i - 1]->priority, p.priority);
        }
        EXPECT_EQ(p.local->component, p.remote->component);
        EXPECT_TRUE(same_family(p.local->address, p.remote->address));
        EXPECT_NE(p.local->type, candidate_type::server_reflexive);
        // Forming a list unfreezes nothing. A caller has to do that as a separate step.
        EXPECT_EQ(p.state, pair_state::frozen);
        EXPECT_FALSE(p.nominated);
        EXPECT_EQ(p.priority, pair_priority(*p.local, *p.remote, role::controlling));
        // The first and last byte of the STUN magic cookie 0x2112A442, which each check carries in
        // front of its transaction identifier.
        EXPECT_EQ(p.check.magic_cookie[0], 0x21);
        EXPECT_EQ(p.check.magic_cookie[3], 0x42);
        // The identifier is 12 raw bytes that may include zeros, so the string is built with an
        // explicit length.
        ids.insert(std::string(reinterpret_cast<const char*>(p.check.transaction_id), 12));
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(list.pairs[0]->local.get(), host1.get());
    EXPECT_EQ(list.pairs[0]->remote.get(), remote1.get());
    // A pair's foundation is the local foundation followed directly by the remote one.
    EXPECT_EQ(str(list.pairs[0]->foundation), str(host1->foundation) + "R1");
    EXPECT_EQ(list.pairs[0]->priority, pair_priority(host1->priority, remote1->priority));
}

TEST_F(IceCheckListTest, Pruning) {
    // A server-reflexive candidate whose base is a local candidate leaves one pair per remote candidate;
    // its pair is pruned however the two priorities compare.
    const candidate_ref srflx_low = srflx1;
    const candidate_ref srflx_high = local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.1", 6000), 1,
                                                     host1, 65535, ipv4("192.0.2.10", 3478));
    // Raised by hand above the host, so that its pair would sort first. The host must remain all
    // the same, because the pair's local candidate is replaced by its base.
    srflx_high->priority = host1->priority + 1;
    // A base that is not in the local list still stands for one candidate.
    const candidate_ref outside_base = local_candidate(candidate_type::host, ipv4("10.0.9.9", 5000));
    // Together with the next candidate, on another port, this shares a base. Both pairs turn into
    // outside_base with remote1, and one of them is removed.
    const candidate_ref srflx_a = local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.9", 1), 1, outside_base);
    const candidate_ref srflx_b = local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.9", 2), 1, outside_base);
    // Has no base to be replaced by, so its pair keeps the server-reflexive candidate itself.
    const candidate_ref srflx_no_base = local_candidate(candidate_type::server_reflexive, ipv4("198.51.100.8", 1));

    struct {
        const char* name;
        std::vector<candidate_ref> local, remote;
        // (local, remote) of each pair in order
        std::vector<std::pair<candidate_ref, candidate_ref>> expect;
    } cases[] = {
        {"base and server reflexive", {host1, srflx_low}, {remote1, remote2}, {{host1, remote1}, {host1, remote2}}},
        {"server reflexive first in the list", {srflx_low, host1}, {remote1}, {{host1, remote1}}},
        {"server reflexive of higher priority", {host1, srflx_high}, {remote1}, {{host1, remote1}}},
        {"two of one base outside the list", {srflx_a, srflx_b}, {remote1}, {{outside_base, remote1}}},
        {"no base: kept as it is", {srflx_no_base}, {remote1}, {{srflx_no_base, remote1}}},
        {"families and components never mix", {host1, host_v6, host1_rtcp}, {remote_v6, remote1},
         {{host1, remote1}, {host_v6, remote_v6}}},
        {"nothing to pair", {host1_rtcp}, {remote1, remote_v6}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        candidate_list l, r;
        for (const auto& x : c.local)
            l.push_back(x);
        for (const auto& x : c.remote)
            r.push_back(x);
        const check_list list = form_check_list(l, r, role::controlled);
        ASSERT_EQ(list.pairs.size(), static_cast<std::int32_t>(c.expect.size()));
        // The order is part of the expectation and follows priority, not input. In the
        // mixed-family case remote_v6 is listed first, yet its pair comes second because
        // 2130706175 is below 2130706431.
        for (std::int32_t i = 0; i < list.pairs.size(); ++i) {
            EXPECT_EQ(list.pairs[i]->local.get(), c.expect[i].first.get()) << i;
            EXPECT_EQ(list.pairs[i]->remote.get(), c.expect[i].second.get()) << i;
        }
    }
}

TEST_F(IceCheckListTest, PairLimitAndRoleSwitch) {
    // The last argument limits the number of pairs. The comparison with the full list shows that
    // the cut keeps the pairs of highest priority, so it must come after sorting.
    check_list list = form_check_list(local, remote, role::controlling, 2);
    ASSERT_EQ(list.pairs.size(), 2);
    const check_list full = form_check_list(local, remote, role::controlling);
    EXPECT_EQ(list.pairs[0]->priority, full.pairs[0]->priority);
    EXPECT_EQ(list.pairs[1]->priority, full.pairs[1]->priority);
    // A limit of zero is honoured as an empty list and does not mean unlimited.
    EXPECT_EQ(form_check_list(local, remote, role::controlling, 0).pairs.size(), 0);

    check_list switched = form_check_list(local, remote, role::controlling);
    // Has to recompute each priority and sort again, since the two roles can rank pairs
    // differently.
    switch_role(switched, role::controlled);
    for (std::int32_t i = 0; i < switched.pairs.size(); ++i) {
        SCOPED_TRACE(i);
        const candidate_pair& p = *switched.pairs[i];
        // As the controlled side, the remote priority now takes the place of G. For host1 with
        // remote2 the local value is the greater one, so the extra 1 it had before is gone.
        EXPECT_EQ(p.priority, pair_priority(p.remote->priority, p.local->priority));
        if (i > 0) {
            EXPECT_GE(switched.pairs[i - 1]->priority, p.priority);
        }
    }
}

// Makes a pair through new_pair and then overwrites foundation, state and priority with the values
// wanted. The addresses are the same for all such pairs, so only these fields and the component
// tell them apart.
pair_ref pair_with(const char* foundation, std::int32_t component, pair_state state, std::uint64_t priority = 0) {
    const candidate_ref l = remote_candidate("L", 1, ipv4("10.0.0.1", 1), component);
    const candidate_ref r = remote_candidate("R", 1, ipv4("10.0.0.2", 1), component);
    pair_ref p = new_pair(l, r, role::controlling);
    p->foundation = foundation;
    p->state = state;
    p->priority = priority;
    return p;
}

// Gives one letter for each pair in list order, using the state's number as the index: frozen 0,
// waiting 1, in progress 2, succeeded 3, failed 4. The letters must follow the enum's order, and a
// state outside these five must not be passed.
std::string states(const pair_list& list) {
    std::string out;
    for (const pair_ref& p : list)
        out += "FWISX"[static_cast<int>(p->state)];
    return out;
}

// The initial step sets the first component 1 pair of each foundation to waiting, whatever its
// state: a succeeded pair becomes W too. Unfreezing by foundation instead takes the frozen pairs
// of that foundation in any component and leaves other states alone.
TEST(IceUnfreeze, InitialAndByFoundation) {
    using S = pair_state;
    struct {
        const char* name;
        std::vector<std::tuple<const char*, int, S>> pairs; // foundation, component, state
        const char* foundation; // null: initial unfreeze
        std::string expect;     // F W I S X per pair
    } cases[] = {
        {"first of each foundation", {{"a", 1, S::frozen}, {"a", 1, S::frozen}, {"b", 1, S::frozen}}, nullptr, "WFW"},
        {"component 2 stays frozen", {{"a", 2, S::frozen}, {"a", 1, S::frozen}, {"b", 2, S::frozen}}, nullptr, "FWF"},
        {"state not frozen still counts", {{"a", 1, S::succeeded}, {"b", 1, S::frozen}}, nullptr, "WW"},
        {"empty", {}, nullptr, ""},
        {"by foundation", {{"a", 1, S::frozen}, {"b", 1, S::frozen}, {"a", 2, S::frozen}}, "a", "WFW"},
        {"only frozen ones", {{"a", 1, S::failed}, {"a", 1, S::in_progress}, {"a", 1, S::frozen}}, "a", "XIW"},
        {"foundation compared whole", {{"ab", 1, S::frozen}, {"a", 1, S::frozen}}, "a", "FW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_list list;
        // Pairs are appended as listed and not sorted by priority, so each letter of the expected
        // text belongs to the pair at the same position.
        for (const auto& [foundation, component, state] : c.pairs)
            list.pairs.push_back(pair_with(foundation, component, state));
        // A null foundation selects the initial unfreeze; otherwise the string names the
        // foundation to release.
        if (c.foundation)
            unfreeze_foundation(list, c.foundation);
        else
            initial_unfreeze(list);
        EXPECT_EQ(states(list.pairs), c.expect);
    }
}

TEST(IcePairList, Queries) {
    using S = pair_state;
    pair_list list;
    // An empty list counts as both done and frozen, because no pair contradicts either. A caller
    // that needs a real result must check for pairs as well.
    EXPECT_TRUE(all_pairs_done(list));
    EXPECT_TRUE(all_pairs_frozen(list));
    EXPECT_FALSE(has_waiting_pair(list));
    EXPECT_FALSE(first_nominated_pair(list, 1));

    const pair_ref a = pair_with("a", 1, S::frozen, 30);
    const pair_ref b = pair_with("b", 2, S::waiting, 20);
    const pair_ref c = pair_with("c", 1, S::succeeded, 20);
    const pair_ref d = pair_with("d", 1, S::failed, 10);
    // The pair with priority 10 goes in before the one with 30, so the second insert has to place
    // its pair in front.
    for (const pair_ref& p : {d, a})
        insert_by_priority(list, p);
    // Priority 20 belongs between 30 and 10, so this exercises an insert in the middle.
    insert_by_priority(list, b);
    insert_by_priority(list, c); // after b: equal priority goes behind
    ASSERT_EQ(states(list), "FWSX");
    EXPECT_EQ(list[1].get(), b.get());
    EXPECT_EQ(list[2].get(), c.get());
    EXPECT_FALSE(all_pairs_done(list));
    EXPECT_FALSE(all_pairs_frozen(list));
    EXPECT_TRUE(has_waiting_pair(list));
    EXPECT_TRUE(has_pair_of_component(list, 2));
    EXPECT_FALSE(has_pair_of_component(list, 3));

    // The two nominated pairs of component 1 are the first and the last in the list, so the two
    // queries give different answers. The first one is still frozen, which shows that the state is
    // not considered.
    a->nominated = true;
    d->nominated = true;
    b->nominated = true;
    EXPECT_EQ(first_nominated_pair(list, 1).get(), a.get());
    EXPECT_EQ(last_nominated_pair(list, 1).get(), d.get());
    EXPECT_EQ(first_nominated_pair(list, 2).get(), b.get());
    EXPECT_FALSE(last_nominated_pair(list, 3));

    remove_pair(list, b.get());
    EXPECT_EQ(states(list), "FSX");
    // Removing a pair that is no longer in the list leaves it unchanged.
    remove_pair(list, b.get());
    EXPECT_EQ(list.size(), 3);
    // The states are now succeeded, succeeded and failed. Failure counts as done just as success
    // does.
    a->state = S::succeeded;
    EXPECT_TRUE(all_pairs_done(list));
}

// When candidates change, a new check list takes over the progress of the old one. States, checks
// and the references from the valid list must all move to the new pair objects.
TEST_F(IceCheckListTest, CarryOverStates) {
    check_list previous = form_check_list(local, remote, role::controlling);
    ASSERT_EQ(previous.pairs.size(), 4);
    const pair_ref succeeded = previous.pairs[0];
    succeeded->state = pair_state::succeeded;
    // Differs from the role the lists are formed with, so finding it later proves that it came
    // from the old pair.
    succeeded->role = role::controlled;
    previous.pairs[1]->state = pair_state::failed;
    // The valid list holds the pair itself and a valid pair it generated.
    const pair_ref generated = new_pair(succeeded->local, succeeded->remote, role::controlling);
    // Links the second valid pair to the check that produced it; this link must also be redirected
    // later.
    generated->generating_pair = succeeded;
    pair_list valid{succeeded, generated};

    // The same addresses in new candidate objects, and the peer's candidate listed twice: the previous
    // pair goes to one new pair only, so no two pairs share a transaction identifier.
    candidate_list local2, remote2;
    // Copies each candidate into a new object, so old and new pairs can be matched by address but
    // not by pointer.
    for (const candidate_ref& c : local)
        local2.push_back(make_shared<candidate>(*c));
    // The copied reference still points at the old host object; it has to name the copy in the new
    // list.
    local2[2]->base = local2[0]; // the server-reflexive candidate's base
    for (const candidate_ref& c : remote)
        remote2.push_back(make_shared<candidate>(*c));
    // Adds one more pair, host1 with the repeated remote1, which makes five instead of four.
    remote2.push_back(make_shared<candidate>(*remote1));
    check_list fresh = form_check_list(local2, remote2, role::controlling);
    ASSERT_EQ(fresh.pairs.size(), 5);
    // The last argument is the state for a pair that has no previous pair left to take over; it
    // accounts for the single W in the final text.
    carry_over_pair_states(fresh, valid, previous.pairs, pair_state::waiting);

    std::int32_t from_succeeded = 0;
    std::set<std::string> ids;
    for (const pair_ref& p : fresh.pairs) {
        ids.insert(std::string(reinterpret_cast<const char*>(p->check.transaction_id), 12));
        // Equal checks, transaction identifier included, show which new pair took over from the
        // succeeded one.
        if (p->check == succeeded->check) {
            ++from_succeeded;
            EXPECT_EQ(p->state, pair_state::succeeded);
            EXPECT_EQ(p->role, role::controlled);
            // The valid list is changed in place: its first entry is now the new pair, and the
            // generated pair points to it as well. Left alone, both would keep referring to the
            // discarded list.
            EXPECT_EQ(valid[0].get(), p.get());
            EXPECT_EQ(valid[1]->generating_pair.get(), p.get());
        }
    }
    // With the remote candidate listed twice, two new pairs match the old one by address, but only
    // one may inherit it.
    EXPECT_EQ(from_succeeded, 1);
    EXPECT_EQ(ids.size(), 5u);
    // Succeeded and failed carried over, the two frozen ones too, and the repeated candidate's pair keeps
    // the initial state.
    std::string got = states(fresh.pairs);
    // Sorting makes the check independent of where the pairs stand in the list.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, "FFSWX");
}

std::string dump_text(const krel::xml::tree& node) { return str(krel::xml::to_string(node)); }

TEST_F(IceCheckListTest, Dumps) {
    krel::xml::tree root("Root");
    const krel::xml::tree& c = dump_candidate(root, *srflx1);
    EXPECT_EQ(str(c.name), "Candidate");
    // The text is taken before another dump is made under the same root.
    const std::string text = dump_text(c);
    EXPECT_NE(text.find("<Type>Server Reflexive</Type>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Priority>1694498815</Priority>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Address>198.51.100.1:6000</Address>"), std::string::npos) << text;
    // The base is written as a complete nested candidate, not just as an address.
    EXPECT_NE(text.find("<Base><Candidate>"), std::string::npos) << text;

    candidate odd;
    // An unknown type must still produce a dump. The text includes the raw number, while an
    // unknown pair state further down is printed without one.
    odd.type = static_cast<candidate_type>(9);
    EXPECT_NE(dump_text(dump_candidate(root, odd)).find("<Type>(Invalid Value) 9</Type>"), std::string::npos);

    check_list list = form_check_list(local, remote, role::controlling);
    // The printed Id is the cookie followed by the transaction identifier in hex. Clearing the
    // first byte turns 2112A442 into 0012A442, and the last identifier byte, set below, makes the
    // text end in AB.
    list.pairs[0]->check.magic_cookie[0] = 0;
    list.pairs[0]->state = static_cast<pair_state>(12);
    list.pairs[0]->check.transaction_id[11] = 0xAB;
    const std::string checks = dump_text(dump_check_list(root, list));
    EXPECT_NE(checks.find("<State>Running</State><PairCount>4</PairCount>"), std::string::npos) << checks;
    EXPECT_NE(checks.find("<Check><Id>0012A442"), std::string::npos) << checks;
    EXPECT_NE(checks.find("AB</Id></Check>"), std::string::npos) << checks;
    EXPECT_NE(checks.find("<State>(Invalid Value)</State>"), std::string::npos) << checks;
    EXPECT_NE(checks.find("<Role>Controlling</Role>"), std::string::npos) << checks;

    // A position of 0 means that the dump has to begin with this text; what follows the first Id
    // is left open.
    const std::string valid = dump_text(dump_valid_list(root, {list.pairs[0], list.pairs[1]}));
    EXPECT_EQ(valid.find("<ValidList><PairCount>2</PairCount><ValidPair><Id>"), 0u) << valid;

    // The 22-character password must appear as eight asterisks, so neither its text nor its length
    // shows. Lengths of 4 and 22 are the smallest that still count as conforming.
    const std::string creds = dump_text(dump_credentials(root, credentials{"abcd", "0123456789012345678901"}));
    EXPECT_EQ(creds, "<Credentials><Ufrag>abcd</Ufrag><Password>********</Password><Conforming>Yes</Conforming>"
                     "</Credentials>");
    EXPECT_EQ(dump_text(dump_merits(root, default_candidate_merits{})),
              "<MeritOfTypeOfDefaultCandidate><Host>0</Host><ServerReflexive>1</ServerReflexive><Relayed>2</Relayed>"
              "</MeritOfTypeOfDefaultCandidate>");
}

TEST(IceDump, CyclesStopNesting) {
    // Objects a caller tied into a loop: the dump ends.
    const pair_ref p = pair_with("a", 1, pair_state::succeeded);
    // The pair names itself as its generating pair, so following the references would never end
    // without a limit on depth.
    p->generating_pair = p;
    candidate_ref c = make_shared<candidate>();
    c->base = c;
    krel::xml::tree root("Root");
    const std::string pair_text = dump_text(dump_pair(root, *p));
    const std::string candidate_text = dump_text(dump_candidate(root, *c));
    // Counts the opening tags. The search resumes one character after each hit, so nested elements
    // are found too.
    std::size_t nested = 0;
    for (std::size_t at = pair_text.find("<GeneratingPair>"); at != std::string::npos;
         at = pair_text.find("<GeneratingPair>", at + 1))
        ++nested;
    // Exactly the limit is expected: fewer would mean that real chains are cut short.
    EXPECT_EQ(nested, static_cast<std::size_t>(max_dump_nesting));
    EXPECT_NE(candidate_text.find("<Base>"), std::string::npos);
    // Each object holds a reference to itself, so its count could not reach zero. The loops are
    // undone by hand so that both are released.
    p->generating_pair.reset();
    c->base.reset();
}

} // namespace
