// The message writer, the builders of responses, 100 Trying and ACK, and the error domain.

#include <gtest/gtest.h>

#include <string>

#include "sip/sip_address.h"
#include "sip/sip_builders.h"
#include "sip/sip_error.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

tree& add(tree& parent, const char* name) {
    return parent.add_node(krel::stable_array<char>(name));
}

TEST(SipWriter, StartLinesBodyAndContentLength) {
    tree response{krel::stable_array<char>("Response")};
    set_attribute(response, "code", "180");
    set_attribute(response, "phrase", "Ringing");
    EXPECT_EQ(write(response), "SIP/2.0 180 Ringing\r\nContent-Length: 0\r\n\r\n");
    set_attribute(response, "phrase", "");
    response.add_node(krel::stable_array<char>("Body"));
    EXPECT_EQ(write(response), "SIP/2.0 180 \r\nContent-Length: 0\r\n\r\n") << "empty phrase, empty body";

    tree request{krel::stable_array<char>("Request")};
    set_attribute(request, "method", "MESSAGE");
    set_attribute(request, "uri", "sip:a@b");
    set_attribute(request, "version", "SIP/3.0");
    tree& headers = add(request, "Headers");
    // A stored Content-Length never becomes a second line beside the computed one.
    headers.add_node(krel::stable_array<char>("Content-Length"), krel::stable_array<char>("999"));
    headers.add_node(krel::stable_array<char>("X-Extra"), krel::stable_array<char>("v"));
    request.add_node(krel::stable_array<char>("Body"), krel::stable_array<char>(std::string(129, 'b')));
    EXPECT_EQ(write(request), "MESSAGE sip:a@b SIP/2.0\r\nX-Extra: v\r\nContent-Length: 129\r\n\r\n" + std::string(129, 'b'));
}

TEST(SipWriter, HeaderLayouts) {
    tree m{krel::stable_array<char>("Request")};
    set_attribute(m, "method", "INVITE");
    set_attribute(m, "uri", "sip:b@h");
    tree& h = add(m, "Headers");
    tree& vias = add(h, "Via-List");
    tree& via = add(vias, "Via");
    set_attribute(via, "protocol", "SIP");
    set_attribute(via, "version", "2.0");
    set_attribute(via, "transport", "UDP");
    set_attribute(via, "host", "192.0.2.4");
    set_attribute(via, "port", "5060");
    set_attribute(add(via, "Params"), "branch", "z9hG4bK1");
    set_attribute(child_add(via, "Params"), "rport", "");
    tree& via2 = add(vias, "Via");
    set_attribute(via2, "protocol", "SIP");
    set_attribute(via2, "version", "2.0");
    set_attribute(via2, "transport", "TCP");
    set_attribute(via2, "host", "h");
    set_attribute(via2, "port", "");
    tree& allow = add(h, "Allow-List");
    add(allow, "INVITE");
    add(allow, "ACK");
    add(h, "Supported-List");
    add(h, "Route-List");
    tree& eps = add(h, "EndPoint-List");
    for (const char* u : {"sip:a@h", "sip:b@h"}) {
        tree& e = add(eps, "EndPoint");
        ASSERT_TRUE(parse_uri(child_add(e, "Uri"), u));
    }
    tree& warnings = add(h, "Warning-List");
    tree& w = add(warnings, "Warning");
    set_attribute(w, "code", "399");
    set_attribute(w, "phrase", "say \"hi\"");
    tree& auth = add(add(h, "Authorization-List"), "Authorization");
    set_attribute(auth, "method", "Digest");
    set_attribute(add(auth, "Params"), "username", "\"alice\"");
    set_attribute(child_add(auth, "Params"), "realm", "example.com");
    set_attribute(child_add(auth, "Params"), "uri", "sip:b@h");
    tree& ct = add(h, "Content-Type");
    set_attribute(ct, "type", "multipart/mixed");
    set_attribute(add(ct, "Params"), "boundary", "simple boundary");
    set_attribute(child_add(ct, "Params"), "empty", "");
    add(h, "via-list").data = krel::stable_array<char>("lower-case names are generic");
    const std::string text = write(m);
    EXPECT_EQ(text,
              "INVITE sip:b@h SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bK1;rport\r\n"
              "Via: SIP/2.0/TCP h\r\n"
              "Allow: INVITE, ACK\r\n"
              "Supported: \r\n"
              "EndPoints: <sip:a@h>, <sip:b@h>\r\n"
              "Warning: 399 oops \"say \\\"hi\\\"\"\r\n"
              "Authorization: Digest username=\"alice\",realm=example.com,uri=\"sip:b@h\"\r\n"
              "Content-Type: multipart/mixed;boundary=\"simple boundary\";empty=\r\n"
              "via-list: lower-case names are generic\r\n"
              "Content-Length: 0\r\n\r\n");
}

