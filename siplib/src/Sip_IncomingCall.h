#pragma once

// A call that a peer's INVITE opened, from its arrival until the call layer decides: ring, send early
// media, accept (which makes the `Sip::Call` that owns the dialog from then on), reject, redirect or
// drop it. While the decision is pending it serves the requests that arrive in its dialog (BYE, INVITE,
// NOTIFY) and the CANCEL the user agent routes to it.
//
// It owns the INVITE and, until it is accepted, the INVITE's dialog. While it lives it stands in the user
// agent's list of live incoming calls (where a CANCEL looks for its INVITE) and, until it hands the call
// over to a `Sip::Call`, counts as an active call of the engine.
//
// The INVITE gets exactly one final answer from here: the operations that answer it finally do nothing
// once it had one (the server transaction takes no second final response), and an incoming call
// destroyed while its INVITE has none answers it 480 "Temporarily Unavailable", so that the caller
// stops ringing at once instead of waiting for its transaction to time out.
//
// Notifications follow the one-shot rule: each installed message is posted at most once, later, on the
// engine's dispatcher; the owner installs a fresh one to hear the next event.
//
// Thread: the engine's dispatcher; nothing is locked.

#include <cstdint>
#include <optional>
#include <vector>

#include "Sip_Call.h"
#include "Sip_Dialog.h"
#include "Sip_DialogId.h"
#include "Sip_Shared.h"
#include "Sip_Shared_Headers.h"
#include "Sip_Shared_Uri.h"
#include "Sip_StirVerification.h"
#include "krel_message.h"
#include "krel_sdp.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Sip {

class IncomingCall {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum class State : std::int32_t {
        Offered = 0,      // the decision is pending
        Accepted = 1,     // 200 OK sent; a `Sip::Call` carries on
        Rejected = 2,     // answered 4xx (or another final failure code)
        Missed = 3,       // the caller cancelled (CANCEL or BYE) while Offered
        Ignored = 4,      // the INVITE was dropped without an answer from here
        Forwarded = 5,    // answered 302
        Unacceptable = 6, // the INVITE's body is no readable SDP (488 sent at creation)
    };
    // "Offered", "Accepted", ...; "!!!" for any other value.
    static const char* stateName(State state) noexcept;

    // The user agent's live incoming calls; shared, because a call the call layer took may outlive
    // the user agent.
    using List = std::vector<IncomingCall*>;
    using HeaderList = std::vector<tree>;

    // Takes the dialog and the INVITE over and enters the list. An INVITE whose body is no readable
    // SDP is answered 488 at once (state Unacceptable); otherwise the call serves its dialog's requests.
    IncomingCall(Shared& engine, krel::shared_ptr<List> liveCalls, krel::auto_ptr<Dialog> dialog,
                 Shared::id_type requestId, krel::auto_ptr<tree> request);
    // Answers an INVITE still without a final answer 480, leaves the list and gives the engine's
    // counts back; the dialog (when still held) is closed.
    ~IncomingCall();
    IncomingCall(const IncomingCall&) = delete;
    IncomingCall& operator=(const IncomingCall&) = delete;

    // ---- the decision. Each final answer is sent only while the INVITE has none; the call layer
    // calls them while the state is Offered.

    // 200 OK with our answer (or, for an INVITE without SDP, our offer) as "application/sdp" body and
    // the extra headers merged in (each replaces every header of its name, ASCII case ignored). The
    // returned call owns the dialog and retransmits the 200 until the ACK. Null (nothing sent) when
    // the INVITE already had its final answer.
    krel::auto_ptr<Call> accept(const krel::sdp::session_description& answer, text_ref logPrefix,
                                const HeaderList& extraHeaders = {});
    // 180 "Ringing".
    void sendRinging();
    // 183 "Session Progress" with the SDP of our answer as body.
    void sendSessionProgress(const krel::sdp::session_description& answer);
    // The final answer of that code and phrase, the extra headers merged as for `accept`, and the
    // Warning when it is not empty.
    void reject(text_ref code, text_ref phrase, const Warning& warning = {}, const HeaderList& extraHeaders = {});
    void rejectBusy(const Warning& warning = {}, const HeaderList& extraHeaders = {});
    void rejectNotAcceptable(const Warning& warning = {});
    void rejectTemporarilyUnavailable(const Warning& warning = {});
    // 302 "Moved Temporarily" with the target as Contact; a target without scheme takes the engine's,
    // one without host the account's domain and domain port.
    void redirect(const Uri& target);
    // Ends the INVITE's server transaction without an answer from here.
    void ignore();

