#include "Sip_Call.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "krel_incident.h"
#include "krel_location.h"
#include "sip/sip_error.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// The 2xx is repeated at a doubling interval capped at T2 until the ACK comes, and the dialog is given up
// 64 × T1 after the first 2xx (RFC 3261 section 13.3.1.4); the first repeat waits 2 s rather than T1.
constexpr std::int32_t firstRetransmissionMs = 2000;
constexpr std::int32_t longestRetransmissionMs = 4000;
constexpr std::int32_t ackTimeoutMs = 32000;

// Appends the token to a "-List" node of tokens unless it is there already (ASCII case ignored).
void addToken(tree& headers, text listName, text token) {
    tree& list = child_add(headers, listName);
    for (const tree& entry : list.nodes)
        if (same_nocase(entry.name.view(), token))
            return;
    list.add_node(shared_name(token));
}

// The sequence number of a message's CSeq; absent when it has none that reads.
std::optional<std::uint32_t> cseqNumberOf(const tree& message) noexcept {
    return parseUnsigned32(child(child(message, "Headers"), "CSeq").data.view());
}

} // namespace

Call::Call(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<MessageSessionDescription> theirOffer, const tree& invite,
           krel::auto_ptr<tree> ourResponse, text_ref logPrefix)
    : _engineReference(dialog->engine()),
      _engine(&dialog->engine()),
      _logContext(logPrefix),
      _state(theirOffer ? State::Established : State::Trying),
      _stateChanged(_engine->dispatcher()),
      _remoteControlHoldRequest(_engine->dispatcher()),
      _remoteControlUnholdRequest(_engine->dispatcher()),
      _invite(_engine->dispatcher()),
      _transfer(_engine->dispatcher()),
      _infoSource(_engine->dispatcher()),
      _notifySource(_engine->dispatcher()),
      _remoteContactChanged(_engine->dispatcher()),
      _liveCall(*_engine),
      _source(_engine->dispatcher()) {
    trace("Sip::Call::Call");
    appendLogContext();
    _savedHeaders.name = shared_name("Headers");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        s.message("Sip::Call::Call\nIncoming call accepted.");
        s.add_field("Call-ID", child(child(invite, "Headers"), "Call-ID").data.view());
        s.add_field("Call State", text(stateName(_state)));
    }
    // Their offer was answered in our 200; without one, our offer went in it and the ACK answers.
    _invite.state = _state == State::Established ? InviteState::BeingOffered : InviteState::Offering;
    registerNetworkObserver();
    if (theirOffer)
        disableSdesIfNecessary(*_engine, theirOffer->description);
    _invite.theirOffer = std::move(theirOffer);
    // All four header identities, not only From: a later re-INVITE carrying the same ones must not
    // count as a change of the remote party.
    _remoteIdentities.fromRequestFrom(invite, _engine->sipScheme());
    _remoteContact = _engine->getRemoteContactForIncomingCall(invite);
    saveHeaders(child(invite, "Headers"));
    adoptDialog(std::move(dialog));
    if (_dialog)
        _dialog->setCloseRequest(createBYE());
    _invite.pending2xx = std::move(ourResponse);
    respStartRetransmission();
}

krel::auto_ptr<tree> Call::createResponse(Shared& engine, text_ref code, text_ref phrase, const tree& request) {
    krel::auto_ptr<tree> response = engine.createServerResponse(request, code, phrase);
    tree& headers = child_add(*response, "Headers");
    const Settings::Optional& settings = engine.settings().Optional_;
    if (attribute(request, "method") == text("INVITE")) {
        if (settings.EnableEarlySessionUpdates) {
            addToken(headers, "Allow-List", "UPDATE");
            addToken(headers, "Supported-List", "100rel");
        }
        if (settings.EnableRemoteControlViaNotify && !code.empty() && (code[0] == '1' || code[0] == '2')) {
            addToken(headers, "Allow-Events-List", "talk");
            addToken(headers, "Allow-Events-List", "hold");
        }
    }
    addToken(headers, "Supported-List", "from-change");
    return response;
}

void Call::completeDialogResponse(Dialog& dialog, tree& response) {
    tree& headers = child_add(response, "Headers");
    set_attribute(child_add(child_add(headers, "To"), "Params"), "tag", dialog.id().localTag.view());
    const DialogData* record = dialog.engine().findDialog(dialog.id());
    if (!record)
        return;
    headers.remove_nodes("Record-Route-List");
    if (record->routeSet.nodes.empty())
        return;
    tree& list = headers.add_node(shared_name("Record-Route-List"));
    for (const tree& route : record->routeSet.nodes)
        list.add_node(route).name = shared_name("Record-Route");
}

void Call::writeResponse(id_type requestId, const tree& request, text_ref code, text_ref phrase) {
    trace("Sip::Call::writeResponse");
    krel::auto_ptr<tree> response = createResponse(*_engine, code, phrase, request);
    if (_dialog)
        _dialog->writeServerResponse(requestId, std::move(response));
    else
        _engine->writeServerResponse(requestId, std::move(response));
}

