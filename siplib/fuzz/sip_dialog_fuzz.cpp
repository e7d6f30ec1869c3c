// libFuzzer target: the engine's incoming dispatch and its dialogs.
//
// The engine takes calls (an INVITE handler whose owner answers 200 and then reads and answers what
// its dialog queues) and has an INVITE of its own in flight with reliable provisional responses on.
// Input: records of a control byte, a 16-bit big-endian length and that many bytes of a SIP datagram.
// A request arrives as received traffic (control bit 0 gives it the To tag and Call-ID of the newest
// dialog, so that in-dialog matching, the CSeq checks and the queue are reached); a response is made to
// belong to our INVITE (its Via, Call-ID, CSeq and From). Bit 1 ends the newest call (its BYE is the
// close request); bits 4-7 move the clock in steps of 2500 ms afterwards.
//  - nothing crashes, leaks or reads freed memory;
//  - the bound on incoming calls and on each dialog's queue holds;
//  - the creation's handlers hear of at most one dialog, and nothing the engine posted outlives it.
#include "Sip_Dialog.h"
#include "Sip_Shared.h"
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

class recording_transport final : public Sip::abstract_transport {
public:
    explicit recording_transport(krel::shared_ptr<Sip::test::virtual_clock_dispatcher> d) : clock(std::move(d)) {}
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return clock; }
    void do_send(krel::auto_ptr<Sip::tree> message) override {
        SIPLIB_FUZZ_CHECK(message && !message->name.empty());
        if (Sip::attribute(*message, "method") == Sip::text_ref("INVITE"))
            lastInvite = std::move(message);
    }
    krel::shared_ptr<Sip::test::virtual_clock_dispatcher> clock;
    krel::auto_ptr<Sip::tree> lastInvite;
};

