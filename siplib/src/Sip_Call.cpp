#include "Sip_Call.h"

#include "krel_incident.h"
#include "sip/sip_error.h"

namespace Sip {

// ---- names

const char* Call::stateName(State state) noexcept {
    switch (state) {
    case State::Trying: return "Trying";
    case State::Ringing: return "Ringing";
    case State::Established: return "Established";
    case State::Terminated: return "Terminated";
    case State::Unauthorized: return "Unauthorized";
    case State::CalledPartyBusy: return "CalledPartyBusy";
    case State::RedirectedToAlternativeService: return "RedirectedToAlternativeService";
    case State::Error: return "Error";
    }
    return "!!!";
}

const char* Call::inviteStateName(InviteState state) noexcept {
    switch (state) {
    case InviteState::Idle: return "Idle";
    case InviteState::Offering: return "Offering";
    case InviteState::ForcingTheirOffer: return "ForcingTheirOffer";
    case InviteState::BeingOffered: return "BeingOffered";
    case InviteState::BeingForcedToOffer: return "BeingForcedToOffer";
    }
    return "!!!";
}

krel::array_const_ref<char> Call::Error::Domain::name() const noexcept { return "SIP-CALL"; }

void Call::Error::Domain::code_text(krel::string& out, std::int32_t code) const {
    out.append(code == ourOfferRejected ? krel::array_const_ref<char>("Our Offer Rejected")
                                        : krel::array_const_ref<char>("!!!"));
}

const krel::error_domain& Call::Error::domain() noexcept {
    static const Domain instance;
    return instance;
}

// ---- the trace ring

void Call::TraceRing::record(const char* name) noexcept {
    slots[next] = name;
    next = (next + 1) % capacity;
    if (count < capacity)
        ++count;
}

const char* Call::TraceRing::at(std::int32_t i) const noexcept {
    return slots[(next - count + i + capacity) % capacity];
}

void Call::Invite::resetRetry() noexcept {
    retryKind = 0;
    retryLimitMs = 2147483647;
    firstFailureMs = 0;
    attempts = 0;
}

Call::LiveCallReference::LiveCallReference(Shared& e) : engine(&e) {
    engine->addRef();
    engine->incrementActiveCallCount();
}

Call::LiveCallReference::~LiveCallReference() {
    engine->decrementActiveCallCount();
    engine->release();
}

// ---- construction and destruction

Call::Call(Shared& engine, krel::auto_ptr<Parameters> parameters, text_ref logPrefix,
           std::optional<TransferContext> origin)
    : _engineReference(engine),
      _engine(&engine),
      _logContext(logPrefix),
      _stateChanged(engine.dispatcher()),
      _remoteControlHoldRequest(engine.dispatcher()),
      _remoteControlUnholdRequest(engine.dispatcher()),
      _parameters(std::move(parameters)),
      _origin(std::move(origin)),
      _invite(engine.dispatcher()),
      _transfer(engine.dispatcher()),
      _infoSource(engine.dispatcher()),
      _notifySource(engine.dispatcher()),
      _remoteContactChanged(engine.dispatcher()),
      _liveCall(engine),
      _source(engine.dispatcher()) {
    trace("Sip::Call::Call");
    appendLogContext();
    _savedHeaders.name = shared_name("Headers");
    registerNetworkObserver();
    if (!_parameters) {
        // Nothing to call: the owner hears of it through the state, as of any other failure.
        fail(krel::generic_error::make(krel::generic_error::precondition_violation),
             "An outgoing call needs its parameters.");
        return;
    }
    _remoteIdentities.fromTo = _parameters->target;
    _remoteContact = _parameters->target;
    if (_parameters->offer) {
        disableSdesIfNecessary(*_engine, *_parameters->offer);
        _invite.state = InviteState::Offering;
    } else {
        _invite.state = InviteState::ForcingTheirOffer;
    }
    createDialog();
}

Call::~Call() {
    trace("Sip::Call::~Call");
    if ((_state == State::Trying || _state == State::Ringing) && _dialogCreation) {
        // The engine sends the CANCEL (once a provisional response allows it) with what the owner set.
        _dialogCreation->reason = _reason;
        _dialogCreation->warning = _warning;
    }
    _dialogCreation.reset();
    _source.cancel_all();
    releaseDialog();
    if (_link)
        _link->call = nullptr;
}

void Call::destroyWithWarning(krel::auto_ptr<Call> call, const Warning& warning) {
    if (!call)
        return;
    call->trace("Sip::Call::destroyWithWarning");
    call->_warning = warning;
    // The template the dialog holds was built before the owner chose the Warning.
    if (call->_dialog)
        call->_dialog->setCloseRequest(call->createBYE());
    call.reset();
}

void Call::destroyWithoutBye(krel::auto_ptr<Call> call) {
    if (!call)
        return;
    call->trace("Sip::Call::destroyWithoutBye");
    if (call->_dialog)
        call->_dialog->setCloseRequest({});
    call.reset();
}

void Call::setReason(const Reason& reason) {
    trace("Sip::Call::setReason");
    _reason = reason;
}

void Call::setWarning(const Warning& warning) {
    trace("Sip::Call::setWarning");
    _warning = warning;
}

// ---- accessors

Call::State Call::state() {
    trace("Sip::Call::state");
    return _state;
}

const krel::error_stack& Call::error() {
    trace("Sip::Call::error");
    return _error;
}

const Call::StatusLine& Call::inviteResponseStatusLine() {
    trace("Sip::Call::inviteResponseStatusLine");
    return _statusLine;
}

Call::InviteState Call::inviteState() {
    trace("Sip::Call::inviteState");
    return _invite.state;
}

bool Call::canWriteINFO() {
    trace("Sip::Call::canWriteINFO");
    return _state == State::Established;
}

bool Call::canMakeOffer() {
    trace("Sip::Call::canMakeOffer");
    if (_state != State::Established)
        return false;
    switch (_invite.state) {
    case InviteState::Idle:
    case InviteState::BeingForcedToOffer: return true;
    case InviteState::BeingOffered:
        // Their offer is answered and our 2xx waits for its ACK: our offer can follow it once the ACK
        // is in (the re-INVITE is kept back until then).
        return !_invite.heldRequest && _invite.pending2xx && !_invite.deferredReinvite;
    case InviteState::Offering:
    case InviteState::ForcingTheirOffer: break;
    }
    return false;
}

const DialogId& Call::dialogId() {
    trace("Sip::Call::dialogId");
    return _dialogId;
}

Dialog* Call::dialog() {
    trace("Sip::Call::dialog");
    return _dialog.get();
}

const tree& Call::sipHeaders() {
    trace("Sip::Call::sipHeaders");
    return _savedHeaders;
}

const tree* Call::findSipHeader(text_ref name) {
    trace("Sip::Call::findSipHeader");
    const std::int32_t at = _savedHeaders.find_node_index(name);
    return at < 0 ? nullptr : &_savedHeaders.nodes[at];
}

const krel::sdp::session_description* Call::theirOffer() {
    trace("Sip::Call::theirOffer");
    return _invite.theirOffer ? &_invite.theirOffer->description : nullptr;
}

const krel::sdp::session_description* Call::theirAnswer() {
    trace("Sip::Call::theirAnswer");
    return _invite.theirAnswer ? &_invite.theirAnswer->description : nullptr;
}

const Call::RemoteIdentities& Call::remoteIdentities() {
    trace("Sip::Call::remoteIdentities");
    return _remoteIdentities;
}

const Uri& Call::remoteContact() {
    trace("Sip::Call::remoteContact");
    return _remoteContact;
}

Call::LinkRef Call::link() {
    trace("Sip::Call::link");
    // Made on first use, so that either constructor's call has one.
    if (!_link) {
        _link = krel::make_shared<Link>();
        _link->call = this;
    }
    return _link;
}

// ---- observers. A registration replaces the held message and withdraws a copy of the previous one
// still queued, so that only the newest registration is ever delivered; cancelling drops both.

namespace {

void install(krel::message::holder& holder, krel::auto_ptr<krel::message> notice, const krel::location& where) {
    holder.reset();
    if (!notice)
        return;
    notice->stamp_origin(where);
    holder = std::move(notice);
}

} // namespace

void Call::notifyStateChanged(krel::auto_ptr<krel::message> notice) {
    trace("Sip::Call::notifyStateChanged");
    install(_stateChanged, std::move(notice), KREL_LOCATION);
}

void Call::cancelStateChanged() {
    trace("Sip::Call::cancelStateChanged");
    _stateChanged.reset();
}

void Call::notifyTheirOfferChanged(krel::auto_ptr<krel::message> notice) {
    trace("Sip::Call::notifyTheirOfferChanged");
    install(_invite.theirOfferChanged, std::move(notice), KREL_LOCATION);
    // An offer already waits for our answer: in a request the peer sent, or in the 2xx of our
    // offerless INVITE. An observer that registers after it arrived must still hear of it, or the
    // offer would never be answered.
    if (_invite.heldRequest || _invite.held2xx)
        _invite.theirOfferChanged.post();
}

void Call::cancelTheirOfferChanged() {
    trace("Sip::Call::cancelTheirOfferChanged");
    _invite.theirOfferChanged.reset();
}

void Call::notifyRemoteContactChanged(krel::auto_ptr<krel::message> notice) {
    trace("Sip::Call::notifyRemoteContactChanged");
    install(_remoteContactChanged, std::move(notice), KREL_LOCATION);
}

void Call::cancelRemoteContactChanged() {
    trace("Sip::Call::cancelRemoteContactChanged");
    _remoteContactChanged.reset();
}

// ---- internal operations

void Call::appendLogContext() {
    trace("Sip::Call::appendLogContext");
    _logContext.append(_engine->correlationId().view());
    _logContext.append(text_ref("SipCall["));
    // The object's address tells calls of one engine apart in a log; upper-case hexadecimal.
    char digits[2 * sizeof(std::uintptr_t)];
    std::int32_t n = 0;
    std::uintptr_t id = reinterpret_cast<std::uintptr_t>(this);
    do {
        digits[n++] = "0123456789ABCDEF"[id & 0xF];
        id >>= 4;
    } while (id != 0 && n < static_cast<std::int32_t>(sizeof digits));
    while (n > 0)
        _logContext.push_back(digits[--n]);
    _logContext.push_back(']');
}

void Call::registerNetworkObserver() {
    trace("Sip::Call::registerNetworkObserver");
    _networkObserver.emplace(*_engine);
    _networkObserver->networkParametersChanged = krel::callback<void()>([this] { networkParametersChanged(); });
}

void Call::setState(State next) {
    trace("Sip::Call::setState");
    if (next == _state)
        return;
    trace("Sip::Call::leavingState");
    trace(stateName(_state));
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        s.message("Sip::Call::setState");
        s.add_field("Old State", krel::string_ref(stateName(_state)));
        s.add_field("New State", krel::string_ref(stateName(next)));
    }
    _state = next;
    trace(stateName(_state));
    _stateChanged.post();
    enteredState();
}

