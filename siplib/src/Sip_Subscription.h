#pragma once

// The subscriber side of one SIP event subscription (RFC 6665) on an account's engine. It sends the
// initial SUBSCRIBE, keeps the dialog the 2xx forms, refreshes before the expiry, answers every NOTIFY
// of the dialog and hands the bodies to its owner, and closes with an un-SUBSCRIBE (Expires 0) when it
// is reset or destroyed. It knows nothing of the event package it carries: the owner names the
// package, the accepted content types and option tags, and reads the bodies.
//
// The owner watches the state through one prepared message (`notifyStateChanged`), posted at the next
// change; body callbacks are posted too, so neither ever runs inside a SIP handler, and `reset` or
// destruction withdraws those not yet run. The subscription itself retries only the one 423 correction
// of the expiry and a fresh subscription after a 481 to a refresh; what follows "Error" or
// "Terminated" is the owner's choice.
//
// Thread: the engine's dispatcher; nothing is locked.

#include <cstdint>
#include <memory>
#include <vector>

#include "Sip_Dialog.h"
#include "Sip_IRegistration.h"
#include "Sip_Shared.h"
#include "Sip_SharedObserver.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Sip {

class Subscription;

// A host's policy for when registrations and subscriptions refresh: the registrations' scheduler
// factory of the engine's global object (`global_info::refresh_scheduler_factory`) that also makes
// subscription clients. Without one each subscription keeps its own timer. A subscription with a
// client asks a slot with the time until its expiry (0: as soon as possible); the client starts or
// refreshes it through `subscribe` when the slot comes due. Releasing the returned handle gives the
// slot up.
class RefreshCoordinator : public RefreshSchedulerFactory {
public:
    class SubscriptionClient {
    public:
        virtual ~SubscriptionClient();
        [[nodiscard]] virtual krel::handle2 schedule(std::int32_t expiresMs) = 0;
    };

    ~RefreshCoordinator() override;
    virtual std::unique_ptr<SubscriptionClient> createSubscriptionClient(Subscription& subscription) = 0;
};

class Subscription {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum class State : std::int32_t {
        NotSubscribed = 0, // no subscription and no request in flight
        Subscribing = 1,   // the initial SUBSCRIBE (or its 423 retry) is in flight
        Subscribed = 2,    // the dialog exists; a refresh is scheduled
        Refreshing = 3,    // an in-dialog refresh is in flight
        Terminated = 4,    // the notifier ended the subscription
        Error = 5,         // failed; `errors` says why
    };
    // The names above; "!!!" for any other value.
    static const char* stateName(State state) noexcept;

    struct Parameters {
        Uri uri;                          // the Request-URI
        Uri to;                           // with its display name when it has one
        krel::string package;             // the Event header's package
        std::vector<krel::string> accept; // joined with ", " into one Accept header; none when empty
        std::vector<krel::string> supported;
    };

    // (content type without parameters, body)
    using TextCallback = krel::callback<void(krel::string, krel::string)>;
    // (copy of the Content-Type header node, body)
    using HeaderCallback = krel::callback<void(krel::auto_ptr<tree>, krel::string)>;

    // Without a refresh coordinator the initial SUBSCRIBE leaves at once ("Subscribing"); with one the
    // subscription starts "NotSubscribed" and asks a slot.
    Subscription(Shared& engine, krel::auto_ptr<Parameters> parameters, TextCallback onNotify);
    Subscription(Shared& engine, krel::auto_ptr<Parameters> parameters, HeaderCallback onNotify);
    // A live dialog is closed with an un-SUBSCRIBE.
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // From "NotSubscribed" or "Terminated" a fresh SUBSCRIBE in a new dialog; from "Subscribed" a
    // refresh; otherwise nothing.
    void subscribe();
    // The body goes out with the next SUBSCRIBE: at once when none is in flight, else right after the
    // one in flight succeeds. It goes once: the refreshes after it carry none.
    void subscribe(const ContentType& type, krel::string body);
    // Back to "NotSubscribed" without a state-change message: the live dialog is closed with an
    // un-SUBSCRIBE, queued notifications are withdrawn and the armed message is dropped.
    void reset();
    // The same, but the dialog goes without an un-SUBSCRIBE.
    void resetSilently();
    // Posted once, at the next state change; replaces an earlier one.
    void notifyStateChanged(krel::auto_ptr<krel::message> message);

