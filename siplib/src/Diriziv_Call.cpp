/*
 * Joins one SIP call, outgoing or incoming, to the offer/answer state machine of its RTP session.
 * An outgoing call first queries addresses, then hands the session's offer to a new SIP call; an
 * incoming one keeps its INVITE in _incoming until accepting it yields a SIP call, and from there
 * both run through callStateChanged. The drivers of the base class call the signalling operations
 * here, and these may call back into the drivers or end the call, so _sipCall and _incoming can be
 * gone after such a call. The relays from the SIP objects are one-shot and capture this: a handler
 * that wants more news installs its relay again, and the relays are cancelled before a call is
 * parked or given away.
 */
#include "Diriziv_Call.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "Diriziv_UserAgent.h"
#include "Rtp_Audio.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_random_fortuna.h"
#include "sip/sip_message.h"

namespace Diriziv {

namespace {

// Shared by the calls of the process and atomic, so no two calls draw the same number: the first
// tag gets 1, the next 2.
std::atomic<std::uint64_t> nextCallInstance{1};

using SipState = ::Sip::Call::State;
using IncomingState = ::Sip::IncomingCall::State;
using RtpState = Rtp::Session::State;

// The far end asks for a new key frame with this INFO body: the XML declaration (39 characters) and
// the media-control document.
constexpr const char* pictureFastUpdateBody = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
                                              "<media_control><vc_primitive><to_encoder><picture_fast_update/"
                                              "></to_encoder></vc_primitive></media_control>";

} // namespace

// ---- construction

std::unique_ptr<Rtp::Session> Call<Sip>::makeSession(UserAgentCore<Sip>& core, Rtp::Direction direction,
                                                     Rtp::Session::HoldPair hold, std::uint32_t desiredMedia,
                                                     std::uint32_t number) {
    // The account's settings are copied straight into the parameters: a default record built first and
    // then overwritten would make every default list of it for nothing.
    Rtp::Session::Parameters p{.Context = core.shared().media(),
                               .Codecs = {},
                               .Number = number,
                               .RtpSettings = core.rtpSettings(),
                               .Direction_ = direction,
                               .Hold = hold,
                               .DesiredMedia_ = desiredMedia,
                               .LogOrigin = krel::string(core.logLabel().view()),
                               .SettingsLogText = core.rtpSettingsLogText()};
    // The session writes and accepts the formats of the audio hub it will run over; without a hub it
    // has none.
    if (const Rtp::Private::AudioIo::AudioIo* hub = p.Context->audioIo())
        p.Codecs.Audio = Rtp::codecRegistryOf(hub->codecs());
    std::unique_ptr<Rtp::Session> session = Rtp::Session::create(std::move(p));
    // The parameters filled above carry no network state, so the core's present environment and
    // services are handed over before the session goes to the base class.
    const UserAgentCore<Sip>::MediaNetwork& network = core.mediaNetwork();
    session->setNetworkEnvironment(network.Environment);
    session->setNetworkServices(network.RelayDns, network.Nat64);
    return session;
}

// Runs in the base class initialiser, before the members of this class exist, and therefore works
// from the core passed in and not from _core.
krel::string Call<Sip>::logTagOf(const UserAgentCore<Sip>& core) {
    krel::string tag(core.logLabel().view());
    krel::append_instance_tag(tag, "DirizivSipCall", nextCallInstance.fetch_add(1));
    return tag;
}

// The base initialiser dereferences core several times, and only afterwards is it moved into
// _core. The later initialisers read _core, so it must stay declared ahead of the members that
// take its dispatcher.
Call<Sip>::Call(krel::shared_ptr<UserAgentCore<Sip>> core, ::Sip::Uri remote, Rtp::HoldState hold,
                std::uint32_t desiredMedia, ::Sip::Call::Parameters parameters,
                std::optional<::Sip::Call::TransferContext> origin)
    : BasicCall(makeSession(*core, Rtp::Direction::Outgoing, {hold, Rtp::HoldState::Active}, desiredMedia,
                            core->shared().takeSessionNumber()),
                logTagOf(*core)),
      _core(std::move(core)), _remoteContactChanged(_core->engine().dispatcher()),
      _remoteControlHold(_core->engine().dispatcher()), _remoteControlUnhold(_core->engine().dispatcher()),
      _parameters(std::move(parameters)), _transferOffered(_core->engine().dispatcher()),
      _firstRequestSent(_core->engine().dispatcher()), _transferOrigin(std::move(origin)),
      _retry(_core->engine().dispatcher()), _transferFailure(_core->engine().dispatcher()) {
    // The identities take a copy first, because the next line moves from remote.
    _remoteIdentities.fromTo = remote;
    _remoteContact = std::move(remote);
    _registration = Private::Shared::add(_core->sharedReference(), *this);
    logConstructed("Outgoing");
    // Nothing is sent yet. The offer starts in continueAfterAddresses, so that it can be written
    // with the addresses the query found.
    queryAddressesThen(&Call::continueAfterAddresses);
}

// Unlike the outgoing constructor this one starts no address query: the call stays in
// "IncomingActive", with the INVITE unanswered, until something else moves it on.
Call<Sip>::Call(krel::shared_ptr<UserAgentCore<Sip>> core, krel::auto_ptr<::Sip::IncomingCall> incoming,
                Rtp::HoldState hold, std::uint32_t desiredMedia)
    : BasicCall(makeSession(*core, Rtp::Direction::Incoming, {hold, Rtp::HoldState::Active}, desiredMedia,
                            core->shared().takeSessionNumber()),
                logTagOf(*core)),
      _core(std::move(core)), _remoteContactChanged(_core->engine().dispatcher()),
      _remoteControlHold(_core->engine().dispatcher()), _remoteControlUnhold(_core->engine().dispatcher()),
      _incoming(std::move(incoming)), _transferOffered(_core->engine().dispatcher()),
      _firstRequestSent(_core->engine().dispatcher()), _retry(_core->engine().dispatcher()),
      _transferFailure(_core->engine().dispatcher()) {
    // Copied while the INVITE is at hand: _incoming is dropped when the call is accepted or ends,
    // and the remote party must stay readable after that.
    _remoteIdentities = _incoming->remoteIdentities();
    _remoteContact = _incoming->remoteContact();
    _callerVerification = _incoming->callerVerification();
    _registration = Private::Shared::add(_core->sharedReference(), *this);
    logConstructed("Incoming");
    // An INVITE refused at its arrival (unreadable SDP) is already over.
    incomingCallStateChanged();
}

void Call<Sip>::logConstructed(const char* direction) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, logTag().view())) {
        s.message("Diriziv::Call<Sip>::Call");
        addStateFields(s);
        s.add_field("Direction", krel::string_ref(direction));
        s.add_field("Active Call Count", _core->shared().activeCallCount());
    }
}

