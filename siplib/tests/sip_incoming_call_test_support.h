#pragma once

// The callee's side of an incoming call in one process: the account's user agent on the recording
// transport and the fake clock, taking each incoming call as it arrives, and the caller's requests
// (INVITE, CANCEL, ACK and requests in the dialog) written as wire text and received as a channel
// hands them over.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sip_IncomingCall.h"
#include "Sip_UserAgent.h"
#include "krel_sdp_parser.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip::test {

inline const char* const peerSdp = "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                   "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
inline const char* const ourSdp = "v=0\r\no=alice 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                  "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

inline krel::sdp::session_description ourDescription() {
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, ourSdp));
    return d;
}

struct caller_request {
    explicit caller_request(std::string m) : method(std::move(m)) {}
    std::string method;
    std::string uri = "sip:alice@127.0.0.1";
    std::string callId = "call-1";
    std::string cseq = "1";
    std::string viaHost = "127.0.0.1";
    std::string viaPort = "5070";
    std::string branch = "z9hG4bKinv1";
    std::string fromTag = "bobtag";
    std::string toTag; // ours, for a request in the dialog
    std::string extra; // header lines, each ending in \r\n
    std::string contact = "Contact: <sip:bob@127.0.0.1:5070>\r\n";
    std::string contentType = "application/sdp";
    std::string body;
};

inline std::string text_of(const caller_request& r) {
    return r.method + " " + r.uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + r.viaHost + ":" + r.viaPort +
           ";branch=" + r.branch + "\r\nFrom: \"Bob\" <sip:bob@example.com>;tag=" + r.fromTag +
           "\r\nTo: <sip:alice@example.com>" + (r.toTag.empty() ? "" : ";tag=" + r.toTag) +
           "\r\nCall-ID: " + r.callId + "\r\nCSeq: " + r.cseq + " " + r.method + "\r\n" + r.contact +
           "Max-Forwards: 70\r\n" + r.extra + (r.body.empty() ? "" : "Content-Type: " + r.contentType + "\r\n") +
           "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
}

inline caller_request invite_with(const std::string& body) {
    caller_request r{"INVITE"};
    r.body = body;
    return r;
}

inline caller_request cancel_of(const caller_request& invite) {
    caller_request r = invite;
    r.method = "CANCEL";
    r.contact.clear();
    r.body.clear();
    return r;
}

class incoming_call_fixture : public ::testing::Test {
protected:
    ~incoming_call_fixture() override {
        calls.clear();
        taken.clear();
        ua.reset();
    }

    static Settings routed() {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        return s;
    }

    void start(Settings s = routed()) {
        calls.clear();
        taken.clear();
        ua.reset();
        clock = krel::make_shared<virtual_clock_dispatcher>();
        transport = krel::make_shared<recording_transport>(clock);
        ua = std::make_unique<UserAgent>(nullptr, global, transport, krel::auto_ptr<Settings>(new Settings(std::move(s))),
                                         "Test");
        take_calls_when_notified();
    }

    void take_calls_when_notified() {
        ua->setIncomingCallNotification(krel::make_message([this] {
            while (ua->queuedIncomingCallCount() > 0)
                taken.push_back(ua->takeIncomingCall());
            take_calls_when_notified();
        }));
    }

    Shared& engine() { return ua->engine(); }

    void receive(const caller_request& r) {
        auto parsed = parse_datagram(text_of(r));
        ASSERT_EQ(parsed.size(), 1u) << text_of(r);
        krel::auto_ptr<tree> m = std::move(parsed[0].message);
        set_attribute(*m, "transport", "udp");
        set_attribute(*m, "host", "127.0.0.1");
        set_attribute(*m, "port", "5070");
        engine().transactionLayer().receive_request(std::move(m));
        clock->run_pending();
    }

    // Receives the INVITE and returns the incoming call it made.
    IncomingCall& offered(const caller_request& invite) {
        receive(invite);
        EXPECT_FALSE(taken.empty());
        if (taken.empty())
            throw std::runtime_error("no incoming call");
        return *taken.back();
    }

    // A request of the caller in the dialog of the newest incoming call (or the given tag).
    caller_request in_dialog(const std::string& method, int cseq) {
        caller_request r{method};
        r.cseq = std::to_string(cseq);
        r.branch = "z9hG4bKdlg" + std::to_string(++_branches);
        r.toTag = str(taken.back()->dialogId().localTag.view());
        return r;
    }

    // "code phrase METHOD" of every response sent but 100 Trying.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const std::string& t : transport->texts)
            if (t.rfind("SIP/2.0 ", 0) == 0 && t.rfind("SIP/2.0 100 ", 0) != 0) {
                const std::size_t cseq = t.find("\r\nCSeq: ");
                const std::size_t method = t.find(' ', cseq + 8) + 1;
                out.push_back(t.substr(8, t.find("\r\n") - 8) + " " + t.substr(method, t.find("\r\n", method) - method));
            }
        return out;
    }

    // The wire text of the last message sent whose first line begins with `start`; empty when none.
    std::string last_sent(const std::string& start) const {
        for (auto it = transport->texts.rbegin(); it != transport->texts.rend(); ++it)
            if (it->rfind(start, 0) == 0)
                return *it;
        return {};
    }

    std::size_t count_sent(const std::string& start) const {
        std::size_t n = 0;
        for (const std::string& t : transport->texts)
            n += t.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }

    static bool has_line(const std::string& message, const std::string& line) {
        return message.find("\r\n" + line + "\r\n") != std::string::npos;
    }

    global_info global;
    krel::shared_ptr<virtual_clock_dispatcher> clock;
    krel::shared_ptr<recording_transport> transport;
    std::unique_ptr<UserAgent> ua;
    std::vector<krel::auto_ptr<IncomingCall>> taken;
    // Accepted calls; destroyed before the incoming calls and the user agent.
    std::vector<krel::auto_ptr<Call>> calls;

private:
    int _branches = 0;
};

} // namespace Sip::test
