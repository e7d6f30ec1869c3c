// libFuzzer target: an established SIP call (Sip::Call), outgoing or accepted incoming, taking what the
// peer sends in its dialog (re-INVITE, UPDATE, INFO, NOTIFY, REFER, BYE, ACK, PRACK, anything else and
// responses to our requests) between the moves of the layer above (answers to their offer, our offers,
// transfers both ways, INFO, reports of a transfer's new call, cancelled observers, hang-up) and clock
// steps. The input is described in tests/sip_call_fuzz_seed.h, whose recorder writes the call tests'
// inputs as seeds.
//  - nothing crashes, leaks or reads freed memory;
//  - every request of the peer that reached the engine in good form gets exactly one final response,
//    once the call is hung up and the clock has run out (retransmissions repeat that one);
//  - the call state and the offer state always have names;
//  - no observer hears anything once it is cancelled, and nothing is heard once the call is gone; a
//    transfer's completion runs at most once;
//  - the target and the Replaces of our REFER read back from its wire text as they were written, and
//    so do the target and Replaces of a REFER we accept, written into a request;
//  - the identities a sipfrag INFO leaves agree with what the contact parser makes of its lines;
//  - nothing the engine posted outlives it.
#include "Sip_Call.h"
#include "Sip_IncomingCall.h"
#include "Sip_UserAgent.h"
#include "krel_sdp_parser.h"
#include "krel_time.h"
#include "sip/sip_parser.h"
#include "sip/sip_writer.h"
#include "tests/sip_call_fuzz_seed.h"
#include "tests/virtual_clock_dispatcher.h"

#include "fuzz_string_cache.h"
#include "sip_engine_fuzz_support.h"
#include "siplib_fuzz_seeds.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Sip::call_fuzz;
using siplib_fuzz::join;
using siplib_fuzz::record;
using Sip::text_ref;
using Sip::tree;

text_ref textOf(const std::string& s) { return text_ref(s.data(), static_cast<std::int32_t>(s.size())); }
std::string str(text_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

const tree& headersOf(const tree& message) { return Sip::child(message, "Headers"); }

// What ties a response to the request it answers, as the transaction layer matches them (RFC 3261
// section 17.2.3): the top Via's branch and the method, which a response names in its CSeq.
std::string transactionKey(const tree& message) {
    const tree& headers = headersOf(message);
    return str(Sip::attribute(Sip::child(Sip::child(Sip::child(headers, "Via-List"), "Via"), "Params"), "branch")) +
           "|" + str(Sip::attribute(Sip::child(headers, "CSeq"), "method"));
}

class recording_transport final : public Sip::abstract_transport {
public:
    explicit recording_transport(krel::shared_ptr<Sip::test::virtual_clock_dispatcher> d) : clock(std::move(d)) {}
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return clock; }
    void do_send(krel::auto_ptr<tree> message) override {
        SIPLIB_FUZZ_CHECK(message && !message->name.empty());
        const text_ref code = Sip::attribute(*message, "code");
        if (!code.empty()) {
            if (code[0] != '1')
                finals[transactionKey(*message)].insert(str(code));
            return;
        }
        const std::string method = str(Sip::attribute(*message, "method"));
        ++sentCount[method];
        if (method == "REFER") {
            lastReferText.clear();
            Sip::write_message(lastReferText, *message, false);
        }
        if (method != "ACK")
            lastRequest[method] = std::move(message);
    }
    krel::shared_ptr<Sip::test::virtual_clock_dispatcher> clock;
    // The distinct final codes sent per transaction.
    std::map<std::string, std::set<std::string>> finals;
    std::map<std::string, krel::auto_ptr<tree>> lastRequest;
    std::map<std::string, int> sentCount;
    krel::string lastReferText;
};

const char* const answerSdp = "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
const char* const peerSdp = "v=0\r\no=bob 2 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 6000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";