void Call::enteredState() {
    trace("Sip::Call::enteredState");
    switch (_state) {
    case State::Terminated:
    case State::Unauthorized:
    case State::CalledPartyBusy:
    case State::Error: break;
    case State::Trying:
    case State::Ringing:
    case State::Established:
    case State::RedirectedToAlternativeService: return;
    }
    // An INVITE still pending would otherwise bring a 2xx that no longer has a call to go to: it is
    // cancelled as the destructor would.
    if (_dialogCreation) {
        _dialogCreation->reason = _reason;
        _dialogCreation->warning = _warning;
        _dialogCreation.reset();
    }
    _invite.theirOfferChanged.reset();
    _infoCallback = RequestCallback();
    _infoSource.cancel_all();
    _infoRequests.clear();
    _notifyCallback = RequestCallback();
    _notifySource.cancel_all();
    _notifyRequests.clear();
    _transfer.offered.reset();
    _invite.ackTimeoutSource.cancel_all();
    _invite.retransmissionSource.cancel_all();
    _invite.ourOfferCompleted.reset();
    _invite.retrySource.cancel_all();
    _invite.resetRetry();
    _source.cancel_all();
    releaseDialog();
}

void Call::fail(const krel::error_stack& errors) {
    trace("Sip::Call::fail");
    // The first failure is the cause; what follows from it would only bury it.
    if (_state == State::Error)
        return;
    _error.append(errors.entries());
    if (_error.empty())
        _error.push(krel::generic_error::make(krel::generic_error::subcomponent_failure),
                    krel::location::current());
    setState(State::Error);
}

