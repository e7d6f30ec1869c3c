#pragma once

// One SIP call seen from the signalling side: one INVITE dialog of an account's engine, its call state,
// its offer/answer position, the headers the peer sent and the observers of the call layer above. It
// owns no media: SDP session descriptions go up and down through it.
//
// An outgoing call is made from a `Parameters` record and sends its INVITE from the constructor; an
// accepted incoming call is made by `IncomingCall::accept` once the 200 OK went out, and retransmits
// that 200 until the ACK arrives. Either side may then renegotiate the session (re-INVITE, UPDATE),
// exchange INFO and NOTIFY requests, and transfer the call (REFER with Replaces).
//
// Observers are told only by posted messages: each event has a holder (or a callback with a delivery
// source) and a cancel operation that also withdraws what was posted and has not run. An observer may
// therefore destroy the call from its handler.
//
// Failures are recorded, never thrown: `fail` stacks the first error and the state becomes Error.
//
// Every method first records its qualified name in the call's ring of the last 128 entered methods
// (`traceRing`), for diagnostics only.
//
// Thread: the engine's dispatcher; every handler, timer and notice runs there and nothing is locked.
//
// The operations are spread over several sources by subject: Sip_Call.cpp (object, states, accessors),
// Sip_Call_Invite.cpp (the outgoing INVITE and its responses, BYE, SDES and NAT64 rules),
// Sip_Call_Body.cpp (SDP bodies), Sip_Call_Server.cpp (the accepted incoming call: responses, 2xx
// retransmission, ACK, BYE), Sip_Call_Offers.cpp (in-dialog offers and the request dispatcher),
// Sip_Call_InfoNotify.cpp (INFO, NOTIFY, remote identities), Sip_Call_Transfer.cpp (REFER, Replaces)
// and Sip_Call_Network.cpp (network changes and remote call control).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Sip_Dialog.h"
#include "Sip_DialogId.h"
#include "Sip_Shared.h"
#include "Sip_SharedObserver.h"
#include "Sip_Shared_Headers.h"
#include "Sip_Shared_Uri.h"
#include "krel_callback.h"
#include "krel_civic_location.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_network_address.h"
#include "krel_sdp.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

class Call {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    using id_type = Shared::id_type;

    enum class State : std::int32_t {
        Trying = 0,
        Ringing = 1,
        Established = 2,
        Terminated = 3,
        Unauthorized = 4,
        CalledPartyBusy = 5,
        RedirectedToAlternativeService = 6,
        Error = 7,
    };
    // The names logs and dumps use; "!!!" for any other value.
    static const char* stateName(State state) noexcept;

    // The offer/answer position ("Invite State" in logs).
    enum class InviteState : std::int32_t {
        Idle = 0,
        Offering = 1,
        ForcingTheirOffer = 2,
        BeingOffered = 3,
        BeingForcedToOffer = 4,
    };
    static const char* inviteStateName(InviteState state) noexcept;

    // "SIP-CALL": code 0 "Our Offer Rejected", "!!!" for any other code.
    struct Error {
        enum code : std::int32_t { ourOfferRejected = 0 };
        class Domain final : public krel::error_domain {
        public:
            krel::array_const_ref<char> name() const noexcept override;
            void code_text(krel::string& out, std::int32_t code) const override;
        };
        static const krel::error_domain& domain() noexcept;
        static krel::error_value make(std::int32_t code) noexcept { return krel::error_value(code, domain()); }
    };

    // What an outgoing call is made from. An empty text means "not preset".
    struct Parameters {
        Uri target;
        // Absent: the INVITE goes without SDP and the peer offers in its 2xx.
        std::optional<krel::sdp::session_description> offer;
        // Appended to the INVITE unless it already has a header of exactly that name.
        std::vector<tree> extraHeaders;
        // Handed to `Shared::newRequest` for every request the call builds.
        std::optional<CallerIds> identities;
        // Written as a PIDF-LO part beside the SDP, with Geolocation headers.
        std::optional<krel::pidf::civic_location> location;
        krel::string callId;
        krel::string relayTag; // sent as the To parameter "pelso-tag"
        krel::string fromTag;
    };

    // A received session description and a copy of the "Headers" of the message that carried it.
    struct MessageSessionDescription {
        krel::sdp::session_description description;
        tree headers;
    };