// Ends whatever signalling is still open without telling the SDK. The relays go first in each
// step, because they capture this and the SIP objects change state while they are being ended.
Call<Sip>::~Call() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, logTag().view())) {
        s.message("Diriziv::Call<Sip>::~Call");
        addStateFields(s);
    }
    cancelIncomingCallNotification();
    // An INVITE nobody has answered is refused as busy. The hangup warning is used when one was
    // set, otherwise a fixed text.
    if (isIncomingOffered())
        _incoming->rejectBusy(_hangupWarning.isEmpty()
                                  ? ::Sip::Warning(krel::string_ref("Call object destroyed."))
                                  : _hangupWarning);
    // destroyWithWarning takes over the SIP call, which may then outlive this object, so no relay
    // may be left in it.
    if (_sipCall) {
        cancelAllNotifications(*_sipCall);
        ::Sip::Call::destroyWithWarning(std::move(_sipCall), _hangupWarning);
    }
    // Released before the second log statement, so that the count logged there is taken after this
    // call has given up its registration.
    _registration = krel::handle2();
    if (auto s = krel::incident::log_debug(KREL_LOCATION, logTag().view())) {
        s.message("Diriziv::Call<Sip>::~Call");
        s.add_field("Active Call Count", _core->shared().activeCallCount());
    }
    // A waiting retry captures this as well and must not run on a destroyed call.
    _retry.cancel_all();
    _transferFailure.cancel_all();
    if (_replacedSipCall)
        cancelAllNotifications(*_replacedSipCall);
    _replacedSipCall.reset();
    _incoming.reset();
}

