// Parse + write of a typical INVITE with SDP (about 1.3 KB), beside sofia-sip's msg parser and encoder
// and osip2. Each library keeps what a real user keeps between messages (its message class, its parser
// tables) and does the whole round a receiver that forwards the message does: parse the bytes into its
// message object, turn the object back into wire text, free both. Before timing, every library's
// result is checked against ours: the same Call-ID, CSeq, number of Vias and body.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sip/sip_parser.h"
#include "sip/sip_writer.h"

#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>

namespace {

// Must stay above invite, whose initializer reads this string's size and content. Within one file,
// such objects are initialized in order of definition.
const std::string sdp =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 198.51.100.23\r\n"
    "s=Call\r\n"
    "c=IN IP4 198.51.100.23\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 9 18 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n"
    "m=video 51372 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n";

// Content-Length is computed from the body, so editing the SDP keeps the header right. The values
// the checks compare come from here: two Vias, CSeq number 314159, the Call-ID and the SDP as
// body.
const std::string invite =
    "INVITE sip:bob@biloxi.example.com;transport=udp SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Via: SIP/2.0/UDP proxy.atlanta.example.com:5060;branch=z9hG4bK4b43c2ff8.1;received=192.0.2.101\r\n"
    "Max-Forwards: 69\r\n"
    "Record-Route: <sip:proxy.atlanta.example.com;lr>\r\n"
    "To: \"Bob\" <sip:bob@biloxi.example.com>\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com:5060;transport=udp>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY, MESSAGE, UPDATE, PRACK\r\n"
    "Supported: replaces, timer, 100rel\r\n"
    "User-Agent: Example Phone 1.0\r\n"
    "Session-Expires: 1800\r\n"
    "P-Asserted-Identity: \"Alice\" <sip:alice@atlanta.example.com>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: " + std::to_string(sdp.size()) + "\r\n"
    "\r\n" + sdp;

// Holds only what can be read from all three libraries' message objects. The defaulted comparison
// covers all four fields, so a field added here must be filled in by each of the three functions
// that build a summary.
struct summary {
    std::string call_id;
    unsigned long cseq = 0;
    int vias = 0;
    std::string body;
    bool operator==(const summary&) const = default;
};

krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// Ours: parse, write, and (for the check) what the written text says.
summary ours_once(std::string* written) {
    Sip::parser p(Sip::framing::datagram);
    Sip::parsed_message_queue q;
    // Exactly one message must be queued before the pop below. A refused text or a second message
    // counts as a failure.
    if (!p.consume(q, view(invite)) || q.size() != 1)
        throw std::runtime_error("our parser refused the INVITE");
    Sip::parsed_message m = q.pop();
    krel::string out;
    Sip::write_message(out, *m.message, false);
    // Callers that need only the summary pass null and skip this copy.
    if (written)
        written->assign(out.data(), static_cast<std::size_t>(out.size()));
    // Headers are looked up by name under "Headers", while the body is a sibling of that node,
    // directly under the message.
    const Sip::tree& h = Sip::child(*m.message, "Headers");
    summary s;
    s.call_id = std::string(Sip::child(h, "Call-ID").data.view());
    // strtoul stops at the first character that is not a digit, so a method after the number does
    // no harm: "314159 INVITE" gives 314159.
    s.cseq = std::strtoul(Sip::child(h, "CSeq").data.c_str(), nullptr, 10);
    s.vias = Sip::child(h, "Via-List").nodes.size();
    s.body = std::string(Sip::child(*m.message, "Body").data.view());
    return s;
}

// Feeds the text in as a transport would: reserve room, copy, commit, extract. The caller owns the
// returned message and must destroy it; on failure it is destroyed here and null comes back.
msg_t* sofia_parse(msg_mclass_t const* mclass, const std::string& text) {
    msg_t* msg = msg_create(mclass, 0);
    msg_iovec_t iov[2];
    const issize_t n = msg_recv_iovec(msg, iov, 2, text.size(), 1);
    // The library may split the room over several pieces. The single memcpy below fills only the
    // first, so that one must hold the whole text.
    if (n < 0 || iov[0].mv_len < text.size()) {
        msg_destroy(msg);
        return nullptr;
    }
    std::memcpy(iov[0].mv_base, text.data(), text.size());
    // The final 1 marks the end of the input, since a datagram has nothing following it.
    msg_recv_commit(msg, text.size(), 1);
    // Zero means the message is incomplete and a negative value means an error. Both count as
    // refusal here.
    if (msg_extract(msg) <= 0) {
        msg_destroy(msg);
        return nullptr;
    }
    return msg;
}

// Sofia: parse, then encode the whole message into one buffer.
summary sofia_once(msg_mclass_t const* mclass, std::string* written) {
    msg_t* msg = sofia_parse(mclass, invite);
    if (!msg)
        throw std::runtime_error("sofia-sip refused the INVITE");
    sip_t* sip = sip_object(msg);
    // Puts the headers into the chain that msg_prepare then encodes, so this has to come first.
    msg_serialize(msg, reinterpret_cast<msg_pub_t*>(sip));
    if (msg_prepare(msg) < 0)
        throw std::runtime_error("sofia-sip could not encode");
    std::size_t size = 0;
    // The text is allocated from the message's own home. It therefore needs no free of its own,
    // but must be copied before msg_destroy.
    char* text = msg_as_string(msg_home(msg), msg, nullptr, 0, &size);
    if (written)
        written->assign(text, size);
    summary s;
    s.call_id = sip->sip_call_id->i_id;
    s.cseq = sip->sip_cseq->cs_seq;
    for (sip_via_t* v = sip->sip_via; v; v = v->v_next)
        ++s.vias;
    // Built from pointer and length, and copied like the other fields, because the payload goes
    // with the message below.
    s.body.assign(static_cast<const char*>(sip->sip_payload->pl_data), sip->sip_payload->pl_len);
    msg_destroy(msg);
    return s;
}

// Relies on parser_init having run, which the static object at the end of the file sees to.
summary osip_once(std::string* written) {
    osip_message_t* msg = nullptr;
    osip_message_init(&msg);
    if (osip_message_parse(msg, invite.data(), invite.size()) != 0)
        throw std::runtime_error("osip2 refused the INVITE");
    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(msg, &text, &length) != 0)
        throw std::runtime_error("osip2 could not write");
    if (written)
        written->assign(text, length);
    // Unlike sofia-sip's text, this buffer does not belong to the message and has to be released
    // separately.
    osip_free(text);
    summary s;
    // osip2 splits the Call-ID at the "@", so "a84b4c76e66710" and "pc33.atlanta.example.com" are
    // joined again to match the other libraries' single string.
    s.call_id = std::string(msg->call_id->number) + "@" + msg->call_id->host;
    s.cseq = std::strtoul(msg->cseq->number, nullptr, 10);
    s.vias = osip_list_size(&msg->vias);
    // Stays null when there is no body. The summary's body is then empty and the comparison with
    // ours fails, as the INVITE has one.
    osip_body_t* body = nullptr;
    osip_message_get_body(msg, 0, &body);
    if (body)
        s.body.assign(body->body, body->length);
    osip_message_free(msg);
    return s;
}

