#pragma once

// A scripted peer for the tests of a call's in-dialog exchanges: an engine on the recording transport
// and the virtual clock (with the process clock faked in step, for the call's monotonic readings), an
// outgoing call to bob answered 200 with SDP so that it is Established, requests of the peer injected
// into the dialog, and answers to the requests the call sent.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Sip_Call.h"
#include "krel_sdp_parser.h"
#include "krel_time.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip::test {

inline const std::string sdp_sendrecv = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                        "m=audio 4000 RTP/AVP 0\r\na=sendrecv\r\n";
inline const std::string sdp_sendonly = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                        "m=audio 4000 RTP/AVP 0\r\na=sendonly\r\n";
inline const std::string sdp_answer = "v=0\r\no=- 7 7 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                                      "m=audio 5000 RTP/AVP 0\r\na=sendrecv\r\n";

inline krel::sdp::session_description sdp_of(const std::string& text) {
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, bytes_of(text))) << text;
    return d;
}

inline text_ref ref_of(const std::string& s) { return text_ref(s.data(), static_cast<std::int32_t>(s.size())); }

class call_peer : public ::testing::Test, public engine_harness {
protected:
    static Settings routed() {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        return s;
    }

    ~call_peer() override {
        call.reset();
        if (e)
            clock->run_pending();
    }

    // The engine and an outgoing call to bob that has sent its INVITE (with `offer`, or offerless).
    void dial(Settings s = routed(), std::optional<std::string> offer = sdp_sendrecv) {
        e = std::make_unique<engine_ref>(make(std::move(s)));
        krel::auto_ptr<Call::Parameters> p(new Call::Parameters);
        p->target.user = "bob";
        p->target.host = "example.com";
        if (offer)
            p->offer = sdp_of(*offer);
        call.reset(new Call(**e, std::move(p), "Test"));
        call->notifyStateChanged(krel::make_message([this] { ++stateChanges; }));
        clock->run_pending();
    }

    // dial, then the INVITE answered 200 with our peer's answer: the call is Established.
    void establish(Settings s = routed()) {
        dial(std::move(s));
        answer(last_request("INVITE"), "200", sdp_answer);
        ASSERT_EQ(call->state(), Call::State::Established);
        ASSERT_EQ(call->inviteState(), Call::InviteState::Idle);
        watchTheirOffer();
    }

    void watchTheirOffer() {
        call->notifyTheirOfferChanged(krel::make_message([this] {
            ++theirOfferChanges;
            watchTheirOffer();
        }));
    }

    // A completion for makeOffer that counts its runs.
    krel::auto_ptr<krel::message> completion() {
        return krel::make_message([this] { ++completions; });
    }
    void offer(const std::string& sdp = sdp_sendrecv) {
        ASSERT_TRUE(call->canMakeOffer());
        call->makeOffer(sdp_of(sdp), completion());
        clock->run_pending();
    }

    // Moves the virtual clock and the process clock together.
    void advance(std::int64_t ms) {
        fake.advance_ms(ms);
        clock->advance_to(clock->now + ms);
    }

    // ---- what the call sent
    bool is_request(const tree& m, const std::string& method) const {
        return m.name.view() == text_ref("Request") && str(attribute(m, "method")) == method;
    }
    const tree& last_request(const std::string& method) const {
        for (auto it = transport->sent.rbegin(); it != transport->sent.rend(); ++it)
            if (is_request(**it, method))
                return **it;
        ADD_FAILURE() << "no " << method << " sent";
        return tree::null_tree();
    }
    std::string last_request_text(const std::string& method) const {
        for (std::size_t i = transport->sent.size(); i-- > 0;)
            if (is_request(*transport->sent[i], method))
                return transport->texts[i];
        return "";
    }
    int count(const std::string& method) const {
        int n = 0;
        for (const auto& m : transport->sent)
            if (is_request(*m, method))
                ++n;
        return n;
    }
    // The final and provisional responses (not 100) the call sent to the peer's request of that CSeq.
    std::vector<std::string> responses_to(int cseq) const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < transport->sent.size(); ++i) {
            const tree& m = *transport->sent[i];
            if (m.name.view() != text_ref("Response") || attribute(m, "code") == text_ref("100"))
                continue;
            if (str(child(child(m, "Headers"), "CSeq").data.view()) == std::to_string(cseq))
                out.push_back(transport->texts[i]);
        }
        return out;
    }
    static std::string status_of(const std::string& text) { return text.substr(8, text.find("\r\n") - 8); }

    // ---- answering the call's requests
    void answer(const tree& request, const std::string& code, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& type = "application/sdp") {
        headers.emplace_back("Contact", "<sip:bob@127.0.0.1:5070>");
        if (!body.empty())
            headers.emplace_back("Content-Type", type);
        krel::auto_ptr<tree> r = response_to(request, code, headers);
        if (!body.empty())
            child_add(*r, "Body").data = krel::stable_array<char>(ref_of(body));
        set_attribute(*r, "transport", "udp");
        set_attribute(*r, "host", "127.0.0.1");
        set_attribute(*r, "port", "5070");
        (*e)->transactionLayer().receive_response(std::move(r));
        clock->run_pending();
    }

    // ---- the peer's requests in the dialog; returns the CSeq used
    int peer(const std::string& method, const std::string& body = "", const std::string& type = "application/sdp",
             const std::string& transportName = "udp", const std::string& extra = "", int cseq = 0) {
        const tree& invite = transport->sent.empty() ? tree::null_tree() : first_invite();
        const tree& h = child(invite, "Headers");
        const std::string callId = str(child(h, "Call-ID").data.view());
        const std::string ourTag = str(attribute(child(child(h, "From"), "Params"), "tag"));
        if (cseq == 0)
            cseq = ++peerCSeq;
        static int branch = 0;
        std::string text = method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/" + upper(transportName) +
                           " 127.0.0.1:5070;branch=z9hG4bKpeer" + std::to_string(++branch) +
                           "\r\nFrom: <sip:bob@example.com>;tag=uas\r\nTo: <sip:alice@example.com>;tag=" + ourTag +
                           "\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                           "\r\nContact: <sip:bob@127.0.0.1:5070>\r\nMax-Forwards: 70\r\n" + extra;
        if (!body.empty())
            text += "Content-Type: " + type + "\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto parsed = parse_datagram(text);
        EXPECT_EQ(parsed.size(), 1u) << text;
        if (parsed.size() != 1)
            return cseq;
        krel::auto_ptr<tree> m = std::move(parsed[0].message);
        set_attribute(*m, "transport", ref_of(transportName));
        set_attribute(*m, "host", "127.0.0.1");
        set_attribute(*m, "port", "5070");
        (*e)->transactionLayer().receive_request(std::move(m));
        clock->run_pending();
        return cseq;
    }
    // The ACK of the call's 2xx to the peer's INVITE of that CSeq.
    void peer_ack(int inviteCSeq, const std::string& body = "") {
        peer("ACK", body, "application/sdp", "udp", "", inviteCSeq);
    }

    const tree& first_invite() const {
        for (const auto& m : transport->sent)
            if (is_request(*m, "INVITE"))
                return *m;
        return tree::null_tree();
    }
    static std::string upper(std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return s;
    }

    krel::time::fake_clock fake;
    std::unique_ptr<engine_ref> e;
    krel::auto_ptr<Call> call;
    int stateChanges = 0;
    int theirOfferChanges = 0;
    int completions = 0;
    int peerCSeq = 0;
};

} // namespace Sip::test