// ---- small helpers

bool Call<Sip>::isWaiting() const noexcept {
    // True while an incoming call has not been taken up or ended. "Trying" does not count,
    // although the INVITE may still be unanswered then.
    const State s = state();
    return s == State::IncomingActive || s == State::IncomingActiveStartingEarlySession ||
           s == State::IncomingActiveWithEarlySession;
}

// The message is used up by one state change, so incomingCallStateChanged arms it again on each
// run.
void Call<Sip>::armIncomingCallNotification() {
    if (_incoming)
        _incoming->notifyStateChanged(krel::make_message([this] { incomingCallStateChanged(); }));
}

// An empty message takes the place of the installed one, which removes the relay. Does nothing
// once the INVITE is gone.
void Call<Sip>::cancelIncomingCallNotification() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_incoming)
        _incoming->notifyStateChanged({});
}

// Needed before a SIP call is parked, given away or dropped on termination. A relay added in
// subscribeSipCall or callStateChanged needs its cancellation here too, or it could reach a call
// that no longer belongs to this object.
void Call<Sip>::cancelAllNotifications(::Sip::Call& call) {
    call.cancelINFO();
    call.cancelNOTIFY();
    call.cancelRemoteContactChanged();
    call.cancelRemoteControlHoldRequest();
    call.cancelRemoteControlUnholdRequest();
    call.cancelStateChanged();
    call.cancelTheirOfferChanged();
    call.cancelTransferOffered();
}

// Requires a SIP call; both callers check for one first.
void Call<Sip>::copyRemoteParty() {
    _remoteIdentities = _sipCall->remoteIdentities();
    _remoteContact = _sipCall->remoteContact();
}

// Goes on with the SIP call that accepting the INVITE returned. _incoming must be cleared first:
// signallingAnswer and signallingMakeOffer choose their branch by it, and a later offer within the
// dialog would otherwise be handled as if the INVITE were still open.
void Call<Sip>::adoptAcceptedCall(krel::auto_ptr<::Sip::Call> call) {
    cancelIncomingCallNotification();
    _incoming.reset();
    if (!call) {
        // The INVITE had its final answer already: nothing carries the call on.
        terminate(TerminationReason::SignalingError);
        return;
    }
    _sipCall = std::move(call);
    // The far end made this dialog; a glare retry waits as the side that does not own the Call-ID.
    _dialogCreatedByUs = false;
    // The relays report later changes only, so the state the accepted call already has is taken in
    // by calling the handler directly.
    subscribeSipCall();
    callStateChanged();
}

// ---- the incoming call

void Call<Sip>::incomingCallStateChanged() {
    // Runs from the constructor as well as from the relay. An outcome of the INVITE ends the call
    // under its own reason while the call is still waiting; after that it contradicts our state.
    // For example, Missed in "IncomingActive" gives IncomingMissed, but in "Trying" it gives
    // LogicError.
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, logTag().view())) {
        s.message("Diriziv::Call<Sip>::incomingCallStateChanged");
        addStateFields(s);
    }
    if (!_incoming)
        return;
    // Armed before the switch, because terminate drops _incoming. On that path signallingTerminate
    // cancels the relay again.
    armIncomingCallNotification();
    const bool waiting = isWaiting();
    switch (_incoming->state()) {
    case IncomingState::Offered:
        if (!waiting)
            terminate(TerminationReason::LogicError);
        break;
    // Nothing to do: adoptAcceptedCall carries on with the SIP call that accept returned.
    case IncomingState::Accepted:
        break;
    case IncomingState::Rejected:
        terminate(waiting ? TerminationReason::IncomingRejected : TerminationReason::LogicError);
        break;
    case IncomingState::Missed:
        terminate(waiting ? TerminationReason::IncomingMissed : TerminationReason::LogicError);
        break;
    case IncomingState::Ignored:
        terminate(waiting ? TerminationReason::IncomingIgnored : TerminationReason::LogicError);
        break;
    case IncomingState::Forwarded:
        terminate(waiting ? TerminationReason::IncomingForwarded : TerminationReason::LogicError);
        break;
    case IncomingState::Unacceptable:
        terminate(waiting ? TerminationReason::SignalingError : TerminationReason::LogicError);
        break;
    default:
        terminate(TerminationReason::SignalingError);
        break;
    }
}

