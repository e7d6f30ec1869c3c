#include "Gui/Call/CallParticipant/CallParticipantWidget.h"

#include "Gui/Common/AudioRouteMenu.h"
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"
#include "krel_peer_address.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr auto physicalMicrophone = static_cast<Rurezizer::Microphone::Type>(2);
constexpr int meterSide = 20;
constexpr int copiedToolTipDelayMs = 100;
constexpr int copiedToolTipMs = 2000;

QLabel* label(const char* name, QWidget* parent) {
    auto* created = new QLabel(parent);
    created->setObjectName(QLatin1String(name));
    return created;
}

QPushButton* button(const char* name, int side, QWidget* parent) {
    auto* created = new QPushButton(parent);
    created->setObjectName(QLatin1String(name));
    created->setFixedSize(side, side);
    created->setFlat(true);
    created->setFocusPolicy(Qt::TabFocus);
    return created;
}

void setTip(QWidget* widget, const char* key) {
    const QString text = Rurezizer::translated(key);
    widget->setToolTip(text);
    widget->setAccessibleName(text);
}

void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

void setSelected(QWidget* widget, bool selected) {
    widget->setProperty("selected", selected);
    repolish(widget);
}

// 0 for a widget not shown in the layout; else the least height it can be given.
int minimumVisibleHeight(const QWidget* widget) {
    if (widget == nullptr || widget->isHidden())
        return 0;
    return std::max(widget->minimumSizeHint().height(), widget->minimumHeight());
}

// The avatar's side for the screen-height class: large from 1080 px, medium from 720 px (the same
// side), small below.
int avatarSideFor(int screenHeight) {
    return screenHeight >= 720 ? CallParticipantWidget::largeAvatarSide
                               : CallParticipantWidget::smallAvatarSide;
}

// A meter of up to four rising bars, lit as far as the level goes; the rest stay faint so that the
// meter keeps its shape at 0.
QPixmap meterImage(int bars, bool incoming) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap image(QSize(meterSide, meterSide) * ratio);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 96));
    painter.drawEllipse(QRectF(0, 0, meterSide, meterSide));
    const QColor lit = incoming ? QColor(QStringLiteral("#52D68A")) : QColor(QStringLiteral("#5AB8F5"));
    const QColor faint(255, 255, 255, 70);
    for (int bar = 0; bar < 4; ++bar) {
        const qreal height = 3 + bar * 2.5;
        painter.setBrush(bar < bars ? lit : faint);
        painter.drawRoundedRect(QRectF(4.5 + bar * 3, 15 - height, 2, height), 1, 1);
    }
    return image;
}

} // namespace

int CallParticipantWidget::energyBars(double energy) {
    // The media layer reports single-precision energies; computing in float keeps the edges (1e-6
    // gives 2.5) where the rule puts them.
    const float e = static_cast<float>(energy);
    if (!(e >= 0.000001f))
        return 0;
    const float level = 4.0f + std::log10(e) * 0.25f;
    const int bars = static_cast<int>(level);
    return bars >= 1 && bars <= 4 ? bars : 0;
}

CallParticipantWidget::CallParticipantWidget(CallEventPointer callEvent, QWidget* parent)
    : CallParticipantWidget(std::move(callEvent), sdkEnvironment(), parent) {}

