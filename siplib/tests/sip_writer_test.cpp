// The message writer, the builders of responses, 100 Trying and ACK, and the error domain.

#include <gtest/gtest.h>

#include <string>

#include "sip/sip_address.h"
#include "sip/sip_builders.h"
#include "sip/sip_error.h"
#include "sip/sip_feature_tags.h"
#include "sip_round_trip_cases.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

// Hands back the new child rather than the parent, so calls nest from the outside in: add(add(h,
// "Reason-List"), "Reason") returns the inner Reason node. Each call adds another node even when
// one of that name exists, which is how two Via nodes come to stand in one list. To go back to an
// existing child, the tests call child_add instead.
tree& add(tree& parent, const char* name) {
    return parent.add_node(krel::stable_array<char>(name));
}

TEST(SipWriter, StartLinesBodyAndContentLength) {
    tree response{krel::stable_array<char>("Response")};
    set_attribute(response, "code", "180");
    set_attribute(response, "phrase", "Ringing");
    EXPECT_EQ(write(response), "SIP/2.0 180 Ringing\r\nContent-Length: 0\r\n\r\n");
    // The status line needs the blank after the code even when no phrase follows, so the expected
    // text is "180 " and then the line break. An empty Body node gives the same Content-Length of
    // 0 as having no Body at all.
    set_attribute(response, "phrase", "");
    response.add_node(krel::stable_array<char>("Body"));
    EXPECT_EQ(write(response), "SIP/2.0 180 \r\nContent-Length: 0\r\n\r\n") << "empty phrase, empty body";

    tree request{krel::stable_array<char>("Request")};
    set_attribute(request, "method", "MESSAGE");
    set_attribute(request, "uri", "sip:a@b");
    // The version attribute has no effect on the output: the expected start line still ends in
    // SIP/2.0.
    set_attribute(request, "version", "SIP/3.0");
    tree& headers = add(request, "Headers");
    // A stored Content-Length never becomes a second line beside the computed one.
    headers.add_node(krel::stable_array<char>("Content-Length"), krel::stable_array<char>("999"));
    headers.add_node(krel::stable_array<char>("X-Extra"), krel::stable_array<char>("v"));
    // 129 bytes make the computed length differ from the stored 999, so the expected text shows
    // which of the two was written.
    request.add_node(krel::stable_array<char>("Body"), krel::stable_array<char>(std::string(129, 'b')));
    EXPECT_EQ(write(request), "MESSAGE sip:a@b SIP/2.0\r\nX-Extra: v\r\nContent-Length: 129\r\n\r\n" + std::string(129, 'b'));
}

