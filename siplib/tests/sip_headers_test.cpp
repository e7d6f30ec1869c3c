// The header table and the header value parsers: which node each header lands in, the value shapes,
// repeated headers, and the parameter lists with their quoting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/sip_header_parsers.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

// Runs header lines through the table the way the message parser does.
tree parse_lines(const std::vector<std::pair<std::string, std::string>>& lines, std::vector<bool>* results = nullptr) {
    tree headers{krel::stable_array<char>("Headers")};
    for (const auto& [name, value] : lines) {
        const bool ok = find_header(bytes_of(name)).parser(headers, bytes_of(name), bytes_of(value));
        if (results)
            results->push_back(ok);
    }
    return headers;
}

std::vector<std::string> child_names(const tree& node) {
    std::vector<std::string> out;
    for (const tree& c : node.nodes)
        out.push_back(str(c.name.view()));
    return out;
}

std::string params_text(const tree& node) {
    std::string out;
    for (const auto& a : child(node, "Params").attributes)
        out += str(a.name.view()) + "=" + str(a.value.view()) + ";";
    return out;
}

TEST(SipHeaderTable, NamesAndCompactForms) {
    tree h = parse_lines({{"v", "SIP/2.0/UDP a"}, {"Via", "SIP/2.0/UDP b"}, {"i", "id-1"}, {"l", "010"},
                          {"accept", "application/sdp"}, {"X-Odd", "1"}, {"x-odd", "2"}, {"C", "text/plain"},
                          {"Reply-To", "<sip:r@h>"}, {"VIA", "SIP/2.0/TCP c"}});
    EXPECT_EQ(child_names(h), (std::vector<std::string>{"Via-List", "Call-ID", "Content-Length", "Accept", "X-Odd",
                                                        "x-odd", "Content-Type", "Reply-To"}));
    const tree& vias = child(h, "Via-List");
    ASSERT_EQ(vias.nodes.size(), 3);
    EXPECT_EQ(str(attribute(vias.nodes[0], "host")), "a");
    EXPECT_EQ(str(attribute(vias.nodes[2], "transport")), "TCP");
    EXPECT_EQ(str(child(h, "Content-Length").data.view()), "10");
    EXPECT_EQ(str(canonical_header_name("CALL-id")), "Call-ID");
    EXPECT_EQ(str(canonical_header_name("X-Unknown")), "X-Unknown");
    EXPECT_EQ(str(attribute(child(h, "Reply-To"), "uri")), "sip:r@h");
}

// The lookup is hashed: every row must be reachable in any case, compact forms included, and names
// that merely share a prefix, a length or a hash chain with a row must not match it.
TEST(SipHeaderParsers, HeaderLookupFindsEveryRowAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"accept", "Accept"}, {"ALLOW-EVENTS", "Allow-Events"}, {"U", "u"}, {"I", "i"},
        {"m", "m"}, {"L", "l"}, {"content-type", "Content-Type"}, {"cseq", "CSeq"},
        {"EndPoints", "EndPoints"}, {"o", "o"}, {"mime-version", "MIME-Version"},
        {"p-preferred-identity", "P-Preferred-Identity"}, {"rack", "RAck"}, {"RSEQ", "RSeq"},
        {"B", "b"}, {"sip-etag", "SIP-ETag"}, {"K", "k"}, {"v", "v"},
        {"www-authenticate", "WWW-Authenticate"}, {"Warning", "Warning"},
        {"Accep", "Accep"}, {"Accepts", "Accepts"}, {"x", "x"}, {"Via ", "Via "}, {"Cseq2", "Cseq2"}, {"", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(str(canonical_header_name(bytes_of(name))), expected) << name;
}

// Many more names than the memo has slots, so slots are taken over: each call must still give its own
// text, and one the pool would give too.
TEST(SipHeaderParsers, SharedNamesSurviveMemoCollisions) {
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 2000; ++i) {
            std::string name = std::to_string(i * 7919 % 2000);
            name.insert(0, 1, 'n');
            const krel::stable_array<char> shared = shared_name(bytes_of(name));
            ASSERT_EQ(str(shared.view()), name);
            EXPECT_TRUE(shared == krel::stable_array<char>(bytes_of(name)));
        }
    EXPECT_TRUE(shared_name(bytes_of(std::string(100, 'x'))) == krel::stable_array<char>(std::string(100, 'x')));
}

// The names every message carries come back as one uncounted text (copies cost no count), also after
// other names took over their memo slot; names outside the vocabulary stay ordinary counted texts.
TEST(SipHeaderParsers, CommonNamesAreUncountedAndStable) {
    const std::vector<std::string> common = {"Via", "Via-List", "Contact-List", "Params", "Uri", "branch",
                                             "tag", "host", "INVITE", "Call-ID", "WWW-Authenticate-List"};
    std::vector<const char*> first;
    for (const std::string& name : common) {
        const krel::stable_array<char> shared = shared_name(bytes_of(name));
        ASSERT_EQ(str(shared.view()), name);
        EXPECT_EQ(shared.use_count(), 1) << name;
        first.push_back(shared.data());
    }
    for (int i = 0; i < 2000; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'c');
        (void)shared_name(bytes_of(name));
    }
    for (std::size_t i = 0; i < common.size(); ++i)
        EXPECT_EQ(shared_name(bytes_of(common[i])).data(), first[i]) << common[i];
    const krel::stable_array<char> other = shared_name(bytes_of(std::string("x-not-a-common-name")));
    EXPECT_GE(other.use_count(), 2) << "this copy and the memo or the pool";
}