// Node names select their writer by exact spelling: another case or a near name is an unknown node,
// written as "name: data".
TEST(SipWriter, WriterLookupIsExact) {
    const header_writer generic = header_writer_for("X-Unknown");
    for (const char* name : {"CSeq", "From", "Via-List", "Contact-List", "Allow-List", "Content-Type", "To"})
        EXPECT_NE(header_writer_for(name), generic) << name;
    for (const char* name : {"cseq", "CSEQ", "Fro", "Froms", "via-list", "Via", "", "T"})
        EXPECT_EQ(header_writer_for(name), generic) << name;
}

TEST(SipWriter, RewritingAReceivedMessage) {
    auto parsed = parse_datagram(
        "INVITE sip:b@h SIP/2.0\r\n"
        "v: SIP/2.0/UDP a;branch=z9hG4bK2\r\n"
        "f: Alice <sip:%61lice@h>;tag=9\r\n"
        "t: sip:b@h\r\n"
        "i: id\r\n"
        "CSeq: 1 INVITE\r\n"
        "X-Odd:    spaced   \r\n"
        "Via: SIP/2.0/TCP b\r\n"
        "c: text/plain;charset=\"utf-8\"\r\n"
        "l: 3\r\n\r\nabc");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(write(*parsed[0].message),
              "INVITE sip:b@h SIP/2.0\r\n"
              "Via: SIP/2.0/UDP a;branch=z9hG4bK2\r\n"
              "Via: SIP/2.0/TCP b\r\n"
              "From: \"Alice\" <sip:alice@h>;tag=9\r\n"
              "To: <sip:b@h>\r\n"
              "Call-ID: id\r\n"
              "CSeq: 1 INVITE\r\n"
              "X-Odd: spaced\r\n"
              "Content-Type: text/plain;charset=utf-8\r\n"
              "Content-Length: 3\r\n\r\nabc");
}

tree received_request(const char* transport, const char* via) {
    auto parsed = parse_datagram(std::string("INVITE sip:b@h SIP/2.0\r\nVia: ") + via +
                                 "\r\nVia: SIP/2.0/UDP second\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
                                 "Call-ID: c\r\nCSeq: 7 INVITE\r\nTimestamp: 54\r\nRoute: <sip:p@h;lr>\r\nl: 0\r\n\r\n");
    tree t = *parsed.at(0).message;
    set_attribute(t, "transport", transport);
    set_attribute(t, "host", "198.51.100.9");
    set_attribute(t, "port", "7000");
    set_attribute(t, "host-name", "peer.example");
    return t;
}

