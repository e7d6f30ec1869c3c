// libFuzzer target: the notifier's requests through a live subscription.
//
// A subscription (bit 0 of the input's size chooses the text or the header callback) is answered 200
// and so holds its dialog. Input: records of a control byte, a 16-bit big-endian length and that many
// bytes of a SIP datagram. Each parsed request is put into the dialog (its To and From tags, Call-ID
// and a rising CSeq number are set, its method kept) and fed to the engine. A subscription that has
// ended is reset and subscribed again first; bits 4-7 of the control byte move the clock in steps of
// 2500 ms afterwards (refreshes, answered 200 as well when bit 1 is set).
//  - nothing crashes, leaks or reads freed memory, and nothing posted outlives the engine;
//  - a request the dialog took (the engine recorded its CSeq) is cross-checked against our own parse
//    of it: a NOTIFY with a body and a content type reaches the owner once, with exactly that type
//    and body, any other request reaches it not at all; the state is Terminated exactly when the
//    Subscription-State says "terminated"; a method other than NOTIFY is answered 501.
#include "Sip_Dialog.h"
#include "Sip_Subscription.h"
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
using State = Sip::Subscription::State;

class recording_transport final : public Sip::abstract_transport {
public:
    explicit recording_transport(krel::shared_ptr<Sip::test::virtual_clock_dispatcher> d) : clock(std::move(d)) {}
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return clock; }
    void do_send(krel::auto_ptr<Sip::tree> message) override {
        SIPLIB_FUZZ_CHECK(message && !message->name.empty());
        if (Sip::attribute(*message, "method") == Sip::text_ref("SUBSCRIBE"))
            lastSubscribe = std::move(message);
        else
            lastSent = std::move(message);
    }
    krel::shared_ptr<Sip::test::virtual_clock_dispatcher> clock;
    krel::auto_ptr<Sip::tree> lastSubscribe;
    krel::auto_ptr<Sip::tree> lastSent;
};

