/*
 * Wraps one SIP engine call in an object that reports its state, hold, media and statistics and
 * keeps its history event up to date. The object may exist before the engine call does: a stored
 * state then stands in, and an accept, reject, forward or hold asked for early is remembered and
 * replayed when the engine call is attached. From then on, engine notices lead into the fire
 * methods, which derive the state afresh, compare it with the last one for the history event, tell
 * the base class and arm the notices again. Flags that feed the state must therefore be set before
 * a state change is fired.
 */
#include "shared/Call/DirizivCall.h"

#include <net/if.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "Diriziv_Call.h"
#include "Diriziv_CallGroup.h"
#include "Diriziv_UserAgent.h"
#include "Rtp_Audio.h"
#include "Rtp_Session.h"
#include "Rtp_Session_Interfaces.h"
#include "krel_message_loop.h"
#include "krel_time.h"
#include "shared/Call/CallHelpers.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventHistoryUtils.h"
#include "shared/EventHistory/EventProcessor.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/CodecOrder.h"

namespace Call {

namespace {

using Rurezizer::callsLogScope;
using Rurezizer::EventHistory::CallEvent;
namespace Rules = EngineCallRules;

// Copies the text into the library's string type, whose lengths are 32-bit, so the size is
// narrowed here and the text must stay below 2 GiB.
krel::string kstr(std::string_view s) {
    return krel::string(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

// Borrows the characters without copying. The result is valid only while the string behind it
// lives, so a view of a temporary must not outlast its own expression.
std::string_view view(krel::string_ref s) noexcept {
    return std::string_view(s.data(), static_cast<std::size_t>(s.size()));
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts to unsigned char matter too: std::tolower is undefined for negative char values, which
// bytes above 127 can be. Folding works byte by byte, so "Video" equals "VIDEO".
bool sameNoCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The states in which hangupCall will end an attached engine call. Any state not listed, such as
// Terminated or IncomingRejected, makes it return false and leave the call as it is.
constexpr bool canHangUpIn(State::Type s) noexcept {
    switch (s) {
    case State::Trying:
    case State::Ringing:
    case State::IncomingAnswered:
    case State::IncomingTrying:
    case State::IncomingRinging:
    case State::IncomingIgnored:
    case State::Established:
        return true;
    default:
        return false;
    }
}

// An ignored call counts as still on offer, so the user can accept or reject it after having
// ignored it. IncomingTrying does not count, so neither is possible that early.
constexpr bool isOfferedState(State::Type s) noexcept {
    return s == State::IncomingRinging || s == State::IncomingIgnored;
}

// The headers the rewriting and dial-action rules gave the call ("customHeaders" of its event), for
// the engine's answer or refusal.
std::vector<::Sip::tree> customHeadersOf(const Rurezizer::EventHistory::CallEvent::Pointer& event) {
    std::vector<::Sip::tree> out;
    // Without an event there are no extra headers, and the engine answers or refuses with an empty
    // list.
    if (!event)
        return out;
    const krel::xml::node_list headers = Rurezizer::EventHistory::addCustomHeaders(
        Rurezizer::EventHistory::Event::Pointer(event.get()));
    for (const ::Sip::tree& header : headers)
        out.push_back(header);
    return out;
}

} // namespace

// ---- construction and attachment

template <class T>
Diriziv<T>::Diriziv(EventPointer event, void* creatorContext, State::Type initialState, bool incoming,
                    krel::string_ref agentAccountId, krel::string_ref accountId)
    : Base(std::move(event), creatorContext, accountId, agentAccountId), mIncoming(incoming),
      mWaitingForEngineCall(true), mStoredState(initialState) {
    // No engine call is attached yet and the waiting flag is set, so state() returns the initial
    // state passed in. Seeding mLastState with it makes the first notification compare the initial
    // state with itself instead of recording a transition that did not happen.
    mLastState = state();
    // The parameter accountId hides the method of the same name, hence the explicit this. With no
    // such account, the remote control setting keeps its default.
    if (const Registrator::Account* account = registratorAccount(this->accountId().view()))
        mRemoteControlEnabled = account->enableRemoteControlViaNotify;
    // Handed to the message loop instead of calling fireStateChanged directly from the
    // constructor.
    postStateChanged(KREL_LOCATION);
}

// Starts from an engine call that already exists. Both account ids come from its engine's
// settings, and are empty when the pointer is null. The base is initialised before mEngineCall, so
// its arguments still see the parameter filled; after the move the body has to use the member
// instead.
template <class T>
Diriziv<T>::Diriziv(EngineCallPointer engineCall, EventPointer event, void* creatorContext, bool incoming)
    : Base(std::move(event), creatorContext,
           engineCall ? krel::string_ref(engineCall->core().engine().settings().AccountId.view()) : krel::string_ref(),
           engineCall ? krel::string_ref(engineCall->core().engine().settings().AccountId.view()) : krel::string_ref()),
      mEngineCall(std::move(engineCall)), mIncoming(incoming) {
    if (mEngineCall) {
        mEngineCall->setIncomingAudioEnergyUpdatePeriod(mIncomingEnergyPeriod);
        mEngineCall->setOutgoingAudioEnergyUpdatePeriod(mOutgoingEnergyPeriod);
    }
    // Read once the engine call is in place, so the baseline is the engine's present state and the
    // posted notification does not report a change.
    mLastState = state();
    if (mEngineCall)
        recordDesiredMedia(DesiredMedia::fromBits(mEngineCall->desiredMedia()));
    attachEngineCallbacks();
    postStateChanged(KREL_LOCATION);
}

// Destroying the object also ends its engine call. One that has not terminated by itself is logged
// as an error, since normally hangupCall or the engine has finished it before this point.
template <class T> Diriziv<T>::~Diriziv() {
    if (mEngineCall) {
        const std::int32_t engineState = static_cast<std::int32_t>(mEngineCall->state());
        if (engineState != Rules::Terminated)
            logCallError("Diriziv::~Diriziv - mCall is not null, will be reset\n");
        // A still-offered INVITE is refused rather than left to time out at the caller.
        EngineCall::hangup(std::move(mEngineCall),
                           ::Sip::Warning(Rules::isStillOffered(engineState) ? krel::string_ref("Call object destroyed.")
                                                                             : krel::string_ref()));
    }
    // Posted state changes capture this and would otherwise run on a destroyed object. The cast to
    // Base must match the one in postStateChanged, because the loop finds the messages by that
    // pointer. A thread may have no loop left by now, hence the check.
    if (krel::message_loop::exists())
        krel::message_loop::cancel_all(static_cast<const Base*>(this));
    mPendingHold.reset();
}

// Shared first half of setCall and setIncomingCall. The new engine call must not be null, which
// both callers check beforehand. Callbacks are not armed here, because the callers first replay
// what was asked for while waiting.
template <class T> void Diriziv<T>::attachEngine(EngineCallPointer engineCall, const char* replacingLine) {
    mWaitingForEngineCall = false;
    if (mEngineCall) {
        logCallError(krel::string_ref(replacingLine));
        EngineCall::hangup(std::move(mEngineCall), ::Sip::Warning());
    }
    mEngineCall = std::move(engineCall);
    // The marks say what was armed on the previous engine call. Nothing is armed on the new one,
    // and with old marks left standing attachEngineCallbacks would skip those notices.
    mArmedNotices = 0;
    mArmedSession = nullptr;
    // The periods may have been set before there was an engine call to receive them, so the
    // remembered values are passed on now.
    mEngineCall->setIncomingAudioEnergyUpdatePeriod(mIncomingEnergyPeriod);
    mEngineCall->setOutgoingAudioEnergyUpdatePeriod(mOutgoingEnergyPeriod);
}

// Attaches the engine call that a waiting object was created for. True means this object has taken
// the call over.
template <class T> bool Diriziv<T>::setCall(EngineCallPointer engineCall) {
    // An engine call can arrive after hangupCall has already cleared the waiting flag. Nobody
    // would own it then, so it is hung up here instead of running on unattended.
    if (!mWaitingForEngineCall || !engineCall) {
        logCallError("Diriziv::setCall: got call but we were not expecting any\n");
        if (engineCall)
            EngineCall::hangup(std::move(engineCall), ::Sip::Warning());
        return false;
    }
    attachEngine(std::move(engineCall), "Diriziv::setCall: replacing previous non-null call\n");
    // A hold asked for while waiting is replayed now. Since hold() arms the hold notice itself,
    // this can come before the general arming below.
    applyPendingHold();
    attachEngineCallbacks();
    return true;
}

// Attaches the engine call of an incoming call that was announced earlier, then replays the user's
// answer. A pending reject wins over a pending accept. By this time state() reads the engine
// rather than the stored IncomingAnswered or IncomingRejected, so the replayed request is checked
// against the engine's own state and passes if the call is still on offer there.
template <class T> bool Diriziv<T>::setIncomingCall(EngineCallPointer engineCall) {
    if (!mWaitingForEngineCall || !engineCall) {
        logCallError("Diriziv::setIncomingCall: got call but we were not expecting any\n");
        if (engineCall)
            EngineCall::hangup(std::move(engineCall), ::Sip::Warning());
        return false;
    }
    attachEngine(std::move(engineCall), "Diriziv::setIncomingCall: replacing previous non-null incoming call\n");
    if (mRejectPending) {
        if (auto s = callsLogScope.log_info(KREL_LOCATION))
            s.message("rejecting delayed call").add_field("Call ID", callIdText());
        // The reason recorded when the reject was asked for, so that a blocked caller stays blocked in
        // the history; a reason the event does not name is the user's.
        RejectReason replay(kstr(view(mEvent ? mEvent->attribute(CallEvent::rejectReasonDescriptionKey).value.view()
                                             : krel::string_ref())),
                            RejectReason::Type::User());
        if (mEvent)
            if (const krel::optional<RejectReason::Type> recorded = RejectReason::typeFromName(
                    mEvent->attribute(CallEvent::rejectReasonKey).value, true))
                replay.type = *recorded;
        (void)rejectWithScope(replay, Rules::RejectScope::Here);
    } else if (mAcceptPending) {
        if (auto s = callsLogScope.log_info(KREL_LOCATION))
            s.message("accepting call due to auto-answer of delayed call").add_field("Call ID", callIdText());
        (void)acceptIncoming(mAcceptMedia, nullptr);
    }
    // Cleared after the replay whether or not it succeeded, so a request is tried once and not
    // repeated.
    mAcceptPending = false;
    mRejectPending = false;
    // A call that the replayed reject has just ended is not forwarded. The flag goes down before
    // the forward is started, so the request is used once.
    if (mForwardPending && !isTerminalState(state())) {
        mForwardPending = false;
        (void)forwardIncomingDeferred(mForwardTarget);
    }
    attachEngineCallbacks();
    // The state now comes from the engine instead of the stored value, so listeners and the
    // history event are told even if nothing was pending.
    fireStateChanged(KREL_LOCATION);
    return true;
}

// The location is captured by value, so the log names the place that asked for the notification.
// The Base pointer marks the message as belonging to this object, which lets the destructor cancel
// it.
template <class T> void Diriziv<T>::postStateChanged(krel::location where) {
    krel::message_loop::post(krel::make_message([this, where] { fireStateChanged(where); }), 0,
                             krel::message::mode::immediate, static_cast<const Base*>(this), nullptr, where);
}

// May be called repeatedly: armNotice lets a notice through when it is not armed yet, and a
// handler clears its mark through noticeArrived when the notice comes. The fire methods call this
// at their end, so a handler that goes through them needs no arming of its own.
template <class T> void Diriziv<T>::attachEngineCallbacks() {
    if (!mEngineCall)
        return;
    if (armNotice(NoticeState))
        mEngineCall->notifyStateChanged(krel::make_message([this] {
            noticeArrived(NoticeState);
            fireStateChanged(KREL_LOCATION);
        }));
    armHoldNotice();
    // The state is not fired from inside this handler but posted. The notice is armed again when
    // that posted fireStateChanged reaches its end.
    if (armNotice(NoticeRemoteContact))
        mEngineCall->notifyRemoteContactChanged(krel::make_message([this] {
            noticeArrived(NoticeRemoteContact);
            postStateChanged(KREL_LOCATION);
        }));
    // Tracked by pointer instead of a mark, because the engine call can change its media session.
    // With session A armed and B now in use, the pointers differ and B gets its own status notice.
    if (Rtp::Session* session = mEngineCall->rtpSession(); session && session != mArmedSession) {
        mArmedSession = session;
        session->notifyStatusChanged(krel::make_message([this] {
            // Forgetting the session first lets fireMediaChanged arm the same one again.
            mArmedSession = nullptr;
            fireMediaChanged(KREL_LOCATION);
        }));
    }
    // Has no armed mark, so it is simply set again on each pass. The decision is made by
    // decideNetworkRestart at the moment the engine asks.
    mEngineCall->setNetworkChangeVeto(::Diriziv::Private::NetworkChangeVeto(
        [this](const Rtp::HintAddresses& hints) { return decideNetworkRestart(hints); }));
    // Hold, unhold and answer requests from the remote side are listened for only if the account
    // switched them on. Their handlers do not pass through fireStateChanged, so they arm
    // themselves again, after clearing the mark.
    if (mRemoteControlEnabled) {
        if (armNotice(NoticeRemoteHold))
            mEngineCall->notifyRemoteControlHoldRequest(krel::make_message([this] {
                noticeArrived(NoticeRemoteHold);
                fireRemoteControlHoldChangeRequest();
                attachEngineCallbacks();
            }));
        if (armNotice(NoticeRemoteUnhold))
            mEngineCall->notifyRemoteControlUnholdRequest(krel::make_message([this] {
                noticeArrived(NoticeRemoteUnhold);
                fireRemoteControlUnholdChangeRequest();
                attachEngineCallbacks();
            }));
        if (armNotice(NoticeTalk))
            mEngineCall->notifyTalkRequested(krel::make_message([this] {
                noticeArrived(NoticeTalk);
                fireRemoteControlAnswerRequest();
                attachEngineCallbacks();
            }));
    }
}

// Kept apart from the general arming because hold() and unhold() call it just before they ask the
// engine for a change, so that the change they cause is reported.
template <class T> void Diriziv<T>::armHoldNotice() {
    if (!mEngineCall || !armNotice(NoticeHold))
        return;
    mEngineCall->notifyHoldChanged(krel::make_message([this] {
        noticeArrived(NoticeHold);
        // Also posted when the media session was replaced: the new one needs its status notice.
        mArmedSession = nullptr;
        fireHoldStateChanged(KREL_LOCATION);
    }));
}

// ---- state

template <class T> bool Diriziv<T>::engineAnsweredElsewhere() const {
    // Needs an engine call, which state() has checked. The cause is compared as text, so exactly
    // "200" matches, while the protocol may be written "SIP" or "sip".
    const ::Sip::Reason& reason = mEngineCall->missedCallReason();
    return sameNoCase(view(reason.protocol.view()), "SIP") && view(reason.cause.view()) == "200";
}

// Derives the state on demand; apart from mStoredState, used while waiting, it is not kept.
// Without an engine call the answer depends on the waiting flag, so clearing that flag is enough
// to make a call Terminated.
template <class T> State::Type Diriziv<T>::state() const {
    if (!mEngineCall)
        return mWaitingForEngineCall ? mStoredState : State::Terminated;
    Rules::StateInputs in;
    // The engine supplies its own state, and the flags add what this side did: ignored or
    // answered. The missed-call reason is looked at only for IncomingMissed, where it separates a
    // call taken on another device from one nobody took.
    in.engineState = static_cast<std::int32_t>(mEngineCall->state());
    in.ignored = mIgnored;
    in.incoming = mIncoming;
    in.answered = mAnswered;
    in.answeredElsewhere = in.engineState == Rules::IncomingMissed && engineAnsweredElsewhere();
    return Rules::deriveState(in);
}

// Appends to the caller's stack without clearing it and returns the same stack, so errors of
// several sources can be gathered in one.
template <class T> krel::error_stack& Diriziv<T>::errors(krel::error_stack& out) const {
    if (mEngineCall) {
        const krel::error_stack& own = mEngineCall->errors();
        for (const krel::error_stack::entry& e : own)
            out.push(e.error, e.where, e.note.view());
    }
    return out;
}

// Empty until an engine call is attached and again once it is given up. Logs use callIdText
// instead, which reads the id from the event and so does not depend on the engine call.
template <class T> krel::string Diriziv<T>::callId() const {
    if (!mEngineCall)
        return {};
    return krel::string(mEngineCall->dialogId().callId.view());
}

template <class T> krel::string Diriziv<T>::dialogId() const {
    if (!mEngineCall)
        return {};
    const ::Sip::DialogId id = mEngineCall->dialogId();
    return Rules::dialogIdText(id.callId.view(), id.localTag.view(), id.remoteTag.view());
}

template <class T> krel::string Diriziv<T>::callIdText() const {
    if (mEvent) {
        const krel::string& id = mEvent->attribute(CallEvent::callIdKey).value;
        if (!id.empty())
            return id;
    }
    return kstr("unknown");
}

// Both strings are empty when there is no engine call, so a result recorded at that point carries
// no response code.
template <class T> std::pair<krel::string, krel::string> Diriziv<T>::inviteResponseStatus() const {
    if (!mEngineCall)
        return {};
    const ::Sip::Call::StatusLine& line = mEngineCall->lastInviteResponse();
    return {line.code, line.phrase};
}

// The logged location is this helper's own, so the text has to name the calling method, as in
// "Diriziv::setCall: ...".
template <class T> void Diriziv<T>::logCallError(krel::string_ref text) {
    if (auto s = callsLogScope.log_error(KREL_LOCATION))
        s.message("!!! ERROR !!! %{}", text);
}

template <class T> void Diriziv<T>::recordCallResult(std::int32_t result, krel::string_ref errorText) {
    if (!mEvent)
        return;
    Rurezizer::EventHistory::EventProcessor::Environment environment;
    // An unknown account yields an empty value, which is distinct from false: it says that there
    // is no setting, not that such calls are to be dropped.
    environment.keepsCallsAnsweredElsewhere = [this](krel::array_const_ref<char> id) -> krel::optional<bool> {
        if (const Registrator::Account* account = registratorAccount(id))
            return account->saveAndNotifyCallsAnsweredElseWhere;
        return {};
    };
    environment.storage = [] { return Rurezizer::EventHistory::currentStorage(); };
    Rurezizer::EventHistory::EventProcessor(std::move(environment)).process(mEvent, result, 0, errorText);
}

template <class T> double Diriziv<T>::nowSince2001() const { return krel::time::now_seconds_since_2001().value; }

// Used for spacing statistics, where a change of the wall clock must not disturb the intervals.
// Both operands are converted before dividing to keep the fraction: 1500 ticks at 1000 per second
// give 1.5, not 1.
template <class T> double Diriziv<T>::monotonicSeconds() const {
    return static_cast<double>(krel::time::performance_counter()) / static_cast<double>(krel::time::performance_frequency);
}

// Carries a state change over to the history event. The two states may be equal, as after
// silenceRinging; eventUpdateFor decides what, if anything, is to be recorded. It is also told
// whether this side ended the call, so mEndedLocally must be set before the change is fired.
template <class T>
void Diriziv<T>::updateCallEventState(State::Type previous, State::Type current, const krel::location& where) {
    if (auto s = callsLogScope.log_info(where)) {
        s.message("Updating CallEvent state");
        s.add_field("Call ID", callIdText());
        s.add_field("Prev State", State::toString(previous));
        s.add_field("Cur State", State::toString(current));
        s.add_field("Location", where);
    }
    if (!mEvent)
        return;
    // One reading serves both the duration and the delivery time, so the two agree.
    const double now = nowSince2001();
    Rurezizer::EventHistory::setCallDurationUntil(*mEvent, now);
    const Rules::EventUpdate update = Rules::eventUpdateFor(previous, current, mEndedLocally);
    // An unexpected transition is only logged; whatever the rules returned for it is still applied
    // below.
    if (update.unexpected) {
        if (auto s = callsLogScope.log_warning(where))
            s.message("UNEXPECTED state transition")
                .add_field("from", State::toString(previous))
                .add_field("to", State::toString(current));
    }
    // The answer time is kept with the first remote user. The event itself is marked modified even
    // when it has no remote users.
    if (update.stampAnswerTime) {
        if (!mEvent->remoteUsers.empty()) {
            mEvent->remoteUsers[0].timeDelivered = now;
            mEvent->remoteUsers[0].markModified();
        }
        mEvent->markModified();
    }
    // A result of 0 means that this change has no outcome to record, so the processor is not run
    // and the rejected-by-user attribute stays untouched.
    if (update.result == 0)
        return;
    const krel::string code = update.withResponseCode ? inviteResponseStatus().first : krel::string();
    recordCallResult(update.result, code.view());
    // Two flags are consulted because a reject can be made with an engine call, which sets
    // mRejectedByUser, or before there is one, which sets mRejectPendingByUser.
    if (update.recordRejectedByUser)
        mEvent->setAttribute(CallEvent::rejectedByUserKey,
                             krel::string_ref(mRejectedByUser || mRejectPendingByUser ? "1" : "0"));
}

// Central step for state changes. The order matters: the event is updated while mLastState still
// holds the previous state, then saved, then the base is notified, and finally the engine notices
// are armed again.
template <class T> void Diriziv<T>::fireStateChanged(krel::location where) {
    const State::Type current = state();
    updateCallEventState(mLastState, current, where);
    mLastState = current;
    // The DTMF program starts only when neither side holds the call. If the call is established on
    // hold, fireHoldStateChanged starts it once both sides are active.
    if (current == State::Established) {
        const HoldState hold = holdState();
        if (hold.local == HoldState::active && hold.remote == HoldState::active)
            startDtmfProgram();
        mEstablished = true;
    }
    saveHistoryEvent();
    Base::fireStateChanged(where);
    // Drops a deferred change whose time has passed, unless the call is still in one of the three
    // early incoming states. With a due time of 100 and a present time of 120, an Established call
    // cancels it while a ringing one keeps it. Zero means nothing is scheduled.
    if (const std::int64_t due = deferredFireTime();
        due != 0 && due <= krel::time::now_seconds64().value && current != State::IncomingAnswered &&
        current != State::IncomingTrying && current != State::IncomingRinging)
        cancelDeferredStateChange();
    attachEngineCallbacks();
}

template <class T> void Diriziv<T>::fireHoldStateChanged(krel::location where) {
    const HoldState hold = holdState();
    if (hold.local == HoldState::active && hold.remote == HoldState::active && state() == State::Established)
        startDtmfProgram();
    // The repository hears of a hold change as a change of the call's status.
    fireSomeStatusChanged();
    if (auto s = callsLogScope.log_debug(where))
        s.message("Hold state changed").add_field("local", hold.local).add_field("remote", hold.remote);
    attachEngineCallbacks();
}

// Refreshes the cached codec, media and security status from the session. Without a session the
// cached values stay as they were at the last notice.
template <class T> void Diriziv<T>::fireMediaChanged(krel::location where) {
    (void)where;
    fireMediaStateChanged();
    if (!mEngineCall)
        return;
    attachEngineCallbacks();
    if (Rtp::Session* session = mEngineCall->rtpSession()) {
        const Rtp::Session::MediaStatus media = session->mediaStatus();
        // Encryption is asked once for the whole call and then limited to active media. In an
        // encrypted audio-only call, audio is secure and video is not.
        const bool secure = mEngineCall->isMediaEncrypted(false);
        // Index 0 is audio and index 1 is video; the entries of mCodecStatus.media follow the same
        // order.
        const Rtp::Session::MediaStatus::Medium* from[2] = {&media.Audio, &media.Video};
        for (int i = 0; i < 2; ++i) {
            CodecStatus::Medium& to = mCodecStatus.media[i];
            to.active = from[i]->IncomingActive || from[i]->OutgoingActive;
            to.secure = secure && to.active;
            to.sendCodec = from[i]->OutgoingFormat;
            to.receiveCodec = from[i]->IncomingFormat;
        }
        mMediaStatus.hasMedia = mCodecStatus.media[0].active || mCodecStatus.media[1].active;
        // Only this side's hold counts here; a call held by the peer alone is not shown as on
        // hold.
        mMediaStatus.onHold = holdState().local == HoldState::held;
        // What the security screen shows (key exchange, SAS, the peer's ZID) follows the streams.
        const Rtp::Session::SecurityStatus security = session->securityStatus();
        setSecurityInfo(CallSecurityInfo{security.Audio, security.Video});
    }
}

// ---- incoming calls

template <class T> bool Diriziv<T>::acceptIncoming(const DesiredMedia& media, Base* joinWith) {
    // There are two paths. With an engine call the answer goes out at once; while still waiting
    // for one, the wish and its media are stored and setIncomingCall calls this method again
    // later. False means that the call was not on offer, or that nothing was there to answer.
    const State::Type current = state();
    if (auto s = callsLogScope.log_info(KREL_LOCATION)) {
        s.message("Accepting incoming call");
        s.add_field("Call ID", callIdText());
        s.add_field("Current state", State::toString(current));
        s.add_field("Delayed", mWaitingForEngineCall ? 1 : 0);
    }
    if (!isOfferedState(current))
        return false;
    if (mWaitingForEngineCall) {
        if (!isOfferedState(mStoredState))
            return false;
        // Listeners see IncomingAnswered right away, although the engine has not accepted anything
        // yet.
        mStoredState = State::IncomingAnswered;
        mAcceptPending = true;
        mAcceptMedia = media;
        fireStateChanged(KREL_LOCATION);
        return true;
    }
    if (!mEngineCall)
        return false;
    mEngineCall->accept(Rtp::HoldState::Active, engineMediaMask(media), customHeadersOf(mEvent));
    mEngineCall->setIncomingAudioEnergyUpdatePeriod(mIncomingEnergyPeriod);
    mEngineCall->setOutgoingAudioEnergyUpdatePeriod(mOutgoingEnergyPeriod);
    if (auto s = callsLogScope.log_info(KREL_LOCATION))
        s.message("Diriziv::acceptIncoming, got siplib call").add_field("call", static_cast<const void*>(mEngineCall.get()));
    if (joinWith) {
        // The join takes place only if the other call is a SIP call with an engine call of its own
        // and is not this very call. Otherwise the call is accepted without joining.
        if (DirizivSip* other = joinWith->asDirizivSip(); other && other->engineCall() && other != this)
            ::Diriziv::CallGroup::join(*mEngineCall, *other->engineCall());
    }
    recordDesiredMedia(media);
    // The call is accepted as active first and put on hold afterwards. For a delayed incoming call
    // this is where an early hold takes effect, since setIncomingCall does not apply it itself.
    applyPendingHold();
    // Set before firing, because state() passes this flag to the rules that derive the new state.
    mAnswered = true;
    fireStateChanged(KREL_LOCATION);
    return true;
}

template <class T> void Diriziv<T>::applyPendingHold() {
    if (!mPendingHold)
        return;
    // Moved out and reset before hold() is called, so the request is used once; hold() could store
    // it again if there were still no engine call. An empty source inside a filled optional is
    // still a request to hold, just without music.
    AudioSource source = std::move(*mPendingHold);
    mPendingHold.reset();
    hold(std::move(source));
}

template <class T> void Diriziv<T>::recordDesiredMedia(const DesiredMedia& media) {
    if (!mEvent)
        return;
    mEvent->setAttribute(CallEvent::incomingVideoKey, krel::string_ref(media.receiveVideo ? "1" : "0"));
    mEvent->setAttribute(CallEvent::outgoingVideoKey, krel::string_ref(media.sendVideo ? "1" : "0"));
}

// For a delayed call these attributes are also the memory of the reject: setIncomingCall reads
// both back to rebuild the reason.
template <class T> void Diriziv<T>::recordRejectReason(const RejectReason& reason) {
    if (!mEvent)
        return;
    mEvent->setAttribute(CallEvent::rejectReasonKey, reason.type.to_string());
    mEvent->setAttribute(CallEvent::rejectReasonDescriptionKey, reason.text.view());
}

template <class T> bool Diriziv<T>::rejectIncoming(const RejectReason& reason) {
    return rejectWithScope(reason, Rules::RejectScope::Here);
}

template <class T> bool Diriziv<T>::declineIncoming(const RejectReason& reason) {
    return rejectWithScope(reason, Rules::RejectScope::Everywhere);
}

// Works out the status code and phrase of a refusal, then passes it on. The reason goes into the
// event first, so that a reject made while waiting can be replayed from there.
template <class T> bool Diriziv<T>::rejectWithScope(const RejectReason& reason, Rules::RejectScope scope) {
    recordRejectReason(reason);
    RejectResponse response = rejectResponseFor(reason);
    // Do-not-disturb gets its own treatment only with an event whose account is known; otherwise
    // it is handled like any other reason.
    const bool dnd = reason.type.value() == RejectReason::Type::Dnd().value() && mEvent &&
                     registratorAccount(mEvent->accountId.view()) != nullptr;
    if (scope == Rules::RejectScope::Here && !dnd) {
        // The base answers with the "everywhere" settings; refusing on this device alone says busy.
        response.code = {};
        response.phrase = {};
        if (auto prefs = preferences()) {
            response.code = prefs->keys().rejectHereCode.getStringValue();
            response.phrase = prefs->keys().rejectHerePhrase.getStringValue();
        }
    }
    // A response needs a code and a phrase: an emptied setting (an account's do-not-disturb phrase
    // included) answers busy here, or declines everywhere.
    const bool here = scope == Rules::RejectScope::Here || dnd;
    // With empty settings, a refusal on this device becomes 486 and one for all devices 603.
    // Do-not-disturb counts as refused here, even when it came through declineIncoming.
    if (response.code.empty())
        response.code = kstr(here ? "486" : "603");
    // The default phrase follows the code as well as the scope. A 486 refused here gives "Busy
    // Here", and 603 gives "Decline" in either scope. Other codes, such as 480, or a 486 sent for
    // all devices, give "Rejected".
    if (response.phrase.empty())
        response.phrase = kstr(here && response.code == krel::string_ref("486") ? "Busy Here"
                               : response.code == krel::string_ref("603")       ? "Decline"
                                                                                 : "Rejected");
    return rejectIncomingWith(reason.type.value() == RejectReason::Type::User().value(), response);
}

// Sends the refusal, or notes it if the engine call has not arrived. False means that the call was
// no longer on offer.
template <class T> bool Diriziv<T>::rejectIncomingWith(bool byUser, const RejectResponse& response) {
    if (!isOfferedState(state()))
        return false;
    if (mWaitingForEngineCall) {
        if (!isOfferedState(mStoredState))
            return false;
        mStoredState = State::IncomingRejected;
        // The response is not stored. When the engine call arrives, setIncomingCall builds a new
        // one from the reason in the event.
        mRejectPending = true;
        mRejectPendingByUser = byUser;
        fireStateChanged(KREL_LOCATION);
        return true;
    }
    if (!mEngineCall)
        return false;
    // The engine is asked again because state() is a derived value. If the engine no longer has an
    // open offer, nothing is sent, yet the call is still marked as ended locally.
    if (Rules::isStillOffered(static_cast<std::int32_t>(mEngineCall->state())))
        mEngineCall->reject(response.code.view(), response.phrase.view(), ::Sip::Warning(response.description.view()),
                            customHeadersOf(mEvent));
    mPendingHold.reset();
    mEndedLocally = true;
    mRejectedByUser = byUser;
    fireStateChanged(KREL_LOCATION);
    return true;
}

// Passes the code and phrase on as given, without the settings and defaults that rejectWithScope
// applies. The cause travels as the text of the Warning.
template <class T>
bool Diriziv<T>::rejectWithStatus(bool byUser, krel::string_ref code, krel::string_ref phrase, krel::string_ref cause) {
    RejectResponse response;
    response.code = krel::string(code);
    response.phrase = krel::string(phrase);
    response.description = krel::string(cause);
    return rejectIncomingWith(byUser, response);
}

// Sends nothing to the caller; the call stays on offer and can still be accepted or rejected.
template <class T> bool Diriziv<T>::ignoreIncoming() {
    if (state() != State::IncomingRinging)
        return false;
    mIgnored = true;
    // While waiting, state() returns the stored value and does not look at mIgnored, so both are
    // changed. The flag then keeps the call ignored once the engine state takes over.
    if (mWaitingForEngineCall && mStoredState == State::IncomingRinging)
        mStoredState = State::IncomingIgnored;
    fireStateChanged(KREL_LOCATION);
    return true;
}

// The state stays IncomingRinging. It is fired all the same so that listeners learn of the
// silencing.
template <class T> bool Diriziv<T>::silenceRinging() {
    if (state() != State::IncomingRinging)
        return false;
    mRingingSilenced = true;
    fireStateChanged(KREL_LOCATION);
    return true;
}

template <class T> bool Diriziv<T>::sendRinging() {
    if (state() != State::IncomingRinging || mWaitingForEngineCall || !mEngineCall)
        return false;
    // Once the engine has moved past the offer there is nothing to ring for, and this counts as
    // success.
    if (!Rules::isStillOffered(static_cast<std::int32_t>(mEngineCall->state())))
        return true;
    mEngineCall->ring();
    fireStateChanged(KREL_LOCATION);
    return true;
}

// Three conditions must hold: the engine call is in its IncomingActive state, the engine itself
// permits early media, and the account allows it. The const_cast is there because
// registratorAccount is not a const method.
template <class T> bool Diriziv<T>::canStartEarlySession() const {
    if (!mEngineCall || static_cast<std::int32_t>(mEngineCall->state()) != Rules::IncomingActive)
        return false;
    if (!mEngineCall->canStartEarlySession())
        return false;
    const Registrator::Account* account = const_cast<Diriziv*>(this)->registratorAccount(accountId().view());
    return account && account->allowEarlySessionForIncomingCalls;
}

// Checks only that an engine call exists. Whether the engine and the account permit early media is
// answered by canStartEarlySession.
template <class T> bool Diriziv<T>::startMediaWithSource(const DesiredMedia& media, AudioSource source) {
    if (!mEngineCall)
        return false;
    mEngineCall->startEarlySession(Rtp::HoldState::Active, engineMediaMask(media), std::move(source));
    return true;
}

// Writes seconds only when it returns true. A delay from the call's headers beats the account's:
// with 0 in the header and 5 in the account, the result is 0. The header counts only while the
// call is on offer and the caller of this method allows it.
template <class T>
bool Diriziv<T>::autoAnswerDelay(bool headerAllowed, const Registrator::Account* account, std::int32_t& seconds) const {
    if (!mEngineCall)
        return false;
    if (Rules::isStillOffered(static_cast<std::int32_t>(mEngineCall->state())) && headerAllowed) {
        const std::vector<krel::string> values = Rules::answerAfterValues(mEngineCall->findSipHeader("Call-Info-List"));
        if (const krel::optional<std::int32_t> delay = Rules::answerAfterSeconds(values)) {
            seconds = *delay;
            return true;
        }
    }
    if (account && account->appInitiatedAutoAnswerEnabled) {
        seconds = account->autoAnswerTimeoutInSeconds;
        return true;
    }
    return false;
}

// ---- video

template <class T> bool Diriziv<T>::accountMediaSetting(Rurezizer::Network::Type network) const {
    if (network == Rurezizer::Network::Type::None)
        return false;
    const Registrator::Account* account = const_cast<Diriziv*>(this)->registratorAccount(accountKey().view());
    if (!account || !account->allowVideo)
        return false;
    // Every network other than cellular uses the Wi-Fi list. An empty codec order means that video
    // is off for that network, even if the account allows video.
    const krel::string& codecs = network == Rurezizer::Network::Type::Cellular ? account->media3G.videoCodecOrder
                                                                              : account->mediaWifi.videoCodecOrder;
    return !codecs.empty();
}

// Tells whether the caller offers video that this account can take on the given network, which
// needs one codec that appears on both sides.
template <class T> bool Diriziv<T>::offersMedia(Rurezizer::Network::Type network) const {
    if (!mEngineCall || !Rules::isStillOffered(static_cast<std::int32_t>(mEngineCall->state())))
        return false;
    const ::Sip::IncomingCall* incoming = mEngineCall->incomingCall();
    const ::Sip::Call::MessageSessionDescription* offer = incoming ? incoming->theirOffer() : nullptr;
    // The offer is null when the caller sent no description. A true accountMediaSetting also
    // guarantees that the account exists, so the lookup below is used without another check.
    if (!offer || !accountMediaSetting(network))
        return false;
    const Registrator::Account* account = const_cast<Diriziv*>(this)->registratorAccount(accountKey().view());
    const std::string_view order = view((network == Rurezizer::Network::Type::Cellular ? account->media3G.videoCodecOrder
                                                                                       : account->mediaWifi.videoCodecOrder)
                                            .view());
    const krel::array<Registrator::CodecDescriptor> accepted = Registrator::CodecOrder().videoCodecs(order);
    for (const krel::sdp::media_description& media : offer->description.media) {
        // In SDP, port 0 marks a stream as switched off, so it does not count as offered video.
        if (!sameNoCase(view(media.media.view()), "video") || view(media.port.view()) == "0")
            continue;
        for (const krel::string& format : media.formats) {
            const krel::string map = media.rtpmap_of(format.view());
            // An rtpmap value such as "VP8/90000" is cut at the slash, leaving "VP8" to compare.
            // Without a slash the whole text is taken. An empty name matches nothing.
            const std::string_view name = view(map.view()).substr(0, view(map.view()).find('/'));
            for (const Registrator::CodecDescriptor& codec : accepted)
                if (codec.codec && !name.empty() && sameNoCase(name, view(codec.codec->encodingName())))
                    return true;
        }
    }
    return false;
}

// ---- media and control

template <class T> std::uint32_t Diriziv<T>::capabilityFlags() const {
    if (!mEngineCall)
        return 0;
    // A bit set: 1 for an attached engine call, 2 for DTMF in the RTP stream, 4 for DTMF by INFO.
    // A call offering both kinds gives 7. Payload number 0 is valid, so only negative numbers mean
    // that there is none.
    std::uint32_t flags = 1;
    if (Rtp::Session* session = mEngineCall->rtpSession(); session && session->dtmfPayloadNumber() >= 0)
        flags |= 2;
    if (mEngineCall->canSendDtmfInfo())
        flags |= 4;
    return flags;
}

template <class T> bool Diriziv<T>::setDesiredMedia(const DesiredMedia& media) {
    if (!mEngineCall)
        return false;
    mEngineCall->setDesiredMedia(engineMediaMask(media));
    recordDesiredMedia(media);
    return true;
}

template <class T> DesiredMedia Diriziv<T>::mediaOptions() const {
    DesiredMedia media;
    if (mEngineCall) {
        // Bit value 2 is receiving video and 4 is sending it. A mask of 3 therefore gives receive
        // only, and 6 gives both.
        const std::uint32_t bits = mEngineCall->desiredMedia();
        media.receiveVideo = (bits & 2u) != 0;
        media.sendVideo = (bits & 4u) != 0;
    }
    return media;
}

template <class T> void Diriziv<T>::forceOurOffer() {
    if (mEngineCall && mEngineCall->rtpSession())
        mEngineCall->forceOffer();
}

// Describes the media as of the last media notice, since mCodecStatus is refreshed in
// fireMediaChanged and not here. Without an engine call the result is empty, even though the
// cached status may still be filled.
template <class T> MediaDescriptions Diriziv<T>::mediaDescriptions() const {
    MediaDescriptions out;
    if (mEngineCall)
        makeCallMediaInfo(out, mCodecStatus);
    return out;
}

// The value is remembered as well as passed on, because attachEngine and acceptIncoming set it
// again on the engine call.
template <class T> void Diriziv<T>::setIncomingEnergyPeriod(double seconds) {
    mIncomingEnergyPeriod = seconds;
    if (mEngineCall)
        mEngineCall->setIncomingAudioEnergyUpdatePeriod(seconds);
}

template <class T> void Diriziv<T>::setOutgoingEnergyPeriod(double seconds) {
    mOutgoingEnergyPeriod = seconds;
    if (mEngineCall)
        mEngineCall->setOutgoingAudioEnergyUpdatePeriod(seconds);
}

template <class T> double Diriziv<T>::incomingAudioEnergy() const {
    return mEngineCall ? mEngineCall->incomingAudioEnergy() : 0;
}

template <class T> double Diriziv<T>::outgoingAudioEnergy() const {
    return mEngineCall ? mEngineCall->outgoingAudioEnergy() : 0;
}

template <class T> void* Diriziv<T>::mediaSessionContext() const {
    // The shared media context every session of the engine is made with.
    if (!mEngineCall || !mEngineCall->rtpSession())
        return nullptr;
    // A borrowed pointer: the engine keeps ownership, and the caller must not release it.
    return static_cast<void*>(mEngineCall->core().shared().media().get());
}

template <class T> HoldState Diriziv<T>::holdState() const {
    HoldState out;
    if (mEngineCall) {
        // Both sides come packed in one 64-bit value, the local one in the lower half and the
        // remote one in the upper. For 0x0000000100000002 the local value is 2 and the remote
        // value 1.
        const std::uint64_t both = mEngineCall->holdState();
        out.local = Rules::holdStateValue(static_cast<std::int32_t>(both & 0xffffffffu));
        out.remote = Rules::holdStateValue(static_cast<std::int32_t>(both >> 32));
    } else if (mWaitingForEngineCall) {
        // Before the engine call exists, the local side reflects a pending hold, and nothing is
        // known of the remote side.
        out.local = mPendingHold ? HoldState::held : HoldState::active;
        out.remote = HoldState::unknown;
    }
    return out;
}

// The notice is armed before the engine is asked, so the resulting change is heard. The music
// source is set on the session before the hold begins, and without a session it is not used. While
// waiting, the request is stored for applyPendingHold.
template <class T> void Diriziv<T>::hold(AudioSource source) {
    if (mEngineCall) {
        armHoldNotice();
        if (source)
            if (Rtp::Session* session = mEngineCall->rtpSession())
                session->setMohSource(std::move(source));
        mEngineCall->hold();
        return;
    }
    if (mWaitingForEngineCall)
        mPendingHold = std::move(source);
}

template <class T> void Diriziv<T>::unhold() {
    if (mEngineCall) {
        armHoldNotice();
        mEngineCall->unhold();
        return;
    }
    // Before the engine call arrives, unholding simply withdraws the stored request.
    mPendingHold.reset();
}

template <class T> bool Diriziv<T>::hangupCall(krel::string_ref reason) {
    if (auto s = callsLogScope.log_info(KREL_LOCATION)) {
        s.message("Performing hangup");
        s.add_field("Call ID", callIdText());
        s.add_field("Reason", reason.empty() ? krel::string_ref("unknown") : reason);
    }
    // With nothing at the engine to end yet, clearing the flag makes state() Terminated. If the
    // engine call still turns up, setCall or setIncomingCall refuses it and hangs it up.
    if (mWaitingForEngineCall) {
        mWaitingForEngineCall = false;
        mEndedLocally = true;
        fireStateChanged(KREL_LOCATION);
        return true;
    }
    if (!mEngineCall)
        return false;
    if (!canHangUpIn(state()))
        return false;
    if (auto s = callsLogScope.log_info(KREL_LOCATION))
        s.message("resetting call from Diriziv::hangup").add_field("Call ID", callIdText());
    // Judged before the media go, and only when there were media to judge.
    if (mEngineCall->rtpSession() != nullptr)
        checkOneWayAudio();
    // The pointer is moved out, and with neither an engine call nor the waiting flag state() reads
    // Terminated. The local-end flag must be set before firing, as the history rules use it.
    EngineCall::hangup(std::move(mEngineCall), ::Sip::Warning(reason));
    mEndedLocally = true;
    fireStateChanged(KREL_LOCATION);
    return true;
}

// ---- statistics

template <class T> QualityStatistics Diriziv<T>::logQualityStatistics() {
    Rtp::Session* session = mEngineCall ? mEngineCall->rtpSession() : nullptr;
    const double now = monotonicSeconds();
    // A negative refresh time means that no sample has been taken yet, so the first call with a
    // session always reads one.
    if (session && (mLastStatisticsRefresh < 0 || now - mLastStatisticsRefresh > 1)) {
        Rtp::Private::StreamStatistics record;
        session->updateStats(record);
        mQualityStatistics.packetLossPercent = record.LossPercent;
        mRtpStatistics.packetsSent = record.Counters[0];
        mRtpStatistics.bytesSent = record.Counters[1];
        mRtpStatistics.packetsReceived = record.Counters[2];
        mRtpStatistics.bytesReceived = record.Counters[3];
        mRtpStatistics.lossPercent = record.LossPercent;
        // -1 means that the peer has not reported a loss figure, which is different from a
        // reported 0. Values above 100 are capped, so 130 becomes 100.
        mRtpStatistics.reportedLossPercent =
            record.ReportMark == 0 ? -1 : static_cast<std::int32_t>(std::min<std::uint32_t>(record.ReportedLoss, 100));
        mRtpStatistics.networkJitterUs = record.JitterUs;
        mRtpStatistics.averageRoundTripMs = record.RoundTripMs;
        if (auto s = callsLogScope.log_debug(KREL_LOCATION)) {
            s.message("JITTER");
            s.add_field("audio ms", mQualityStatistics.audioDelayMs);
            s.add_field("net ms", mQualityStatistics.networkDelayMs);
            s.add_field("packet loss percent", record.LossPercent);
        }
        // The time since the previous sample weights the averages, so it must be computed before
        // mLastStatisticsRefresh is overwritten below. The first sample has 0.
        const double since = mLastStatisticsRefresh < 0 ? 0 : now - mLastStatisticsRefresh;
        const double duration = mEvent ? Rurezizer::EventHistory::callDuration(*mEvent) : 0;
        Rules::updateAverage(mAverageLoss, static_cast<double>(record.LossPercent), since, duration);
        Rules::updateAverage(mAverageSecond, static_cast<double>(record.SecondPercent), since, duration);
        mQualityStatistics.averagePacketLossPercent = mAverageLoss.value;
        // Milliseconds of the monotonic clock, not a time of day: 12.3456 seconds are stored as
        // 12345.
        mQualityStatistics.refreshedAtMs = static_cast<std::int64_t>(now * 1000);
        mLastStatisticsRefresh = now;
    }
    return mQualityStatistics;
}

// Goes through the same refresh as logQualityStatistics, so both results come from one sample and
// share the one-second limit.
template <class T> RtpStatistics Diriziv<T>::rtpStatistics() {
    (void)logQualityStatistics();
    return mRtpStatistics;
}

template <class T> NetworkDetails Diriziv<T>::networkDetails() {
    NetworkDetails details;
    Rtp::Session* session = mEngineCall ? mEngineCall->rtpSession() : nullptr;
    // Without a session the caller gets default details, not an error.
    if (!session)
        return details;
    const Rtp::Session::NatTraversalStatus path = session->natTraversalStatus();
    details.interfaceName = path.LocalAddress.interfaceName;
    details.localAddress = krel::network::address::ip_to_string(path.LocalAddress.localAddress, krel::string_ref());
    details.behindNat = path.DetectedNat;
    details.relayed = path.UsingRelayServer;
    return details;
}

// ---- network changes

template <class T>
std::vector<EngineCallRules::NetworkInterfaceInfo> Diriziv<T>::usableNetworkInterfaces(const Rtp::HintAddresses& hints) {
    std::vector<Rules::NetworkInterfaceInfo> out;
    if (!mEngineCall)
        return out;
    // The hints and the account id narrow the interfaces down to those that media could use.
    const krel::network::interface_snapshot list = Rtp::feasibleNetworkInterfaces(
        mEngineCall->core().mediaNetwork().Environment.Interfaces, hints, accountId().view());
    for (const krel::network::network_interface& entry : list) {
        Rules::NetworkInterfaceInfo info;
        info.name = krel::string(entry.name.view());
        // if_nametoindex needs a null-terminated name, which a view does not promise, hence the
        // copy. It returns 0 for an unknown name, the same value used here for an empty one.
        const std::string name(view(entry.name.view()));
        info.index = name.empty() ? 0 : ::if_nametoindex(name.c_str());
        info.address = krel::network::address::ip_to_string(entry.address, krel::string_ref());
        out.push_back(std::move(info));
    }
    return out;
}

// Fills the same fields in the same way as usableNetworkInterfaces, so that shouldRestartMedia can
// compare the two. Without a session the result is blank.
template <class T> EngineCallRules::NetworkInterfaceInfo Diriziv<T>::networkInterfaceInUse() {
    Rules::NetworkInterfaceInfo info;
    Rtp::Session* session = mEngineCall ? mEngineCall->rtpSession() : nullptr;
    if (!session)
        return info;
    const Rtp::Session::NatTraversalStatus path = session->natTraversalStatus();
    info.name = path.LocalAddress.interfaceName;
    const std::string name(view(info.name.view()));
    info.index = name.empty() ? 0 : ::if_nametoindex(name.c_str());
    info.address = krel::network::address::ip_to_string(path.LocalAddress.localAddress, krel::string_ref());
    return info;
}

// Decides, when the network changes, whether the media must restart; the engine asks through the
// veto set in attachEngineCallbacks. The strategy comes from the preferences, or is IfNeeded when
// there are none, and is weighed against the usable interfaces and the one in use.
template <class T> bool Diriziv<T>::decideNetworkRestart(const Rtp::HintAddresses& hints) {
    Rules::NetworkResetStrategy strategy = Rules::NetworkResetStrategy::IfNeeded;
    if (auto prefs = preferences())
        strategy = Rules::networkResetStrategyFrom(view(prefs->keys().networkChangeResetStrategy.getStringValue().view()));
    const std::vector<Rules::NetworkInterfaceInfo> usable = usableNetworkInterfaces(hints);
    const Rules::NetworkInterfaceInfo inUse = networkInterfaceInUse();
    const bool restart = Rules::shouldRestartMedia(strategy, usable, inUse);
    if (auto s = callsLogScope.log_info(KREL_LOCATION)) {
        s.message("NatTraversalStatus");
        if (usable.empty())
            s.add_field("interface", krel::string_ref("no interfaces"));
        else
            s.add_field("interface", inUse.name).add_field("address", inUse.address);
    }
    if (auto s = callsLogScope.log_info(KREL_LOCATION))
        s.message(restart ? krel::string_ref("call networkParametersChanged for active call!")
                          : krel::string_ref("SKIP networkParametersChanged for active call - the existing interface stays."));
    return restart;
}

// The method bodies live in a source file, so other sources can link only against the
// instantiation made here. Using the template with another type needs a further line like this
// one.
template class Diriziv<::Diriziv::Sip>;

} // namespace Call
