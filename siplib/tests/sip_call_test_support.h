#pragma once

// The fixture of the SIP call tests: one account's engine on the recording transport and the fake
// clock, outgoing calls made from parameters, the peer's responses to our INVITE and its requests in
// the call's dialog, watchers of the call's notifications, and a few SDP texts.
//
// Everything runs on the fake clock: `settle()` runs what is due now, `advance(ms)` moves time on.
// Nothing here sleeps or opens a socket.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Sip_Call.h"
#include "Sip_Dialog.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "sip/sip_writer.h"
#include "sip_call_fuzz_seed.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {

// The tests' seam into a call's private state: the internal operations other parts of the call run
// (state changes, failures, header saving) and the records they leave behind.
class CallTestPeer {
public:
    static void setState(Call& c, Call::State s) { c.setState(s); }
    // The state written without the change's posting and clean-up.
    static void forceState(Call& c, Call::State s) { c._state = s; }
    static void fail(Call& c, const krel::error_value& e, text_ref note) { c.fail(e, note); }
    static void fail(Call& c, const krel::error_stack& errors) { c.fail(errors); }
    static void saveHeaders(Call& c, const tree& message) { c.saveHeaders(message); }
    static krel::string maskedText(text_ref t) { return Call::maskedText(t); }
    static Call::Invite& invite(Call& c) { return c._invite; }
    static Call::Transfer& transfer(Call& c) { return c._transfer; }
    static const Reason& reason(Call& c) { return c._reason; }
    static const Warning& warning(Call& c) { return c._warning; }
    static bool hasDialogCreation(Call& c) { return static_cast<bool>(c._dialogCreation); }
    static krel::auto_ptr<tree> createBYE(Call& c) { return c.createBYE(); }
    static krel::auto_ptr<tree> createINVITE(Call& c, const tree& target) { return c.createINVITE(target); }
    static krel::auto_ptr<tree> newRequest(Call& c, text_ref method) { return c.newRequest(method); }
    static std::int32_t redirections(Call& c) { return c._redirections; }
    static std::int32_t retryAfterRetries(Call& c) { return c._retryAfterRetries; }
};

} // namespace Sip

namespace Sip::test {

// ---- SDP texts (CR LF line ends, as the writer makes them)

// Our offer: one PCMU/PCMA audio stream.
inline const std::string sdp_offer = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
                                     "m=audio 4000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
// The peer's answer to it.
inline const std::string sdp_answer = "v=0\r\no=- 2 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n"
                                      "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
// An early answer that differs from the final one (another port).
inline const std::string sdp_early_answer = "v=0\r\no=- 3 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\n"
                                            "t=0 0\r\nm=audio 5002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
// An offer of the peer (in the 2xx of an offerless INVITE, or in a re-INVITE or UPDATE).
inline const std::string sdp_peer_offer = "v=0\r\no=- 4 1 IN IP4 192.0.2.30\r\ns=-\r\nc=IN IP4 192.0.2.30\r\n"
                                          "t=0 0\r\nm=audio 6000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n"
                                          "a=rtpmap:8 PCMA/8000\r\n";
// An SRTP stream keyed by SDES only.
inline const std::string sdp_sdes_offer =
    "v=0\r\no=- 5 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
    "m=audio 4000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n";
// Text that the SDP parser refuses (no o= line).
inline const std::string sdp_broken = "v=0\r\ns=-\r\nt=0 0\r\n";

// The parsed form of an SDP text; a text that does not parse fails the test.
inline krel::sdp::session_description sdp_of(const std::string& text) {
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, bytes_of(text))) << text;
    return d;
}

inline std::string sdp_text(const krel::sdp::session_description& d) {
    return str(krel::sdp::to_string(d).view());
}

inline std::string body_of(const tree& message) {
    return str(child(message, "Body").data.view());
}

// The account with one loose-routing UDP proxy at 127.0.0.1:5060.
inline Settings call_account_settings() {
    Settings s = account_settings();
    add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
    return s;
}

// A call to sip:bob@example.com, with our audio offer unless told otherwise.
inline krel::auto_ptr<Call::Parameters> call_parameters(bool withOffer = true) {
    krel::auto_ptr<Call::Parameters> p(new Call::Parameters);
    p->target.scheme = "sip";
    p->target.user = "bob";
    p->target.host = "example.com";
    if (withOffer)
        p->offer = sdp_of(sdp_offer);
    return p;
}

// Counts the posts of one of the call's one-shot notifications. With `rearm` it installs a fresh
// message each time one runs, as the call's observers do; leave it off for their-offer-changed, which
// is posted again at once while the offer waits (an observer re-installs it after answering: `arm()`).
class notice_watch {
public:
    using installer = void (Call::*)(krel::auto_ptr<krel::message>);
    notice_watch(Call& call, installer install, bool rearm = true) : _call(&call), _install(install), _rearm(rearm) {
        arm();
    }
    notice_watch(const notice_watch&) = delete;
    notice_watch& operator=(const notice_watch&) = delete;

