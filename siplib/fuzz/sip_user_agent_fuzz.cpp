// libFuzzer target: the account's user agent taking what peers send (INVITE, CANCEL, OPTIONS and
// anything else), its queue of incoming calls, dialled destinations and configured header rules.
//
// Input: records of a control byte, a 16-bit big-endian length and that many bytes. The low two bits
// of the control byte say what the bytes are: 0 a datagram received from a peer; 1 the call layer takes
// every waiting call (bits 2-3: keeps it, rings and keeps it, lets it go, or rings and accepts it, keeping
// both); 2 a dialled destination; 3 a header rule "name:value" for every request. Bits 4-7 move the clock
// in steps of 2500 ms afterwards.
//  - nothing crashes, leaks or reads freed memory, also when the user agent goes with calls waiting;
//  - the queue never holds more calls than the engine's bound, and every live call counts as active
//    once: an incoming call until it is accepted, then the call it made;
//  - accepting makes a call exactly when the INVITE had no final answer yet;
//  - a dialled destination parses unless it is blank, and then always names a host;
//  - a header rule is taken only when its name is a token and its value one line, and a request sent
//    with it parses back into one message carrying that value;
//  - nothing the engine posted outlives it.
#include "Sip_Call.h"
#include "Sip_NonStandardHeaders.h"
#include "Sip_UserAgent.h"
#include "krel_sdp_parser.h"
#include "sip/sip_parser.h"
#include "sip/sip_writer.h"
#include "tests/virtual_clock_dispatcher.h"

#include "sip_engine_fuzz_support.h"
#include "siplib_fuzz_seeds.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using siplib_fuzz::join;
using siplib_fuzz::record;

constexpr std::int32_t callLimit = 4;

class recording_transport final : public Sip::abstract_transport {
public:
    explicit recording_transport(krel::shared_ptr<Sip::test::virtual_clock_dispatcher> d) : clock(std::move(d)) {}
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return clock; }
    void do_send(krel::auto_ptr<Sip::tree> message) override {
        SIPLIB_FUZZ_CHECK(message && !message->name.empty());
        last.clear();
        Sip::write_message(last, *message, false);
    }
    krel::shared_ptr<Sip::test::virtual_clock_dispatcher> clock;
    krel::string last;
};

std::string request(const std::string& method, const std::string& branch, const std::string& extra = "") {
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=" + branch +
           "\r\nFrom: <sip:bob@example.com>;tag=b\r\nTo: <sip:alice@example.com>\r\nCall-ID: c1\r\nCSeq: 1 " + method +
           "\r\nContact: <sip:bob@127.0.0.1:5070>;video;+sip.instance=\"<urn:uuid:1>\"\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back(join({record(0, request("INVITE", "z9hG4bKi")), record(0, request("CANCEL", "z9hG4bKi")),
                        record(1, "")}));
    out.push_back(join({record(0, request("OPTIONS", "z9hG4bKo")), record(0, request("INVITE", "z9hG4bKj")),
                        record(0x11, "k"), record(0, request("CANCEL", "z9hG4bKx"))}));
    out.push_back(join({record(2, "  12345 "), record(2, "<sips:bob@EXAMPLE.com:5061>"), record(2, "tel:+1555"),
                        record(2, "<bad")}));
    out.push_back(join({record(3, "Account:acme"), record(3, "Bad Name:x"), record(3, "Evil:a\r\nVia: x"),
                        record(0, request("OPTIONS", "z9hG4bKp"))}));
    out.push_back(join({record(0, request("INVITE", "z9hG4bK1")), record(0, request("INVITE", "z9hG4bK2")),
                        record(0, request("INVITE", "z9hG4bK3")), record(0xF0, "")}));
    // Accepted, then the 200 goes unacknowledged until the call gives up; a CANCEL after the answer.
    out.push_back(join({record(0, request("INVITE", "z9hG4bKa")), record(0x0D, ""),
                        record(0, request("CANCEL", "z9hG4bKa")), record(0xF0, ""), record(0xF0, "")}));
    return out;
}

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("-.!%*_+`'~").find(c) != std::string::npos;
}

