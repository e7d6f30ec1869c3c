// What the SDK's SIP call object calls on a Diriziv SIP call: the decision on an incoming call, DTMF
// over INFO, transfers, the take-over by a replacing INVITE, header access and the SDK's messages.

#include <string>
#include <utility>

#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"
#include "sip/sip_message.h"

namespace Diriziv {

namespace {

using IncomingState = ::Sip::IncomingCall::State;

bool isIncomingActive(Private::BasicCall::State s) noexcept {
    using S = Private::BasicCall::State;
    return s == S::IncomingActive || s == S::IncomingActiveStartingEarlySession ||
           s == S::IncomingActiveWithEarlySession;
}

void holdMessage(krel::message::holder& holder, krel::auto_ptr<krel::message> message,
                 const krel::location& where) {
    holder.reset();
    if (message)
        message->stamp_origin(where);
    holder = std::move(message);
}

} // namespace

// ---- the decision on an incoming call

template <class Action> void Call<Sip>::decideIncomingCall(Action&& action) {
    cancelIncomingCallNotification();
    if (isIncomingOffered())
        action(*_incoming);
    incomingCallStateChanged();
}

void Call<Sip>::applyHoldAndMedia(Rtp::HoldState hold, std::uint32_t desiredMedia) {
    const Rtp::Session* session = rtpSession();
    const Rtp::HoldState requested = session ? session->pendingHoldState() : Rtp::HoldState::Held;
    if (hold != requested) {
        if (hold == Rtp::HoldState::Held)
            this->hold();
        else
            unhold();
    }
    setDesiredMedia(desiredMedia);
}

void Call<Sip>::accept(Rtp::HoldState hold, std::uint32_t desiredMedia,
                       const std::vector<::Sip::tree>& extraHeaders) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _parameters.extraHeaders = extraHeaders;
    cancelIncomingCallNotification();
    if (!isIncomingOffered()) {
        incomingCallStateChanged();
        return;
    }
    applyHoldAndMedia(hold, desiredMedia);
    switch (state()) {
    case State::IncomingActiveWithEarlySession:
        continueAfterAddresses();
        break;
    case State::IncomingActive:
        setState(State::Trying);
        queryAddressesThen(&Call::continueAfterAddresses);
        break;
    case State::IncomingActiveStartingEarlySession:
        // The early session's own completion goes on with the offer.
        setState(State::Trying);
        break;
    default:
        terminate(TerminationReason::LogicError);
        break;
    }
}

void Call<Sip>::startEarlySession(Rtp::HoldState hold, std::uint32_t desiredMedia,
                                  std::unique_ptr<Rtp::Bridge::IIndependentAudioDataSource> ringBack) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!isIncomingOffered()) {
        cancelIncomingCallNotification();
        incomingCallStateChanged();
        return;
    }
    applyHoldAndMedia(hold, desiredMedia);
    if (state() != State::IncomingActive) {
        terminate(TerminationReason::LogicError);
        return;
    }
    Rtp::Session* session = rtpSession();
    if (!session || session->state() != Rtp::Session::State::NotInitialized) {
        terminate(TerminationReason::BadRtpState);
        return;
    }
    // Before the offer is taken: the hub session the early answer makes plays it from its first packet.
    session->setRbtSource(std::move(ringBack));
    setState(State::IncomingActiveStartingEarlySession);
    queryAddressesThen(&Call::continueEarlySession);
}

void Call<Sip>::continueEarlySession() {
    if (!isIncomingOffered())
        return;
    switch (state()) {
    case State::IncomingActiveStartingEarlySession: {
        Rtp::Session* session = rtpSession();
        if (!session || session->state() != Rtp::Session::State::NotInitialized) {
            terminate(TerminationReason::LogicError);
            return;
        }
        setState(State::IncomingActiveWithEarlySession);
        session->cancelStateChanged();
        if (const ::Sip::Call::MessageSessionDescription* offer = _incoming->theirOffer())
            session->processTheirOffer(offer->description);
        session->concludeEarlySession(false);
        rtpStateChanged();
        break;
    }
    case State::Trying:
        // Accepted while the addresses were on their way.
        continueAfterAddresses();
        break;
    default:
        break;
    }
}

