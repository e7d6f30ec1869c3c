/*
 * While no engine call exists, the hold methods work on the pending hold states alone; once one is
 * attached they hand over to Sip. holdState() also copies each engine answer into the pending
 * states, so a call whose engine call has gone keeps reporting the last one. The destructor posts
 * the account id to the registration agents.
 */
#include "shared/Call/CallSipDelayed.h"

#include "Diriziv_Call.h"
#include "Rtp_Audio.h"
#include "krel_message_loop.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SoftphoneContext.h"

namespace Call {

SipDelayedBase::SipDelayedBase(EventPointer event, void* creatorContext, State::Type initialState, bool incoming,
                               krel::string_ref agentAccountId, krel::string_ref accountId)
    : Sip(std::move(event), creatorContext, initialState, incoming, agentAccountId, accountId) {}

// Runs while the base parts still exist, so accountId() can be read; the posted message holds its
// own value and needs nothing of the call.
SipDelayedBase::~SipDelayedBase() { notifyAgentsOfEnd(); }

void SipDelayedBase::notifyAgentsOfEnd() {
    // Without a loop (the process is ending) there are no agents to tell either.
    if (!krel::message_loop::exists())
        return;
    // The agents are looked up when the message runs: they may be gone by then, the call certainly is.
    krel::message_loop::post(krel::make_message([account = accountId()] {
                                 if (Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents())
                                     agents->delayedCallEnded(account.view());
                             }),
                             0, krel::message::mode::immediate, nullptr, nullptr, KREL_LOCATION);
}

HoldState SipDelayedBase::holdState() const {
    if (!engineCall())
        return mPendingHoldStates;
    mPendingHoldStates = Sip::holdState();
    return mPendingHoldStates;
}

void SipDelayedBase::hold(AudioSource source) {
    if (engineCall()) {
        Sip::hold(std::move(source));
        return;
    }
    source.reset();
    // Only the local side changes: after unhold() on a fresh waiting call, the report is local
    // active, remote still held.
    mPendingHoldStates.local = HoldState::held;
}

void SipDelayedBase::unhold() {
    if (engineCall()) {
        Sip::unhold();
        return;
    }
    mPendingHoldStates.local = HoldState::active;
}

void SipDelayedBase::setDelayedState(State::Type state) {
    // Stored before firing, so whoever reads the stored state during the announcement finds the
    // new one.
    mStoredState = state;
    fireStateChanged(KREL_LOCATION);
}

SipDelayed::SipDelayed(EventPointer event, void* creatorContext, State::Type initialState,
                       krel::string_ref agentAccountId, krel::string_ref accountId)
    : SipDelayedBase(std::move(event), creatorContext, initialState, false, agentAccountId, accountId) {}

} // namespace Call