TEST(SipHeaderParsers, SimpleShapes) {
    std::vector<bool> ok;
    tree h = parse_lines({{"CSeq", "0042  INVITE"}, {"Max-Forwards", "000"}, {"Expires", "x9"},
                          {"RAck", "01 002  PRACK"}, {"Allow", "invite ,ack"}, {"Supported", "timer, 100rel,,"},
                          {"Require", ""}, {"Allow-Events", "Presence,DIALOG"}, {"From", "<sip:a@b>;tag=1"},
                          {"From", "\"Second\" <sip:c@d>;tag=2"}, {"Event", "presence;id=7"}, {"Event", "dialog"},
                          {"Subject", "one"}, {"s", "two"}},
                         &ok);
    for (bool b : ok)
        EXPECT_TRUE(b);
    const tree& cseq = child(h, "CSeq");
    EXPECT_EQ(str(cseq.data.view()), "42");
    EXPECT_EQ(str(attribute(cseq, "method")), "INVITE");
    EXPECT_EQ(str(child(h, "Max-Forwards").data.view()), "0");
    EXPECT_EQ(str(child(h, "Expires").data.view()), "x9");
    const tree& rack = child(h, "RAck");
    EXPECT_EQ(str(attribute(rack, "rseq")), "1");
    EXPECT_EQ(str(attribute(rack, "cseq")), "2");
    EXPECT_EQ(str(attribute(rack, "method")), "PRACK");
    EXPECT_EQ(child_names(child(h, "Allow-List")), (std::vector<std::string>{"INVITE ", "ACK"}));
    EXPECT_EQ(child_names(child(h, "Supported-List")), (std::vector<std::string>{"timer", "100rel"}));
    EXPECT_NE(&child(h, "Require-List"), &tree::null_tree());
    EXPECT_TRUE(child(h, "Require-List").nodes.empty());
    EXPECT_EQ(child_names(child(h, "Allow-Events-List")), (std::vector<std::string>{"presence", "dialog"}));
    EXPECT_EQ(str(attribute(child(h, "From"), "display-name")), "Second");
    EXPECT_EQ(str(attribute(child(child(h, "From"), "Params"), "tag")), "2");
    EXPECT_EQ(str(attribute(child(h, "Event"), "package")), "dialog");
    EXPECT_EQ(params_text(child(h, "Event")), "");
    EXPECT_EQ(str(child(h, "Subject").data.view()), "two");
}

