/*
 * Draws one call participant: avatar or initials, name, number, state line, two audio meters and a
 * row of call buttons. The constructor builds the form and wires it; after that
 * updateCallParticipant pulls the call's current figures through _environment and decides which
 * buttons show. A timer, started once the call is established, refreshes the meters between those
 * updates. Answer, forward and ignore clicks go to the environment, while end, hold and split are
 * emitted as signals for the owner to carry out. Layout is recomputed on each resize, the avatar
 * taking the height the text and buttons leave.
 */
#include "Gui/Call/CallParticipant/CallParticipantWidget.h"

#include "Gui/Common/ActionButton/ActionButton.h"
#include "Gui/Common/CallActionButton/CallActionButton.h"

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"
#include "Utils/AudioDeviceUtils.h"
#include "krel_peer_address.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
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

// onMuteChanged compares the reported type with this value and ignores reports for other types.
constexpr auto physicalMicrophone = static_cast<Rurezizer::Microphone::Type>(2);
// Logical pixels. The painted image, the fixed size of both meter labels and their corner offsets
// in updateAvatarSize share this value, so they change together.
constexpr int meterSide = 20;
constexpr int copiedToolTipDelayMs = 100;
constexpr int copiedToolTipMs = 2000;

// The labels show what the far end chose (its display name, address, Diversion): never as rich
// text, which would let a name draw pictures or fetch them.
// The theme's default avatar as an asset request, so that the picture comes the way a contact's would.
const Rurezizer::Assets::AssetRequest& defaultAvatarRequest() {
    // Built on the first call and then shared by each widget; the returned reference stays valid
    // because the object is static.
    static const Rurezizer::Assets::AssetRequest request(
        Rurezizer::Assets::AssetRequest::Variant(Rurezizer::Assets::AssetRequest::ThemeAssetRequest{
            krel::string(krel::string_ref("desktopth_icon_custom_avatar")), {}}));
    return request;
}

// Qt's default text format guesses from the content whether a text is markup, so the format is
// fixed here, before any remote text can arrive.
QLabel* label(const char* name, QWidget* parent) {
    auto* created = new QLabel(parent);
    created->setObjectName(QLatin1String(name));
    created->setTextFormat(Qt::PlainText);
    return created;
}

// With TabFocus the button is reached by keyboard, but a mouse click does not move the focus to
// it. The fixed side matters to the style sheet too: a side of 48 with its 24px radius gives a
// circle.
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
    // The buttons carry only a picture, so the same text also serves as the name a screen reader
    // speaks.
    widget->setAccessibleName(text);
    // A call action shows the tip over its inner button, where the pointer rests.
    if (auto* action = qobject_cast<CallActionButton*>(widget))
        action->setToolTipText(text);
}

// Qt matches style sheet rules that depend on a dynamic property when a widget is polished.
// Without this round a changed property would leave the old look in place.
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
    // isHidden rather than !isVisible: a child of a window that is not shown yet is not hidden, so
    // its height is already reserved when the constructor sizes the avatar.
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
    // The pixmap is allocated in device pixels and then told its ratio, so the painting below can
    // use logical coordinates. At a ratio of 2 it holds 40 by 40 pixels and is still drawn as 20
    // by 20.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap image(QSize(meterSide, meterSide) * ratio);
    image.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, so it is cleared before anything is drawn over it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 96));
    painter.drawEllipse(QRectF(0, 0, meterSide, meterSide));
    const QColor lit = incoming ? QColor(QStringLiteral("#52D68A")) : QColor(QStringLiteral("#5AB8F5"));
    const QColor faint(255, 255, 255, 70);
    // The bars stand on a common base at y 15, 3 apart and 2 wide, with heights 3, 5.5, 8 and
    // 10.5. With bars at 2, indexes 0 and 1 are lit and 2 and 3 stay faint.
    for (int bar = 0; bar < 4; ++bar) {
        const qreal height = 3 + bar * 2.5;
        painter.setBrush(bar < bars ? lit : faint);
        painter.drawRoundedRect(QRectF(4.5 + bar * 3, 15 - height, 2, height), 1, 1);
    }
    return image;
}

// The key's text with its arguments, as the translations fill them in.
QString translatedWith(const char* key, const krel::array<krel::qt::translation_arg>& arguments) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key), arguments));
}

