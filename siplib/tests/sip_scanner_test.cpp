// The byte scanners: the engine's contract (absorbing failure, acceptance only at the end marker, reuse
// after take_result, post-order tree with linked children) and, per grammar, which texts are accepted
// and at which byte a refused one fails.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sip/sip_scanner.h"

namespace Sip {
namespace {

enum class which { name_addr, sip_uri, tel_uri, via, feature };

struct outcome {
    bool accepted = false;
    // Index of the code at which the status left running (the text's length for the end marker).
    std::int32_t stopped_at = -1;
    krel::array<scan_node> nodes;
};

template <class Scanner> outcome run(Scanner& s, std::string_view text) {
    outcome o;
    std::int32_t i = 0;
    for (; i < static_cast<std::int32_t>(text.size()); ++i) {
        s.feed(static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(text[i]));
        if (s.status() != scan_status::running)
            break;
    }
    if (i == static_cast<std::int32_t>(text.size()) && s.status() == scan_status::running)
        s.feed(static_cast<std::uint32_t>(text.size()), scan_end_marker);
    o.stopped_at = i;
    o.accepted = s.status() == scan_status::accepted;
    s.take_result(o.nodes);
    return o;
}

outcome scan(which w, std::string_view text) {
    switch (w) {
    case which::sip_uri: {
        sip_uri_scanner_pair p;
        return run(p, text);
    }
    case which::name_addr: {
        char_scanner s = name_addr_scanner();
        return run(s, text);
    }
    case which::tel_uri: {
        char_scanner s = tel_uri_scanner();
        return run(s, text);
    }
    case which::via: {
        char_scanner s = via_scanner();
        return run(s, text);
    }
    case which::feature: {
        char_scanner s = feature_value_scanner();
        return run(s, text);
    }
    }
    return {};
}

const scan_node* find_rule(const krel::array<scan_node>& nodes, scan_rule rule, std::int32_t nth = 0) {
    for (const scan_node& n : nodes)
        if (n.rule == rule && nth-- == 0)
            return &n;
    return nullptr;
}

std::string span(std::string_view text, const scan_node* n) {
    return n ? std::string(text.substr(n->start, n->end - n->start)) : std::string("<none>");
}

// The accepted languages; `fails_at` is the index where a refused text stops (its length: the end
// marker).
struct language_case {
    which scanner;
    std::string text;
    bool accepted;
    std::int32_t fails_at = -1;
};

TEST(SipScanners, AcceptedLanguagesAndFailurePositions) {
    const language_case cases[] = {
        // name-addr lists
        {which::name_addr, "*", true},
        {which::name_addr, "* ", true},
        {which::name_addr, "*,<sip:a>", false, 1},
        {which::name_addr, " <sip:a@b>", false, 0},
        {which::name_addr, "", false, 0},
        {which::name_addr, "Alice <sip:a@b>", true},
        {which::name_addr, "\"Al \\\"x\\\" ice\"<sip:a@b>", true},
        {which::name_addr, "Al\"ice <sip:a@b>", false, 2},
        {which::name_addr, "<sip:a b@c>", true},
        {which::name_addr, "<sip:a\"q,;\"@c>", true},
        {which::name_addr, "<s:%4>", false, 5},
        {which::name_addr, "<s:%41>", true},
        {which::name_addr, "<sip:\x80@c>", false, 5},
        {which::name_addr, "\"\x80\xff\" <sip:a@c>", true},
        {which::name_addr, "sip:a@b,sip:c@d", true},
        {which::name_addr, "sip:a@b ;tag=x", true},
        {which::name_addr, "<sip:a@b>,,<sip:c@d>", false, 10},
        {which::name_addr, "<sip:a@b>;x=y;", false, 14},
        {which::name_addr, "<sip:a@b>;tag", true},
        {which::name_addr, "<sip:a@b>;x=[::1]:5060", true},
        {which::name_addr, "<sip:a@b>;x=a:b:c", true},
        {which::name_addr, "<sip:a@b>;x=:", true},
        {which::name_addr, "<sip:a@b>;x=[zz]", false, 13},
        {which::name_addr, "<sip:a@b>;x=\"q\"r", false, 15},
        {which::name_addr, "a:", false, 2},
        {which::name_addr, "<a:>", false, 3},
        {which::name_addr, "a:b", true},
        {which::name_addr, "* <sip:x>", true},
        {which::name_addr, "<sip:a@b>\r\n", false, 9},
        // SIP and SIPS URIs
        {which::sip_uri, "SIP:alice@host", true},
        {which::sip_uri, "sipS:a@h", true},
        {which::sip_uri, "Sips:a@h", true},
        {which::sip_uri, "sip:@host", false, 4},
        {which::sip_uri, "sip:a@", false, 6},
        {which::sip_uri, "sips:bob:@host", true},
        {which::sip_uri, "sip:a:b:c@h", false, 7},
        {which::sip_uri, "sip:a@[::1]:5060", true},
        {which::sip_uri, "sip:[2001:db8::1]:5060", true},
        {which::sip_uri, "sip:h:99999999999", true},
        {which::sip_uri, "sip:host:5060:5061", true},
        {which::sip_uri, "sip:host;", false, 9},
        {which::sip_uri, "sip:host;a=", false, 11},
        {which::sip_uri, "sip:host;a=b;c", true},
        {which::sip_uri, "sip:a@host?", false, 11},
        {which::sip_uri, "sip:a@host?x", false, 12},
        {which::sip_uri, "sip:a@host?x=&y=1", true},
        {which::sip_uri, "sip:a%2Fb@host", true},
        {which::sip_uri, "sip:h;x=%zz", true},
        {which::sip_uri, "sip:[]", false, 5},
        {which::sip_uri, "sip:[x]", false, 5},
        {which::sip_uri, "sip:[::::]", true},
        {which::sip_uri, "sip:a b@c", false, 5},
        // tel URIs
        {which::tel_uri, "tel:+1-201-555-0123;phone-context=example", true},
        {which::tel_uri, "TEL:+1", true},
        {which::tel_uri, "tel:+", false, 5},
        {which::tel_uri, "tel:abc", true},
        {which::tel_uri, "tel:#31#", true},
        {which::tel_uri, "tel:(555)", true},
        {which::tel_uri, "tel:1 2", false, 5},
        {which::tel_uri, "tel:+1;x=a=b", false, 10},
        {which::tel_uri, "tel:+1;", false, 7},
        // Via
        {which::via, "SIP / 2.0 / TCP host", true},
        {which::via, "SIP/2.0/UDP\thost", true},
        {which::via, "SIP/2.0/UDPhost", false, 15},
        {which::via, "SIP/2.0/UDP h:1:2", true},
        {which::via, "SIP/2.0/UDP h,", false, 14},
        {which::via, "SIP/2.0/UDP h;", false, 14},
        {which::via, "SIP/2.0/UDP [2001:db8::1]:5060;received=[2001:db8::2]", true},
        {which::via, " SIP/2.0/UDP h", false, 0},
        {which::via, "SIP/2.0/UDP h;x=\"a\\\r\\\nb\"", true},
        {which::via, "SIP/2.0/UDP h;x=\"a\r\nb\"", false, 18},
        {which::via, "SIP/2.0/UDP a:1;branch=z9, SIP/2.0/TCP b ; rport", true},
        // feature values
        {which::feature, "TRUE", true},
        {which::feature, "!FALSE", true},
        {which::feature, "#>=3", true},
        {which::feature, "#1:5", true},
        {which::feature, "#=-1.5", true},
        {which::feature, "#<= +2.", true},
        {which::feature, "! foo", true},
        {which::feature, "a ,b", true},
        {which::feature, "INVITE,BYE", true},
        {which::feature, "<a\\>b>", true},
        {which::feature, "a b", false, 2},
        {which::feature, "a,  b", false, 3},
        {which::feature, "<a<b>", false, 2},
        {which::feature, "!", false, 1},
        {which::feature, "#=", false, 2},
        {which::feature, "", false, 0},
        {which::feature, "<a\\\x80>", false, 3},
    };
    for (const language_case& c : cases) {
        SCOPED_TRACE(c.text);
        const outcome o = scan(c.scanner, c.text);
        EXPECT_EQ(o.accepted, c.accepted);
        if (c.accepted) {
            EXPECT_FALSE(o.nodes.empty());
            EXPECT_EQ(o.stopped_at, static_cast<std::int32_t>(c.text.size()));
        } else {
            EXPECT_TRUE(o.nodes.empty());
            EXPECT_EQ(o.stopped_at, c.fails_at);
        }
    }
}

TEST(SipScanners, EngineFailureIsAbsorbingAndAcceptanceNeedsTheEndMarker) {
    char_scanner s = via_scanner();
    const std::string_view bad = "SIP/2.0/UDP h;";
    for (std::size_t i = 0; i < bad.size(); ++i)
        s.feed(static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(bad[i]));
    s.feed(static_cast<std::uint32_t>(bad.size()), scan_end_marker);
    ASSERT_EQ(s.status(), scan_status::failed);
    for (char c : std::string_view("x;y=1"))
        s.feed(99, static_cast<std::uint8_t>(c));
    s.feed(120, scan_end_marker);
    EXPECT_EQ(s.status(), scan_status::failed);
    krel::array<scan_node> out;
    out.push_back(scan_node{});
    s.take_result(out);
    EXPECT_TRUE(out.empty());

    // The same object scans again from its start state.
    const std::string_view good = "SIP/2.0/UDP h";
    for (std::size_t i = 0; i < good.size(); ++i) {
        s.feed(static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(good[i]));
        EXPECT_EQ(s.status(), scan_status::running);
    }
    s.feed(static_cast<std::uint32_t>(good.size()), scan_end_marker);
    EXPECT_EQ(s.status(), scan_status::accepted);
    s.feed(static_cast<std::uint32_t>(good.size()), scan_end_marker);
    EXPECT_EQ(s.status(), scan_status::accepted) << "a second end marker is ignored";
    s.feed(static_cast<std::uint32_t>(good.size()), 'x');
    EXPECT_EQ(s.status(), scan_status::failed) << "a byte after acceptance fails";
    s.take_result(out);
    EXPECT_TRUE(out.empty());

    // A running scanner gives nothing either.
    s.feed(0, 'S');
    s.take_result(out);
    EXPECT_TRUE(out.empty());
}

// Every node's children are linked first to last, cover spans inside their parent in order, and the
// root is the last node with no sibling.
void check_tree_shape(const krel::array<scan_node>& nodes) {
    ASSERT_FALSE(nodes.empty());
    const scan_node& root = nodes.back();
    EXPECT_EQ(root.next_sibling, nullptr);
    std::int32_t linked = 0;
    for (const scan_node& n : nodes) {
        std::int32_t k = 0;
        std::uint32_t at = n.start;
        for (const scan_node* c = n.first_child; c; c = c->next_sibling) {
            EXPECT_GE(c->start, at);
            EXPECT_LE(c->end, n.end);
            at = c->end;
            ++k;
        }
        EXPECT_EQ(k, n.child_count);
        linked += k;
    }
    EXPECT_EQ(linked + 1, nodes.size()) << "every node but the root is some node's child";
}

TEST(SipScanners, TreesAreSpansInPostOrder) {
    {
        const std::string_view t = "Alice <sip:a@b>;tag=1";
        outcome o = scan(which::name_addr, t);
        ASSERT_TRUE(o.accepted);
        check_tree_shape(o.nodes);
        EXPECT_EQ(o.nodes.back().rule, scan_rule::address_field);
        EXPECT_EQ(span(t, find_rule(o.nodes, scan_rule::display_name)), "Alice ");
        EXPECT_EQ(span(t, find_rule(o.nodes, scan_rule::angle_uri)), "sip:a@b");
        const scan_node* param = find_rule(o.nodes, scan_rule::param);
        ASSERT_NE(param, nullptr);
        ASSERT_EQ(param->child_count, 5);
        EXPECT_EQ(span(t, param->child(3)), "1");
        // The empty param-list that ends the list: a rule that matched nothing sits at the end marker.
        const scan_node* last_list = find_rule(o.nodes, scan_rule::param_list, 0);
        ASSERT_NE(last_list, nullptr);
        EXPECT_EQ(last_list->child_count, 0);
        EXPECT_EQ(last_list->start, t.size());
        EXPECT_EQ(last_list->end, t.size());
    }
    {
        const std::string_view t = "sip:a@b ;tag=x";
        outcome o = scan(which::name_addr, t);
        ASSERT_TRUE(o.accepted);
        EXPECT_EQ(span(t, find_rule(o.nodes, scan_rule::bare_uri)), "sip:a@b ");
        const scan_node* param = find_rule(o.nodes, scan_rule::param);
        ASSERT_NE(param, nullptr);
        EXPECT_EQ(param->child_count, 5);
    }
    {
        const std::string_view t = "<sip:a@b>;tag";
        outcome o = scan(which::name_addr, t);
        const scan_node* param = find_rule(o.nodes, scan_rule::param);
        ASSERT_NE(param, nullptr);
        EXPECT_EQ(param->child_count, 2);
    }
    {
        const std::string_view t = "sips:bob:@host:5060:5061";
        outcome o = scan(which::sip_uri, t);
        ASSERT_TRUE(o.accepted);
        check_tree_shape(o.nodes);
        EXPECT_EQ(o.nodes.back().rule, scan_rule::sip_uri_with_userinfo);
        EXPECT_EQ(find_rule(o.nodes, scan_rule::sip_scheme)->length(), 5);
        EXPECT_EQ(span(t, find_rule(o.nodes, scan_rule::password)), "");
        const scan_node* hostport = find_rule(o.nodes, scan_rule::hostport);
        EXPECT_EQ(span(t, hostport->child(1)), "5060");
    }
    {
        const std::string_view t = "sip:[2001:db8::1]:5060";
        outcome o = scan(which::sip_uri, t);
        ASSERT_TRUE(o.accepted);
        EXPECT_EQ(o.nodes.back().rule, scan_rule::sip_uri_without_userinfo);
        EXPECT_EQ(span(t, find_rule(o.nodes, scan_rule::host)), "[2001:db8::1]");
    }
    {
        const std::string_view t = "SIP / 2.0 / TCP host : 5060 ;branch = z9hG4bK ;rport";
        outcome o = scan(which::via, t);
        ASSERT_TRUE(o.accepted);
        check_tree_shape(o.nodes);
        const scan_node* sp = find_rule(o.nodes, scan_rule::sent_protocol);
        ASSERT_EQ(sp->child_count, 7);
        EXPECT_EQ(span(t, sp->child(0)), "SIP");
        EXPECT_EQ(span(t, sp->child(3)), "2.0");
        EXPECT_EQ(span(t, sp->child(6)), "TCP");
        const scan_node* sb = find_rule(o.nodes, scan_rule::sent_by);
        EXPECT_EQ(span(t, sb->child(3)), "5060");
    }
    {
        const std::string_view t = "#1:5";
        outcome o = scan(which::feature, t);
        ASSERT_TRUE(o.accepted);
        check_tree_shape(o.nodes);
        const scan_node* rel = find_rule(o.nodes, scan_rule::relation);
        ASSERT_NE(rel, nullptr);
        EXPECT_EQ(rel->first_child->rule, scan_rule::number);
        EXPECT_EQ(span(t, rel->first_child), "1");
    }
}

TEST(SipScanners, UriPairReturnsOneTreeOnly) {
    // With user information only the first scanner accepts; without, only the second.
    for (std::string_view t : {std::string_view("sip:a@h"), std::string_view("sip:h")}) {
        SCOPED_TRACE(std::string(t));
        sip_uri_scanner_pair p;
        outcome o = run(p, t);
        ASSERT_TRUE(o.accepted);
        std::int32_t roots = 0;
        for (const scan_node& n : o.nodes)
            roots += n.rule == scan_rule::sip_uri_with_userinfo || n.rule == scan_rule::sip_uri_without_userinfo;
        EXPECT_EQ(roots, 1);
    }
    sip_uri_scanner_pair p;
    outcome o = run(p, "sip:a@b@c");
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.stopped_at, 7) << "feeding stops once both have failed";
}

} // namespace
} // namespace Sip