// Chooses who makes the offer. An INVITE with SDP is answered; an outgoing call and an INVITE
// without SDP both fall through to our own offer, which signallingMakeOffer then sends in a new
// INVITE or in the 200.
void Call<Sip>::continueAfterAddresses() {
    if (_incoming) {
        // The caller may have given up while the address query was running.
        if (!isIncomingOffered()) {
            terminate(TerminationReason::IncomingMissed);
            return;
        }
        if (const ::Sip::Call::MessageSessionDescription* offer = _incoming->theirOffer()) {
            takeTheirOffer(offer->description);
            return;
        }
    }
    startOurOffer();
}

// ---- the signalling half

void Call<Sip>::signallingStateName(krel::string& out) const {
    out.append(krel::string_ref(_sipCall ? ::Sip::Call::stateName(_sipCall->state()) : "nullptr"));
}

// The entries are copied, because they belong to the SIP call and signallingTerminate destroys it.
void Call<Sip>::collectSignallingErrors(krel::error_stack& out) const {
    if (!_sipCall)
        return;
    for (const auto& e : _sipCall->error())
        out.push(e.error, e.where, e.note.view());
}

// Handles three cases: an offer within an established dialog, an INVITE still waiting for its
// answer, and the first INVITE of an outgoing call. False means that the offer was not taken. True
// means it was dealt with, which includes the case where the call was ended instead.
bool Call<Sip>::signallingMakeOffer(const krel::sdp::session_description& ourOffer) {
    const State now = state();
    if (now == State::Established && _sipCall) {
        if (!_sipCall->canMakeOffer())
            return false;
        // This offer takes the place of a retry still waiting, which would otherwise force one
        // more offer afterwards.
        _retry.cancel_all();
        _sipCall->makeOffer(ourOffer, krel::make_message([this] { callOurOfferAnswered(); }));
        // theirOfferChanged used up its relay. When the far end sent an INVITE without SDP, this
        // offer is the reply to it, and listening has to start again here because signallingAnswer
        // is not called in that exchange.
        if (_theirOfferConsumed) {
            _theirOfferConsumed = false;
            installTheirOfferRelay();
        }
        return true;
    }
    if (now != State::Trying && now != State::Ringing)
        return false;
    if (_incoming) {
        // The INVITE can end between the start of our offer and this point. If it carries an offer
        // after all, ours is abandoned and theirs is answered.
        if (!isIncomingOffered())
            terminate(TerminationReason::IncomingMissed);
        else if (const ::Sip::Call::MessageSessionDescription* theirs = _incoming->theirOffer())
            takeTheirOffer(theirs->description);
        else
            // An INVITE without SDP asks for our offer in the 200; the ACK answers it.
            adoptAcceptedCall(_incoming->accept(ourOffer, logTag().view(), _parameters.extraHeaders));
        return true;
    }
    krel::auto_ptr<::Sip::Call::Parameters> p(new ::Sip::Call::Parameters);
    p->target = _remoteContact;
    p->offer = ourOffer;
    p->extraHeaders = _parameters.extraHeaders;
    p->identities = _parameters.identities;
    p->location = _parameters.location;
    // An earlier offer in "Trying" or "Ringing" may have left a SIP call; it is destroyed before
    // its successor is built.
    _sipCall.reset();
    _sipCall = krel::auto_ptr<::Sip::Call>(
        new ::Sip::Call(_core->engine(), std::move(p), logTag().view(), _transferOrigin));
    // Selects the longer waiting window in callOurOfferAnswered when two offers collide.
    _dialogCreatedByUs = true;
    _firstRequestSent.post();
    subscribeSipCall();
    callStateChanged();
    return true;
}