bool Call<Sip>::canStartEarlySession() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (state() != State::IncomingActive || !_incoming || !_incoming->theirOffer())
        return false;
    const ::Sip::Call::ReplacesKey key = _incoming->replacesKey();
    if (!key.callId.empty() || !key.toTag.empty() || !key.fromTag.empty())
        return false;
    return _core->engine().settings().Optional_.EnableEarlySessionForIncomingCalls;
}

void Call<Sip>::ring() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (isIncomingOffered())
        _incoming->sendRinging();
}

void Call<Sip>::reject(::Sip::text_ref code, ::Sip::text_ref phrase, const ::Sip::Warning& warning,
                       const std::vector<::Sip::tree>& extraHeaders) {
    KREL_ASSERT_SEQUENCE(_sequence);
    decideIncomingCall([&](::Sip::IncomingCall& in) { in.reject(code, phrase, warning, extraHeaders); });
}

void Call<Sip>::rejectBusy(const ::Sip::Warning& warning, const std::vector<::Sip::tree>& extraHeaders) {
    KREL_ASSERT_SEQUENCE(_sequence);
    decideIncomingCall([&](::Sip::IncomingCall& in) { in.rejectBusy(warning, extraHeaders); });
}

void Call<Sip>::rejectNotAcceptable(const ::Sip::Warning& warning) {
    KREL_ASSERT_SEQUENCE(_sequence);
    decideIncomingCall([&](::Sip::IncomingCall& in) { in.rejectNotAcceptable(warning); });
}

void Call<Sip>::forward(const ::Sip::Uri& target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    decideIncomingCall([&](::Sip::IncomingCall& in) { in.redirect(::Sip::Uri(target)); });
}

// ---- hang-up

void Call<Sip>::hangup(std::unique_ptr<Call> call, const ::Sip::Warning& warning) {
    if (!call)
        return;
    KREL_ASSERT_SEQUENCE(call->_sequence);
    call->_hangupWarning = warning;
    call.reset();
}

// ---- DTMF over INFO

bool Call<Sip>::canSendDtmfInfo() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_sipCall || !_sipCall->canWriteINFO())
        return false;
    // Digits go as clear text in SIP only when the media carries nothing secret, when the account
    // allows it, or when the SIP channel is itself encrypted.
    return !isMediaEncrypted(true) || _core->engine().settings().Optional_.EnableDtmfOverUnencryptedChannel ||
           _sipCall->usesEncryptedChannel();
}

void Call<Sip>::sendDtmfInfo(char digit, std::int32_t durationMs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_sipCall)
        return;
    krel::string body(krel::string_ref("Signal="));
    body.append(krel::string_ref(&digit, 1));
    body.append(krel::string_ref("\r\nDuration="));
    const std::string duration = std::to_string(durationMs);
    body.append(krel::string_ref(duration.data(), static_cast<std::int32_t>(duration.size())));
    body.append(krel::string_ref("\r\n"));
    _sipCall->writeINFO("application/dtmf-relay", body.view());
}

// ---- transfers

void Call<Sip>::transferTo(const ::Sip::Uri& target, TransferCompletion completion) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Before the dialog exists (or after it went) nothing can carry the REFER: the SDK hears so as
    // it would from a refused transfer, later on the loop.
    if (!_sipCall) {
        _transferFailure.post(krel::make_message([completion = std::move(completion)] {
            if (completion)
                completion(false);
        }));
        return;
    }
    _sipCall->transferTo(target, ::Sip::text_ref(), std::move(completion));
}

void Call<Sip>::transferTo(Call& other, TransferCompletion completion) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_sipCall && other._sipCall && _sipCall->canTransferTo(*other._sipCall)) {
        _sipCall->transferTo(other._remoteContact, *other._sipCall, std::move(completion));
        return;
    }
    _transferFailure.post(krel::make_message([completion = std::move(completion)] {
        if (completion)
            completion(false);
    }));
}

std::optional<::Sip::Uri> Call<Sip>::transferOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_sipCall)
        return std::nullopt;
    return _sipCall->transferOffer();
}

