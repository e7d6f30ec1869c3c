// What the repository does when a call reports a change of its state or of another status: its own
// bookkeeping (auto-answer, auto-recording, the group and the active group, burial of dead calls),
// the usage counters, re-dialling a call redirected to an alternative service, the tracking line of
// an ended call, the listeners, the media bridge and the registration agents; and re-arming the
// call's next notice.
#include "shared/Call/Impl/CallRepositoryImpl.h"
#include "shared/Call/Impl/CallRepositoryFailures.h"

// Tones and music on hold are handed on and dropped here.
#include "Rtp_Audio.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "Rtp_NetworkZrtp.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_time.h"
#include "shared/Call/CallWithSecurity.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace Call {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
using Rurezizer::EventHistory::CallEvent;
using SharedKeys = Rurezizer::PreferenceKeys::LibtessaraSharedKeys;

constexpr std::int32_t maxAlternativeServiceRedirects = 5;

// A listener that throws must not keep the others (or the repository's own work) from running.
void logFailedListener(const std::exception_ptr& thrown) { logFailedCallback("State listener failed", thrown); }

void logNonExisting(krel::string_ref operation, const CallEvent* event) {
    if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
        log.message("%{} called for non-existing call", operation);
        addEventField(log, "Call ID", event);
    }
}

// Whole seconds of a decimal text such as "12.7"; 0 for anything that is not a number.
std::int32_t wholeSeconds(const krel::string& text) {
    if (text.empty())
        return 0;
    const std::string copy(text.view().data(), static_cast<std::size_t>(text.view().size()));
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0' || !(value > -2147483648.0 && value < 2147483648.0))
        return 0;
    return static_cast<std::int32_t>(value);
}

// Adds in 32-bit two's complement: a counter at its top wraps as the stored integer always has.
void addToCounter(::PreferenceKeys::Key<int>& key, std::int32_t amount) {
    const auto sum = static_cast<std::uint32_t>(key.getCurrentValue()) + static_cast<std::uint32_t>(amount);
    key.setValue(static_cast<std::int32_t>(sum));
}

} // namespace

void RepositoryImpl::fireCallStateChanged(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const auto preferences = sharedPreferences();
    SharedKeys* keys = preferences ? preferences->keysPointer() : nullptr;
    if (keys && !preferences->isLoaded())
        keys = nullptr;

    RepositoryStorage::CallPointer live;
    RepositoryStorage::CallPointer dead;
    {
        const Guard held(mLock);
        live = mStorage.findCallIn(id.get(), false);
        if (!live)
            dead = mStorage.findCallIn(id.get(), true);
    }
    if (!live && !dead) {
        logNonExisting("fireCallStateChanged", id.get());
        return;
    }
    if (live && dead)
        krel::throw_general_exception("Dead and live call are the same", KREL_LOCATION);
    // The record keeps the call alive through everything below, a burial included.
    const RepositoryStorage::CallPointer details = live ? live : dead;
    Base& call = *details->call;
    const RecordingStatus recording = call.recordingStatus();
    const State::Type state = call.state();

    if (live) {
        call.setStateChangeMessage(this, &RepositoryNotifications::fireCallStateChanged);
        checkAutoAnswer(call);
        const bool norec = keys && keys->norec.getCurrentValue();
        if (!norec && state == State::Established && recording.state == RecordingStatus::notRecording &&
            ((keys && keys->recordAllCalls.getCurrentValue()) ||
             (id && id->attribute(krel::string_ref(CallEvent::autoCallRecordingKey)).value.view() == "1")))
            startRecordingGroup(getGroupId(id).value());
        if (isTerminalState(state)) {
            const krel::string groupId = getGroupId(id).value();
            const krel::optional<krel::string> active = getActiveGroupId();
            const std::int32_t members = getGroupCallCount(groupId).value_or(0);
            const bool activeGroup = active && active->view() == groupId.view();
            if (activeGroup && members == 1)
                activateGroupThroughCallHandler({}, true);
            const Calls inGroup = getAllCallsInGroup(groupId);
            std::int32_t alive = 0;
            for (const Base* member : inGroup)
                alive += isTerminalState(member->state()) ? 0 : 1;
            if (!activeGroup && alive == 1) {
                if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
                    log.message("putting last remaining call in inactive conference on hold");
                for (Base* member : inGroup)
                    if (!isTerminalState(member->state()))
                        member->holdWithConfiguredMusic();
            }
        }
    }

    if (state == State::Terminated && call.wasEstablished()) {
        mRecordingFinishedObservers.callAll(logFailedListener, id,
                                            recording.seconds > 0 ? krel::optional<RecordingStatus>(recording)
                                                                  : krel::optional<RecordingStatus>());
        if (keys) {
            const std::int32_t seconds =
                id ? wholeSeconds(id->attribute(krel::string_ref(CallEvent::callDurationKey)).value) : 0;
            addToCounter(keys->thisMonthTalkTimeInSeconds, seconds);
            addToCounter(keys->totalTalkTimeInSeconds, seconds);
            addToCounter(keys->thisMonthCallCount, 1);
            addToCounter(keys->totalCallCount, 1);
        }
    }

    if (state == State::RedirectedToAlternativeService) {
        handleRedirectToAlternativeService(call, id);
        // Nothing else would ever take a dead call in this state out of the morgue: it is not
        // re-armed, and removing it again finds no group to leave.
        if (dead)
            scheduleBurial(id);
        tellCallChanged(call);
        return;
    }

    if (isTerminalState(state)) {
        if (auto log = Rurezizer::callTrackingEventLogScope.log_info(KREL_LOCATION)) {
            log.message(krel::string_ref());
            log.add_field("event", krel::string_ref("callEnd"));
            if (id && !id->remoteUsers.empty())
                log.add_field("number", id->remoteUsers[0].transportUri);
            else
                log.add_field("number", krel::string_ref("__dummy__"));
            log.add_field("callState", State::toString(state));
        }
    }
    if (state == State::Error) {
        krel::error_stack errors;
        call.errors(errors);
        for (const krel::error_stack::entry& entry : errors) {
            if (&entry.error.domain() != &Rtp::Zrtp::Error::domain())
                continue;
            krel::string text;
            entry.error.domain().code_text(text, entry.error.code());
            showSecurityAlert(text);
            break;
        }
    }

    const ObjectId objectId = getObjectId(call);
    if (dead) {
        if (isTerminalState(state)) {
            const krel::optional<State::Type> last = mReportedStates.last(objectId);
            mReportedStates.set(objectId, state);
            if (!last || !isTerminalState(*last)) {
                mCallStateObservers.callAll(logFailedListener, id, state);
                mObjectStateObservers.callAll(logFailedListener, objectId, state);
            }
        }
        if (isBuryable(id))
            scheduleBurial(id);
        else if (getCall(id))
            call.setStateChangeMessage(this, &RepositoryNotifications::fireCallStateChanged);
    } else {
        mCallStateObservers.callAll(logFailedListener, id, state);
        const krel::optional<State::Type> last = mReportedStates.last(objectId);
        if (!last || *last != state) {
            mReportedStates.set(objectId, state);
            mObjectStateObservers.callAll(logFailedListener, objectId, state);
        }
        // A call asked to announce its security again (a trust mark changed) does it through a
        // state change while established; the record keeps the call alive here.
        if (const CallWithSecurity* security = call.asCallWithSecurity();
            security && state == State::Established && security->securityChanged())
            mSecurityObservers.callAll(logFailedListener, id);
    }
    tellCallChanged(call);
    // The application's termination waits for every call to end.
    if (isTerminalState(state))
        if (const krel::shared_ptr<Application::Lifecycle> lifecycle = mLifecycle.lock())
            lifecycle->terminatorProgressed();
}