// With a description the far end gets a session progress response that carries it; without one it
// only hears that we are ringing. Once the INVITE has its final answer there is nothing
// provisional left to send.
void Call<Sip>::signallingEarlyAnswer(std::unique_ptr<krel::sdp::session_description> ourAnswer) {
    if (!isIncomingOffered())
        return;
    if (ourAnswer)
        _incoming->sendSessionProgress(*ourAnswer);
    else
        _incoming->sendRinging();
}

// Serves two exchanges: the final answer to the INVITE while _incoming is set, and after that the
// answer to an offer within the established dialog. A null answer ends the call in the first case,
// but in the second it refuses only that offer and the call goes on.
void Call<Sip>::signallingAnswer(std::unique_ptr<krel::sdp::session_description> ourAnswer) {
    if (_incoming) {
        if (!isIncomingOffered())
            terminate(TerminationReason::IncomingMissed);
        else if (!ourAnswer)
            // Still offered: signallingTerminate answers the INVITE 488 with the reason.
            terminate(TerminationReason::RtpStartFailed);
        else
            adoptAcceptedCall(_incoming->accept(*ourAnswer, logTag().view(), _parameters.extraHeaders));
        return;
    }
    if (!_sipCall || _sipCall->state() != SipState::Established)
        return;
    if (ourAnswer)
        _sipCall->acceptTheirOffer(*ourAnswer);
    else
        _sipCall->rejectTheirOffer();
    // Their offer is settled either way, so the flag is cleared and the used-up relay installed
    // again; without this the next offer would go unnoticed.
    _theirOfferConsumed = false;
    installTheirOfferRelay();
}

// Closes the signalling in a fixed order: refuse an open INVITE, save what must outlive it, then
// drop the objects. It may run again on an ended call, so each part checks what is still there.
void Call<Sip>::signallingTerminate(TerminationReason reason) {
    if (isIncomingOffered())
        _incoming->rejectNotAcceptable(::Sip::Warning(krel::string_ref(terminationReasonText(reason))));
    // Why the INVITE was missed is known only to the incoming call, so it is copied before that
    // object goes.
    if (reason == TerminationReason::IncomingMissed && _incoming &&
        _incoming->state() == IncomingState::Missed)
        _missedCallReason = _incoming->reason();
    if (_incoming) {
        // Taken from the request while _incoming still owns it; a SIP call, if there is one,
        // overwrites it below with its own headers.
        _savedHeaders = ::Sip::child(_incoming->request(), "Headers");
        cancelIncomingCallNotification();
        _incoming.reset();
    }
    if (reason == TerminationReason::ReplacedByAnotherCall) {
        // The peer that replaces this dialog ends it itself; until then it stays up, unheard.
        if (_sipCall) {
            cancelAllNotifications(*_sipCall);
            // Moved, not destroyed, because destroying the SIP call here would end the dialog too
            // early. It is let go when a SIP call of this object is established, on a further
            // termination for another reason, or in the destructor.
            _replacedSipCall = std::move(_sipCall);
        }
        return;
    }
    if (_sipCall) {
        _savedHeaders = _sipCall->sipHeaders();
        cancelAllNotifications(*_sipCall);
        _sipCall.reset();
    }
    // Reached with a parked dialog when a call that was replaced is terminated again for a
    // different reason.
    if (_replacedSipCall)
        cancelAllNotifications(*_replacedSipCall);
    _replacedSipCall.reset();
}

// A request is skipped silently when no SIP call can write an INFO at the moment; it is not kept
// for later.
void Call<Sip>::signallingPictureFastUpdate() {
    if (_sipCall && _sipCall->canWriteINFO())
        _sipCall->writeINFO("application/media_control+xml", krel::string_ref(pictureFastUpdateBody));
}

