// The account's small value types: message-summary bodies (lenient reading of what voice-mail servers
// send), user-name matching rules with their text forms, identity orders and route-set entries.

#include <gtest/gtest.h>

#include <string>

#include "Sip_MatchingRules.h"
#include "Sip_MessageSummary.h"

namespace Sip {
namespace {

using Counts = MessageSummary::Counts;

TEST(SipMessageSummary, ReadsWhatServersSend) {
    struct {
        const char* body;
        bool waiting;
        const char* account;
        Counts voice;
        Counts fax;
    } cases[] = {
        {"Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n", true, "", {2, 8, 0, 2}, {}},
        {"messages-waiting: YES\nvoicemail: 3/1\n", true, "", {3, 1, 0, 0}, {}},
        {"Messages-Waiting:   yes  \rMessage-Account: sip:*97@example.com \r", true, "sip:*97@example.com", {}, {}},
        {"Messages-Waiting: yess\r\n", false, "", {}, {}},
        {"Messages-Waiting:\r\n", false, "", {}, {}},
        // LF CR is one line end, as CR LF is.
        {"Messages-Waiting: yes\n\rFax-Message: 1/0\n\r", true, "", {}, {1, 0, 0, 0}},
        // A name preceded by a space is no name; the voice line after it is still read.
        {" Messages-Waiting: yes\r\nVoicemail: 4/5 (1/1) trailing\r\n", false, "", {4, 5, 1, 1}, {}},
        // A later line overwrites, but only with a value that reads.
        {"Voicemail: 1/1\r\nVoice-Message: 9/9\r\nVoicemail: 7\r\n", false, "", {9, 9, 0, 0}, {}},
        {"Voicemail: -1/2147483647\r\n", false, "", {-1, 2147483647, 0, 0}, {}},
        {"Voicemail: 1/2147483648\r\n", false, "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        MessageSummary s;
        EXPECT_TRUE(parseMessageSummary(s, c.body));
        EXPECT_EQ(s.messagesWaiting, c.waiting);
        EXPECT_EQ(std::string(s.messageAccount.data(), s.messageAccount.size()), c.account);
        EXPECT_EQ(s.voice, c.voice);
        EXPECT_EQ(s.fax, c.fax);
    }
}

TEST(SipMessageSummary, LineEndsDoNotChangeTheResultAndEveryCallStartsFresh) {
    const char* bodies[] = {"Messages-Waiting: yes\nEmail: 1/2\nVideo: 3/4 (5/6)",
                            "Messages-Waiting: yes\rEmail: 1/2\rVideo: 3/4 (5/6)\r",
                            "Messages-Waiting: yes\r\nEmail: 1/2\r\nVideo: 3/4 (5/6)\r\n\r\n"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        MessageSummary s;
        ASSERT_TRUE(parseMessageSummary(s, body));
        EXPECT_TRUE(s.messagesWaiting);
        EXPECT_EQ(s.email, (Counts{1, 2, 0, 0}));
        EXPECT_EQ(s.video, (Counts{3, 4, 5, 6}));
        // A body with nothing known resets a record that held values.
        ASSERT_TRUE(parseMessageSummary(s, "Pager-Message: 1/1\r\nX: y"));
        EXPECT_FALSE(s.messagesWaiting);
        EXPECT_EQ(s.email, Counts{});
        EXPECT_EQ(s.video, Counts{});
    }
}

TEST(SipMessageSummary, CountsReadStrictly) {
    struct {
        const char* value;
        bool ok;
        Counts expect;
    } cases[] = {
        {"3/1", true, {3, 1, 0, 0}},       {"3/1  ", true, {3, 1, 0, 0}},
        {"2/8 (1/1)", true, {2, 8, 1, 1}}, {"2/8(1/1)x", true, {2, 8, 1, 1}},
        {"+2/-3", true, {2, -3, 0, 0}},    {"3", false, {}},
        {"3 / 1", false, {}},              {"2/8 x", false, {}},
        {"2/8 (1/1", false, {}},           {"2/8 ( 1/1)", false, {}},
        {"", false, {}},                   {"/1", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Counts counts{7, 7, 7, 7};
        EXPECT_EQ(parseMessageSummaryCounts(counts, c.value), c.ok);
        EXPECT_EQ(counts, c.ok ? c.expect : (Counts{7, 7, 7, 7}));
    }
}

TEST(SipMatchingRule, ComparesUserNamesByItsKind) {
    using K = MatchingRule::Kind;
    struct {
        MatchingRule rule;
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {MatchingRule(K::prefix, 2), "alice", "alfred", true},
        {MatchingRule(K::prefix, 3), "alice", "alfred", false},
        {MatchingRule(K::prefix, 3), "alice", "alicia", true},
        {MatchingRule(K::prefix, 10), "alice", "alice", false},
        {MatchingRule(K::exact), "alice", "alice", true},
        {MatchingRule(K::exact), "alice", "Alice", false},
        {MatchingRule(K::nocaseExact), "alice", "ALICE", true},
        {MatchingRule(K::nocasePrefix, 3), "ALIce", "alicia", true},
        {MatchingRule(K::suffix, 4), "991001", "1001", true},
        {MatchingRule(K::suffix, 5), "991001", "1001", false},
        {MatchingRule(K::nocaseSuffix, 2), "xAB", "yab", true},
        // The settings' default: one name a suffix of the other, case folded.
        {MatchingRule(K::nocaseSuffixOfEither), "1001", "1001", true},
        {MatchingRule(K::nocaseSuffixOfEither), "1001", "01", true},
        {MatchingRule(K::nocaseSuffixOfEither), "01", "1001", true},
        {MatchingRule(K::nocaseSuffixOfEither), "1001", "+491001", true},
        {MatchingRule(K::nocaseSuffixOfEither), "1001", "10011", false},
        {MatchingRule(K::nocaseSuffixOfEither), "bob", "sipBOB", true},
        {MatchingRule(K::suffixOfEither), "bob", "sipBOB", false},
        {MatchingRule(K::prefixOfEither), "bob", "bobby", true},
        {MatchingRule(K::prefixOfEither), "bobby", "bob", true},
        {MatchingRule(K::nocasePrefixOfEither), "BOBby", "bob", true},
        {MatchingRule(K::prefixOfEither), "bob", "xbob", false},
        // An empty To user is part of every name, and equal only to an empty one.
        {MatchingRule(K::prefixOfEither), "", "alice", true},
        {MatchingRule(K::suffixOfEither), "alice", "", true},
        {MatchingRule(K::exact), "", "alice", false},
        {MatchingRule(K::exact), "", "", true},
        // No rule matches nothing.
        {MatchingRule(), "alice", "alice", false},
    };
    for (const auto& c : cases) {
        krel::string written;
        c.rule.write(written);
        SCOPED_TRACE(std::string(written.data(), written.size()) + " " + c.a + " " + c.b);
        EXPECT_EQ(c.rule.matches(c.a, c.b), c.match);
        EXPECT_EQ(c.rule.matches(c.b, c.a), c.match) << "rules are symmetric";
    }
}

TEST(SipMatchingRule, TextFormsReadBackAsWritten) {
    using K = MatchingRule::Kind;
    struct {
        const char* text;
        bool ok;
        MatchingRule expect;
        const char* written;
    } cases[] = {
        {"exact", true, MatchingRule(K::exact), "exact"},
        {"  NOCASEEXACT ", true, MatchingRule(K::nocaseExact), "nocase_exact"},
        {" Prefix : 5 ", true, MatchingRule(K::prefix, 5), "prefix:5"},
        {"nocaseprefix:+7", true, MatchingRule(K::nocasePrefix, 7), "nocase_prefix:7"},
        {"nocase_suffix:2147483647", true, MatchingRule(K::nocaseSuffix, 2147483647), "nocase_suffix:2147483647"},
        {"suffix:3", true, MatchingRule(K::suffix, 3), "suffix:3"},
        {"PrefixOfEither", true, MatchingRule(K::prefixOfEither), "prefix_of_either"},
        {"nocase_suffix_of_either", true, MatchingRule(K::nocaseSuffixOfEither), "nocase_suffix_of_either"},
        {"prefix:5x", false, {}, ""},
        {"prefix:0", false, {}, ""},
        {"prefix:-3", false, {}, ""},
        {"prefix:2147483648", false, {}, ""},
        {":5", false, {}, ""},
        {"prefix", false, {}, ""},
        {"prefix_of:3", false, {}, ""},
        {"exactly", false, {}, ""},
        {"", false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MatchingRule rule(K::nocaseSuffixOfEither);
        EXPECT_EQ(rule.parse(c.text), c.ok);
        // A text that is no form keeps the rule it had.
        EXPECT_EQ(rule, c.ok ? c.expect : MatchingRule(K::nocaseSuffixOfEither));
        if (!c.ok)
            continue;
        krel::string written;
        rule.write(written);
        EXPECT_EQ(std::string(written.data(), written.size()), c.written);
        MatchingRule again;
        EXPECT_TRUE(again.parse(written));
        EXPECT_EQ(again, rule);
    }
    // Each recogniser takes its own form only.
    MatchingRule r;
    EXPECT_FALSE(r.parseSuffix("prefix:3"));
    EXPECT_FALSE(r.parseExact("nocase_exact"));
    EXPECT_TRUE(r.parseNocaseExact("nocaseexact"));
    // No rule writes nothing, and assigning it carries the absence over.
    krel::string none;
    MatchingRule().write(none);
    EXPECT_TRUE(none.empty());
    r.assign(MatchingRule());
    EXPECT_FALSE(r.isSet());
}

TEST(SipIdentityOrder, ParsesTokensAndFallsBackToTheDefaults) {
    using S = IdentitySource;
    struct {
        const char* text;
        IdentityOrder incoming;
    } cases[] = {
        {"pai,from,rpid", {S::PAssertedIdentity, S::From, S::RemotePartyId}},
        {" pai , from ,  rpid ", {S::PAssertedIdentity, S::From, S::RemotePartyId}},
        {"PAI, From, rpid", {S::RemotePartyId}},
        {"nothing, here", IdentityOrder::incomingDefault()},
        {"", IdentityOrder::incomingDefault()},
        {",,to,,ibto", {S::To, S::InfoBodyTo}},
        {"from,to,pai,ppi,rpid,ibfrom,ibto,from", {S::From, S::To, S::PAssertedIdentity, S::PPreferredIdentity,
                                                   S::RemotePartyId, S::InfoBodyFrom}},
        {"from,from", {S::From, S::From}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IdentityOrder order;
        order.parseIncoming(c.text);
        EXPECT_EQ(order, c.incoming);
    }
    IdentityOrder outgoing;
    outgoing.parseOutgoing("bogus");
    EXPECT_EQ(outgoing, IdentityOrder::outgoingDefault());
    krel::string text;
    outgoing.write(text);
    EXPECT_EQ(std::string(text.data(), text.size()), "P-Asserted-Identity, To, Remote-Party-ID, P-Preferred-Identity");
    EXPECT_STREQ(identitySourceName(static_cast<S>(8)), "!!!");
}

krel::network::address at(const char* host, std::uint16_t port) {
    krel::network::address a = krel::network::address::parse(host, port, true);
    return a;
}

TEST(SipRouteSet, EntriesWriteAndReadBack) {
    krel::xml::tree routes("RouteSet");
    krel::network::address both = at("192.0.2.7", 5061);
    both.host = "proxy.example.com";
    RouteSet::append(routes, at("sip.example.com", 0), "UDP", RouteSet::looseRouting);
    RouteSet::insert(routes, 1, both, "TLS", RouteSet::looseRouting | RouteSet::outboundProxy);
    RouteSet::append(routes, at("[2001:db8::5]", 5060), "tls+sip:", 0);
    ASSERT_EQ(routes.nodes.size(), 3);

    const auto& first = routes.nodes[0];
    const auto& uri = first.nodes[0];
    EXPECT_EQ(std::string(first.name.view()), "Route");
    EXPECT_EQ(std::string(uri.attributes.value_of("host").view()), "sip.example.com");
    EXPECT_EQ(uri.attributes.find("host-name"), nullptr) << "a name alone is the host";
    EXPECT_EQ(std::string(uri.attributes.value_of("port").view()), "");
    EXPECT_EQ(std::string(uri.attributes.value_of("transport").view()), "udp");
    EXPECT_EQ(std::string(first.attributes.value_of("role").view()), "");

    const auto& second = routes.nodes[1].nodes[0];
    EXPECT_EQ(std::string(second.attributes.value_of("host").view()), "192.0.2.7");
    EXPECT_EQ(std::string(second.attributes.value_of("host-name").view()), "proxy.example.com");
    EXPECT_EQ(std::string(second.attributes.value_of("transport").view()), "tls");
    EXPECT_EQ(std::string(second.nodes[0].attributes.value_of("transport").view()), "tcp");
    EXPECT_EQ(std::string(routes.nodes[2].nodes[0].nodes[0].attributes.value_of("transport").view()), "tls");

    const RouteSet::Entry e = RouteSet::read(routes, 1);
    EXPECT_EQ(e.address.ipv4, 0xC0000207u);
    EXPECT_EQ(std::string(e.address.host.data(), e.address.host.size()), "proxy.example.com");
    EXPECT_EQ(e.address.port, 5061);
    EXPECT_TRUE(e.looseRouting);
    EXPECT_TRUE(e.outboundProxy);
    EXPECT_TRUE(RouteSet::isOutboundProxy(routes, 1));
    EXPECT_FALSE(RouteSet::isOutboundProxy(routes, 0));

    const RouteSet::Entry v6 = RouteSet::read(routes, 2);
    EXPECT_TRUE(v6.address.has_ipv6());
    EXPECT_EQ(v6.address.port, 5060);
    EXPECT_FALSE(v6.looseRouting);
    EXPECT_EQ(std::string(RouteSet::transport(routes, 2).view()), "tls+sip:");
    EXPECT_EQ(std::string(RouteSet::host(routes, 0).view()), "sip.example.com");
}

TEST(SipRouteSet, AnAppendNeverRepeatsTheLastEntry) {
    krel::xml::tree routes("RouteSet");
    const auto a = at("192.0.2.1", 5060);
    const auto b = at("192.0.2.2", 5060);
    RouteSet::append(routes, a, "udp", RouteSet::looseRouting);
    RouteSet::append(routes, a, "UDP", RouteSet::looseRouting);
    EXPECT_EQ(routes.nodes.size(), 1);
    RouteSet::append(routes, a, "udp", 0); // other flags: another entry
    EXPECT_EQ(routes.nodes.size(), 2);
    RouteSet::append(routes, b, "udp", 0);
    RouteSet::append(routes, a, "udp", 0);
    EXPECT_EQ(routes.nodes.size(), 4);
    // A port that is no number reads as 0; an entry without its address reads as empty.
    routes.nodes[0].nodes[0].attributes.set("port", "50x");
    EXPECT_EQ(RouteSet::read(routes, 0).address.port, 0);
    routes.nodes.append(krel::auto_ptr<krel::xml::tree>(new krel::xml::tree("Route")));
    const RouteSet::Entry empty = RouteSet::read(routes, 4);
    EXPECT_TRUE(empty.transport.empty());
    EXPECT_TRUE(RouteSet::host(routes, 4).view().empty());
}

} // namespace
} // namespace Sip
