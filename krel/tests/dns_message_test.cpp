// DNS wire format, record decoding, SRV order, NAPTR services, lifetimes and log dumps.
#include "dns_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_net_dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace dns = krel::network::dns;
using dns_test::packet_writer;

// Hands over the vector's own pointer and a signed 32-bit length; nothing is copied here, so the
// vector has to stay alive and unresized while the view is read.
krel::array_const_ref<std::uint8_t> view(const std::vector<std::uint8_t>& v) {
    return {v.data(), static_cast<std::int32_t>(v.size())};
}
// The length is passed explicitly, so the result needs no terminating zero and a zero byte inside
// a decoded name would show up in a comparison.
std::string text(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Returns null when the bytes are refused. Each call also stores the packet as a seed twice, bare
// for the parser and with a selector byte in front for the answer handling; min_ttl reaches only
// parse_response and is not part of either seed.
krel::auto_ptr<dns::message> parse(const std::vector<std::uint8_t>& bytes, std::uint32_t min_ttl = 0) {
    record_fuzz_seed("dns_fuzz", bytes);
    // The client's answer handling gets each case too, asked for the type of its question (and for A
    // when the type is none the client asks for).
    auto m = dns::parse_response(view(bytes), min_ttl);
    // A refused packet gives a null message, so it is tested before the questions are read. Type 0
    // matches none of the selectors below, which sends refused packets and those without a
    // question to the A selector.
    const std::int32_t asked = m && !m->questions.empty() ? m->questions[0].type : 0;
    const unsigned char selector = asked == dns::type::aaaa    ? fuzz_seed::dns_answer_aaaa
                                   : asked == dns::type::srv   ? fuzz_seed::dns_answer_srv
                                   : asked == dns::type::naptr ? fuzz_seed::dns_answer_naptr
                                                               : fuzz_seed::dns_answer_a;
    // Recorded whether or not the packet parsed, so the malformed cases become seeds too.
    record_fuzz_seed("dns_answer_fuzz", fuzz_prefix(selector), bytes);
    return m;
}

TEST(dns_names, type_and_result_texts) {
    const std::pair<int, const char*> types[] = {{1, "A"},      {2, "NS"},     {5, "CNAME"}, {6, "SOA"},
                                                 {15, "MX"},    {16, "TXT"},   {28, "AAAA"}, {33, "SRV"},
                                                 {35, "NAPTR"}, {41, "OPT"},   {46, "RRSIG"}, {255, "ALL"},
                                                 {99, "!!!"},   {0, "!!!"},    {-1, "!!!"}};
    for (const auto& [code, name] : types) {
        EXPECT_EQ(std::string_view(dns::type_name(code)), name) << code;
    }
    const std::pair<int, const char*> results[] = {{0, "Success"},        {1, "Invalid Name"}, {2, "Logic Error"},
                                                   {3, "Invalid Answer"}, {4, "Timeout"},      {7, "!!!"}};
    for (const auto& [code, name] : results) {
        EXPECT_EQ(std::string_view(dns::result_name(code)), name) << code;
    }
}

TEST(dns_query_packet, layout_and_do_bit) {
    dns::bytes out;
    ASSERT_EQ(dns::build_query_packet(out, "sip.Example.com", dns::type::srv, false), dns::result::success);
    packet_writer expected;
    // Identifier 0, RD as the only flag, one question, and one additional record for the OPT that
    // follows. The capital E has to come out as it was given.
    expected.header(0, 0x01, 0x00, 1, 0, 0, 1).question("sip.Example.com", 33);
    expected.raw({0, 0, 41, 0x05, 0x82, 0, 0, 0, 0, 0, 0}); // root, OPT, 1410, TTL 0, RDLENGTH 0
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), expected.bytes);

    ASSERT_EQ(dns::build_query_packet(out, "example.com", dns::type::a, true), dns::result::success);
    // The OPT record closes the packet with four TTL bytes and two RDLENGTH bytes, so the slice
    // from end - 6 to end - 2 is the TTL. The DO bit is the top bit of its lower half, 0x8000.
    const std::vector<std::uint8_t> ttl(out.end() - 6, out.end() - 2);
    EXPECT_EQ(ttl, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x00}));
}