// ---- the SIP call's notifications

void Call<Sip>::installTheirOfferRelay() {
    // Requires a SIP call. The relay serves one offer, and theirOfferChanged leaves it uninstalled
    // until that offer is settled.
    _sipCall->notifyTheirOfferChanged(krel::make_message([this] { theirOfferChanged(); }));
}

void Call<Sip>::installTransferRelay() {
    _sipCall->notifyTransferOffered(krel::make_message([this] { transferOffered(); }));
}

// Installs the relays that are wanted from the start. The state relay is left to callStateChanged,
// and the one for their offers waits until the call is established.
void Call<Sip>::subscribeSipCall() {
    // The SDK may have installed its transfer message before there was a SIP call to listen on.
    if (_transferOffered.holds())
        installTransferRelay();
    _sipCall->notifyRemoteContactChanged(krel::make_message([this] { remoteContactChanged(); }));
    _sipCall->notifyRemoteControlHoldRequest(krel::make_message([this] { remoteControlHoldRequested(); }));
    _sipCall->notifyRemoteControlUnholdRequest(
        krel::make_message([this] { remoteControlUnholdRequested(); }));
}

void Call<Sip>::remoteContactChanged() {
    if (!_sipCall)
        return;
    // Copied before the SDK's message is posted, so that it finds the new contact when it runs.
    copyRemoteParty();
    _sipCall->notifyRemoteContactChanged(krel::make_message([this] { remoteContactChanged(); }));
    _remoteContactChanged.post();
}

void Call<Sip>::remoteControlHoldRequested() {
    if (!_sipCall)
        return;
    // The request is only passed on: the session's own hold state does not change here, and
    // whether to follow the request is left to the SDK.
    _sipCall->notifyRemoteControlHoldRequest(krel::make_message([this] { remoteControlHoldRequested(); }));
    _remoteControlHold.post();
}

void Call<Sip>::remoteControlUnholdRequested() {
    if (!_sipCall)
        return;
    _sipCall->notifyRemoteControlUnholdRequest(
        krel::make_message([this] { remoteControlUnholdRequested(); }));
    _remoteControlUnhold.post();
}

// The SDK's message may have been withdrawn since the relay was installed. The offer is then
// refused, so that the far end is not left without a reply.
void Call<Sip>::transferOffered() {
    if (!_sipCall)
        return;
    // The SDK's next notifyTransferOffered listens again.
    if (_transferOffered.holds())
        _transferOffered.post();
    else
        _sipCall->rejectTransferOffer();
}

// Translates the SIP call's state into a step of the base class. It is called directly once after
// subscribing and by its relay from then on, so the same state may be seen more than once.
void Call<Sip>::callStateChanged() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, logTag().view())) {
        s.message("Diriziv::Call<Sip>::callStateChanged");
        addStateFields(s);
    }
    if (!_sipCall)
        return;
    // The response line, the remote party and the new relay are dealt with before the switch,
    // because most branches below can end the call and destroy _sipCall.
    _lastInviteResponse = _sipCall->inviteResponseStatusLine();
    copyRemoteParty();
    _sipCall->notifyStateChanged(krel::make_message([this] { callStateChanged(); }));
    switch (_sipCall->state()) {
    case SipState::Trying:
        if (state() != State::Trying)
            terminate(TerminationReason::LogicError);
        break;
    case SipState::Ringing: {
        const krel::sdp::session_description* answer = _sipCall->theirAnswer();
        // The answer is optional in this state. It is passed on as final only when there is one
        // and the SIP call already has a dialog.
        takeTheirEarlyAnswer(answer, answer != nullptr && _sipCall->dialog() != nullptr);
        break;
    }
    case SipState::Established:
        // The answer is taken only on the way into "Established"; a repeated notification skips it
        // and just renews the relay.
        if (state() != State::Established) {
            const krel::sdp::session_description* answer = _sipCall->theirAnswer();
            if (!answer) {
                terminate(TerminationReason::SignalingError);
                return;
            }
            takeTheirAnswer(*answer);
            // takeTheirAnswer can end the call, which destroys _sipCall; nothing below applies
            // then.
            if (state() != State::Established)
                return;
        }
        if (_sipCall) {
            installTheirOfferRelay();
            // With this dialog established, one parked by signallingTerminate is no longer needed.
            if (_replacedSipCall)
                cancelAllNotifications(*_replacedSipCall);
            _replacedSipCall.reset();
        }
        break;
    case SipState::Terminated:
        terminate(TerminationReason::Terminated);
        break;
    case SipState::Unauthorized:
        terminate(TerminationReason::Unauthorized);
        break;
    case SipState::CalledPartyBusy:
        terminate(TerminationReason::CalledPartyBusy);
        break;
    case SipState::RedirectedToAlternativeService:
        terminate(TerminationReason::RedirectedToAlternativeService);
        break;
    default:
        terminate(TerminationReason::SignalingError);
        break;
    }
}

