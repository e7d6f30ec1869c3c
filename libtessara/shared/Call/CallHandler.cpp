#include "shared/Call/CallHandler.h"

#include "shared/EventHistory/PartyEvents.h"

CallHandler::~CallHandler() = default;

bool EmptyCallHandler::callWithDialActions(Rurezizer::EventHistory::CallEvent::Pointer,
                                           Rurezizer::DialAction::IdMap) {
    return false;
}

Rurezizer::EventHistory::CallEvent::Pointer createOutgoingCallEvent(krel::string_ref accountId,
                                                                    const Rurezizer::EventHistory::StreamParty& party) {
    // The SDK's environment runs no incoming-call rules, which have no say over a call we place.
    Rurezizer::EventHistory::StreamParty matched(party);
    return Rurezizer::EventHistory::createCallEvent(accountId, matched);
}
