// Creating the events of calls, messages and file transfers for a remote party as the signalling
// layers report it: the party is built from the SIP or XMPP address, the account's incoming-call
// rules and the contact matcher run on it, and the new event gets its remote user, account, time,
// the rules' outcome (automatic recording, incoming-call action, custom headers, custom alert) and
// its stream.
//
// The created events are New: the callers keep and save them; only their stream may be created and
// stored here. None of these functions fails: a missing account gives empty settings, a failed match
// leaves the party as the rules left it.
//
// Thread: the SDK context's (the main message loop).
#pragma once

#include <cstdint>

#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/StreamParty.h"

namespace Rurezizer::EventHistory {

// A SIP address as the signalling stack hands it over: a display name and the parts of its URI.
struct SipPartyAddress {
    krel::string displayName;
    // "sip", "sips", "tel"; empty when the address came without one.
    krel::string scheme;
    krel::string user;
    // Host and port; empty for a tel URI or an address without a host.
    krel::string hostPort;
    // URI parameters as written, each with its leading ";".
    krel::string parameters;

    // scheme (or "sip" when there is none) ":" user ["@" hostPort] parameters.
    krel::string uriText() const;
};

// An XMPP address (a JID).
struct XmppPartyAddress {
    krel::string user;
    krel::string domain;
    krel::string resource;

    // "user@domain" (just the domain without a user), without the resource.
    krel::string bareText() const;
};

// The outcome of an account's incoming-call rules as the event history records it.
struct IncomingCallRuleResult {
    enum Action : std::int32_t { None = 0, RejectCall = 1, ForwardCall = 2, AnswerImmediately = 3 };

    std::int32_t action = None;
    krel::string actionParameter;
    bool autoRecording = false;
    // Header name -> text.
    krel::array_map<krel::string, krel::string> customHeaders;
    krel::string customAlert;

    // "rejectCall", "forwardCall", "answerImmediately"; empty for None and unknown values.
    static krel::array_const_ref<char> actionName(std::int32_t action) noexcept;
};

// What these functions read from the rest of the SDK; an empty callback reads as "none".
struct PartyEventsEnvironment {
    // The account's incoming-call rules applied to the party (they may change its transport
    // address).
    krel::callback<IncomingCallRuleResult(krel::array_const_ref<char> accountId, StreamParty& party)> incomingCallRules;
    // The account's raw "host" setting (port included); empty without account or setting.
    krel::callback<krel::string(krel::array_const_ref<char> accountId)> accountHost;
    // The country-code detector's normalised number, or the number itself.
    krel::callback<krel::string(krel::array_const_ref<char> number)> normalizedNumber;
    // The shared preferences "norec" and "useLegacyStream".
    krel::callback<bool()> norec;
    krel::callback<bool()> useLegacyStream;
    // The current time in seconds since 2001-01-01 UTC.
    krel::callback<double()> now;
    // The registrator account's diversion settings (CallFunctions.h); none without such an account.
    struct DiversionSettings {
        // The entry shown: true the first diversion of the call (the list's last entry), false the
        // latest one (its first).
        bool showFirst = false;
        // "allowDiversionHeader" and "allowDiversionHeaderMatching" both on.
        bool matchingAllowed = false;
    };
    krel::callback<krel::optional<DiversionSettings>(krel::array_const_ref<char> accountId)> diversionSettings;
};

// The SDK's: no incoming-call rules exist in this layer (every result is empty); the account
// service, the context's country-code detector and the shared preferences answer the rest.
const PartyEventsEnvironment& sdkPartyEventsEnvironment();

StreamParty partyFromSipAddress(const SipPartyAddress& address, krel::array_const_ref<char> externalId,
                                const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());
StreamParty partyFromXmppAddress(krel::array_const_ref<char> accountId, const XmppPartyAddress& address,
                                 krel::array_const_ref<char> externalId,
                                 const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());

// A new event of that kind (Call, Message or FileTransfer) for the party, which is consumed by the
// rules and the matcher. The call-only steps (automatic recording, custom headers, incoming-call
// action) run for calls only.
Event::Pointer createEventForParty(std::uint32_t kind, krel::array_const_ref<char> accountId, StreamParty& party,
                                   const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());
CallEvent::Pointer createCallEvent(krel::array_const_ref<char> accountId, StreamParty& party,
                                   const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());
MessageEvent::Pointer createMessageEvent(krel::array_const_ref<char> accountId, StreamParty& party,
                                         const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());
FileTransferEvent::Pointer createFileTransferEvent(krel::array_const_ref<char> accountId, StreamParty& party,
                                                   const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());
// An incoming file-transfer event from the offer's sender.
FileTransferEvent::Pointer createIncomingFileTransferEvent(krel::array_const_ref<char> accountId,
                                                           const SipPartyAddress& sender,
                                                           const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());

// Action not None: "incomingCallAction" = its name and, when the parameter is not empty,
// "incomingCallActionParam" = the parameter (an earlier parameter stays otherwise). None: both are
// removed.
void applyIncomingCallAction(Event& event, const IncomingCallRuleResult& result);

// The event's transient "customHeaders" becomes an object (a non-object is replaced) and each header
// becomes a member holding its text, replacing an earlier member of that name.
void mergeCustomHeaders(Event& event, const krel::array_map<krel::string, krel::string>& headers);

} // namespace Rurezizer::EventHistory