void Call::fail(const krel::error_value& error, text_ref note, const krel::location& where) {
    trace("Sip::Call::fail");
    if (_state == State::Error)
        return;
    _error.push(error, where, note);
    setState(State::Error);
}

void Call::saveHeaders(const tree& message) {
    trace("Sip::Call::saveHeaders");
    // Either a whole message or its "Headers" node.
    const tree& headers = message.name.view() == text_ref("Headers") ? message : child(message, "Headers");
    if (_savedHeaders.name.empty())
        _savedHeaders.name = shared_name("Headers");
    // From the last to the first, so that of several headers of one name the first one stays.
    for (std::int32_t i = headers.nodes.size() - 1; i >= 0; --i) {
        const tree& header = headers.nodes[i];
        const std::int32_t at = _savedHeaders.find_node_index(header.name.view());
        if (at >= 0)
            _savedHeaders.nodes[at] = header;
        else if (_savedHeaders.nodes.size() < _savedHeaderNameLimit)
            _savedHeaders.add_node(header);
        // Past the limit a peer that sends ever new header names in request after request cannot
        // grow the set any further; the names already saved keep being refreshed.
    }
}

void Call::createDialog() {
    trace("Sip::Call::createDialog");
    tree target(shared_name("Uri"));
    _parameters->target.toTree(target, _engine->sipScheme());
    krel::auto_ptr<tree> invite = createINVITE(target);
    tree& headers = child_add(*invite, "Headers");
    const bool earlySessionUpdates = _engine->settings().Optional_.EnableEarlySessionUpdates;
    const auto addOnce = [&headers](text_ref list, text_ref entry) {
        tree& node = child_add(headers, list);
        if (node.find_node_index(entry) < 0)
            node.add_node(shared_name(entry));
    };
    if (earlySessionUpdates) {
        addOnce("Allow-List", "UPDATE");
        addOnce("Supported-List", "100rel");
    }
    addOnce("Supported-List", "from-change");
    startDialogCreation(std::move(invite), earlySessionUpdates);
}

