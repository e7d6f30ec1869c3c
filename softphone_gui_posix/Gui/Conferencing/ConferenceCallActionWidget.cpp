/*
 * Builds the conference panel and keeps it in step with one call group. The constructor creates
 * the widgets first, then fills in the mute state, title, initials, colours and avatar row. From
 * then on the owner drives it: updateParticipants() rebuilds the row, while refresh() updates the
 * texts and hold state and starts the timer that marks the loudest speaker. Call data comes
 * through _environment, whose functions may be unset; calling an empty std::function throws, so
 * each use is guarded and falls back to a neutral value.
 */
#include "Gui/Conferencing/ConferenceCallActionWidget.h"

#include "Gui/Translation.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The circle's own style sheet has no selector, so its colours reach this label as well. The
// label's sheet wins over them: the transparent background lets the circle show through, and %1
// gives the text a colour that differs from it.
constexpr char initialsTextStyle[] = "background-color: transparent; font-style: normal; font-weight: bold; "
                                     "font-size: 64px; line-height: 25px; "
                                     "text-align: center; letter-spacing: 0.01em; color: %1;";

// Sets the dynamic property "selected" and restyles the widget only on a change, so repeated
// refreshes cost nothing. The isValid() test matters for the first call: an unset property also
// reads as false, and without the test a first call with false would leave the property undefined.
void setSelected(QWidget* widget, bool selected) {
    if (widget->property("selected").isValid() && widget->property("selected").toBool() == selected)
        return;
    widget->setProperty("selected", selected);
    // Style sheet rules that select on a property are evaluated when a widget is polished, so
    // without this pair the new value would not change the look.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

QPushButton* actionButton(const char* name, int side, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(side, side);
    button->setFlat(true);
    return button;
}

} // namespace

// The argument is moved into _environment, so the body must read the member. buildUi() has to come
// first, because the calls after it write to the widgets it creates.
ConferenceCallActionWidget::ConferenceCallActionWidget(const krel::string& callGroupId,
                                                       Environment environment, QWidget* parent)
    : QWidget(parent), _callGroupId(callGroupId), _environment(std::move(environment)),
      _avatarSize(QSize(170, 170), 1.0, 0.625), _avatarMargin(32, 1.0, 0.375) {
    setObjectName(QStringLiteral("ConferenceCallActionWidget"));
    buildUi();
    // The avatars of the large class until the call screen tells the screen's height.
    applyAvatarSize(1080);

    // The timer is only prepared here; it stays stopped until the first refresh().
    _refreshTimer = new QTimer(this);
    connect(_refreshTimer, &QTimer::timeout, this,
            &ConferenceCallActionWidget::callEnergyBarRefreshTimerTicked);

    setMuteButtonState(_environment.isMuted && _environment.isMuted());
    updateTitle();
    // Status and hold state are not read here; they appear with the first refresh().
    _status->clear();

    const QString initials = _environment.initials ? _environment.initials(_callGroupId) : QString();
    _initials->setText(initials);
    // The colours are chosen once from the initials at construction. refresh() may later change
    // the text, but the colours stay.
    if (_environment.avatarColours) {
        const auto [text, background] = _environment.avatarColours(initials);
        _initialsTextColour = text;
        _initialsBackgroundColour = background;
    }
    _initials->setStyleSheet(QString::fromLatin1(initialsTextStyle).arg(_initialsTextColour));
    // applyAvatarSize() has already styled the circle with the default colours, so it must be
    // styled again with the chosen ones.
    updateInitialsStyle();
    updateParticipants();

    _audioRouteButton->setToolTip(Rurezizer::translated("select_audio_route"));
    _holdButton->setToolTip(Rurezizer::translated("toggle_hold"));
    _endButton->setToolTip(Rurezizer::translated("end_call"));
}

ConferenceCallActionWidget::ConferenceCallActionWidget(const krel::string& callGroupId, QWidget* parent)
    : ConferenceCallActionWidget(callGroupId, sdkEnvironment(), parent) {}

// _routeMenu is a QPointer and reads null if the menu has already been destroyed. deleteLater()
// leaves the deletion to the event loop, so a menu that is still handling an event is not
// destroyed under it.
ConferenceCallActionWidget::~ConferenceCallActionWidget() {
    if (_routeMenu)
        _routeMenu->deleteLater();
}