// Each value needs its own case in glyphIcon: the switch there has no default, so a value without
// a case would yield a fully transparent icon.
enum class Glyph { Handset, HangUp, Forward, Silence, Pause, Speaker, Microphone, MicrophoneOff };

// The buttons' pictures, drawn rather than taken from a font: the symbol fonts a desktop has vary,
// and a missing glyph would leave a button blank.
QIcon glyphIcon(Glyph glyph, const QColor& color) {
    // Matches the 24 by 24 icon size given to the buttons, so a picture is shown without scaling.
    // The coordinates below assume this square, with its centre at 12, 12.
    constexpr int side = 24;
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap image(QSize(side, side) * ratio);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Shared by the Silence and Speaker pictures. The cone is filled, and the brush is then put
    // back to none, so the caller goes on with outlines only.
    const auto speaker = [&] {
        QPainterPath cone;
        cone.moveTo(3, 9);
        cone.lineTo(7, 9);
        cone.lineTo(12, 4.5);
        cone.lineTo(12, 19.5);
        cone.lineTo(7, 15);
        cone.lineTo(3, 15);
        cone.closeSubpath();
        painter.setBrush(color);
        painter.drawPath(cone);
        painter.setBrush(Qt::NoBrush);
    };
    // Shared by both microphone pictures: the capsule, the holder around it and the stem.
    const auto microphone = [&] {
        painter.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // Starting at 180 and spanning 180 gives the lower half, whose lowest point is 12, 18,
        // just where the stem begins.
        painter.drawArc(QRectF(5.5, 6, 13, 12), 180 * 16, 180 * 16);
        painter.drawLine(QPointF(12, 18), QPointF(12, 21));
    };
    switch (glyph) {
    case Glyph::Handset:
    case Glyph::HangUp: {
        // The origin moves to the centre first, so that the rotation turns the receiver about its
        // middle and the shapes below can use coordinates around zero. A negative angle turns it
        // counter-clockwise; for HangUp the receiver lies flat.
        painter.translate(side / 2.0, side / 2.0);
        painter.rotate(glyph == Glyph::Handset ? -45 : 0);
        pen.setWidthF(3.2);
        // The painter keeps its own copy of the pen, so the new width counts only after the pen is
        // set again.
        painter.setPen(pen);
        painter.drawArc(QRectF(-8, -5, 16, 14), 20 * 16, 140 * 16);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(-9.5, -1.5, 5, 4));
        painter.drawEllipse(QRectF(4.5, -1.5, 5, 4));
        break;
    }
    case Glyph::Forward: {
        painter.drawLine(QPointF(4, 12), QPointF(19, 12));
        painter.drawLine(QPointF(13, 6), QPointF(19, 12));
        painter.drawLine(QPointF(13, 18), QPointF(19, 12));
        break;
    }
    case Glyph::Silence:
        speaker();
        painter.drawLine(QPointF(15, 9), QPointF(21, 15));
        painter.drawLine(QPointF(21, 9), QPointF(15, 15));
        break;
    case Glyph::Pause:
        // Without an outline the two bars keep their exact width of 4; the pen would widen them
        // and narrow the gap.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(6.5, 5, 4, 14), 1.2, 1.2);
        painter.drawRoundedRect(QRectF(13.5, 5, 4, 14), 1.2, 1.2);
        break;
    case Glyph::Speaker:
        speaker();
        // Both arcs run from 60 degrees below the horizontal to 60 above it, so they open away
        // from the cone like sound waves.
        painter.drawArc(QRectF(9, 8, 7, 8), -60 * 16, 120 * 16);
        painter.drawArc(QRectF(8, 4.5, 13, 15), -60 * 16, 120 * 16);
        break;
    case Glyph::Microphone:
        microphone();
        break;
    case Glyph::MicrophoneOff:
        microphone();
        painter.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    }
    // Painting has to be finished before the icon takes the pixmap.
    painter.end();
    return QIcon(image);
}