TEST(SipBuilders, ResponseDestination) {
    struct {
        const char* transport;
        const char* via;
        const char* host;
        const char* port;
    } cases[] = {
        {"udp", "SIP/2.0/UDP 192.0.2.7:5070;received=198.51.100.1;rport=40000", "198.51.100.1", "40000"},
        {"udp", "SIP/2.0/UDP 192.0.2.7:5070;rport=40000", "192.0.2.7", "40000"},
        {"udp", "SIP/2.0/UDP 192.0.2.7;maddr=239.255.255.1;received=198.51.100.1", "239.255.255.1", "5060"},
        {"udp", "SIP/2.0/UDP 192.0.2.7", "192.0.2.7", "5060"},
        {"tcp", "SIP/2.0/TCP 192.0.2.7:5070;received=198.51.100.1", "198.51.100.9", "7000"},
        {"UDP", "SIP/2.0/UDP 192.0.2.7:5070", "198.51.100.9", "7000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.via);
        const tree request = received_request(c.transport, c.via);
        krel::auto_ptr<tree> response;
        make_response(response, "486", "Busy Here", request);
        EXPECT_EQ(str(attribute(*response, "host")), c.host);
        EXPECT_EQ(str(attribute(*response, "port")), c.port);
        EXPECT_EQ(str(attribute(*response, "transport")), c.transport);
        EXPECT_EQ(has_attribute(*response, "host-name"), std::string(c.transport) != "udp");
        const tree& h = child(*response, "Headers");
        std::string names;
        for (const tree& n : h.nodes)
            names += str(n.name.view()) + ",";
        EXPECT_EQ(names, "From,Call-ID,CSeq,Via-List,To,");
        EXPECT_EQ(child(h, "Via-List").nodes.size(), 2);
    }
}

TEST(SipBuilders, TryingAndAck) {
    const tree invite = received_request("udp", "SIP/2.0/UDP a;branch=z9hG4bKtop");
    krel::auto_ptr<tree> trying;
    make_trying(trying, invite);
    EXPECT_EQ(str(child(child(*trying, "Headers"), "Timestamp").data.view()), "54");
    EXPECT_EQ(str(attribute(*trying, "code")), "100");

    tree sent = invite;
    set_attribute(sent, "transport", "");
    krel::auto_ptr<tree> busy;
    make_response(busy, "486", "Busy Here", invite);
    set_attribute(child_add(child_add(child_add(*busy, "Headers"), "To"), "Params"), "tag", "far");
    set_attribute(*busy, "transport", "udp");
    krel::auto_ptr<tree> ack;
    make_ack(ack, sent, *busy);
    EXPECT_EQ(write(*ack),
              "ACK sip:b@h SIP/2.0\r\n"
              "Max-Forwards: 70\r\n"
              "Call-ID: c\r\n"
              "From: <sip:a@h>;tag=1\r\n"
              "To: <sip:b@h>;tag=far\r\n"
              "Via: SIP/2.0/UDP a;branch=z9hG4bKtop\r\n"
              "CSeq: 7 ACK\r\n"
              "Route: <sip:p@h;lr>\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(str(attribute(*ack, "transport")), "udp");
}

TEST(SipErrorDomain, CodeTexts) {
    const char* texts[] = {"General", "Protocol Violation", "Transport Dead Channel", "Transport Disconnected",
                           "Transport Failback Attempt", "Transaction Timed Out", "Redirection Failure", "!!!"};
    for (std::int32_t code = 0; code < 8; ++code) {
        krel::string out;
        sip_error::get_domain().code_text(out, code);
        EXPECT_EQ(str(out.view()), texts[code]);
    }
    EXPECT_EQ(str(sip_error::get_domain().name()), "SIP");
    krel::string out;
    sip_error::get_domain().code_text(out, -1);
    EXPECT_EQ(str(out.view()), "!!!");
}

} // namespace
} // namespace Sip

namespace Sip {
namespace {

using namespace Sip::test;

TEST(SipTrace, CallTrafficOnly) {
    auto parsed = parse_datagram("INVITE sip:b@h SIP/2.0\r\nCall-ID: c9\r\nCSeq: 12 invite\r\nl: 0\r\n\r\n");
    tree invite = *parsed.at(0).message;
    set_attribute(invite, "host", "192.0.2.5");
    set_attribute(invite, "port", "5060");
    set_attribute(invite, "transport", "udp");
    krel::string out;
    ASSERT_TRUE(format_trace(out, trace_direction::sent, invite));
    EXPECT_EQ(str(out.view()), "> 192.0.2.5 | 5060 | udp\nc9 | 12 invite | sip:b@h");

    auto response = parse_datagram("SIP/2.0 486 Busy Here\r\nCall-ID: c9\r\nCSeq: 12 INVITE\r\nl: 0\r\n\r\n");
    krel::string back;
    ASSERT_TRUE(format_trace(back, trace_direction::received, *response.at(0).message));
    EXPECT_EQ(str(back.view()), "<  |  | \nc9 | 12 INVITE | 486 Busy Here");

    for (const char* method : {"REGISTER", "OPTIONS", "ACK", "INVITES"}) {
        SCOPED_TRACE(method);
        auto other = parse_datagram(std::string("SIP/2.0 200 OK\r\nCSeq: 1 ") + method + "\r\nl: 0\r\n\r\n");
        krel::string none;
        EXPECT_FALSE(format_trace(none, trace_direction::received, *other.at(0).message));
        EXPECT_TRUE(none.empty());
    }
}

} // namespace
} // namespace Sip