TEST(SipHeaderParsers, FailuresStoreNothing) {
    const std::pair<std::string, std::string> cases[] = {
        {"CSeq", "42"}, {"RAck", "1 2"}, {"Via", "SIP/2.0/UDPhost"}, {"From", "<http://a>"}, {"To", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + ": " + c.second);
        std::vector<bool> ok;
        tree h = parse_lines({c}, &ok);
        EXPECT_FALSE(ok[0]);
        EXPECT_TRUE(h.nodes.empty());
    }
    // A failed From leaves the earlier one; a list keeps the entries before the bad one.
    std::vector<bool> ok;
    tree h = parse_lines({{"From", "<sip:a@b>"}, {"From", "<http://x>"}, {"Contact", "<sip:c@d>, <http://e>"},
                          {"Contact", "*"}},
                         &ok);
    EXPECT_EQ(ok, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(str(attribute(child(h, "From"), "uri")), "sip:a@b");
    EXPECT_EQ(child(h, "Contact-List").nodes.size(), 1);
}

TEST(SipHeaderParsers, TypedHeadersMergeOrReplace) {
    tree h = parse_lines({{"Content-Type", "text/plain;a=1"}, {"Content-Type", "Application/SDP ; Charset=UTF-8"},
                          {"Retry-After", "0120 (lunch) ;duration=60"}, {"Replaces", "abc@h;to-tag=1;from-tag=2"},
                          {"Subscription-State", "active;expires=60"}, {"Subscription-State", "terminated"}});
    const tree& ct = child(h, "Content-Type");
    EXPECT_EQ(str(attribute(ct, "type")), "application/sdp");
    EXPECT_EQ(params_text(ct), "a=1;Charset=UTF-8;");
    const tree& ra = child(h, "Retry-After");
    EXPECT_EQ(str(attribute(ra, "seconds")), "120");
    EXPECT_EQ(params_text(ra), "(lunch)=;duration=60;");
    EXPECT_EQ(str(attribute(child(h, "Replaces"), "call-id")), "abc@h");
    EXPECT_EQ(params_text(child(h, "Subscription-State")), "");
    EXPECT_EQ(str(attribute(child(h, "Subscription-State"), "state")), "terminated");
}

// A value is a token or one quoted string; with a double quote anywhere else, or a backslash that ends
// it unpaired, it is none, and the parameter is not stored (null `value`).
TEST(SipHeaderParsers, ParameterQuotes) {
    struct {
        const char* item;
        const char* value;
    } cases[] = {
        {"a=\"quoted value\"", "quoted value"},
        {"a=\"pair \\\" inside\"", "pair \\\" inside"},
        {"a='single'", "single"},
        {"a = plain ", "plain"},
        {"a", ""},
        {"a=\"\"", ""},
        {"a=\"unterminated", nullptr},
        {"a=\"mixed'", nullptr},
        {"a=\"", nullptr},
        {"a=\"\"x\"\"", nullptr},
        {"a=\"x\"y", nullptr},
        {"a=x\"y\"", nullptr},
        {"a=\"ends in a pair\\\"", nullptr},
        {"a='x\"y'", nullptr},
        {"a=x\\y", "x\\y"},
        {"a=x\\", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        tree params;
        store_parameter_item(params, c.item);
        EXPECT_EQ(has_attribute(params, "a"), c.value != nullptr);
        if (c.value) {
            EXPECT_EQ(str(attribute(params, "a")), c.value);
        }
    }
}

TEST(SipHeaderParsers, CredentialsCallInfoAndReason) {
    tree h = parse_lines({
        {"WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth,auth-int\""},
        {"Authentication-Info", "nextnonce=\"x\", qop=auth"},
        {"Authorization", "Digest username=\"a\",response=\"r\""},
        {"Call-Info", "<http://x/a.png> ;purpose=icon, <http://y/info>;purpose=info, broken"},
        {"Reason", "SIP;cause=200;text=\"Call completed, elsewhere\", Q.850 ;cause=16"},
    });
    const tree& challenge = child(h, "WWW-Authenticate-List").nodes[0];
    EXPECT_EQ(str(attribute(challenge, "method")), "Digest");
    EXPECT_EQ(params_text(challenge), "realm=example.com;nonce=n1;qop=auth,auth-int;");
    EXPECT_FALSE(has_attribute(child(h, "Authentication-Info"), "method"));
    EXPECT_EQ(params_text(child(h, "Authentication-Info")), "nextnonce=x;qop=auth;");
    const tree& info = child(h, "Call-Info-List");
    ASSERT_EQ(info.nodes.size(), 2);
    EXPECT_EQ(str(attribute(info.nodes[0], "uri")), "http://x/a.png");
    EXPECT_EQ(params_text(info.nodes[1]), "purpose=info;");
    const tree& reasons = child(h, "Reason-List");
    ASSERT_EQ(reasons.nodes.size(), 2);
    EXPECT_EQ(params_text(reasons.nodes[0]), "cause=200;text=Call completed, elsewhere;");
    EXPECT_EQ(str(attribute(reasons.nodes[1], "protocol")), "Q.850");
}

TEST(SipHeaderParsers, ViaEntries) {
    tree h = parse_lines({{"Via", "SIP / 2.0 / UDP [2001:db8::1]:5060 ;branch=z9hG4bK1;rport;received=[2001:db8::2], "
                                  "SIP/2.0/TLS h:1:2;x=\"a b\""}});
    const tree& list = child(h, "Via-List");
    ASSERT_EQ(list.nodes.size(), 2);
    const tree& a = list.nodes[0];
    EXPECT_EQ(str(attribute(a, "protocol")), "SIP");
    EXPECT_EQ(str(attribute(a, "version")), "2.0");
    EXPECT_EQ(str(attribute(a, "host")), "[2001:db8::1]");
    EXPECT_EQ(str(attribute(a, "port")), "5060");
    EXPECT_EQ(params_text(a), "branch=z9hG4bK1;rport=;received=[2001:db8::2];");
    const tree& b = list.nodes[1];
    EXPECT_EQ(str(attribute(b, "port")), "1");
    EXPECT_EQ(params_text(b), "x=\"a b\";");
    tree none = parse_lines({{"Via", "SIP/2.0/UDP h"}});
    EXPECT_EQ(child(child(none, "Via-List").nodes[0], "Params").name.size(), 0) << "no Params without parameters";
}

TEST(SipHeaderParsers, DiversionIsTextAndList) {
    std::vector<bool> ok;
    tree h = parse_lines({{"Diversion", "<sip:a@b>;reason=busy"}, {"Diversion", "<sip:c@d>, bad value"}}, &ok);
    EXPECT_EQ(ok, (std::vector<bool>{true, false}));
    EXPECT_EQ(str(child(h, "Diversion").data.view()), "<sip:c@d>, bad value");
    EXPECT_EQ(child(h, "Diversion-List").nodes.size(), 1);
}

} // namespace
} // namespace Sip
