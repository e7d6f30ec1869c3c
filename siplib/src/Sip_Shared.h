#pragma once

// The per-account SIP engine. One engine serves one SIP account: it owns the account's settings, the
// transaction layer with its transport, the records of the client requests in flight and of those held
// back until the account is registered, the digest credentials of the account's requests, the current
// contact and route set, and the observers through which registrations, calls and presence hear of
// network and transport events.
//
// Requests leave through `newRequest` (the skeleton), then the caller's own headers (Request-URI, To,
// Call-ID, bodies), then `writeClientRequest`, which completes the From tag, CSeq and Route headers,
// sends the request in a client transaction and answers 401 and 407 challenges with digest credentials
// (the request is sent at most 30 times in a row). Every response and error reaches the caller later, as
// a message posted through the request's `ClientRequestId`; destroying that handle cancels the request
// and withdraws whatever was posted and has not run.
//
// Ownership: a plain intrusive count (`addRef`/`release`); the creator, every `SharedObserver` and the
// registration hold a reference, and the release that takes the count to 0 destroys the engine.
//
// Thread: every operation, callback and posted notice runs on the dispatcher of the engine's transport
// (`dispatcher()`); nothing here is locked.
//
// Every method records its qualified name in a ring of the last 128 entered methods (`traceRing`), for
// diagnostics only.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Sip_Authentication.h"
#include "Sip_DialogId.h"
#include "Sip_NonStandardHeaders.h"
#include "Sip_Settings.h"
#include "Sip_Shared_Headers.h"
#include "Sip_Shared_Uri.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_random_fortuna.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "sip/sip_message.h"
#include "sip/sip_transaction.h"
#include "sip/sip_transport.h"

namespace krel::network {
class communicator2;
class comm_observer;
} // namespace krel::network

namespace Sip {

class SharedObserver;
class Dialog;        // Sip_Dialog.h
struct DialogData;
struct DialogCreationInfo;
class DialogCreationId;
// The tests' way to the engine's parts.
struct SharedTestAccess;

namespace detail {

// A posted call of a copied callback with arguments the message owns; destroyed unrun, it destroys them.
template <class Callback, class... Args> class posted_call final : public krel::message {
public:
    explicit posted_call(Callback to, Args... args) : _to(std::move(to)), _args(std::move(args)...) {}
    void run() override {
        std::apply([this](Args&... a) { _to(std::move(a)...); }, _args);
    }

private:
    Callback _to;
    std::tuple<Args...> _args;
};

template <class Callback, class... Args>
krel::auto_ptr<krel::message> make_posted_call(const Callback& to, Args... args) {
    return krel::auto_ptr<krel::message>(new posted_call<Callback, Args...>(to, std::move(args)...));
}

// Orders and finds keys by their ASCII-case-folded bytes, the shorter first on a common prefix.
struct NocaseLess {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        return compare_nocase(text_ref(a.data(), static_cast<std::int32_t>(a.size())),
                              text_ref(b.data(), static_cast<std::int32_t>(b.size()))) < 0;
    }
};

} // namespace detail

// min(seconds, 2147483) × 1000: a granted expiry in milliseconds that fits a signed 32-bit delay.
std::int32_t millisecondsFromSeconds(std::uint32_t seconds) noexcept;

class Shared {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    using id_type = transaction::id_type;
    // The next CSeq number of a request; called once per transmission.
    using CSeqProvider = krel::callback<std::uint32_t()>;
    // (request, response), both owned by the callee; the request is empty for provisional responses.
    using ResponseHandler = krel::callback<void(krel::auto_ptr<tree>, krel::auto_ptr<tree>)>;
    using ErrorHandler = krel::callback<void(krel::shared_ptr<const krel::error_stack>)>;

    // The handle of one client request. Destroying it cancels the request when it is still in flight
    // or held back (the transaction is dropped; no CANCEL is sent), and withdraws every response or
    // error posted for it that has not run yet.
    class ClientRequestId final : public krel::handle {
    public:
        ~ClientRequestId() override;
        // The handle's identity in logs.
        std::uint64_t logId() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }

    private:
        friend class Shared;
        explicit ClientRequestId(Shared& engine);

