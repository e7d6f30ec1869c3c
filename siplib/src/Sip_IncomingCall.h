#pragma once

// A call that a peer's INVITE opened, from its arrival until the call layer takes it over or it ends
// unanswered. It owns the INVITE's dialog and the request, and while it lives it stands in the user
// agent's list of live incoming calls (where a CANCEL looks for its INVITE) and counts as an active call
// of the engine.
//
// States move New → Cancelled (the peer's CANCEL matched) and New or Cancelled → Closed (`close`); each
// change posts the armed one-shot notice. An incoming call never leaves its INVITE without a final
// answer: a CANCEL answers it 487, and closing or destroying a call that is still unanswered answers
// it 480, so that the caller stops ringing at once instead of waiting for its transaction to time out.
//
// Thread: the engine's dispatcher; nothing is locked.

#include <cstdint>
#include <vector>

#include "Sip_Dialog.h"
#include "Sip_Shared.h"
#include "Sip_Shared_Headers.h"
#include "Sip_StirVerification.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

namespace Sip {

class UserAgent;

class IncomingCall {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum class State : std::int32_t { New = 0, Cancelled = 1, Closed = 2 };
    // "New", "Cancelled", "Closed"; "!!!" otherwise.
    static const char* stateName(State state) noexcept;

    // The user agent's live incoming calls; shared, because a call the call layer took may outlive
    // the user agent.
    using List = std::vector<IncomingCall*>;

    // Takes the dialog and the request over and enters the list.
    IncomingCall(UserAgent& userAgent, krel::shared_ptr<List> liveCalls, krel::auto_ptr<Dialog> dialog,
                 Shared::id_type requestId, krel::auto_ptr<tree> request);
    // Closes a call that is not closed yet, leaves the list and gives the engine's counts back.
    ~IncomingCall();
    IncomingCall(const IncomingCall&) = delete;
    IncomingCall& operator=(const IncomingCall&) = delete;

    State state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    const tree& request() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_request;
    }
    Shared::id_type requestId() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _requestId;
    }
    // Null once the call is closed.
    Dialog* dialog() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dialog.get();
    }
    // The Reason of the CANCEL that ended the call; empty otherwise.
    const Reason& reason() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _reason;
    }
    // Whether the INVITE has had its final answer.
    bool answered() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _answered;
    }
    // The caller verification the INVITE carried, read when the call arrived; empty unless the INVITE
    // came from the account's proxy.
    const StirVerification& callerVerification() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _callerVerification;
    }

    // Arms the one-shot notice of the next state change; replaces (and withdraws) an earlier one.
    void notifyStateChanged(krel::auto_ptr<krel::message> notice);

    // Answers the INVITE with the engine's response of that code and phrase. False, and nothing sent,
    // once the call is closed or its INVITE already had a final answer (2xx to 6xx).
    bool writeResponse(text_ref code, text_ref phrase);

    // Whether the CANCEL is for this call's INVITE (RFC 3261 section 9.2: the same Call-ID, From tag,
    // CSeq number and top Via branch). A match while the call is new takes the CANCEL's Reason, moves
    // to Cancelled and answers the INVITE 487 "Request Terminated".
    bool matchesCancel(const tree& cancel);

    // Ends the call in the engine: an unanswered INVITE is answered 480 "Temporarily Unavailable", the
    // dialog is closed, and the state becomes Closed. Nothing once closed.
    void close();

private:
    void setState(State next);

    // Holds a count of its own: a call the call layer took may outlive the user agent.
    Shared& _engine;
    krel::shared_ptr<List> _liveCalls;
    krel::auto_ptr<Dialog> _dialog;
    Shared::id_type _requestId;
    krel::auto_ptr<tree> _request;
    StirVerification _callerVerification;
    State _state = State::New;
    bool _answered = false;
    Reason _reason;
    krel::message::holder _stateChanged;
};

} // namespace Sip