// Stacks four boxes between two stretches, which keep them vertically centred: participants,
// initials circle, title with status, and buttons. Parents own the widgets; the member pointers
// only refer to them.
void ConferenceCallActionWidget::buildUi() {
    resize(380, 380);
    setMinimumSize(256, 340);
    setMaximumSize(380, 526);
    auto* column = new QVBoxLayout(this);
    column->setObjectName(QStringLiteral("verticalLayout_2"));
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    column->addStretch(1);

    auto* participantsBox = new QWidget(this);
    participantsBox->setObjectName(QStringLiteral("conferenceParticipantsContainer"));
    participantsBox->setFixedHeight(ConferenceCallParticipant::side);
    auto* participantsCentring = new QHBoxLayout(participantsBox);
    participantsCentring->setSpacing(0);
    participantsCentring->setContentsMargins(0, 0, 0, 0);
    // The stretches on both sides keep the row centred as avatars are added and removed, and the
    // fixed height keeps the boxes below in place while the row is empty.
    participantsCentring->addStretch(1);
    _participantsRow = new QWidget(participantsBox);
    _participantsRow->setObjectName(QStringLiteral("conferenceParticipantsContainerWidget"));
    _participantsRow->setFixedHeight(ConferenceCallParticipant::side);
    auto* row = new QHBoxLayout(_participantsRow);
    row->setSpacing(16);
    row->setContentsMargins(0, 0, 0, 0);
    participantsCentring->addWidget(_participantsRow);
    participantsCentring->addStretch(1);
    column->addWidget(participantsBox);

    _avatarContainer = new QWidget(this);
    _avatarContainer->setObjectName(QStringLiteral("AvatarContainerWidget"));
    _avatarContainer->setMaximumHeight(256);
    auto* avatarRow = new QHBoxLayout(_avatarContainer);
    avatarRow->setSpacing(0);
    avatarRow->addStretch(1);
    _avatarFrame = new QFrame(_avatarContainer);
    _avatarFrame->setObjectName(QStringLiteral("frame"));
    _avatarFrame->setFrameShape(QFrame::NoFrame);
    _avatarFrame->setLineWidth(0);
    // The frame has no layout, so this container sits at its top left corner and fills it only
    // because applyAvatarSize() gives both the same size.
    _initialsContainer = new QWidget(_avatarFrame);
    _initialsContainer->setObjectName(QStringLiteral("conferenceInitialsContainerWidget"));
    auto* initialsLayout = new QVBoxLayout(_initialsContainer);
    initialsLayout->setContentsMargins(0, 0, 0, 0);
    _initials = new QLabel(_initialsContainer);
    _initials->setObjectName(QStringLiteral("conferenceInitialsLabel"));
    _initials->setAlignment(Qt::AlignCenter);
    _initials->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Where the family is not installed, fontconfig picks the nearest sans face.
    QFont initialsFont(QStringLiteral(".SF NS Text"));
    // The label's style sheet, set later in the constructor, asks for 64px and takes precedence
    // over this point size; the family still comes from this font.
    initialsFont.setPointSize(64);
    _initials->setFont(initialsFont);
    initialsLayout->addWidget(_initials);
    avatarRow->addWidget(_avatarFrame);
    avatarRow->addStretch(1);
    column->addWidget(_avatarContainer);

    auto* titleBox = new QWidget(this);
    titleBox->setObjectName(QStringLiteral("TitleAndStateContainerWidget"));
    titleBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    titleBox->setMinimumHeight(60);
    auto* titleColumn = new QVBoxLayout(titleBox);
    titleColumn->setSpacing(8);
    titleColumn->setContentsMargins(0, 0, 0, 10);
    auto* titleRow = new QWidget(titleBox);
    titleRow->setObjectName(QStringLiteral("TitleContainerWIdget"));
    titleRow->setFixedHeight(32);
    auto* titleLine = new QHBoxLayout(titleRow);
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->addStretch(1);
    // No conference picture is bundled in this build: the style's network icon stands in.
    auto* indicator = new QLabel(titleRow);
    indicator->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(24, 24));
    indicator->setObjectName(QStringLiteral("conferenceCallIndicator"));
    indicator->setFixedSize(32, 32);
    indicator->setAlignment(Qt::AlignCenter);
    titleLine->addWidget(indicator);
    _title = new QLabel(titleRow);
    _title->setObjectName(QStringLiteral("conferenceTitleLabel"));
    _title->setAlignment(Qt::AlignCenter);
    titleLine->addWidget(_title);
    titleLine->addStretch(1);
    titleColumn->addWidget(titleRow);
    _status = new QLabel(titleBox);
    _status->setObjectName(QStringLiteral("conferenceStateOrDuration"));
    // The fixed height keeps the line's place while the status is empty, so the buttons do not
    // jump when text arrives.
    _status->setFixedHeight(20);
    _status->setAlignment(Qt::AlignCenter);
    titleColumn->addWidget(_status);
    column->addWidget(titleBox);

    auto* actions = new QWidget(this);
    actions->setObjectName(QStringLiteral("callParticipantActionBar"));
    actions->setFixedHeight(56);
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setSpacing(10);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->addStretch(1);
    // No theme draws the button faces in this build; the style's standard icons stand in.
    _audioRouteButton = actionButton("audioRouteButton", 48, actions);
    _audioRouteButton->setIcon(style()->standardIcon(QStyle::SP_MediaVolume));
    _holdButton = actionButton("holdCallButton", 56, actions);
    _holdButton->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
    _endButton = actionButton("endParticipantCallButton", 56, actions);
    _endButton->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    _muteButton = actionButton("muteButton", 48, actions);
    _muteButton->setIcon(style()->standardIcon(QStyle::SP_MediaVolumeMuted));
    // The list gives the order from left to right. The buttons need 48 + 56 + 56 + 48 and three
    // gaps of 10, together 238 pixels, which fits the panel's minimum width of 256.
    for (QPushButton* button : {_audioRouteButton, _holdButton, _endButton, _muteButton})
        actionRow->addWidget(button);
    actionRow->addStretch(1);
    column->addWidget(actions);
    column->addStretch(1);

    // The slot and object names also match the pattern of QMetaObject::connectSlotsByName. Calling
    // that as well would run each slot twice per click, and a mute click would undo itself.
    connect(_audioRouteButton, &QPushButton::clicked, this,
            &ConferenceCallActionWidget::on_audioRouteButton_clicked);
    connect(_holdButton, &QPushButton::clicked, this, &ConferenceCallActionWidget::on_holdCallButton_clicked);
    connect(_endButton, &QPushButton::clicked, this,
            &ConferenceCallActionWidget::on_endParticipantCallButton_clicked);
    connect(_muteButton, &QPushButton::clicked, this, &ConferenceCallActionWidget::on_muteButton_clicked);
}