std::string withBody(const std::string& head, const std::string& body, const std::string& type = "application/sdp") {
    return head + (body.empty() ? "" : "Content-Type: " + type + "\r\n") + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string peerRequest(const std::string& method, int cseq, const std::string& extra = "", const std::string& body = "",
                        const std::string& type = "application/sdp", const std::string& toTag = ";tag=a") {
    return withBody(method + " sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bKf" +
                        method + std::to_string(cseq) +
                        "\r\nFrom: <sip:bob@example.com>;tag=b\r\nTo: <sip:alice@example.com>" + toTag +
                        "\r\nCall-ID: c\r\nCSeq: " +
                        std::to_string(cseq) + " " + (method == "ACK" ? "INVITE" : method) +
                        "\r\nContact: <sip:bob@127.0.0.1:5080>\r\nMax-Forwards: 70\r\n" + extra,
                    body, type);
}

std::string peerResponse(const std::string& status, const std::string& method, const std::string& body = "") {
    return withBody("SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nFrom: <sip:alice@example.com>;tag=x\r\n"
                    "To: <sip:bob@example.com>;tag=uas\r\nCall-ID: c\r\nCSeq: 1 " + method +
                        "\r\nContact: <sip:bob@127.0.0.1:5080>\r\n",
                    body);
}

std::vector<std::uint8_t> moveRecord(move m, const std::string& argument = "") {
    return record(kindMove, std::string(1, static_cast<char>(m)) + argument);
}

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    const auto mode = [](std::uint8_t m) { return std::vector<std::uint8_t>{m}; };
    // Their re-INVITE answered, the ACK, our offer, their answer, their BYE.
    out.push_back(join({mode(0), record(kindRequest, peerRequest("INVITE", 101, "", peerSdp)),
                        moveRecord(move::acceptTheirOffer), record(kindRequest, peerRequest("ACK", 101)),
                        moveRecord(move::makeOffer, answerSdp), record(kindResponse, peerResponse("200 OK", "INVITE", peerSdp)),
                        record(kindRequest, peerRequest("BYE", 102))}));
    // Accepted incoming call: the ACK, an offerless re-INVITE answered with our offer.
    out.push_back(join({mode(modeIncoming), record(kindRequest, peerRequest("ACK", 1)),
                        record(kindRequest, peerRequest("INVITE", 2)), moveRecord(move::acceptTheirOffer),
                        record(kindRequest, peerRequest("ACK", 2, "", peerSdp)), record(kindClock, std::string("\x00\x80\x00", 3))}));
    // A REFER with Replaces held, accepted, the new call's progress reported.
    out.push_back(join({mode(0),
                        record(kindRequest, peerRequest("REFER", 101,
                                                        "Refer-To: <sip:carol@example.com?Replaces=x%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n"
                                                        "Referred-By: <sip:bob@example.com>\r\n")),
                        moveRecord(move::acceptTransfer), moveRecord(move::reportInviteResponse, "180 Ringing"),
                        moveRecord(move::reportInviteResponse, "200 OK"), record(kindResponse, peerResponse("200 OK", "NOTIFY"))}));
    // Our transfer followed by the transferee's sipfrag NOTIFYs; an INFO with sipfrag identities.
    out.push_back(join({mode(0), moveRecord(move::blindTransfer, "sip:carol@example.com\nx@h;to-tag=1;from-tag=2"),
                        record(kindResponse, peerResponse("202 Accepted", "REFER")),
                        record(kindRequest, peerRequest("NOTIFY", 101, "Event: refer\r\nSubscription-State: active\r\n",
                                                        "SIP/2.0 100 Trying\r\n", "message/sipfrag")),
                        record(kindRequest, peerRequest("NOTIFY", 102, "Event: refer\r\nSubscription-State: terminated\r\n",
                                                        "SIP/2.0 200 OK\r\n", "message/sipfrag")),
                        record(kindRequest, peerRequest("INFO", 103, "", "From: \"Carol\" <sip:carol@example.com>\r\nTo: sip:dave@example.com\r\n",
                                                        "message/sipfrag"))}));
    // Transfers whose Replaces cannot go out as it is: separators that must be escaped, a CR LF that
    // must not be sent at all, and then one that goes.
    out.push_back(join({mode(0), moveRecord(move::blindTransfer, "sip:carol@example.com\n\"x&Subject=hi>\""),
                        moveRecord(move::blindTransfer, "sip:carol@example.com\nabc\r\nX-Injected: 1;to-tag=1;from-tag=2"),
                        moveRecord(move::blindTransfer, "sip:carol@example.com\nx@h;to-tag=1;from-tag=2"),
                        record(kindResponse, peerResponse("202 Accepted", "REFER"))}));
    // UPDATE offers in every state, glare, a cancelled observer set and the hang-up with an offer held.
    out.push_back(join({mode(modeEarlySessionUpdates | modeRemoteControl), moveRecord(move::makeOffer, answerSdp),
                        record(kindRequest, peerRequest("UPDATE", 101, "", peerSdp)),
                        record(kindResponse, peerResponse("491 Request Pending", "INVITE")),
                        record(kindRequest, peerRequest("UPDATE", 102, "", peerSdp)), moveRecord(move::cancelObservers),
                        record(kindRequest, peerRequest("NOTIFY", 103, "Event: hold\r\n")),
                        record(kindRequest, peerRequest("INVITE", 104, "", peerSdp)), moveRecord(move::hangUp)}));
    out.push_back(join({mode(modeOfferless | modeNoTransferConfirmation), moveRecord(move::attendedTransfer),
                        record(kindResponse, peerResponse("202 Accepted", "REFER")), moveRecord(move::networkChanged),
                        record(kindRequest, peerRequest("PRACK", 101)), moveRecord(move::writeInfo, "\x01hello")}));
    return out;
}

