// libFuzzer target: the answers a recipient's side sends to an outgoing MESSAGE.
//
// Input: records of a control byte, a 16-bit big-endian length and that many bytes of a SIP datagram.
// Each datagram that parses as a response is made to belong to the MESSAGE sent last (its Via,
// Call-ID, CSeq and From) and fed to the engine. Bit 0 of the control byte first replaces the message
// by a new one (the old one goes while its request may still be out); bits 4-7 move the clock in
// steps of 2500 ms afterwards.
//  - nothing crashes, leaks or reads freed memory, and nothing posted outlives the engine;
//  - each answer is cross-checked against our own parse of it: a provisional one keeps the message
//    Trying and shows in the last response; a 2xx delivers it; a 3xx with a Contact sends the next
//    request to that Contact until three have been followed; a 401 or 407 is either answered by the
//    engine with a request of a higher CSeq or ends the message Unauthorized, as a 403 does; any
//    other final answer fails it with a note that is the answer as text, its lines ending in LF;
//  - an outcome is never replaced, and every message posts exactly one notice when it gets one.
#include "Sip_OutgoingTextMessage.h"
#include "sip/sip_error.h"
#include "sip/sip_parser.h"
#include "tests/virtual_clock_dispatcher.h"

#include "sip_engine_fuzz_support.h"
#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using siplib_fuzz::join;
using siplib_fuzz::record;
using State = Sip::OutgoingTextMessage::State;

class recording_transport final : public Sip::abstract_transport {
public:
    explicit recording_transport(krel::shared_ptr<Sip::test::virtual_clock_dispatcher> d) : clock(std::move(d)) {}
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return clock; }
    void do_send(krel::auto_ptr<Sip::tree> message) override {
        SIPLIB_FUZZ_CHECK(message && !message->name.empty());
        if (Sip::attribute(*message, "method") == Sip::text_ref("MESSAGE")) {
            ++messagesSent;
            lastMessage = std::move(message);
        }
    }
    krel::shared_ptr<Sip::test::virtual_clock_dispatcher> clock;
    krel::auto_ptr<Sip::tree> lastMessage;
    int messagesSent = 0;
};

std::string answer(const std::string& status, const std::string& extra = "", const std::string& body = "") {
    return "SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nTo: <sip:bob@example.com>;tag=r\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::vector<std::uint8_t>> seeds() {
    const std::string contact = "Contact: <sip:bob@127.0.0.2:5070;transport=udp>\r\n";
    const std::string challenge = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5\r\n";
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back(join({record(0, answer("180 Ringing")), record(0, answer("200 OK", "X-Stored: 1\r\n"))}));
    out.push_back(join({record(0, answer("302 Moved", contact)), record(0, answer("301 Moved", contact)),
                        record(0, answer("302 Moved", contact)), record(0, answer("302 Moved", contact))}));
    out.push_back(join({record(0, answer("401 Unauthorized", challenge)), record(0, answer("401 Unauthorized", challenge)),
                        record(0, answer("202 Accepted"))}));
    out.push_back(join({record(0, answer("404 Not Found")), record(1, answer("500 Oops", "Content-Type: text/plain\r\n", "why")),
                        record(0x31, answer("302 Moved")), record(0, answer("603 Decline"))}));
    out.push_back(join({record(0xF0, ""), record(0xF0, ""), record(0, answer("200 OK"))}));
    return out;
}

krel::auto_ptr<Sip::TextMessage> text() {
    krel::auto_ptr<Sip::TextMessage> m(new Sip::TextMessage);
    m->contact.user = "bob";
    m->contact.host = "example.com";
    m->contentType.type = "text/plain";
    m->body = krel::string(Sip::text_ref("hello"));
    return m;
}

std::uint32_t cseqOf(const Sip::tree& message) {
    const Sip::text_ref t = Sip::child(Sip::child(message, "Headers"), "CSeq").data.view();
    std::uint32_t n = 0;
    for (char c : t)
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    return n;
}