void Call::startDialogCreation(krel::auto_ptr<tree> invite, bool earlySessionUpdates) {
    trace("Sip::Call::startDialogCreation");
    Shared::DialogResponseHandler onResponse;
    if (earlySessionUpdates)
        onResponse = Shared::DialogResponseHandler(
            [this](krel::auto_ptr<Dialog> d, krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
                dialogResponseHandlerForEarlySessionUpdates(std::move(d), std::move(request), std::move(response));
            });
    else
        onResponse = Shared::DialogResponseHandler(
            [this](krel::auto_ptr<Dialog> d, krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
                dialogResponseHandler(std::move(d), std::move(request), std::move(response));
            });
    Shared::ErrorHandler onError(
        [this](krel::shared_ptr<const krel::error_stack> errors) { dialogErrorHandler(std::move(errors)); });
    // Replacing the handle cancels a creation still pending (the handlers of the old one are
    // withdrawn with it).
    _dialogCreation = _engine->createDialog(std::move(invite), createBYE(), std::move(onResponse), std::move(onError));
}

krel::auto_ptr<tree> Call::newRequest(text_ref method) {
    trace("Sip::Call::newRequest");
    const CallerIds* identities = _parameters && _parameters->identities ? &*_parameters->identities : nullptr;
    return _engine->newRequest(method, identities);
}

void Call::adoptDialog(krel::auto_ptr<Dialog> dialog) {
    trace("Sip::Call::adoptDialog");
    if (!dialog)
        return;
    // An earlier (early) dialog of another fork ends here; the engine closes it.
    _dialog = std::move(dialog);
    _dialogId = _dialog->id();
    _dialog->notifyServerRequest(krel::make_message([this] { serverRequestHandler(); }));
}

