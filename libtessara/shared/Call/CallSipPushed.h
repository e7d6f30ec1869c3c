// The placeholder of a call a push announced: the application can show and ring it before its
// INVITE exists; the push feature attaches the SIP call once it arrives.
//
// This is the least the push feature needs of it; the call model gives the media, the alerting and
// the signalling their bodies.
//
// Thread: the main thread; no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallIncomingSip.h"
#include "shared/EventHistory/Event.h"

namespace Call {

class SipPushed final : public Base {
public:
    // The kind the call construction files pushed calls under.
    static constexpr std::int32_t kind = 6;

    SipPushed(Rurezizer::EventHistory::CallEvent::Pointer event, krel::string_ref agentId, krel::string_ref accountId,
              krel::string_ref media);
    ~SipPushed() override;

    State::Type state() const override { return _state; }
    bool cancelAsMissed() override;
    bool cancelAsAnsweredElsewhere() override;
    void hangup(krel::string_ref reason) override;
    const SipPushed* asSipPushed() const noexcept override { return this; }
    SipPushed* asSipPushed() noexcept override { return this; }

    // The registration agent's id, under which the call's account is filed (the base's account key).
    const krel::string& agentId() const noexcept { return accountKey(); }
    const krel::string& media() const noexcept { return _media; }
    // Whether the push announced video.
    bool hasVideo() const noexcept override;

    void setAutoAnswerAfter(std::int32_t seconds) { _autoAnswerAfter = seconds; }
    const krel::optional<std::int32_t>& autoAnswerAfter() const noexcept { return _autoAnswerAfter; }
    void setAutoRejectReason(krel::string_ref reason) { _autoRejectReason = krel::string(reason); }
    const krel::string& autoRejectReason() const noexcept { return _autoRejectReason; }

    bool waitingForSipCall() const noexcept { return !_sipCall; }
    void setIncomingCall(std::unique_ptr<IncomingSip> call);
    IncomingSip* incomingCall() const noexcept { return _sipCall.get(); }

    // Forwards the caller; the call is over for this device.
    void redirect(krel::string_ref target);
    const krel::string& redirectedTo() const noexcept { return _redirectedTo; }
    // Whether the device itself rings (true) or only tells the caller it rings.
    bool shouldAlertLocally() const noexcept { return _alertLocally; }
    void setAlertLocally(bool on) noexcept { _alertLocally = on; }
    void startAlerting(bool receiveVideo, bool sendVideo);
    bool alerting() const noexcept { return _alerting; }
    void answerWithRinging() { _ringingSent = true; }
    bool ringingSent() const noexcept { return _ringingSent; }
    const krel::string& hangUpReason() const noexcept { return _hangUpReason; }

    // For the call model (and tests) that drive the call's progress.
    void setState(State::Type state) noexcept { _state = state; }

private:
    krel::string _media;
    State::Type _state = State::IncomingRinging;
    krel::optional<std::int32_t> _autoAnswerAfter;
    krel::string _autoRejectReason;
    std::unique_ptr<IncomingSip> _sipCall;
    krel::string _redirectedTo;
    krel::string _hangUpReason;
    bool _alertLocally = true;
    bool _alerting = false;
    bool _ringingSent = false;
};

} // namespace Call
