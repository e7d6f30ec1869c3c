// The SIP call object on its real engine (our account's user agent on UDP 127.0.0.1, real RTP
// sessions) against sipp. sipp checks what our operations put on the wire (its exit status says
// whether its side went as the scenario says): the 486 and 603 of a rejected call, the 302 of a
// forward, CANCEL, the INFO of a DTMF digit, the hold and resume re-INVITEs, REFER blind and with
// Replaces. The test checks what the call object made of it: its states and the history event.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../../siplib/tests/diriziv_call_media_test_support.h"
#include "../../siplib/tests/sip_peer_support.h"
#include "codecs/g711/g711_mulaw.h"
#include "krel_message_loop.h"
#include "shared/Call/CallRepositoryNotifications.h"
#include "shared/Call/SipCall.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/Registrator/Account.h"
#include "sip_call_scenario_test_support.h"

namespace {

using namespace sip_call_scenario;

using ::Sip::test::have_program;
using ::Sip::test::sipp_process;

// A request of sipp's in the dialog our INVITE made (sipp is the called party: its tag is "u").
std::string inOurDialog(const std::string& method, int cseq, const std::string& extra = "",
                        const std::string& body = "") {
    std::string m = method + " [$contact] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                             "From: [$callee];tag=[pid]u[call_number]\nTo: [$caller]\nCall-ID: [call_id]\nCSeq: " +
                    std::to_string(cseq) + " " + method +
                    "\nContact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\nMax-Forwards: 70\n" + extra;
    if (body.empty())
        return m + "Content-Length: 0\n";
    return m + "Content-Length: [len]\n\n" + body;
}
// sipp as the called party: takes our INVITE (remembering its parties and contact) and answers it
// with `sdp`.
std::string answerOurInvite(const std::string& checks = "", const std::string& sdp = peerSdp) {
    return recvRequest("INVITE", checks + "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"caller\"/>"
                                 "<ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"callee\"/>"
                                 "<ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" "
                                 "assign_to=\"contact\"/>") +
           send(reply("180 Ringing", "", true)) + send(reply("200 OK", sdp, true), true) + recvRequest("ACK");
}

// ---- the far end's media

// The far end's media address: a UDP socket of the test's on 127.0.0.1 that sipp's SDP names for RTP
// and RTCP. What arrives is what the far end would hear: its PCMU packets are decoded, anything else
// (RTCP) is passed over. It can speak too: `speak` sends one 20 ms PCMU packet to our RTP address.
class RtpEar {
public:
    RtpEar() {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("no socket for the far end's media");
        _port = ntohs(a.sin_port);
    }
    ~RtpEar() { ::close(_fd); }
    RtpEar(const RtpEar&) = delete;
    RtpEar& operator=(const RtpEar&) = delete;

    // sipp's SDP (offer or answer) with this socket as the audio address.
    std::string sdp() const {
        const std::string port = std::to_string(_port);
        return "v=0\no=bob 2 2 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " + port +
               " RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=rtcp:" + port + "\n";
    }

    struct Heard {
        std::int32_t packets = 0;
        std::vector<std::int16_t> samples;
        // The amplitude of `frequency` in what was heard (1.0 full scale); 0 for nothing.
        double level(double frequency) const { return Rtp::test::toneLevel(samples, frequency, 8000); }
    };
    // The PCMU packets that arrived since the last call, in order of arrival.
    Heard take() {
        Heard out;
        std::uint8_t d[2048];
        for (;;) {
            const ssize_t got = ::recv(_fd, d, sizeof d, 0);
            if (got < 0)
                return out;
            const auto n = static_cast<std::size_t>(got);
            if (n < 12 || (d[0] >> 6) != 2 || (d[1] & 0x7f) != 0)
                continue;
            std::size_t at = 12 + 4 * static_cast<std::size_t>(d[0] & 0x0f);
            if ((d[0] & 0x10) && at + 4 <= n)
                at += 4 + 4 * static_cast<std::size_t>((d[at + 2] << 8) | d[at + 3]);
            const std::size_t end = (d[0] & 0x20) ? n - std::min<std::size_t>(n, d[n - 1]) : n;
            if (at >= end)
                continue;
            ++out.packets;
            std::vector<std::int16_t> pcm(end - at);
            Codecs::mulaw_decode_samples({d + at, end - at}, pcm);
            out.samples.insert(out.samples.end(), pcm.begin(), pcm.end());
        }
    }