CallParticipantWidget::CallParticipantWidget(CallEventPointer callEvent, Environment environment,
                                             QWidget* parent)
    : QWidget(parent), _environment(std::move(environment)), _callEvent(std::move(callEvent)) {
    buildForm();

    const QScreen* shown = screen();
    if (shown != nullptr)
        _avatarSize =
            QSize(avatarSideFor(shown->geometry().height()), avatarSideFor(shown->geometry().height()));
    updateAvatarSize();

    setMuteButtonState(_environment.isMuted && _environment.isMuted());

    _energyBarTimer = new QTimer(this);
    _energyBarTimer->setObjectName(QStringLiteral("energyBarTimer"));
    connect(_energyBarTimer, &QTimer::timeout, this, &CallParticipantWidget::callEnergyBarRefreshTimerTicked);

    // The route button comes and goes with the call's state; the row must not shift when it does.
    QSizePolicy routePolicy = _audioRouteButton->sizePolicy();
    routePolicy.setRetainSizeWhenHidden(true);
    _audioRouteButton->setSizePolicy(routePolicy);

    const struct {
        QPushButton* button;
        const char* key;
        void (CallParticipantWidget::*slot)();
    } actions[] = {
        {_answerCallActionButton, "accept_call", &CallParticipantWidget::onAnswerCallActionButtonClicked},
        {_endCallActionButton, "end_call", &CallParticipantWidget::onEndCallActionButtonClicked},
        {_forwardCallActionButton, "action_forward_call",
         &CallParticipantWidget::onForwardCallActionButtonClicked},
        {_ignoreCallActionButton, "ignore", &CallParticipantWidget::onIgnoreCallActionButtonClicked},
        {_holdCallActionButton, "toggle_hold", &CallParticipantWidget::onHoldCallActionButtonClicked},
    };
    for (const auto& action : actions) {
        setTip(action.button, action.key);
        connect(action.button, &QPushButton::clicked, this, action.slot);
    }
    setTip(_audioRouteButton, "select_audio_route");
}

CallParticipantWidget::~CallParticipantWidget() {
    _energyBarTimer->stop();
    disconnect(_energyBarTimer, nullptr, this, nullptr);
    if (_audioRouteMenu)
        delete _audioRouteMenu.data();
}