std::string request(const std::string& method, const std::string& cseq, const std::string& extra = "") {
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + method + cseq +
           "\r\nFrom: <sip:bob@example.com>;tag=b\r\nTo: <sip:alice@example.com>\r\nCall-ID: in\r\nCSeq: " + cseq +
           " " + method + "\r\nContact: <sip:bob@127.0.0.1:5070>\r\nRecord-Route: <sip:p1;lr>, <sip:p2>\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

std::string response(const std::string& status, const std::string& headers) {
    return "SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nTo: <sip:bob@example.com>;tag=s\r\n" +
           "Contact: <sip:bob@127.0.0.1:5080>\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

std::vector<std::vector<std::uint8_t>> seeds() {
    const std::string reliable = "Require: 100rel\r\nRSeq: 5\r\n";
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back(join({record(0, request("INVITE", "1")), record(1, request("ACK", "1")),
                        record(1, request("INFO", "3")), record(1, request("INFO", "2")),
                        record(1, request("BYE", "4294967296")), record(3, request("BYE", "5"))}));
    out.push_back(join({record(0, response("180 Ringing", reliable)), record(0, response("180 Ringing", reliable)),
                        record(0, response("183 Progress", "Require: 100rel\r\nRSeq: 6\r\n")),
                        record(0, response("200 OK", "Record-Route: <sip:a;lr>, <sip:b>\r\n")),
                        record(0x10, response("200 OK", ""))}));
    out.push_back(join({record(0, request("SUBSCRIBE", "1", "Event: presence\r\n")),
                        record(0, request("NOTIFY", "1", "Event: presence\r\n")),
                        record(0, request("OPTIONS", "1", "User-Agent: x\r\n"))}));
    out.push_back(join({record(0, response("100 Trying", "")), record(0, response("486 Busy Here", ""))}));
    return out;
}

// One incoming call's owner: answers its INVITE, then reads and answers each request of the dialog.
struct owner {
    krel::auto_ptr<Sip::Dialog> dialog;
    void arm() {
        dialog->notifyServerRequest(krel::make_message([this] {
            auto [id, request] = dialog->readServerRequest();
            arm();
            if (Sip::attribute(*request, "method") != Sip::text_ref("ACK"))
                dialog->writeServerResponse(id, dialog->engine().createServerResponse(*request, "200", "OK"));
        }));
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("sip_dialog_fuzz", seeds());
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
        settings->Optional_.EnableEarlySessionUpdates = (size & 1) != 0;
        settings->Optional_.RequiredRemoteUserAgent = (size & 2) != 0 ? "x%" : "";
        auto* engine = new Sip::Shared(nullptr, global, transport, std::move(settings), "Fuzz");
        engine->addRef();
        engine->setIncomingCallLimit(4);
        std::vector<std::unique_ptr<owner>> calls;
        int formed = 0;
        {
            krel::handle2 invites = engine->registerDialogRequestHandler(
                "INVITE", [&](krel::auto_ptr<Sip::Dialog> d, Sip::Shared::id_type id, krel::auto_ptr<Sip::tree> r) {
                    SIPLIB_FUZZ_CHECK(d && r);
                    auto o = std::make_unique<owner>();
                    o->dialog = std::move(d);
                    o->dialog->setCloseRequest(engine->newRequest("BYE"));
                    o->arm();
                    o->dialog->writeServerResponse(id, engine->createServerResponse(*r, "200", "OK"));
                    calls.push_back(std::move(o));
                });
            krel::handle2 subscribes = engine->registerSubscribeRequestHandler(
                "presence", [&](krel::auto_ptr<Sip::Dialog> d, Sip::Shared::id_type id, krel::auto_ptr<Sip::tree> r) {
                    d->writeServerResponse(id, engine->createServerResponse(*r, "202", "Accepted"));
                });
            std::vector<krel::auto_ptr<Sip::Dialog>> ours;
            krel::auto_ptr<Sip::tree> invite = engine->newRequest("INVITE");
            Sip::set_attribute(*invite, "uri", "sip:bob@example.com");
            auto creation = engine->createDialog(
                std::move(invite), engine->newRequest("BYE"),
                [&](krel::auto_ptr<Sip::Dialog> d, krel::auto_ptr<Sip::tree>, krel::auto_ptr<Sip::tree> response) {
                    SIPLIB_FUZZ_CHECK(response);
                    if (d) {
                        ++formed;
                        ours.push_back(std::move(d));
                    }
                },
                [&](krel::shared_ptr<const krel::error_stack> error) { SIPLIB_FUZZ_CHECK(error); });
            siplib_fuzz::forEachRecord(data, size, [&](std::uint8_t control, krel::auto_ptr<Sip::tree> message) {
                if (message && message->name == krel::stable_array<char>("Request")) {
                    if ((control & 1) && !calls.empty() && calls.back()->dialog) {
                        Sip::tree& headers = Sip::child_add(*message, "Headers");
                        const Sip::DialogId& id = calls.back()->dialog->id();
                        Sip::set_attribute(Sip::child_add(Sip::child_add(headers, "To"), "Params"), "tag",
                                           id.localTag.view());
                        Sip::child_add(headers, "Call-ID").data = id.callId;
                    }
                    engine->transactionLayer().receive_request(std::move(message));
                } else if (message) {
                    if (transport->lastInvite)
                        siplib_fuzz::belongTo(*message, *transport->lastInvite);
                    engine->transactionLayer().receive_response(std::move(message));
                }
                if ((control & 2) && !calls.empty())
                    calls.pop_back();
                clock->advance_to(clock->now + 2500 * (control >> 4));
                SIPLIB_FUZZ_CHECK(engine->incomingCallCount() <= 4);
                for (const auto& c : calls)
                    SIPLIB_FUZZ_CHECK(!c->dialog || c->dialog->queuedRequestCount() <= Sip::Dialog::maxQueuedRequests);
                SIPLIB_FUZZ_CHECK(formed <= 1);
            });
            calls.clear();
            ours.clear();
            creation.reset();
            clock->advance_to(clock->now + 70000);
        }
        engine->release();
    }
    SIPLIB_FUZZ_CHECK(clock->pending() == 0);
    return 0;
}
