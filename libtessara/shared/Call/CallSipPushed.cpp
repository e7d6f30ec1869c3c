#include "shared/Call/CallSipPushed.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "Diriziv_Call.h"
#include "Rtp_Audio.h"
#include "krel_message_loop.h"

namespace Call {

namespace {

bool namesVideo(std::string_view media) noexcept {
    constexpr std::string_view word = "video";
    return std::search(media.begin(), media.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != media.end();
}

} // namespace

IncomingSip::~IncomingSip() = default;
std::unique_ptr<::Diriziv::Call<::Diriziv::Sip>> IncomingSip::takeEngineCall() { return nullptr; }

SipPushed::SipPushed(Rurezizer::EventHistory::CallEvent::Pointer event, krel::string_ref agentId,
                     krel::string_ref accountId, krel::string_ref media, State::Type initialState)
    : SipDelayedBase(std::move(event), nullptr, initialState, true, agentId, accountId), _media(media) {}

SipPushed::~SipPushed() {
    // A withdrawal announced but not yet delivered must not reach the parts already destroyed.
    krel::message_loop::cancel_all(static_cast<const Base*>(this));
}

State::Type SipPushed::state() const {
    if (_missed)
        return State::IncomingMissed;
    if (_answeredElsewhere)
        return State::IncomingAnsweredElsewhere;
    if (!engineCall()) {
        // Waiting, or ended or forwarded on the push feature's path: the stored state. A call whose
        // dialog has been and gone is over, whatever it reported while it waited.
        if (isWaitingForEngineCall() || isTerminalState(mStoredState))
            return mStoredState;
        return Sip::state();
    }
    return Sip::state();
}

bool SipPushed::withdraw(bool& flag) {
    const State::Type now = state();
    if (isTerminalState(now) || now == State::Established)
        return false;
    flag = true;
    _alerting = false;
    // Not ended here: the history must not record a local hang-up.
    mEndedLocally = false;
    // What was asked while waiting (answer, reject) is dropped with the call.
    mWaitingForEngineCall = false;
    postStateChanged(KREL_LOCATION);
    return true;
}

bool SipPushed::cancelAsMissed() { return withdraw(_missed); }

bool SipPushed::cancelAsAnsweredElsewhere() { return withdraw(_answeredElsewhere); }

void SipPushed::hangup(krel::string_ref reason) {
    if (engineCall()) {
        Sip::hangup(reason);
        return;
    }
    if (isTerminalState(state()))
        return;
    _hangUpReason = krel::string(reason);
    mStoredState = State::Terminated;
    mEndedLocally = true;
    mWaitingForEngineCall = false;
    _alerting = false;
    postStateChanged(KREL_LOCATION);
}

bool SipPushed::offersMedia(Rurezizer::Network::Type network) const {
    if (isWaitingForEngineCall() || !engineCall())
        return namesVideo(_media.view());
    return Sip::offersMedia(network);
}

bool SipPushed::hasVideo() const noexcept { return namesVideo(_media.view()); }

void SipPushed::setIncomingCall(std::unique_ptr<IncomingSip> call) {
    if (!call)
        return;
    EngineCallPointer engine = call->takeEngineCall();
    _sipCall = std::move(call);
    // From here on the dialog is this call's: answers, rejections and forwards asked for while the
    // push was alone are played onto it.
    if (engine)
        (void)Sip::setIncomingCall(std::move(engine));
}

void SipPushed::redirect(krel::string_ref target) {
    _redirectedTo = krel::string(target);
    _alerting = false;
    if (engineCall()) {
        // The caller is sent on (302); the dialog's end then reports the forwarded state.
        if (forwardIncomingToText(target))
            return;
    }
    mStoredState = State::IncomingForwarded;
}

void SipPushed::startAlerting(bool, bool) {
    if (isTerminalState(state()))
        return;
    _alerting = true;
    // The caller hears that this device rings.
    if (engineCall())
        sendRinging();
}

void SipPushed::answerWithRinging() {
    _ringingSent = true;
    if (engineCall() && !isTerminalState(state()))
        sendRinging();
}

} // namespace Call