    State state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    const krel::string& lastResponseCode() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _lastResponseCode;
    }
    const krel::string& lastResponsePhrase() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _lastResponsePhrase;
    }
    const krel::error_stack& errors() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _errors;
    }
    // The expiry every SUBSCRIBE asks for, in seconds.
    std::int32_t expires() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _expires;
    }
    const Dialog* dialog() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dialog.get();
    }
    const krel::string& logTag() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _logTag;
    }

    // The account's PreferredSubscriptionExpires within 30..86400 seconds, 300 when it does not read.
    static std::int32_t preferredExpires(const Settings& settings) noexcept;

private:
    struct Content {
        ContentType type;
        krel::string body;
        bool isEmpty() const noexcept;
        void clear() noexcept;
    };

    Subscription(Shared& engine, krel::auto_ptr<Parameters> parameters);
    void constructorBody();
    krel::auto_ptr<tree> newRequest(std::int32_t expires);
    void createDialog();
    void createDialogResponseHandler(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<tree> request,
                                     krel::auto_ptr<tree> response);
    void createDialogErrorHandler(krel::shared_ptr<const krel::error_stack> errors);
    void refresh();
    void refreshResponseHandler(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
    void refreshErrorHandler(krel::shared_ptr<const krel::error_stack> errors);
    void scheduleRefresh(const tree& response);
    void armServerRequests();
    void serverRequestHandler();
    void handleNOTIFY(Shared::id_type requestId, const tree& request);
    void setState(State next);
    void setStateError(const krel::error_stack& errors);
    void setStateError(const krel::error_value& error, const krel::location& where, text_ref note);
    void setStateErrorOfResponse(const tree& response);
    // Drops the dialog without its un-SUBSCRIBE.
    void dropDialogSilently();
    void networkParametersChanged();
    void transportError(krel::shared_ptr<const krel::error_stack> errors);
    text_ref dialogIdText(krel::string& scratch) const;

    // The counted reference, given back when the subscription goes.
    struct EngineReference {
        explicit EngineReference(Shared& e) : engine(&e) { engine->addRef(); }
        ~EngineReference() { engine->release(); }
        EngineReference(const EngineReference&) = delete;
        EngineReference& operator=(const EngineReference&) = delete;
        Shared* engine;
    };

    // Members in dependency order: everything below uses the engine.
    EngineReference _shared;
    krel::string _logTag;
    State _state = State::Subscribing;
    krel::error_stack _errors;
    krel::message::holder _stateChangedMessage;
    krel::auto_ptr<Parameters> _parameters;
    krel::auto_ptr<Dialog> _dialog;
    krel::auto_ptr<Shared::ClientRequestId> _refreshRequest;
    krel::auto_ptr<DialogCreationId> _pendingDialog;
    Content _content;
    Content _pendingContent;
    std::int32_t _expires = 300;
    // The one 423 correction of a subscription attempt is spent: a notifier that answers every
    // SUBSCRIBE with another Min-Expires must not keep us sending them.
    bool _minExpiresCorrected = false;
    krel::string _lastResponseCode;
    krel::string _lastResponsePhrase;
    TextCallback _onNotifyText;
    HeaderCallback _onNotifyHeader;
    krel::handle2 _coordinatorSlot;
    std::unique_ptr<RefreshCoordinator::SubscriptionClient> _coordinatorClient;
    SharedObserver _listener;
    // Posts the refresh messages (timed and immediate).
    krel::message::source _refreshTimers;
    // Posts the body callbacks.
    krel::message::source _notifications;
};

} // namespace Sip
