// What the push feature and the push-only agent ask of an agent's SIP user agent: the INVITEs and
// MESSAGEs waiting in it with their one-shot arrival notices, address parsing, and, for calls placed
// through the relay tunnel, URIs and outgoing calls. The SIP agent and the push-only agent adapt
// their user agent to it; tests give a scripted one.
//
// Thread: the main thread; no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_message.h"
#include "krel_net_interface.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallIncomingSip.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/PartyEvents.h"

namespace Rurezizer::Messaging::IncomingTransport {
class Base;
}

namespace Registrator {

class PushUserAgent {
public:
    // A MESSAGE waiting in the user agent.
    class IncomingMessage {
    public:
        virtual ~IncomingMessage();
        // Builds the message event for the account and hands it to the transport as an incoming
        // message, rejecting the MESSAGE when the transport marked the event for rejection.
        virtual void deliverTo(krel::string_ref accountId, Rurezizer::Messaging::IncomingTransport::Base& transport) = 0;
    };

    virtual ~PushUserAgent();

    // ---- waiting INVITEs: peek leaves the call in place, pop takes it out (null when none waits)
    virtual Call::IncomingSip* peekIncomingCall() = 0;
    virtual std::unique_ptr<Call::IncomingSip> popIncomingCall() = 0;
    // Holds the message (replacing a held one); it is posted once when an INVITE waits.
    virtual void notifyIncomingCall(krel::auto_ptr<krel::message> message) = 0;

    // ---- waiting MESSAGEs, as the calls
    virtual IncomingMessage* peekIncomingMessage() = 0;
    virtual std::unique_ptr<IncomingMessage> popIncomingMessage() = 0;
    virtual void notifyIncomingMessage(krel::auto_ptr<krel::message> message) = 0;

    // A caller address as the SIP layer reads it; nothing when it does not parse.
    virtual krel::optional<Rurezizer::EventHistory::SipPartyAddress> parseAddress(krel::string_ref text) = 0;

    // ---- the engine's state and outgoing calls
    virtual std::int32_t clientTransactionCount() const = 0;
    virtual std::int32_t serverTransactionCount() const = 0;
    // The SIP URI text for a "sip:", "sips:" or "tel:" text or a number; nothing when none can be made.
    virtual krel::optional<krel::string> makeUri(krel::string_ref target) = 0;
    // A new outgoing call to the URI for the event, the call options packed as a bit mask, with the
    // dialled text's post-dial part (empty when none).
    virtual std::unique_ptr<Call::Base> createCall(krel::string_ref uri,
                                                   Rurezizer::EventHistory::CallEvent::Pointer event,
                                                   std::uint32_t options, krel::string_ref postDial) = 0;
    // Passes a network change on to the engine; `option` is the preference's "always", "if_different"
    // or "if_needed".
    virtual void networkParametersChanged(const krel::network::interface_snapshot& snapshot, krel::string_ref option) {
        (void)snapshot;
        (void)option;
    }
    // Writes the engine's settings to the SIP traffic log.
    virtual void logSettings() {}
};

} // namespace Registrator