TEST(dns_query_packet, label_limits_and_empty_labels) {
    // 63 is the longest label because the top two bits of a length byte tell labels from pointers;
    // 64 is 0x40 and would already set one of them.
    const std::string l63(63, 'x'), l64(64, 'x');
    // One final dot is accepted as the mark of an absolute name, but no label may be empty:
    // "a.b.." still has an empty one in front of its last dot, and "." has no label at all.
    const std::pair<std::string, int> cases[] = {
        {l63 + ".com", dns::result::success}, {l64 + ".com", dns::result::invalid_name},
        {"com." + l64, dns::result::invalid_name}, {"example.com.", dns::result::success},
        {"", dns::result::invalid_name},         {".", dns::result::invalid_name},
        {"a..b", dns::result::invalid_name},     {".a", dns::result::invalid_name},
        {"a.b..", dns::result::invalid_name}};
    for (const auto& [name, expected] : cases) {
        dns::bytes out;
        EXPECT_EQ(dns::build_query_packet(out, krel::array_const_ref<char>(name), 1, false), expected) << name;
    }
    // The absolute name is the same question as the relative one.
    dns::bytes absolute, relative;
    ASSERT_EQ(dns::build_query_packet(absolute, "example.com.", 1, false), 0);
    ASSERT_EQ(dns::build_query_packet(relative, "example.com", 1, false), 0);
    EXPECT_EQ(absolute, relative);
}

TEST(dns_parse, header_fields_and_sections) {
    {
        packet_writer w;
        // 0x85 is QR (0x80), opcode 0, AA (0x04) and RD (0x01), with TC (0x02) clear; 0x83 is RA
        // (0x80) with response code 3. With all counts zero the header alone is a complete
        // message.
        w.header(0x1234, 0x85, 0x83, 0, 0, 0, 0);
        auto m = parse(w.bytes);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->id, 0x1234);
        EXPECT_FALSE(m->is_query);
        EXPECT_EQ(m->opcode, 0);
        EXPECT_TRUE(m->authoritative);
        EXPECT_FALSE(m->truncated);
        EXPECT_TRUE(m->recursion_desired);
        EXPECT_TRUE(m->recursion_available);
        EXPECT_EQ(m->response_code, 3);
        EXPECT_TRUE(m->questions.empty() && m->answers.empty() && m->authorities.empty() && m->additionals.empty());
    }
    packet_writer w;
    // The first flag byte is 0x92: QR, then opcode 2 in the four bits below it (0x10), AA clear,
    // TC set, RD clear. One entry in each section shows that the counts are applied in order.
    w.header(7, 0x82 | 0x10, 0x00, 1, 1, 1, 1).question("a.example", 1);
    w.record("a.example", 1, 30, dns_test::ipv4(192, 0, 2, 1));
    w.record("example", 2, 40, dns_test::encoded_name("ns.example"));
    w.record("ns.example", 1, 50, dns_test::ipv4(192, 0, 2, 53));
    w.raw({0xde, 0xad}); // trailing bytes are ignored
    auto m = parse(w.bytes);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->truncated);
    EXPECT_EQ(m->opcode, 2);
    ASSERT_EQ(m->questions.size(), 1);
    EXPECT_EQ(text(m->questions[0].name), "a.example");
    EXPECT_EQ(m->questions[0].type, 1);
    ASSERT_EQ(m->answers.size(), 1);
    EXPECT_EQ(m->answers[0].ttl, 30);
    EXPECT_EQ(m->answers[0].data.size(), 4);
    // Counted from the start of the message: 12 for the header, 15 for the question (11 for the
    // name, 4 for type and class), 11 for the owner name spelled out again, and 10 for type,
    // class, TTL and RDLENGTH, which makes 48.
    EXPECT_EQ(m->answers[0].data_offset, 12 + 15 + 11 + 10);
    ASSERT_EQ(m->authorities.size(), 1);
    ASSERT_EQ(m->additionals.size(), 1);
    EXPECT_EQ(text(m->additionals[0].name), "ns.example");
}

