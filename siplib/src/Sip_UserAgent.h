#pragma once

// The SIP user agent of one account: the object the call layer holds. It creates the account's engine
// from its settings and owns a counted reference to it, makes the account's registration, and plugs
// three handlers into the engine: each incoming INVITE becomes an `IncomingCall` that waits in a queue
// until the call layer takes it, a CANCEL is matched against the live incoming calls, and an OPTIONS is
// answered 200 (with "Accept: application/sdp") while the parameters of the peer's Contact go to the
// peer capabilities under the peer's identity. The account-wide operations of the call layer
// (keep-alive, network change, destination parsing, header and body callbacks, non-standard headers,
// presence) pass through to the engine and the registration, and text messages leave through the
// engine as MESSAGE requests of their own.
//
// The queue holds at most what the engine lets in: a queued call holds its dialog, so it counts toward
// the engine's bound on incoming calls (`Shared::setIncomingCallLimit`), past which INVITEs are answered
// 486 before they reach the queue.
//
// Thread: the engine's dispatcher; every operation, handler and notice runs there and nothing is
// locked.

#include <cstdint>
#include <utility>

#include "Sip_ArrivalQueue.h"
#include "Sip_IRegistration.h"
#include "Sip_IncomingCall.h"
#include "Sip_NonStandardHeaders.h"
#include "Sip_OutgoingTextMessage.h"
#include "Sip_PeerCapabilities.h"
#include "Sip_Settings.h"
#include "Sip_Shared.h"
#include "Sip_Subscription.h"
#include "krel_array.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

class Presence; // the account's presence document (Sip_Presence.h)

namespace Sip {

// The queue of waiting incoming calls, by the name the user agent's tests know it.
template <class Entry> using BasicIncomingCallQueue = ArrivalQueue<Entry>;

class UserAgent {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    using IncomingCallQueue = BasicIncomingCallQueue<krel::auto_ptr<IncomingCall>>;

    // The engine over a transport of the caller's, or over its own transport on the given network (as
    // the engine's constructors); `settings` is taken over. Then the registration and the handlers.
    UserAgent(krel::network::communicator2* communicator, global_info& global,
              krel::shared_ptr<abstract_transport> transport, krel::auto_ptr<Settings>&& settings,
              text_ref namePrefix);
    UserAgent(krel::network::communicator2* communicator, global_info& global, transport_network network,
              krel::auto_ptr<Settings>&& settings, text_ref namePrefix);
    // Deletes the calls that still wait (each answers its INVITE 480), then lets go of the rest; the
    // engine goes with its last reference.
    ~UserAgent();
    UserAgent(const UserAgent&) = delete;
    UserAgent& operator=(const UserAgent&) = delete;

    Shared& engine() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_engine.engine;
    }
    IRegistration& registration() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_registration.registration;
    }
    IRegistration::Owner& registrationOwner() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _registration;
    }
    PeerCapabilities& peerCapabilities() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _peerCapabilities;
    }
    const IncomingCall::List& liveIncomingCalls() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_liveCalls;
    }

    // (Again) registers the INVITE, CANCEL and OPTIONS handlers with the engine; the constructor does.
    void registerRequestHandlers();

    // ---- incoming calls
    // Installs the message that tells the call layer that calls wait, cancelling what an earlier one
    // queued. It is posted once, when the next call arrives, or at once when calls already wait; the
    // call layer takes the calls and installs a new one.
    void setIncomingCallNotification(krel::auto_ptr<krel::message> notice);
    std::int32_t queuedIncomingCallCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _queue.size();
    }
    // The oldest waiting call. Only while calls wait (else krel::general_exception).
    krel::auto_ptr<IncomingCall> takeIncomingCall();

    // ---- passed on to the engine
    void enableKeepAlive(bool enable, std::int32_t periodMs);
    void networkParametersChanged();
    bool parseDestination(Uri& record, krel::string target);
    [[nodiscard]] krel::handle2 registerBodyCallback(text_ref contentType, Shared::BodyCallback callback);
    [[nodiscard]] krel::handle2 registerHeaderCallback(text_ref headerName, Shared::HeaderCallback callback);
    void setNonStandardHeaders(krel::shared_ptr<NonStandardHeaders> headers);
    Settings& settings();
    // Links the account's presence document, and through it the registration; null detaches. Not
    // owned: it must outlive the link.
    void setPresence(Presence* presence);
    Presence* presence() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _presence;
    }

    // ---- text messages
    // A pager-mode MESSAGE to the message's contact, already on its way; the caller owns it, and
    // destroying it drops the request. `callerIds` (may be null) replaces the account's identity.
    // A null message is a programming error (krel::general_exception).
    krel::auto_ptr<OutgoingTextMessage> sendTextMessage(krel::auto_ptr<TextMessage> message,
                                                        krel::auto_ptr<CallerIds> callerIds = {});

    // ---- event subscriptions of the account (the owner keeps and ends them)
    krel::auto_ptr<Subscription> newSubscription(krel::auto_ptr<Subscription::Parameters> parameters,
                                                 Subscription::TextCallback onNotify);
    krel::auto_ptr<Subscription> newSubscription(krel::auto_ptr<Subscription::Parameters> parameters,
                                                 Subscription::HeaderCallback onNotify);

private:
    // The counted reference, given back when the user agent goes (also when its construction fails).
    struct EngineReference {
        explicit EngineReference(Shared* e) : engine(e) { engine->addRef(); }
        ~EngineReference() { engine->release(); }
        EngineReference(const EngineReference&) = delete;
        EngineReference& operator=(const EngineReference&) = delete;
        Shared* engine;
    };

    void constructorBody();
    void onInvite(krel::auto_ptr<Dialog> dialog, Shared::id_type requestId, krel::auto_ptr<tree> request);
    void onCancel(Shared::id_type requestId, krel::auto_ptr<tree> request);
    void onOptions(Shared::id_type requestId, krel::auto_ptr<tree> request);

    // Members in dependency order: everything below uses the engine.
    EngineReference _engine;
    IncomingCallQueue _queue;
    krel::message::holder _notification;
    krel::shared_ptr<IncomingCall::List> _liveCalls;
    krel::handle2 _inviteHandler;
    krel::handle2 _cancelHandler;
    krel::handle2 _optionsHandler;
    IRegistration::Owner _registration;
    PeerCapabilities _peerCapabilities;
    Presence* _presence = nullptr;
};

} // namespace Sip
