/*
 * Shows one call group in a fixed-size window of its own, with party, state text, an audio device
 * warning and buttons for audio route, hold, end and mute. The constructor builds the widgets,
 * then configureForCallGroup fills in the party and lets the base class drive the refreshes.
 * Clicks go out through the _actions functions or the base's toggleHold, and the buttons are then
 * set from the resulting state. The window closes itself when its group disappears or its last
 * live call ends; closeEvent sets _closing, after which refreshes and further closing do nothing.
 */
#include "Gui/Call/CallProgress/CallProgressDialog.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Services/Call/CallManagerService.h"
#include "Gui/MainApplicationScreen.h"
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "krel_incident.h"
#include "krel_peer_address.h"
#include "shared/Call/CallState.h"
#include "shared/Contacts/QuickDialStorage.h"
#include "shared/EventHistory/Event.h"
#include "shared/Events/Events.h"
#include "shared/Events/GenericBus.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/RTP/MicrophoneType.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QVariant>

#include <utility>

namespace {

using Calls = Rurezizer::Instance::Calls;
using Conferences = Rurezizer::Instance::Calls::Conferences;
using DesktopKeys =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;

constexpr char goneMessage[] = "Call Group Doesn't Doesn't Exists In Repository Anymore";
// The picture and the initials share this square; the 96px corner radius in their style sheets is
// half of 192 and makes them circles, so the two values must change together.
constexpr int avatarSide = 192;
// Left free on each side of the name: the text is elided to the window width less 2 * 16 = 32
// pixels.
constexpr int titleMargin = 16;

Calls* callsArea() {
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->calls.get() : nullptr;
}

Rurezizer::Instance::Audio* audioArea() {
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->audio.get() : nullptr;
}

Rurezizer::QuickDial::Storage* quickDialStore() {
    return Rurezizer::Context::currentOrNull() != nullptr ? Rurezizer::Context::currentQuickDialStorage()
                                                          : nullptr;
}

// The sound server lists a monitor of every output among its sources: never a microphone.
bool isMicrophone(const Rurezizer::AudioDevice& device) {
    // Capability is a bit mask, so a device that can both record and play passes this test and
    // isSpeaker, and is listed on both sides of the route menu.
    return (device.Capability & Rurezizer::AudioDevice::canRecord) != 0 &&
           !krel::qt::to_qstring(device.Uid).endsWith(QLatin1String(".monitor"));
}

bool isSpeaker(const Rurezizer::AudioDevice& device) {
    return (device.Capability & Rurezizer::AudioDevice::canPlay) != 0;
}

// Initials stand for a party only when they are plain letters; a name of digits or other scripts
// gets the default picture.
bool hasLetterInitials(const QString& name) {
    if (name.trimmed().isEmpty())
        return false;
    // Only unaccented Latin letters pass: initials "JS" are shown, while initials holding a digit
    // or an accented letter make the whole name fall back to the picture.
    for (const QChar c : LoggedUserInfo::initials(name))
        if (!((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('z'))))
            return false;
    return true;
}

QPushButton* actionButton(const char* name, QSize size, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    // Equal minimum and maximum sizes keep the layout from stretching the button.
    button->setMinimumSize(size);
    button->setMaximumSize(size);
    // The button is reached with the Tab key but does not take the focus when clicked.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QLabel* centredLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

CallProgressDialog::Actions CallProgressDialog::sdkActions() {
    // Each function looks the SDK up when it is called and captures nothing, so the set can be
    // made before the SDK exists and outlive it. Without the SDK the queries give false or empty
    // values and the commands do nothing.
    Actions actions;
    actions.isCallAlive = [](const CallEventPointer& call) {
        Calls* const calls = callsArea();
        // The order matters: a null call is ruled out before the SDK is asked, and the state is
        // read only for a call the SDK holds.
        return calls != nullptr && call && calls->hasCall(call) &&
               !Call::isTerminalState(calls->getState(call));
    };
    actions.endCall = [](const CallEventPointer& call, const krel::string& origin) {
        if (const auto manager = Rurezizer::Calls::callManager())
            (void)manager->endCall(call, origin.view());
    };
    actions.isMicrophoneMuted = [] {
        Rurezizer::Instance::Audio* const audio = audioArea();
        return audio != nullptr && audio->isMicrophoneMuted(Rurezizer::Microphone::Physical);
    };
    actions.setMicrophoneMuted = [](bool muted) {
        if (Rurezizer::Instance::Audio* const audio = audioArea())
            audio->setMicrophoneMuted(Rurezizer::Microphone::Physical, muted);
    };
    actions.audioDevices = [] {
        Rurezizer::Instance::Audio* const audio = audioArea();
        // An empty snapshot holds no microphone, so without the SDK the window shows its audio
        // device warning.
        return audio != nullptr ? audio->getAvailableAudioDevices() : Rurezizer::AudioDeviceSnapshot();
    };
    actions.currentAudioDeviceUid = [](Rurezizer::AudioDeviceType side) {
        Rurezizer::Instance::Audio* const audio = audioArea();
        return audio != nullptr ? audio->getCurrentAudioDevice(side).Uid : krel::string();
    };
    actions.choosePreferredAudioDevice = [](Rurezizer::AudioDeviceType side, const krel::string& uid) {
        // The locked service is held to the end of the function, because keys points into it.
        const auto service = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
        Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop* const keys =
            service ? service->keysPointer() : nullptr;
        // Nothing is written until the preferences have been loaded.
        if (keys == nullptr || !service->isLoaded())
            return;
        // Has to be a reference: setValue and changed must work on the stored key and not on a
        // copy.
        auto& key = side == Rurezizer::AudioDeviceInput ? keys->preferredInputDeviceUid
                                                        : keys->preferredOutputDeviceUid;
        key.setValue(uid);
        // The voice unit takes a new preferred device at the settings pass the change asks for.
        if (!key.changed())
            return;
        if (const auto bus = Rurezizer::SdkServiceHolder::get<Events::SdkBus>().lock())
            bus->post(Events::SdkEvent(Events::Event::SettingsChanged{}));
    };
    return actions;
}

CallProgressDialog::CallProgressDialog(MainApplicationScreen* mainScreen, QWidget* parent)
    : CallProgressDialog(mainScreen, sdkActions(), CallProgressBase::sdkEnvironment(), parent) {}

CallProgressDialog::CallProgressDialog(MainApplicationScreen* mainScreen, Actions actions,
                                       CallProgressBase::Environment environment, QWidget* parent)
    : CallProgressBase(parent, std::move(environment)), _mainScreen(mainScreen),
      _actions(std::move(actions)) {
    // Comes first, because everything below uses the widgets it creates. The base constructor has
    // already run and may have subscribed to the refresh ticks by then.
    buildForm();
    _warningContainer->hide();
    _warningContainer->findChild<QWidget*>(QStringLiteral("audioDeviceWarningWidget"))
        ->setStyleSheet(QStringLiteral("background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, "
                                       "stop:0 #F1D58D, stop:1 #F8EE8F); border-top-left-radius: 8px; "
                                       "border-top-right-radius: 8px; border-bottom-right-radius: 8px; "
                                       "border-bottom-left-radius: 8px;"));
    _audioRouteButton->setToolTip(Rurezizer::translated("select_audio_route"));
    _endButton->setToolTip(Rurezizer::translated("end_call"));
    _endButton->setText(Rurezizer::translated("end_call"));
    connect(_muteButton, &QPushButton::clicked, this, &CallProgressDialog::on_muteButton_clicked);
    connect(_holdButton, &QPushButton::clicked, this, &CallProgressDialog::on_holdCallButton_clicked);
    connect(_endButton, &QPushButton::clicked, this, &CallProgressDialog::on_endCallButton_clicked);
    connect(_audioRouteButton, &QPushButton::clicked, this,
            &CallProgressDialog::on_selectAudioRouteButton_clicked);
    // Each action may be left empty, so it is tested before the call; an empty one counts as not
    // muted. No group is set yet, so the hold button starts unchecked.
    setMuteButtonState(_actions.isMicrophoneMuted && _actions.isMicrophoneMuted());
    updateHoldButton();

    // A quick-dial entry may name the party: the name shown follows the store's changes.
    if (Rurezizer::QuickDial::Storage* const store = quickDialStore())
        store->changeListeners().add(Rurezizer::Contacts::ChangeListeners::ownerKey(this), [this] {
            // The group is looked up again at each change, since the window may show another group
            // by then. When it has no calls, the last party stays on screen.
            const CallUtils::CallList calls = CallUtils::groupCalls(callGroupId());
            if (!calls.empty())
                showParty(Rurezizer::EventHistory::getRemoteUser(*calls[0]));
        });
}

CallProgressDialog::~CallProgressDialog() {
    // The listener captures this and must not outlive the window. The key is derived from the same
    // pointer as at registration, and the store is looked up again because it may be gone.
    if (Rurezizer::QuickDial::Storage* const store = quickDialStore())
        store->changeListeners().remove(Rurezizer::Contacts::ChangeListeners::ownerKey(this));
}

void CallProgressDialog::buildForm() {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CallProgressDialog"));
    // Makes this a top-level window even when it has a parent, which then only owns it.
    setWindowFlag(Qt::Window);
    resize(windowWidth, windowHeight);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(windowWidth, windowHeight);
    setWindowTitle(QString());

    auto* outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("verticalLayout_3"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* container = new QWidget(this);
    container->setObjectName(QStringLiteral("CallProgressScreenContainerWidget"));
    container->setFixedSize(windowWidth, windowHeight);
    outer->addWidget(container);
    auto* column = new QVBoxLayout(container);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);

    _warningContainer = new QWidget(container);
    _warningContainer->setObjectName(QStringLiteral("audioDeviceWarningContainerWidget"));
    auto* warningOuter = new QVBoxLayout(_warningContainer);
    auto* warning = new QWidget(_warningContainer);
    warning->setObjectName(QStringLiteral("audioDeviceWarningWidget"));
    warningOuter->addWidget(warning);
    auto* warningInner = new QVBoxLayout(warning);
    warningInner->setSpacing(0);
    warningInner->setContentsMargins(5, 5, 5, 5);
    _warningLabel = centredLabel("audioDeviceWarningLabel", warning);
    _warningLabel->setWordWrap(true);
    warningInner->addWidget(_warningLabel);
    column->addWidget(_warningContainer);

    auto* info = new QWidget(container);
    info->setObjectName(QStringLiteral("CallProgressScreenInfoWidget"));
    auto* infoColumn = new QVBoxLayout(info);
    infoColumn->setSpacing(0);
    infoColumn->setContentsMargins(0, 0, 0, 0);
    infoColumn->addItem(new QSpacerItem(20, 17, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* avatarRow = new QWidget(info);
    avatarRow->setObjectName(QStringLiteral("contactInitialsAndAvatarWidgetRow"));
    auto* avatarRowLayout = new QHBoxLayout(avatarRow);
    auto* frame = new QFrame(avatarRow);
    frame->setObjectName(QStringLiteral("contactInitialsAndAvatarFrame"));
    frame->setFixedSize(avatarSide, avatarSide);
    frame->setStyleSheet(QStringLiteral("background-color: transparent;"));
    avatarRowLayout->addWidget(frame);
    // The initials and the picture are placed by geometry on the same spot of the frame and not by
    // a layout, so that one can replace the other without moving anything. showParty shows exactly
    // one of them.
    _initialsContainer = new QWidget(frame);
    _initialsContainer->setObjectName(QStringLiteral("contactInitialsContainerWidget"));
    _initialsContainer->setGeometry(0, 0, avatarSide, avatarSide);
    _initialsContainer->setStyleSheet(
        QStringLiteral("background-color: #7048C7;\ncolor: #7048C7;\nborder-radius: 96px;"));
    auto* initialsLayout = new QVBoxLayout(_initialsContainer);
    _initialsLabel = centredLabel("contactInitialsLabel", _initialsContainer);
    QFont initialsFont = _initialsLabel->font();
    initialsFont.setPointSize(64);
    _initialsLabel->setFont(initialsFont);
    initialsLayout->addWidget(_initialsLabel);
    _avatar = centredLabel("contactAvatar", frame);
    _avatar->setGeometry(0, 0, avatarSide, avatarSide);
    // The program has no default picture of its own yet: a plain circle stands for the party.
    _avatar->setStyleSheet(QStringLiteral("background-color: #9E9E9E; border-radius: 96px;"));
    _avatar->raise();
    // Raised last, so the initials lie above the picture while both are visible, before a party
    // has been set.
    _initialsContainer->raise();
    infoColumn->addWidget(avatarRow);

    auto* nameAndNumber = new QWidget(info);
    nameAndNumber->setObjectName(QStringLiteral("contactNameAndNumberWidget"));
    nameAndNumber->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    nameAndNumber->setMinimumSize(0, 120);
    nameAndNumber->setMaximumSize(QWIDGETSIZE_MAX, 120);
    auto* texts = new QVBoxLayout(nameAndNumber);
    texts->setSpacing(0);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addItem(new QSpacerItem(20, 4, QSizePolicy::Minimum, QSizePolicy::Expanding));
    _title = centredLabel("contactTitleLabel", nameAndNumber);
    _number = centredLabel("contactNumberLabel", nameAndNumber);
    _state = centredLabel("callStateOrDuration", nameAndNumber);
    texts->addWidget(_title);
    texts->addWidget(_number);
    texts->addWidget(_state);
    texts->addItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Expanding));
    infoColumn->addWidget(nameAndNumber);
    column->addWidget(info);

    auto* bar = new QWidget(container);
    bar->setObjectName(QStringLiteral("CallProgressScreenActionBar"));
    bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    bar->setMinimumSize(0, 100);
    bar->setMaximumSize(QWIDGETSIZE_MAX, 100);
    auto* buttons = new QHBoxLayout(bar);
    buttons->setObjectName(QStringLiteral("horizontalLayout"));
    buttons->setSpacing(20);
    // Only the top and bottom margins are replaced; left and right keep what the style gave the
    // layout.
    buttons->setContentsMargins(buttons->contentsMargins().left(), 13, buttons->contentsMargins().right(),
                                13);
    _audioRouteButton = actionButton("selectAudioRouteButton", QSize(24, 24), bar);
    _audioRouteButton->setFlat(true);
    _audioRouteButton->setText(QStringLiteral("\u266B"));
    _holdButton = actionButton("holdCallButton", QSize(56, 56), bar);
    // Qt flips a checkable button by itself on each click. The click handlers therefore set the
    // checked state again afterwards, so that the button shows the call's state and not the number
    // of clicks.
    _holdButton->setCheckable(true);
    _endButton = actionButton("endCallActionButton", QSize(56, 56), bar);
    _muteButton = actionButton("muteButton", QSize(56, 56), bar);
    _muteButton->setCheckable(true);
    // This stretching spacer and its twin after the last button keep the row centred.
    buttons->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons->addWidget(_audioRouteButton);
    buttons->addWidget(_holdButton);
    buttons->addWidget(_endButton);
    buttons->addWidget(_muteButton);
    buttons->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    column->addWidget(bar);
}

void CallProgressDialog::configureForCallGroup(const krel::string& callGroupId) {
    const CallUtils::CallList calls = CallUtils::groupCalls(callGroupId);
    // A group without calls leaves the old party on screen; the base is still called, so the id is
    // stored in either case.
    if (!calls.empty()) {
        const Rurezizer::EventHistory::RemoteUser& remote = Rurezizer::EventHistory::getRemoteUser(*calls[0]);
        setWindowTitle(krel::qt::to_qstring(remote.displayName));
        // Clears the previous group's text before the base call, whose refresh writes the new one.
        _state->clear();
        showParty(remote);
    }
    CallProgressBase::configureForCallGroup(callGroupId);
    // The microphone can have been muted elsewhere since the window was built, so the button is
    // read afresh for each group.
    setMuteButtonState(_actions.isMicrophoneMuted && _actions.isMicrophoneMuted());
    updateHoldButton();
}

void CallProgressDialog::showParty(const Rurezizer::EventHistory::RemoteUser& remoteUser) {
    const QString name = krel::qt::to_qstring(remoteUser.displayName);
    // A long name is cut at the window's width; the whole of it is the tool tip.
    _title->setText(_title->fontMetrics().elidedText(name, Qt::ElideRight, windowWidth - 2 * titleMargin));
    _title->setToolTip(name);
    // The address is parsed so that its text part is shown instead of the raw transport URI.
    _number->setText(krel::qt::to_qstring(krel::generic_peer_address::parse(remoteUser.transportUri).text));
    // No contact pictures reach the desktop yet: letter initials, else the default picture.
    if (hasLetterInitials(name)) {
        _avatar->hide();
        _initialsContainer->show();
        _initialsLabel->setText(LoggedUserInfo::initials(name));
        _initialsLabel->setStyleSheet(
            QStringLiteral(
                "font-family: %1; background-color: transparent; font-style: normal; font-weight: bold; "
                "font-size: 64px; text-align: center; color: %2;")
                .arg(LoggedUserInfo::themeFont(), QStringLiteral("#FFFFFF")));
    } else {
        _initialsContainer->hide();
        // Cleared as well as hidden, so that no initials of an earlier party stay in the label.
        _initialsLabel->clear();
        _avatar->show();
    }
}

QString CallProgressDialog::partyName() const {
    // The label itself may hold a shortened name, so the full one is read back from the tool tip
    // where showParty put it.
    return _title->toolTip();
}

QString CallProgressDialog::shownPartyName() const {
    return _title->text();
}

QString CallProgressDialog::partyNumber() const {
    return _number->text();
}

QString CallProgressDialog::partyInitials() const {
    // isHidden tells whether the widget itself was hidden, so the answer also holds while the
    // window is not on screen; isVisible would be false then.
    return _initialsContainer->isHidden() ? QString() : _initialsLabel->text();
}

QString CallProgressDialog::stateText() const {
    return _state->text();
}

bool CallProgressDialog::showsMuted() const {
    return _muteButton->isChecked();
}

bool CallProgressDialog::showsHeld() const {
    return _holdButton->isChecked();
}

bool CallProgressDialog::showsAudioDeviceWarning() const {
    return !_warningContainer->isHidden();
}

void CallProgressDialog::updateCallStateOrDuration() {
    // Ticks also arrive before a group is set and after closing has begun. In both cases there is
    // nothing to show, and the last text is left as it is.
    if (_closing || callGroupId().empty())
        return;
    _state->setText(CallUtils::groupStatusText(callGroupId()));
    // The tick, state and hold reports all pass through here, so a hold change that takes effect
    // after the click still reaches the button.
    updateHoldButton();
}

void CallProgressDialog::updateHoldButton() {
    // The checked state shows what is, the text what a click would do: a held group has the button
    // checked and reading "unhold". Setting it from code emits no clicked signal, so this cannot
    // start another toggle.
    const bool held = !callGroupId().empty() && isCallGroupOnHold();
    _holdButton->setChecked(held);
    _holdButton->setText(Rurezizer::translated(held ? "unhold" : "hold"));
    // Disabled once every call of the group has ended, as there is nothing left to hold or resume.
    _holdButton->setEnabled(CallUtils::groupHasLiveCall(callGroupId()));
}

void CallProgressDialog::updateAudioDeviceWarning() {
    bool microphone = false;
    // With no device query at all, microphone stays false and the warning is shown, just as with
    // an empty list.
    if (_actions.audioDevices)
        for (const Rurezizer::AudioDevice& device : _actions.audioDevices().devices)
            microphone = microphone || isMicrophone(device);
    // One usable microphone is enough. The test is repeated on each device change, so the warning
    // goes away when a microphone is plugged in.
    if (microphone) {
        _warningContainer->hide();
        return;
    }
    _warningLabel->setText(Rurezizer::translated("outgoing_audio_will_not_work_as_we_are_a"));
    _warningContainer->show();
}

void CallProgressDialog::setMuteButtonState(bool muted) {
    // Changes the button only and never the microphone, so it can be used to follow a mute report
    // without sending the mute back. The text names the next action: a muted microphone reads
    // "unmute".
    _muteButton->setChecked(muted);
    _muteButton->setText(Rurezizer::translated(muted ? "unmute" : "mute"));
}

void CallProgressDialog::setMuted(bool muted) {
    setMuteButtonState(muted);
    if (_actions.setMicrophoneMuted)
        _actions.setMicrophoneMuted(muted);
}

void CallProgressDialog::on_muteButton_clicked() {
    // The new state is the opposite of the microphone's and not of the button's, because Qt has
    // already flipped the button when this runs. Were the microphone muted elsewhere, the click
    // would still unmute it.
    const bool muted = !(_actions.isMicrophoneMuted && _actions.isMicrophoneMuted());
    if (_actions.setMicrophoneMuted)
        _actions.setMicrophoneMuted(muted);
    setMuteButtonState(muted);
}

void CallProgressDialog::on_holdCallButton_clicked() {
    // The answer is not needed: updateHoldButton reads the state again, which also undoes Qt's own
    // flip when nothing was toggled.
    toggleHold();
    updateHoldButton();
}

void CallProgressDialog::on_endCallButton_clicked() {
    // All calls of the group are ended, so in a conference the button hangs up on everyone; calls
    // that have already ended are skipped.
    for (const CallEventPointer& call : CallUtils::groupCalls(callGroupId()))
        if (_actions.isCallAlive && _actions.isCallAlive(call) && _actions.endCall)
            _actions.endCall(call, krel::string(endCallOrigin));
    // Closes without waiting for the calls to be reported as ended. If such a report has closed
    // the window already, this does nothing.
    closeWindow();
}

void CallProgressDialog::on_selectAudioRouteButton_clicked() {
    // At most one menu exists at a time. The old one is deleted later and not at once, since it
    // may still be handling the event that led here.
    if (_audioRouteMenu) {
        _audioRouteMenu->close();
        _audioRouteMenu->deleteLater();
        _audioRouteMenu = nullptr;
    }
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("audioRouteMenu"));
    // One snapshot serves both sections, so they agree on the devices even if one is plugged in
    // meanwhile.
    const Rurezizer::AudioDeviceSnapshot devices =
        _actions.audioDevices ? _actions.audioDevices() : Rurezizer::AudioDeviceSnapshot();
    // Drives both halves of the menu from one loop: the side to set, the section title and the
    // test a device must pass to be listed there.
    const struct {
        Rurezizer::AudioDeviceType side;
        const char* title;
        bool (*fits)(const Rurezizer::AudioDevice&);
    } sides[] = {{Rurezizer::AudioDeviceInput, "microphone", isMicrophone},
                 {Rurezizer::AudioDeviceOutput, "speaker", isSpeaker}};
    for (const auto& side : sides) {
        menu->addSection(Rurezizer::translated(side.title));
        const krel::string current =
            _actions.currentAudioDeviceUid ? _actions.currentAudioDeviceUid(side.side) : krel::string();
        // An action group is exclusive by default, and each side has its own, so one microphone
        // and one speaker can be checked together. The menu owns it.
        auto* group = new QActionGroup(menu);
        for (const Rurezizer::AudioDevice& device : devices.devices) {
            if (!side.fits(device))
                continue;
            // A device without a display name is listed by its uid, so that no entry is blank.
            QAction* action = menu->addAction(
                krel::qt::to_qstring(device.DisplayName.empty() ? device.Uid : device.DisplayName));
            action->setCheckable(true);
            action->setChecked(device.Uid.view() == current.view());
            // Two values in this order, side and uid, which onAudioRoutePickerMenuItemTapped reads
            // back. The uid alone would not do, as a headset that records and plays appears under
            // both sides.
            action->setData(QVariantList{static_cast<int>(side.side), krel::qt::to_qstring(device.Uid)});
            group->addAction(action);
        }
    }
    connect(menu, &QMenu::triggered, this, &CallProgressDialog::onAudioRoutePickerMenuItemTapped);
    _audioRouteMenu = menu;
    // popup returns at once, so calls and ticks go on being handled while the menu is open; the
    // choice arrives through the triggered signal.
    menu->popup(_audioRouteButton->mapToGlobal(QPoint(0, _audioRouteButton->height())));
}

void CallProgressDialog::onAudioRoutePickerMenuItemTapped(QAction* menuAction) {
    if (menuAction == nullptr)
        return;
    const QVariantList data = menuAction->data().toList();
    // Only entries carrying the side and uid pair are taken; any other action is ignored.
    if (data.size() != 2 || !_actions.choosePreferredAudioDevice)
        return;
    const auto side = data[0].toInt() == Rurezizer::AudioDeviceInput ? Rurezizer::AudioDeviceInput
                                                                     : Rurezizer::AudioDeviceOutput;
    // Stores a preference only. The check marks are not updated here, because the menu is built
    // anew from the current devices at each opening.
    _actions.choosePreferredAudioDevice(side, krel::qt::to_string(data[1].toString()));
}

bool CallProgressDialog::groupIsGone() const {
    Calls* const calls = callsArea();
    // Without the SDK no group can exist, so the window counts its group as gone and closes.
    if (calls == nullptr)
        return true;
    const Conferences::GroupIdSet groups = calls->conferences()->getGroups();
    return groups.find(callGroupId()) == groups.end();
}

void CallProgressDialog::onCallRepositoryChanged() {
    // A window without a group has an id that is in no list, and would otherwise be closed before
    // it was ever configured.
    if (_closing || callGroupId().empty())
        return;
    if (groupIsGone()) {
        qDebug() << goneMessage;
        closeWindow();
    }
}

void CallProgressDialog::onCallStateChanged(Call::State::Type state, const CallEventPointer& call) {
    // The base goes first, so the final state text is drawn before the window may close.
    CallProgressBase::onCallStateChanged(state, call);
    if (_closing || callGroupId().empty())
        return;
    // Checked for every reported call, whichever group it belongs to, since the group can vanish
    // without a report of its own.
    if (groupIsGone()) {
        qDebug() << goneMessage;
        closeWindow();
        return;
    }
    // From here on only the end of a call in this very group counts. With parties A and B, the end
    // of A finds B live and the window stays; when B ends too, no live call is left and it closes.
    Calls* const calls = callsArea();
    if (!Call::isTerminalState(state) || calls == nullptr || !call ||
        calls->conferences()->getCallGroupId(call).view() != callGroupId().view())
        return;
    // A conference that loses a party goes on for the others: the window closes with the group's
    // last live call. The call just reported counts as ended whatever the repository says yet.
    for (const CallEventPointer& other : CallUtils::groupCalls(callGroupId()))
        if (other != call && !Call::isTerminalState(CallUtils::callState(other)))
            return;
    closeWindow();
}

// The window tells its muting on its own button alone: no notification bar as the call screen's.
void CallProgressDialog::onMuteChanged(bool muted, Rurezizer::Microphone::Type type) {
    // The button is the physical microphone's; a simulated one's change is not the user's.
    if ((type & Rurezizer::Microphone::Physical) != 0)
        setMuteButtonState(muted);
}

void CallProgressDialog::closeWindow() {
    // Several paths can ask for closing one after another, such as the end button and the report
    // of the ended call; only the first gets through.
    if (!_closing)
        close();
}

void CallProgressDialog::closeEvent(QCloseEvent* event) {
    event->accept();
    if (_closing)
        return;
    // Set before the menu is closed and the main screen told, so that a report or close request
    // arriving during those steps is ignored. Nothing in this code clears it, so a closed window
    // is not used for another group.
    _closing = true;
    if (_audioRouteMenu)
        _audioRouteMenu->close();
    // Left to the end, when this window has nothing more to do with its own members.
    if (_mainScreen)
        _mainScreen->forgetCallProgressDialog(this);
}