// The peer's messages come from 127.0.0.1:5080 to our 127.0.0.1:5060.
void markReceived(tree& message, bool reliable) {
    Sip::set_attribute(message, "transport", reliable ? "tcp" : "udp");
    Sip::set_attribute(message, "host", "127.0.0.1");
    Sip::set_attribute(message, "port", "5080");
    Sip::set_attribute(message, "localhost", "127.0.0.1");
    Sip::set_attribute(message, "localport", "5060");
}

void setTag(tree& header, text_ref tag) { Sip::set_attribute(Sip::child_add(header, "Params"), "tag", tag); }

// The first message of a wire text; null when it does not parse.
krel::auto_ptr<tree> reparse(const krel::string& text) {
    Sip::parser p(Sip::framing::datagram);
    Sip::parsed_message_queue q;
    (void)p.consume(q, text.view());
    if (q.size() != 1)
        return {};
    return std::move(q.front().message);
}

// One observer of the call that counts what it hears and checks that it may hear it.
struct Watch {
    using Installer = void (Sip::Call::*)(krel::auto_ptr<krel::message>);
    Sip::Call* call = nullptr;
    Installer install = nullptr;
    bool rearm = true;
    const bool* silenced = nullptr;
    int heard = 0;
    void arm() {
        (call->*install)(krel::make_message([this] {
            SIPLIB_FUZZ_CHECK(!*silenced);
            ++heard;
            if (rearm)
                arm();
        }));
    }
};

struct Run {
    Run(Sip::Shared& e, recording_transport& t, Sip::test::virtual_clock_dispatcher& c, krel::time::fake_clock& m)
        : engine(e), transport(t), clock(c), monotonic(m) {}

    Sip::Shared& engine;
    recording_transport& transport;
    Sip::test::virtual_clock_dispatcher& clock;
    krel::time::fake_clock& monotonic;
    krel::auto_ptr<Sip::Call> call;
    Sip::DialogId id;
    krel::sdp::session_description answer;
    bool cancelled = false; // the observers were cancelled
    bool gone = false;      // the call was hung up
    std::vector<std::unique_ptr<Watch>> watches;
    Watch* theirOffer = nullptr;
    // Our peer requests that reached the engine in good form, and the INVITE CSeq numbers that a 2xx answered.
    std::vector<std::string> served;
    std::vector<std::pair<std::string, std::string>> invites; // key, CSeq number
    std::set<std::string> ambiguous;
    std::shared_ptr<std::vector<int>> transferRuns = std::make_shared<std::vector<int>>();

    void settle() { clock.run_pending(); }
    void advance(std::int64_t ms) {
        monotonic.advance_ms(ms);
        clock.advance_to(clock.now + ms);
    }