// One defect refuses the whole message: the result is null, not a message holding the part that
// could be read.
TEST(dns_parse, malformed_answers_give_no_message) {
    struct test_case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<test_case> cases;
    // One byte short of the fixed 12-byte header.
    cases.push_back({"11 bytes", std::vector<std::uint8_t>(11, 0)});
    {
        packet_writer w;
        // The one record present is well formed; it is the count in the header that the packet
        // fails to honour.
        w.header(1, 0x81, 0x80, 1, 2, 0, 0).question("x", 1).record("x", 1, 1, dns_test::ipv4(1, 2, 3, 4));
        cases.push_back({"ANCOUNT 2 with one record", w.bytes});
    }
    {
        packet_writer w;
        // The first question's name starts right behind the header, at offset 12, so this pointer
        // leads to itself and following it blindly would never end.
        w.header(1, 0x81, 0x80, 1, 0, 0, 0).pointer(12).u16(1).u16(1);
        cases.push_back({"pointer at itself", w.bytes});
    }
    {
        packet_writer w;
        // A question made of a pointer takes 2 + 2 + 2 = 6 bytes, so the second one starts at 18.
        // The first points forward to it and it points back to 12, a loop that no check for a
        // pointer to itself would notice.
        w.header(1, 0x81, 0x80, 2, 0, 0, 0).pointer(18).u16(1).u16(1).pointer(12).u16(1).u16(1);
        cases.push_back({"two pointers at each other", w.bytes});
    }
    {
        packet_writer w;
        // The label takes offsets 12 and 13 and the pointer at 14 goes back to 12. Every turn
        // passes a real label, so the name would grow as a.a.a without end.
        w.header(1, 0x81, 0x80, 1, 0, 0, 0).u8(1).u8('a').pointer(12).u16(1).u16(1);
        cases.push_back({"label then pointer back to it", w.bytes});
    }
    // The top two bits of a length byte are 00 for a label and 11 for a pointer; these two values
    // are the remaining patterns, 01 and 10.
    for (std::uint8_t bad : {std::uint8_t{0x40}, std::uint8_t{0x80}}) {
        packet_writer w;
        w.header(1, 0x81, 0x80, 1, 0, 0, 0).u8(bad).raw({'a', 'b'}).u8(0).u16(1).u16(1);
        cases.push_back({"reserved label type", w.bytes});
    }
    {
        packet_writer w;
        // The label itself is whole, but the packet ends where the next length byte or the final
        // zero is due.
        w.header(1, 0x81, 0x80, 1, 0, 0, 0).u8(3).raw({'a', 'b', 'c'});
        cases.push_back({"labels run to the end", w.bytes});
    }
    {
        packet_writer w;
        w.header(1, 0x81, 0x80, 1, 0, 0, 0).name("x").u16(1);
        cases.push_back({"question without class", w.bytes});
    }
    {
        packet_writer w;
        // Eight bytes of data are declared and only four follow.
        w.header(1, 0x81, 0x80, 0, 1, 0, 0).name("x").u16(1).u16(1).u32(5).u16(8).raw({1, 2, 3, 4});
        cases.push_back({"RDLENGTH past the end", w.bytes});
    }
    {
        packet_writer w;
        // The packet stops after the TTL, so there is no RDLENGTH to read.
        w.header(1, 0x81, 0x80, 0, 1, 0, 0).name("x").u16(1).u16(1).u32(5);
        cases.push_back({"record header cut short", w.bytes});
    }
    {
        packet_writer w;
        w.header(1, 0x81, 0x80, 1, 0, 0, 0).u8(0xC0);
        cases.push_back({"pointer without its second byte", w.bytes});
    }
    {
        packet_writer w;
        // 0x3FFF is the largest offset that the 14 bits of a pointer can hold.
        w.header(1, 0x81, 0x80, 1, 0, 0, 0).pointer(0x3FFF).u16(1).u16(1);
        cases.push_back({"pointer past the end", w.bytes});
    }
    for (const auto& c : cases) {
        EXPECT_FALSE(parse(c.bytes)) << c.what;
    }
}

TEST(dns_parse, ttl_is_capped_then_raised_to_the_floor) {
    // The cap is 604800 seconds, one week. 0xFFFFFFFF would be -1 as a signed 32-bit number, yet
    // has to come out as the cap. With a floor of 60, a TTL of 30 becomes 60 and 90 stays as it
    // is; with a floor of 0, a TTL of 0 stays 0.
    const std::tuple<std::uint32_t, std::uint32_t, std::int32_t> cases[] = {
        {0xFFFFFFFF, 0, 604800}, {604801, 0, 604800}, {604800, 0, 604800}, {30, 60, 60},
        {0, 60, 60},             {90, 60, 90},        {0, 0, 0}};
    for (const auto& [ttl, floor, expected] : cases) {
        packet_writer w;
        w.header(1, 0x81, 0x80, 0, 1, 0, 0).record("x", 1, ttl, dns_test::ipv4(1, 2, 3, 4));
        auto m = parse(w.bytes, floor);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->answers[0].ttl, expected) << ttl << " floor " << floor;
    }
}