std::string trimmed(std::string s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.back()))
        s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(s[i]))
        ++i;
    return s.substr(i);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("sip_user_agent_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 70000)
        return 0;
    auto clock = krel::make_shared<Sip::test::virtual_clock_dispatcher>();
    auto transport = krel::make_shared<recording_transport>(clock);
    Sip::global_info global;
    {
        std::vector<krel::auto_ptr<Sip::IncomingCall>> taken;
        std::vector<krel::auto_ptr<Sip::Call>> calls;
        krel::sdp::session_description answer;
        SIPLIB_FUZZ_CHECK(krel::sdp::parse(answer, "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
                                                    "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n"));
        auto ua = std::make_unique<Sip::UserAgent>(nullptr, global, transport, siplib_fuzz::fuzzAccount(), "Fuzz");
        Sip::Shared& engine = ua->engine();
        engine.setIncomingCallLimit(callLimit);
        auto rules = krel::make_shared<Sip::NonStandardHeaders>();
        ua->setNonStandardHeaders(rules);
        siplib_fuzz::forEachRawRecord(data, size, [&](std::uint8_t control, krel::array_const_ref<char> raw) {
            const std::string bytes(raw.data(), static_cast<std::size_t>(raw.size()));
            switch (control & 3) {
            case 0:
                if (krel::auto_ptr<Sip::tree> message = siplib_fuzz::parseDatagram(raw);
                    message && message->name == krel::stable_array<char>("Request")) {
                    Sip::set_attribute(*message, "transport", "udp");
                    engine.transactionLayer().receive_request(std::move(message));
                }
                break;
            case 1:
                while (ua->queuedIncomingCallCount() > 0) {
                    krel::auto_ptr<Sip::IncomingCall> call = ua->takeIncomingCall();
                    const int action = (control >> 2) & 3;
                    if (action == 1 || action == 3)
                        call->sendRinging();
                    if (action == 3) {
                        const bool open = !call->answered();
                        krel::auto_ptr<Sip::Call> accepted = call->accept(answer, "Fuzz");
                        SIPLIB_FUZZ_CHECK(static_cast<bool>(accepted) == open);
                        SIPLIB_FUZZ_CHECK(call->answered());
                        if (accepted)
                            calls.push_back(std::move(accepted));
                    }
                    if (action == 2)
                        call.reset();
                    else
                        taken.push_back(std::move(call));
                }
                break;
            case 2: {
                Sip::Uri record;
                const bool parsed = ua->parseDestination(
                    record, krel::string(krel::array_const_ref<char>(bytes.data(), static_cast<std::int32_t>(bytes.size()))));
                const bool blank = bytes.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
                SIPLIB_FUZZ_CHECK(parsed != blank);
                SIPLIB_FUZZ_CHECK(!parsed || !record.host.empty());
                break;
            }
            case 3: {
                const std::size_t colon = bytes.find(':');
                const std::string name = "X-" + bytes.substr(0, colon);
                const std::string value = colon == std::string::npos ? std::string() : bytes.substr(colon + 1);
                const bool safe = std::all_of(name.begin(), name.end(), isTokenChar) &&
                                  value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
                const bool accepted = rules->setHeaderRule(
                    "*", krel::array_const_ref<char>(name.data(), static_cast<std::int32_t>(name.size())),
                    krel::array_const_ref<char>(value.data(), static_cast<std::int32_t>(value.size())));
                SIPLIB_FUZZ_CHECK(accepted == safe);
                if (!accepted)
                    break;
                krel::auto_ptr<Sip::tree> message = engine.newRequest("MESSAGE");
                Sip::set_attribute(*message, "uri", "sip:bob@example.com");
                Sip::child_add(Sip::child_add(*message, "Headers"), "Call-ID").data = krel::stable_array<char>("m");
                auto id = engine.writeClientRequest(engine.currentRouteSet(), std::move(message), [] { return 1u; },
                                                    {}, {});
                Sip::parser p(Sip::framing::datagram);
                Sip::parsed_message_queue q;
                (void)p.consume(q, transport->last.view());
                SIPLIB_FUZZ_CHECK(q.size() == 1 && q.front().message);
                const Sip::tree& headers = Sip::child(*q.front().message, "Headers");
                bool found = false;
                for (const Sip::tree& h : headers.nodes)
                    if (Sip::same_nocase(h.name.view(), krel::array_const_ref<char>(
                                                              name.data(), static_cast<std::int32_t>(name.size()))))
                        found = found || trimmed(std::string(h.data.data(), static_cast<std::size_t>(h.data.size()))) ==
                                             trimmed(value);
                SIPLIB_FUZZ_CHECK(found);
                break;
            }
            }
            clock->run_pending();
            clock->advance_to(clock->now + 2500 * (control >> 4));
            SIPLIB_FUZZ_CHECK(ua->queuedIncomingCallCount() <= callLimit);
            std::size_t active = calls.size();
            for (const Sip::IncomingCall* call : ua->liveIncomingCalls())
                active += call->state() == Sip::IncomingCall::State::Accepted ? 0 : 1;
            SIPLIB_FUZZ_CHECK(engine.activeCallCount() == active);
        });
        calls.clear();
        ua.reset();
        taken.clear();
        clock->advance_to(clock->now + 70000);
    }
    SIPLIB_FUZZ_CHECK(clock->pending() == 0);
    return 0;
}