// Every benchmark calls this before its loop, so a filter that selects just one still gets the
// check. The flag is set only at the end: a run that throws does not count as checked.
void check_equal_results() {
    static bool checked = false;
    if (checked)
        return;
    std::string ours_text;
    const summary ours = ours_once(&ours_text);
    if (!(sofia_once(sip_default_mclass(), nullptr) == ours) || !(osip_once(nullptr) == ours))
        throw std::runtime_error("the libraries disagree about the INVITE");
    // What we write must read back the same in both peers.
    msg_t* msg = sofia_parse(sip_default_mclass(), ours_text);
    // The null test must come first, because sip_object is given the message right after it.
    if (!msg || std::string(sip_object(msg)->sip_call_id->i_id) != ours.call_id)
        throw std::runtime_error("sofia-sip does not read what we write");
    msg_destroy(msg);
    checked = true;
}

// A UDP channel keeps one parser and one queue and resets the parser before each datagram.
void BM_Ours_ParseWrite(benchmark::State& state) {
    check_equal_results();
    benchmark::DoNotOptimize(invite.size());
    Sip::parser p(Sip::framing::datagram);
    Sip::parsed_message_queue q;
    for (auto _ : state) {
        p.reset();
        benchmark::DoNotOptimize(p.consume(q, view(invite)));
        // Popping leaves the queue empty for the next round. The message is destroyed at the end
        // of the round, so freeing it is timed.
        Sip::parsed_message m = q.pop();
        // A new string each round makes the output's allocation part of the cost, as it is for the
        // two peers.
        krel::string out;
        Sip::write_message(out, *m.message, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(invite.size()));
}
BENCHMARK(BM_Ours_ParseWrite);

void BM_Sofia_ParseWrite(benchmark::State& state) {
    check_equal_results();
    msg_mclass_t const* mclass = sip_default_mclass();
    for (auto _ : state) {
        // The result is not tested inside the timed loop. check_equal_results has already parsed
        // this text with the same message class.
        msg_t* msg = sofia_parse(mclass, invite);
        msg_serialize(msg, reinterpret_cast<msg_pub_t*>(sip_object(msg)));
        msg_prepare(msg);
        std::size_t size = 0;
        char* text = msg_as_string(msg_home(msg), msg, nullptr, 0, &size);
        benchmark::DoNotOptimize(text);
        // Releases the encoded text together with the message, so this one call covers all the
        // freeing of the round.
        msg_destroy(msg);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(invite.size()));
}
BENCHMARK(BM_Sofia_ParseWrite);

void BM_Osip2_ParseWrite(benchmark::State& state) {
    check_equal_results();
    for (auto _ : state) {
        osip_message_t* msg = nullptr;
        osip_message_init(&msg);
        osip_message_parse(msg, invite.data(), invite.size());
        char* text = nullptr;
        size_t length = 0;
        osip_message_to_str(msg, &text, &length);
        benchmark::DoNotOptimize(text);
        // Two releases are needed per round, one for the text and one for the message, and both
        // are timed.
        osip_free(text);
        osip_message_free(msg);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(invite.size()));
}
BENCHMARK(BM_Osip2_ParseWrite);

// The two halves apart, to show where the time goes.
void BM_Ours_ParseOnly(benchmark::State& state) {
    check_equal_results();
    Sip::parser p(Sip::framing::datagram);
    Sip::parsed_message_queue q;
    for (auto _ : state) {
        p.reset();
        benchmark::DoNotOptimize(p.consume(q, view(invite)));
        // The popped message is a temporary that dies at the end of this statement, so the figure
        // includes destroying it.
        benchmark::DoNotOptimize(q.pop().message.get());
    }
}
BENCHMARK(BM_Ours_ParseOnly);

void BM_Sofia_ParseOnly(benchmark::State& state) {
    check_equal_results();
    msg_mclass_t const* mclass = sip_default_mclass();
    for (auto _ : state) {
        msg_t* msg = sofia_parse(mclass, invite);
        benchmark::DoNotOptimize(msg);
        // Freeing is timed here too, which keeps this comparable with our parse-only figure.
        msg_destroy(msg);
    }
}
BENCHMARK(BM_Sofia_ParseOnly);

void BM_Ours_WriteOnly(benchmark::State& state) {
    check_equal_results();
    Sip::parser p(Sip::framing::datagram);
    Sip::parsed_message_queue q;
    if (!p.consume(q, view(invite)))
        state.SkipWithError("parse failed");
    // Parsed once outside the loop and kept alive through it, so each round writes the same
    // message and no parsing is timed.
    const Sip::parsed_message m = q.pop();
    krel::string out;
    for (auto _ : state) {
        // The string is reused here, unlike in the parse and write benchmark, so memory it keeps
        // from earlier rounds lowers the cost.
        out.clear();
        Sip::write_message(out, *m.message, false);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Ours_WriteOnly);

// The constructor runs during static initialization, before main starts any benchmark. osip2 needs
// its parser tables set up once before the first message is parsed.
struct osip_setup {
    osip_setup() { parser_init(); }
} const osip_ready;

} // namespace
