/*
 * Turns user actions and SDK reports about one call group into SDK calls and screen refreshes.
 * configureForCallGroup must come first: it stores the group id that the other methods work from,
 * then picks one of two subclass hooks by the number of calls and refreshes the screen. State,
 * hold and redirect reports and timer ticks all end in updateCallStateOrDuration, device changes
 * in updateAudioDeviceWarning, so a subclass draws in those two places. Hold, record and join act
 * on the SDK directly and report their outcome only through the return value.
 */
#include "Gui/Call/CallProgress/CallProgressBase.h"

#include "Gui/Translation.h"
#include "Rurezizer/SoftphoneSDKAppInterface.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Services/Timer/RefreshTimerService.h"
#include "krel_random_string.h"
#include "shared/Call/CallState.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/SdkServiceHolder.h"

#include <utility>
#include <vector>

namespace {

using Calls = Rurezizer::Instance::Calls;
using Conferences = Rurezizer::Instance::Calls::Conferences;

Calls* callsArea() {
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    // Both the instance and its calls area can be null, so callers test the result before using
    // it.
    return sdk != nullptr ? sdk->calls.get() : nullptr;
}

Conferences* conferences() {
    Calls* const calls = callsArea();
    return calls != nullptr ? calls->conferences() : nullptr;
}

// A call the SDK still holds and that has not ended.
bool isLive(Calls& calls, const CallProgressBase::CallEventPointer& call) {
    // hasCall is asked first, so the state is read only for a call the SDK still holds.
    return calls.hasCall(call) && !Call::isTerminalState(calls.getState(call));
}

bool isActiveGroup(Conferences& c, const krel::string& groupId) {
    // When no group is active the optional is empty and no id matches, which makes every
    // conference count as held.
    const krel::optional<krel::string> active = c.getActiveGroupId();
    return active && active->view() == groupId.view();
}

} // namespace

CallProgressBase::Environment CallProgressBase::sdkEnvironment() {
    Environment environment;
    // Nothing else follows the visible group yet: the screens that would (the call manager's
    // listeners) are not part of the program.
    environment.setVisibleCallGroupId = [](const krel::string&) {};
    environment.showNotificationBar = [](const QString& text, std::int32_t kind, std::int32_t displayMs) {
        // The window is looked up at each notice and not captured, so the function can be stored
        // before there is a window; without one the notice is dropped.
        Rurezizer::SoftphoneSDKAppInterface* const app = Rurezizer::SoftphoneSDKAppInterface::current();
        Rurezizer::MainScreenInterface* const window = app != nullptr ? app->window() : nullptr;
        if (window == nullptr)
            return;
        NotificationBarRequest request;
        request.setMessage(text).setDisplayTime(displayMs).setShowDuringCalls(true);
        request.kind = kind;
        request.anchorMode = NotificationBarRequest::DetailsPane;
        window->showNotificationBar(std::move(request));
    };
    environment.observeRefreshTicks = [](krel::callback<void()> callback) {
        if (Rurezizer::instance() == nullptr)
            return krel::handle2();
        // The locked pointer keeps the service alive while the subscription is made. If the
        // service is gone, the caller gets an empty handle and no ticks.
        krel::shared_ptr<Timer::RefreshTimerService> timer =
            Rurezizer::SdkServiceHolder::get<Timer::RefreshTimerService>().lock();
        return timer ? timer->observeTicks(std::move(callback)) : krel::handle2();
    };
    return environment;
}

CallProgressBase::CallProgressBase(QWidget* parent, Environment environment)
    : QWidget(parent), _environment(std::move(environment)) {
    // The callback captures this and calls a pure virtual, so it may only run once the subclass is
    // built. The handle goes to the object's own handle disposer through add.
    if (_environment.observeRefreshTicks)
        add(_environment.observeRefreshTicks([this] { updateCallStateOrDuration(); }));
}

CallProgressBase::~CallProgressBase() = default;

void CallProgressBase::configureForCallGroup(const krel::string& callGroupId) {
    // Configuring the same group again refreshes the screen but emits no callGroupIdChanged. The
    // id is stored before the signal, so a slot reads the new one.
    if (callGroupId.view() != _callGroupId.view()) {
        _callGroupId = callGroupId;
        Q_EMIT callGroupIdChanged();
    }
    if (_environment.setVisibleCallGroupId)
        _environment.setVisibleCallGroupId(callGroupId);
    const CallUtils::CallList calls = CallUtils::groupCalls(_callGroupId);
    // A group without calls keeps its id and is still announced as visible, but no hook runs, so
    // the screen's contents stay as they were.
    if (calls.empty())
        return;
    if (calls.size() == 1)
        configureForSingleCall(calls[0]);
    else
        configureForConference();
    updateCallStateOrDuration();
    updateAudioDeviceWarning();
}

CallProgressBase::CallEventPointer CallProgressBase::firstCallOfGroup() const {
    return CallUtils::firstCallOfGroup(_callGroupId);
}