    void watchEverything() {
        const auto add = [&](Watch::Installer install, bool rearm) {
            auto w = std::make_unique<Watch>();
            w->call = call.get();
            w->install = install;
            w->rearm = rearm;
            w->silenced = &cancelled;
            w->arm();
            watches.push_back(std::move(w));
            return watches.back().get();
        };
        add(&Sip::Call::notifyStateChanged, true);
        add(&Sip::Call::notifyRemoteContactChanged, true);
        add(&Sip::Call::notifyRemoteControlHoldRequest, true);
        add(&Sip::Call::notifyRemoteControlUnholdRequest, true);
        add(&Sip::Call::notifyTransferOffered, true);
        // Posted again at once while their offer waits: armed again after each record instead.
        theirOffer = add(&Sip::Call::notifyTheirOfferChanged, false);
        const bool* silenced = &cancelled;
        call->notifyINFO(Sip::Call::RequestCallback([silenced](krel::auto_ptr<tree>) { SIPLIB_FUZZ_CHECK(!*silenced); }));
        call->notifyNOTIFY(Sip::Call::RequestCallback([silenced](krel::auto_ptr<tree>) { SIPLIB_FUZZ_CHECK(!*silenced); }));
    }

    void cancelObservers() {
        call->cancelStateChanged();
        call->cancelTheirOfferChanged();
        call->cancelRemoteContactChanged();
        call->cancelRemoteControlHoldRequest();
        call->cancelRemoteControlUnholdRequest();
        call->cancelTransferOffered();
        call->cancelINFO();
        call->cancelNOTIFY();
        cancelled = true;
    }

    void hangUp(bool bye) {
        gone = true;
        cancelled = true;
        if (bye)
            Sip::Call::destroyWithWarning(std::move(call), Sip::Warning(text_ref("fuzz")));
        else
            Sip::Call::destroyWithoutBye(std::move(call));
    }

    Sip::Call::TransferCompletion transferCompletion() {
        const std::size_t index = transferRuns->size();
        transferRuns->push_back(0);
        const bool* goneFlag = &gone;
        return Sip::Call::TransferCompletion([runs = transferRuns, index, goneFlag](bool) {
            SIPLIB_FUZZ_CHECK(!*goneFlag);
            SIPLIB_FUZZ_CHECK(++(*runs)[index] == 1);
        });
    }