    // What `speak` sends: a tone of this amplitude (silence at 0).
    Rtp::test::Tone voice{1000, 0};
    // One packet of `voice` to our RTP port on 127.0.0.1.
    void speak(std::uint16_t ourPort) {
        std::uint8_t d[12 + 160] = {0x80, 0};
        d[2] = static_cast<std::uint8_t>(_sequence >> 8);
        d[3] = static_cast<std::uint8_t>(_sequence);
        for (int i = 0; i < 4; ++i) {
            d[4 + i] = static_cast<std::uint8_t>(_timestamp >> (24 - 8 * i));
            d[8 + i] = static_cast<std::uint8_t>(0x5eed1234u >> (24 - 8 * i));
        }
        const std::vector<std::int16_t> pcm = voice.next(8000, 160);
        Codecs::mulaw_encode_samples(pcm, {d + 12, 160});
        ++_sequence;
        _timestamp += 160;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(ourPort);
        ::sendto(_fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int _fd = -1;
    std::uint16_t _port = 0;
    std::uint16_t _sequence = 1;
    std::uint32_t _timestamp = 0;
};

// A ring-back tone that our side plays to the caller in an early session.
class RingBackTone final : public Rtp::Bridge::IIndependentAudioDataSource {
public:
    explicit RingBackTone(double frequency) : _tone{frequency, 8000} {}
    std::int32_t independentAudioDataSourceRead(std::int32_t bandwidth, std::span<std::int16_t> block, std::int32_t,
                                                std::uint64_t) override {
        const std::vector<std::int16_t> next = _tone.next(bandwidth, static_cast<std::int32_t>(block.size()));
        std::copy(next.begin(), next.end(), block.begin());
        return static_cast<std::int32_t>(block.size());
    }
    void independentAudioDataSourceReset() override {}
    void independentAudioDataSourceSetBandwidth(std::int32_t) override {}

private:
    Rtp::test::Tone _tone;
};

// ---- the call object as the repository and the agents would see it

// The handlers of a repository: what the call posted, in order.
class Notices final : public Call::RepositoryNotifications {
public:
    void fireCallStateChanged(const EventPointer&) override { rearm("state"); }
    void fireCallMediaStateChanged(const EventPointer&) override { rearm("media"); }
    void fireCallTransferOffered(const EventPointer&) override { rearm("transferOffered"); }
    void fireSomeStatusChanged(const EventPointer&) override { rearm("status"); }
    void fireRemoteControlHoldChangeRequest(const EventPointer&) override { rearm("hold"); }
    void fireRemoteControlUnholdChangeRequest(const EventPointer&) override { rearm("unhold"); }
    void fireRemoteControlAnswerRequest(const EventPointer&) override { rearm("answer"); }
    void fireCallTransferResult(const EventPointer&, bool succeeded) override {
        log.push_back(succeeded ? "transfer succeeded" : "transfer failed");
    }
    bool saw(const std::string& what) const {
        for (const std::string& l : log)
            if (l == what)
                return true;
        return false;
    }

    std::vector<std::string> log;
    Call::Base* call = nullptr;

private:
    void rearm(const char* kind) {
        log.emplace_back(kind);
        if (call)
            call->connectNotifications(*this);
    }
};

// A SIP call whose account is the test's.
class TestSipCall final : public Call::Sip {
public:
    TestSipCall(EngineCallPointer engine, EventPointer event, const Registrator::Account* account)
        : Sip(std::move(engine), std::move(event), nullptr, true), account(account) {}
    TestSipCall(EventPointer event, const Registrator::Account* account, State::Type initial = State::Trying,
                bool incoming = false)
        : Sip(std::move(event), nullptr, initial, incoming, "account-1", "account-1"), account(account) {}
    const Registrator::Account* registratorAccount(krel::string_ref) override { return account; }
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }

    const Registrator::Account* account;
};

CallEvent::Pointer newEvent(const std::string& remote = "") {
    CallEvent::Pointer event(new CallEvent());
    event->accountId = krel::string(krel::string_ref("account-1"));
    if (!remote.empty()) {
        Rurezizer::EventHistory::RemoteUser party;
        party.transportUri = krel::string(krel::string_ref(remote));
        event->remoteUsers.push_back(std::move(party));
    }
    return event;
}

class SipCallPeer : public Diriziv::test::CallLoopTest {
protected:
    SipCallPeer() : account(krel::string(krel::string_ref("account-1"))) {
        step = [this] {
            for (const std::unique_ptr<TestSipCall>& c : calls)
                if (c->engineCall())
                    if (Rtp::Session* s = c->engineCall()->rtpSession())
                        s->onTick();
        };
    }
    ~SipCallPeer() override {
        calls.clear();
        probe.reset();
        ours.reset();
        settle();
    }
    void SetUp() override {
        if (!have_program("sipp"))
            GTEST_SKIP() << "sipp is not installed";
    }
    std::vector<Diriziv::test::Account*> sides() override { return {ours.get()}; }

    // sipp as the caller, for one call.
    std::unique_ptr<sipp_process> startSipp(const std::string& name, const std::string& xml) {
        return runSipp(name, xml, 1);
    }
    // sipp as the called party of `calls` calls. The engine asks the way to its proxy once, with an
    // OPTIONS before its first INVITE: sipp answers it as a call of its own.
    std::unique_ptr<sipp_process> startCalledSipp(const std::string& name, const std::string& xml, int calls = 1) {
        return runSipp(name,
                       "<recv request=\"OPTIONS\" optional=\"true\" next=\"options\"/>\n" + xml +
                           "<nop next=\"end\"/>\n<label id=\"options\"/>\n" + send(reply("200 OK", "", true)) +
                           "<label id=\"end\"/>\n",
                       calls + 1);
    }
    std::unique_ptr<sipp_process> runSipp(const std::string& name, const std::string& xml, int calls) {
        return std::make_unique<sipp_process>(std::vector<std::string>{
            "-sf", ::Sip::test::write_scenario(name + ".xml", scenario(name, xml)), "-i", "127.0.0.1", "-m",
            std::to_string(calls), "-t", "u1", "-nostdin", "-timeout", "20s", "-timeout_error"});
    }
    // Our account, its requests going to sipp at `port`; incoming calls become call objects. With
    // `loopbackMedia` its RTP sockets bind to 127.0.0.1 alone, where the test's own media socket reaches
    // them.
    void makeAccount(std::uint16_t port, bool loopbackMedia = false) {
        Diriziv::test::AccountOptions options;
        if (loopbackMedia)
            options.mediaAddress = krel::network::address::parse(krel::string_ref("127.0.0.1"), 0, true);
        ours = std::make_unique<Diriziv::test::Account>("alice", 700, ::Sip::test::free_udp_port(), port,
                                                        std::move(options));
        takeIncoming();
    }
    // Our call's RTP session; null without one.
    static Rtp::Session* sessionOf(TestSipCall& call) {
        return call.engineCall() ? call.engineCall()->rtpSession() : nullptr;
    }
    // What reaches `ear` over `ms` from now (what came before is dropped).
    RtpEar::Heard listen(RtpEar& ear, int ms) {
        ear.take();
        runFor(ms);
        return ear.take();
    }
    void takeIncoming() {
        ours->agent->notifyIncomingCall(krel::make_message([this] {
            while (ours->agent->queuedIncomingCallCount() > 0) {
                if (waiting) {
                    EXPECT_TRUE(waiting->setIncomingCall(ours->agent->popIncomingCall()));
                    waiting = nullptr;
                    continue;
                }
                adopt(std::make_unique<TestSipCall>(ours->agent->popIncomingCall(), newEvent(), &account));
            }
            takeIncoming();
        }));
    }
    TestSipCall& adopt(std::unique_ptr<TestSipCall> call) {
        calls.push_back(std::move(call));
        auto n = std::make_unique<Notices>();
        n->call = calls.back().get();
        calls.back()->connectNotifications(*n);
        notices.push_back(std::move(n));
        return *calls.back();
    }
    // sipp calls us: our OPTIONS first, then its INVITE arrives.
    TestSipCall& incoming() {
        probe = ::Sip::test::send_to_bob(ours->agent->core().engine(), "OPTIONS");
        // Until the call has announced its first state (its construction posts that).
        EXPECT_TRUE(runUntil(
            [&] {
                return !calls.empty() && calls.back()->state() == State::IncomingRinging && notices.back()->saw("state");
            },
            8000));
        if (calls.empty())
            throw std::runtime_error("no incoming call");
        return *calls.back();
    }
    // We call sipp at `port`: a waiting call object gets its engine call, and the call is answered.
    TestSipCall& outgoing(std::uint16_t port, bool waitForAnswer = true) {
        TestSipCall& call = adopt(std::make_unique<TestSipCall>(newEvent("bob@127.0.0.1"), &account));
        EXPECT_EQ(call.state(), State::Trying);
        std::unique_ptr<::Sip::Uri> uri =
            ours->agent->parseUri(krel::string(("sip:bob@127.0.0.1:" + std::to_string(port)).c_str()));
        EXPECT_TRUE(call.setCall(
            ours->agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {})));
        if (waitForAnswer) {
            // Until the call object has heard of it (the engine's state notice ran).
            EXPECT_TRUE(runUntil([&] { return call.wasEstablished(); }, 8000)) << stateName(call.state());
        }
        return call;
    }
    void finish(sipp_process& sipp) {
        EXPECT_TRUE(runUntil([&] { return sipp.exited(); }, 20000)) << sipp.output();
        EXPECT_EQ(sipp.status(), 0) << sipp.output();
        runFor(200);
    }