// One tree covers the layouts that differ between headers: lists written as a line per entry,
// lists joined by commas, empty lists, and the quoting rules of parameters. Because the whole text
// is compared at once, the order of the lines is checked too, and it follows the order in which
// the nodes are added here.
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
    // child_add finds the Params node made just above, so branch and rport share one parameter
    // list. A Via parameter with an empty value is written as the bare name, ";rport" without an
    // equals sign. Content-Type below differs: its empty parameter keeps the sign, as ";empty=".
    set_attribute(child_add(via, "Params"), "rport", "");
    tree& via2 = add(vias, "Via");
    set_attribute(via2, "protocol", "SIP");
    set_attribute(via2, "version", "2.0");
    set_attribute(via2, "transport", "TCP");
    set_attribute(via2, "host", "h");
    // An empty port leaves out the colon as well, so the second line ends in plain "h".
    set_attribute(via2, "port", "");
    tree& allow = add(h, "Allow-List");
    add(allow, "INVITE");
    add(allow, "ACK");
    // The two empty lists behave differently: Supported still gets a line with nothing after the
    // colon, while the empty Route-List after it leaves no line at all.
    add(h, "Supported-List");
    add(h, "Route-List");
    tree& eps = add(h, "EndPoint-List");
    for (const char* u : {"sip:a@h", "sip:b@h"}) {
        tree& e = add(eps, "EndPoint");
        ASSERT_TRUE(parse_uri(child_add(e, "Uri"), u));
    }
    tree& warnings = add(h, "Warning-List");
    tree& w = add(warnings, "Warning");
    // No agent is set for the warning, and the writer fills that position with the fixed word
    // "oops".
    set_attribute(w, "code", "399");
    set_attribute(w, "phrase", "say \"hi\"");
    tree& auth = add(add(h, "Authorization-List"), "Authorization");
    set_attribute(auth, "method", "Digest");
    // This value already carries its quotes and must not receive a second pair. The other two
    // parameters have none: realm goes out bare, while uri gets quotes from the writer.
    set_attribute(add(auth, "Params"), "username", "\"alice\"");
    set_attribute(child_add(auth, "Params"), "realm", "example.com");
    set_attribute(child_add(auth, "Params"), "uri", "sip:b@h");
    tree& ct = add(h, "Content-Type");
    set_attribute(ct, "type", "multipart/mixed");
    // The blank in the value forces quotes around it on the wire; a plain value such as utf-8 in
    // the rewriting test goes out without them.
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
    // Any name without a writer of its own yields this same value, so comparing against it tells
    // whether a name is known.
    const header_writer generic = header_writer_for("X-Unknown");
    for (const char* name : {"CSeq", "From", "Via-List", "Contact-List", "Allow-List", "Content-Type", "To"})
        EXPECT_NE(header_writer_for(name), generic) << name;
    // "Fro", "Froms" and "T" would expose a lookup that matches by prefix or length. "Via" counts
    // as unknown because the tree keeps these headers under "Via-List".
    for (const char* name : {"cseq", "CSEQ", "Fro", "Froms", "via-list", "Via", "", "T"})
        EXPECT_EQ(header_writer_for(name), generic) << name;
}

// Shows what is normalized on the way through: compact names become full ones, the two separate
// Via lines gather at the place of the first, %61 in the user part becomes "a", the display name
// gains quotes, the bare To address gains angle brackets, and quotes around utf-8 go because the
// value does not need them.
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

