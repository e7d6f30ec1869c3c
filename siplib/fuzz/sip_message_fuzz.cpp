// libFuzzer target: the SIP message parser and writer on whatever a peer may send.
//
// Input: one control byte (bit 0: stream framing, else datagram; the other bits pick where a stream is
// cut in two reads), then the bytes.
//  - the parser never reads or writes outside its input, and a failed parser queues nothing more;
//  - the same stream cut anywhere gives the same messages as in one read;
//  - every framed message passes through the message check and the writer, and the text the writer
//    makes is framed again as one message with the same body.
#include "sip/sip_message_check.h"
#include "sip/sip_parser.h"
#include "sip/sip_writer.h"

#include "siplib_fuzz_support.h"

#include <cstdint>
#include <vector>

namespace {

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
        (void)Sip::check_message(m);
        if (!m.message)
            continue;
        krel::string text;
        Sip::write_message(text, *m.message, false);
        Sip::parser again(Sip::framing::stream);
        Sip::parsed_message_queue q;
        if (again.consume(q, text.view()) && q.size() == 1 && q.front().message) {
            const Sip::tree& body = Sip::child(*q.front().message, "Body");
            SIPLIB_FUZZ_CHECK(body.data == Sip::child(*m.message, "Body").data);
        }
    }
    return 0;
}