// Round buttons, coloured by what they do; a selected hold or mute shows lit.
const char buttonStyle[] =
    "QPushButton { border: none; border-radius: 28px; background-color: #E8E9EB; }"
    "QPushButton:hover { background-color: #DADBDC; }"
    "QPushButton:disabled { background-color: #F2F3F4; }"
    "QPushButton[selected='true'] { background-color: #F5A524; }"
    "CallActionButton#answerCallActionButton QPushButton { background-color: #30A46C; }"
    "CallActionButton#forwardCallActionButton QPushButton { background-color: #3E9BF5; }"
    "CallActionButton#ignoreCallActionButton QPushButton { background-color: #8A8F98; }"
    "CallActionButton#endCallActionButton QPushButton { background-color: #E5484D; }"
    "QPushButton#audioRouteButton, QPushButton#muteButton { border-radius: 24px; background-color: "
    "transparent; }"
    "QPushButton#audioRouteButton:hover, QPushButton#muteButton:hover { background-color: #E8E9EB; }"
    "QPushButton#muteButton[selected='true'] { background-color: #FCDDDE; }";

} // namespace

// Turns an audio energy into the number of lit bars: 4 plus a quarter of its decimal logarithm,
// truncated. An energy of 0.01 has the logarithm -2, giving 3.5 and so 3 bars; 1 gives exactly 4;
// 0.000001 gives 2.5 and so 2. Anything quieter than that shows 0.
int CallParticipantWidget::energyBars(double energy) {
    // The media layer reports single-precision energies; computing in float keeps the edges (1e-6
    // gives 2.5) where the rule puts them.
    const float e = static_cast<float>(energy);
    // Written as a negated comparison so that a NaN, for which each comparison is false, also ends
    // here. It keeps zero and negative energies away from the logarithm as well.
    if (!(e >= 0.000001f))
        return 0;
    const float level = 4.0f + std::log10(e) * 0.25f;
    const int bars = static_cast<int>(level);
    return bars >= 1 && bars <= 4 ? bars : 0;
}

// Delegates to the constructor below, so that form and wiring are set up in one place whichever
// environment is used.
CallParticipantWidget::CallParticipantWidget(CallEventPointer callEvent, QWidget* parent)
    : CallParticipantWidget(std::move(callEvent), sdkEnvironment(), parent) {}

CallParticipantWidget::CallParticipantWidget(CallEventPointer callEvent, Environment environment,
                                             QWidget* parent)
    : QWidget(parent), _environment(std::move(environment)), _callEvent(std::move(callEvent)) {
    // Has to come first: the rest of the constructor works on the widgets it creates, and the
    // actions table below copies the button pointers. It already reads _environment for the
    // avatar, which the initialiser list has filled by then.
    buildForm();

    // Without a screen _avatarSize keeps the value it had, and updateAvatarSize works with that.
    const QScreen* shown = screen();
    if (shown != nullptr)
        _avatarSize =
            QSize(avatarSideFor(shown->geometry().height()), avatarSideFor(shown->geometry().height()));
    updateAvatarSize();

    // Also gives the mute button its first icon and tip, since buildForm sets neither. An
    // environment without isMuted starts as not muted.
    setMuteButtonState(_environment.isMuted && _environment.isMuted());

    // Only created here. updateCallParticipant starts it when it sees the call established and
    // stops it when the call reaches a terminal state.
    _energyBarTimer = new QTimer(this);
    _energyBarTimer->setObjectName(QStringLiteral("energyBarTimer"));
    connect(_energyBarTimer, &QTimer::timeout, this, &CallParticipantWidget::callEnergyBarRefreshTimerTicked);

    // The route button comes and goes with the call's state; the row must not shift when it does.
    QSizePolicy routePolicy = _audioRouteButton->sizePolicy();
    routePolicy.setRetainSizeWhenHidden(true);
    _audioRouteButton->setSizePolicy(routePolicy);

    const struct {
        CallActionButton* button;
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
        // Starting tips only: updateCallParticipant sets the end button's tip again on each pass,
        // to "reject_call" while a call is still coming in and to "end_call" otherwise.
        setTip(action.button, action.key);
        connect(action.button, &CallActionButton::callActionButtonClicked, this, action.slot);
    }
    setTip(_audioRouteButton, "select_audio_route");
}

CallParticipantWidget::~CallParticipantWidget() {
    // The timer is a child and lives on until the base class destructor deletes its children.
    // Stopped and disconnected here, it cannot tick into an object that is already half destroyed.
    _energyBarTimer->stop();
    disconnect(_energyBarTimer, nullptr, this, nullptr);
    // The menu was built with a slot of this widget as its target, so it must not stay open after
    // the widget. It is deleted at once rather than through the event loop.
    if (_audioRouteMenu)
        delete _audioRouteMenu.data();
}