void CallParticipantWidget::buildForm() {
    setObjectName(QStringLiteral("CallParticipantWidget"));
    resize(456, 420);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setMinimumSize(256, 0);
    setMaximumSize(456, QWIDGETSIZE_MAX);

    auto* outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("verticalLayout_2"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);

    auto* avatarRow = new QWidget(this);
    avatarRow->setObjectName(QStringLiteral("widget"));
    auto* avatarLayout = new QHBoxLayout(avatarRow);
    avatarLayout->setObjectName(QStringLiteral("horizontalLayout"));
    avatarLayout->setSpacing(0);
    avatarLayout->setContentsMargins(0, 0, 0, 0);
    avatarLayout->addStretch(1);
    _frame = new QFrame(avatarRow);
    _frame->setObjectName(QStringLiteral("frame"));
    _frame->setFixedSize(largeAvatarSide, largeAvatarSide);
    _frame->setFrameShape(QFrame::NoFrame);
    _frame->setFrameShadow(QFrame::Plain);
    _frame->setLineWidth(0);
    avatarLayout->addWidget(_frame);
    avatarLayout->addStretch(1);
    outer->addWidget(avatarRow);

    // Bottom to top: the picture, the incoming meter, the initials circle over the picture, the
    // outgoing meter.
    _contactAvatar = label("contactAvatar", _frame);
    _contactAvatar->setGeometry(0, 0, largeAvatarSide, largeAvatarSide);
    _contactAvatar->setFixedSize(largeAvatarSide, largeAvatarSide);
    _contactAvatar->setAlignment(Qt::AlignCenter);
    _contactAvatar->setScaledContents(true);
    _incomingAudioEnergyBar = label("incomingAudioEnergyBar", _frame);
    _incomingAudioEnergyBar->setGeometry(172, 172, meterSide, meterSide);
    _incomingAudioEnergyBar->setFixedSize(meterSide, meterSide);
    _incomingAudioEnergyBar->setScaledContents(true);
    _contactInitialsContainer = new QWidget(_frame);
    _contactInitialsContainer->setObjectName(QStringLiteral("contactInitialsContainerWidget"));
    _contactInitialsContainer->setAttribute(Qt::WA_StyledBackground);
    _contactInitialsContainer->setGeometry(0, 0, largeAvatarSide, largeAvatarSide);
    _contactInitialsContainer->setFixedSize(largeAvatarSide, largeAvatarSide);
    auto* initialsLayout = new QVBoxLayout(_contactInitialsContainer);
    initialsLayout->setObjectName(QStringLiteral("verticalLayout_4"));
    _contactInitialsLabel = label("contactInitialsLabel", _contactInitialsContainer);
    _contactInitialsLabel->setAlignment(Qt::AlignCenter);
    initialsLayout->addWidget(_contactInitialsLabel);
    _outgoingAudioEnergyBar = label("outgoingAudioEnergyBar", _frame);
    _outgoingAudioEnergyBar->setGeometry(0, 172, meterSide, meterSide);
    _outgoingAudioEnergyBar->setFixedSize(meterSide, meterSide);
    _outgoingAudioEnergyBar->setScaledContents(true);
    _contactAvatar->lower();
    _outgoingAudioEnergyBar->raise();
    setMeter(_incomingAudioEnergyBar, 4, true);
    setMeter(_outgoingAudioEnergyBar, 4, false);

    _callAndContactInfoContainer = new QWidget(this);
    _callAndContactInfoContainer->setObjectName(QStringLiteral("callAndContactInfoContainer"));
    _callAndContactInfoContainer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* info = new QVBoxLayout(_callAndContactInfoContainer);
    info->setObjectName(QStringLiteral("verticalLayout"));
    info->setSpacing(8);
    info->setContentsMargins(0, 10, 0, 10);
    _contactTitleLabel = label("contactTitleLabel", _callAndContactInfoContainer);
    _contactTitleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _contactTitleLabel->setFixedHeight(36);
    _contactTitleLabel->setAlignment(Qt::AlignCenter);
    _contactNumberLabel = label("contactNumberLabel", _callAndContactInfoContainer);
    _contactNumberLabel->setFixedHeight(25);
    _contactNumberLabel->setAlignment(Qt::AlignCenter);
    _callStateOrDuration = label("callStateOrDuration", _callAndContactInfoContainer);
    _callStateOrDuration->setFixedHeight(25);
    _callStateOrDuration->setAlignment(Qt::AlignCenter);
    _callDiversionHeader = label("callDiversionHeader", _callAndContactInfoContainer);
    _callDiversionHeader->setAlignment(Qt::AlignCenter);
    info->addWidget(_contactTitleLabel);
    info->addWidget(_contactNumberLabel);
    info->addWidget(_callStateOrDuration);
    info->addWidget(_callDiversionHeader);
    outer->addWidget(_callAndContactInfoContainer);

    _actionBarContainer = new QWidget(this);
    _actionBarContainer->setObjectName(QStringLiteral("actionBarContainer"));
    _actionBarContainer->setMaximumHeight(84);
    auto* bar = new QHBoxLayout(_actionBarContainer);
    bar->setObjectName(QStringLiteral("horizontalLayout_2"));
    bar->setSpacing(10);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->addStretch(1);
    auto* routeContainer = new QWidget(_actionBarContainer);
    routeContainer->setObjectName(QStringLiteral("audioRouteContainer"));
    auto* routeLayout = new QVBoxLayout(routeContainer);
    routeLayout->setObjectName(QStringLiteral("verticalLayout_9"));
    routeLayout->setSpacing(0);
    routeLayout->setContentsMargins(0, 4, 0, 0);
    _audioRouteButton = button("audioRouteButton", 48, routeContainer);
    _audioRouteButton->setText(QStringLiteral("\U0001F50A"));
    routeLayout->addWidget(_audioRouteButton);
    bar->addWidget(routeContainer);
    const struct {
        QPushButton** button;
        const char* name;
        const char* glyph;
    } calls[] = {
        {&_answerCallActionButton, "answerCallActionButton", "\u2706"},
        {&_forwardCallActionButton, "forwardCallActionButton", "\u279C"},
        {&_ignoreCallActionButton, "ignoreCallActionButton", "\U0001F515"},
        {&_holdCallActionButton, "holdCallActionButton", "\u23F8"},
        {&_endCallActionButton, "endCallActionButton", "\u2715"},
    };
    for (const auto& call : calls) {
        *call.button = button(call.name, 56, _actionBarContainer);
        (*call.button)->setText(QString::fromUtf8(call.glyph));
        bar->addWidget(*call.button);
    }
    auto* muteContainer = new QWidget(_actionBarContainer);
    muteContainer->setObjectName(QStringLiteral("muteContainer"));
    auto* muteLayout = new QVBoxLayout(muteContainer);
    muteLayout->setObjectName(QStringLiteral("verticalLayout_10"));
    muteLayout->setSpacing(0);
    muteLayout->setContentsMargins(0, 4, 0, 0);
    _muteButton = button("muteButton", 48, muteContainer);
    _muteButton->setText(QStringLiteral("\U0001F3A4"));
    muteLayout->addWidget(_muteButton);
    bar->addWidget(muteContainer);
    bar->addStretch(1);
    outer->addWidget(_actionBarContainer);
    outer->addStretch(1);

    // Until the first refresh the row offers nothing a click could act on wrongly.
    _answerCallActionButton->hide();
    _forwardCallActionButton->hide();
    _ignoreCallActionButton->hide();

    // By hand rather than by name: the split slot has no button of its own here (the call screen
    // invokes it), and a by-name pass would warn about it at every construction.
    connect(_muteButton, &QPushButton::clicked, this, &CallParticipantWidget::on_muteButton_clicked);
    connect(_audioRouteButton, &QPushButton::clicked, this,
            &CallParticipantWidget::on_audioRouteButton_clicked);
}

