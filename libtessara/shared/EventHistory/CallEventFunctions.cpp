// The call events of arriving SIP and XMPP calls, and a call event following its remote party.
#include "shared/EventHistory/CallFunctions.h"

#include <utility>

#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"

namespace Rurezizer::EventHistory {

namespace {

// Call it only once the event has its remote user, because the sender is copied from there.
void markIncoming(Event& event) {
    event.direction = DirectionIncoming;
    event.markModified();
    event.setSender(getRemoteUser(event).transportUri);
}

// The parsed form of an address, so that two spellings are compared after the same treatment.
krel::string addressText(krel::array_const_ref<char> text) {
    return krel::generic_peer_address::parse(krel::string(text)).text;
}

// On whose behalf a forwarded call arrives, from the chosen Diversion entry.
krel::string diversionName(krel::array_const_ref<char> accountId, const krel::array<DiversionEntry>& diversions,
                           const PartyEventsEnvironment& environment) {
    const krel::optional<PartyEventsEnvironment::DiversionSettings> settings =
        environment.diversionSettings ? environment.diversionSettings(accountId)
                                      : krel::optional<PartyEventsEnvironment::DiversionSettings>();
    // Without settings both flags are false: the most recent diversion is used and no contact is
    // looked up. For a call diverted by A and then by B the list is B, A, and showFirst picks A.
    // The list must not be empty, which the caller checks.
    const bool showFirst = settings && settings->showFirst;
    const bool matchingAllowed = settings && settings->matchingAllowed;
    // The list holds the most recent diversion first.
    const DiversionEntry& entry = showFirst ? diversions.back() : diversions.front();
    if (!entry.displayName.empty())
        return entry.displayName;
    // With no display name in the entry, the user part of its address serves, unless a match below
    // finds something better.
    krel::string name(krel::generic_peer_address::parse(entry.uri).user_part());
    if (matchingAllowed && !name.empty()) {
        // A matched name that merely repeats the transport address is passed over, leaving the
        // shorter user part.
        StreamParty party{entry.uri.view()};
        if (StreamParty::matchAddress(party, accountId) && !party.displayName.empty() &&
            party.displayName != party.currentTransportUri.view())
            name = party.displayName;
    }
    return name;
}

} // namespace

// Diversions take precedence over the called label, and with neither the attribute is not set.
// markIncoming comes last, when the party is already in the event.
CallEvent::Pointer createIncomingSipCallEvent(krel::array_const_ref<char> accountId, const IncomingSipCall& call,
                                              const PartyEventsEnvironment& environment) {
    StreamParty party = partyFromSipAddress(call.remoteParty, krel::string_ref(), environment);
    CallEvent::Pointer event = createCallEvent(accountId, party, environment);
    if (!call.diversions.empty())
        event->setAttribute(CallEvent::diversionKey, diversionName(accountId, call.diversions, environment));
    else if (call.calledLabel)
        event->setAttribute(CallEvent::diversionKey, *call.calledLabel);
    markIncoming(*event);
    return event;
}

CallEvent::Pointer createIncomingXmppCallEvent(krel::array_const_ref<char> accountId, const XmppPartyAddress& caller,
                                               const PartyEventsEnvironment& environment) {
    StreamParty party = partyFromXmppAddress(accountId, caller, krel::string_ref(), environment);
    CallEvent::Pointer event = createCallEvent(accountId, party, environment);
    markIncoming(*event);
    return event;
}

// Brings the event into line with the party the call now reports. If the address differs, the
// remote user is replaced and the event may move to another conversation; if not, at most the
// display name is filled in, on the event and on its stream.
void updateCallEventRemoteParty(CallEvent::Pointer&& consumed, const OngoingCall& call,
                                const PartyEventsEnvironment& environment) {
    // Released when this returns, which writes whatever is still pending.
    CallEvent::Pointer event(std::move(consumed));
    if (!event || !call.isSip)
        return;
    const krel::string newName = call.remoteParty.displayName;
    // A copy, since the event's list of remote users is cleared below while the old values are
    // still needed.
    const RemoteUser old = getRemoteUser(*event);
    const bool legacyStream = environment.useLegacyStream && environment.useLegacyStream();

    StreamParty candidate = partyFromSipAddress(call.remoteParty, krel::string_ref(), environment);
    // The result is dropped: only what the rules do to the candidate matters here.
    if (environment.incomingCallRules)
        (void)environment.incomingCallRules(call.accountId, candidate);
    StreamParty::matchAddress(candidate, call.accountId);
    RemoteUser replacement = StreamParty::toRemoteUser(candidate);
    // The delivery status and times belong to this call rather than to the party, so they pass to
    // the replacement.
    replacement.status = old.status;
    replacement.markModified();
    replacement.timeDelivered = old.timeDelivered;
    replacement.markModified();
    replacement.timeRead = old.timeRead;
    replacement.markModified();
    replacement.timeSent = old.timeSent;
    replacement.markModified();
    // Old attributes are written over the replacement's, so the old value wins where both have a
    // key.
    for (const auto& attribute : old.attributes) {
        putAttribute(replacement.attributes, attribute.first, attribute.second.value, attribute.second.type);
        replacement.markModified();
    }

    // The address to compare with. An outgoing call uses the rewritten address from its transient
    // data; when there is none this stays empty, and the call is treated as unchanged.
    krel::string present;
    if (event->direction == DirectionOutgoing) {
        if (const krel::json::object* rewritten = event->transientData.find(krel::string_ref(CallEvent::rewrittenTransportUriKey)))
            present = rewritten->to_string();
    } else {
        present = addressText(old.transportUri);
    }

    // An empty address on either side never counts as a change, so an unknown party cannot wipe
    // out a known one.
    const bool changed =
        !present.empty() && !replacement.transportUri.empty() && addressText(replacement.transportUri) != present.view();
    if (changed) {
        event->remoteUsers.clear();
        event->markModified();
        // An outgoing call keeps its sender, as the remote party did not send it.
        if (event->direction == DirectionIncoming)
            event->setSender(replacement.transportUri);
        if (!legacyStream) {
            StreamParty party{addressText(replacement.transportUri).view()};
            party.displayName = newName;
            StreamParty::matchAddress(party, event->accountId);
            StreamPointer stream = EventStream::loadOrCreateSingle(party, true);
            if (stream && stream->streamKey != event->streamKey.view()) {
                // Only this call changes conversation: the earlier events with the old party are
                // that party's history, not the new one's.
                Storage* storage = currentStorage();
                // A new event, or one with no storage at hand, just gets the stream set in memory.
                // Otherwise the storage moves it first, and the event follows only if that
                // succeeds.
                if (event->state == New || storage == nullptr) {
                    event->setStream(StreamPointer(stream));
                    event->markModified();
                } else if (storage->moveEventToStream(EventPointer<Event>(event), stream->streamKey)) {
                    // The write below must not put the call back where it was.
                    event->setStream(StreamPointer(stream));
                }
                // A failed move is the storage's to report; the call keeps its conversation.
            }
        }
        // Moved from only here, because the steps above still read the replacement's address.
        event->remoteUsers.push_back(std::move(replacement));
        event->remoteUsers.back().markModified();
        event->markModified();
        event->saveIfModified();
        return;
    }

    // True when the old user has no name, or is tied neither to a contact (source and id both set)
    // nor to a quick-dial record. A name that came with such a tie is therefore not overwritten by
    // what the network sends.
    const bool unnamedOrUnmatched =
        (!(old.contactSource && !old.contactId.empty()) && old.quickDialRecordId.empty()) || old.displayName.empty();
    // The last test guards the index 0 below.
    if (krel::generic_peer_address::parse(krel::string(old.transportUri)).kind != krel::generic_peer_address::none &&
        unnamedOrUnmatched && !newName.empty() && newName != old.displayName.view() && !event->remoteUsers.empty()) {
        event->remoteUsers[0].displayName = newName;
        event->remoteUsers[0].markModified();
        event->saveIfModified();
        if (!legacyStream && !event->streamKey.empty()) {
            StreamParty party{addressText(old.transportUri).view()};
            StreamParty::matchAddress(party, event->accountId);
            // Set after the match, so the new name stands whatever the match filled in.
            party.displayName = newName;
            // If the stream cannot be loaded, the new name stays on the event alone.
            if (StreamPointer stream = EventStream::load(event->streamKey))
                stream->updateParty(std::move(party));
        }
    }
}

} // namespace Rurezizer::EventHistory