void ConferenceCallActionWidget::adaptToScreenHeight(int screenHeight) {
    applyAvatarSize(screenHeight);
}

// Resizes the circle for a screen height. The style comes last because its corner radius is
// computed from the container's new width.
void ConferenceCallActionWidget::applyAvatarSize(int screenHeight) {
    const int margin = _avatarMargin.forScreenHeight(screenHeight);
    const QSize avatar = _avatarSize.forScreenHeight(screenHeight);
    _avatarContainer->layout()->setContentsMargins(0, margin, 0, margin);
    _initialsContainer->setFixedSize(avatar);
    _avatarFrame->setFixedSize(avatar);
    updateInitialsStyle();
}

// A radius of half the width turns the square into a circle: 170 pixels wide gives 85. It has to
// be called again after a change of size or colour.
void ConferenceCallActionWidget::updateInitialsStyle() {
    _initialsContainer->setStyleSheet(QStringLiteral("background-color: %1; color: %2; border-radius: %3px;")
                                          .arg(_initialsBackgroundColour, _initialsBackgroundColour)
                                          .arg(_initialsContainer->width() / 2));
}

// The title text is the same for every conference; the participants' names go into its tooltip,
// which is empty when no names can be had.
void ConferenceCallActionWidget::updateTitle() {
    _title->setText(Rurezizer::translated("conference_call"));
    _title->setToolTip(_environment.participantNames ? _environment.participantNames(_callGroupId)
                                                     : QString());
}

// Deletes the old avatars and creates new ones, so pointers taken from participants() earlier are
// invalid afterwards. New avatars get no speaker mark here; the next tick sets it.
void ConferenceCallActionWidget::updateParticipants() {
    for (ConferenceCallParticipant* participant : _participants) {
        _participantsRow->layout()->removeWidget(participant);
        delete participant;
    }
    // The vector must not keep the deleted pointers, since the timer's tick walks it.
    _participants.clear();
    const CallUtils::CallList calls =
        _environment.groupCalls ? _environment.groupCalls(_callGroupId) : CallUtils::CallList();
    for (const CallEventPointer& call : calls) {
        // Without a callState function a call counts as terminated, so the row stays empty.
        const Call::State::Type state =
            _environment.callState ? _environment.callState(call) : Call::State::Terminated;
        if (Call::isTerminalState(state))
            continue;
        const ConferenceCallParticipant::Look look = _environment.participantLook
                                                         ? _environment.participantLook(call)
                                                         : ConferenceCallParticipant::Look{};
        auto* participant = new ConferenceCallParticipant(call, look, _participantsRow);
        _participantsRow->layout()->addWidget(participant);
        _participants.push_back(participant);
    }
}