    // From, P-Asserted-Identity, P-Preferred-Identity, Remote-Party-ID and the From and To lines of a
    // "message/sipfrag" INFO body, in that order.
    using RemoteIdentities = CallerIds;

    // A counted cell through which other calls refer to this one without keeping it alive; the call
    // clears it when it is destroyed.
    struct Link {
        Call* call = nullptr;
    };
    using LinkRef = krel::shared_ptr<Link>;

    // Handed from a transferred call to the outgoing call made for the transfer.
    struct TransferContext {
        LinkRef call;
        Uri referrer;
        // Named "Replaces" when the INVITE is to carry a Replaces header with this text.
        tree replaces;
    };

    // The dialog a Replaces header names: Call-ID, to-tag, from-tag.
    struct ReplacesKey {
        krel::string callId;
        krel::string toTag;
        krel::string fromTag;
    };

    struct StatusLine {
        krel::string code;
        krel::string phrase;
    };

    struct TraceRing {
        static constexpr std::int32_t capacity = 128;
        const char* slots[capacity] = {};
        std::int32_t next = 0;  // where the next name goes
        std::int32_t count = 0; // filled slots, at most the capacity

        void record(const char* name) noexcept;
        // The i-th oldest entry.
        const char* at(std::int32_t i) const noexcept;
    };

    using RequestCallback = krel::callback<void(krel::auto_ptr<tree>)>;
    using TransferCompletion = krel::callback<void(bool)>;

    // ---- construction and destruction

    // An outgoing call: sends the INVITE at once. `origin` is set for a call made by a transfer.
    Call(Shared& engine, krel::auto_ptr<Parameters> parameters, text_ref logPrefix,
         std::optional<TransferContext> origin = std::nullopt);
    // An accepted incoming call (only `IncomingCall::accept`): takes the dialog, their offer (absent
    // when the INVITE had no SDP) and our 200 OK, which it retransmits until the ACK.
    Call(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<MessageSessionDescription> theirOffer, const tree& invite,
         krel::auto_ptr<tree> ourResponse, text_ref logPrefix);
    // During Trying or Ringing cancels the INVITE with the call's Reason and Warning; an established
    // call sends its BYE through the dialog.
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The owner's hang-up: the BYE carries the Warning.
    static void destroyWithWarning(krel::auto_ptr<Call> call, const Warning& warning);
    // Ends the call without sending BYE.
    static void destroyWithoutBye(krel::auto_ptr<Call> call);

    // What the BYE or the CANCEL of a pending INVITE carries; set before ending the call.
    void setReason(const Reason& reason);
    void setWarning(const Warning& warning);

    // ---- accessors
    State state();
    const krel::error_stack& error();
    const StatusLine& inviteResponseStatusLine();
    InviteState inviteState();
    bool canWriteINFO();
    bool canMakeOffer();
    // Kept after the dialog is gone.
    const DialogId& dialogId();
    // Null once the dialog is released.
    Dialog* dialog();
    // Per header name, the value of the most recent message (request received or response to our
    // INVITE): "Headers".
    const tree& sipHeaders();
    // Exact name; null when absent.
    const tree* findSipHeader(text_ref name);
    const krel::sdp::session_description* theirOffer();
    const krel::sdp::session_description* theirAnswer();
    const RemoteIdentities& remoteIdentities();
    const Uri& remoteContact();
    const TraceRing& traceRing() const noexcept { return _trace; }
    // The cell other calls keep to refer to this one.
    LinkRef link();
    Shared& engine() const noexcept { return *_engine; }

    // ---- observers: each registration replaces the previous one and withdraws what it posted
    void notifyStateChanged(krel::auto_ptr<krel::message> notice);
    void cancelStateChanged();
    // Posted at once when their offer is already pending.
    void notifyTheirOfferChanged(krel::auto_ptr<krel::message> notice);
    void cancelTheirOfferChanged();
    void notifyRemoteContactChanged(krel::auto_ptr<krel::message> notice);
    void cancelRemoteContactChanged();
    void notifyRemoteControlHoldRequest(krel::auto_ptr<krel::message> notice);
    void cancelRemoteControlHoldRequest();
    void notifyRemoteControlUnholdRequest(krel::auto_ptr<krel::message> notice);
    void cancelRemoteControlUnholdRequest();