    void arm() {
        (_call->*_install)(krel::make_message([this] {
            ++count;
            states.push_back(_call->state());
            if (_rearm)
                arm();
        }));
    }

    int count = 0;
    // The call state seen by each delivery.
    std::vector<Call::State> states;

private:
    Call* _call;
    installer _install;
    bool _rearm;
};

// A header line of a test message: "Name", "value".
using header_lines = std::vector<std::pair<std::string, std::string>>;

class call_fixture : public ::testing::Test, public engine_harness {
protected:
    void TearDown() override {
        seed.flush();
        calls.clear();
        e.reset();
    }

    // A new engine (and transport and clock); calls of an earlier engine must be gone.
    void start(Settings s = call_account_settings()) {
        seed.flush();
        calls.clear();
        e.reset();
        e = std::make_unique<engine_ref>(make(std::move(s)));
    }
    Shared& engine() { return **e; }

    void settle() { clock->run_pending(); }
    void advance(std::int64_t ms) {
        seed.clock(ms);
        clock->advance_to(clock->now + ms);
    }

    // An outgoing call; its INVITE has gone out when this returns.
    Call& make_call(krel::auto_ptr<Call::Parameters> p = call_parameters(),
                    std::optional<Call::TransferContext> origin = std::nullopt) {
        calls.emplace_back(new Call(engine(), std::move(p), "Test", std::move(origin)));
        settle();
        return *calls.back();
    }
    // Destroys the call made last (as its owner would), then runs what that posted.
    void drop_last_call() {
        calls.pop_back();
        settle();
    }

    // ---- what was sent

    // The methods of the requests sent, in order ("" entries are left out: responses).
    std::vector<std::string> sent_methods() const {
        std::vector<std::string> out;
        for (const auto& m : transport->sent)
            if (!attribute(*m, "method").empty())
                out.push_back(str(attribute(*m, "method")));
        return out;
    }
    // The last request of that method, or the empty node.
    const tree& last_request(const std::string& method) const {
        for (auto it = transport->sent.rbegin(); it != transport->sent.rend(); ++it)
            if (attribute(**it, "method") == bytes_of(method))
                return **it;
        return tree::null_tree();
    }
    const tree& last_invite() const { return last_request("INVITE"); }
    int count_of(const std::string& method) const {
        int n = 0;
        for (const std::string& m : sent_methods())
            n += m == method;
        return n;
    }
    // The wire text of the last request of that method ("" when none went out).
    std::string last_text(const std::string& method) const {
        for (auto it = transport->texts.rbegin(); it != transport->texts.rend(); ++it)
            if (it->rfind(method + " ", 0) == 0)
                return *it;
        return "";
    }

    // ---- the peer's responses to our last INVITE

    // A response to the request with the header lines parsed in, the peer's To tag, a Contact
    // unless `contact` is empty, and the body with its Content-Type when `body` is not empty.
    static krel::auto_ptr<tree> response_for(const tree& request, const std::string& code, const header_lines& headers = {},
                                             const std::string& body = "",
                                             const std::string& contentType = "application/sdp",
                                             const std::string& toTag = "uas",
                                             const std::string& contact = "<sip:bob@127.0.0.1:5080>") {
        krel::auto_ptr<tree> out;
        make_response(out, bytes_of(code), "Answer", request);
        tree& h = child_add(*out, "Headers");
        header_lines lines = headers;
        if (!contact.empty() && code != "100")
            lines.insert(lines.begin(), {"Contact", contact});
        if (!body.empty())
            lines.push_back({"Content-Type", contentType});
        for (const auto& [name, value] : lines)
            find_header(bytes_of(name)).parser(h, bytes_of(name), bytes_of(value));
        if (!toTag.empty() && code != "100")
            set_attribute(child_add(child_add(h, "To"), "Params"), "tag", bytes_of(toTag));
        if (!body.empty())
            child_add(*out, "Body").data = krel::stable_array<char>(bytes_of(body));
        return out;
    }
    // Hands a response to our last INVITE to the engine and runs what it posts.
    void respond(const std::string& code, const header_lines& headers = {}, const std::string& body = "",
                 const std::string& contentType = "application/sdp", const std::string& toTag = "uas",
                 const std::string& contact = "<sip:bob@127.0.0.1:5080>") {
        ASSERT_FALSE(last_invite().empty()) << "no INVITE went out";
        krel::auto_ptr<tree> response = response_for(last_invite(), code, headers, body, contentType, toTag, contact);
        record_response(*response);
        engine().transactionLayer().receive_response(std::move(response));
        settle();
    }
    // A reliable provisional response (100rel with RSeq), for the early-session tests.
    void respond_reliably(const std::string& code, const std::string& rseq, const std::string& body = "") {
        respond(code, {{"Require", "100rel"}, {"RSeq", rseq}}, body);
    }