// A received message written out reads back as the same message, and the text written from that is the
// text written first: nothing doubles, vanishes or is added on a pass. No header line carries a CR or LF
// of its own, however the value came in.
TEST(SipWriter, ParseWriteParseWriteIsStable) {
    for (const auto& c : round_trip_cases::messages()) {
        SCOPED_TRACE(c.label);
        bool ok = false;
        auto first = parse_datagram(c.text, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_TRUE(first[0].message);
        const std::string text = write(*first[0].message);
        auto second = parse_datagram(text, &ok);
        ASSERT_TRUE(ok) << text;
        ASSERT_EQ(second.size(), 1u) << text;
        ASSERT_TRUE(second[0].message) << text;
        EXPECT_TRUE(*first[0].message == *second[0].message) << text;
        EXPECT_EQ(write(*second[0].message), text);

        // Keeps the line break that ends the last header line but not the blank line, so every
        // line in head is terminated and the body stays out of the scan.
        const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
        for (std::size_t i = 0; i < head.size(); ++i)
            if (head[i] == '\r' || head[i] == '\n') {
                // A CR must start a pair and an LF must end one. The extra step after a good pair
                // skips its LF, so an LF that reaches this check has no CR before it and fails.
                const bool pair = head.compare(head[i] == '\r' ? i : i - 1, 2, "\r\n") == 0;
                EXPECT_TRUE(pair) << "a lone line break at " << i;
                if (!pair)
                    break;
                ++i;
            }
        std::size_t from = 0;
        for (const std::string& line : c.written) {
            // The break put in front of head lets the start line match like any other line, and
            // the breaks on both sides force whole-line matches. Searching next from at + 1 makes
            // the expected lines appear in order and needs a second occurrence for a repeated one,
            // while the closing break of one line can still open the next.
            const std::size_t at = ("\r\n" + head).find("\r\n" + line + "\r\n", from);
            EXPECT_NE(at, std::string::npos) << line << "\n" << text;
            if (at != std::string::npos)
                from = at + 1;
        }
        // An empty string is found at position 0 of any text, so without this guard each case that
        // forbids nothing would fail.
        if (!c.absent.empty()) {
            EXPECT_EQ(head.find(c.absent), std::string::npos) << text;
        }
    }
}

// What each case's tree holds, beyond the text: the values the parsers store and the callers read.
TEST(SipWriter, RoundTripValuesAsStored) {
    // Returns a copy of the Headers node, since the parsed message dies with the lambda. If
    // nothing was parsed, the result is an empty tree, so the checks that follow fail with a
    // report instead of dereferencing a null message.
    const auto headers = [](const std::string& text) {
        auto parsed = parse_datagram(text);
        EXPECT_EQ(parsed.size(), 1u);
        return parsed.empty() || !parsed[0].message ? tree() : tree(child(*parsed[0].message, "Headers"));
    };
    const tree replaces = headers(round_trip_cases::request_with("Replaces: 98asjd8@h;to-tag=abc;from-tag=def;early-only\r\n"));
    EXPECT_EQ(str(attribute(child(replaces, "Replaces"), "call-id")), "98asjd8@h");
    EXPECT_EQ(str(attribute(child(child(replaces, "Replaces"), "Params"), "from-tag")), "def");

    const tree reason = headers(round_trip_cases::request_with("Reason: SIP;text=\"a \\\"b\\\" c\"\r\n"));
    EXPECT_EQ(str(attribute(child(child(child(reason, "Reason-List"), "Reason"), "Params"), "text")), "a \\\"b\\\" c")
        << "the inside of the quotes, pairs as received";

    const tree tel = headers(round_trip_cases::request_with("Refer-To: <tel:*21#>\r\n"));
    EXPECT_EQ(str(attribute(child(child(tel, "Refer-To"), "Uri"), "user")), "*21#");

    const tree diversion = headers(round_trip_cases::request_with("Diversion: <sip:c@h>;reason=busy\r\n"));
    EXPECT_EQ(child(diversion, "Diversion-List").nodes.size(), 1);
    // A lookup that finds nothing returns the shared null node, so comparing addresses
    // distinguishes a missing header from one that is present but empty.
    EXPECT_EQ(&child(diversion, "Diversion"), &tree::null_tree()) << "a list it could read is not kept as text too";
    const tree partial = headers(round_trip_cases::request_with("Diversion: <sip:c@h>, <mailto:x@h>\r\n"));
    EXPECT_EQ(&child(partial, "Diversion-List"), &tree::null_tree()) << "a line it could not read whole keeps no address";
    EXPECT_EQ(str(child(partial, "Diversion").data), "<sip:c@h>, <mailto:x@h>");

    // A lone LF inside a header line costs the whole line: neither the part before it nor the part
    // after it becomes a header.
    const tree injected = headers(round_trip_cases::request_with("Subject: hi\nX-Injected: 1\r\n"));
    EXPECT_EQ(&child(injected, "Subject"), &tree::null_tree());
    EXPECT_EQ(&child(injected, "X-Injected"), &tree::null_tree());

    // A start line with a lone LF is no message at all.
    bool ok = true;
    // ok starts out true, so the false seen afterwards must come from the parser. The failed
    // datagram still yields one entry, with a null message, and callers have to test for that.
    auto bad_start = parse_datagram("OPTIONS sip:b@h\nX: y SIP/2.0\r\nCall-ID: c\r\nContent-Length: 0\r\n\r\n", &ok);
    EXPECT_FALSE(ok);
    ASSERT_EQ(bad_start.size(), 1u);
    EXPECT_FALSE(bad_start[0].message);

    // The phrase decoded from %0D%0A holds the bytes, and goes out escaped again.
    auto busy = parse_datagram(round_trip_cases::response_with("486 Busy%0D%0AX: 1", ""));
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(str(attribute(*busy[0].message, "phrase")), "Busy\r\nX: 1");
}

// Values the stack itself puts into a tree never break a header line either: each CR or LF becomes a
// blank, wherever the writer puts the value.
TEST(SipWriter, BuiltValuesNeverBreakTheLine) {
    tree m{krel::stable_array<char>("Request")};
    set_attribute(m, "method", "MESSAGE");
    // CR and LF are replaced one by one, so this pair turns into two blanks, whereas the lone LF
    // in Call-ID and the lone CR in the tag turn into one each.
    set_attribute(m, "uri", "sip:b@h\r\nX-A: 1");
    tree& h = add(m, "Headers");
    h.add_node(krel::stable_array<char>("Call-ID"), krel::stable_array<char>("c\nX-B: 2"));
    tree& from = add(h, "From");
    ASSERT_TRUE(parse_uri(child_add(from, "Uri"), "sip:a@h"));
    set_attribute(from, "display-name", "A\r\nX-C: 3");
    set_attribute(add(from, "Params"), "tag", "t\rX-D: 4");
    tree& ct = add(h, "Content-Type");
    set_attribute(ct, "type", "text/plain");
    // The blanks that replace the line break also bring the quoting rule into play, hence the
    // quotes around this charset in the expected text.
    set_attribute(add(ct, "Params"), "charset", "u\r\nX-E: 5");
    tree& reason = add(add(h, "Reason-List"), "Reason");
    set_attribute(reason, "protocol", "SIP\nX-F: 6");
    tree response{krel::stable_array<char>("Response")};
    set_attribute(response, "code", "200");
    set_attribute(response, "phrase", "OK\r\nX-G: 7");
    for (const tree* t : {&m, &response}) {
        const std::string text = write(*t);
        // Both messages have no body, so the last four bytes are the end of the header block and
        // can be cut by count.
        const std::string head = text.substr(0, text.size() - 4);
        SCOPED_TRACE(text);
        // Each marker "X-" sits right behind a break in the stored value. If that break survived,
        // the two bytes before the marker would be CR LF. The start line always comes first, so at
        // - 2 stays inside the text.
        for (std::size_t at = 0; (at = head.find("X-", at)) != std::string::npos; ++at)
            EXPECT_NE(head.compare(at - 2, 2, "\r\n"), 0) << "a header line of its own at " << at;
    }
    EXPECT_EQ(write(m),
              "MESSAGE sip:b@h  X-A: 1 SIP/2.0\r\n"
              "Call-ID: c X-B: 2\r\n"
              "From: \"A  X-C: 3\" <sip:a@h>;tag=t X-D: 4\r\n"
              "Content-Type: text/plain;charset=\"u  X-E: 5\"\r\n"
              "Reason: SIP X-F: 6\r\n"
              "Content-Length: 0\r\n\r\n");
    // The phrase is escaped rather than blanked, which lets a reader decode the original bytes
    // again.
    EXPECT_EQ(write(response), "SIP/2.0 200 OK%0D%0AX-G: 7\r\nContent-Length: 0\r\n\r\n");
}

// A feature value with a backslash and DEL, read from a Contact, written into our own Contact and sent,
// reads back as the same feature.
TEST(SipWriter, FeatureValuesCrossTheWire) {
    tree contact("Contact");
    ASSERT_TRUE(parse_uri(child_add(contact, "Uri"), "sip:a@192.0.2.1"));
    feature_set set;
    // The nine bytes are the value in its wire form: angle brackets around a, an escaped
    // backslash, an escaped DEL and an escaped quote. Removing the brackets and the three escaping
    // backslashes leaves the four bytes checked below. The explicit length fixes the count.
    add_feature(set, "u.note", std::string_view("<a\\\\\\\x7f\\\">", 9));
    ASSERT_NE(find_feature(set, "u.note"), nullptr);
    EXPECT_EQ(str((*find_feature(set, "u.note"))[0].text.view()), std::string("a\\\x7f\"", 4));
    write_contact_features(set, contact);
    tree m{krel::stable_array<char>("Request")};
    set_attribute(m, "method", "REGISTER");
    set_attribute(m, "uri", "sip:h");
    // contact is moved into the message here and must not be used afterwards; the comparison at
    // the end relies on set, which stays intact.
    add(add(m, "Headers"), "Contact-List").add_node(std::move(contact));
    const std::string text = write(m);
    auto parsed = parse_datagram(text);
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_TRUE(parsed[0].message);
    const tree& back = child(child(child(*parsed[0].message, "Headers"), "Contact-List"), "Contact");
    ASSERT_NE(&back, &tree::null_tree()) << text;
    feature_set again;
    read_contact_features(again, back);
    EXPECT_TRUE(again == set) << text;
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

// For "udp" the destination comes from the top Via: maddr wins over received, received over the
// Via host, rport over the Via port, and 5060 applies when no port is given. For other transports
// the response goes back to the request's source. The match on "udp" is exact, so "UDP" in
// capitals takes the second path.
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
        // host-name describes the request's source, so it is kept only where the response goes
        // back to that source.
        EXPECT_EQ(has_attribute(*response, "host-name"), std::string(c.transport) != "udp");
        const tree& h = child(*response, "Headers");
        std::string names;
        for (const tree& n : h.nodes)
            names += str(n.name.view()) + ",";
        // Fixes both the selection and the order: Timestamp and Route are not copied into an
        // ordinary response.
        EXPECT_EQ(names, "From,Call-ID,CSeq,Via-List,To,");
        EXPECT_EQ(child(h, "Via-List").nodes.size(), 2);
    }
}