    // ---- the peer's request
    void request(std::uint8_t control, krel::array_const_ref<char> bytes) {
        krel::auto_ptr<tree> message = siplib_fuzz::parseDatagram(bytes);
        if (!message || message->name != krel::stable_array<char>("Request"))
            return;
        tree& headers = Sip::child_add(*message, "Headers");
        if (!(control & flagKeepIds)) {
            Sip::child_add(headers, "Call-ID").data = krel::stable_array<char>(id.callId.view());
            setTag(Sip::child_add(headers, "From"), id.remoteTag.view());
            setTag(Sip::child_add(headers, "To"), id.localTag.view());
        }
        markReceived(*message, (control & flagReliable) != 0);
        const std::string method = str(Sip::attribute(*message, "method"));
        const tree& cseq = Sip::child(headers, "CSeq");
        const std::string key = transactionKey(*message);
        // Only a request the transaction layer can answer is owed a response: a branch of RFC 3261, a
        // sequence number and a CSeq method that is the request's.
        const bool wellFormed = str(Sip::attribute(Sip::child(Sip::child(Sip::child(headers, "Via-List"), "Via"), "Params"),
                                                   "branch"))
                                        .rfind("z9hG4bK", 0) == 0 &&
                                Sip::parseUnsigned32(cseq.data.view()).has_value() &&
                                str(Sip::attribute(cseq, "method")) == method;
        if (std::getenv("SIP_CALL_FUZZ_DEBUG")) {
            krel::string t;
            Sip::write_message(t, *message, false);
            std::fprintf(stderr, "---- request %s\n%s\n", key.c_str(), str(t.view()).c_str());
        }
        // A branch used again names the earlier transaction while it lasts and a new one after it; and
        // the answers to a request of another method under that branch cannot be told apart: such
        // requests are not counted.
        if (!wellFormed || std::find(served.begin(), served.end(), key) != served.end()) {
            ambiguous.insert(key);
            // Its answers may name the method of its request line.
            ambiguous.insert(key.substr(0, key.rfind('|') + 1) + method);
        }
        if (wellFormed && method != "ACK")
            served.push_back(key);
        if (method == "INVITE")
            invites.emplace_back(key, str(cseq.data.view()));

        // A sipfrag INFO: what its From and To lines should leave, as the contact parser reads them.
        struct Expected {
            bool known = true;
            std::optional<Sip::Uri> value;
        } from, to;
        // With the ids as written the request may belong to no dialog, and the engine answers it.
        const bool sipfragInfo = method == "INFO" && call && !(control & flagKeepIds) &&
                                 Sip::same_nocase(Sip::attribute(Sip::child(headers, "Content-Type"), "type"),
                                                  "message/sipfrag");
        Sip::Call::RemoteIdentities before;
        if (sipfragInfo) {
            before = call->remoteIdentities();
            const std::string body = str(Sip::child(*message, "Body").data.view());
            std::size_t start = 0;
            while (start <= body.size()) {
                std::size_t end = body.find("\r\n", start);
                if (end == std::string::npos)
                    end = body.size();
                const std::string line = body.substr(start, end - start);
                start = end + 2;
                const std::size_t colon = line.find(':');
                if (colon == std::string::npos)
                    continue;
                const text_ref name = Sip::trim(textOf(line).sub(0, static_cast<std::int32_t>(colon)));
                const text_ref value = Sip::trim(textOf(line).sub(static_cast<std::int32_t>(colon + 1)));
                Expected* slot = Sip::same_nocase(name, "From") ? &from : Sip::same_nocase(name, "To") ? &to : nullptr;
                if (!slot)
                    continue;
                Sip::Uri parsed;
                if (engine.parseContact(parsed, value))
                    slot->value = std::move(parsed);
                else if (!value.empty() && value[0] == '"')
                    slot->known = false; // the call's own reading of a quoted name before a bare URI
            }
        }
        engine.transactionLayer().receive_request(std::move(message));
        settle();
        const auto answered = transport.finals.find(key);
        if (sipfragInfo && call && answered != transport.finals.end() && answered->second.count("200")) {
            const Sip::Call::RemoteIdentities& after = call->remoteIdentities();
            if (std::getenv("SIP_CALL_FUZZ_DEBUG"))
                std::fprintf(stderr, "from: before %s after %s expected %s\n",
                             str(before.infoBodyFrom.toText("sip").view()).c_str(),
                             str(after.infoBodyFrom.toText("sip").view()).c_str(),
                             from.value ? str(from.value->toText("sip").view()).c_str() : "-");
            if (from.known)
                SIPLIB_FUZZ_CHECK(after.infoBodyFrom == (from.value ? *from.value : before.infoBodyFrom));
            if (to.known)
                SIPLIB_FUZZ_CHECK(after.infoBodyTo == (to.value ? *to.value : before.infoBodyTo));
        }
    }

    // ---- the peer's response to our latest request of its CSeq method
    void response(std::uint8_t control, krel::array_const_ref<char> bytes) {
        krel::auto_ptr<tree> message = siplib_fuzz::parseDatagram(bytes);
        if (!message || message->name != krel::stable_array<char>("Response"))
            return;
        const std::string method = str(Sip::attribute(Sip::child(headersOf(*message), "CSeq"), "method"));
        const auto sent = transport.lastRequest.find(method);
        if (sent == transport.lastRequest.end() || !sent->second)
            return;
        siplib_fuzz::belongTo(*message, *sent->second);
        if (!(control & flagKeepIds))
            setTag(Sip::child_add(Sip::child_add(*message, "Headers"), "To"), id.remoteTag.view());
        markReceived(*message, false);
        engine.transactionLayer().receive_response(std::move(message));
        settle();
    }