// ---- 2xx retransmission

void Call::respStartRetransmission() {
    trace("Sip::Call::respStartRetransmission");
    // The copy that went out got our tag and the route set from the engine; the kept one gets them
    // here, since it is sent again past the engine's answer path.
    if (_invite.pending2xx && _dialog)
        completeDialogResponse(*_dialog, *_invite.pending2xx);
    _invite.retransmissionIntervalMs = firstRetransmissionMs;
    _invite.ackTimeoutSource.cancel_all();
    _invite.ackTimeoutSource.post_delayed(krel::make_message([this] { respAckTimeout(); }), ackTimeoutMs);
    _invite.retransmissionSource.cancel_all();
    _invite.retransmissionSource.post_delayed(krel::make_message([this] { respRetransmit(); }),
                                              _invite.retransmissionIntervalMs);
}

void Call::respRetransmit() {
    trace("Sip::Call::respRetransmit");
    if (!_invite.pending2xx)
        return;
    _engine->writeMessage(*_invite.pending2xx);
    _invite.retransmissionIntervalMs = std::min(2 * _invite.retransmissionIntervalMs, longestRetransmissionMs);
    _invite.retransmissionSource.post_delayed(krel::make_message([this] { respRetransmit(); }),
                                              _invite.retransmissionIntervalMs);
}

void Call::respAckTimeout() {
    trace("Sip::Call::respAckTimeout");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        s.message("Sip::Call::respAckTimeout\nWe did not receive ACK within a timeout period of 32 seconds.\n"
                  "Terminating the call.\n");
        s.add_field("Call State", text(stateName(_state)));
    }
    // A late ACK must find nothing to confirm.
    _invite.pending2xx.reset();
    _invite.retransmissionSource.cancel_all();
    setState(State::Terminated);
}

// ---- ACK and BYE

void Call::serverRequestACK(id_type, krel::auto_ptr<tree> request) {
    trace("Sip::Call::serverRequestACK");
    if (!_invite.pending2xx) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext))
            s.message("Sip::Call::serverRequestACK\nNo 2xx waits for an ACK; the ACK is dropped.");
        return;
    }
    // The ACK of a 2xx carries the CSeq number of its INVITE (RFC 3261 section 13.2.2.4); an ACK of
    // another INVITE of the dialog (a late copy, or a peer's mistake) confirms nothing.
    const std::optional<std::uint32_t> invite = cseqNumberOf(*_invite.pending2xx);
    if (!invite || cseqNumberOf(*request) != invite) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext))
            s.message("Sip::Call::serverRequestACK\nThe ACK is not for the INVITE whose 2xx waits; it is dropped.");
        return;
    }
    _invite.pending2xx.reset();
    _invite.retransmissionSource.cancel_all();
    _invite.ackTimeoutSource.cancel_all();
    switch (_invite.state) {
    case InviteState::BeingOffered:
        _invite.state = InviteState::Idle;
        // Our offer waited for this ACK, so that its INVITE would not cross theirs (RFC 3261 14.1).
        if (_invite.deferredReinvite)
            sendReinvite(std::move(_invite.deferredReinvite));
        break;
    case InviteState::Offering:
        _invite.state = InviteState::Idle;
        readAckAnswer(*request);
        break;
    default: break;
    }
}

void Call::readAckAnswer(const tree& ack) {
    trace("Sip::Call::readAckAnswer");
    if (_state == State::Established) {
        // The answer to the offer of our 200 to an offerless re-INVITE.
        if (_invite.theirOffer)
            return;
        if (!readSessionDescription(_invite.theirAnswer, ack, *_engine))
            _invite.theirAnswer.reset();
        _invite.ourOfferCompleted.post(KREL_LOCATION);
        return;
    }
    if (_state != State::Trying && _state != State::Ringing)
        return;
    // The accepted INVITE had no SDP: the ACK completes the call.
    if (readSessionDescription(_invite.theirAnswer, ack, *_engine)) {
        setState(State::Established);
        return;
    }
    _invite.theirAnswer.reset();
    const krel::string body = findSessionDescriptionBody(ack);
    if (body.empty()) {
        fail(sip_error::make(sip_error::protocol_violation), "Their answer is missing SDP body.");
        return;
    }
    krel::string note(text("Their answer contains ill-formed SDP body:\n"));
    note.append(maskedText(body.view()).view());
    fail(sip_error::make(sip_error::protocol_violation), note.view());
}

void Call::serverRequestBYE(id_type requestId, krel::auto_ptr<tree> request) {
    trace("Sip::Call::serverRequestBYE");
    writeResponse(requestId, *request, "200", "OK");
    // The peer ended the dialog: releasing it must not send a BYE of ours.
    if (_dialog)
        _dialog->setCloseRequest({});
    setState(State::Terminated);
}

} // namespace Sip