TEST(dns_parse, names_follow_compression_pointers) {
    packet_writer w;
    w.header(1, 0x81, 0x80, 1, 1, 0, 0).question("_sip._udp.example.com", 33);
    // Target "pbx" + pointer to "example.com" inside the question (offset 12 + 5 + 5 = 22).
    packet_writer data;
    // Built apart so that its length is known for the RDLENGTH. The pointer's offset counts from
    // the start of the message, not from the start of this data.
    data.u16(10).u16(60).u16(5060).u8(3).raw({'p', 'b', 'x'}).pointer(22);
    w.name("_sip._udp.example.com").u16(33).u16(1).u32(60).u16(static_cast<std::uint32_t>(data.size()));
    w.bytes.insert(w.bytes.end(), data.bytes.begin(), data.bytes.end());
    auto m = parse(w.bytes);
    ASSERT_TRUE(m);
    dns::srv::record r;
    // The whole message goes in beside the record because the pointer leads out of the record's
    // data and into the question.
    ASSERT_TRUE(dns::decode(r, m->answers[0], *m, 1000));
    EXPECT_EQ(text(r.target), "pbx.example.com");
    EXPECT_EQ(r.priority, 10);
    EXPECT_EQ(r.weight, 60);
    EXPECT_EQ(r.port, 5060);
    // The clock runs in milliseconds and the TTL in seconds: 60 seconds after 1000 is 61000.
    EXPECT_EQ(r.expiry, 1000 + 60000);
}

TEST(dns_parse, character_strings) {
    const std::vector<std::uint8_t> bytes = {3, 'a', 'b', 'c', 0, 5, 'x'};
    krel::string out;
    std::int32_t p = 0;
    // A successful read moves the position past the length byte and the text, here from 0 to 4,
    // ready for the next string.
    ASSERT_TRUE(dns::read_character_string(out, view(bytes), p));
    EXPECT_EQ(text(out), "abc");
    EXPECT_EQ(p, 4);
    // An empty string is valid and takes just its length byte, so the position moves from 4 to 5.
    ASSERT_TRUE(dns::read_character_string(out, view(bytes), p));
    EXPECT_EQ(p, 5);
    EXPECT_FALSE(dns::read_character_string(out, view(bytes), p)); // 5 bytes announced, 1 left
    // Position 7 is the end of the data, where not even a length byte is left.
    p = 7;
    EXPECT_FALSE(dns::read_character_string(out, view(bytes), p));
}

// One resource record of the given type and data inside a message, for the decoders.
krel::auto_ptr<dns::message> one_record(std::uint16_t type, const std::vector<std::uint8_t>& data, std::uint32_t ttl = 60) {
    packet_writer w;
    // No question is written, so parse() puts the seed under the A selector whatever the type of
    // the record.
    w.header(1, 0x81, 0x80, 0, 1, 0, 0).record("n.example", type, ttl, data);
    return parse(w.bytes);
}

TEST(dns_decode, address_records) {
    const std::int64_t now = 5000;
    {
        auto m = one_record(1, dns_test::ipv4(127, 0, 0, 1));
        dns::a::record r;
        // The last argument, when true, makes the decoder refuse the all-zero address; the
        // loopback address passes even so. The first octet ends up in the top byte of the number.
        ASSERT_TRUE(dns::decode(r, m->answers[0], now, true));
        EXPECT_EQ(r.address, 0x7F000001u);
        EXPECT_EQ(r.expiry, now + 60000);
    }
    {
        // RDLENGTH agrees with the five bytes, so the message parses; it is the decoder that
        // insists on exactly four.
        auto m = one_record(1, {1, 2, 3, 4, 5});
        dns::a::record r;
        EXPECT_FALSE(dns::decode(r, m->answers[0], now, false));
    }
    {
        auto m = one_record(1, dns_test::ipv4(0, 0, 0, 0));
        dns::a::record r;
        EXPECT_FALSE(dns::decode(r, m->answers[0], now, true));
        EXPECT_TRUE(dns::decode(r, m->answers[0], now, false)); // kept for an SRV target
    }
    {
        std::vector<std::uint8_t> v6(16, 0);
        // Only the last byte is set, which makes the last of the eight 16-bit groups 1.
        v6[15] = 1;
        auto m = one_record(28, v6, 0);
        dns::aaaa::record r;
        ASSERT_TRUE(dns::decode(r, m->answers[0], now, true));
        EXPECT_EQ(r.address, (krel::network::ipv6_address{0, 0, 0, 0, 0, 0, 0, 1}));
        EXPECT_EQ(r.expiry, now); // TTL 0: expires at the moment of decoding
        auto zero = one_record(28, std::vector<std::uint8_t>(16, 0));
        EXPECT_FALSE(dns::decode(r, zero->answers[0], now, true));
        // The bytes are not zero and the zero check is off, so the length of 15 is the one reason
        // left to refuse this record.
        auto short_one = one_record(28, std::vector<std::uint8_t>(15, 1));
        EXPECT_FALSE(dns::decode(r, short_one->answers[0], now, false));
    }
}

