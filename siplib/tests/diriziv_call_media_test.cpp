// Two accounts' user agents of the glue layer calling each other on 127.0.0.1: each over its own real
// SIP engine on UDP and its own audio hub on a tone device, the RTP sessions made by the calls on real
// sockets through the account's media network. A calls B, B's user agent queues the INVITE, the test
// accepts it, both calls reach Established and each side hears the other's tone; then A hangs up and
// both calls end. Per key exchange (none, SDES, DTLS-SRTP), PCMU.
//
// The sockets run on the real clock, so the devices are stepped in 20 ms steps of real time; every
// wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"
#include "Rtp_Audio.h"
#include "krel_formatter.h"
#include "krel_message_loop.h"
#include "krel_net_dns.h"
#include "krel_net_low_latency_socket.h"
#include "rtp_network_socket_test_support.h"
#include "rtp_session_hub_test_support.h"
#include "rtp_session_test_support.h"
#include "sip_shared_test_support.h"

namespace {

namespace ll = krel::network::low_latency;
using SipAgent = Diriziv::UserAgent<Diriziv::Sip>;
using SipCall = Diriziv::Call<Diriziv::Sip>;
using State = Diriziv::Private::BasicCall::State;

enum class Security { Plain, Sdes, Dtls };

Rtp::Settings mediaSettings(Security security, std::uint16_t firstPort) {
    Rtp::Settings s = Rtp::test::plainSettings();
    auto& wifi = s.perNetworkType(Rtp::NetworkType::Wifi);
    wifi.AudioCodecs.clear();
    wifi.AudioCodecs.push_back(Rtp::Codec::createAudioCodecInfo(0)); // PCMU
    for (Rtp::Settings::Srtp* srtp : {&s.Srtp_.Incoming, &s.Srtp_.Outgoing}) {
        srtp->Sdes_.Mode =
            security == Security::Sdes ? Rtp::Settings::SecurityMode::Required : Rtp::Settings::SecurityMode::Disabled;
        srtp->Dtls_.Mode =
            security == Security::Dtls ? Rtp::Settings::SecurityMode::Required : Rtp::Settings::SecurityMode::Disabled;
    }
    s.RtpPortRange.Start = firstPort;
    s.RtpPortRange.End = static_cast<std::uint16_t>(firstPort + 7);
    return s;
}

std::string errorsText(const krel::error_stack& errors) {
    krel::string out;
    for (const krel::error_stack::entry& e : errors)
        krel::format(out, "%{} ", e.error);
    return std::string(out.view().data(), static_cast<std::size_t>(out.view().size()));
}

// One account: its device and hub (outliving the calls, whose sessions register with the hub), its
// engine listening on 127.0.0.1:`sipPort` with the peer's port as its proxy, and the calls it holds.
struct Account {
    Account(const char* user, double frequency, std::uint16_t sipPort, std::uint16_t peerPort, Security security)
        : device(frequency), hub(device, Rtp::Codec::createAudioCodecList(hubCodecs)),
          sockets(ll::make_communicator()) {
        auto media = krel::make_shared<Rtp::SharedContext>();
        media->setAudioIo(&hub);
        shared = krel::make_shared<Diriziv::Private::Shared>(nullptr, global, std::move(media));

        ::Sip::Settings sip = ::Sip::test::account_settings();
        sip.UserName = user;
        sip.ProxyUserName = user;
        sip.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        sip.Optional_.TransportLayer_.LocalAddress.port = sipPort;
        // The channel is plain UDP: SDES keys go in its SDP only when the account allows it.
        sip.Optional_.EnableSdesOverUnencryptedChannel = security == Security::Sdes;
        ::Sip::test::add_route(sip.RouteSet, "127.0.0.1", std::to_string(peerPort), "udp");
        SipAgent::Settings settings;
        settings.Sip_ = krel::auto_ptr<::Sip::Settings>(new ::Sip::Settings(std::move(sip)));
        settings.Rtp_ = mediaSettings(security, Rtp::test::freePortBlock(8));
        ::Sip::transport_network network;
        network.sockets = sockets;
        network.dns = krel::make_shared<krel::network::dns::client>();
        agent = std::make_unique<SipAgent>(shared, std::move(network), std::move(settings), user);

        Diriziv::UserAgentCore<Diriziv::Sip>::MediaNetwork mediaNetwork;
        mediaNetwork.Environment.Communicator = sockets.get();
        agent->core().setMediaNetwork(mediaNetwork);
        takeIncoming();
    }
    ~Account() {
        calls.clear();
        agent.reset();
    }

    void takeIncoming() {
        agent->notifyIncomingCall(krel::make_message([this] {
            while (agent->queuedIncomingCallCount() > 0)
                calls.push_back(agent->popIncomingCall());
            takeIncoming();
        }));
    }
    SipCall* call() const { return calls.empty() ? nullptr : calls.back().get(); }
    State state() const { return call() ? call()->state() : State::Terminated; }
    Rtp::Session* session() const { return call() ? call()->rtpSession() : nullptr; }

