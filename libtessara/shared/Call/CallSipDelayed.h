// SIP calls that exist before their SIP dialog: an outgoing call that waits until its account is
// registered (`SipDelayed`), and an incoming call a push announced before its INVITE (`SipPushed`,
// shared/Call/CallSipPushed.h). Both are `Call::Sip` calls waiting for their engine call; the
// registration agent attaches it once it exists, and from then on they behave as any SIP call.
//
// While they wait they report themselves held on both sides, and a hold or resume asked for is only
// remembered for the report: it is not played onto the engine call when that arrives, because the
// call it arrives for is being set up afresh (an outgoing INVITE, an incoming answer), and a hold
// would start it muted.
//
// Ending one lets its account's registration agent decide again whether it must stay registered.
//
// Thread: the main thread; no lock.
#pragma once

#include "shared/Call/SipCall.h"

namespace Call {

class SipDelayedBase : public Sip {
public:
    SipDelayedBase(EventPointer event, void* creatorContext, State::Type initialState, bool incoming,
                   krel::string_ref agentAccountId, krel::string_ref accountId);
    // Tells the registration agents (by a posted message) that the call has gone.
    ~SipDelayedBase() override;

    HoldState holdState() const override;
    // Without an engine call the music is let go at once.
    void hold(AudioSource source) override;
    void unhold() override;

    // The state the call reports while it waits, announced at once.
    virtual void setDelayedState(State::Type state);

private:
    // What the call's end asks of the registration agents: a look at whether the account still
    // needs its registration.
    void notifyAgentsOfEnd();

    mutable HoldState mPendingHoldStates{HoldState::held, HoldState::held};
};

class SipDelayed final : public SipDelayedBase {
public:
    // Made in Trying by the registration agent.
    SipDelayed(EventPointer event, void* creatorContext, State::Type initialState, krel::string_ref agentAccountId,
               krel::string_ref accountId);

    const SipDelayed* asSipDelayed() const noexcept override { return this; }
    SipDelayed* asSipDelayed() noexcept override { return this; }
};

} // namespace Call