    // ---- the layer above
    void step(const std::string& bytes) {
        if (bytes.empty() || !call)
            return;
        const move m = static_cast<move>(static_cast<std::uint8_t>(bytes[0]) % static_cast<std::uint8_t>(move::count));
        const std::string argument = bytes.substr(1);
        const std::size_t newline = argument.find('\n');
        const std::string first = argument.substr(0, newline);
        const std::string second = newline == std::string::npos ? std::string() : argument.substr(newline + 1);
        const auto description = [&] {
            krel::sdp::session_description d;
            if (!argument.empty() && krel::sdp::parse(d, textOf(argument)))
                return d;
            return answer;
        };
        switch (m) {
        case move::acceptTheirOffer: call->acceptTheirOffer(description()); break;
        case move::rejectTheirOffer: call->rejectTheirOffer(); break;
        case move::makeOffer:
            if (call->canMakeOffer()) {
                const bool* goneFlag = &gone;
                call->makeOffer(description(), krel::make_message([goneFlag] { SIPLIB_FUZZ_CHECK(!*goneFlag); }));
            }
            break;
        case move::blindTransfer: blindTransfer(first, second); break;
        case move::attendedTransfer: {
            Sip::Uri target;
            (void)engine.parseUri(target, "sip:carol@example.com");
            call->transferTo(target, *call, transferCompletion());
            break;
        }
        case move::acceptTransfer: acceptTransfer(); break;
        case move::rejectTransfer: call->rejectTransferOffer(); break;
        case move::writeInfo: {
            static const char* const types[] = {"", "application/dtmf-relay", "message/sipfrag", "text/plain"};
            if (call->canWriteINFO())
                call->writeINFO(types[argument.empty() ? 0 : static_cast<std::uint8_t>(argument[0]) % 4],
                                textOf(argument.empty() ? argument : argument.substr(1)));
            break;
        }
        case move::reportInviteResponse: {
            const krel::string text(textOf("SIP/2.0 " + first +
                                           "\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nCall-ID: n\r\nCSeq: 1 INVITE\r\n\r\n"));
            if (krel::auto_ptr<tree> status = reparse(text); status && status->name == krel::stable_array<char>("Response"))
                call->notifyInviteResponse(*status);
            break;
        }
        case move::cancelObservers: cancelObservers(); break;
        case move::hangUp: hangUp(true); break;
        case move::hangUpWithoutBye: hangUp(false); break;
        case move::networkChanged: call->networkParametersChanged(); break;
        case move::terminate: call->terminate(); break;
        case move::consumeRetry: (void)call->consumeReinviteRetryRequest(); break;
        case move::count: break;
        }
        settle();
    }

    void blindTransfer(const std::string& targetText, const std::string& replaces) {
        Sip::Uri target;
        if (!engine.parseUri(target, textOf(targetText)))
            (void)engine.parseUri(target, "sip:carol@example.com");
        const int refers = transport.sentCount["REFER"];
        call->transferTo(target, textOf(replaces), transferCompletion());
        settle();
        if (transport.sentCount["REFER"] == refers)
            return;
        // The REFER as the peer reads it names the target and carries the Replaces we gave.
        const krel::auto_ptr<tree> refer = reparse(transport.lastReferText);
        SIPLIB_FUZZ_CHECK(refer);
        const tree& referTo = Sip::child(headersOf(*refer), "Refer-To");
        Sip::Uri read;
        read.readNameAddr(referTo, engine.sipScheme());
        tree written(Sip::shared_name("Refer-To"));
        target.writeNameAddr(written, engine.sipScheme());
        Sip::Uri expected;
        expected.readNameAddr(written, engine.sipScheme());
        if (!(read == expected))
            std::fprintf(stderr, "REFER:\n%s\nexpected %s, read %s\n", str(transport.lastReferText.view()).c_str(),
                         str(expected.toText(engine.sipScheme()).view()).c_str(),
                         str(read.toText(engine.sipScheme()).view()).c_str());
        SIPLIB_FUZZ_CHECK(read == expected);
        if (!replaces.empty())
            SIPLIB_FUZZ_CHECK(str(Sip::attribute(Sip::child(Sip::child(referTo, "Uri"), "Headers"), "Replaces")) ==
                              replaces);
    }