    // An outgoing call with our offer, answered "180" and then "200" with `sdp_answer`: Established,
    // its ACK sent. (Parameters without an offer get `sdp_peer_offer` in the 200 instead; that call
    // stays Ringing until it answers with `acceptTheirOffer`.)
    Call& established_call(krel::auto_ptr<Call::Parameters> p = call_parameters()) {
        Call& call = make_call(std::move(p));
        respond("180");
        if (call.inviteState() == Call::InviteState::ForcingTheirOffer) {
            respond("200", {}, sdp_peer_offer);
            return call;
        }
        respond("200", {}, sdp_answer);
        EXPECT_EQ(call.state(), Call::State::Established);
        EXPECT_FALSE(last_request("ACK").empty());
        // What the test does to the call from here on is a seed of the call fuzz target.
        const Settings::Optional& o = engine().settings().Optional_;
        seed.begin(static_cast<std::uint8_t>((o.EnableEarlySessionUpdates ? call_fuzz::modeEarlySessionUpdates : 0) |
                                             (o.WaitForTransferConfirmation ? 0 : call_fuzz::modeNoTransferConfirmation) |
                                             (o.EnableRemoteControlViaNotify ? call_fuzz::modeRemoteControl : 0) |
                                             (o.EnableChangingRemoteContactViaUpdateRequest
                                                  ? 0
                                                  : call_fuzz::modeNoContactViaUpdate)));
        return call;
    }
    // A response of the peer as the call fuzz target's seed gets it.
    void record_response(const tree& response) {
        krel::string text;
        write_message(text, response, false);
        seed.response(str(text.view()));
    }

    // ---- the peer's requests

    // Hands the engine a request in wire text as if it came over `transport` from 127.0.0.1:5080 to
    // our 127.0.0.1:5060, then runs what it posts. Returns the first response sent to it after that
    // other than a 100, or null when there was none.
    krel::auto_ptr<tree> receive(const std::string& text, const std::string& via = "udp",
                                 const std::string& localHost = "127.0.0.1", const std::string& host = "127.0.0.1") {
        seed.request(text, via != "udp");
        auto parsed = parse_datagram(text);
        EXPECT_EQ(parsed.size(), 1u) << text;
        if (parsed.size() != 1)
            return {};
        krel::auto_ptr<tree> m = std::move(parsed[0].message);
        set_attribute(*m, "transport", bytes_of(via));
        set_attribute(*m, "host", bytes_of(host));
        set_attribute(*m, "port", "5080");
        set_attribute(*m, "localhost", bytes_of(localHost));
        set_attribute(*m, "localport", "5060");
        const std::size_t before = transport->sent.size();
        engine().transactionLayer().receive_request(std::move(m));
        settle();
        for (std::size_t i = before; i < transport->sent.size(); ++i) {
            const tree& sent = *transport->sent[i];
            if (!attribute(sent, "code").empty() && attribute(sent, "code") != text_ref("100"))
                return krel::auto_ptr<tree>(new tree(sent));
        }
        return {};
    }

    // The wire text of a request of the peer inside the call's dialog (From the peer with the dialog's
    // remote tag, To us with our tag, the dialog's Call-ID), the next CSeq of the peer's own count.
    std::string in_dialog_text(Call& call, const std::string& method, const header_lines& headers = {},
                               const std::string& body = "", const std::string& contentType = "application/sdp") {
        const DialogId& id = call.dialogId();
        const int cseq = method == "ACK" ? _peerCSeq : ++_peerCSeq;
        std::string t = method + " sip:alice@127.0.0.1:5060 SIP/2.0\r\n" +
                        "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bKpeer" + std::to_string(++_branch) + "\r\n" +
                        "From: <sip:bob@example.com>;tag=" + str(id.remoteTag.view()) + "\r\n" +
                        "To: <sip:alice@example.com>;tag=" + str(id.localTag.view()) + "\r\n" +
                        "Call-ID: " + str(id.callId.view()) + "\r\n" + "CSeq: " + std::to_string(cseq) + " " +
                        method + "\r\nContact: <sip:bob@127.0.0.1:5080>\r\nMax-Forwards: 70\r\n";
        for (const auto& [name, value] : headers)
            t += name + ": " + value + "\r\n";
        if (!body.empty())
            t += "Content-Type: " + contentType + "\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return t;
    }
    // A request of the peer in the call's dialog; the response the call sent to it, or null.
    krel::auto_ptr<tree> peer_request(Call& call, const std::string& method, const header_lines& headers = {},
                                      const std::string& body = "", const std::string& contentType = "application/sdp",
                                      const std::string& via = "udp") {
        return receive(in_dialog_text(call, method, headers, body, contentType), via);
    }

    std::unique_ptr<engine_ref> e;
    // What the test feeds its established call, written out as a fuzz seed when asked for.
    call_fuzz::recorder seed;
    // Declared after the engine reference: the calls go first.
    std::vector<krel::auto_ptr<Call>> calls;

private:
    int _peerCSeq = 100;
    int _branch = 0;
};

} // namespace Sip::test