// Creates the widgets and layouts from top to bottom: avatar, text lines, button row, with a
// stretch above and below to keep the block centred. It sets no call data; that arrives with
// updateCallParticipant.
void CallParticipantWidget::buildForm() {
    setObjectName(QStringLiteral("CallParticipantWidget"));
    resize(456, 420);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The width may range from 256 to 456 while the height is left free; updateAvatarSize copes
    // with a low height by shrinking the avatar.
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
    // The frame has no layout, because its children overlap: they are placed by hand here and
    // again in updateAvatarSize whenever the side changes.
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
    _contactAvatar = new AvatarLabel(_environment.avatarAssets, _frame);
    _contactAvatar->setObjectName(QStringLiteral("contactAvatar"));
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
    // Lets the style sheet paint the background of this plain widget; the coloured circle from
    // updateInitialsStyle depends on it.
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
    // Gives both labels a picture before the first refresh. setMeter remembers the 4, so a first
    // measured level of 4 does not paint again.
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
    // With the Ignored policy a long name does not widen the layout. The label takes the width it
    // is given, and showElidedTitle fits the name into that.
    _contactTitleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The title, number and state lines have fixed heights, so an empty text does not move the
    // lines below it. The diversion line has none and is hidden when empty.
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
    _contactTitleLabel->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold; color: #1E2430;"));
    _contactNumberLabel->setStyleSheet(QStringLiteral("font-size: 15px; color: #515354;"));
    _callStateOrDuration->setStyleSheet(QStringLiteral("font-size: 15px; color: #515354;"));
    _callDiversionHeader->setStyleSheet(QStringLiteral("font-size: 12px; color: #8A8F98;"));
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
    _audioRouteButton->setIcon(glyphIcon(Glyph::Speaker, QColor(QStringLiteral("#515354"))));
    _audioRouteButton->setIconSize(QSize(24, 24));
    routeLayout->addWidget(_audioRouteButton);
    bar->addWidget(routeContainer);
    // Holds the addresses of the member pointers, so that the loop below can fill them in. The
    // row's left-to-right order follows this table.
    const struct {
        CallActionButton** button;
        const char* name;
        Glyph glyph;
        const char* color;
    } calls[] = {
        {&_answerCallActionButton, "answerCallActionButton", Glyph::Handset, "#FFFFFF"},
        {&_forwardCallActionButton, "forwardCallActionButton", Glyph::Forward, "#FFFFFF"},
        {&_ignoreCallActionButton, "ignoreCallActionButton", Glyph::Silence, "#FFFFFF"},
        {&_holdCallActionButton, "holdCallActionButton", Glyph::Pause, "#515354"},
        {&_endCallActionButton, "endCallActionButton", Glyph::HangUp, "#FFFFFF"},
    };
    for (const auto& call : calls) {
        *call.button = new CallActionButton(_actionBarContainer);
        (*call.button)->setObjectName(QLatin1String(call.name));
        ActionButton* inner = (*call.button)->actionButton();
        inner->setIcon(glyphIcon(call.glyph, QColor(QLatin1String(call.color))));
        inner->setIconSize(QSize(24, 24));
        // The container takes the focus and the keys; the inner button only the pointer.
        inner->setFocusPolicy(Qt::NoFocus);
        bar->addWidget(*call.button);
    }
    auto* muteContainer = new QWidget(_actionBarContainer);
    muteContainer->setObjectName(QStringLiteral("muteContainer"));
    auto* muteLayout = new QVBoxLayout(muteContainer);
    muteLayout->setObjectName(QStringLiteral("verticalLayout_10"));
    muteLayout->setSpacing(0);
    muteLayout->setContentsMargins(0, 4, 0, 0);
    _muteButton = button("muteButton", 48, muteContainer);
    _muteButton->setIconSize(QSize(24, 24));
    muteLayout->addWidget(_muteButton);
    bar->addWidget(muteContainer);
    bar->addStretch(1);
    outer->addWidget(_actionBarContainer);
    outer->addStretch(1);
    // Set on the container, the sheet reaches all buttons inside it, including the inner button of
    // each CallActionButton.
    _actionBarContainer->setStyleSheet(QLatin1String(buttonStyle));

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

// Lists the answering buttons before the audio route button, unlike the row on screen. Buttons
// that are hidden at the moment are included, so a caller has to check visibility itself; the
// widgets remain owned by this one.
QList<QWidget*> CallParticipantWidget::accessibilityWidgets() const {
    return {_answerCallActionButton,
            _forwardCallActionButton,
            _ignoreCallActionButton,
            _audioRouteButton,
            _holdCallActionButton,
            _endCallActionButton,
            _muteButton};
}

QString CallParticipantWidget::stateText() const {
    return _callStateOrDuration->text();
}

QMenu* CallParticipantWidget::audioRouteMenu() const {
    return _audioRouteMenu.data();
}

// The side in use, which is smaller than _avatarSize when the height leaves less room.
int CallParticipantWidget::avatarSide() const {
    return _frame->width();
}

// The periodic refresh. Meters and contact lines come first, as they apply to each state; then the
// buttons are reset to a common base and the switch changes what the state needs. Without a call
// it does nothing.
void CallParticipantWidget::updateCallParticipant() {
    if (!_callEvent)
        return;
    callEnergyBarRefreshTimerTicked();
    updateContactInfo();

    // An offered transfer takes over the state line and ends the pass, so the buttons and the
    // diversion line stay as the previous pass left them. Without a known destination the text is
    // filled with an empty name.
    if (_environment.isTransferOffered(_callEvent)) {
        const CallEventPointer destination = _environment.transferDestination(_callEvent);
        const QString name =
            destination ? krel::qt::to_qstring(
                              Rurezizer::EventHistory::getRemoteUser(*destination).displayName.view())
                        : QString();
        _callStateOrDuration->setText(translatedWith("transfer_to_1", {name}));
        return;
    }

    const Call::State::Type state = _environment.callState(_callEvent);
    _callStateOrDuration->setText(_environment.statusText(_callEvent));
    // The base for all states: the incoming-only buttons hidden, the route button shown and the
    // end button meaning "end". What an earlier state showed is undone here, so a case names only
    // its differences.
    _answerCallActionButton->hide();
    _ignoreCallActionButton->hide();
    _forwardCallActionButton->hide();
    _audioRouteButton->show();
    setTip(_endCallActionButton, "end_call");

    switch (state) {
    case Call::State::IncomingAnswered:
        _holdCallActionButton->show();
        // Hold is already visible here but cannot be used until the call is established.
        _holdCallActionButton->setEnabled(false);
        break;
    case Call::State::IncomingTrying:
    case Call::State::IncomingRinging:
    case Call::State::IncomingIgnored:
        // The same button and signal serve to turn down a call that is not answered yet; only the
        // text differs.
        setTip(_endCallActionButton, "reject_call");
        _audioRouteButton->hide();
        _holdCallActionButton->hide();
        _answerCallActionButton->show();
        // The three states share this case, but isIgnoreActionAvailable refuses IncomingIgnored,
        // so the ignore button disappears once the call has been ignored.
        _ignoreCallActionButton->setVisible(isIgnoreActionAvailable());
        _forwardCallActionButton->setVisible(_environment.forwardingAllowed());
        break;
    // Starting only an idle timer matters: a restart on each refresh would begin the interval
    // anew, and with refreshes closer together than the interval it would never fire.
    case Call::State::Established: {
        if (!_energyBarTimer->isActive())
            _energyBarTimer->start(energyBarIntervalMs);
        _holdCallActionButton->show();
        setSelected(_holdCallActionButton, _environment.isOnHold(_callEvent));
        _holdCallActionButton->setSelected(_environment.isOnHold(_callEvent));
        const double connected = Rurezizer::EventHistory::getRemoteUser(*_callEvent).timeDelivered;
        // Hold becomes usable only after a waiting time counted from timeDelivered. With a
        // delivery at 100 and a timeout of 2, it is disabled at 101, where 1 has passed, and
        // enabled from 102 on. It takes a later refresh to notice that.
        _holdCallActionButton->setEnabled(_environment.now() - connected >= _environment.holdButtonTimeout());
        break;
    }
    default:
        _holdCallActionButton->hide();
        // Other states without a case of their own leave the timer as it is; only a finished call
        // stops it.
        if (Call::isTerminalState(state))
            _energyBarTimer->stop();
        break;
    }

    const QString diversion = _environment.diversionText(_callEvent);
    _callDiversionHeader->setText(diversion);
    // An empty text hides the line, which also frees its height in the layout.
    _callDiversionHeader->setVisible(!diversion.isEmpty());
}

// Runs on each timer tick and at the start of updateCallParticipant. A call that is no longer
// alive is left alone before its state or energies are asked for; one that is alive but not
// established has both meters hidden.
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

// The last level is kept as a property of the label. The validity test matters for a label never
// painted: its missing property would read as 0 and a first level of 0 would be skipped. The
// direction is not remembered, so a label must be passed the same one each time.
void CallParticipantWidget::setMeter(QLabel* meter, int bars, bool incoming) {
    // Repainting the image four times a second is wasted while the level holds.
    if (meter->property("bars").isValid() && meter->property("bars").toInt() == bars)
        return;
    meter->setProperty("bars", bars);
    meter->setPixmap(meterImage(bars, incoming));
}

// Needs a call: _callEvent is dereferenced without a test, which updateCallParticipant has made
// beforehand.
void CallParticipantWidget::updateContactInfo() {
    const Rurezizer::EventHistory::RemoteUser& remote = Rurezizer::EventHistory::getRemoteUser(*_callEvent);
    const QString name = krel::qt::to_qstring(remote.displayName.view());
    // The whole name is kept apart from the label, whose text may be shortened, so that a later
    // resize can elide from the full name again.
    _contactTitle = name;
    // Tool tips take markup whenever a text looks like it; escaped, the name shows as it is.
    _contactTitleLabel->setToolTip(name.isEmpty() ? QString() : Qt::convertFromPlainText(name));
    showElidedTitle();

    QString number = krel::qt::to_qstring(
        krel::generic_peer_address::parse(krel::string(remote.transportUri.view())).text.view());
    // The account is named only when more than one is enabled; with a single account the bare
    // number says enough. The combined text is also what a right click copies.
    if (_environment.enabledAccountCount() > 1)
        number =
            translatedWith("call_contact_with_account",
                           {number, _environment.accountName(krel::string(_callEvent->accountId.view()))});
    _contactNumberLabel->setText(number);

    // No contact store gives pictures yet: a name with letter initials gets its circle, any other
    // the default picture.
    if (ContactUtils::hasLetterInitials(name)) {
        _contactAvatar->hide();
        _contactInitialsContainer->show();
        _contactInitialsLabel->setText(ContactUtils::initials(name));
        const ContactUtils::AvatarColors colors = ContactUtils::avatarColors(name);
        // Both colours are stored because updateInitialsStyle rebuilds the circle's style on each
        // resize, when no name is at hand.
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
        _contactAvatar->setAvatar(defaultAvatarRequest());
    }
}

void CallParticipantWidget::showElidedTitle() {
    // A long name ends in an ellipsis rather than being cut off at both sides of the centred label;
    // the tool tip keeps it whole. Before it is shown the label has no width of its own yet; the
    // resize that showing brings elides it then.
    const int room = _contactTitleLabel->isVisible() ? _contactTitleLabel->contentsRect().width() : 0;
    _contactTitleLabel->setText(
        room > 0 ? _contactTitleLabel->fontMetrics().elidedText(_contactTitle, Qt::ElideRight, room)
                 : _contactTitle);
}

// The radius is half the current width, so a side of 120 gets 60 and stays a circle. It therefore
// has to run after each change of size as well as after a change of colour.
void CallParticipantWidget::updateInitialsStyle() {
    _contactInitialsContainer->setStyleSheet(
        QStringLiteral("background-color: %1; color: %2; border-radius: %3px;")
            .arg(_initialsBackgroundColor, _initialsBackgroundColor)
            .arg(_contactInitialsContainer->width() / 2));
}

// Gives the avatar what the text lines and the button row leave of the height, never more than
// _avatarSize. If the two need 250 of 420, 170 remain, and the side is 170 or _avatarSize if that
// is smaller.
void CallParticipantWidget::updateAvatarSize() {
    int room = height() - (minimumVisibleHeight(_actionBarContainer) +
                           minimumVisibleHeight(_callAndContactInfoContainer));
    // A lower bound, as the difference can become tiny or negative in a very low window.
    room = std::max(room, static_cast<int>(minimumAvatarSide));
    const int side = std::min(_avatarSize.width(), room);
    // Circle, picture and frame must get the same side: the first two fill the frame, and the
    // meters are placed from that side below.
    _contactInitialsContainer->setFixedSize(side, side);
    _contactAvatar->setFixedSize(side, side);
    _frame->setFixedSize(side, side);
    // The meters sit in the circle's lower corners whatever its size.
    _incomingAudioEnergyBar->move(side - meterSide, side - meterSide);
    _outgoingAudioEnergyBar->move(0, side - meterSide);
    updateInitialsStyle();
}

// Sets only the upper limit for the avatar; the height available in the widget can still make it
// smaller.
void CallParticipantWidget::adaptToScreenHeight(int screenHeight) {
    const int side = avatarSideFor(screenHeight);
    _avatarSize = QSize(side, side);
    updateAvatarSize();
}

// The title is elided again here because its label's width follows the widget's.
void CallParticipantWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateAvatarSize();
    showElidedTitle();
}