    Registrator::Account account;
    // A call made before its INVITE: the next incoming engine call is attached to it.
    TestSipCall* waiting = nullptr;
    std::unique_ptr<Diriziv::test::Account> ours;
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe;
    std::vector<std::unique_ptr<Notices>> notices;
    std::vector<std::unique_ptr<TestSipCall>> calls;
};

TEST_F(SipCallPeer, RejectHereSaysBusyAndEverywhereDeclines) {
    struct Row {
        bool everywhere;
        Call::RejectReason::Type reason;
        const char* status;
        const char* reasonName;
        const char* byUser;
    };
    const Row rows[] = {
        {false, Call::RejectReason::Type::User(), "486 Busy Here", "user", "1"},
        {true, Call::RejectReason::Type::Blocked(), "603 Decline", "blocked", "0"},
        // Do-not-disturb answers with the account's response, its phrase filled in when the account
        // leaves it empty.
        {true, Call::RejectReason::Type::Dnd(), "486 Busy Here", "dnd", "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        auto sipp = startSipp(std::string("reject_") + row.reasonName,
                              callUs() + recvResponse(std::string(row.status).substr(0, 3),
                                                      expect(std::string("^SIP/2.0 ") + row.status, "line") +
                                                          expect("X-Rule: [^\r\n]*night", "rule")) +
                                  ackRefusal() + "<Reference variables=\"line,rule\"/>\n");
        makeAccount(sipp->port());
        TestSipCall& call = incoming();
        // The rules' headers go with the refusal.
        krel::json::object headers;
        headers.as_dict()[krel::string(krel::string_ref("X-Rule"))] = krel::json::object("night");
        call.event()->transientData[krel::string(krel::string_ref("customHeaders"))] = std::move(headers);
        const Call::RejectReason reason(krel::string(krel::string_ref("not now")), row.reason);
        ASSERT_TRUE(row.everywhere ? call.declineIncoming(reason) : call.rejectIncoming(reason));
        EXPECT_EQ(call.state(), State::IncomingRejected);
        // Refused once, the call cannot be refused or answered again.
        EXPECT_FALSE(call.rejectIncoming(reason));
        EXPECT_FALSE(call.acceptIncoming(Call::DesiredMedia{}, nullptr));
        finish(*sipp);
        EXPECT_EQ(attr(*call.event(), "callResult"), "4");
        EXPECT_EQ(attr(*call.event(), "rejectReason"), row.reasonName);
        EXPECT_EQ(attr(*call.event(), "rejectReasonDescription"), "not now");
        EXPECT_EQ(attr(*call.event(), "rejectedByUser"), row.byUser);
        calls.clear();
        notices.clear();
        ours.reset();
    }
}

TEST_F(SipCallPeer, ForwardAnswersMovedTemporarilyWithTheTarget) {
    auto sipp = startSipp("forward", callUs() +
                                         recvResponse("302", expect("^SIP/2.0 302 Moved Temporarily", "line") +
                                                                 expect("Contact:.*sip:carol@example.org", "contact")) +
                                         ackRefusal() + "<Reference variables=\"line,contact\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = incoming();
    Call::ForwardAddress carol;
    carol.scheme = krel::string(krel::string_ref("sip"));
    carol.user = krel::string(krel::string_ref("carol"));
    carol.host = krel::string(krel::string_ref("example.org"));
    EXPECT_EQ(str(call.remoteContact().fromTo.user), "bob");
    EXPECT_EQ(str(call.remoteNumber()), "bob");
    ASSERT_TRUE(call.forwardIncoming(carol));
    EXPECT_EQ(attr(*call.event(), "forwardedTo"), "carol@example.org");
    finish(*sipp);
    EXPECT_EQ(call.state(), State::IncomingForwarded);
    EXPECT_EQ(attr(*call.event(), "callResult"), "256");
    // Forwarded once, the INVITE is no longer offered.
    EXPECT_FALSE(call.forwardIncoming(carol));
}

TEST_F(SipCallPeer, CallerCancelsMissedOrAnsweredElsewhere) {
    struct Row {
        const char* reasonHeader;
        State::Type state;
        const char* result;
    };
    const Row rows[] = {
        {"Reason: SIP;cause=200;text=\"Call completed elsewhere\"\n", State::IncomingAnsweredElsewhere, "1024"},
        {"Reason: SIP;cause=487\n", State::IncomingMissed, "2"},
        {"", State::IncomingMissed, "2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        const std::string cancel =
            send("CANCEL sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
                 "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]\n"
                 "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>\n"
                 "Call-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\n" +
                     std::string(row.reasonHeader) + "Content-Length: 0\n",
                 true);
        auto sipp = startSipp("cancelled", callUs(true) + "<pause milliseconds=\"200\"/>\n" + cancel +
                                               recvResponse("487") + recvResponse("200") + ackRefusal() +
                                               "<Reference variables=\"ringing\"/>\n");
        makeAccount(sipp->port());
        TestSipCall& call = incoming();
        ASSERT_TRUE(call.sendRinging());
        finish(*sipp);
        EXPECT_EQ(stateName(call.state()), stateName(row.state));
        EXPECT_EQ(attr(*call.event(), "callResult"), row.result);
        calls.clear();
        notices.clear();
        ours.reset();
    }
}

TEST_F(SipCallPeer, OurHangUpOfARingingCallSendsCancel) {
    const std::string invite =
        recvRequest("INVITE", "<ereg regexp=\"[0-9]+\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"cseq\"/>");
    const std::string terminated = "SIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n"
                                   "[last_To:];tag=[pid]u[call_number]\n[last_Call-ID:]\nCSeq: [$cseq] INVITE\n"
                                   "Content-Length: 0\n";
    auto sipp = startCalledSipp("cancel", invite + send(reply("180 Ringing", "", true)) +
                                        recvRequest("CANCEL", expect("^CANCEL sip:bob@127.0.0.1", "line")) +
                                        send(reply("200 OK")) + send(terminated) + recvRequest("ACK") +
                                        "<Reference variables=\"line\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = outgoing(sipp->port(), false);
    ASSERT_TRUE(runUntil([&] { return call.state() == State::Ringing; }, 8000)) << stateName(call.state());
    ASSERT_TRUE(call.hangupCall("Done"));
    EXPECT_EQ(call.state(), State::Terminated);
    EXPECT_EQ(call.engineCall(), nullptr);
    // Over: a second hang-up does nothing.
    EXPECT_FALSE(call.hangupCall("again"));
    finish(*sipp);
    EXPECT_EQ(attr(*call.event(), "callResult"), "64");
}

TEST_F(SipCallPeer, DtmfByInfoSendsOnlyTheSixteenEventsThenTheLocationUpdate) {
    auto sipp = startCalledSipp("dtmf", answerOurInvite() +
                                      recvRequest("INFO", expect("Content-Type: application/dtmf-relay", "type") +
                                                              expect("^Signal=5[^[:print:]]\nDuration=160[^[:print:]]\n$", "body", "body")) +
                                      send(reply("200 OK")) +
                                      recvRequest("INFO", expect("^Signal=#[^[:print:]]\nDuration=250[^[:print:]]\n$", "hash", "body")) +
                                      send(reply("200 OK")) +
                                      recvRequest("INFO", expect("Content-Type: application/x-location-update",
                                                                 "location")) +
                                      send(reply("200 OK")) + takeOurBye() + partiesUsed +
                                      "<Reference variables=\"type,body,hash,location\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = outgoing(sipp->port());
    EXPECT_EQ(attr(*call.event(), "callResult"), "16");
    EXPECT_NE(call.capabilityFlags() & 4u, 0u);
    ASSERT_TRUE(call.sendDtmf('5', 160));
    runFor(300);
    // A character outside the events would break the body's lines: nothing goes out for it.
    for (char refused : {'\n', 'E', 'a', ' ', '\r', '%'})
        EXPECT_FALSE(call.sendDtmf(refused, 160)) << int(refused);
    ASSERT_TRUE(call.sendDtmf('#', 250));
    runFor(300);
    call.sendLocationUpdate();
    runFor(300);
    // Statistics asked for twice within a second are refreshed once.
    const Call::QualityStatistics first = call.logQualityStatistics();
    EXPECT_NE(first.refreshedAtMs, 0);
    EXPECT_EQ(call.logQualityStatistics().refreshedAtMs, first.refreshedAtMs);
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
    // The end of an established call adds nothing to its answered result.
    EXPECT_EQ(attr(*call.event(), "callResult"), "16");
}

TEST_F(SipCallPeer, HoldAndResumeRenegotiate) {
    const std::string heldAnswer = std::string(peerSdp) + "a=recvonly\n";
    auto sipp = startCalledSipp("hold", answerOurInvite() +
                                      recvRequest("INVITE", expect("a=sendonly", "held", "body")) +
                                      send(reply("200 OK", heldAnswer)) + recvRequest("ACK") +
                                      recvRequest("INVITE", expect("a=sendrecv", "resumed", "body")) +
                                      send(reply("200 OK", peerSdp)) + recvRequest("ACK") + takeOurBye() +
                                      partiesUsed + "<Reference variables=\"held,resumed\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = outgoing(sipp->port());
    EXPECT_EQ(call.holdState().local, Call::HoldState::active);
    EXPECT_EQ(call.holdState().remote, Call::HoldState::active);
    EXPECT_EQ(call.mediaSessionContext(), static_cast<void*>(ours->shared->media().get()));
    EXPECT_EQ(call.asCallWithVideo()->mediaSessionContext(), call.mediaSessionContext());
    call.hold(nullptr);
    EXPECT_TRUE(runUntil([&] { return call.holdState().local == Call::HoldState::held; }, 8000));
    runFor(500);
    // The repository hears of the hold change.
    EXPECT_TRUE(notices.back()->saw("status"));
    call.unhold();
    EXPECT_TRUE(runUntil([&] { return call.holdState().local == Call::HoldState::active; }, 8000));
    runFor(500);
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
    EXPECT_TRUE(call.wasEstablished());
}

TEST_F(SipCallPeer, HoldAskedBeforeTheInviteGoesOutWithIt) {
    auto sipp = startCalledSipp("held_invite", answerOurInvite(expect("a=sendonly", "held", "body")) + takeOurBye() +
                                                   partiesUsed + "<Reference variables=\"held\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = adopt(std::make_unique<TestSipCall>(newEvent("bob@127.0.0.1"), &account));
    call.hold(nullptr);
    EXPECT_EQ(call.holdState().local, Call::HoldState::held);
    std::unique_ptr<::Sip::Uri> uri =
        ours->agent->parseUri(krel::string(("sip:bob@127.0.0.1:" + std::to_string(sipp->port())).c_str()));
    ASSERT_TRUE(call.setCall(ours->agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {})));
    // Attached once: a second engine call is refused.
    EXPECT_FALSE(call.setCall(ours->agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {})));
    ASSERT_TRUE(runUntil([&] { return call.state() == State::Established; }, 8000)) << stateName(call.state());
    EXPECT_EQ(call.holdState().local, Call::HoldState::held);
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
}

// sipp takes our REFER, reports the new call's success in a NOTIFY and waits for our BYE.
std::string afterRefer() {
    return send(reply("202 Accepted")) +
           send(inOurDialog("NOTIFY", 2,
                            "Event: refer\nSubscription-State: terminated;reason=noresource\n"
                            "Content-Type: message/sipfrag;version=2.0\n",
                            "SIP/2.0 200 OK\n"),
                true) +
           recvResponse("200") + takeOurBye();
}
std::string referAccepted(const std::string& referChecks) { return recvRequest("REFER", referChecks) + afterRefer(); }

TEST_F(SipCallPeer, BlindTransferRefersToTheTargetAndEndsTheCallUnlessTheAccountKeepsIt) {
    for (const bool autoHangUp : {true, false}) {
        SCOPED_TRACE(autoHangUp ? "hung up" : "kept");
        account.autoHangupOnSuccessfulTransfer = autoHangUp;
        auto sipp = startCalledSipp("blind", answerOurInvite() +
                                                 referAccepted(expect("Refer-To:.*sip:dave@127.0.0.1", "referto") +
                                                               "<ereg regexp=\"Replaces\" search_in=\"msg\" "
                                                               "assign_to=\"replaces\"/>") +
                                                 partiesUsed + "<Reference variables=\"referto,replaces\"/>\n");
        makeAccount(sipp->port());
        TestSipCall& call = outgoing(sipp->port());
        call.transferToAddress(newEvent("dave@127.0.0.1"));
        EXPECT_EQ(str(call.transferTarget().user), "dave");
        ASSERT_TRUE(runUntil([&] { return notices.back()->saw("transfer succeeded"); }, 8000));
        EXPECT_EQ(attr(*call.event(), "callResult"), "2048");
        EXPECT_EQ(attr(*call.event(), "xfr"), "dave@127.0.0.1");
        if (autoHangUp) {
            EXPECT_EQ(call.state(), State::Terminated);
        } else {
            EXPECT_EQ(call.state(), State::Established);
            ASSERT_TRUE(call.hangupCall("Done"));
        }
        finish(*sipp);
        calls.clear();
        notices.clear();
        ours.reset();
    }
}

TEST_F(SipCallPeer, RefusedTransferLeavesTheCallUp) {
    auto sipp = startCalledSipp("refused", answerOurInvite() + recvRequest("REFER") + send(reply("603 Declined")) +
                                               takeOurBye() + partiesUsed);
    makeAccount(sipp->port());
    TestSipCall& call = outgoing(sipp->port());
    call.transferToAddress(newEvent("dave@127.0.0.1"));
    ASSERT_TRUE(runUntil([&] { return notices.back()->saw("transfer failed"); }, 8000));
    EXPECT_FALSE(notices.back()->saw("transfer succeeded"));
    EXPECT_EQ(call.state(), State::Established);
    EXPECT_EQ(attr(*call.event(), "callResult"), "16");
    EXPECT_EQ(attr(*call.event(), "xfr"), "");
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
}

TEST_F(SipCallPeer, AttendedTransferNamesTheOtherDialogInReplaces) {
    // One sipp takes both calls (our requests all go to it): the first is referred, the second only
    // ends with our BYE.
    const std::string either = "<recv request=\"REFER\" optional=\"true\" next=\"refer\"><action>" +
                               expect("Refer-To:.*Replaces=", "replaces") + "</action></recv>\n" +
                               recvRequest("BYE") + send(reply("200 OK"), false, "done") + "<label id=\"refer\"/>\n" +
                               afterRefer() + "<label id=\"done\"/>\n";
    auto sipp = startCalledSipp("attended", answerOurInvite() + either + partiesUsed +
                                                "<Reference variables=\"replaces\"/>\n",
                                2);
    makeAccount(sipp->port());
    TestSipCall& a = outgoing(sipp->port());
    TestSipCall& b = outgoing(sipp->port());
    ASSERT_TRUE(a.canTransferTo(b));
    EXPECT_FALSE(a.canTransferTo(a));
    ASSERT_TRUE(a.transferTo(b));
    EXPECT_TRUE(runUntil([&] { return notices[0]->saw("transfer succeeded"); }, 20000)) << stateName(a.state());
    EXPECT_EQ(a.state(), State::Terminated);
    EXPECT_EQ(attr(*a.event(), "callResult"), "2048");
    ASSERT_TRUE(b.hangupCall("Done"));
    finish(*sipp);
}

TEST_F(SipCallPeer, AnswerAskedBeforeTheInviteIsGivenWhenItArrives) {
    auto sipp = startSipp("delayed_answer", callUs() + ackOurAnswerThenHangUp("<pause milliseconds=\"300\"/>\n"));
    makeAccount(sipp->port());
    TestSipCall& call = adopt(std::make_unique<TestSipCall>(newEvent(), &account, State::IncomingRinging, true));
    EXPECT_EQ(call.holdState().local, Call::HoldState::active);
    ASSERT_TRUE(call.acceptIncoming(Call::DesiredMedia{}, nullptr));
    EXPECT_EQ(call.state(), State::IncomingAnswered);
    EXPECT_FALSE(call.acceptIncoming(Call::DesiredMedia{}, nullptr)) << "answered once already";
    EXPECT_EQ(call.engineCall(), nullptr);
    waiting = &call;
    probe = ::Sip::test::send_to_bob(ours->agent->core().engine(), "OPTIONS");
    EXPECT_TRUE(runUntil([&] { return call.state() == State::Established; }, 8000)) << stateName(call.state());
    finish(*sipp);
    EXPECT_EQ(call.state(), State::Terminated);
    EXPECT_EQ(attr(*call.event(), "callResult"), "1");
    EXPECT_EQ(attr(*call.event(), "incomingVideo"), "0");
}

TEST_F(SipCallPeer, RejectAskedBeforeTheInviteIsReplayedWithItsReason) {
    auto sipp = startSipp("delayed_reject", callUs() + recvResponse("486", expect("^SIP/2.0 486 Busy Here", "line")) +
                                                ackRefusal() + "<Reference variables=\"line\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = adopt(std::make_unique<TestSipCall>(newEvent(), &account, State::IncomingRinging, true));
    ASSERT_TRUE(call.rejectIncoming(Call::RejectReason(krel::string(krel::string_ref("busy")),
                                                       Call::RejectReason::Type::Blocked())));
    EXPECT_EQ(call.state(), State::IncomingRejected);
    EXPECT_EQ(attr(*call.event(), "rejectReason"), "blocked");
    waiting = &call;
    probe = ::Sip::test::send_to_bob(ours->agent->core().engine(), "OPTIONS");
    finish(*sipp);
    EXPECT_EQ(call.state(), State::IncomingRejected);
    // The replay refuses with the reason asked for: a blocked caller is not recorded as the user's
    // refusal.
    EXPECT_EQ(attr(*call.event(), "rejectReason"), "blocked");
    EXPECT_EQ(attr(*call.event(), "rejectReasonDescription"), "busy");
    EXPECT_EQ(attr(*call.event(), "rejectedByUser"), "0");
    EXPECT_EQ(attr(*call.event(), "callResult"), "4");
}

TEST_F(SipCallPeer, InviteHeadersGivePushIdentifiersDialActionAndAutoAnswer) {
    struct Row {
        const char* headers;
        bool useDialogId;
        bool headerAllowed;
        bool appAnswers;
        const char* push; // "dialog": the dialog id, "call": the Call-ID
        int delay;        // -1: no automatic answer
    };
    const Row rows[] = {
        {"X-Push-ID: abc|l|r\nCall-Info: <sip:x>;answer-after=5x, <sip:y>;answer-after=5\n", true, true, false,
         "abc|l|r", 5},
        {"X-Push-ID: abc|l|r\nCall-Info: <sip:x>;answer-after=0\n", false, true, false, "abc", 0},
        {"X-Push-ID: abc|l|r\nCall-Info: <sip:x>;answer-after=0\n", false, false, false, "abc", -1},
        // Without the header the dialog id stands in: whole with "useDialogId", else its Call-ID.
        {"Call-Info: <sip:x>;answer-after=-1, <sip:y>;answer-after=5\n", true, true, true, "dialog", 12},
        {"Call-Info: <sip:x>;answer-after=-1\n", false, true, false, "call", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.headers);
        const std::string headers = std::string(row.headers) + "X-Tarv-DialAction: voiceCall\n";
        auto sipp = startSipp("headers", callUs(false, headers) + recvResponse("486") + ackRefusal());
        account.useDialogId = row.useDialogId;
        account.appInitiatedAutoAnswerEnabled = row.appAnswers;
        account.autoAnswerTimeoutInSeconds = 12;
        makeAccount(sipp->port());
        TestSipCall& call = incoming();
        EXPECT_EQ(attr(*call.event(), "callId"), str(call.callId()));
        EXPECT_FALSE(call.callId().empty());
        const std::string push = std::string(row.push) == "dialog" ? str(call.dialogId())
                                 : std::string(row.push) == "call" ? str(call.callId())
                                                                   : row.push;
        EXPECT_EQ(attr(*call.event(), "pushCallId"), push);
        EXPECT_EQ(str(call.dialActionHeader()), "voiceCall");
        std::int32_t seconds = -1;
        EXPECT_EQ(call.autoAnswerDelay(row.headerAllowed, &account, seconds), row.delay >= 0);
        if (row.delay >= 0) {
            EXPECT_EQ(seconds, row.delay);
        }
        ASSERT_TRUE(call.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User())));
        finish(*sipp);
        calls.clear();
        notices.clear();
        ours.reset();
    }
}

TEST_F(SipCallPeer, TransferRequestOfTheFarEndIsOfferedAndRefusedWith488) {
    const std::string refer = "<pause milliseconds=\"300\"/>\n" +
                              send("REFER sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
                                   "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                                   "From: <sip:bob@example.com>;tag=[pid]a[call_number]\n"
                                   "To: <sip:alice@example.com>[peer_tag_param]\nCall-ID: [call_id]\nCSeq: 2 REFER\n"
                                   "Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n"
                                   "Refer-To: <sip:dave@example.net>\nMax-Forwards: 70\nContent-Length: 0\n",
                                   true) +
                              recvResponse("488", expect("^SIP/2.0 488 Not Acceptable Here", "refused")) +
                              "<Reference variables=\"refused\"/>\n";
    auto sipp = startSipp("offered", callUs() + ackOurAnswerThenHangUp(refer));
    makeAccount(sipp->port());
    TestSipCall& call = incoming();
    ASSERT_TRUE(call.acceptIncoming(Call::DesiredMedia{}, nullptr));
    ASSERT_TRUE(runUntil([&] { return call.isTransferOffered(); }, 8000)) << stateName(call.state());
    EXPECT_TRUE(notices.back()->saw("transferOffered"));
    ASSERT_TRUE(call.secondaryEvent());
    EXPECT_EQ(str(Rurezizer::EventHistory::getRemoteUser(*call.secondaryEvent()).transportUri),
              "sip:dave@example.net");
    EXPECT_EQ(call.secondaryEvent()->direction, Rurezizer::EventHistory::DirectionOutgoing);
    ASSERT_TRUE(call.rejectTransferOffer());
    EXPECT_FALSE(call.isTransferOffered());
    finish(*sipp);
    EXPECT_EQ(call.state(), State::Terminated);
}

TEST_F(SipCallPeer, EarlySessionOnlyWhereEngineAndAccountAllowIt) {
    auto sipp = startSipp("early", callUs() +
                                       recvResponse("183", expect("m=audio [0-9]+ RTP/AVP", "early", "body")) +
                                       recvResponse("486") + ackRefusal() + "<Reference variables=\"early\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = incoming();
    // Neither the engine's nor the account's switch is on yet.
    EXPECT_FALSE(call.replacesCheck());
    ours->agent->core().engine().settings().Optional_.EnableEarlySessionForIncomingCalls = true;
    EXPECT_FALSE(call.replacesCheck()) << "the account's switch is off";
    account.allowEarlySessionForIncomingCalls = true;
    ASSERT_TRUE(call.replacesCheck());
    ASSERT_TRUE(call.startMediaWithSource(Call::DesiredMedia{}, nullptr));
    using EngineState = Diriziv::Private::BasicCall::State;
    ASSERT_TRUE(
        runUntil([&] { return call.engineCall()->state() == EngineState::IncomingActiveWithEarlySession; }, 8000));
    // The engine's state moves as it starts the 183 on its way; a refusal in the same turn would go
    // out first, and sipp waits for the 183.
    runFor(300);
    // Early media do not answer the call: it still rings and can be refused.
    EXPECT_EQ(call.state(), State::IncomingRinging);
    EXPECT_FALSE(call.replacesCheck()) << "started once";
    ASSERT_TRUE(call.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User())));
    finish(*sipp);
    EXPECT_EQ(call.state(), State::IncomingRejected);
}

// Our hold closes the microphone when the hold offer goes out, not when the far end answers it, and a
// refused hold offer leaves the call held and silent (what it reports and what it sends agree); the
// resume then opens the microphone again.
TEST_F(SipCallPeer, HoldSilencesOurMicrophoneWhileItsOfferIsOutAndAfterItIsRefused) {
    RtpEar bob;
    constexpr double ourTone = 700; // our account's microphone
    auto sipp = startCalledSipp(
        "hold_refused",
        answerOurInvite("", bob.sdp()) + recvRequest("INVITE", expect("a=(sendonly|inactive)", "held", "body")) +
            send(reply("100 Trying")) + "<pause milliseconds=\"4000\"/>\n" +
            send(reply("488 Not Acceptable Here")) + recvRequest("ACK") +
            recvRequest("INVITE", expect("a=sendrecv", "resumed", "body")) + send(reply("200 OK", bob.sdp())) +
            recvRequest("ACK") + takeOurBye() + partiesUsed + "<Reference variables=\"held,resumed\"/>\n");
    makeAccount(sipp->port(), true);
    TestSipCall& call = outgoing(sipp->port());
    Rtp::Session* session = sessionOf(call);
    ASSERT_NE(session, nullptr);
    using RtpState = Rtp::Session::State;
    using H = Rtp::HoldState;
    struct Phase {
        const char* name;
        std::function<void()> enter;
        // What the call object and the session report of our side.
        std::int32_t reported;
        H session;
        bool heard;
        // The far end has not answered our offer yet when the listening ends.
        bool offerOut;
    };
    const Phase phases[] = {
        {"before the hold", [] {}, Call::HoldState::active, H::Active, true, false},
        {"while the hold offer is out",
         [&] {
             call.hold(nullptr);
             ASSERT_TRUE(runUntil([&] { return session->state() == RtpState::OurOfferChanged; }, 5000));
         },
         Call::HoldState::held, H::Held, false, true},
        {"after the far end refused it",
         [&] {
             ASSERT_TRUE(runUntil([&] { return session->state() == RtpState::NotInTransaction; }, 8000))
                 << Rtp::Session::stateName(session->state());
         },
         Call::HoldState::held, H::Held, false, false},
        {"after the resume",
         [&] {
             call.unhold();
             ASSERT_TRUE(runUntil([&] { return session->state() == RtpState::NotInTransaction; }, 8000));
         },
         Call::HoldState::active, H::Active, true, false},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        ASSERT_NO_FATAL_FAILURE(phase.enter());
        const RtpEar::Heard heard = listen(bob, 800);
        EXPECT_EQ(call.holdState().local, phase.reported);
        EXPECT_EQ(session->holdState().Ours, phase.session);
        if (phase.heard) {
            EXPECT_GT(heard.level(ourTone), 0.1) << heard.packets << " packets";
        } else {
            EXPECT_LT(heard.level(ourTone), 0.01) << heard.packets << " packets";
        }
        if (phase.offerOut) {
            // sipp answers 4 s after the offer came.
            EXPECT_EQ(session->state(), RtpState::OurOfferChanged);
        }
    }
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
}

// The call object reports the energy of what it hears and what it sends, at the periods it was given:
// the far end's tone and silence, our microphone's tone and silence, and a period too long to have
// passed, which resets the figure to 0 until it has.
TEST_F(SipCallPeer, AudioEnergyFollowsBothDirectionsAtTheGivenPeriods) {
    RtpEar bob;
    auto sipp = startCalledSipp("energy", answerOurInvite("", bob.sdp()) + takeOurBye() + partiesUsed);
    makeAccount(sipp->port(), true);
    TestSipCall& call = outgoing(sipp->port());
    Rtp::Session* session = sessionOf(call);
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->audioStream().network(), nullptr);
    const std::uint16_t ourPort = session->audioStream().network()->LocalRtp.port;
    const auto ticks = step;
    step = [&, ticks] {
        ticks();
        bob.speak(ourPort);
    };
    call.setIncomingEnergyPeriod(0.1);
    call.setOutgoingEnergyPeriod(0.1);
    EXPECT_EQ(call.incomingEnergyPeriod(), 0.1);

    // A sine of amplitude a (full scale 1) has the mean square a^2 / 2.
    const double theirs = std::pow(8000.0 / 32768, 2) / 2;
    const double mine = std::pow(ours->device.level(), 2) / 2;
    const auto near = [](double energy, double expected) {
        return expected == 0 ? energy < 1e-6 : std::abs(energy - expected) < 0.3 * expected;
    };
    struct Row {
        const char* name;
        bool theySpeak;
        bool weSpeak;
    };
    // Each row changes something the last one had, so each figure has to move to pass.
    const Row rows[] = {
        {"tone both ways", true, true},
        {"silence both ways", false, false},
        {"their tone, our silence", true, false},
        {"our tone, their silence", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bob.voice.amplitude = row.theySpeak ? 8000 : 0;
        ours->device.microphoneOn = row.weSpeak;
        const double in = row.theySpeak ? theirs : 0, out = row.weSpeak ? mine : 0;
        EXPECT_TRUE(runUntil(
            [&] { return near(call.incomingAudioEnergy(), in) && near(call.outgoingAudioEnergy(), out); }, 5000))
            << "incoming " << call.incomingAudioEnergy() << " (" << in << "), outgoing "
            << call.outgoingAudioEnergy() << " (" << out << ")";
    }

    // Tones both ways, then periods of a minute: nothing is reported until a minute has passed.
    bob.voice.amplitude = 8000;
    ours->device.microphoneOn = true;
    ASSERT_TRUE(runUntil([&] { return call.incomingAudioEnergy() > 0 && call.outgoingAudioEnergy() > 0; }, 5000));
    call.setIncomingEnergyPeriod(60);
    call.setOutgoingEnergyPeriod(60);
    runFor(600);
    EXPECT_EQ(call.incomingAudioEnergy(), 0);
    EXPECT_EQ(call.outgoingAudioEnergy(), 0);
    call.setIncomingEnergyPeriod(0.1);
    call.setOutgoingEnergyPeriod(0.1);
    EXPECT_TRUE(runUntil([&] { return near(call.incomingAudioEnergy(), theirs) && near(call.outgoingAudioEnergy(), mine); },
                         5000));

    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
    step = ticks;
    // Without its engine call the object reports no energy.
    EXPECT_EQ(call.incomingAudioEnergy(), 0);
}

// An incoming call answered with early media plays our ring-back tone to the caller (never our
// microphone) until it is accepted; one only rung (180 without SDP) sends the caller nothing.
TEST_F(SipCallPeer, EarlySessionPlaysOurRingBackToneToTheCaller) {
    constexpr double ringBack = 425, ourTone = 700;
    struct Row {
        const char* name;
        bool early;
        double ringBackLevel; // at least; 0: no packet at all
    };
    const Row rows[] = {
        {"183 with SDP and our ring-back tone", true, 0.1},
        {"180 without SDP", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RtpEar bob;
        // Rung only, the 180 must come (and carries no SDP: nothing else is sent before the 486).
        const std::string progress =
            row.early ? callUs(false, "", bob.sdp()) +
                            recvResponse("183", expect("m=audio [0-9]+ RTP/AVP", "early", "body"))
                      : callUs(true, "", bob.sdp());
        auto sipp = startSipp(row.early ? "early_ring_back" : "rung_only",
                              progress + recvResponse("486") + ackRefusal() + "<Reference variables=\"" +
                                  (row.early ? "early" : "ringing") + "\"/>\n");
        makeAccount(sipp->port(), true);
        TestSipCall& call = incoming();
        if (row.early) {
            ours->agent->core().engine().settings().Optional_.EnableEarlySessionForIncomingCalls = true;
            account.allowEarlySessionForIncomingCalls = true;
            ASSERT_TRUE(call.replacesCheck());
            ASSERT_TRUE(call.startMediaWithSource(Call::DesiredMedia{}, std::make_unique<RingBackTone>(ringBack)));
            ASSERT_TRUE(runUntil([&] { return bob.take().packets > 0; }, 8000)) << "no early media";
        } else {
            ASSERT_TRUE(call.sendRinging());
        }
        const RtpEar::Heard heard = listen(bob, 800);
        EXPECT_EQ(call.state(), State::IncomingRinging);
        if (row.ringBackLevel > 0)
            EXPECT_GT(heard.level(ringBack), row.ringBackLevel) << heard.packets << " packets";
        else
            EXPECT_EQ(heard.packets, 0);
        EXPECT_LT(heard.level(ourTone), 0.01);
        ASSERT_TRUE(call.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User())));
        finish(*sipp);
        calls.clear();
        notices.clear();
        ours.reset();
        account.allowEarlySessionForIncomingCalls = false;
    }
}


} // namespace
