// The call handler: where every outgoing call is placed, with the dial action chosen per kind of
// account; and the outgoing call event it places. Code outside the call handler reaches it through
// the dialer service (DialerService.h) and the SDK context, which owns the current one.
//
// Only what the dialing services need of it is declared here; the desktop layer supplies the
// handler that applies the dial action, number rewriting and the placing policy.
//
// Thread: the main thread (the core message loop).
#pragma once

#include "krel_string.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/StreamParty.h"

class CallHandler {
public:
    virtual ~CallHandler();

    // Places the call of the event with the action that `actions` gives for its account's kind
    // (Rurezizer::DialAction::actionForKind), or offers the choice to the user. False when it refuses
    // the call (no account, an empty callee, a number it will not call).
    virtual bool callWithDialActions(Rurezizer::EventHistory::CallEvent::Pointer event,
                                     Rurezizer::DialAction::IdMap actions) = 0;
};

// The handler of a build that places no calls: every call is refused.
class EmptyCallHandler final : public CallHandler {
public:
    // CallHandler
    bool callWithDialActions(Rurezizer::EventHistory::CallEvent::Pointer event,
                             Rurezizer::DialAction::IdMap actions) override;
};

// A new call event for the party in the account (empty: the default account): the party's address
// matched to a contact by the account's rules, its remote user made from the party, the event bound
// to the account. New and unsaved: the last release of the handle writes it.
Rurezizer::EventHistory::CallEvent::Pointer createOutgoingCallEvent(krel::string_ref accountId,
                                                                    const Rurezizer::EventHistory::StreamParty& party);