TEST(dns_decode, named_records) {
    {
        auto data = dns_test::encoded_name("mail.example");
        // The preference stands in front of the name, high byte first.
        data.insert(data.begin(), {0, 10});
        auto m = one_record(15, data);
        dns::mx::record r;
        ASSERT_TRUE(dns::decode(r, m->answers[0], *m, 0));
        EXPECT_EQ(r.preference, 10);
        EXPECT_EQ(text(r.exchange), "mail.example");
        // The preference is complete but no exchange name follows it.
        auto two = one_record(15, {0, 1});
        EXPECT_FALSE(dns::decode(r, two->answers[0], *two, 0));
    }
    {
        // Priority 1, weight 2 and port 0x13c4, which is 5060, with no target behind them.
        auto m = one_record(33, {0, 1, 0, 2, 0x13, 0xc4});
        dns::srv::record r;
        EXPECT_FALSE(dns::decode(r, m->answers[0], *m, 0)); // 6 bytes
    }
    {
        packet_writer data;
        // After order and preference come three length-prefixed strings, flags, services and an
        // empty regexp, then the replacement name. "SIP+D2U" is split at the plus into the
        // protocol and a single service.
        data.u16(20).u16(5).u8(1).raw({'s'}).u8(7).raw({'S', 'I', 'P', '+', 'D', '2', 'U'}).u8(0).name(
            "_sip._udp.example");
        auto m = one_record(35, data.bytes);
        dns::naptr::record r;
        ASSERT_TRUE(dns::decode(r, m->answers[0], *m, 0));
        EXPECT_EQ(r.order, 20);
        EXPECT_EQ(r.preference, 5);
        EXPECT_EQ(text(r.flags), "s");
        EXPECT_EQ(text(r.protocol), "SIP");
        ASSERT_EQ(r.services.size(), 1);
        EXPECT_EQ(text(r.services[0]), "D2U");
        EXPECT_EQ(text(r.replacement), "_sip._udp.example");

        packet_writer bad;
        // On the wire this record is well formed; it is refused because nothing follows the plus
        // in its services, and a services text that fails to parse fails the whole record.
        bad.u16(20).u16(5).u8(1).raw({'s'}).u8(4).raw({'S', 'I', 'P', '+'}).u8(0).name("x");
        auto rejected = one_record(35, bad.bytes);
        EXPECT_FALSE(dns::decode(r, rejected->answers[0], *rejected, 0));
    }
    {
        auto m = one_record(5, dns_test::encoded_name("target.example"));
        krel::string cname;
        // A CNAME yields just its target, so no clock is passed and no expiry comes back.
        ASSERT_TRUE(dns::decode_cname(cname, m->answers[0], *m));
        EXPECT_EQ(text(cname), "target.example");
    }
}