// ---- actions

void CallParticipantWidget::onAnswerCallActionButtonClicked() {
    // An environment that leaves the function unset makes the click do nothing; forward and ignore
    // below behave the same way.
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
    // End, hold and split only report the wish. The buttons here do not change by themselves; a
    // later updateCallParticipant shows what became of the call.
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
    // Toggles what the environment reports rather than what the button shows, so a mute changed
    // elsewhere is not reversed by mistake.
    const bool muted = !_environment.isMuted();
    _environment.setMuted(muted);
    // Shown at once, without waiting for onMuteChanged; a report with the same value then merely
    // sets the same look again.
    setMuteButtonState(muted);
}

void CallParticipantWidget::setMuteButtonState(bool muted) {
    setSelected(_muteButton, muted);
    _muteButton->setIcon(glyphIcon(muted ? Glyph::MicrophoneOff : Glyph::Microphone,
                                   QColor(muted ? QStringLiteral("#E5484D") : QStringLiteral("#515354"))));
    // The tip names what the next click does, so a muted microphone offers "unmute_call", while
    // the icon shows the present state.
    setTip(_muteButton, muted ? "unmute_call" : "mute_call");
}

void CallParticipantWidget::on_audioRouteButton_clicked() {
    // A menu left from an earlier click is replaced, not reused. It is deleted through the event
    // loop, so that it can finish any event it is still handling.
    if (_audioRouteMenu) {
        _audioRouteMenu->close();
        _audioRouteMenu->deleteLater();
    }
    // A snapshot taken at opening: the menu's entries reflect the devices of this moment, and the
    // next click reads them afresh.
    const Rurezizer::AudioDeviceSnapshot devices = _environment.audioDevices();
    // The slot is passed as text and looked up at run time, so renaming it or changing its
    // parameter would still compile but the choice would no longer arrive. The two Uid values tell
    // the menu which output and input are in use.
    _audioRouteMenu = AudioDeviceUtils::showAudioRoutePickerMenu(
        _audioRouteButton, this, SLOT(onAudioRoutePickerMenuItemTapped(QAction*)), devices,
        _environment.currentAudioDevice(Rurezizer::AudioDeviceOutput).Uid,
        _environment.currentAudioDevice(Rurezizer::AudioDeviceInput).Uid);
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
    // A headset coming or going can change the answer. The list passed in is not used;
    // isIgnoreActionAvailable asks the environment for the current devices.
    _ignoreCallActionButton->setVisible(isIgnoreActionAvailable());
}