    // ---- in-dialog offers
    // Precondition: `canMakeOffer`. The completion is posted when the offer was answered (read
    // `theirAnswer`), failed (no answer) or should be retried (`consumeReinviteRetryRequest`).
    void makeOffer(const krel::sdp::session_description& offer, krel::auto_ptr<krel::message> completion);
    void acceptTheirOffer(const krel::sdp::session_description& answer);
    // 488 "Not Acceptable Here".
    void rejectTheirOffer();
    void rejectTheirOffer(text_ref code, text_ref phrase);
    // (kind, limit in ms): kind 0 none, 1 the peer answered 491, 2 a transient transport failure may be
    // retried within the limit. Resets both to (0, 2147483647).
    std::pair<std::int32_t, std::int32_t> consumeReinviteRetryRequest();

    // ---- INFO and NOTIFY
    // An empty content type sends neither Content-Type nor body. Failures are only logged.
    void writeINFO(text_ref contentType, text_ref body);
    void notifyINFO(RequestCallback callback);
    void cancelINFO();
    void notifyNOTIFY(RequestCallback callback);
    void cancelNOTIFY();
    void writeNOTIFY(krel::auto_ptr<tree> request);

    // ---- transfer
    bool canTransferTo(Call& other);
    // Attended: the Refer-To carries a Replaces header naming the other call's dialog.
    void transferTo(const Uri& target, Call& other, TransferCompletion completion);
    // Blind when `replaces` is empty. The completion runs once, later, with the outcome.
    void transferTo(const Uri& target, text_ref replaces, TransferCompletion completion);
    void notifyTransferOffered(krel::auto_ptr<krel::message> notice);
    void cancelTransferOffered();
    // The target of the held REFER.
    const Uri& transferOffer();
    // 202 to the held REFER; the context the new outgoing call is made with.
    TransferContext acceptTransferOffer();
    // 488 to the held REFER.
    void rejectTransferOffer();
    // Each response to the INVITE of the call made by our transfer: a NOTIFY with its status line.
    void notifyInviteResponse(const tree& response);
    bool replacesMatch(const ReplacesKey& key);
    // Established → Terminated; nothing in any other state.
    void terminate();

    // ---- network
    void networkParametersChanged();
    bool usesEncryptedChannel();

    // ---- SDP bodies and the rules applied to every received or sent description
    // Reads the SDP of a message (plain or the last SDP part of a multipart body) into the target,
    // created when empty; false with the target unchanged when there is none or it does not parse.
    static bool readSessionDescription(krel::auto_ptr<MessageSessionDescription>& target, const tree& message,
                                       Shared& engine);
    // The SDP text of the message; empty when it has none.
    static krel::string findSessionDescriptionBody(const tree& message);
    // Plain "application/sdp", or "multipart/mixed" with a PIDF-LO part when the call carries a
    // location.
    void writeSessionDescriptionBody(tree& message, const krel::sdp::session_description& description);
    // Without an encrypted channel (and unless the account allows it), SDES keys are removed, or a
    // stream that has no other key exchange is disabled.
    static void disableSdesIfNecessary(Shared& engine, krel::sdp::session_description& description);
    // For a message that came through a NAT64 translator (local address in 192.0.0.0/29): IPv4-embedded
    // IPv6 connection addresses back to IPv4.
    static void undoTranslatedAddressRewriting(Shared& engine, krel::sdp::session_description& description,
                                               const tree& message);
    static void undoAddressRewriting(Shared& engine, krel::sdp::connection& connection,
                                     const krel::network::address& local, const krel::network::address& remote);
    // The response builder of every response a call or an incoming call sends.
    static krel::auto_ptr<tree> createResponse(Shared& engine, text_ref code, text_ref phrase, const tree& request);

private:
    friend class IncomingCall;

    // The engine reference that also counts the call among the engine's live calls.
    struct LiveCallReference {
        explicit LiveCallReference(Shared& e);
        ~LiveCallReference();
        LiveCallReference(const LiveCallReference&) = delete;
        LiveCallReference& operator=(const LiveCallReference&) = delete;
        Shared* engine;
    };
    struct EngineReference {
        explicit EngineReference(Shared& e) : engine(&e) { engine->addRef(); }
        ~EngineReference() { engine->release(); }
        EngineReference(const EngineReference&) = delete;
        EngineReference& operator=(const EngineReference&) = delete;
        Shared* engine;
    };

