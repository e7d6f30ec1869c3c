#include "Gui/MainApplicationScreenWidgets/CallShortcutsManager.h"

#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Services/Call/CallManagerService.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "shared/Call/CallBase.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
// After the SDK's facade headers: they name the SDK's call namespace from inside Rurezizer, which
// the GUI logic's Rurezizer::Call would hide.
#include "gui.softphone/shared/Call/CallControlService.h"

#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QShortcut>

namespace Rurezizer::Call {

namespace {

using CallPointer = CallShortcutsManager::CallPointer;

Instance::Calls* sdk() {
    Instance* instance = Rurezizer::instance();
    return instance != nullptr ? instance->calls.get() : nullptr;
}

class SdkCalls final : public CallShortcutsManager::Calls {
public:
    krel::string visibleCallGroupId() override {
        Instance::Calls* calls = sdk();
        if (calls == nullptr)
            return {};
        return calls->conferences()->getActiveGroupId().value_or(krel::string());
    }
    void acceptCall(const CallPointer& call, krel::string_ref origin) override {
        if (const auto manager = ::Rurezizer::Calls::callManager())
            (void)manager->acceptCall(call, origin);
    }
    void endCall(const CallPointer& call, krel::string_ref origin) override {
        if (const auto manager = ::Rurezizer::Calls::callManager())
            (void)manager->endCall(call, origin);
    }
    void rejectCall(const CallPointer& call, const ::Call::RejectReason& reason) override {
        if (const auto manager = ::Rurezizer::Calls::callManager())
            (void)manager->rejectCall(call, reason);
    }
    // The call control service toggles the group as the active one: making it active resumes its
    // calls, leaving no group active holds them. Without that service, a group counts as held when
    // every live call of it is held on our side: then all of them are resumed, otherwise all of
    // them are held, so that a half-held conference ends up held.
    void toggleGroupHold(const krel::string& groupId) override {
        if (const auto control = SdkServiceHolder::get<CallControlService>().lock()) {
            (void)control->toggleHold(CallControlService::CallScreenScope{groupId, {}});
            return;
        }
        Instance::Calls* calls = sdk();
        if (calls == nullptr)
            return;
        krel::array<CallPointer> live;
        bool held = true;
        for (const CallPointer& call : calls->conferences()->getGroupCalls(groupId)) {
            if (!call || ::Call::isTerminalState(calls->getState(call)))
                continue;
            live.push_back(call);
            held = held && calls->getHoldStates(call).local == ::Call::HoldState::held;
        }
        for (const CallPointer& call : live)
            (void)calls->setHold(call, !held);
    }
    void toggleMute() override {
        if (const auto manager = ::Rurezizer::Calls::callManager())
            manager->toggleMicrophoneMute();
    }
    bool hasCall(const CallPointer& call) override {
        Instance::Calls* calls = sdk();
        return calls != nullptr && calls->hasCall(call);
    }
    std::int32_t recordingState(const CallPointer& call) override {
        Instance::Calls* calls = sdk();
        return calls != nullptr ? calls->getRecordingStatus(call).state : ::Call::RecordingStatus::notRecording;
    }
    void setGroupRecording(const CallPointer& call, bool record) override {
        if (Instance::Calls* calls = sdk())
            (void)calls->setGroupRecording(call, record);
    }
    bool groupHasLiveCall(const krel::string& groupId) override { return CallUtils::groupHasLiveCall(groupId); }
    krel::string firstLiveGroup() override { return CallUtils::firstLiveGroup(); }
    CallPointer mainCallOfGroup(const krel::string& groupId) override { return CallUtils::mainCallOfGroup(groupId); }
    CallPointer firstCallOfGroup(const krel::string& groupId) override { return CallUtils::firstCallOfGroup(groupId); }
    krel::array<CallPointer> groupCalls(const krel::string& groupId) override { return CallUtils::groupCalls(groupId); }
    ::Call::State::Type callState(const CallPointer& call) override { return CallUtils::callState(call); }
};

const PreferenceKeys::GuiKeys_Desktop& sdkKeys() {
    using Service = PreferenceKeys::PreferenceKeysService<PreferenceKeys::GuiKeys_Desktop>;
    const krel::shared_ptr<Service> service = SdkServiceHolder::get<Service>().lock();
    if (!service)
        krel::raise(krel::runtime_exception("The call shortcuts have no desktop key set"), KREL_LOCATION);
    // The key set lives as long as its service, which is registered for the whole run.
    return service->keys();
}

} // namespace

std::unique_ptr<CallShortcutsManager::Calls> CallShortcutsManager::sdkCalls() {
    return std::make_unique<SdkCalls>();
}

CallShortcutsManager::CallShortcutsManager(QObject* parent) : CallShortcutsManager(parent, sdkKeys(), sdkCalls()) {}

CallShortcutsManager::CallShortcutsManager(QObject* parent, const PreferenceKeys::GuiKeys_Desktop& keys,
                                           std::unique_ptr<Calls> calls)
    : _calls(std::move(calls)) {
    const ::PreferenceKeys::Key<QKeySequence>* const ordered[] = {&keys.acceptCallShortcutKey, &keys.endCallShortcutKey,
                                                                  &keys.holdUnholdShortcutKey, &keys.muteShortcutKey,
                                                                  &keys.recordShortcutKey};
    for (std::int32_t index = 0; index < 5; ++index)
        _shortcuts.insert(index, setupShortcut(*ordered[index], parent, krel::callback<void()>([this, index] { run(index); })));
}

// The shortcuts stay with their parent: only the activations that would reach this object end here.
// The key subscriptions end with the disposer base.
CallShortcutsManager::~CallShortcutsManager() {
    for (const QPointer<QShortcut>& shortcut : std::as_const(_shortcuts))
        if (shortcut)
            QObject::disconnect(shortcut.data(), &QShortcut::activated, nullptr, nullptr);
}

QShortcut* CallShortcutsManager::shortcut(Action action) const {
    return _shortcuts.value(static_cast<std::int32_t>(action)).data();
}

QShortcut* CallShortcutsManager::setupShortcut(const ::PreferenceKeys::Key<QKeySequence>& key, QObject* parent,
                                               krel::callback<void()> action) {
    auto* shortcut = new QShortcut(QKeySequence(), parent, nullptr, nullptr, Qt::ApplicationShortcut);
    QObject::connect(shortcut, &QShortcut::activated, shortcut, [action = std::move(action)] { action(); });
    // The parent may go first (the window closes before the manager is dropped): a key change then
    // finds no shortcut.
    const QPointer<QShortcut> guarded(shortcut);
    add(key.getCurrentValueBelt().subscribe([guarded](const QKeySequence& sequence) {
        if (!guarded)
            return;
        guarded->setKey(sequence);
        guarded->setEnabled(!sequence.isEmpty());
    }));
    return shortcut;
}

krel::string CallShortcutsManager::targetCallGroupId() {
    krel::string visible = _calls->visibleCallGroupId();
    if (!visible.empty() && _calls->groupHasLiveCall(visible))
        return visible;
    return _calls->firstLiveGroup();
}

CallPointer CallShortcutsManager::targetCall(const krel::string& groupId) {
    if (groupId.empty())
        return {};
    CallPointer call = _calls->mainCallOfGroup(groupId);
    return call ? call : _calls->firstCallOfGroup(groupId);
}

void CallShortcutsManager::run(std::int32_t index) {
    switch (static_cast<Action>(index)) {
    case Action::AcceptCall:
        if (const CallPointer call = targetCall(targetCallGroupId()))
            _calls->acceptCall(call, origin);
        break;
    case Action::EndCall: {
        const krel::string group = targetCallGroupId();
        if (group.empty())
            break;
        for (const CallPointer& call : _calls->groupCalls(group)) {
            if (!call || !_calls->hasCall(call))
                continue;
            const ::Call::State::Type state = _calls->callState(call);
            if (state == ::Call::State::IncomingTrying || state == ::Call::State::IncomingRinging ||
                state == ::Call::State::IncomingIgnored)
                _calls->rejectCall(call, ::Call::RejectReason(krel::string(rejectDescription), ::Call::RejectReason::Type::User()));
            else
                _calls->endCall(call, origin);
        }
        break;
    }
    case Action::HoldResume:
        if (const krel::string group = targetCallGroupId(); !group.empty())
            _calls->toggleGroupHold(group);
        break;
    case Action::Mute:
        _calls->toggleMute();
        break;
    case Action::Record:
        if (const CallPointer call = targetCall(targetCallGroupId()); call && _calls->hasCall(call))
            _calls->setGroupRecording(call, _calls->recordingState(call) != ::Call::RecordingStatus::recording);
        break;
    default:
        break;
    }
}

} // namespace Rurezizer::Call