// One message and what its owner has seen of it.
struct Watched {
    std::unique_ptr<Sip::OutgoingTextMessage::Standard> message;
    int notices = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("sip_outgoing_text_message_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 70000)
        return 0;
    auto clock = krel::make_shared<Sip::test::virtual_clock_dispatcher>();
    auto transport = krel::make_shared<recording_transport>(clock);
    Sip::global_info global;
    {
        auto settings = siplib_fuzz::fuzzAccount();
        settings->ProxyUserName = "alice";
        settings->ProxyPassword = "secret";
        auto* engine = new Sip::Shared(nullptr, global, transport, std::move(settings), "Fuzz");
        engine->addRef();
        {
            auto watched = std::make_unique<Watched>();
            const auto start = [&] {
                watched = std::make_unique<Watched>();
                watched->message = std::make_unique<Sip::OutgoingTextMessage::Standard>(*engine, text());
                Watched* w = watched.get();
                w->message->notifyStateChanged(krel::make_message([w] { ++w->notices; }));
            };
            start();
            siplib_fuzz::forEachRecord(data, size, [&](std::uint8_t control, krel::auto_ptr<Sip::tree> response) {
                if (control & 1)
                    start();
                Sip::OutgoingTextMessage::Standard& m = *watched->message;
                if (response && response->name == krel::stable_array<char>("Response") && transport->lastMessage) {
                    const State before = m.state();
                    const int sentBefore = transport->messagesSent;
                    const std::uint32_t cseqBefore = cseqOf(*transport->lastMessage);
                    const std::int32_t redirectsBefore = m.redirectionCount();
                    siplib_fuzz::belongTo(*response, *transport->lastMessage);
                    const Sip::tree copy(*response);
                    engine->transactionLayer().receive_response(std::move(response));
                    clock->run_pending();

                    const std::string code(Sip::attribute(copy, "code"));
                    const Sip::tree& contact =
                        Sip::child(Sip::child(Sip::child(Sip::child(copy, "Headers"), "Contact-List"), "Contact"), "Uri");
                    if (before != State::Trying) {
                        SIPLIB_FUZZ_CHECK(m.state() == before);
                        SIPLIB_FUZZ_CHECK(transport->messagesSent == sentBefore);
                    } else if (code.empty() || code[0] == '1') {
                        SIPLIB_FUZZ_CHECK(m.state() == State::Trying);
                        SIPLIB_FUZZ_CHECK(m.requestInProgress());
                        SIPLIB_FUZZ_CHECK(std::string(m.lastResponse().code.view()) == code);
                    } else if (code[0] == '2') {
                        SIPLIB_FUZZ_CHECK(m.state() == State::Delivered);
                    } else if (code[0] == '3') {
                        SIPLIB_FUZZ_CHECK(m.redirectionCount() == redirectsBefore + 1);
                        const bool follows = !contact.name.empty() && m.redirectionCount() <= 3;
                        SIPLIB_FUZZ_CHECK((m.state() == State::Trying) == follows);
                        SIPLIB_FUZZ_CHECK((transport->messagesSent == sentBefore + 1) == follows);
                        if (follows) {
                            SIPLIB_FUZZ_CHECK(cseqOf(*transport->lastMessage) == cseqBefore + 1);
                            SIPLIB_FUZZ_CHECK(Sip::attribute(*transport->lastMessage, "host") ==
                                              Sip::attribute(contact, "host"));
                        } else {
                            SIPLIB_FUZZ_CHECK(m.state() == State::Error);
                        }
                    } else if (code == "401" || code == "407") {
                        const bool answered = m.state() == State::Trying;
                        SIPLIB_FUZZ_CHECK(answered || m.state() == State::Unauthorized);
                        SIPLIB_FUZZ_CHECK(answered == (transport->messagesSent == sentBefore + 1));
                        if (answered)
                            SIPLIB_FUZZ_CHECK(cseqOf(*transport->lastMessage) == cseqBefore + 1);
                    } else if (code == "403") {
                        SIPLIB_FUZZ_CHECK(m.state() == State::Unauthorized);
                    } else {
                        SIPLIB_FUZZ_CHECK(m.state() == State::Error);
                        krel::error_stack errors;
                        m.errors(errors);
                        SIPLIB_FUZZ_CHECK(errors.size() == 1);
                        const std::string note(errors[0].note.view());
                        SIPLIB_FUZZ_CHECK(note.rfind("SIP/2.0 " + code + " ", 0) == 0);
                        // Line ends are LF alone; a CR the peer put inside a value stays.
                        const std::size_t firstLineEnd = note.find('\n');
                        SIPLIB_FUZZ_CHECK(firstLineEnd != std::string::npos && note[firstLineEnd - 1] != '\r');
                    }
                    if (m.state() != State::Trying)
                        SIPLIB_FUZZ_CHECK(!m.requestInProgress());
                }
                clock->advance_to(clock->now + 2500 * (control >> 4));
                SIPLIB_FUZZ_CHECK(watched->notices == (m.state() == State::Trying ? 0 : 1));
            });
            watched.reset();
            clock->advance_to(clock->now + 70000);
        }
        engine->release();
    }
    SIPLIB_FUZZ_CHECK(clock->pending() == 0);
    return 0;
}
