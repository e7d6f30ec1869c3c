#pragma once

// The call fixture extended for the tests of offers inside an established call: the process clock
// faked in step with the engine's virtual clock (the call reads a monotonic clock for its re-INVITE
// retry window), our offers with a counted completion, the responses the call sent to one request of
// the peer (retransmissions included), the peer's ACK of a given INVITE, and a few more SDP texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_time.h"
#include "sip/sip_error.h"
#include "sip_call_test_support.h"

namespace Sip::test {

inline const std::string sdp_sendrecv = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
                                        "m=audio 4000 RTP/AVP 0\r\na=sendrecv\r\n";
inline const std::string sdp_sendonly = "v=0\r\no=- 1 2 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
                                        "m=audio 4000 RTP/AVP 0\r\na=sendonly\r\n";

class offer_fixture : public call_fixture {
protected:
    // Also starts the watch of their offers; the counts start again.
    Call& establish(Settings s = call_account_settings()) {
        start(std::move(s));
        completions = 0;
        theirOfferChanges = 0;
        call = &established_call();
        watchTheirOffer();
        return *call;
    }
    void TearDown() override {
        call = nullptr;
        call_fixture::TearDown();
    }

    // Counts in `theirOfferChanges`. Not armed again by itself: while their offer waits, a fresh
    // message is posted at once, so the test arms it again after it has answered.
    void watchTheirOffer() {
        call->notifyTheirOfferChanged(krel::make_message([this] { ++theirOfferChanges; }));
    }

    // Our offer (the call must be able to make one); its completion counts in `completions`.
    void offer(const std::string& sdp = sdp_sendrecv) {
        ASSERT_TRUE(call->canMakeOffer());
        seed.step(call_fuzz::move::makeOffer, sdp);
        call->makeOffer(sdp_of(sdp), krel::make_message([this] { ++completions; }));
        settle();
    }

    // The layer above's answers to their offer (nothing is run after them).
    void accept_offer(const std::string& sdp) {
        seed.step(call_fuzz::move::acceptTheirOffer, sdp);
        call->acceptTheirOffer(sdp_of(sdp));
    }
    void reject_offer() {
        seed.step(call_fuzz::move::rejectTheirOffer);
        call->rejectTheirOffer();
    }

    // Both clocks move together.
    void advance(std::int64_t ms) {
        fake.advance_ms(ms);
        call_fixture::advance(ms);
    }

    // A response of the peer to our last INVITE (our re-INVITE once the call is established).
    void respond_to_offer(const std::string& code, const header_lines& headers = {}, const std::string& body = "",
                          const std::string& contentType = "application/sdp") {
        respond(code, headers, body, contentType);
    }

    // A request of the peer; returns its CSeq number (see `responses_to`).
    int peer(const std::string& method, const std::string& body = "", const header_lines& headers = {},
             const std::string& contentType = "application/sdp", const std::string& via = "udp") {
        const std::string text = in_dialog_text(*call, method, headers, body, contentType);
        receive(text, via);
        return cseqOf(text);
    }
    // The peer's ACK of its INVITE of that CSeq.
    void peer_ack(int inviteCSeq, const std::string& body = "") {
        std::string text = in_dialog_text(*call, "ACK", {}, body);
        const std::size_t at = text.find("CSeq: ");
        text.replace(at, text.find("\r\n", at) - at, "CSeq: " + std::to_string(inviteCSeq) + " ACK");
        receive(text);
    }
    // Every response other than 100 the call sent to the peer's request of that CSeq, as wire text.
    std::vector<std::string> responses_to(int cseq) const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < transport->sent.size(); ++i) {
            const tree& m = *transport->sent[i];
            if (attribute(m, "code").empty() || attribute(m, "code") == text_ref("100"))
                continue;
            if (str(child(child(m, "Headers"), "CSeq").data.view()) == std::to_string(cseq))
                out.push_back(transport->texts[i]);
        }
        return out;
    }
    static std::string status_of(const std::string& text) { return text.substr(8, text.find("\r\n") - 8); }

    // Declared before the calls' engine goes: the fake clock is installed for the whole test.
    krel::time::fake_clock fake;
    Call* call = nullptr;
    int theirOfferChanges = 0;
    int completions = 0;

private:
    static int cseqOf(const std::string& text) {
        const std::size_t at = text.find("CSeq: ");
        return std::stoi(text.substr(at + 6));
    }
};

} // namespace Sip::test
