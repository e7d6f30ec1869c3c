// The call handler's policy for a new incoming call, before the user hears or sees it: location
// updates when the location policy asks for them, a reject when the current network forbids the
// account's calls or the incoming-call rules say so, a forward through the redirection manager, an
// immediate automatic answer, and whether the user is to be notified of the call at all. Also the
// video filter for remote parties when smart contacts are enabled.
//
// The handler owns one policy and calls it with the call and a completion; the completion (when not
// empty) is called exactly once, before onIncomingCall returns, on every way out (exceptions
// included), after a non-empty "customAlert" of the call's event has been shown.
//
// A call for which forwarding is configured (the account's own, else the global one) is not
// announced to the user. The policy does not leave such a call ringing unseen: when the forward
// target is an address and no forward flow takes the call, it starts one itself; when that cannot
// start, the user is notified after all (see the source).
//
// Thread: the main thread, like the handler; no lock.
#pragma once

#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/Location/LocationEngine.h"

#include <cstdint>

namespace Registrator {
class Account;
}

namespace Call {

class Base;

namespace Redirection {
class Manager;
}

class IncomingCallPolicy {
public:
    using EventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    // The shared preference keys the policy reads, as they stand when a call comes in.
    struct Settings {
        krel::string locationPolicy = krel::string(krel::string_ref("none"));
        // Text as stored: empty or unreadable counts as 0.
        krel::string locationPolicyIntervalSeconds = krel::string(krel::string_ref("2"));
        bool forwardingEnabled = false;
        krel::string forwardingNumber;
        krel::string smartContactsVideoFilter = krel::string(krel::string_ref("smartOnly"));
    };

    // What the policy takes from the SDK; tests give their own. An empty member means the SDK has
    // none (no location engine, no agents, no redirection manager, no application).
    struct Environment {
        krel::callback<Settings()> settings;
        krel::callback<Rurezizer::LocationEngine*()> locationEngine;
        // The location update of location-required calls, run with each report of the subscription;
        // the subscription keeps a copy, so whatever it captures must live as long as the key's owner.
        krel::callback<void(const krel::optional<Rurezizer::Location>&)> locationUpdate;
        // The registration agents' account of an id (borrowed for this turn), or null.
        krel::callback<const Registrator::Account*(krel::string_ref accountId)> account;
        krel::callback<bool(const Registrator::Account&)> hasNetworkConstraint;
        krel::callback<bool(const Registrator::Account&)> isCommunicationAllowed;
        // The default account's id, when there is a default account.
        krel::callback<krel::optional<krel::string>()> defaultAccountId;
        krel::callback<Redirection::Manager*()> redirection;
        // A new outgoing call event for the party in the account (createOutgoingCallEvent).
        krel::callback<EventPointer(krel::string_ref accountId, const Rurezizer::EventHistory::StreamParty& party)>
            createEvent;
        // The application's custom alert.
        krel::callback<void(const krel::string& text)> showCustomAlert;
    };

    // The SDK's: the shared preference keys, the running context's location engine, registration
    // agents and application interface, the account service, the redirection manager.
    static Environment sdkEnvironment();

    // `key` identifies the subscriber towards the location engine: the handler that owns the policy
    // (it shares the subscription with the handler's location-required calls).
    IncomingCallPolicy(const void* key, Environment environment);

    void onIncomingCall(Base& call, krel::callback<void(bool)> done);

    // Whether video may be used with the remote party; the account's optional settings
    // "ignoreRemoteUserDomain" and "minNumberLengthToIgnoreRemoteUserDomain" are read from its
    // document (absent when it has no such key).
    bool allowsVideoWithParty(bool smartContactsEnabled, const krel::generic_peer_address& party, bool remoteIsSmart,
                              const Registrator::Account& account);

    // The filter itself, over the values read.
    static bool videoAllowed(krel::string_ref filter, bool smartContactsEnabled, const krel::generic_peer_address& party,
                             bool remoteIsSmart, krel::optional<bool> ignoreRemoteUserDomain,
                             krel::optional<std::int32_t> minNumberLength);

private:
    // Whether the call was handed to a forward flow.
    bool forward(const EventPointer& event, krel::string_ref target);

    const void* _key;
    Environment _environment;
};

} // namespace Call