        // Cleared when the request's record goes away, so that destroying the handle then cancels
        // nothing.
        Shared* _engine;
        Dialog* _dialog = nullptr;
        // Every callback of the request travels through here.
        krel::message::source _source;
    };

    struct ServiceCapabilities {
        bool message = false; // the registrar accepts MESSAGE
        friend bool operator==(const ServiceCapabilities&, const ServiceCapabilities&) = default;
    };

    struct GlobalContact {
        enum class State : std::int32_t { Off = 0, Discovering = 1, Discovered = 2, Error = 3 };
        State state = State::Off;
        std::uint32_t sequenceNumber = 1;
        krel::string host;
        krel::string port;
        krel::auto_ptr<ClientRequestId> request;

        // Off, sequence 1, texts emptied; the request in flight is destroyed, which cancels it.
        void reset();
        std::uint32_t nextSequenceNumber() noexcept { return sequenceNumber++; }
    };

    // The last 128 entered methods: slot (end - 1) mod 128 is the newest, `begin` the oldest; both
    // indexes stay below 256.
    struct TraceRing {
        static constexpr std::int32_t capacity = 128;
        std::int32_t begin = 0;
        std::int32_t end = 0;
        const char* slots[capacity] = {};

        void record(const char* name) noexcept;
        std::int32_t size() const noexcept { return end - begin; }
        // The i-th oldest entry.
        const char* at(std::int32_t i) const noexcept { return slots[(begin + i) % capacity]; }
    };

    // The engine over a transport of the caller's (a tunnel, a test's). `communicator` may be null:
    // the engine then hears of no change of the communication-desired state. `settings` is taken over
    // (left empty).
    Shared(krel::network::communicator2* communicator, global_info& global,
           krel::shared_ptr<abstract_transport> transport, krel::auto_ptr<Settings>&& settings, text_ref namePrefix);
    // The engine over its own transport, built from the account's `TransportLayer` settings on the
    // given network.
    Shared(krel::network::communicator2* communicator, global_info& global, transport_network network,
           krel::auto_ptr<Settings>&& settings, text_ref namePrefix);
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    void addRef() noexcept;
    // The release that takes the count to 0 destroys the engine.
    void release() noexcept;
    std::int32_t referenceCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _referenceCount;
    }

    // ---- accessors
    const krel::string& correlationId();
    Settings& settings();
    global_info& global();
    krel::shared_ptr<krel::message::dispatcher> dispatcher();
    std::uint32_t activeCallCount();
    // Each call adds itself while it lives.
    void incrementActiveCallCount();
    void decrementActiveCallCount();
    const TraceRing& traceRing() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _trace;
    }
    transaction& transactionLayer() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _layer;
    }

    // ---- network and transport events
    // The communicator's communication-desired state changed; when communication is no longer
    // wanted, the network-dependent state (global contact, credentials) is dropped.
    void networkCommunicationDesiredChanged();
    void networkParametersChanged();
    void transportError(krel::auto_ptr<abstract_transport::error_info> info);
    void transportChannelAddressesChanged(krel::auto_ptr<abstract_transport::channel_addresses_info> info);
    const abstract_transport::channel_addresses& channelAddresses();
    // The channel addresses once the transport knows them (at once when it does), or those stored
    // when `limitMs` runs out; the callback runs later, posted. Releasing the handle cancels it.
    using ChannelAddressesCallback = krel::callback<void(const abstract_transport::channel_addresses&)>;
    [[nodiscard]] krel::handle2 channelAddresses(ChannelAddressesCallback callback, std::int32_t limitMs);
    // Hands the switch and period to the transport's keep-alive.
    void enableKeepAlive(bool enable, std::int32_t periodMs);

    // ---- registration state
    // Becoming registered sends the requests held for registration.
    void setRegistered(bool registered);
    bool isRegistered() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _registered;
    }
    void setServiceCapabilities(const ServiceCapabilities& capabilities);
    const ServiceCapabilities& serviceCapabilities();
    // The message posted when the service capabilities change; its owner prepares it.
    krel::message::holder& serviceCapabilitiesNotification() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _serviceCapabilitiesNotification;
    }

    // ---- contact and route set
    // Adopts the Contact of a registrar's answer: its "pub-gruu" when that parses, else (with
    // UseRegisterResponseContact) the Contact without its parameters.
    void setCurrentContact(const tree& contact);
    void resetCurrentContact();
    const tree& currentContact() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _currentContact;
    }
    // A list whose children are "Route" nodes. A different list drops the global contact.
    void setCurrentRouteSet(const tree& routes);
    const tree& currentRouteSet() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _currentRouteSet;
    }
    // Fills the Contact (and with UseContactHostPortInVia the Via) parts still missing from the
    // discovered global contact; present attributes are never overwritten.
    void updateContactHeader(tree& message);
    // Copies a URI's target (maddr or host, port, transport with the scheme kept consistent) into a
    // message's next-hop attributes.
    void updateHostPortTransport(tree& destination, const tree& uri);
    krel::string newRinstance();
    GlobalContact& globalContact() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _globalContact;
    }

    // ---- building requests
    krel::auto_ptr<tree> newRequest(const tree& routeSet, text_ref method, const CallerIds* identities = nullptr);
    krel::auto_ptr<tree> newRequest(text_ref method, const CallerIds* identities = nullptr);
    void fillClientRequestHeaders(const tree& routeSet, tree& request, CSeqProvider cseq);
    // 40 and 32 upper-case hexadecimal digits, each carrying 128 bits of the secure generator.
    krel::string newCallId();
    krel::string newTag();
    text_ref sipScheme();
    bool usesEncryptedChannel();
    krel::string formatUri(const tree& uri);
    // A Contact header value (a name-addr or a bare URI) into the record, which it overwrites; false, and
    // the record unchanged, when the text does not parse.
    bool parseContact(Uri& record, text_ref text);
    // A bare URI, put in angle brackets as it stands.
    bool parseUri(Uri& record, text_ref text);
    // A dialled or typed target: a number or name without scheme becomes the user at the account's
    // `Domain` (and `DomainPort` for that domain); a text that does not parse becomes the user as it
    // stands, the caller's other fields kept. False, and the record unchanged, only for a blank text.
    bool parseDestination(Uri& record, krel::string text);

    // ---- non-standard headers: applied to the copy of every client request that starts a
    // transaction and to every response the engine creates. Null: none.
    void setNonStandardHeaders(krel::shared_ptr<NonStandardHeaders> headers);
    const krel::shared_ptr<NonStandardHeaders>& nonStandardHeaders() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _nonStandardHeaders;
    }

    // ---- client requests
    // Sends an out-of-dialog request (or holds it while the account waits for its registration). The
    // handlers run later, posted through the returned handle.
    [[nodiscard]] krel::auto_ptr<ClientRequestId>
    writeClientRequest(const tree& routeSet, krel::auto_ptr<tree> request, CSeqProvider cseq,
                       ResponseHandler onResponse, ErrorHandler onError) {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _requests.writeClientRequest(routeSet, std::move(request), std::move(cseq),
                                            std::move(onResponse), std::move(onError));
    }
    // The requests in flight, the engine's own discovery request included.
    std::int32_t clientRequestCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _requests.clientRequestCount();
    }

    // ---- expiry arithmetic (RegistrationRefreshFactorInPercents)
    std::int32_t effectiveExpires(std::int32_t expires);
    // The effective expiry less a random margin of 5 to 20 seconds, never negative.
    std::int32_t timeoutFromExpires(std::int32_t expiresMs);

    // ---- request handlers and message callbacks. Each registration lasts as long as the handle it
    // returns; every call is posted and runs after the engine's current operation, and releasing the
    // handle withdraws calls still queued. One handler per key (the later registration replaces the
    // earlier, which then receives nothing); any number of callbacks per header or content type.
    // Handler keys are exact ("INVITE" and "invite" differ); callback keys ignore ASCII case.
    using ServerRequestHandler = krel::callback<void(id_type, krel::auto_ptr<tree>)>;
    using DialogRequestHandler = krel::callback<void(krel::auto_ptr<Dialog>, id_type, krel::auto_ptr<tree>)>;
    // A copy of one received header node.
    using HeaderCallback = krel::callback<void(krel::auto_ptr<tree>)>;
    // A copy of the message's Content-Type node and its body.
    using BodyCallback = krel::callback<void(krel::auto_ptr<tree>, krel::string)>;
    [[nodiscard]] krel::handle2 registerServerRequestHandler(text_ref method,
                                                             ServerRequestHandler&& handler) {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dispatch.registerServerRequestHandler(method, std::move(handler));
    }
    [[nodiscard]] krel::handle2 registerDialogRequestHandler(text_ref method,
                                                             DialogRequestHandler&& handler) {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dispatch.registerDialogRequestHandler(method, std::move(handler));
    }
    [[nodiscard]] krel::handle2 registerSubscribeRequestHandler(text_ref eventPackage,
                                                                DialogRequestHandler&& handler) {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dispatch.registerSubscribeRequestHandler(eventPackage, std::move(handler));
    }
    // `headerName` is the node name the message model gives the header ("Call-ID", "Contact-List").
    [[nodiscard]] krel::handle2 registerHeaderCallback(text_ref headerName, HeaderCallback&& callback) {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dispatch.registerHeaderCallback(headerName, std::move(callback));
    }
    // `contentType` is the media type without parameters ("application/simple-message-summary").
    [[nodiscard]] krel::handle2 registerBodyCallback(text_ref contentType, BodyCallback&& callback) {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dispatch.registerBodyCallback(contentType, std::move(callback));
    }
    // Answers a request received outside a dialog.
    void writeServerResponse(id_type transactionId, krel::auto_ptr<tree> response);

    // ---- server responses and the checks of received requests
    // Via, From, To, Call-ID and CSeq of the request, our Contact, Allow and Supported; unsent.
    krel::auto_ptr<tree> createServerResponse(const tree& request, text_ref code, text_ref phrase);
    krel::auto_ptr<tree> createServerResponse500WithRetryAfter(const tree& request, std::int32_t seconds);
    // Answers a request received in a dialog: our tag in To, the dialog's route set as Record-Route.
    void writeServerResponse(DialogData& dialog, id_type transactionId, krel::auto_ptr<tree> response);
    // Whether a received request came from the account's proxy: over the transport of the first route,
    // from the address (IP and port) the transport resolved that route to and keeps its channel with,
    // or from the route's own address when it is an IP literal. Headers that only the proxy may vouch
    // for (caller verification) are believed from nobody else.
    bool cameFromAccountProxy(const tree& request) const;
    // A stored rinstance may be reused: not empty, and under "sip.instance" a positive 32-bit reg-id.
    bool isValidRinstance(text_ref value);
    // "401", "403", "407" or one of the account's AdditionalResponseCodes/Unauthorized codes.
    bool isUnauthorizedCode(text_ref code) const noexcept;
    // Incoming INVITEs past this many live calls of the peer's making are refused with 486.
    void setIncomingCallLimit(std::int32_t limit) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _incomingCallLimit = limit;
    }
    // The layer above bounds its own queue of incoming calls by the same number.
    std::int32_t incomingCallLimit() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _incomingCallLimit;
    }
    std::int32_t incomingCallCount() const noexcept;

    // ---- dialogs
    using DialogResponseHandler =
        krel::callback<void(krel::auto_ptr<Dialog>, krel::auto_ptr<tree>, krel::auto_ptr<tree>)>;
    // Sends a dialog-creating request (INVITE, SUBSCRIBE). `closeRequest` (may be empty) ends a dialog
    // that forms after the owner let go. The handlers run later, posted through the returned handle.
    [[nodiscard]] krel::auto_ptr<DialogCreationId> createDialog(krel::auto_ptr<tree> request,
                                                                krel::auto_ptr<tree> closeRequest,
                                                                DialogResponseHandler onResponse, ErrorHandler onError);
    DialogData* findDialog(const DialogId& id) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dialogs.findDialog(id);
    }
    std::int32_t dialogCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dialogs.dialogCount();
    }
    // The remote party of a call: the first header of the account's identity order that the message
    // carries (RemoteContactForIncomingCall for a request, ...ForOutgoingCall for a response); empty
    // when it carries none.
    Uri getRemoteContactForIncomingCall(const tree& request);
    Uri getRemoteContactForIncomingCall(const CallerIds& identities);
    Uri getRemoteContactForOutgoingCall(const tree& response);
    krel::auto_ptr<tree> createACK(const DialogData& dialog, const tree& invite, const tree& response) {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dialogs.createACK(dialog, invite, response);
    }
    void writeACK(DialogData& dialog, krel::auto_ptr<tree> response, krel::auto_ptr<tree> ack) {
        KREL_ASSERT_SEQUENCE(_sequence);
        _dialogs.writeACK(dialog, std::move(response), std::move(ack));
    }
    // Sends a copy outside any transaction (the ACK of a 2xx).
    void writeMessage(const tree& message);
    void cancelServerRequest(id_type transactionId);