    static constexpr std::int32_t hubCodecs[] = {0};
    Rtp::test::CallDevice device;
    Rtp::Private::AudioIo::AudioIo hub;
    ::Sip::global_info global;
    krel::shared_ptr<ll::communicator> sockets;
    krel::shared_ptr<Diriziv::Private::Shared> shared;
    std::unique_ptr<SipAgent> agent;
    std::vector<std::unique_ptr<SipCall>> calls;
};

struct Loop {
    Loop() { krel::message_loop::acquire(); }
    ~Loop() {
        pump.reset();
        krel::message_loop::release();
    }
    std::unique_ptr<krel::message_pump> pump = std::make_unique<krel::message_pump>();
};

class DirizivCallMedia : public testing::TestWithParam<Security> {
protected:
    DirizivCallMedia() {
        const std::uint16_t ports = Rtp::test::freePortBlock(2);
        a = std::make_unique<Account>("alice", 700, ports, static_cast<std::uint16_t>(ports + 1), GetParam());
        b = std::make_unique<Account>("bob", 1100, static_cast<std::uint16_t>(ports + 1), ports, GetParam());
        bobPort = static_cast<std::uint16_t>(ports + 1);
    }
    ~DirizivCallMedia() override {
        a.reset();
        b.reset();
        loop.pump->run_until([] { return false; }, 100);
    }

    // Turns the loop, stepping both devices and ticking every session every 20 ms, until `done` or
    // `timeoutMs` of real time.
    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        using clock = std::chrono::steady_clock;
        const auto end = clock::now() + std::chrono::milliseconds(timeoutMs);
        while (clock::now() < end) {
            if (done())
                return true;
            const auto next = clock::now() + std::chrono::milliseconds(20);
            loop.pump->run_until([&] { return clock::now() >= next; }, 25);
            for (Account* side : {a.get(), b.get()}) {
                side->device.step(20);
                if (Rtp::Session* s = side->session())
                    s->onTick();
            }
        }
        return done();
    }
    void runFor(int ms) {
        using clock = std::chrono::steady_clock;
        const auto end = clock::now() + std::chrono::milliseconds(ms);
        runUntil([&] { return clock::now() >= end; }, ms + 100);
    }

    Loop loop;
    std::unique_ptr<Account> a;
    std::unique_ptr<Account> b;
    std::uint16_t bobPort = 0;
};

TEST_P(DirizivCallMedia, CallCarriesTonesBothWaysUntilTheCallerHangsUp) {
    // The engine opens its socket on its first request: B's OPTIONS to A puts B's listening port up.
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe = ::Sip::test::send_to_bob(b->agent->core().engine(), "OPTIONS");
    runFor(300);
    std::unique_ptr<::Sip::Uri> bob = a->agent->parseUri(krel::string("sip:bob@example.com"));
    ASSERT_NE(bob, nullptr);
    a->calls.push_back(a->agent->createCall(*bob, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {}));

    ASSERT_TRUE(runUntil([&] { return b->call() != nullptr; }, 5000))
        << Diriziv::Private::BasicCall::stateName(a->state()) << " session "
        << (a->session() ? Rtp::Session::stateName(a->session()->state()) : "none") << " SIP call "
        << (a->call()->sipCall() ? ::Sip::Call::stateName(a->call()->sipCall()->state()) : "none") << " "
        << std::string(a->call()->lastInviteResponse().code.view().data(),
                       static_cast<std::size_t>(a->call()->lastInviteResponse().code.view().size()));
    EXPECT_EQ(b->state(), State::IncomingActive);
    b->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    ASSERT_TRUE(runUntil([&] { return a->state() == State::Established && b->state() == State::Established; }, 5000))
        << Diriziv::Private::BasicCall::stateName(a->state()) << " "
        << Diriziv::Private::BasicCall::stateName(b->state()) << " A: " << errorsText(a->call()->errors())
        << " B: " << errorsText(b->call()->errors());

    if (GetParam() != Security::Plain) {
        ASSERT_TRUE(runUntil(
            [&] {
                for (Account* side : {a.get(), b.get()})
                    if (!side->session() ||
                        side->session()->securityStatus().Audio.State != Rtp::Private::SecurityState::Encrypted)
                        return false;
                return true;
            },
            5000));
        const Rtp::Private::KeyExchange expected =
            GetParam() == Security::Sdes ? Rtp::Private::KeyExchange::Sdes : Rtp::Private::KeyExchange::Dtls;
        EXPECT_EQ(a->session()->securityStatus().Audio.KeyExchange_, expected);
        EXPECT_EQ(b->session()->securityStatus().Audio.KeyExchange_, expected);
    }
    runFor(1200);
    for (const auto& [name, self, other] :
         {std::tuple{"A", a.get(), b.get()}, std::tuple{"B", b.get(), a.get()}}) {
        SCOPED_TRACE(name);
        const double heard = self->device.heard(other->device.frequency(), 400);
        EXPECT_GT(heard, other->device.level() * 0.5) << "the peer's tone is missing";
        EXPECT_LT(self->device.heard(self->device.frequency(), 400), heard * 0.1);
    }

    std::unique_ptr<SipCall> caller = std::move(a->calls.back());
    a->calls.clear();
    SipCall::hangup(std::move(caller), ::Sip::Warning(krel::string_ref("Done")));
    ASSERT_TRUE(runUntil([&] { return b->state() == State::Terminated; }, 5000))
        << Diriziv::Private::BasicCall::stateName(b->state());
    // The caller's call leaves its account once its BYE is answered.
    EXPECT_TRUE(runUntil([&] { return a->shared->activeCallCount() == 0; }, 5000));
    EXPECT_EQ(b->session(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Security, DirizivCallMedia, testing::Values(Security::Plain, Security::Sdes, Security::Dtls),
                         [](const testing::TestParamInfo<Security>& info) {
                             return std::string(info.param == Security::Plain  ? "Plain"
                                                : info.param == Security::Sdes ? "Sdes"
                                                                               : "Dtls");
                         });

} // namespace