QList<QWidget*> CallParticipantWidget::accessibilityWidgets() const {
    return {_answerCallActionButton,
            _forwardCallActionButton,
            _ignoreCallActionButton,
            _audioRouteButton,
            _holdCallActionButton,
            _endCallActionButton,
            _muteButton};
}

QMenu* CallParticipantWidget::audioRouteMenu() const {
    return _audioRouteMenu.data();
}

int CallParticipantWidget::avatarSide() const {
    return _frame->width();
}

void CallParticipantWidget::updateCallParticipant() {
    if (!_callEvent)
        return;
    callEnergyBarRefreshTimerTicked();
    updateContactInfo();

    if (_environment.isTransferOffered(_callEvent)) {
        const CallEventPointer destination = _environment.transferDestination(_callEvent);
        const QString name =
            destination ? krel::qt::to_qstring(
                              Rurezizer::EventHistory::getRemoteUser(*destination).displayName.view())
                        : QString();
        _callStateOrDuration->setText(Rurezizer::translated("transfer_to_1").arg(name));
        return;
    }

    const Call::State::Type state = _environment.callState(_callEvent);
    _callStateOrDuration->setText(_environment.statusText(_callEvent));
    _answerCallActionButton->hide();
    _ignoreCallActionButton->hide();
    _forwardCallActionButton->hide();
    _audioRouteButton->show();
    setTip(_endCallActionButton, "end_call");

    switch (state) {
    case Call::State::IncomingAnswered:
        _holdCallActionButton->show();
        _holdCallActionButton->setEnabled(false);
        break;
    case Call::State::IncomingTrying:
    case Call::State::IncomingRinging:
    case Call::State::IncomingIgnored:
        setTip(_endCallActionButton, "reject_call");
        _audioRouteButton->hide();
        _holdCallActionButton->hide();
        _answerCallActionButton->show();
        _ignoreCallActionButton->setVisible(isIgnoreActionAvailable());
        _forwardCallActionButton->setVisible(_environment.forwardingAllowed());
        break;
    case Call::State::Established: {
        if (!_energyBarTimer->isActive())
            _energyBarTimer->start(energyBarIntervalMs);
        _holdCallActionButton->show();
        setSelected(_holdCallActionButton, _environment.isOnHold(_callEvent));
        const double connected = Rurezizer::EventHistory::getRemoteUser(*_callEvent).timeDelivered;
        _holdCallActionButton->setEnabled(_environment.now() - connected >= _environment.holdButtonTimeout());
        break;
    }
    default:
        _holdCallActionButton->hide();
        if (Call::isTerminalState(state))
            _energyBarTimer->stop();
        break;
    }

    const QString diversion = _environment.diversionText(_callEvent);
    _callDiversionHeader->setText(diversion);
    _callDiversionHeader->setVisible(!diversion.isEmpty());
}