    void acceptTransfer() {
        const Sip::Uri target = call->transferOffer();
        const Sip::Call::TransferContext context = call->acceptTransferOffer();
        if (!context.call)
            return;
        // The new call's INVITE carries the target and the Replaces: both must read back as they are.
        krel::auto_ptr<tree> invite = reparse(krel::string(
            textOf("INVITE sip:carol@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKn\r\n"
                   "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:carol@example.com>\r\nCall-ID: n\r\n"
                   "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n")));
        SIPLIB_FUZZ_CHECK(invite);
        tree& headers = Sip::child_add(*invite, "Headers");
        target.writeNameAddr(Sip::child_add(headers, "Refer-To"), engine.sipScheme());
        const bool parsedReplaces = !Sip::attribute(context.replaces, "call-id").empty();
        if (parsedReplaces)
            headers.add_node(context.replaces);
        const std::int32_t headerCount = headers.nodes.size();
        krel::string text;
        Sip::write_message(text, *invite, false);
        const krel::auto_ptr<tree> back = reparse(text);
        SIPLIB_FUZZ_CHECK(back);
        const tree& readHeaders = headersOf(*back);
        SIPLIB_FUZZ_CHECK(readHeaders.nodes.size() == headerCount);
        Sip::Uri read;
        read.readNameAddr(Sip::child(readHeaders, "Refer-To"), engine.sipScheme());
        tree written(Sip::shared_name("Refer-To"));
        target.writeNameAddr(written, engine.sipScheme());
        Sip::Uri expected;
        expected.readNameAddr(written, engine.sipScheme());
        SIPLIB_FUZZ_CHECK(read == expected);
        if (parsedReplaces) {
            const tree& replaces = Sip::child(readHeaders, "Replaces");
            SIPLIB_FUZZ_CHECK(Sip::attribute(replaces, "call-id") == Sip::attribute(context.replaces, "call-id"));
            const tree& params = Sip::child(replaces, "Params");
            const tree& given = Sip::child(context.replaces, "Params");
            for (const char* name : {"to-tag", "from-tag"})
                SIPLIB_FUZZ_CHECK(Sip::attribute(params, name) == Sip::attribute(given, name));
        }
    }

    // ---- after every record
    void check() {
        if (!call)
            return;
        SIPLIB_FUZZ_CHECK(std::string(Sip::Call::stateName(call->state())) != "!!!");
        SIPLIB_FUZZ_CHECK(std::string(Sip::Call::inviteStateName(call->inviteState())) != "!!!");
        const Sip::Call::TraceRing& ring = call->traceRing();
        for (std::int32_t i = 0; i < ring.count; ++i)
            SIPLIB_FUZZ_CHECK(ring.at(i) != nullptr);
        if (!cancelled && theirOffer)
            theirOffer->arm();
    }

    // ---- once everything is over
    void checkResponses() {
        std::set<std::string> retransmittedInvites; // CSeq numbers of INVITEs a 2xx answered
        for (const auto& [key, number] : invites) {
            const auto answered = transport.finals.find(key);
            if (answered != transport.finals.end())
                for (const std::string& code : answered->second)
                    if (code[0] == '2')
                        retransmittedInvites.insert(number);
        }
        for (const std::string& key : served) {
            if (ambiguous.count(key))
                continue;
            const auto answered = transport.finals.find(key);
            const bool copy = key.ends_with("|INVITE") && [&] {
                for (const auto& [inviteKey, number] : invites)
                    if (inviteKey == key)
                        return retransmittedInvites.count(number) > 0;
                return false;
            }();
            if (answered == transport.finals.end()) {
                if (!copy)
                    std::fprintf(stderr, "no final response to %s\n", key.c_str());
                SIPLIB_FUZZ_CHECK(copy);
                continue;
            }
            if (answered->second.size() != 1) {
                std::string codes;
                for (const std::string& code : answered->second)
                    codes += " " + code;
                std::fprintf(stderr, "final responses%s to %s\n", codes.c_str(), key.c_str());
            }
            SIPLIB_FUZZ_CHECK(answered->second.size() == 1);
        }
    }
};

