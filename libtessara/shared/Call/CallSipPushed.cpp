#include "shared/Call/CallSipPushed.h"

namespace Call {

IncomingSip::~IncomingSip() = default;

SipPushed::SipPushed(Rurezizer::EventHistory::CallEvent::Pointer event, krel::string_ref agentId,
                     krel::string_ref accountId, krel::string_ref media)
    : Base(std::move(event), nullptr, accountId, agentId), _media(media) {}

SipPushed::~SipPushed() = default;

bool SipPushed::cancelAsMissed() {
    if (isTerminalState(_state) || _state == State::Established) return false;
    _state = State::IncomingMissed;
    _alerting = false;
    return true;
}

bool SipPushed::cancelAsAnsweredElsewhere() {
    if (isTerminalState(_state) || _state == State::Established) return false;
    _state = State::IncomingAnsweredElsewhere;
    _alerting = false;
    return true;
}

void SipPushed::hangup(krel::string_ref reason) {
    if (isTerminalState(_state)) return;
    _hangUpReason = krel::string(reason);
    _state = State::Terminated;
    _alerting = false;
}

bool SipPushed::hasVideo() const noexcept {
    return std::string_view(_media.view()).find("video") != std::string_view::npos;
}

void SipPushed::setIncomingCall(std::unique_ptr<IncomingSip> call) { _sipCall = std::move(call); }

void SipPushed::redirect(krel::string_ref target) {
    _redirectedTo = krel::string(target);
    _state = State::IncomingForwarded;
    _alerting = false;
}

void SipPushed::startAlerting(bool, bool) {
    if (!isTerminalState(_state)) _alerting = true;
}

} // namespace Call