void Call<Sip>::theirOfferChanged() {
    // Set before the early returns, to record that the relay is used up. It stays set until
    // signallingAnswer settles the offer or signallingMakeOffer sends ours.
    _theirOfferConsumed = true;
    Rtp::Session* session = rtpSession();
    if (!_sipCall || !session)
        return;
    if (const krel::sdp::session_description* offer = _sipCall->theirOffer()) {
        // A session in the middle of an exchange cannot take a second offer. Answering with null
        // refuses theirs and, in the same step, listens for the next one.
        if (session->state() != RtpState::NotInTransaction)
            // One exchange at a time: theirs waits for none of ours.
            signallingAnswer(nullptr);
        else
            session->processTheirOffer(*offer);
        return;
    }
    // An INVITE without SDP asks for our offer.
    if (session->state() == RtpState::NotInTransaction)
        session->prepareOurOffer();
}

// Runs when an offer made by signallingMakeOffer within the dialog has its outcome. It first plans
// a retry if the SIP call asks for one, then tells the session the result: their answer, or that
// the offer failed.
void Call<Sip>::callOurOfferAnswered() {
    if (!_sipCall)
        return;
    const auto [kind, limit] = _sipCall->consumeReinviteRetryRequest();
    // Stays at -1, meaning no retry, unless the request is of kind 1 or 2.
    std::int64_t window = -1;
    {
        // For kind 1 a draw of 50 gives 2100 + 500 = 2600 ms if we created the dialog and 500 ms
        // if not. The two windows do not overlap, so the sides do not collide again at once. For
        // kind 2 the same draw gives 550 ms.
        krel::random::uniform::generator::shared_ref generator;
        if (kind == 1)
            // RFC 3261 section 14.1: the owner of the Call-ID waits 2.1 to 4 s, the other side 0 to 2 s.
            window = _dialogCreatedByUs ? 2100 + 10 * std::int64_t{(*generator)(190)}
                                        : 10 * std::int64_t{(*generator)(200)};
        else if (kind == 2)
            window = 500 + std::int64_t{(*generator)(500)};
    }
    if (window >= 0) {
        // The limit caps the wait: a window of 2600 with a limit of 1000 waits 1000 ms, and a
        // negative limit means no retry. The result never exceeds the window of a few seconds, so
        // the cast to 32 bits below cannot overflow.
        const std::int64_t delay = std::min<std::int64_t>(limit, window);
        if (delay >= 0)
            _retry.post_delayed(krel::make_message([this] {
                                    // The refused offer is sent again, even when nothing changed since.
                                    if (Rtp::Session* session = rtpSession())
                                        session->forceOurOffer();
                                }),
                                static_cast<std::int32_t>(delay));
    }
    Rtp::Session* session = rtpSession();
    // The call may have ended in the meantime, and without our offer there is nothing to match the
    // answer against.
    if (!session || !ourOffer())
        return;
    if (const krel::sdp::session_description* answer = _sipCall->theirAnswer())
        session->processTheirAnswer(*ourOffer(), *answer, true, true);
    else
        session->ourOfferFailed(*ourOffer());
}

} // namespace Diriziv