// Decides whether a call can be silenced from here: only one that is trying or ringing, and then
// either because the setting asks for the button in any case or because no device has a known
// manufacturer. One such device is enough to withdraw it.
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

// A right click on the visible number copies the label's text and confirms it with a short tool
// tip; other buttons and places get only the base class handling.
void CallParticipantWidget::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::RightButton)
        return;
    // The event's position is relative to this widget, so it is mapped into the label before being
    // tested against the label's own rectangle.
    const QPoint inNumber = _contactNumberLabel->mapFrom(this, event->position().toPoint());
    if (!_contactNumberLabel->isVisible() || !_contactNumberLabel->rect().contains(inNumber))
        return;
    QApplication::clipboard()->setText(_contactNumberLabel->text());
    // Taken now and captured by value, because the event no longer exists when the delayed call
    // runs.
    const QPoint at = event->globalPosition().toPoint();
    // Bound to this widget: a widget gone in the meantime shows nothing.
    QTimer::singleShot(copiedToolTipDelayMs, this, [this, at] {
        // The tip disappears after copiedToolTipMs, or earlier if the pointer leaves this widget's
        // rectangle.
        QToolTip::showText(at, Rurezizer::translated("copied_to_clipboard"), this, rect(), copiedToolTipMs);
    });
}
