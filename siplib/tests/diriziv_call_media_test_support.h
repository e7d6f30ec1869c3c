#pragma once

// Accounts of the glue layer for call tests on 127.0.0.1: each account's user agent over its own real
// SIP engine on UDP and its own audio hub on a tone device, the RTP sessions made by its calls on real
// sockets through the account's media network; and the loop the tests turn.

#include <memory>
#include <string>
#include <vector>

#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"
#include "Rtp_Audio.h"
#include "krel_formatter.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns.h"
#include "krel_net_low_latency_socket.h"
#include "rtp_network_socket_test_support.h"
#include "rtp_session_hub_test_support.h"
#include "rtp_session_test_support.h"
#include "sip_shared_test_support.h"

namespace Diriziv::test {

namespace ll = krel::network::low_latency;
using SipAgent = Diriziv::UserAgent<Diriziv::Sip>;
using SipCall = Diriziv::Call<Diriziv::Sip>;
using State = Diriziv::Private::BasicCall::State;

enum class Security { Plain, Sdes, Dtls };

inline Rtp::Settings mediaSettings(Security security, std::uint16_t firstPort, const std::vector<std::int32_t>& codecs) {
    Rtp::Settings s = Rtp::test::plainSettings();
    auto& wifi = s.perNetworkType(Rtp::NetworkType::Wifi);
    wifi.AudioCodecs.clear();
    for (const std::int32_t payload : codecs)
        wifi.AudioCodecs.push_back(Rtp::Codec::createAudioCodecInfo(payload));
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

inline std::string errorsText(const krel::error_stack& errors) {
    krel::string out;
    for (const krel::error_stack::entry& e : errors)
        krel::format(out, "%{} ", e.error);
    return std::string(out.view().data(), static_cast<std::size_t>(out.view().size()));
}

// One account: its device and hub (outliving the calls, whose sessions register with the hub), its
// engine listening on 127.0.0.1:`sipPort` with the peer's port as its proxy, and the calls it holds.
struct Account {
    // `codecs` are the payload numbers offered and accepted, in order of preference (PCMU alone when empty).
    Account(const char* user, double frequency, std::uint16_t sipPort, std::uint16_t peerPort, Security security,
            std::vector<std::int32_t> codecs = {})
        : device(frequency), payloads(codecs.empty() ? std::vector<std::int32_t>{0} : std::move(codecs)),
          hub(device, Rtp::Codec::createAudioCodecList(payloads)),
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
        settings.Rtp_ = mediaSettings(security, Rtp::test::freePortBlock(8), payloads);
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

    Rtp::test::CallDevice device;
    std::vector<std::int32_t> payloads;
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

} // namespace Diriziv::test
