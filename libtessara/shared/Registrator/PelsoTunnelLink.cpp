#include "shared/Registrator/PelsoTunnelLink.h"

#include <map>

#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"
#include "Sip_MatchingRules.h"
#include "Sip_NonStandardHeaders.h"
#include "sip/sip_transaction.h"
#include "shared/Call/SipCall.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Registrator/SipPushUserAgent.h"

namespace Registrator {

namespace {

using SipUserAgent = Diriziv::UserAgent<Diriziv::Sip>;
using SipCall = Diriziv::Call<Diriziv::Sip>;

class ClientTunnel final : public PelsoTunnel {
public:
    explicit ClientTunnel(krel::shared_ptr<PelsoClientTransport> transport) : _transport(std::move(transport)) {}

    State state() const override { return _transport->state(); }
    State previousState() const override { return _transport->savedState(); }
    void wantIncomingCall() override { _transport->wantIncomingCall(); }
    void restartIncomingCollection() override { _transport->restartIncomingCollection(); }
    void shutDown() override { _transport->invalidate(); }
    void notifyStateChange(krel::auto_ptr<krel::message> message) override {
        if (message) _transport->setStateChangeMessage(std::move(message));
        else _transport->cancelStateChangeMessage();
    }
    krel::string noIncomingCallBody() const override { return _transport->noIncomingCallBody(); }
    krel::string relayAddressText() const override {
        krel::string out;
        _transport->relayServer().append_to(out);
        return out;
    }

private:
    krel::shared_ptr<PelsoClientTransport> _transport;
};

class TunnelUserAgent final : public SipPushUserAgent {
public:
    explicit TunnelUserAgent(std::unique_ptr<SipUserAgent> userAgent) : SipPushUserAgent(std::move(userAgent)) {}

    std::unique_ptr<Call::Base> createCall(krel::string_ref uri, Rurezizer::EventHistory::CallEvent::Pointer event,
                                           std::uint32_t options, krel::string_ref postDial) override {
        std::unique_ptr<Sip::Uri> remote = userAgent()->parseUri(krel::string(uri));
        if (!remote) return nullptr;
        Sip::Call::Parameters parameters;
        parameters.target = *remote;
        // The options are the call's media bits, as the engine reads them.
        std::unique_ptr<SipCall> call =
            userAgent()->createCall(*remote, Rtp::HoldState::Active, options, std::move(parameters));
        if (!call) return nullptr;
        auto placed = std::make_unique<Call::Sip>(std::move(call), std::move(event), nullptr, false);
        // The digits after the number are played once the call is established.
        if (!postDial.empty()) placed->setPendingDtmfPlan(krel::string(postDial));
        return placed;
    }
};

} // namespace

void adjustTunnelSettings(SipUserAgentSettings& settings, const PelsoTunnelRequest& request) {
    settings.sip.AccountId = request.baseAccountId;
    krel::xml::tree& routes = settings.sip.RouteSet;
    if (!routes.nodes.empty()) {
        krel::xml::tree rebuilt(krel::stable_array<char>("RouteSet"));
        for (std::int32_t i = 0; i < routes.nodes.size(); ++i) {
            const Sip::RouteSet::Entry entry = Sip::RouteSet::read(routes, i);
            const std::uint32_t flags = (entry.looseRouting ? Sip::RouteSet::looseRouting : 0u) |
                                        (entry.outboundProxy ? Sip::RouteSet::outboundProxy : 0u);
            Sip::RouteSet::append(rebuilt, entry.address, i == 0 ? krel::string_ref("udp") : entry.transport.view(),
                                  flags);
        }
        routes = std::move(rebuilt);
    }
    const bool accountAllows = request.account && request.account->enableSdesOverUnencryptedChannel;
    settings.sip.Optional_.EnableSdesOverUnencryptedChannel = accountAllows || request.secure;
    settings.sip.Optional_.WaitForRegistrationBeforeOtherRequests = false;
}

PelsoTunnelFactory makePelsoTunnelFactory(PelsoTunnelEnvironment environment) {
    return [environment](const PelsoTunnelRequest& request) {
        PelsoTunnelLink link;
        if (!environment.shared || !environment.sockets || !request.account) return link;
        const Account& account = *request.account;
        krel::auto_ptr<SipUserAgentSettings> settings = account.createSipSettings();
        if (!settings) return link;
        adjustTunnelSettings(*settings, request);

        auto transport = krel::make_shared<PelsoClientTransport>(
            *environment.sockets,
            request.secure ? krel::network::stream_protocol::tls : krel::network::stream_protocol::tcp,
            account.pelsoTunnelHostAddress(), krel::string(AccountValues::keyText(account.document(), "selector")),
            account.pelsoAuthUsername(), account.pelsoPassword(), request.relayParameter, request.useDialogId);

        SipUserAgent::Settings engine;
        engine.Sip_ = krel::auto_ptr<Sip::Settings>(new Sip::Settings(std::move(settings->sip)));
        engine.Rtp_ = std::move(settings->media);
        auto userAgent = std::make_unique<SipUserAgent>(environment.shared, transport, std::move(engine),
                                                        request.baseAccountId);
        if (request.nonStandardHeaders) userAgent->setNonStandardHeaders(request.nonStandardHeaders);
        link.transport = std::make_shared<ClientTunnel>(std::move(transport));
        link.userAgent = std::make_unique<TunnelUserAgent>(std::move(userAgent));
        return link;
    };
}

} // namespace Registrator
