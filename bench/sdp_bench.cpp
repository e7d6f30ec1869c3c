// SDP read and write of a four-stream offer (audio, video, a second audio and an MSRP section, with
// ICE candidates and SDES crypto lines) beside sofia-sip's sdp_parse and sdp_print on the same text
// in the same run. Each side keeps its buffers as a real user would (our output text, sofia-sip's
// home and print buffer), and each side's result is checked against ours before timing.
// Run: build/release/bench/krel_bench --benchmark_filter=Sdp
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"

namespace {

// Both benchmarks build their input here, so they parse identical bytes and divide by the same
// size for throughput. The text is under 2 KB. A line added here must also survive both
// cross-checks: our own round trip and the comparison with the text sofia-sip prints.
std::string offer() {
    const char* lines[] = {
        "v=0",
        "o=- 4611731400430051336 2 IN IP4 192.0.2.10",
        "s=-",
        "c=IN IP4 192.0.2.10",
        "t=0 0",
        "a=ice-ufrag:Oyef7uvBlwafI3hT",
        "a=ice-pwd:T0teqPLNQQOf5Wls2p16ABCDEFGHIJKL",
        "m=audio 40000 RTP/SAVP 96 9 0 8 101",
        "a=rtcp:40001",
        "a=rtpmap:96 opus/48000/2",
        "a=fmtp:96 useinbandfec=1;minptime=10",
        "a=rtpmap:9 G722/8000",
        "a=rtpmap:0 PCMU/8000",
        "a=rtpmap:8 PCMA/8000",
        "a=rtpmap:101 telephone-event/8000",
        "a=fmtp:101 0-15",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4",
        "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:4",
        "a=candidate:1 1 UDP 2130706431 192.0.2.10 40000 typ host",
        "a=candidate:1 2 UDP 2130706430 192.0.2.10 40001 typ host",
        "a=candidate:2 1 UDP 1694498815 203.0.113.7 51000 typ srflx raddr 192.0.2.10 rport 40000",
        "a=candidate:2 2 UDP 1694498814 203.0.113.7 51001 typ srflx raddr 192.0.2.10 rport 40001",
        "a=ptime:20",
        "a=sendrecv",
        "m=video 40002 RTP/SAVP 97 98",
        "b=AS:1024",
        "a=rtpmap:97 H264/90000",
        "a=fmtp:97 packetization-mode=1;profile-level-id=42e01f",
        "a=rtpmap:98 VP8/90000",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^20|1:4",
        "a=candidate:1 1 UDP 2130706431 192.0.2.10 40002 typ host",
        "a=candidate:2 1 UDP 1694498815 203.0.113.7 51002 typ srflx raddr 192.0.2.10 rport 40002",
        "a=sendrecv",
        "m=audio 40004 RTP/SAVP 0 101",
        "a=rtpmap:0 PCMU/8000",
        "a=rtpmap:101 telephone-event/8000",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5|2^20|1:4",
        "a=candidate:1 1 UDP 2130706431 192.0.2.10 40004 typ host",
        "a=recvonly",
        "m=message 40006 TCP/MSRP *",
        "a=accept-types:message/cpim text/plain",
        "a=path:msrp://192.0.2.10:40006/jshA7we;tcp",
        "a=sendrecv",
    };
    // The literals carry no line ends. CRLF goes after each one, the last included, because SDP
    // ends every line with it.
    std::string out;
    for (const char* line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

// Pointer and length are passed explicitly, so nothing depends on a terminating zero. The length
// is cast to a signed 32-bit count, which bounds the text to below 2 GiB.
krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// Sections, ports and formats of a description in one text, to compare the two sides.
std::string shape(const krel::sdp::session_description& d) {
    std::string out;
    for (const auto& m : d.media) {
        out += std::string(m.media.c_str()) + " " + m.port.c_str() + " " + m.protocol.c_str();
        for (const auto& f : m.formats)
            out += std::string(" ") + f.c_str();
        // The counts follow the last format without a space. The first audio section, with four
        // candidates and two crypto lines, ends in "101" and then "4c2;".
        out += std::to_string(m.attributes.candidates.size()) + "c" +
               std::to_string(m.attributes.crypto.size()) + ";";
    }
    return out;
}

// Aborts in every build type, unlike assert, so a benchmark whose results disagree ends the
// process instead of reporting a time.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "SDP benchmark cross-check failed: %s\n", what);
        std::abort();
    }
}

void BM_SdpOurs(benchmark::State& state) {
    const std::string text = offer();
    krel::sdp::session_description reference;
    check(krel::sdp::parse(reference, view(text)), "our reader");
    krel::string out;
    for (auto _ : state) {
        // Declared inside the loop so that building and destroying the description is timed, as
        // creating and freeing the parser is on the sofia-sip side.
        krel::sdp::session_description d;
        if (!krel::sdp::parse(d, view(text)))
            state.SkipWithError("parse failed");
        // append_to adds to what is there. Without the clear, the text would grow by one
        // description a round and the final read-back would see several in a row.
        out.clear();
        krel::sdp::append_to(out, d);
        benchmark::DoNotOptimize(out.data());
    }
    // After the loop, out still holds the last round's text. Reading it back and comparing whole
    // descriptions is stricter than comparing shapes, and it stays outside the timed region.
    krel::sdp::session_description again;
    check(krel::sdp::parse(again, out) && again == reference, "our written text reads back");
    // Counts the input once per round, although each round both reads and writes it.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_SdpSofia(benchmark::State& state) {
    const std::string text = offer();
    // One home serves all rounds. The parser and printer made from it are freed in each round, so
    // it does not grow with the iteration count.
    su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
    // With no flags given, sdp_print writes into this fixed buffer, so a longer offer must still
    // fit in it when printed.
    char buffer[8192];
    std::string printed;
    for (auto _ : state) {
        sdp_parser_t* parser = sdp_parse(home, text.data(), static_cast<issize_t>(text.size()), 0);
        // The session belongs to the parser, so the parser must live until printing is done.
        sdp_session_t* session = sdp_session(parser);
        sdp_printer_t* printer = sdp_print(home, session, buffer, sizeof buffer, 0);
        benchmark::DoNotOptimize(sdp_message(printer));
        // Copied in the first round only, because the next round overwrites the buffer. The
        // comparison after the loop needs the text once the printer is gone.
        if (printed.empty())
            printed.assign(sdp_message(printer), static_cast<std::size_t>(sdp_message_size(printer)));
        sdp_printer_free(printer);
        sdp_parser_free(parser);
    }
    // The peer read the same offer: its printed text reads, in our reader, to the same sections.
    krel::sdp::session_description ours, theirs;
    check(krel::sdp::parse(ours, view(text)), "our reader");
    check(krel::sdp::parse(theirs, view(printed)), "sofia-sip's text in our reader");
    // Compares shapes, not whole descriptions, so differences in how sofia-sip writes other lines
    // do not count as disagreement.
    check(shape(ours) == shape(theirs), "sections, ports, formats, candidates and crypto lines agree");
    su_home_unref(home);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

} // namespace

BENCHMARK(BM_SdpOurs);
BENCHMARK(BM_SdpSofia);
