#include "Gui/Call/CallProgress/CallProgressScreen.h"

#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "krel_incident.h"
#include "Qt/krel_qt_string.h"
#include "shared/Call/RejectReason.h"
#include "shared/EventHistory/Event.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"

#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace {

constexpr char origin[] = "CallProgressScreen";

QString partyOf(const Rurezizer::EventHistory::CallEvent& call) {
    const Rurezizer::EventHistory::RemoteUser& remote = Rurezizer::EventHistory::getRemoteUser(call);
    if (!remote.displayName.empty())
        return krel::qt::to_qstring(remote.displayName.view());
    return krel::qt::to_qstring(remote.transportUri.view());
}

Rurezizer::Instance::Calls* callsArea() {
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->calls.get() : nullptr;
}

} // namespace

CallProgressScreen::Actions CallProgressScreen::sdkActions() {
    Actions actions;
    actions.endCall = [](const CallEventPointer& call, const krel::string& why) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("CallManagerServiceImpl::endCall");
            s.add_field("Origin", why);
        }
        if (Rurezizer::Instance::Calls* const calls = callsArea())
            calls->hangup(call, why);
    };
    actions.rejectCall = [](const CallEventPointer& call, const krel::string& description) {
        if (Rurezizer::Instance::Calls* const calls = callsArea())
            calls->reject(call, Call::RejectReason(description, Call::RejectReason::Type::User()));
    };
    return actions;
}

CallProgressScreen::CallProgressScreen(QWidget* parent)
    : CallProgressScreen(sdkActions(), CallProgressBase::sdkEnvironment(), parent) {}

CallProgressScreen::CallProgressScreen(Actions actions, CallProgressBase::Environment environment, QWidget* parent)
    : CallProgressBase(parent, std::move(environment)), _actions(std::move(actions)) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CallProgressScreen"));
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    _party = new QLabel(this);
    _party->setObjectName(QStringLiteral("callPartyLabel"));
    _state = new QLabel(this);
    _state->setObjectName(QStringLiteral("callStateLabel"));
    _end = new QPushButton(this);
    _end->setObjectName(QStringLiteral("endCallButton"));
    _end->setText(QStringLiteral("End"));
    layout->addWidget(_party);
    layout->addWidget(_state);
    layout->addWidget(_end);
    layout->addStretch();
    connect(_end, &QPushButton::clicked, this, [this] { callParticipantOnEndCall(firstCallOfGroup()); });
    connect(this, &CallProgressBase::callGroupIdChanged, this, &CallProgressScreen::onCallGroupIdChanged);
}

CallProgressScreen::~CallProgressScreen() = default;

void CallProgressScreen::configureForCallGroup(const krel::string& callGroupId) {
    reset();
    CallProgressBase::configureForCallGroup(callGroupId);
    Q_EMIT onConfiguredForCallGroup();
}

void CallProgressScreen::reset() {
    clearCallGroupId();
    _party->clear();
    _state->clear();
}

void CallProgressScreen::adaptToScreenHeight(int) {}

QString CallProgressScreen::partyText() const {
    return _party->text();
}

QString CallProgressScreen::stateText() const {
    return _state->text();
}

void CallProgressScreen::onCallStateChanged(Call::State::Type state, const CallEventPointer& call) {
    CallProgressBase::onCallStateChanged(state, call);
    if (!Call::isTerminalState(state) || callGroupId().empty())
        return;
    Rurezizer::Instance::Calls* const calls = callsArea();
    if (calls == nullptr || !call || calls->conferences()->getCallGroupId(call) != callGroupId())
        return;
    if (CallUtils::isConference(callGroupId()) && CallUtils::groupCalls(callGroupId()).size() == 1) {
        const krel::string group = callGroupId();
        configureForCallGroup(group);
    }
    if (!CallUtils::groupHasLiveCall(callGroupId())) {
        reset();
        Q_EMIT callProgressScreenOnClose(this);
    }
}

void CallProgressScreen::onCollapsedPanel(int) {}

void CallProgressScreen::onApplicationWindowMoved() {}

void CallProgressScreen::on_switchToDialogLayoutButton_clicked() {
    Q_EMIT callProgressSwitchToDialogLayout(this, callGroupId());
}

void CallProgressScreen::onCallGroupIdChanged() {}

void CallProgressScreen::callParticipantOnEndCall(Rurezizer::EventHistory::CallEvent::Pointer) {
    Rurezizer::Instance::Calls* const calls = callsArea();
    for (const CallEventPointer& call : CallUtils::groupCalls(callGroupId())) {
        if (calls == nullptr || !calls->hasCall(call))
            continue;
        const Call::State::Type state = calls->getState(call);
        if (state == Call::State::IncomingTrying || state == Call::State::IncomingRinging) {
            if (_actions.rejectCall)
                _actions.rejectCall(call, krel::string(origin));
        } else if (_actions.endCall) {
            _actions.endCall(call, krel::string(origin));
        }
    }
    reset();
    Q_EMIT callProgressScreenOnClose(this);
}

void CallProgressScreen::configureForSingleCall(CallEventPointer callEvent) {
    _party->setText(callEvent ? partyOf(*callEvent) : QString());
}

void CallProgressScreen::configureForConference() {
    _party->setText(CallUtils::groupParticipantNames(callGroupId()));
}

void CallProgressScreen::updateCallStateOrDuration() {
    if (callGroupId().empty() && _party->text().isEmpty())
        return;
    _state->setText(CallUtils::groupStatusText(callGroupId()));
}

void CallProgressScreen::setMuted(bool muted) {
    if (Rurezizer::Instance* const sdk = Rurezizer::instance())
        sdk->audio->setMicrophoneMuted(static_cast<Rurezizer::Microphone::Type>(2), muted);
}

void CallProgressScreen::updateAudioDeviceWarning() {}

void CallProgressScreen::hideEvent(QHideEvent* event) {
    Q_EMIT callScreenHidden();
    CallProgressBase::hideEvent(event);
}
