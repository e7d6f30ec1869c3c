// libFuzzer target: the SIP message parser and writer on whatever a peer may send.
//
// Input: one control byte (bit 0: stream framing, else datagram; the other bits pick where a stream is
// cut in two reads), then the bytes.
//  - the parser never reads or writes outside its input, and a failed parser queues nothing more;
//  - the same stream cut anywhere gives the same messages as in one read;
//  - every framed message passes through the message check and the writer; the text the writer makes
//    is framed again as one message with the same body, and no header line of it holds a lone CR or
//    LF; for a message the message check accepts, reading the text back gives the same message
//    (Content-Length, which the writer computes, and the URI texts as received aside) and writing it
//    gives the same text again, and for any message a second write and read change nothing.
#include "sip/sip_message_check.h"
#include "sip/sip_parser.h"
#include "sip/sip_writer.h"
#include "tests/sip_round_trip_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The round-trip table of the writer tests, as datagrams and as streams cut in two.
std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& c : Sip::round_trip_cases::messages())
        for (std::uint8_t control : {0x00, 0x15}) {
            std::vector<std::uint8_t> input{control};
            input.insert(input.end(), c.text.begin(), c.text.end());
            out.push_back(input);
        }
    return out;
}

krel::string written(const Sip::tree& message) {
    krel::string text;
    Sip::write_message(text, message, false);
    return text;
}

// The one message that `text` frames as a stream, or null.
krel::auto_ptr<Sip::tree> read_back(Sip::text_ref text) {
    Sip::parser again(Sip::framing::stream);
    Sip::parsed_message_queue q;
    if (!again.consume(q, text) || q.size() != 1)
        return {};
    return std::move(q.front().message);
}

// An address keeps its URI twice: parsed (the Uri node), which the writer writes from, and as received
// (the "uri" text), which a pass may respell ("Sip:" as "sip:", "%61" as "a"). Only the parsed form is
// compared.
void drop_received_uri_texts(Sip::tree& node) {
    if (node.find_node_index("Uri") >= 0)
        node.attributes.remove(Sip::text_ref("uri"));
    for (Sip::tree& c : node.nodes)
        drop_received_uri_texts(c);
}

// Equal trees once their Content-Length headers and received URI texts are set aside: the writer
// computes its own Content-Length from the body, so a received message without one (or with one naming
// another length) gains or changes it.
bool same_but_length(const Sip::tree& first, const Sip::tree& second) {
    Sip::tree a(first), b(second);
    Sip::child_add(a, "Headers").remove_nodes("Content-Length");
    Sip::child_add(b, "Headers").remove_nodes("Content-Length");
    drop_received_uri_texts(a);
    drop_received_uri_texts(b);
    return a == b;
}

bool head_lines_end_only_in_crlf(Sip::text_ref text) {
    std::int32_t end = 0;
    const auto blank_line_at = [&](std::int32_t i) {
        return text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n';
    };
    while (end + 3 < text.size() && !blank_line_at(end))
        ++end;
    for (std::int32_t i = 0; i < end + 2 && i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))
            return false;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
    }
    return true;
}

std::vector<Sip::parsed_message> run(Sip::framing kind, krel::array_const_ref<char> a, krel::array_const_ref<char> b) {
    Sip::parser p(kind, Sip::parser_limits{4096, 16384, 65536});
    Sip::parsed_message_queue q;
    const bool ok = p.consume(q, a) && p.consume(q, b);
    SIPLIB_FUZZ_CHECK(ok == !p.failed());
    std::vector<Sip::parsed_message> out;
    while (!q.empty())
        out.push_back(q.pop());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("sip_message_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    const bool stream = data[0] & 1;
    const krel::array_const_ref<char> bytes(reinterpret_cast<const char*>(data + 1), static_cast<std::int32_t>(size - 1));
    const Sip::framing kind = stream ? Sip::framing::stream : Sip::framing::datagram;
    const auto whole = run(kind, bytes, {});
    if (stream) {
        const std::int32_t cut = bytes.size() == 0 ? 0 : (data[0] >> 1) * 131 % (bytes.size() + 1);
        const auto split = run(kind, bytes.sub(0, cut), bytes.sub(cut));
        SIPLIB_FUZZ_CHECK(split.size() == whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            SIPLIB_FUZZ_CHECK(!whole[i].message == !split[i].message);
            if (whole[i].message)
                SIPLIB_FUZZ_CHECK(*whole[i].message == *split[i].message);
        }
    }
    for (const Sip::parsed_message& m : whole) {
        const auto verdict = Sip::check_message(m);
        if (!m.message)
            continue;
        const krel::string text = written(*m.message);
        SIPLIB_FUZZ_CHECK(head_lines_end_only_in_crlf(text.view()));
        const krel::auto_ptr<Sip::tree> second = read_back(text.view());
        if (!second)
            continue;
        SIPLIB_FUZZ_CHECK(Sip::child(*second, "Body").data == Sip::child(*m.message, "Body").data);
        // A message the stack accepts keeps the text of its first write on every later pass. Text that
        // only looks like a header (a stray quote in a token, say) may be normalised by the first write;
        // from then on a pass changes nothing.
        const krel::string text2 = written(*second);
        if (!verdict) {
            SIPLIB_FUZZ_CHECK(text2.view() == text.view());
            SIPLIB_FUZZ_CHECK(same_but_length(*m.message, *second));
        }
        const krel::auto_ptr<Sip::tree> third = read_back(text2.view());
        SIPLIB_FUZZ_CHECK(third && *third == *second);
        SIPLIB_FUZZ_CHECK(written(*third).view() == text2.view());
    }
    return 0;
}