private:
    friend class SharedObserver;
    friend class ClientRequestId;
    friend class Dialog;
    friend class DialogCreationId;
    friend struct SharedTestAccess;

    struct ClientRequestInfo {
        ClientRequestId* id = nullptr; // null once cancelled
        krel::auto_ptr<tree> request;
        std::int32_t attempts = 0;
        CSeqProvider cseq;
        ResponseHandler onResponse;
        ErrorHandler onError;
        // Set for a dialog-creating request of ours, whose responses form the dialog.
        std::shared_ptr<DialogCreationInfo> creation;
        // Set for a request sent in a dialog.
        DialogId dialog;
    };
    using ClientRequests = std::map<id_type, std::unique_ptr<ClientRequestInfo>>;

    ~Shared();
    void trace(const char* name) noexcept { _trace.record(name); }
    void constructorBody();
    void prepareCommunicationDesiredMessage();
    bool communicationDesired() const;
    void resetNetworkState();
    bool isDelayingRequests();
    bool isDelayingRequestsWaitingForGlobalContact();
    bool isDelayingRequestsWaitingForRegistration();
    // With UseGlobalContact (or for the channel addresses alone) an OPTIONS through the current route
    // set learns the public address from the Via of its answer; nothing while one runs, or after one
    // ended until a reset.
    void startGlobalContactDiscovery(bool channelAddresses);
    void onGlobalContactDiscoveryResponse(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
    void onGlobalContactDiscoveryError(krel::shared_ptr<const krel::error_stack> error);
    void finishGlobalContactDiscovery(const krel::network::address& address);
    // The transport's hook just before a message leaves: REGISTER requests go past the observers.
    void messagePreSend(tree& message);
    krel::string newIdentifier(bool tag);
    struct ChannelAddressesQuery;
    bool getChannelAddresses(const krel::shared_ptr<ChannelAddressesQuery>& query, std::int32_t limitMs);
    // The rules of the request's method (or, for a response, of the method of `request` and the
    // response's code) into the message's headers.
    void applyNonStandardHeaders(tree& message, const tree* request = nullptr);

    // Members in dependency order: the transaction layer calls back into the parts above it, and
    // its transport must outlive it.
    krel::random::uniform::generator::shared_ref _random;
    std::int32_t _referenceCount = 0;
    krel::string _correlationId;
    global_info& _global;
    // Outlives the transaction layer, which sends through it.
    krel::shared_ptr<abstract_transport> _transport;
    Settings _settings;
    tree _currentRouteSet;

    // Credentials: the digest credential sets of the requests in flight, those an accepted request
    // leaves for the next one, and the INVITE credentials its ACK repeats. The transaction layer's
    // authentication hook and the requests part reach it. Bodies in Sip_Shared_Authentication.cpp.
    class Credentials {
    public:
        explicit Credentials(Shared& shared) : _shared(shared) {}

        // The transaction layer's hook for every message it starts or sends.
        void messageAuthenticate(tree& message);
        bool unauthorizedHandler(const tree& request, const tree& response);
        void authorizedHandler(const tree& request, const tree& response);
        void requestFinished(const tree& request);
        // Drops what was learnt on the network: the sets of the requests and those kept for the next.
        void reset();

    private:
        // Credentials that an accepted request leaves for the next request without a set of its own;
        // only a request to the same next hop and Request-URI domain takes them.
        struct PreemptiveSet {
            krel::string destination;
            std::unique_ptr<AuthenticationSet> set;
        };
        using AuthenticationSets = std::map<std::string, std::unique_ptr<AuthenticationSet>>;

        krel::string authIdOf(const tree& message);
        void authenticateWith(AuthenticationSets& sets, std::optional<PreemptiveSet>& preemptive,
                              const std::string& key, tree& message, bool isRequest);
        krel::string preemptiveDestination(const tree& request);

        [[no_unique_address]] krel::sequence_checker _sequence;
        Shared& _shared;
        AuthenticationSets _wwwSets;
        AuthenticationSets _proxySets;
        std::optional<PreemptiveSet> _preemptiveWww;
        std::optional<PreemptiveSet> _preemptiveProxy;
        // INVITE credentials by "Call-ID+CSeq", for the ACK of the same INVITE.
        std::map<std::string, tree> _authorizationCache;
    };
    Credentials _credentials{*this};

    GlobalContact _globalContact;
    tree _currentContact;
    ServiceCapabilities _serviceCapabilities;
    krel::message::holder _serviceCapabilitiesNotification;
    abstract_transport::channel_addresses _channelAddresses;

    // Requests: the client requests in flight and those held back (for the registration or the
    // global contact), with the CANCELs sent and the stateless messages and responses held beside
    // them. It routes responses and errors to the requests' handlers, and hands the responses of a
    // dialog-creating request to the dialogs part. Bodies in Sip_Shared_Requests.cpp (and the
    // release of held messages in Sip_Shared_Dialogs.cpp).
    class Requests {
    public:
        explicit Requests(Shared& shared) : _shared(shared) {}

        krel::auto_ptr<ClientRequestId> writeClientRequest(const tree& routeSet, krel::auto_ptr<tree> request,
                                                           CSeqProvider cseq, ResponseHandler onResponse,
                                                           ErrorHandler onError);
        // Sends at once, held back for nothing; the record is kept for the responses.
        void submitUnheld(std::unique_ptr<ClientRequestInfo> info);
        // Sends, or holds while the engine delays requests.
        void submitClientRequest(std::unique_ptr<ClientRequestInfo> info);
        // Sends a CANCEL for the client transaction; nothing when the layer knows no such transaction.
        void createAndWriteCancelRequestFor(id_type transactionId, const Reason& reason,
                                            const Warning& warning);
        void cancelClientRequest(ClientRequestId& id);
        void cancelCreateDialog(DialogCreationId& handle);
        // Sends the held requests once nothing holds them any more (oldest first).
        void processDelayedRequests();
        // Every held request fails with the error.
        void failDelayedRequests(const krel::shared_ptr<const krel::error_stack>& error);
        void holdMessage(krel::auto_ptr<tree> message) { _delayedMessages.push_front(std::move(message)); }
        // A later answer to the same request replaces the one held.
        void holdResponse(id_type transactionId, krel::auto_ptr<tree> response) {
            _delayedResponses[transactionId] = std::move(response);
        }
        // The transaction layer's callbacks for our requests.
        void responseHandler(id_type transactionId, krel::auto_ptr<tree> response);
        void responseError(id_type transactionId, krel::shared_ptr<const krel::error_stack> error);
        void requestError(id_type transactionId, krel::shared_ptr<const krel::error_stack> error);
        std::unique_ptr<ClientRequestInfo> finalEraseAt(ClientRequests::iterator at);
        void postResponse(ClientRequestInfo& info, krel::auto_ptr<tree> request,
                          krel::auto_ptr<tree> response);
        // Whether a request of the dialog is in flight or held.
        bool hasRequestOfDialog(const DialogId& id) const noexcept;
        // The owner's handles of the dialog's requests hear nothing more; the requests go on.
        void detachRequestsOfDialog(const DialogId& id) noexcept;
        // The dialog-creating request in flight with that Call-ID, or null.
        DialogCreationInfo* creationOfCall(text_ref callId) noexcept;
        // Handles the callers still hold no longer reach back into the engine.
        void detachHandles() noexcept;
        std::int32_t clientRequestCount() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return static_cast<std::int32_t>(_clientRequests.size());
        }
        std::int32_t delayedRequestCount() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return static_cast<std::int32_t>(_delayedRequests.size());
        }
        std::int32_t cancelRequestCount() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return static_cast<std::int32_t>(_cancelRequests.size());
        }
        std::int32_t delayedMessageCount() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return static_cast<std::int32_t>(_delayedMessages.size());
        }
        std::int32_t delayedResponseCount() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return static_cast<std::int32_t>(_delayedResponses.size());
        }

    private:
        id_type startClientTransaction(const tree& request);
        void requestResponseHandler(ClientRequests::iterator at, krel::auto_ptr<tree> response);
        bool resendWithCredentials(id_type transactionId, const tree& response);
        void postError(ClientRequestInfo& info, const krel::shared_ptr<const krel::error_stack>& error);
        // The stateless messages and server responses held while the engine delays requests.
        void releaseDelayedMessagesAndResponses();
        void dropDelayedMessagesAndResponses();
        void releaseNewestDelayedRegister();

        [[no_unique_address]] krel::sequence_checker _sequence;
        Shared& _shared;
        // Newest first.
        std::deque<std::unique_ptr<ClientRequestInfo>> _delayedRequests;
        ClientRequests _clientRequests;
        std::vector<id_type> _cancelRequests;
        // Newest first.
        std::deque<krel::auto_ptr<tree>> _delayedMessages;
        std::map<id_type, krel::auto_ptr<tree>> _delayedResponses;
    };
    Requests _requests{*this};

    // Dialogs: the dialog table, the dialogs our requests and the peer's form, their in-dialog
    // requests, their ACKs and their end. It sends through the requests part and answers through
    // the dispatch part. Bodies in Sip_Shared_Dialogs.cpp.
    class Dialogs {
    public:
        explicit Dialogs(Shared& shared);
        ~Dialogs();

        krel::auto_ptr<DialogCreationId> createDialog(krel::auto_ptr<tree> request,
                                                      krel::auto_ptr<tree> closeRequest,
                                                      DialogResponseHandler onResponse, ErrorHandler onError);
        // The dialog a peer's request forms (it enters the table); empty when the request lacks a
        // Contact, From or To address.
        krel::auto_ptr<Dialog> createDialogFromRequest(krel::auto_ptr<tree> request);
        DialogData* findDialog(const DialogId& id) noexcept;
        std::int32_t dialogCount() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return static_cast<std::int32_t>(_records.size());
        }
        // Live dialogs that a peer's INVITE formed.
        std::int32_t incomingCallCount() const noexcept;
        // Every dialog's id, one a line, for logs.
        krel::string idsText() const;
        krel::auto_ptr<tree> createACK(const DialogData& dialog, const tree& invite, const tree& response);
        void writeACK(DialogData& dialog, krel::auto_ptr<tree> response, krel::auto_ptr<tree> ack);
        void closeDialog(Dialog& dialog, krel::auto_ptr<tree> closeRequest);
        krel::auto_ptr<ClientRequestId> writeDialogClientRequest(DialogData& dialog,
                                                                 krel::auto_ptr<tree> request,
                                                                 ResponseHandler onResponse,
                                                                 ErrorHandler onError);
        void dialogRequestFinished(const ClientRequestInfo& info);
        void createDialogResponseHandler(ClientRequests::iterator at, krel::auto_ptr<tree> response);
        void createDialogResponseHandlerForEarlySessionUpdates(ClientRequests::iterator at,
                                                               krel::auto_ptr<tree> response);
        void createDialogResponseError(ClientRequests::iterator at,
                                       const krel::shared_ptr<const krel::error_stack>& error);
        void postCreationError(DialogCreationInfo& creation,
                               const krel::shared_ptr<const krel::error_stack>& error);
        void reactivatePostponedRequests(DialogCreationInfo& creation);
        void endCreation(DialogCreationInfo& creation);
        // A 2xx that no request waits for but that a dialog kept: its ACK goes out again.
        bool answerRetransmitted2xx(const tree& response);

    private:
        void setDialogLocalUri(Dialog& dialog, const tree& address);
        void insertDialog(std::unique_ptr<DialogData> dialog);
        void eraseDialog(const DialogId& id);
        // Erases a zombie record once nothing of it is in flight any more.
        void eraseZombieIfDone(const DialogId& id);
        void fillDialogRequestTarget(const DialogData& dialog, tree& request, bool nextHop);
        std::unique_ptr<DialogData> formDialogFromResponse(const ClientRequestInfo& info,
                                                           const tree& response, const char* caller);
        // Whether the remote target is the Contact the peer sent (rather than a stand-in for one it did not).
        bool setDialogRemoteTarget(DialogData& dialog, const DialogCreationInfo& creation,
                                   const tree& response);
        void hackDialogRemoteTargetScheme(DialogData& dialog, bool peerContact);
        void acknowledgeUnclaimed2xx(DialogData& dialog, const tree& invite, krel::auto_ptr<tree> response);
        void closeUnclaimedDialog(DialogCreationInfo& creation, DialogData& dialog, const tree& invite,
                                  krel::auto_ptr<tree> response);
        void postCreationResponse(DialogCreationInfo& creation, krel::auto_ptr<Dialog> dialog,
                                  krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
        krel::auto_ptr<Dialog> newDialogHandle(DialogData& record);

        [[no_unique_address]] krel::sequence_checker _sequence;
        Shared& _shared;
        // Sorted by id.
        std::vector<std::unique_ptr<DialogData>> _records;
    };
    Dialogs _dialogs{*this};

    std::int32_t _incomingCallLimit = 64;
    SharedObserver* _observers = nullptr;

    // Dispatch: the registered request handlers and message callbacks, and the path of a received
    // request: the checks that may refuse it, then its dialog, its handler or our own answer. Bodies
    // in Sip_Shared_Dispatch.cpp and Sip_Shared_Handlers.cpp.
    class Dispatch {
    public:
        explicit Dispatch(Shared& shared) : _shared(shared) {}

        krel::handle2 registerServerRequestHandler(text_ref method, ServerRequestHandler&& handler);
        krel::handle2 registerDialogRequestHandler(text_ref method, DialogRequestHandler&& handler);
        krel::handle2 registerSubscribeRequestHandler(text_ref eventPackage, DialogRequestHandler&& handler);
        krel::handle2 registerHeaderCallback(text_ref headerName, HeaderCallback&& callback);
        krel::handle2 registerBodyCallback(text_ref contentType, BodyCallback&& callback);
        // Called synchronously with every received message before its header callbacks are posted; an
        // empty callback removes the hook.
        void setIncomingRequestHook(krel::callback<void(tree&)> hook);
        void scheduleHeaderCallbacks(tree& message);
        // True when callbacks are registered for the message's content type, even when its body is empty
        // and nothing was posted.
        bool scheduleBodyCallbacks(const tree& message);
        // The transaction layer's callback for every received request.
        void requestHandler(id_type transactionId, krel::auto_ptr<tree> request);
        void answerUnmatchedRequest(id_type transactionId, krel::auto_ptr<tree> request, DialogData* dialog);
        // The message names a User-Agent or Server that RequiredRemoteUserAgent/RequiredRemoteServer refuse.
        bool isUnwantedRemoteAgent(const tree& message);
        // The option tags our responses list in Supported, and the only ones a Require may name.
        std::vector<text_ref> supportedOptionTags() const;
        // A header value against a RequiredRemoteUserAgent/RequiredRemoteServer pattern ("W%" any value
        // beginning with W, "W%%" exactly "W%", otherwise the whole value), ASCII case ignored.
        static bool matchesRemoteAgent(text_ref pattern, text_ref value) noexcept;

    private:
        template <class Handler> struct HandlerInfo {
            HandlerInfo(Handler h, krel::shared_ptr<krel::message::dispatcher> d)
                : handler(std::move(h)), source(std::move(d)) {}
            Handler handler;
            krel::message::source source;
        };
        using ServerRequestInfo = HandlerInfo<ServerRequestHandler>;
        using DialogRequestInfo = HandlerInfo<DialogRequestHandler>;
        template <class Callback> struct CallbackInfo {
            CallbackInfo(Callback c, krel::shared_ptr<krel::message::dispatcher> d)
                : callback(std::move(c)), source(std::move(d)) {}
            Callback callback;
            krel::message::source source;
        };
        // The registrations of one header name or content type; slots of released handles are reused.
        template <class Callback> struct MultiCallbackInfo {
            std::vector<krel::weak_ptr<CallbackInfo<Callback>>> slots;
        };
        template <class Info> using HandlerRegistry = std::map<std::string, krel::weak_ptr<Info>>;
        template <class Callback>
        using CallbackRegistry =
            std::map<std::string, std::unique_ptr<MultiCallbackInfo<Callback>>, detail::NocaseLess>;

        template <class Info, class Handler>
        krel::handle2 registerHandler(HandlerRegistry<Info>& registry, text_ref key, Handler&& handler);
        template <class Callback>
        krel::handle2 registerCallback(CallbackRegistry<Callback>& registry, text_ref key,
                                       Callback&& callback);
        // The live registration of the key, or null (an expired entry is dropped on the way).
        krel::shared_ptr<ServerRequestInfo> findServerRequestHandler(text_ref method);
        void answer(id_type transactionId, const tree& request, text_ref code, text_ref phrase,
                    DialogData* dialog = nullptr);
        // The request's To names another account (and EnableToHeaderMismatch does not let it pass).
        bool isToHeaderMismatch(const tree& request);
        // A request the channel marked as breaking the grammar gets the status of its verdict with a
        // Warning naming the fault (an ACK is only dropped); true when it was refused.
        bool refuseInvalidRequest(id_type transactionId, const tree& request);
        // RFC 3261 section 8.2.2: a Request-URI scheme other than sip, sips and tel gets 416; a Require
        // with option tags we do not support gets 420 listing them in Unsupported. ACK and CANCEL pass.
        // True when it was refused.
        bool refuseUnsupportedRequest(id_type transactionId, const tree& request);

        [[no_unique_address]] krel::sequence_checker _sequence;
        Shared& _shared;
        HandlerRegistry<DialogRequestInfo> _dialogRequestHandlers;
        HandlerRegistry<DialogRequestInfo> _subscribeRequestHandlers;
        HandlerRegistry<ServerRequestInfo> _serverRequestHandlers;
        CallbackRegistry<HeaderCallback> _headerCallbacks;
        CallbackRegistry<BodyCallback> _bodyCallbacks;
        krel::shared_ptr<krel::callback<void(tree&)>> _incomingRequestHook;
    };
    Dispatch _dispatch{*this};

    krel::shared_ptr<NonStandardHeaders> _nonStandardHeaders;
    transaction _layer;
    krel::network::communicator2* _communicator;
    std::unique_ptr<krel::network::comm_observer> _commObserver;
    // Destroyed first among the posting members: nothing the engine posted to itself runs afterwards.
    krel::message::source _source;
    std::uint32_t _activeCallCount = 0;
    bool _registered = false;
    TraceRing _trace;
};

} // namespace Sip