TEST(SipBuilders, TryingAndAck) {
    const tree invite = received_request("udp", "SIP/2.0/UDP a;branch=z9hG4bKtop");
    krel::auto_ptr<tree> trying;
    make_trying(trying, invite);
    // Unlike make_response, make_trying carries the Timestamp over.
    EXPECT_EQ(str(child(child(*trying, "Headers"), "Timestamp").data.view()), "54");
    EXPECT_EQ(str(attribute(*trying, "code")), "100");

    tree sent = invite;
    // With the transport blanked in the request and set to udp in the response, the udp found on
    // the ACK at the end can only have come from the response.
    set_attribute(sent, "transport", "");
    krel::auto_ptr<tree> busy;
    make_response(busy, "486", "Busy Here", invite);
    // The request's To has no tag, so "far" in the ACK proves that To is taken from the response.
    set_attribute(child_add(child_add(child_add(*busy, "Headers"), "To"), "Params"), "tag", "far");
    set_attribute(*busy, "transport", "udp");
    krel::auto_ptr<tree> ack;
    make_ack(ack, sent, *busy);
    // An ACK for a failure response belongs to the INVITE's transaction: it repeats only the top
    // Via with the same branch, keeps the number 7 while the CSeq method becomes ACK, and follows
    // the same Route. Max-Forwards starts afresh at 70.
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
    // The position in the array is the code. Codes 0 to 6 have texts; the eighth entry is what
    // code 7, just past the end, yields, the same as -1 below. A new code needs an entry here and
    // a higher loop bound.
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
    // The lower-case method in CSeq neither keeps the message out of the trace nor is changed: it
    // is printed as received.
    auto parsed = parse_datagram("INVITE sip:b@h SIP/2.0\r\nCall-ID: c9\r\nCSeq: 12 invite\r\nl: 0\r\n\r\n");
    tree invite = *parsed.at(0).message;
    set_attribute(invite, "host", "192.0.2.5");
    set_attribute(invite, "port", "5060");
    set_attribute(invite, "transport", "udp");
    krel::string out;
    ASSERT_TRUE(format_trace(out, trace_direction::sent, invite));
    EXPECT_EQ(str(out.view()), "> 192.0.2.5 | 5060 | udp\nc9 | 12 invite | sip:b@h");

    // This message has no host, port or transport set, so those fields stay empty between their
    // separators. The last field of a response is its code and phrase, where a request shows its
    // URI.
    auto response = parse_datagram("SIP/2.0 486 Busy Here\r\nCall-ID: c9\r\nCSeq: 12 INVITE\r\nl: 0\r\n\r\n");
    krel::string back;
    ASSERT_TRUE(format_trace(back, trace_direction::received, *response.at(0).message));
    EXPECT_EQ(str(back.view()), "<  |  | \nc9 | 12 INVITE | 486 Busy Here");

    // These are responses, so the method can be read only from CSeq. "INVITES" guards against a
    // prefix match, and ACK is left out of the trace even though it belongs to a call. On refusal
    // the output string stays empty.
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
