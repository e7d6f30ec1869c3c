// The media objects whose headers tie their operations to the owner's loop catch, in debug builds,
// an operation from another thread: the RTP session and its parts (negotiation, networks, status,
// stream updates), the UDP socket and its backend,
// the audio hub and its sessions, the DTLS exchange and the ZRTP endpoint. Each case binds the
// object by one operation on the test's thread, then makes a second from a new thread, which must
// abort naming it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_Session.h"
#include "Rtp_UdpSocket.h"
#include "krel_net_low_latency_socket.h"
#include "rtp_audio_linear_test_support.h"
#include "rtp_network_dtls_test_support.h"
#include "rtp_session_test_support.h"
#include "rtp_udp_socket_test_support.h"
#include "tests/zrtp_endpoint_support.h"
#include "thread_check_test_support.h"

namespace Rtp::test {
namespace {

#ifndef NDEBUG

using siplib_test::WrongThreadCase;

// A UDP socket on the loopback interface, with what it needs kept alive beside it.
struct LoopbackSocket {
    LoopbackSocket() : communicator(krel::network::low_latency::make_communicator()) {
        krel::network::network_interface lo;
        lo.name = "lo";
        lo.address = loopback4();
        lo.kind = krel::network::interface_kind::loopback;
        const krel::network::address pair[2] = {krel::network::address(), krel::network::address()};
        socket = std::make_unique<Private::UdpSocket>(
            &environment, *communicator, Private::SocketKind::AudioRtp, pair,
            krel::array_const_ref<krel::network::network_interface>(&lo, 1), 0, &sink, &error, "test ");
    }
    krel::shared_ptr<krel::network::low_latency::communicator> communicator;
    FakeEnvironment environment;
    RecordingSink sink;
    std::int32_t error = -1;
    std::unique_ptr<Private::UdpSocket> socket;
};

// A stream that takes whatever the hub sends.
struct QuietStream final : Private::IPayloadSink {
    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t*, std::int32_t) override {}
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 0; }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}
};

struct Hub {
    Hub() {
        AudioCodecList codecs;
        codecs.push_back(krel::make_shared<LinearCodec>("L16/8000", "96", 8000));
        io = std::make_unique<Private::AudioIo::AudioIo>(device, std::move(codecs));
    }
    IdleDevice device;
    std::unique_ptr<Private::AudioIo::AudioIo> io;
};

const WrongThreadCase wrongThreadCases[] = {
    {"RtpSession",
     [] {
         std::shared_ptr<Session> session = makeSession(plainSettings());
         session->setDesiredMedia(Session::DesiredAudio);
         return [session] { session->setHoldState(HoldState::Held); };
     },
     "setHoldState"},
    // The session's parts check their own thread, whichever way a call reaches them.
    {"RtpSessionNegotiation",
     [] {
         std::shared_ptr<Session> session = makeSession(plainSettings());
         negotiationOf(*session).setNetworkServices(nullptr, nullptr);
         return [session] { negotiationOf(*session).setNetworkServices(nullptr, nullptr); };
     },
     "Negotiation::setNetworkServices"},
    {"RtpSessionNetworks",
     [] {
         std::shared_ptr<Session> session = makeSession(plainSettings());
         networksOf(*session).setNetworkEnvironment({});
         return [session] { networksOf(*session).postNetworkCheck(); };
     },
     "Networks::postNetworkCheck"},
    {"RtpSessionStatus",
     [] {
         std::shared_ptr<Session> session = makeSession(plainSettings());
         statusOf(*session).cancelStatusChanged();
         return [session] { (void)statusOf(*session).mediaStatus(); };
     },
     "StatusReports::mediaStatus"},
    {"RtpSessionStreamUpdates",
     [] {
         std::shared_ptr<Session> session = makeSession(plainSettings());
         streamsOf(*session).setMohSource(nullptr);
         return [session] { streamsOf(*session).setRbtSource(nullptr); };
     },
     "StreamUpdates::setRbtSource"},
    {"UdpSocket",
     [] {
         auto s = std::make_shared<LoopbackSocket>();
         s->socket->setSuddenLossDetection(false);
         return [s] { s->socket->setSuddenLossDetection(true); };
     },
     "setSuddenLossDetection"},
    {"UdpSocketBackend",
     [] {
         auto s = std::make_shared<LoopbackSocket>();
         s->socket->backend()->udpSocketSetSuddenLossDetection(false);
         return [s] { s->socket->backend()->udpSocketSetSuddenLossDetection(true); };
     },
     "udpSocketSetSuddenLossDetection"},
    {"AudioHub",
     [] {
         auto hub = std::make_shared<Hub>();
         hub->io->setFrameProcessorEnabled(false);
         return [hub] { hub->io->setFrameProcessorEnabled(true); };
     },
     "setFrameProcessorEnabled"},
    {"AudioHubSession",
     [] {
         struct Owned {
             Hub hub;
             QuietStream stream;
             std::unique_ptr<Private::AudioIo::Session> session;
         };
         auto owned = std::make_shared<Owned>();
         Private::AudioIo::SessionParameters p;
         p.sinkPayloadName = krel::string("L16/8000");
         p.downstream = &owned->stream;
         owned->session = owned->hub.io->createSession(std::move(p));
         owned->session->concludeEarlySession();
         return [owned] { owned->session->setHoldStates(HoldState::Held, HoldState::Active); };
     },
     "setHoldStates"},
    {"Dtls",
     [] {
         struct Owned {
             RecordingNetwork network;
             std::unique_ptr<Private::NetworkDtls> dtls;
         };
         auto owned = std::make_shared<Owned>();
         owned->dtls =
             std::make_unique<Private::NetworkDtls>(owned->network, settingsWith(sharedIdentity(0)), "Alice");
         owned->dtls->stop();
         return [owned] { owned->dtls->stop(); };
     },
     "NetworkDtls::stop"},
    {"Zrtp",
     [] {
         struct Owned {
             Bridge::Zrtp::MemoryCache cache;
             zrtp::FakeOwner owner{0x11111111};
             std::unique_ptr<zrtp::Endpoint> endpoint;
         };
         auto owned = std::make_shared<Owned>();
         owned->endpoint = std::make_unique<zrtp::Endpoint>(owned->owner, owned->cache, nullptr,
                                                            zrtp::settingsFor({"EC25"}));
         owned->endpoint->start(false);
         return [owned] { owned->endpoint->tick(); };
     },
     "tick"},
};

SIPLIB_THREAD_CHECK_DEATH_TESTS(MediaThreadCheckDeathTest, wrongThreadCases);

#endif

} // namespace
} // namespace Rtp::test