// Does not touch the avatar row; a change of participants needs updateParticipants().
void ConferenceCallActionWidget::refresh() {
    callEnergyBarRefreshTimerTicked();
    // Starting a running QTimer restarts its interval, so frequent refreshes would keep pushing
    // the next tick back.
    if (!_refreshTimer->isActive())
        _refreshTimer->start(speakerIntervalMs);
    setSelected(_holdButton, _environment.isGroupOnHold && _environment.isGroupOnHold(_callGroupId));
    _status->setText(_environment.statusText ? _environment.statusText(_callGroupId) : QString());
    updateTitle();
    _initials->setText(_environment.initials ? _environment.initials(_callGroupId) : QString());
}

QMenu* ConferenceCallActionWidget::routeMenu() const {
    return _routeMenu.data();
}

// Tells whether the timer runs, which can be true while no avatar is marked.
bool ConferenceCallActionWidget::isMarkingSpeaker() const {
    return _refreshTimer->isActive();
}

void ConferenceCallActionWidget::callEnergyBarRefreshTimerTicked() {
    // The group's calls are asked afresh: an avatar may outlive its call by up to one update.
    const CallUtils::CallList calls =
        _environment.groupCalls ? _environment.groupCalls(_callGroupId) : CallUtils::CallList();
    double loudestEnergy = 0.0;
    const Rurezizer::EventHistory::CallEvent* loudest = nullptr;
    for (const CallEventPointer& call : calls) {
        if (!call || !_environment.isCallAlive || !_environment.isCallAlive(call))
            continue;
        const double energy = _environment.incomingEnergy ? _environment.incomingEnergy(call) : 0.0;
        // Starting from 0.0, >= lets a silent call be chosen. With energies 0.3, 0.7 and 0.7 the
        // second call replaces the first and the third replaces the second.
        if (energy >= loudestEnergy) {
            loudestEnergy = energy;
            loudest = call.get();
        }
    }
    // Calls are matched by object identity. Each avatar is set on each tick, which also clears the
    // previous speaker; if the loudest call has no avatar yet, nobody is marked.
    for (ConferenceCallParticipant* participant : _participants)
        participant->setSpeaking(loudest != nullptr && participant->callEvent().get() == loudest);
}

// Stopping the timer does not clear the current mark, and a later refresh() starts the marking
// again.
void ConferenceCallActionWidget::on_endParticipantCallButton_clicked() {
    _refreshTimer->stop();
    Q_EMIT conferenceCallActionWidgetOnEndCall(_callGroupId);
}

// The button's look does not change here; it follows when refresh() reads the group's hold state.
void ConferenceCallActionWidget::on_holdCallButton_clicked() {
    Q_EMIT conferenceCallActionWidgetOnHoldCall(_callGroupId);
}

// Toggles from the microphone's present state, not from the button's look: if it reads muted,
// false is passed on. The button is updated at once, without waiting for onMuteChanged().
void ConferenceCallActionWidget::on_muteButton_clicked() {
    const bool muted = !(_environment.isMuted && _environment.isMuted());
    if (_environment.setMuted)
        _environment.setMuted(muted);
    setMuteButtonState(muted);
}

// Only shows the new state and does not call setMuted, so a notification cannot loop back to the
// device.
void ConferenceCallActionWidget::onMuteChanged(bool muted, Rurezizer::Microphone::Type) {
    setMuteButtonState(muted);
}

// The tooltip names what the next click will do, so a muted microphone shows "unmute_call".
void ConferenceCallActionWidget::setMuteButtonState(bool muted) {
    setSelected(_muteButton, muted);
    _muteButton->setToolTip(Rurezizer::translated(muted ? "unmute_call" : "mute_call"));
}

void ConferenceCallActionWidget::on_audioRouteButton_clicked() {
    // A second click replaces the open picker instead of stacking another one over it.
    if (_routeMenu) {
        _routeMenu->close();
        _routeMenu->deleteLater();
        // Deletion is deferred, so the pointer is cleared by hand; otherwise routeMenu() would
        // still return the old menu if no new one is opened.
        _routeMenu = nullptr;
    }
    if (_environment.openAudioRouteMenu)
        _routeMenu = _environment.openAudioRouteMenu(_audioRouteButton);
}