void RepositoryImpl::handleRedirectToAlternativeService(Base& call, const EventPointer& id) {
    const krel::string dialAction = call.dialActionHeader();
    if (dialAction.view() == "off")
        return;
    hangupCallThroughCallHandler(id, "Call redirected to alternate service");
    removeCall(id);
    if (id)
        deleteHistoryEvent(id->eventId);
    const krel::string_ref key("alternativeSourceRedirects");
    std::int32_t redirects = 0;
    if (id) {
        const krel::string& text = id->attribute(key).value;
        redirects = id->intAttribute(key);
        if (redirects == 0 && text.view() != "0")
            id->setAttribute(key, krel::string_ref("0"));
    }
    if (!id || redirects >= maxAlternativeServiceRedirects)
        return;
    const Rurezizer::EventHistory::Event::Pointer copy = id->clone();
    EventPointer next(static_cast<CallEvent*>(copy.get()));
    krel::string count;
    krel::format(count, "%{}", redirects + 1);
    next->setAttribute(key, count.view());
    placeCallThroughCallHandler(std::move(next), dialAction);
}

void RepositoryImpl::fireSomeStatusChanged(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    RepositoryStorage::CallPointer details;
    {
        const Guard held(mLock);
        details = mStorage.findCall(id.get());
    }
    if (!details || !details->call) {
        logNonExisting("fireSomeStatusChanged", id.get());
        return;
    }
    mSomeStatusObservers.callAll(logFailedListener, id);
    tellCallChanged(*details->call);
    details->call->setSomeStatusMessage(this, &RepositoryNotifications::fireSomeStatusChanged);
}

krel::handle2 RepositoryImpl::subscribeToCallStateChanged(CallStateCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mCallStateObservers.add(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToObjectStateChanged(ObjectStateCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mObjectStateObservers.add(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToSomeStatusChanged(EventCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mSomeStatusObservers.add(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToRecordingFinished(RecordingFinishedCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mRecordingFinishedObservers.add(std::move(callback));
}

// ---- auto-answer

bool RepositoryImpl::checkAutoAnswer(Base& call) {
    const std::int64_t due = call.deferredFireTime();
    if (due == 0 || krel::time::now_seconds64().value < due)
        return false;
    if (call.state() != State::IncomingRinging)
        return false;
    const auto preferences = sharedPreferences();
    SharedKeys* keys = preferences && preferences->isLoaded() ? preferences->keysPointer() : nullptr;
    const krel::string mode =
        keys ? keys->pgMode.getCurrentValue() : krel::string(krel::string_ref("always"));
    if (mode.view() == "always" ||
        (mode.view() == "idle" && applicationState() != Application::Lifecycle::State::Active().value())) {
        autoAnswer(call);
        return true;
    }
    return false;
}

bool RepositoryImpl::autoAnswer(Base& call) {
    const State::Type state = call.state();
    if (state != State::IncomingTrying && state != State::IncomingRinging && state != State::IncomingIgnored)
        krel::throw_general_exception("Call is not in a state that can be auto-answered", KREL_LOCATION);
    if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
        log.message("acceptIncomingCall from autoAnswer\n");
    // The marker outlives a refused answer: the call was offered to auto-answer either way.
    const EventPointer event = call.event();
    if (event)
        event->setAttribute(krel::string_ref(CallEvent::autoAnswerMarkerKey), krel::string_ref("true"));
    return acceptThroughCallHandler(event, 0);
}

} // namespace Call
