#pragma once

// Diriziv::Call<Sip>: a SIP call of the glue layer, the BasicCall over a `::Sip::IncomingCall` (an incoming
// call until it is decided) or the parameters of an outgoing `::Sip::Call`.
//
// What is here is the frame the user agent needs: construction of both kinds (each creates its RTP
// session from the core's settings with the next session number and registers with the shared state),
// the incoming call's state reports, and the least of the signalling half: the state name, the
// signalling-channel query, and the release of the incoming call when the call ends. Offers and
// answers do not reach SIP yet (signallingMakeOffer refuses).
//
// Thread: the engine's message loop.

#include <cstdint>
#include <memory>

#include "Diriziv_BasicCall.h"
#include "Diriziv_Shared.h"
#include "Sip_Call.h"
#include "Sip_IncomingCall.h"
#include "krel_handle.h"
#include "krel_shared_ptr.h"

namespace Diriziv {

template <> class Call<Sip> final : public Private::BasicCall {
public:
    // Outgoing: the RTP session is "Outgoing" with the hold state and desired media given.
    Call(krel::shared_ptr<UserAgentCore<Sip>> core, ::Sip::Uri remote, Rtp::HoldState hold,
         std::uint32_t desiredMedia, ::Sip::Call::Parameters parameters);
    // Incoming: wraps the incoming call; its state changes are reported through incomingCallStateChanged.
    Call(krel::shared_ptr<UserAgentCore<Sip>> core, krel::auto_ptr<::Sip::IncomingCall> incoming);
    ~Call() override;

    UserAgentCore<Sip>& core() const noexcept { return *_core; }
    ::Sip::IncomingCall* incomingCall() const noexcept { return _incoming.get(); }
    const ::Sip::Uri& remoteUri() const noexcept { return _remote; }
    const ::Sip::Call::Parameters& parameters() const noexcept { return _parameters; }

    // Stops hearing the incoming call's state changes.
    void cancelIncomingCallNotification();
    // The incoming call's state changed: an ended INVITE ends the call with the matching reason.
    void incomingCallStateChanged();

private:
    static std::unique_ptr<Rtp::Session> makeSession(UserAgentCore<Sip>& core, Rtp::Direction direction,
                                                     Rtp::HoldState hold, std::uint32_t desiredMedia);
    static krel::string logTagOf(const UserAgentCore<Sip>& core);
    void armIncomingCallNotification();

    // BasicCall
    [[nodiscard]] krel::handle2
    doSignallingChannelAddresses(Private::SignallingChannelCompletion completion) override;
    void signallingStateName(krel::string& out) const override;
    void collectSignallingErrors(krel::error_stack& out) const override;
    bool signallingMakeOffer(const krel::sdp::session_description& ourOffer) override;
    void signallingEarlyAnswer(std::unique_ptr<krel::sdp::session_description> ourAnswer) override;
    void signallingAnswer(std::unique_ptr<krel::sdp::session_description> ourAnswer) override;
    void signallingTerminate(TerminationReason reason) override;

    krel::shared_ptr<UserAgentCore<Sip>> _core;
    ::Sip::Uri _remote;
    ::Sip::Call::Parameters _parameters;
    krel::auto_ptr<::Sip::IncomingCall> _incoming;
    // Last: the shared list forgets this call first.
    krel::handle2 _registration;
};

} // namespace Diriziv