// Our INVITE answered 180 and 200 (with their answer, or their offer that we answer at once).
krel::auto_ptr<Sip::Call> establishOutgoing(Run& run, bool offerless) {
    krel::auto_ptr<Sip::Call::Parameters> parameters(new Sip::Call::Parameters);
    (void)run.engine.parseUri(parameters->target, "sip:bob@example.com");
    if (!offerless)
        parameters->offer = run.answer;
    krel::auto_ptr<Sip::Call> call(new Sip::Call(run.engine, std::move(parameters), "Fuzz"));
    run.settle();
    for (const char* status : {"180 Ringing", "200 OK"}) {
        const auto invite = run.transport.lastRequest.find("INVITE");
        SIPLIB_FUZZ_CHECK(invite != run.transport.lastRequest.end() && invite->second);
        krel::auto_ptr<tree> response = siplib_fuzz::parseDatagram(
            textOf(peerResponse(status, "INVITE", std::string(status) == "200 OK" ? peerSdp : "")));
        siplib_fuzz::belongTo(*response, *invite->second);
        markReceived(*response, false);
        run.engine.transactionLayer().receive_response(std::move(response));
        run.settle();
    }
    if (offerless)
        call->acceptTheirOffer(run.answer);
    run.settle();
    return call;
}

// Their INVITE with an offer, taken and accepted: our 200 waits for the ACK.
krel::auto_ptr<Sip::Call> establishIncoming(Run& run, Sip::UserAgent& ua) {
    krel::auto_ptr<tree> invite = siplib_fuzz::parseDatagram(textOf(peerRequest("INVITE", 1, "", peerSdp, "application/sdp", "")));
    markReceived(*invite, false);
    // Its copies, dropped while our 200 waits for the ACK, are owed nothing more.
    run.invites.emplace_back(transactionKey(*invite), "1");
    run.engine.transactionLayer().receive_request(std::move(invite));
    run.settle();
    if (ua.queuedIncomingCallCount() == 0)
        return {};
    krel::auto_ptr<Sip::IncomingCall> incoming = ua.takeIncomingCall();
    krel::auto_ptr<Sip::Call> call = incoming->accept(run.answer, "Fuzz");
    run.settle();
    return call;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("sip_call_fuzz", seeds());
    fuzz::fillStringCache();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    const std::uint8_t mode = data[0];
    krel::time::fake_clock monotonic;
    auto clock = krel::make_shared<Sip::test::virtual_clock_dispatcher>();
    auto transport = krel::make_shared<recording_transport>(clock);
    Sip::global_info global;
    {
        auto settings = siplib_fuzz::fuzzAccount();
        Sip::Settings::Optional& o = settings->Optional_;
        o.EnableEarlySessionUpdates = (mode & modeEarlySessionUpdates) != 0;
        o.WaitForTransferConfirmation = (mode & modeNoTransferConfirmation) == 0;
        o.EnableRemoteControlViaNotify = (mode & modeRemoteControl) != 0;
        o.EnableChangingRemoteContactViaUpdateRequest = (mode & modeNoContactViaUpdate) == 0;
        auto ua = std::make_unique<Sip::UserAgent>(nullptr, global, transport, std::move(settings), "Fuzz");
        Run run(ua->engine(), *transport, *clock, monotonic);
        SIPLIB_FUZZ_CHECK(krel::sdp::parse(run.answer, answerSdp));
        run.call = (mode & modeIncoming) ? establishIncoming(run, *ua)
                                         : establishOutgoing(run, (mode & modeOfferless) != 0);
        SIPLIB_FUZZ_CHECK(run.call && run.call->state() == Sip::Call::State::Established);
        run.id = run.call->dialogId();
        run.watchEverything();
        siplib_fuzz::forEachRawRecord(data + 1, size - 1, [&](std::uint8_t control, krel::array_const_ref<char> bytes) {
            switch (control & 3) {
            case kindRequest: run.request(control, bytes); break;
            case kindResponse: run.response(control, bytes); break;
            case kindMove: run.step(std::string(bytes.data(), static_cast<std::size_t>(bytes.size()))); break;
            case kindClock: {
                std::uint32_t ms = 0;
                for (std::int32_t i = 0; i < bytes.size() && i < 3; ++i)
                    ms = (ms << 8) | static_cast<std::uint8_t>(bytes[i]);
                run.advance(std::min<std::uint32_t>(ms, 70000));
                run.settle();
                break;
            }
            }
            run.check();
        });
        if (run.call)
            run.hangUp(true);
        run.settle();
        for (int i = 0; i < 3; ++i)
            run.advance(70000);
        run.checkResponses();
        run.watches.clear();
        ua.reset();
        clock->advance_to(clock->now + 70000);
    }
    SIPLIB_FUZZ_CHECK(clock->pending() == 0);
    return 0;
}