std::unique_ptr<Call<Sip>> Call<Sip>::acceptTransferOffer(Rtp::HoldState hold, std::uint32_t desiredMedia) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Without a REFER on hold there is nowhere to go: a call to an empty target would only fail.
    if (!_sipCall || _sipCall->transferOffer().isEmpty())
        return nullptr;
    ::Sip::Uri target = _sipCall->transferOffer();
    ::Sip::Call::TransferContext origin = _sipCall->acceptTransferOffer();
    return std::make_unique<Call>(_core, std::move(target), hold, desiredMedia, _parameters,
                                  std::move(origin));
}

void Call<Sip>::rejectTransferOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_sipCall)
        _sipCall->rejectTransferOffer();
}

// ---- replacing INVITEs

bool Call<Sip>::isReplacedBy(const ::Sip::IncomingCall& newcomer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const ::Sip::Call::ReplacesKey key = newcomer.replacesKey();
    if (key.callId.empty())
        return false;
    if (_sipCall && _sipCall->replacesMatch(key))
        return true;
    return _incoming && isIncomingActive(state()) && _incoming.get() != &newcomer &&
           _incoming->replacesMatch(key);
}

void Call<Sip>::replaceInto(Call& target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    cancelIncomingCallNotification();
    if (!isIncomingOffered()) {
        incomingCallStateChanged();
        return;
    }
    target.takeOverIncomingCall(std::move(_incoming), _remoteContact);
    terminate(TerminationReason::IncomingReplacedAnotherCall);
}

void Call<Sip>::takeOverIncomingCall(krel::auto_ptr<::Sip::IncomingCall> incoming, ::Sip::Uri remote) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Rtp::Session::HoldPair hold{Rtp::HoldState::Held, Rtp::HoldState::Active};
    if (const Rtp::Session* session = rtpSession())
        hold = session->holdState();
    const std::uint32_t media = desiredMedia();
    const State before = state();

    terminate(TerminationReason::ReplacedByAnotherCall);

    _remoteIdentities = ::Sip::Call::RemoteIdentities();
    _remoteIdentities.fromTo = remote;
    _remoteContact = std::move(remote);
    _remoteContactChanged.post();

    if (isIncomingOffered())
        _incoming->ignore();
    cancelIncomingCallNotification();
    _incoming = std::move(incoming);
    armIncomingCallNotification();

    setRtpSession(makeSession(*_core, Rtp::Direction::Incoming, hold, media, sessionNumber()),
                  !isIncomingActive(before));
    if (state() == State::Trying)
        continueAfterAddresses();
}

// ---- headers

const ::Sip::tree* Call<Sip>::findSipHeader(::Sip::text_ref name) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_sipCall)
        return _sipCall->findSipHeader(name);
    if (_incoming)
        return _incoming->findSipHeader(name);
    const ::Sip::tree& found = ::Sip::child(_savedHeaders, name);
    return found.empty() ? nullptr : &found;
}

const ::Sip::tree& Call<Sip>::sipHeaders() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_sipCall)
        return _sipCall->sipHeaders();
    if (_incoming)
        return ::Sip::child(_incoming->request(), "Headers");
    return _savedHeaders;
}

::Sip::DialogId Call<Sip>::dialogId() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_sipCall)
        return _sipCall->dialogId();
    if (_incoming)
        return _incoming->dialogId();
    return {};
}

// ---- the SDK's messages

void Call<Sip>::notifyRemoteContactChanged(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    holdMessage(_remoteContactChanged, std::move(message), KREL_LOCATION);
}

void Call<Sip>::notifyRemoteControlHoldRequest(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    holdMessage(_remoteControlHold, std::move(message), KREL_LOCATION);
}

void Call<Sip>::notifyRemoteControlUnholdRequest(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    holdMessage(_remoteControlUnhold, std::move(message), KREL_LOCATION);
}

void Call<Sip>::notifyTransferOffered(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool heldBefore = _transferOffered.holds();
    holdMessage(_transferOffered, std::move(message), KREL_LOCATION);
    if (_sipCall && !heldBefore && _transferOffered.holds())
        installTransferRelay();
}

void Call<Sip>::notifyFirstRequestSent(krel::auto_ptr<krel::message> message) {
    holdMessage(_firstRequestSent, std::move(message), KREL_LOCATION);
}

void Call<Sip>::notifyTalkRequested(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_incoming)
        _incoming->notifyTalkRequested(std::move(message));
}

} // namespace Diriziv
