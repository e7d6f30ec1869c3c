#pragma once

// What the SIP call object's tests against sipp share: sipp's side of a dialog our INVITE made, the
// far end's media as a socket of the test's, the call object as the repository and the agents would
// see it, and the fixture of our account's user agent on UDP 127.0.0.1 driving sipp.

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

namespace sip_call_peer_test {

using namespace sip_call_scenario;

using ::Sip::test::have_program;
using ::Sip::test::sipp_process;

// A request of sipp's in the dialog our INVITE made (sipp is the called party: its tag is "u").
inline std::string inOurDialog(const std::string& method, int cseq, const std::string& extra = "",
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
inline std::string answerOurInvite(const std::string& checks = "", const std::string& sdp = peerSdp) {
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

inline CallEvent::Pointer newEvent(const std::string& remote = "") {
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
                        Rtp::test::inside(*s).onTick();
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
        // Until the call has announced its first state (its construction posts that). A loaded machine
        // (a sanitized suite many at a time) has kept sipp from answering the probe for seconds.
        EXPECT_TRUE(runUntil(
            [&] {
                return !calls.empty() && calls.back()->state() == State::IncomingRinging && notices.back()->saw("state");
            },
            20000));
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

} // namespace sip_call_peer_test
