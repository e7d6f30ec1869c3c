// The SIP call a push announced: it rings (and can be answered, rejected or forwarded) before its
// INVITE reaches this device. When the INVITE carrying the push's "X-Push-ID" arrives, its dialog
// is attached to this call instead of a new call being made, and what was asked meanwhile is played
// onto it. A later push (or the server) may withdraw the call as missed or answered elsewhere;
// either ends it, and keeps priority over whatever the dialog reports afterwards.
//
// The push feature reaches the INVITE through its own user agent (`IncomingSip`) until the call
// model takes the dialog over; the operations below that name the INVITE serve that path.
//
// Thread: the main thread; no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Call/CallIncomingSip.h"
#include "shared/Call/CallSipDelayed.h"
#include "shared/EventHistory/Event.h"

namespace Call {

class SipPushed final : public SipDelayedBase {
public:
    // The kind the call construction files pushed calls under.
    static constexpr std::int32_t kind = 6;

    // Announced after the constructor has returned (a posted state change, withdrawn with the call).
    SipPushed(Rurezizer::EventHistory::CallEvent::Pointer event, krel::string_ref agentId, krel::string_ref accountId,
              krel::string_ref media, State::Type initialState = State::IncomingRinging);
    ~SipPushed() override;

    const SipPushed* asSipPushed() const noexcept override { return this; }
    SipPushed* asSipPushed() noexcept override { return this; }

    State::Type state() const override;
    // False for a call that is over or connected: a withdrawal must not end a call the user took.
    // The state change is announced after the caller has returned.
    bool cancelAsMissed() override;
    bool cancelAsAnsweredElsewhere() override;
    void hangup(krel::string_ref reason) override;
    // While the INVITE has not arrived: whether the push's media description names video (in any
    // case); afterwards the INVITE's offer decides.
    bool offersMedia(Rurezizer::Network::Type network) const override;
    // Whether the push announced video.
    bool hasVideo() const noexcept override;

    // The registration agent's id, under which the call's account is filed (the base's account key).
    const krel::string& agentId() const noexcept { return accountKey(); }
    const krel::string& media() const noexcept { return _media; }
    bool missed() const noexcept { return _missed; }
    bool answeredElsewhere() const noexcept { return _answeredElsewhere; }

    void setAutoAnswerAfter(std::int32_t seconds) { _autoAnswerAfter = seconds; }
    const krel::optional<std::int32_t>& autoAnswerAfter() const noexcept { return _autoAnswerAfter; }
    void setAutoRejectReason(krel::string_ref reason) { _autoRejectReason = krel::string(reason); }
    const krel::string& autoRejectReason() const noexcept { return _autoRejectReason; }

    // ---- the push feature's own path to the INVITE
    bool waitingForSipCall() const noexcept { return !_sipCall; }
    void setIncomingCall(std::unique_ptr<IncomingSip> call);
    // The engine call of the matching INVITE, as for any waiting SIP call.
    using Sip::setIncomingCall;
    IncomingSip* incomingCall() const noexcept { return _sipCall.get(); }

    // Forwards the caller; the call is over for this device.
    void redirect(krel::string_ref target);
    const krel::string& redirectedTo() const noexcept { return _redirectedTo; }
    // Whether the device itself rings (true) or only tells the caller it rings.
    bool shouldAlertLocally() const noexcept { return _alertLocally; }
    void setAlertLocally(bool on) noexcept { _alertLocally = on; }
    void startAlerting(bool receiveVideo, bool sendVideo);
    bool alerting() const noexcept { return _alerting; }
    // Tells the caller the call rings without ringing here.
    void answerWithRinging();
    bool ringingSent() const noexcept { return _ringingSent; }
    const krel::string& hangUpReason() const noexcept { return _hangUpReason; }

    // For the call model (and tests) that drive the call's progress while no engine call carries it.
    void setState(State::Type state) noexcept { mStoredState = state; }

private:
    bool withdraw(bool& flag);

    krel::string _media;
    bool _missed = false;
    bool _answeredElsewhere = false;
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