    // ---- the CANCEL the user agent routes here
    // Whether the CANCEL is for this call's INVITE: the same Call-ID, From tag and CSeq number, and the
    // same branch (compared exactly), host and port of the first Via (RFC 3261 sections 9.2 and
    // 17.2.3). A match while Offered takes the CANCEL's Reason, moves to Missed and answers the INVITE
    // 487 "Request Terminated"; after the decision a match changes nothing.
    bool serverRequestCANCEL(const tree& cancel);

    // ---- accessors
    State state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    // Whether the INVITE had its final answer (or was dropped).
    bool answered() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _answered;
    }
    const DialogId& dialogId() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dialogId;
    }
    // Null once the call was accepted (the `Sip::Call` has it then).
    Dialog* dialog() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dialog.get();
    }
    const tree& request() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_request;
    }
    Shared::id_type requestId() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _requestId;
    }
    // The Reason of the CANCEL or BYE that ended the call; empty otherwise.
    const Reason& reason() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _reason;
    }
    // The caller verification the INVITE carried, read when the call arrived; empty unless the INVITE
    // came from the account's proxy.
    const StirVerification& callerVerification() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _callerVerification;
    }
    // Their offer; null when the INVITE had no body, and once the call was accepted.
    const Call::MessageSessionDescription* theirOffer() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _theirOffer.get();
    }
    // The INVITE's header of exactly that name; null when absent.
    const tree* findSipHeader(text_ref name) const;
    // From, P-Asserted-Identity, P-Preferred-Identity and Remote-Party-ID of the INVITE.
    Call::RemoteIdentities remoteIdentities();
    // The identity presented as the remote party, chosen by the account's identity order.
    Uri remoteContact();
    // Call-ID, to-tag and from-tag of the INVITE's Replaces header; three empty texts unless it has
    // all three.
    Call::ReplacesKey replacesKey() const;
    // Whether this call's own dialog is the one the key names (the key's to-tag is our tag).
    bool replacesMatch(const Call::ReplacesKey& key) const;

    // ---- notifications: each replaces (and withdraws) the earlier one
    void notifyStateChanged(krel::auto_ptr<krel::message> notice);
    // A remote controller asks to answer the call (NOTIFY with the talk event while Offered).
    void notifyTalkRequested(krel::auto_ptr<krel::message> notice);

private:
    // A cell the dialog's request notice goes through: cleared when the dialog leaves us, so that a
    // notice posted before cannot reach a call that no longer serves it.
    struct Target {
        IncomingCall* call = nullptr;
    };

    void installRequestNotice();
    void serverRequestHandler();
    void setState(State next);
    // Sends a response to the INVITE; a final one only while the INVITE has none. False when nothing
    // was sent.
    bool writeInviteResponse(krel::auto_ptr<tree> response);
    void writeResponse(Shared::id_type requestId, krel::auto_ptr<tree> response);
    // The header merge of `accept` and `reject`.
    static void mergeHeaders(tree& response, const HeaderList& extraHeaders);

    // Holds a count of its own: a call the call layer took may outlive the user agent.
    Shared& _engine;
    krel::string _logContext;
    krel::shared_ptr<List> _liveCalls;
    State _state = State::Offered;
    krel::message::holder _stateChanged;
    krel::message::holder _talkRequested;
    Reason _reason;
    StirVerification _callerVerification;
    krel::auto_ptr<Dialog> _dialog;
    DialogId _dialogId;
    Shared::id_type _requestId;
    krel::auto_ptr<tree> _request;
    krel::auto_ptr<Call::MessageSessionDescription> _theirOffer;
    krel::shared_ptr<Target> _target;
    bool _answered = false;
    // Whether this call still counts among the engine's active calls (until it hands over).
    bool _counted = true;
};

} // namespace Sip