void CallParticipantWidget::callEnergyBarRefreshTimerTicked() {
    if (!_callEvent || !_environment.isCallAlive(_callEvent))
        return;
    if (_environment.callState(_callEvent) != Call::State::Established) {
        _incomingAudioEnergyBar->hide();
        _outgoingAudioEnergyBar->hide();
        return;
    }
    setMeter(_incomingAudioEnergyBar, energyBars(_environment.incomingEnergy(_callEvent)), true);
    setMeter(_outgoingAudioEnergyBar, energyBars(_environment.outgoingEnergy(_callEvent)), false);
    _incomingAudioEnergyBar->show();
    _outgoingAudioEnergyBar->show();
}

void CallParticipantWidget::setMeter(QLabel* meter, int bars, bool incoming) {
    // Repainting the image four times a second is wasted while the level holds.
    if (meter->property("bars").isValid() && meter->property("bars").toInt() == bars)
        return;
    meter->setProperty("bars", bars);
    meter->setPixmap(meterImage(bars, incoming));
}

void CallParticipantWidget::updateContactInfo() {
    const Rurezizer::EventHistory::RemoteUser& remote = Rurezizer::EventHistory::getRemoteUser(*_callEvent);
    const QString name = krel::qt::to_qstring(remote.displayName.view());
    _contactTitleLabel->setText(name);
    _contactTitleLabel->setToolTip(name);

    QString number = krel::qt::to_qstring(
        krel::generic_peer_address::parse(krel::string(remote.transportUri.view())).text.view());
    if (_environment.enabledAccountCount() > 1)
        number = Rurezizer::translated("call_contact_with_account")
                     .arg(number, _environment.accountName(krel::string(_callEvent->accountId.view())));
    _contactNumberLabel->setText(number);

    // No contact store gives pictures yet: a name with letter initials gets its circle, any other
    // the default picture.
    if (ContactUtils::hasLetterInitials(name)) {
        _contactAvatar->hide();
        _contactInitialsContainer->show();
        _contactInitialsLabel->setText(ContactUtils::initials(name));
        const ContactUtils::AvatarColors colors = ContactUtils::avatarColors(name);
        _initialsTextColor = colors.text;
        _initialsBackgroundColor = colors.background;
        _contactInitialsLabel->setStyleSheet(
            QStringLiteral("font-family: ") + LoggedUserInfo::themeFont() +
            QStringLiteral(
                "; background-color: transparent; font-style: normal; font-weight: bold; font-size: 64px; "
                "line-height: 25px; text-align: center; letter-spacing: 0.01em; color: %1;")
                .arg(_initialsTextColor));
        updateInitialsStyle();
    } else {
        _contactInitialsContainer->hide();
        _contactAvatar->show();
        _contactAvatar->setText(QStringLiteral("\u263A"));
        _contactAvatar->setStyleSheet(
            QStringLiteral("font-size: %1px; color: #A0A7B0;").arg(_frame->width() / 2));
    }
}

void CallParticipantWidget::updateInitialsStyle() {
    _contactInitialsContainer->setStyleSheet(
        QStringLiteral("background-color: %1; color: %2; border-radius: %3px;")
            .arg(_initialsBackgroundColor, _initialsBackgroundColor)
            .arg(_contactInitialsContainer->width() / 2));
}

void CallParticipantWidget::updateAvatarSize() {
    int room = height() - (minimumVisibleHeight(_actionBarContainer) +
                           minimumVisibleHeight(_callAndContactInfoContainer));
    room = std::max(room, static_cast<int>(minimumAvatarSide));
    const int side = std::min(_avatarSize.width(), room);
    _contactInitialsContainer->setFixedSize(side, side);
    _contactAvatar->setFixedSize(side, side);
    _frame->setFixedSize(side, side);
    // The meters sit in the circle's lower corners whatever its size.
    _incomingAudioEnergyBar->move(side - meterSide, side - meterSide);
    _outgoingAudioEnergyBar->move(0, side - meterSide);
    updateInitialsStyle();
}

void CallParticipantWidget::adaptToScreenHeight(int screenHeight) {
    const int side = avatarSideFor(screenHeight);
    _avatarSize = QSize(side, side);
    updateAvatarSize();
}

void CallParticipantWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateAvatarSize();
}

// ---- actions

