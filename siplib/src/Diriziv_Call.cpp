#include "Diriziv_Call.h"

#include <atomic>
#include <utility>

#include "Diriziv_UserAgent.h"
#include "krel_integer_text.h"

namespace Diriziv {

namespace {

std::atomic<std::uint64_t> nextCallInstance{1};

} // namespace

std::unique_ptr<Rtp::Session> Call<Sip>::makeSession(UserAgentCore<Sip>& core, Rtp::Direction direction,
                                                     Rtp::HoldState hold, std::uint32_t desiredMedia) {
    Rtp::Session::Parameters p;
    p.Context = core.shared().media();
    p.Number = core.shared().takeSessionNumber();
    p.RtpSettings = core.rtpSettings();
    p.Direction_ = direction;
    p.Hold = {hold, Rtp::HoldState::Active};
    p.DesiredMedia_ = desiredMedia;
    p.LogOrigin = krel::string(core.logLabel().view());
    return Rtp::Session::create(std::move(p));
}

krel::string Call<Sip>::logTagOf(const UserAgentCore<Sip>& core) {
    krel::string tag(core.logLabel().view());
    krel::append_instance_tag(tag, "DirizivSipCall", nextCallInstance.fetch_add(1));
    return tag;
}

Call<Sip>::Call(krel::shared_ptr<UserAgentCore<Sip>> core, ::Sip::Uri remote, Rtp::HoldState hold,
                std::uint32_t desiredMedia, ::Sip::Call::Parameters parameters)
    : BasicCall(makeSession(*core, Rtp::Direction::Outgoing, hold, desiredMedia), logTagOf(*core)),
      _core(std::move(core)), _remote(std::move(remote)), _parameters(std::move(parameters)),
      _registration(Private::Shared::add(_core->sharedReference(), *this)) {}

Call<Sip>::Call(krel::shared_ptr<UserAgentCore<Sip>> core, krel::auto_ptr<::Sip::IncomingCall> incoming)
    : BasicCall(
          makeSession(*core, Rtp::Direction::Incoming, Rtp::HoldState::Active, Rtp::Session::DesiredAudio),
          logTagOf(*core)),
      _core(std::move(core)), _remote(incoming->remoteContact()), _incoming(std::move(incoming)),
      _registration(Private::Shared::add(_core->sharedReference(), *this)) {
    armIncomingCallNotification();
    // An INVITE refused at its arrival (unreadable SDP) is already over.
    if (_incoming->state() != ::Sip::IncomingCall::State::Offered)
        incomingCallStateChanged();
}

Call<Sip>::~Call() {
    _registration = krel::handle2();
    cancelIncomingCallNotification();
}

void Call<Sip>::armIncomingCallNotification() {
    if (_incoming)
        _incoming->notifyStateChanged(krel::make_message([this] { incomingCallStateChanged(); }));
}

void Call<Sip>::cancelIncomingCallNotification() {
    if (_incoming)
        _incoming->notifyStateChanged({});
}

void Call<Sip>::incomingCallStateChanged() {
    if (!_incoming)
        return;
    using S = ::Sip::IncomingCall::State;
    switch (_incoming->state()) {
    case S::Offered:
        armIncomingCallNotification();
        break;
    case S::Accepted:
        break;
    case S::Rejected:
        terminate(TerminationReason::IncomingRejected);
        break;
    case S::Missed:
        terminate(TerminationReason::IncomingMissed);
        break;
    case S::Ignored:
        terminate(TerminationReason::IncomingIgnored);
        break;
    case S::Forwarded:
        terminate(TerminationReason::IncomingForwarded);
        break;
    case S::Unacceptable:
        terminate(TerminationReason::SignalingError);
        break;
    }
}

krel::handle2 Call<Sip>::doSignallingChannelAddresses(Private::SignallingChannelCompletion completion) {
    return Private::sipSignallingChannelAddresses(_core->engine(), std::move(completion));
}

void Call<Sip>::signallingStateName(krel::string& out) const {
    out.append(krel::string_ref(_incoming ? ::Sip::IncomingCall::stateName(_incoming->state()) : "nullptr"));
}

void Call<Sip>::collectSignallingErrors(krel::error_stack&) const {}

bool Call<Sip>::signallingMakeOffer(const krel::sdp::session_description&) {
    return false;
}

void Call<Sip>::signallingEarlyAnswer(std::unique_ptr<krel::sdp::session_description>) {}

void Call<Sip>::signallingAnswer(std::unique_ptr<krel::sdp::session_description>) {}

void Call<Sip>::signallingTerminate(TerminationReason) {
    // An INVITE still unanswered is answered 480 as the incoming call goes; the call no longer holds
    // its dialog, so the engine's bound on incoming calls no longer counts it.
    cancelIncomingCallNotification();
    _incoming.reset();
}

} // namespace Diriziv