bool CallProgressBase::toggleHold() {
    Calls* const calls = callsArea();
    if (calls == nullptr)
        return false;
    Conferences& c = *calls->conferences();
    const Conferences::CallEventSet groupCallSet = c.getGroupCalls(_callGroupId);
    if (groupCallSet.size() > 1) {
        // A conference is held by not being the active group, so resuming it means activating it;
        // the calls' own hold flags are not touched here.
        if (!isActiveGroup(c, _callGroupId)) {
            c.activateGroup(_callGroupId);
            return true;
        }
        // An empty optional leaves no group active, which isCallGroupOnHold then reads as held.
        c.activateGroup(krel::optional<krel::string>());
        return false;
    }
    if (groupCallSet.empty())
        return false;
    const CallEventPointer call = *groupCallSet.begin();
    if (!isLive(*calls, call))
        return false;
    // Read before the change, so it is the old state and also the answer: a held call is resumed,
    // its group made active, and true returned. Holding a call leaves the active group alone.
    const bool held = CallUtils::isCallHeldLocally(call);
    calls->setHold(call, !held);
    if (held)
        c.activateGroup(_callGroupId);
    return held;
}

bool CallProgressBase::toggleRecording() {
    Calls* const calls = callsArea();
    const CallEventPointer call = firstCallOfGroup();
    if (calls == nullptr || !call || !isLive(*calls, call))
        return false;
    // The first call's status decides for the whole group: if it is recording, the group's
    // recording is stopped, otherwise started.
    const bool recording = calls->getRecordingStatus(call).state == Call::RecordingStatus::recording;
    calls->setGroupRecording(call, !recording);
    return true;
}

krel::string CallProgressBase::joinAllCalls() {
    Calls* const calls = callsArea();
    if (calls == nullptr)
        return {};
    Conferences& c = *calls->conferences();
    // Only live calls count: a group whose other calls have ended (and wait to be closed) is not a
    // conference, and a group of ended calls has nothing to join.
    std::vector<std::pair<krel::string, std::vector<CallEventPointer>>> groups;
    // The groups and their live calls are copied out before anything is moved, because the moves
    // below change the very sets being read.
    for (const krel::string& id : c.getGroups()) {
        std::vector<CallEventPointer> live;
        for (const CallEventPointer& call : c.getGroupCalls(id))
            if (!Call::isTerminalState(calls->getState(call)))
                live.push_back(call);
        if (!live.empty())
            groups.emplace_back(id, std::move(live));
    }
    if (groups.size() <= 1)
        return {};
    krel::string target;
    for (const auto& [id, live] : groups)
        if (live.size() > 1) {
            target = id;
            break;
        }
    // With live calls {A: 1, B: 2, C: 1} the target is B and the calls of A and C move there. With
    // {A: 1, B: 1} no group qualifies, so a new id is generated and both calls move.
    if (target.empty()) {
        krel::string key("confcall");
        key.append(krel::generate_random_string(10).view());
        target = c.generateGroupId(key);
    }
    for (const auto& [id, live] : groups) {
        if (id.view() == target.view())
            continue;
        for (const CallEventPointer& call : live)
            c.move(call, target);
    }
    return target;
}

bool CallProgressBase::isCallGroupOnHold() const {
    Calls* const calls = callsArea();
    if (calls == nullptr)
        return false;
    Conferences& c = *calls->conferences();
    const Conferences::CallEventSet groupCallSet = c.getGroupCalls(_callGroupId);
    if (groupCallSet.size() > 1)
        return !isActiveGroup(c, _callGroupId);
    if (groupCallSet.empty())
        return false;
    return CallUtils::isCallHeldLocally(*groupCallSet.begin());
}

bool CallProgressBase::concernsThisGroup(const CallEventPointer& call) const {
    Conferences* const c = conferences();
    // A null or unknown call gives an empty id, which equals _callGroupId while no group is shown.
    // Subclass refreshes therefore have to cope with an empty group id.
    const krel::string group = c != nullptr && call ? c->getCallGroupId(call) : krel::string();
    return group.view() == _callGroupId.view();
}

void CallProgressBase::onCallStateChanged(Call::State::Type, const CallEventPointer& call) {
    if (concernsThisGroup(call))
        updateCallStateOrDuration();
}

void CallProgressBase::onCallHoldStateChanged(Call::HoldState, const CallEventPointer& call) {
    if (concernsThisGroup(call))
        updateCallStateOrDuration();
}

void CallProgressBase::onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData) {
    // The report is not matched to a group, so any redirect change refreshes the screen.
    updateCallStateOrDuration();
}

void CallProgressBase::onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot&) {
    updateAudioDeviceWarning();
}

void CallProgressBase::onMuteChanged(bool muted, Rurezizer::Microphone::Type) {
    if (_environment.showNotificationBar)
        _environment.showNotificationBar(Rurezizer::translated(muted ? "mic_muted" : "mic_unmuted"), muteNoticeKind,
                                         muteNoticeMs);
}