// A name inside a record ends inside that record: one that runs on into the bytes after its record
// (here trailing bytes the parser otherwise ignores) or leaves bytes of the record unread is refused,
// while a pointer from inside the record to a name elsewhere stays fine.
TEST(dns_decode, names_end_inside_their_record) {
    struct test_case {
        const char* what;
        std::uint16_t type;
        std::vector<std::uint8_t> data; // the record's data as declared
        std::vector<std::uint8_t> after; // bytes after the record
        bool accepted;
    };
    // The first argument is taken by value, so the shared pieces stay unchanged for the rows that
    // use them again.
    auto join = [](std::vector<std::uint8_t> x, const std::vector<std::uint8_t>& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    const auto name = dns_test::encoded_name("mail.example");           // 14 bytes
    // The cut falls between two labels. With the tail placed right after the record, a decoder
    // that checked only the end of the message would read a perfect "mail.example" across the
    // record's end.
    const std::vector<std::uint8_t> head(name.begin(), name.begin() + 5); // "\4mail"
    const std::vector<std::uint8_t> tail(name.begin() + 5, name.end());
    packet_writer naptr_head;
    naptr_head.u16(20).u16(5).u8(1).raw({'s'}).u8(7).raw({'S', 'I', 'P', '+', 'D', '2', 'U'}).u8(0);
    const std::vector<std::uint8_t> srv_head = {0, 1, 0, 2, 0x13, 0xc4};
    // The cut MX row declares 2 + 5 = 7 bytes and leaves the other 9 outside. The regexp row
    // declares 9 bytes, the last of them one character of a string announced as 4 long. In the
    // pointer row the owner name is at offset 12 because the packet has no question.
    const test_case cases[] = {
        {"MX whole", 15, join({0, 10}, name), {}, true},
        {"MX name runs past the record", 15, join({0, 10}, head), tail, false},
        {"MX byte left after the name", 15, join(join({0, 10}, name), {0}), {}, false},
        {"SRV whole", 33, join(srv_head, name), {}, true},
        {"SRV name runs past the record", 33, join(srv_head, head), tail, false},
        {"NAPTR whole", 35, join(naptr_head.bytes, name), {}, true},
        {"NAPTR replacement runs past the record", 35, join(naptr_head.bytes, head), tail, false},
        {"NAPTR regexp runs past the record", 35, {0, 20, 0, 5, 1, 's', 0, 4, 'a'}, {'b', 'c', 'd', 0}, false},
        {"CNAME whole", 5, name, {}, true},
        {"CNAME name runs past the record", 5, head, tail, false},
        {"CNAME pointer to the owner name", 5, {0xC0, 12}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        packet_writer w;
        w.header(1, 0x81, 0x80, 0, 1, 0, 0).record("n.example", c.type, 60, c.data);
        w.bytes.insert(w.bytes.end(), c.after.begin(), c.after.end());
        auto m = parse(w.bytes);
        // Every packet has to parse, so that a refusal below can come only from the record
        // decoder.
        ASSERT_TRUE(m);
        bool decoded = false;
        switch (c.type) {
        case 15: {
            dns::mx::record r;
            decoded = dns::decode(r, m->answers[0], *m, 0);
            if (decoded) {
                EXPECT_EQ(text(r.exchange), "mail.example");
            }
            break;
        }
        case 33: {
            dns::srv::record r;
            decoded = dns::decode(r, m->answers[0], *m, 0);
            break;
        }
        case 35: {
            dns::naptr::record r;
            decoded = dns::decode(r, m->answers[0], *m, 0);
            break;
        }
        // CNAME is the one type of the table not handled above.
        default: {
            krel::string target;
            decoded = dns::decode_cname(target, m->answers[0], *m);
            if (decoded) {
                // Two bytes of data mark the pointer row, whose target is the record's own owner
                // name.
                EXPECT_EQ(text(target), c.data.size() == 2 ? "n.example" : "mail.example");
            }
            break;
        }
        }
        EXPECT_EQ(decoded, c.accepted);
    }
}

// RFC 1035 section 2.3.4: 255 octets at most on the wire, length bytes and the final zero included,
// whether the name is spelled out or put together through pointers; no query is written for more.
TEST(dns_parse, names_of_at_most_255_octets) {
    const std::string l63(63, 'a'), l61(61, 'b'), l62(62, 'c');
    // Three labels of 1 + 63 octets, one of 1 + 61 and the final zero: 192 + 62 + 1 = 255. The
    // name below has one character more and goes over.
    const std::string longest = l63 + "." + l63 + "." + l63 + "." + l61; // 255 octets
    const std::string too_long = l63 + "." + l63 + "." + l63 + "." + l62; // 256 octets
    const std::pair<std::string, bool> cases[] = {{longest, true}, {too_long, false}, {longest + ".", true}};
    for (const auto& [name, fits] : cases) {
        SCOPED_TRACE(name.size());
        dns::bytes query;
        EXPECT_EQ(dns::build_query_packet(query, krel::array_const_ref<char>(name), 1, false),
                  fits ? dns::result::success : dns::result::invalid_name);
        packet_writer w;
        // The writer would turn a trailing dot into an empty label and then add the final zero as
        // well, and the extra byte would shift type and class; so the dot is dropped here.
        w.header(1, 0x81, 0x80, 1, 0, 0, 0).question(name[name.size() - 1] == '.' ? name.substr(0, name.size() - 1) : name, 1);
        auto m = parse(w.bytes);
        EXPECT_EQ(static_cast<bool>(m), fits);
        if (m) {
            // The text is two shorter than the wire form: the first length byte and the final zero
            // have no character, while each other length byte corresponds to a dot.
            EXPECT_EQ(text(m->questions[0].name).size(), 253u);
        }
    }
    // 192 octets of labels in front of a pointer to a name of 66 octets make 258.
    packet_writer w;
    w.header(1, 0x81, 0x80, 1, 1, 0, 0).question(l62 + ".x", 1); // 62 + 1 + 2 + 1 = 66 octets at 12
    // C++17 evaluates u8(63) before the arguments of insert, so the end iterator is taken after
    // the length byte has been appended. Taken earlier, it would be stale.
    for (int i = 0; i < 3; ++i)
        w.u8(63).bytes.insert(w.bytes.end(), l63.begin(), l63.end());
    w.pointer(12).u16(1).u16(1).u32(60).u16(4).raw({192, 0, 2, 1});
    // The question's name and the labels in front of the pointer are each short enough alone, so
    // the length has to be counted across the jump.
    EXPECT_FALSE(parse(w.bytes));
}

TEST(dns_naptr, services_syntax) {
    struct test_case {
        const char* input;
        bool ok;
        const char* protocol;
        std::vector<std::string> services;
    };
    // The protocol may be absent, but each plus needs a service behind it. Names begin with a
    // letter and continue with letters or digits, so "1SIP", "2X" and "S-P" fail; spaces around
    // the parts are dropped, and an empty text is valid and yields nothing.
    const test_case cases[] = {
        {"SIP+D2U", true, "SIP", {"D2U"}},   {"+D2T", true, "", {"D2T"}},   {"SIP+", false, "", {}},
        {"SIP+2X", false, "", {}},           {"E2U+sip", true, "E2U", {"sip"}}, {"", true, "", {}},
        {" SIPS + D2T ", true, "SIPS", {"D2T"}}, {"1SIP+D2U", false, "", {}}, {"SIP+D2U+x9", true, "SIP", {"D2U", "x9"}},
        {"SIP++D2U", false, "", {}},         {"S-P+D2U", false, "", {}}};
    for (const auto& c : cases) {
        dns::naptr::record r;
        // A value set beforehand shows that a failed parse leaves the protocol as it was, not half
        // replaced.
        r.protocol = "keep";
        ASSERT_EQ(r.parse_services(c.input), c.ok) << c.input;
        if (!c.ok) {
            EXPECT_EQ(text(r.protocol), "keep");
            continue;
        }
        EXPECT_EQ(text(r.protocol), c.protocol) << c.input;
        std::vector<std::string> got;
        for (const auto& s : r.services)
            got.push_back(text(s));
        EXPECT_EQ(got, c.services) << c.input;
    }
}

// Port and expiry are not set here because the ordering tests do not look at them; the dump test
// fills them in itself.
dns::srv::record srv(std::uint16_t priority, std::uint16_t weight, const char* target) {
    dns::srv::record r;
    r.priority = priority;
    r.weight = weight;
    r.target = target;
    return r;
}

TEST(dns_srv_order, priorities_then_weights) {
    krel::array<dns::srv::record> records;
    records.push_back(srv(20, 0, "c"));
    records.push_back(srv(10, 0, "b"));
    records.push_back(srv(10, 5, "a"));
    // The records go in with the expected last one first. Within priority 10 the weights add up to
    // 5, all of it held by "a", so the result is certain although the choice is a weighted draw.
    dns::order_srv_records(records);
    EXPECT_EQ(text(records[0].target), "a");
    EXPECT_EQ(text(records[1].target), "b");
    EXPECT_EQ(text(records[2].target), "c");

    krel::array<dns::srv::record> one;
    one.push_back(srv(1, 1, "only"));
    dns::order_srv_records(one);
    EXPECT_EQ(text(one[0].target), "only");
}

TEST(dns_srv_order, weights_share_the_first_place_in_proportion) {
    int first_heavy = 0;
    const int rounds = 2000;
    for (int i = 0; i < rounds; ++i) {
        // Built anew in each round because the ordering works in place, and every draw should
        // start from the same input.
        krel::array<dns::srv::record> records;
        records.push_back(srv(1, 10, "light"));
        records.push_back(srv(1, 90, "heavy"));
        // Its weight of 50 must not count against the other two: weights compete only within one
        // priority, so this record stays last in every round.
        records.push_back(srv(2, 50, "backup"));
        dns::order_srv_records(records);
        ASSERT_EQ(text(records[2].target), "backup");
        first_heavy += text(records[0].target) == "heavy";
    }
    // The scan offers "heavy" (sorted first) with probability 0.9, then "light" with 0.1, and goes
    // round again: heavy leads with 0.9 / 0.91, light in about one round in ninety.
    EXPECT_GT(first_heavy, rounds * 96 / 100);
    // Of 2000 rounds "light" should lead about 22, so "heavy" is expected near 1978, well above
    // the lower bound of 1920. This upper bound asks that "light" leads at least once; the chance
    // that it never does is about e to the power -22.
    EXPECT_LT(first_heavy, rounds);
}

TEST(dns_lifetimes, expiry_and_remaining_seconds) {
    // An expiry of -1 never expires and reports 0 seconds. Otherwise a record is expired once its
    // expiry is below now, and the rest is the whole seconds left plus one: 1000 ms gives 2, while
    // 1 ms and 0 ms both give 1, so a live record does not show 0.
    const std::tuple<std::int64_t, std::int64_t, bool, std::int64_t> cases[] = {
        {-1, 100000, false, 0}, {1001, 1000, false, 1}, {2000, 1000, false, 2}, {1000, 1000, false, 1},
        {999, 1000, true, 0},   {0, 0, false, 1}};
    for (const auto& [expiry, now, expired, seconds] : cases) {
        EXPECT_EQ(dns::is_expired(expiry, now), expired) << expiry << " at " << now;
        EXPECT_EQ(dns::remaining_seconds(expiry, now), seconds) << expiry << " at " << now;
    }
}

TEST(dns_dump, record_tables) {
    // A missing list is printed as a word, without the table heading.
    EXPECT_EQ(text(dns::dump_records(krel::shared_ptr<krel::array<dns::a::record>>(), 0)), "nullptr");
    auto a = krel::make_shared<krel::array<dns::a::record>>();
    // The expiry comes first, then the address: 10000 ms at clock 0 prints as 10 + 1 = 11 seconds.
    a->push_back({10000, 0xC0000201});
    EXPECT_EQ(text(dns::dump_records(a, 0)), "TTL     IPv4\n11      192.0.2.1");

    auto s = krel::make_shared<krel::array<dns::srv::record>>();
    auto r = srv(10, 60, "pbx.example");
    r.port = 5060;
    // Never expires, which the table prints as 0.
    r.expiry = -1;
    // Addresses held by an SRV record get lines of their own below it, with their own lifetime:
    // 3500 ms is 3 whole seconds plus one, so 4.
    r.a_records.push_back({3500, 0x7F000001});
    s->push_back(r);
    EXPECT_EQ(text(dns::dump_records(s, 0)), "TTL         P      W  Host:Port\n"
                                             "0          10     60  pbx.example:5060\n"
                                             "4                     127.0.0.1");
    auto n = krel::make_shared<krel::array<dns::naptr::record>>();
    dns::naptr::record x;
    x.expiry = 1;
    x.order = 1;
    x.preference = 2;
    x.flags = "s";
    // Fills both protocol and services, which the dump joins again with a plus.
    ASSERT_TRUE(x.parse_services("SIP+D2U"));
    x.replacement = "_sip._udp.example";
    n->push_back(x);
    // The regexp was never set, so its column is empty and two commas stand with just a space
    // between them.
    EXPECT_EQ(text(dns::dump_records(n, 0)), "TTL         O      P  Flags, Services, Regexp, Replacement\n"
                                             "1           1      2  s, SIP+D2U, , _sip._udp.example");
}

} // namespace