void CallParticipantWidget::onAnswerCallActionButtonClicked() {
    if (_callEvent && _environment.acceptCall)
        _environment.acceptCall(_callEvent);
}

void CallParticipantWidget::onForwardCallActionButtonClicked() {
    if (_callEvent && _environment.forwardCall)
        _environment.forwardCall(_callEvent);
}

void CallParticipantWidget::onIgnoreCallActionButtonClicked() {
    if (_callEvent && _environment.ignoreCall)
        _environment.ignoreCall(_callEvent);
}

void CallParticipantWidget::onEndCallActionButtonClicked() {
    if (_callEvent)
        Q_EMIT callParticipantOnEndCall(_callEvent);
}

void CallParticipantWidget::onHoldCallActionButtonClicked() {
    if (_callEvent)
        Q_EMIT callParticipantOnHoldCall(_callEvent);
}

void CallParticipantWidget::on_splitParticipantFromConferenceButton_clicked() {
    if (_callEvent)
        Q_EMIT callParticipantOnSplitCall(_callEvent);
}

void CallParticipantWidget::on_muteButton_clicked() {
    const bool muted = !_environment.isMuted();
    _environment.setMuted(muted);
    setMuteButtonState(muted);
}

void CallParticipantWidget::setMuteButtonState(bool muted) {
    setSelected(_muteButton, muted);
    setTip(_muteButton, muted ? "unmute_call" : "mute_call");
}

void CallParticipantWidget::on_audioRouteButton_clicked() {
    if (_audioRouteMenu) {
        _audioRouteMenu->close();
        _audioRouteMenu->deleteLater();
    }
    const Rurezizer::AudioDeviceSnapshot devices = _environment.audioDevices();
    _audioRouteMenu =
        AudioRouteMenu::build(devices, _environment.currentAudioDevice(Rurezizer::AudioDeviceOutput).Uid,
                              _environment.currentAudioDevice(Rurezizer::AudioDeviceInput).Uid, this);
    connect(_audioRouteMenu, &QMenu::triggered, this,
            &CallParticipantWidget::onAudioRoutePickerMenuItemTapped);
    _audioRouteMenu->popup(_audioRouteButton->mapToGlobal(QPoint(0, _audioRouteButton->height())));
}

void CallParticipantWidget::onAudioRoutePickerMenuItemTapped(QAction* menuAction) {
    if (menuAction != nullptr && _environment.applyAudioRoute)
        _environment.applyAudioRoute(*menuAction);
}

// ---- delegates

void CallParticipantWidget::onMuteChanged(bool muted, Rurezizer::Microphone::Type type) {
    // Only the microphone the button toggles; a simulated one muting changes nothing the user chose.
    if (type == physicalMicrophone)
        setMuteButtonState(muted);
}

void CallParticipantWidget::onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot&) {
    _ignoreCallActionButton->setVisible(isIgnoreActionAvailable());
}

bool CallParticipantWidget::isIgnoreActionAvailable() const {
    if (!_callEvent)
        return false;
    const Call::State::Type state = _environment.callState(_callEvent);
    if (state != Call::State::IncomingTrying && state != Call::State::IncomingRinging)
        return false;
    if (_environment.showIgnoreButtonWithHeadset())
        return true;
    // A known headset silences a ringing call with its own button.
    for (const Rurezizer::AudioDevice& device : _environment.audioDevices().devices)
        if (device.Manufacturer != Rurezizer::Media::AudioDeviceManufacturer::Unknown)
            return false;
    return true;
}

void CallParticipantWidget::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::RightButton)
        return;
    const QPoint inNumber = _contactNumberLabel->mapFrom(this, event->position().toPoint());
    if (!_contactNumberLabel->isVisible() || !_contactNumberLabel->rect().contains(inNumber))
        return;
    QApplication::clipboard()->setText(_contactNumberLabel->text());
    const QPoint at = event->globalPosition().toPoint();
    // Bound to this widget: a widget gone in the meantime shows nothing.
    QTimer::singleShot(copiedToolTipDelayMs, this, [this, at] {
        QToolTip::showText(at, Rurezizer::translated("copied_to_clipboard"), this, rect(), copiedToolTipMs);
    });
}