    // The offer/answer record.
    struct Invite {
        explicit Invite(const krel::shared_ptr<krel::message::dispatcher>& d)
            : retransmissionSource(d), ackTimeoutSource(d), theirOfferChanged(d), ourOfferCompleted(d), retrySource(d) {}

        InviteState state = InviteState::Idle;
        krel::auto_ptr<tree> heldRequest; // their INVITE or UPDATE awaiting our final response
        id_type heldRequestId = 0;
        krel::auto_ptr<tree> pending2xx; // our 200 to an INVITE, until its ACK
        std::int32_t retransmissionIntervalMs = 2000;
        krel::message::source retransmissionSource;
        krel::message::source ackTimeoutSource;
        krel::auto_ptr<tree> held2xx; // the 2xx of our offerless INVITE and its ACK, until our answer
        krel::auto_ptr<tree> heldAck;
        krel::auto_ptr<tree> deferredReinvite;
        krel::auto_ptr<MessageSessionDescription> theirOffer;
        krel::auto_ptr<MessageSessionDescription> theirAnswer;
        krel::message::holder theirOfferChanged;
        krel::message::holder ourOfferCompleted;
        krel::message::source retrySource;
        std::int32_t retryKind = 0;
        std::int32_t retryLimitMs = 2147483647;
        std::int64_t firstFailureMs = 0;
        std::int32_t attempts = 0;
        // 500 with Retry-After resends of the current offer (bounded, see Sip_Call_Offers.cpp).
        std::int32_t retryAfterResends = 0;
        krel::auto_ptr<Shared::ClientRequestId> reinvite;
        bool hold = false;
        bool sessionPersistence = false;

        void resetRetry() noexcept;
    };

    // An outstanding INFO or NOTIFY of ours; a slot whose request is empty is free.
    struct RequestSlot {
        Call* call = nullptr;
        krel::auto_ptr<Shared::ClientRequestId> request;
    };
    // The response and error callbacks of a slot: the slot is freed before the member runs.
    template <void (Call::*OnResponse)(krel::auto_ptr<tree>, krel::auto_ptr<tree>),
              void (Call::*OnError)(krel::shared_ptr<const krel::error_stack>)>
    struct GenericRequestIdHolder;

    struct Transfer {
        explicit Transfer(const krel::shared_ptr<krel::message::dispatcher>& d) : offered(d), source(d) {}

        krel::auto_ptr<tree> heldRefer;
        id_type heldReferId = 0;
        Uri target;
        Uri referrer;
        tree replaces;
        krel::message::holder offered;
        TransferCompletion completion; // not empty exactly while our transfer runs
        krel::string referResultCode;
        krel::string transferResultCode;
        krel::auto_ptr<Shared::ClientRequestId> refer;
        krel::message::source source; // confirmation time-out and completion delivery
    };

    void trace(const char* name) noexcept { _trace.record(name); }
    // Shared by both constructors once the members are built.
    void registerNetworkObserver();

    // ---- object and states (Sip_Call.cpp)
    void setState(State next);
    void enteredState();
    void fail(const krel::error_stack& errors);
    void fail(const krel::error_value& error, text_ref note, const krel::location& where = krel::location::current());
    void saveHeaders(const tree& message);
    void createDialog();
    krel::auto_ptr<tree> newRequest(text_ref method);
    // Takes a dialog the engine handed over: identifier copied, in-dialog requests routed to us.
    void adoptDialog(krel::auto_ptr<Dialog> dialog);
    void releaseDialog();
    // The message text for an error note: CR LF turned into LF, crypto key material masked.
    static krel::string maskedText(text_ref messageText);

    // ---- outgoing INVITE (Sip_Call_Invite.cpp)
    krel::auto_ptr<tree> createINVITE(const tree& target);
    krel::auto_ptr<tree> createBYE();
    void dialogResponseHandler(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<tree> request,
                               krel::auto_ptr<tree> response);
    void dialogResponseHandlerForEarlySessionUpdates(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<tree> request,
                                                     krel::auto_ptr<tree> response);
    void dialogErrorHandler(krel::shared_ptr<const krel::error_stack> errors);
    void responseCommonSteps(const tree& response);
    void handleFinalFailure(const tree& response, bool earlySessionUpdates);
    void redirect(const tree& response, bool earlySessionUpdates);

