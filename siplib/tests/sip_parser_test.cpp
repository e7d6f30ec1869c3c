// The message parser: line assembly and folding, framing by Content-Length on datagrams and streams,
// the limits that keep a peer from making it buffer without bound, failure until reset, and the start
// lines.

#include <gtest/gtest.h>

#include <string>

#include "sip/sip_error.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

const std::string options_head =
    "OPTIONS sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
    "To: <sip:bob@example.com>\r\n"
    "From: <sip:alice@example.com>;tag=1\r\n"
    "Call-ID: c1\r\n"
    "CSeq: 1 OPTIONS\r\n";

std::string with_length(const std::string& body) {
    return options_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const tree& headers_of(const parsed_message& m) {
    return child(*m.message, "Headers");
}

TEST(SipParser, LinesFoldingAndLeadingBlankLines) {
    auto parsed = parse_datagram("\r\n\r\n" + options_head + "Subject: a\r\n\tb\r\nNo colon here\r\nl: 0\r\n\r\n");
    ASSERT_EQ(parsed.size(), 1u);
    const parsed_message& m = parsed[0];
    ASSERT_TRUE(m.message);
    EXPECT_EQ(str(attribute(*m.message, "method")), "OPTIONS");
    EXPECT_EQ(str(child(headers_of(m), "Subject").data.view()), "a\tb");
    EXPECT_EQ(str(m.lines[0].view()), "OPTIONS sip:bob@example.com SIP/2.0");
    EXPECT_TRUE(m.lines[m.lines.size() - 1].empty());
    EXPECT_EQ(str(m.lines[m.lines.size() - 2].view()), "l: 0");
    // Every received message has a Body, empty here.
    EXPECT_NE(&child(*m.message, "Body"), &tree::null_tree());
}

TEST(SipParser, BareLineFeedsNeverEndTheHeaderBlock) {
    std::string lf = options_head;
    for (std::size_t i = 0; (i = lf.find("\r\n", i)) != std::string::npos;)
        lf.erase(i, 1);
    auto parsed = parse_datagram(lf + "\n");
    EXPECT_TRUE(parsed.empty());
}

TEST(SipParser, DatagramBodyFraming) {
    // Without Content-Length the rest of the datagram is the body.
    auto a = parse_datagram(options_head + "\r\nv=0\r\n");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(str(child(*a[0].message, "Body").data.view()), "v=0\r\n");
    // Content-Length 10 with 15 bytes: the first 10 are the body, the rest never completes a message.
    auto b = parse_datagram(options_head + "Content-Length: 10\r\n\r\n0123456789abcde");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(str(child(*b[0].message, "Body").data.view()), "0123456789");
    // Leading zeros are read as the number.
    auto c = parse_datagram(options_head + "Content-Length: 0007\r\n\r\n1234567");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(str(child(*c[0].message, "Body").data.view()), "1234567");
}

TEST(SipParser, StreamFramingWithoutContentLengthHasNoBody) {
    // On a stream the next message follows at once; it is not swallowed as a body.
    parser p(framing::stream);
    parsed_message_queue q;
    const std::string two = options_head + "\r\n" + with_length("xy");
    ASSERT_TRUE(p.consume(q, bytes_of(two)));
    ASSERT_EQ(q.size(), 2);
    parsed_message first = q.pop();
    EXPECT_TRUE(child(*first.message, "Body").data.empty());
    parsed_message second = q.pop();
    EXPECT_EQ(str(child(*second.message, "Body").data.view()), "xy");
}

TEST(SipParser, StreamSplitsAndJoins) {
    const std::string one = with_length("hello body");
    const std::string stream = one + one + one;
    // Every split point, byte by byte and in two chunks, gives the same three messages.
    for (std::size_t cut = 1; cut < stream.size(); cut += 7) {
        SCOPED_TRACE(cut);
        parser p(framing::stream);
        parsed_message_queue q;
        ASSERT_TRUE(p.consume(q, bytes_of(stream.substr(0, cut))));
        ASSERT_TRUE(p.consume(q, bytes_of(stream.substr(cut))));
        ASSERT_EQ(q.size(), 3);
        while (!q.empty())
            EXPECT_EQ(str(child(*q.pop().message, "Body").data.view()), "hello body");
    }
    parser p(framing::stream);
    parsed_message_queue q;
    for (char c : one)
        ASSERT_TRUE(p.consume(q, krel::array_const_ref<char>(&c, 1)));
    EXPECT_EQ(q.size(), 1);
}

TEST(SipParser, QueueKeepsOrderWhileGrowing) {
    parser p(framing::stream);
    parsed_message_queue q;
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += with_length(std::to_string(i));
    ASSERT_TRUE(p.consume(q, bytes_of(many.substr(0, many.size() / 2))));
    const std::int32_t first_half = q.size();
    for (int i = 0; i < first_half / 2; ++i)
        EXPECT_EQ(str(child(*q.pop().message, "Body").data.view()), std::to_string(i));
    ASSERT_TRUE(p.consume(q, bytes_of(many.substr(many.size() / 2))));
    for (int i = first_half / 2; i < 20; ++i)
        EXPECT_EQ(str(child(*q.pop().message, "Body").data.view()), std::to_string(i));
    EXPECT_TRUE(q.empty());
}

TEST(SipParser, IllFormedMessagesFailUntilReset) {
    struct {
        std::string text;
        const char* why;
    } cases[] = {
        {options_head + "Content-Length: 5x\r\n\r\nabcde", "trailing letter"},
        {options_head + "Content-Length: -1\r\n\r\n", "negative"},
        {options_head + "Content-Length: 2147483648\r\n\r\n", "too large"},
        {"SIP/2.0 2000 OK\r\nl: 0\r\n\r\n", "four-digit code"},
        {"SIP/2.0 20x OK\r\nl: 0\r\n\r\n", "letter in the code"},
        {"SIP/2.0 200\r\nl: 0\r\n\r\n", "no space after the code"},
        {"OPTIONS sip:x\r\nl: 0\r\n\r\n", "one space"},
        // A proxy that frames by the other length would see a different next message than we do.
        {options_head + "Content-Length: 13\r\nContent-Length: 5\r\n\r\nabcde", "two lengths"},
        {options_head + "Content-Length: 0\r\nl: 0\r\n\r\n", "equal lengths, long and compact"},
        {options_head + "content-length: 0\r\nMax-Forwards: 70\r\nCONTENT-LENGTH:0\r\n\r\n",
         "lengths apart, in other cases"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        parser p(framing::stream);
        parsed_message_queue q;
        EXPECT_FALSE(p.consume(q, bytes_of(c.text + "trailing")));
        ASSERT_EQ(q.size(), 1);
        parsed_message m = q.pop();
        EXPECT_FALSE(m.message);
        EXPECT_EQ(str(m.body.view()).substr(str(m.body.view()).size() - 8), "trailing");
        ASSERT_EQ(p.errors().size(), 1);
        EXPECT_TRUE(p.errors().contains(sip_error::make(sip_error::protocol_violation)));
        EXPECT_FALSE(p.consume(q, bytes_of(with_length(""))));
        EXPECT_TRUE(q.empty());
        p.reset();
        EXPECT_TRUE(p.errors().empty());
        EXPECT_TRUE(p.consume(q, bytes_of(with_length(""))));
        EXPECT_EQ(q.size(), 1);
    }
}

TEST(SipParser, TwoContentLengthsInADatagramLeaveTheVerdictToTheMessageCheck) {
    // The datagram's end frames the message; the parser keeps it so that it can be answered 400.
    parser p(framing::datagram);
    parsed_message_queue q;
    EXPECT_TRUE(p.consume(q, bytes_of(options_head + "Content-Length: 13\r\nl: 5\r\n\r\nabcde")));
    ASSERT_EQ(q.size(), 1);
    EXPECT_TRUE(q.front().message);
}

TEST(SipParser, LimitsStopUnboundedBuffering) {
    parser_limits limits;
    limits.line = 256;
    limits.header_block = 1024;
    limits.body = 100;
    struct {
        std::string text;
        const char* why;
    } cases[] = {
        {options_head + "X-Long: " + std::string(300, 'a'), "one endless line without CR LF"},
        {options_head + "X-Folded: a\r\n" + [] {
             std::string s;
             for (int i = 0; i < 30; ++i)
                 s += " bbbbbbbbbb\r\n";
             return s;
         }(),
         "a line folded beyond the limit"},
        {options_head + [] {
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += "X-H: v\r\n";
             return s;
         }(),
         "too many lines"},
        {options_head + "Content-Length: 101\r\n\r\n", "a body beyond the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        parser p(framing::stream, limits);
        parsed_message_queue q;
        bool ok = true;
        // Fed in small pieces, as a slow peer would send it.
        for (std::size_t i = 0; i < c.text.size() && ok; i += 10)
            ok = p.consume(q, bytes_of(c.text.substr(i, 10)));
        EXPECT_FALSE(ok);
        ASSERT_EQ(q.size(), 1);
        EXPECT_FALSE(q.pop().message);
        EXPECT_TRUE(p.failed());
    }
    // CR LF keep-alives between messages never add up to an oversized header block.
    {
        parser p(framing::stream, limits);
        parsed_message_queue q;
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(p.consume(q, bytes_of("\r\n\r\n")));
        EXPECT_TRUE(p.consume(q, bytes_of(with_length("x"))));
        EXPECT_EQ(q.size(), 1);
    }
    // Within the limits nothing changes.
    parser p(framing::stream, limits);
    parsed_message_queue q;
    EXPECT_TRUE(p.consume(q, bytes_of(with_length(std::string(100, 'z')))));
    EXPECT_EQ(q.size(), 1);
}

TEST(SipParser, StartLines) {
    tree root;
    EXPECT_TRUE(parser::parse_status_line(root, "SIP/2.0 404 Not%20Found%2"));
    EXPECT_EQ(str(attribute(root, "code")), "404");
    EXPECT_EQ(str(attribute(root, "phrase")), "Not Found%2");
    EXPECT_EQ(str(attribute(root, "version")), "SIP/2.0");
    tree empty_phrase;
    EXPECT_TRUE(parser::parse_status_line(empty_phrase, "SIP/2.0 100 "));
    EXPECT_EQ(str(attribute(empty_phrase, "phrase")), "");
    EXPECT_FALSE(parser::parse_status_line(empty_phrase, "sip/2.0 100 x"));
    tree request;
    EXPECT_TRUE(parser::parse_request_line(request, "INVITE sip:a@b SIP/2.0 extra"));
    EXPECT_EQ(str(attribute(request, "uri")), "sip:a@b");
    EXPECT_EQ(str(attribute(request, "version")), "SIP/2.0 extra");
}

TEST(SipParser, TopViaReceivedLosesItsBrackets) {
    auto parsed = parse_datagram(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP [2001:db8::9];received=[2001:db8::1]\r\n"
        "Via: SIP/2.0/UDP h;received=[2001:db8::2]\r\nl: 0\r\n\r\n");
    ASSERT_EQ(parsed.size(), 1u);
    const tree& list = child(headers_of(parsed[0]), "Via-List");
    EXPECT_EQ(str(attribute(child(list.nodes[0], "Params"), "received")), "2001:db8::1");
    EXPECT_EQ(str(attribute(child(list.nodes[1], "Params"), "received")), "[2001:db8::2]");
}

TEST(SipParser, BadHeaderLineKeepsTheMessage) {
    auto parsed = parse_datagram(options_head + "Via: SIP/2.0/UDPhost\r\nl: 0\r\n\r\n");
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_TRUE(parsed[0].message);
    EXPECT_EQ(child(headers_of(parsed[0]), "Via-List").nodes.size(), 1);
}

TEST(SipParser, LogsMaskCredentials) {
    krel::string out;
    mask_credentials(out, "INVITE sip:a SIP/2.0\r\nAuthorization: Digest username=\"a\", response=\"secret\"\r\n"
                          "proxy-authorization :Basic c2VjcmV0\r\nFrom: <sip:a>\r\n");
    const std::string masked = str(out.view());
    EXPECT_EQ(masked.find("secret"), std::string::npos);
    EXPECT_EQ(masked.find("c2VjcmV0"), std::string::npos);
    EXPECT_NE(masked.find("Authorization: Digest ***\r\n"), std::string::npos);
    EXPECT_NE(masked.find("proxy-authorization :Basic ***\r\n"), std::string::npos);
    EXPECT_NE(masked.find("From: <sip:a>\r\n"), std::string::npos);
}

} // namespace
} // namespace Sip