void Call::releaseDialog() {
    trace("Sip::Call::releaseDialog");
    answerHeldRequests();
    // Destroying the handle sends the BYE template it still holds.
    _dialog.reset();
}

void Call::answerHeldRequests() {
    trace("Sip::Call::answerHeldRequests");
    // A request held for the layer above would otherwise stay open on the peer's side after the
    // dialog is gone: it is ended the way RFC 3261 section 15.1.2 asks of a UAS whose dialog ends.
    if (_invite.heldRequest) {
        const krel::auto_ptr<tree> request = std::move(_invite.heldRequest);
        const id_type requestId = _invite.heldRequestId;
        _invite.heldRequestId = 0;
        if (_dialog)
            _dialog->writeServerResponse(requestId, createResponse(*_engine, "487", "Request Terminated", *request));
    }
    if (_transfer.heldRefer) {
        const krel::auto_ptr<tree> request = std::move(_transfer.heldRefer);
        const id_type requestId = _transfer.heldReferId;
        _transfer.heldReferId = 0;
        if (_dialog)
            _dialog->writeServerResponse(requestId, createResponse(*_engine, "487", "Request Terminated", *request));
    }
}

krel::string Call::maskedText(text_ref messageText) {
    krel::string credentialsMasked;
    mask_credentials(credentialsMasked, messageText);
    const text_ref in = credentialsMasked.view();
    krel::string out;
    out.reserve(in.size());
    std::int32_t i = 0;
    while (i < in.size()) {
        std::int32_t end = i;
        while (end < in.size() && in[end] != '\n')
            ++end;
        std::int32_t lineEnd = end;
        if (lineEnd > i && in[lineEnd - 1] == '\r')
            --lineEnd;
        const text_ref whole = in.sub(i, lineEnd - i);
        // Blanks before the field are kept, and the field is read after them.
        std::int32_t indent = 0;
        while (indent < whole.size() && (whole[indent] == ' ' || whole[indent] == '\t'))
            ++indent;
        out.append(whole.sub(0, indent));
        const text_ref line = whole.sub(indent);
        const auto startsWith = [&line](text_ref prefix) {
            return line.size() >= prefix.size() && same_nocase(line.sub(0, prefix.size()), prefix);
        };
        if (startsWith("k=")) {
            // RFC 4566 section 5.12: "k=<method>:<encryption key>"; the method alone ("prompt") has none.
            std::int32_t colon = 2;
            while (colon < line.size() && line[colon] != ':')
                ++colon;
            out.append(line.sub(0, colon));
            if (colon < line.size())
                out.append(text_ref(":***"));
        } else if (startsWith("a=key-mgmt:")) {
            // RFC 4567 section 3.1: "a=key-mgmt:<prtcl-id> <keymgmt-data>"; the data carries the keys.
            std::int32_t blank = 11;
            while (blank < line.size() && line[blank] != ' ' && line[blank] != '\t')
                ++blank;
            out.append(line.sub(0, blank));
            if (blank < line.size())
                out.append(text_ref(" ***"));
        } else if (startsWith("a=crypto:")) {
            // RFC 4568 section 9.1: the key and salt follow "inline:" up to "|" (lifetime, MKI) or the end
            // of the key parameter. Masked with a fixed text so that not even their length shows.
            std::int32_t p = 0;
            while (p < line.size()) {
                if (p + 7 <= line.size() && same_nocase(line.sub(p, 7), "inline:")) {
                    out.append(line.sub(p, 7));
                    p += 7;
                    while (p < line.size() && line[p] != '|' && line[p] != ';' && line[p] != ' ' && line[p] != '\t')
                        ++p;
                    out.append(text_ref("***"));
                } else {
                    out.push_back(line[p++]);
                }
            }
        } else {
            out.append(line);
        }
        if (end < in.size())
            out.push_back('\n');
        i = end + 1;
    }
    return out;
}

void Call::terminate() {
    trace("Sip::Call::terminate");
    if (_state == State::Established)
        setState(State::Terminated);
}

} // namespace Sip