std::string notify(const std::string& state, const std::string& type, const std::string& body,
                   const std::string& method = "NOTIFY") {
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKn\r\n"
                    "From: <sip:alice@example.com>\r\nTo: <sip:alice@example.com>\r\nCall-ID: x\r\nCSeq: 1 " +
           method + "\r\nContact: <sip:notifier@127.0.0.1:5070>\r\nEvent: message-summary\r\n" +
           (state.empty() ? "" : "Subscription-State: " + state + "\r\n") +
           (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::vector<std::vector<std::uint8_t>> seeds() {
    const std::string summary = "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n";
    const std::string dialogInfo = "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
                                   "version=\"0\" state=\"full\" entity=\"sip:bob@example.com\"/>";
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back(join({record(0, notify("active;expires=600", "application/simple-message-summary", summary)),
                        record(0, notify("pending", "", "")),
                        record(0, notify("TERMINATED;reason=timeout", "application/simple-message-summary", summary)),
                        record(0, notify("active", "application/dialog-info+xml;charset=utf-8", dialogInfo))}));
    out.push_back(join({record(0, notify("active", "", "no type")), record(0, notify("", "text/plain", "")),
                        record(0, notify("terminatedx", "text/plain", "x")), record(0, notify("", "", "", "INFO")),
                        record(0x72, notify("active", "text/plain", "after a refresh"))}));
    out.push_back(join({record(0, notify("terminated", "", "")), record(0, notify("active", "a/b", "again"))}));
    return out;
}

// The 200 of a SUBSCRIBE: its Via, Call-ID, CSeq and From, our To tag "n" and the notifier's Contact.
krel::auto_ptr<Sip::tree> okTo(const Sip::tree& subscribe) {
    const std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nTo: <sip:alice@example.com>;tag=n\r\n"
                             "Contact: <sip:notifier@127.0.0.1:5070>\r\nExpires: 600\r\nContent-Length: 0\r\n\r\n";
    krel::auto_ptr<Sip::tree> response =
        siplib_fuzz::parseDatagram(Sip::text_ref(text.data(), static_cast<std::int32_t>(text.size())));
    siplib_fuzz::belongTo(*response, subscribe);
    Sip::set_attribute(*response, "transport", "udp");
    return response;
}

bool sameNocase(Sip::text_ref a, const char* b) {
    return Sip::same_nocase(a, Sip::text_ref(b));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("sip_subscription_notify_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 70000)
        return 0;
    auto clock = krel::make_shared<Sip::test::virtual_clock_dispatcher>();
    auto transport = krel::make_shared<recording_transport>(clock);
    Sip::global_info global;
    {
        auto* engine = new Sip::Shared(nullptr, global, transport, siplib_fuzz::fuzzAccount(), "Fuzz");
        engine->addRef();
        {
            std::vector<std::pair<std::string, std::string>> delivered;
            krel::auto_ptr<Sip::Subscription::Parameters> p(new Sip::Subscription::Parameters);
            p->uri.user = "alice";
            p->uri.host = "example.com";
            p->to = p->uri;
            p->package = "message-summary";
            std::unique_ptr<Sip::Subscription> sub;
            if (size & 1)
                sub = std::make_unique<Sip::Subscription>(*engine, std::move(p), [&](krel::string t, krel::string b) {
                    delivered.emplace_back(std::string(t.data(), static_cast<std::size_t>(t.size())),
                                           std::string(b.data(), static_cast<std::size_t>(b.size())));
                });
            else
                sub = std::make_unique<Sip::Subscription>(
                    *engine, std::move(p), [&](krel::auto_ptr<Sip::tree> header, krel::string b) {
                        SIPLIB_FUZZ_CHECK(header && header->name == krel::stable_array<char>("Content-Type"));
                        const Sip::text_ref t = Sip::attribute(*header, "type");
                        delivered.emplace_back(std::string(t.data(), static_cast<std::size_t>(t.size())),
                                               std::string(b.data(), static_cast<std::size_t>(b.size())));
                    });
            const auto answerSubscribe = [&] {
                if (transport->lastSubscribe)
                    engine->transactionLayer().receive_response(okTo(*transport->lastSubscribe));
                clock->run_pending();
            };
            answerSubscribe();
            std::uint32_t cseq = 0;
            siplib_fuzz::forEachRecord(data, size, [&](std::uint8_t control, krel::auto_ptr<Sip::tree> message) {
                if (sub->state() != State::Subscribed) {
                    sub->resetSilently();
                    sub->subscribe();
                    answerSubscribe();
                }
                if (!message || !(message->name == krel::stable_array<char>("Request")) || !sub->dialog())
                    return;
                const Sip::DialogId id = sub->dialog()->id();
                Sip::tree& headers = Sip::child_add(*message, "Headers");
                Sip::set_attribute(Sip::child_add(Sip::child_add(headers, "To"), "Params"), "tag", id.localTag.view());
                Sip::set_attribute(Sip::child_add(Sip::child_add(headers, "From"), "Params"), "tag", id.remoteTag.view());
                Sip::child_add(headers, "Call-ID").data = id.callId;
                const std::string number = std::to_string(++cseq);
                Sip::tree& cseqNode = Sip::child_add(headers, "CSeq");
                cseqNode.data = krel::stable_array<char>(Sip::text_ref(number.data(), static_cast<std::int32_t>(number.size())));
                Sip::set_attribute(cseqNode, "method", Sip::attribute(*message, "method"));
                // A branch of its own, so that the transaction layer takes no record for a retransmission.
                Sip::tree& via = Sip::child_add(Sip::child_add(headers, "Via-List"), "Via");
                const std::string branch = "z9hG4bKf" + number;
                Sip::set_attribute(Sip::child_add(via, "Params"), "branch",
                                   Sip::text_ref(branch.data(), static_cast<std::int32_t>(branch.size())));
                const Sip::tree copy(*message);

                const std::size_t before = delivered.size();
                transport->lastSent.reset();
                engine->transactionLayer().receive_request(std::move(message));
                clock->run_pending();

                const Sip::DialogData* record = engine->findDialog(id);
                // A terminating NOTIFY takes the dialog's record with it; only a request of the dialog ends it.
                const bool took = sub->state() == State::Terminated ||
                                  (record && record->remoteSeqNo == cseq &&
                                   Sip::attribute(copy, "method") != Sip::text_ref("ACK"));
                if (took) {
                    const Sip::tree& h = Sip::child(copy, "Headers");
                    const bool isNotify = Sip::attribute(copy, "method") == Sip::text_ref("NOTIFY");
                    const Sip::text_ref body = Sip::child(copy, "Body").data.view();
                    const bool hasType = h.find_node_index("Content-Type") >= 0;
                    const Sip::text_ref type = Sip::attribute(Sip::child(h, "Content-Type"), "type");
                    const bool expected = isNotify && !body.empty() && hasType && ((size & 1) == 0 || !type.empty());
                    SIPLIB_FUZZ_CHECK(delivered.size() == before + (expected ? 1 : 0));
                    if (expected) {
                        SIPLIB_FUZZ_CHECK(delivered.back().first == std::string(type.data(), static_cast<std::size_t>(type.size())));
                        SIPLIB_FUZZ_CHECK(delivered.back().second == std::string(body.data(), static_cast<std::size_t>(body.size())));
                    }
                    const bool terminated =
                        isNotify && sameNocase(Sip::attribute(Sip::child(h, "Subscription-State"), "state"), "terminated");
                    SIPLIB_FUZZ_CHECK((sub->state() == State::Terminated) == terminated);
                    SIPLIB_FUZZ_CHECK(terminated == (sub->dialog() == nullptr));
                    if (!isNotify && transport->lastSent)
                        SIPLIB_FUZZ_CHECK(Sip::attribute(*transport->lastSent, "code") == Sip::text_ref("501"));
                } else {
                    SIPLIB_FUZZ_CHECK(delivered.size() == before);
                }
                clock->advance_to(clock->now + 2500 * (control >> 4));
                if ((control & 2) && sub->state() == State::Refreshing && transport->lastSubscribe)
                    answerSubscribe();
            });
            sub.reset();
            clock->advance_to(clock->now + 70000);
        }
        engine->release();
    }
    SIPLIB_FUZZ_CHECK(clock->pending() == 0);
    return 0;
}