    // ---- accepted incoming call (Sip_Call_Server.cpp)
    void respStartRetransmission();
    void respRetransmit();
    void respAckTimeout();
    void serverRequestACK(id_type requestId, krel::auto_ptr<tree> request);
    void serverRequestBYE(id_type requestId, krel::auto_ptr<tree> request);
    void writeResponse(id_type requestId, const tree& request, text_ref code, text_ref phrase);

    // ---- in-dialog offers (Sip_Call_Offers.cpp)
    void privateMakeOffer(krel::sdp::session_description offer, krel::auto_ptr<krel::message> completion);
    void privateAcceptTheirOffer(krel::sdp::session_description answer);
    // Sends our re-INVITE in the dialog with the re-INVITE handlers, keeps its handle (dropping an
    // earlier one) and sets the invite state to Offering. Also sends a deferred re-INVITE.
    void sendReinvite(krel::auto_ptr<tree> request);
    void reinviteResponseHandler(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
    void reinviteErrorHandler(krel::shared_ptr<const krel::error_stack> errors);
    void serverRequestHandler();
    void serverRequestINVITE(id_type requestId, krel::auto_ptr<tree> request);
    void serverRequestUPDATE(id_type requestId, krel::auto_ptr<tree> request);

    // ---- INFO, NOTIFY, identities (Sip_Call_InfoNotify.cpp)
    void serverRequestINFO(id_type requestId, krel::auto_ptr<tree> request);
    void serverRequestNOTIFY(id_type requestId, krel::auto_ptr<tree> request);
    void writeSlotRequest(std::vector<krel::auto_ptr<RequestSlot>>& slots, krel::auto_ptr<tree> request, bool info);
    void infoResponseHandler(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
    void infoErrorHandler(krel::shared_ptr<const krel::error_stack> errors);
    void notifyResponseHandler(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
    void notifyErrorHandler(krel::shared_ptr<const krel::error_stack> errors);
    void refreshRemoteIdentities(const tree& request);
    // Stores the identities and the remote contact chosen from them, posting remote-contact-changed
    // for each that changed.
    void updateRemoteIdentities(const RemoteIdentities& identities);

    // ---- transfer (Sip_Call_Transfer.cpp)
    void serverRequestREFER(id_type requestId, krel::auto_ptr<tree> request);
    void referResponseHandler(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
    void referErrorHandler(krel::shared_ptr<const krel::error_stack> errors);
    void transferToTimeout();
    void finishTransfer();
    // The transferee's NOTIFY of the refer package while our transfer waits for its confirmation.
    void readTransferProgress(const tree& notify);
    std::optional<ReplacesKey> replacesKeyOf(Call& other);

    // ---- network changes and remote call control (Sip_Call_Network.cpp)
    void addRemoteControlHoldCallInfo(tree& message, const krel::sdp::session_description& offer);
    void addSessionPersistenceCallInfo(tree& message);

    // ---- private additions, one region per source file so that work on them merges cleanly
    // Sip_Call.cpp:
    // The tests' one seam into the call's private state (siplib/tests/sip_call_test_support.h).
    friend class CallTestPeer;
    // Appends the engine's correlation id and "SipCall[<address in hexadecimal>]" to the log context.
    void appendLogContext();
    // Answers 487 to the peer's re-INVITE, UPDATE or REFER still held for the layer above; run as the
    // dialog is released, while it can still carry the answers.
    void answerHeldRequests();
    // Hands the INVITE and a fresh BYE template to the engine with the response handler of the
    // account's early-session setting; the new handle replaces (and so cancels) a pending one.
    void startDialogCreation(krel::auto_ptr<tree> invite, bool earlySessionUpdates);
    // The most header names `saveHeaders` keeps over the life of the call.
    static constexpr std::int32_t _savedHeaderNameLimit = 512;
    // Sip_Call_Invite.cpp:
    // Slot 0 of the identities from the response's To, the remote contact chosen from the response;
    // remote-contact-changed posted when either changed.
    void updateRemoteIdentitiesFromResponse(const tree& response);
    // The 2xx of our INVITE (either handler; `dialog` is the one the 2xx formed, empty with early-session
    // updates, where the call already holds it): ACK, their answer or their offer, Established.
    void handleSuccess(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<tree> request, krel::auto_ptr<tree> response,
                       bool earlySessionUpdates);
    // At most this many "500" Retry-After retries per dialog creation: a server answering
    // "Retry-After: 0" every time must not keep the INVITE going round for ever.
    static constexpr std::int32_t _retryAfterLimit = 3;
    // Sip_Call_Body.cpp:
    // (none)
    // Sip_Call_Server.cpp:
    // Our tag in To and the dialog's route set as Record-Route, as the engine's in-dialog answers get
    // them: the 2xx kept for retransmission must be the one the peer saw.
    static void completeDialogResponse(Dialog& dialog, tree& response);
    // Their answer in the ACK of a 2xx that carried our offer.
    void readAckAnswer(const tree& ack);
    // Sip_Call_Offers.cpp:
    // Our offer's re-INVITE, resent after a 500 with Retry-After at most this many times.
    static constexpr std::int32_t retryAfterResendLimit = 3;
    // The response built by `createResponse` ("415" with Accept: application/sdp) through the dialog.
    void answerRequest(id_type requestId, const tree& request, text_ref code, text_ref phrase);
    // "500" with a Retry-After of 1 to 9 seconds.
    void answerWithRetryAfter(id_type requestId, const tree& request);
    // Keeps their INVITE or UPDATE until our answer (or, offerless, our offer) and tells the observer.
    void holdTheirOffer(id_type requestId, krel::auto_ptr<tree> request);
    // What the peer's re-INVITE (`invite`) and its UPDATE with a body have in common: held in the Idle
    // state, 491 while our offer runs, 500 with Retry-After while theirs waits (a copy over UDP of the
    // INVITE whose 2xx waits for its ACK is dropped), 415 for a body that does not read.
    void serveTheirOffer(id_type requestId, krel::auto_ptr<tree> request, bool invite);
    // Sip_Call_InfoNotify.cpp:
    // (none)
    // Sip_Call_Transfer.cpp:
    // Counts our finished transfers: a confirmation time-out still queued from an earlier transfer
    // then does nothing, and the queued completions of earlier transfers are never withdrawn.
    std::uint32_t _transferRound = 0;
    // Sip_Call_Network.cpp:
    // (none)

    // Members in dependency order: everything below uses the engine.
    EngineReference _engineReference;
    Shared* _engine;
    std::optional<SharedObserver> _networkObserver;
    krel::string _logContext;
    State _state = State::Trying;
    krel::error_stack _error;
    Reason _reason;
    Warning _warning;
    std::int32_t _redirections = 0;
    static constexpr std::int32_t _redirectionLimit = 3;
    // 500 with Retry-After retries of the dialog creation (bounded, see Sip_Call_Invite.cpp).
    std::int32_t _retryAfterRetries = 0;
    krel::message::holder _stateChanged;
    krel::message::holder _remoteControlHoldRequest;
    krel::message::holder _remoteControlUnholdRequest;
    krel::auto_ptr<Parameters> _parameters;
    StatusLine _statusLine;
    LinkRef _link;
    std::optional<TransferContext> _origin;
    Invite _invite;
    Transfer _transfer;
    RequestCallback _infoCallback;
    std::vector<krel::auto_ptr<RequestSlot>> _infoRequests;
    krel::message::source _infoSource;
    RequestCallback _notifyCallback;
    std::vector<krel::auto_ptr<RequestSlot>> _notifyRequests;
    krel::message::source _notifySource;
    krel::auto_ptr<DialogCreationId> _dialogCreation;
    krel::auto_ptr<Dialog> _dialog;
    DialogId _dialogId;
    RemoteIdentities _remoteIdentities;
    Uri _remoteContact;
    krel::message::holder _remoteContactChanged;
    tree _savedHeaders;
    LiveCallReference _liveCall;
    // Delayed work: the Retry-After retry of the INVITE.
    krel::message::source _source;
    TraceRing _trace;
};

} // namespace Sip
