/*
 * Builds the widgets of one list row and fills them from the call group the row is bound to.
 * setCallGroupId picks the call that represents the group and passes it to updateUiForCallEvent,
 * the slot that the screen's refreshCall signal also reaches; that slot stores the call and then
 * derives the name, lamp, status, buttons and accessible name from it. refreshCallState can run
 * alone to renew only the status text and icon. Button clicks leave through the screen's actions
 * with whatever call is stored at that moment. The fading is driven from outside through the
 * opacity methods.
 */
#include "Gui/ActiveCalls/ActiveCallItemWidget.h"

#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"
#include "Utils/BlfStatusHandler.h"
#include "Utils/ContactUtils.h"
#include "shared/Call/CallState.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// A party without a display name is shown by its transport URI, so the name label still identifies
// it.
QString partyName(const Rurezizer::EventHistory::CallEvent& call) {
    const Rurezizer::EventHistory::RemoteUser& remote = Rurezizer::EventHistory::getRemoteUser(call);
    if (!remote.displayName.empty())
        return krel::qt::to_qstring(remote.displayName.view());
    return krel::qt::to_qstring(remote.transportUri.view());
}

// A round button of one colour with a white glyph, painted here: a style sheet, the button's own or
// the list's, makes the polish of every new row parse or match style rules for each of its widgets.
class RoundButton final : public QPushButton {
public:
    RoundButton(const QString& glyph, QColor colour, QWidget* parent) : QPushButton(glyph, parent), _colour(colour) {}

protected:
    // The base class is not called, so no native frame, hover or pressed look is drawn: what is
    // painted here is all that shows of the button.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(_colour);
        painter.drawEllipse(rect());
        // The pen was switched off to keep the circle free of an outline. Text is drawn with the
        // pen, so it has to be set again or the glyph would not appear.
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    QColor _colour;
};

// The party's initials in a filled circle.
class InitialsLabel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // The inner scope ends this painter before QLabel's own paintEvent opens another one
            // on the same widget; Qt allows only one active painter per device. The circle comes
            // first so that the initials land on top of it.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0x70, 0x48, 0xC7));
            painter.drawEllipse(rect());
        }
        QLabel::paintEvent(event);
    }
};

// tooltipKey is a translation key, not the text itself. The returned button belongs to its parent,
// so the caller keeps a plain pointer and deletes nothing.
QPushButton* actionButton(const char* name, const char* tooltipKey, QColor colour, const QString& glyph, QWidget* parent) {
    auto* button = new RoundButton(glyph, colour, parent);
    button->setObjectName(QLatin1String(name));
    button->setFixedSize(24, 24);
    button->setIconSize(QSize(12, 12));
    button->setFlat(true);
    button->setToolTip(Rurezizer::translated(tooltipKey));
    return button;
}

} // namespace

// The screen is kept as a plain pointer and may be null, so each use tests it. The row starts
// without a call: the buttons, the arrow and the lamp stay hidden until updateUiForCallEvent has
// one to show.
ActiveCallItemWidget::ActiveCallItemWidget(ActiveCallsScreen* screen, QWidget* parent) : QWidget(parent), _screen(screen) {
    setObjectName(QStringLiteral("ActiveCallItemWidget"));
    // The window can be narrower than a row likes to be: the name gives way, never the buttons.
    setMinimumHeight(64);
    // 16777215 is Qt's own "no limit" for a widget size, so only the height is bounded, between 64
    // and 75 pixels.
    setMaximumSize(16777215, 75);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    // A QWidget subclass does not draw a style sheet background by itself; this attribute turns
    // that on.
    setAttribute(Qt::WA_StyledBackground);
    setFocusPolicy(Qt::TabFocus);

    _initials = new InitialsLabel(this);
    _initials->setObjectName(QStringLiteral("contactInitialsLabel"));
    _initials->setFixedSize(40, 40);
    _initials->setAlignment(Qt::AlignCenter);
    QPalette initialsPalette = _initials->palette();
    initialsPalette.setColor(QPalette::WindowText, Qt::white);
    _initials->setPalette(initialsPalette);
    QFont initialsFont = _initials->font();
    initialsFont.setBold(true);
    _initials->setFont(initialsFont);

    _details = new QWidget(this);
    _details->setObjectName(QStringLiteral("StreamDetailsContainerWidget"));
    _conferenceMark = new QLabel(QStringLiteral("\u25CE"), _details);
    _conferenceMark->setObjectName(QStringLiteral("conferenceCallIndicator"));
    _conferenceMark->setFixedSize(16, 16);
    _name = new QLabel(_details);
    _name->setObjectName(QStringLiteral("contactName"));
    // The far end chooses its name: shown as text, never as markup.
    _name->setTextFormat(Qt::PlainText);
    // Ignored makes the layout disregard the width of the text, so a long name cannot force the
    // row wider, while the label still grows into free space.
    _name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _name->setMinimumWidth(1);
    _stateLine = new QWidget(_details);
    _stateLine->setObjectName(QStringLiteral("CallDetailsContainerWidget"));
    _stateIcon = new QLabel(_stateLine);
    _stateIcon->setObjectName(QStringLiteral("callStateAvatar"));
    _stateIcon->setFixedSize(18, 18);
    _state = new QLabel(_stateLine);
    _state->setObjectName(QStringLiteral("callStateOrDuration"));
    auto* stateLayout = new QHBoxLayout(_stateLine);
    stateLayout->setContentsMargins(0, 0, 0, 0);
    stateLayout->setSpacing(5);
    stateLayout->addWidget(_stateIcon);
    stateLayout->addWidget(_state);
    stateLayout->addStretch();
    auto* title = new QHBoxLayout;
    title->setContentsMargins(0, 0, 5, 0);
    title->setSpacing(0);
    title->addWidget(_conferenceMark);
    title->addWidget(_name);
    // The party's busy lamp; the style sheets give it its image by the state's property.
    _blfIndicator = new QLabel(_details);
    _blfIndicator->setObjectName(QStringLiteral("blfStatusIndicator"));
    _blfIndicator->setFixedSize(12, 12);
    _blfIndicator->hide();
    title->addWidget(_blfIndicator);
    // The handler is created without a parent and adopted on the next line, so it is deleted
    // together with the row. Of its four widget slots only the lamp is filled.
    _blf = new BlfStatusHandler;
    _blf->setParent(this);
    _blf->setIndicatorOnly(true);
    _blf->setWidgets(_blfIndicator, nullptr, nullptr, nullptr);
    auto* detailsLayout = new QVBoxLayout(_details);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    detailsLayout->setSpacing(2);
    detailsLayout->addStretch();
    detailsLayout->addLayout(title);
    detailsLayout->addWidget(_stateLine);
    detailsLayout->addStretch();
    // The effect sits on the details alone, so the initials and the buttons keep full strength
    // while the text fades. It starts disabled because an enabled effect makes Qt render the
    // widget through an off-screen image on each repaint.
    _opacity = new QGraphicsOpacityEffect(this);
    _opacity->setEnabled(false);
    _details->setGraphicsEffect(_opacity);

    _buttons = new QWidget(this);
    _buttons->setObjectName(QStringLiteral("CallActionButtonsContainerWidget"));
    _accept = actionButton("acceptCall", "answer", QColor(0x52, 0xA4, 0x73), QStringLiteral("\u2714"), _buttons);
    _forward = actionButton("forwardCall", "action_forward_call", QColor(0x24, 0xAE, 0xED), QStringLiteral("\u279C"), _buttons);
    _reject = actionButton("rejectCall", "reject", QColor(0xD3, 0x3B, 0x58), QStringLiteral("\u2716"), _buttons);
    auto* buttonsLayout = new QHBoxLayout(_buttons);
    buttonsLayout->setContentsMargins(0, 0, 0, 0);
    buttonsLayout->setSpacing(5);
    buttonsLayout->addWidget(_accept);
    buttonsLayout->addWidget(_forward);
    buttonsLayout->addWidget(_reject);
    _buttons->hide();

    _returnToCall = new QLabel(QStringLiteral("\u203A"), this);
    _returnToCall->setObjectName(QStringLiteral("returnToCallNotif"));
    _returnToCall->setFixedSize(32, 32);
    _returnToCall->setToolTip(Rurezizer::translated("return_to_call"));
    _returnToCall->hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(0);
    layout->addWidget(_initials);
    layout->addSpacing(10);
    // Only the details have a stretch factor: they take the spare width and give it back first,
    // which keeps the buttons and the arrow at their fixed size on the right.
    layout->addWidget(_details, 1);
    layout->addWidget(_buttons);
    layout->addWidget(_returnToCall);

    // The call is read when clicked, not when the row was made: the row follows its group's calls.
    connect(_accept, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so the action is tested as well as the screen and
        // the call. With one of them absent the click does nothing.
        if (_currentCallEvent && _screen && _screen->actions().accept)
            _screen->actions().accept(_currentCallEvent);
    });
    connect(_reject, &QPushButton::clicked, this, [this] {
        if (_currentCallEvent && _screen && _screen->actions().reject)
            _screen->actions().reject(_currentCallEvent);
    });
    connect(_forward, &QPushButton::clicked, this, [this] {
        if (_currentCallEvent && _screen && _screen->actions().forward)
            _screen->actions().forward(_currentCallEvent);
    });
    // Without a screen the row changes only when setCallGroupId or the slot is called directly.
    if (_screen)
        connect(_screen, &ActiveCallsScreen::refreshCall, this, &ActiveCallItemWidget::updateUiForCallEvent);
}

// The group id has to be stored before updateUiForCallEvent runs, because that slot drops calls of
// other groups by comparing with it.
void ActiveCallItemWidget::setCallGroupId(const krel::string& callGroupId) {
    _callGroupId = callGroupId;
    // The group's live call that started first stands for it, as in the list's model: an ended call
    // still listed would show its end (and no buttons for the call ringing behind it), and the SDK's
    // own order is by the events' addresses (the first of those breaks ties).
    CallUtils::CallEventPointer first;
    // The strict comparison keeps the earlier entry on a tie: with time stamps 20, 10, 10 the
    // second call is chosen and the third does not replace it. If the loop finds nothing,
    // firstCallOfGroup supplies the call, and a null result leaves the row as it was.
    for (const CallUtils::CallEventPointer& call : CallUtils::groupCalls(callGroupId))
        if (!first || call->timestamp < first->timestamp)
            first = call;
    updateUiForCallEvent(first ? first : CallUtils::firstCallOfGroup(callGroupId));
}

// A null call is ignored and the former content stays. While no group id is set, a call of any
// group is accepted.
void ActiveCallItemWidget::updateUiForCallEvent(Rurezizer::EventHistory::CallEvent::Pointer callEvent) {
    if (!callEvent)
        return;
    // The list tells every row of every call's change; a row follows its own group only.
    if (!_callGroupId.empty() && CallUtils::groupOfCall(callEvent).view() != _callGroupId.view())
        return;
    // The parameter is empty after the move, so everything below reads the member. It must be set
    // first, since updateContactDetails and refreshCallState both work from it.
    _currentCallEvent = std::move(callEvent);
    updateContactDetails();
    const Call::State::Type state = CallUtils::callState(_currentCallEvent);
    if (state == Call::State::IncomingRinging) {
        _pulsing = true;
        _stateLine->hide();
        _returnToCall->hide();
        _buttons->show();
        // Asked again at each update, so a changed permission shows the next time the row is
        // updated while ringing. An unset action counts as not allowed.
        _forward->setVisible(_screen && _screen->actions().forwardingAllowed && _screen->actions().forwardingAllowed());
    } else {
        _pulsing = false;
        _stateLine->show();
        _buttons->hide();
        // On a row that was never selected or deselected the property is unset and reads as false,
        // so the arrow is shown.
        _returnToCall->setVisible(!property("selected").toBool());
    }
    refreshCallState();
    // Uses the label that updateContactDetails has just filled, so a conference is announced by
    // its title and not by one party's name.
    setAccessibleName(Rurezizer::translated("access_show_call") + QLatin1Char(' ') + CallUtils::callStateText(state) +
                      QLatin1Char(' ') + _name->text());
}

// Changes neither the buttons nor the pulsing flag, so a new call state needs
// updateUiForCallEvent. The text describes the whole group, the icon only the represented call.
void ActiveCallItemWidget::refreshCallState() {
    if (!_currentCallEvent)
        return;
    _state->setText(CallUtils::groupStatusText(_callGroupId));
    // Hold counts only for an established call; in any other state the phone glyph is shown
    // whatever the hold query would say.
    const bool held = CallUtils::callState(_currentCallEvent) == Call::State::Established && CallUtils::isCallOnHold(_currentCallEvent);
    _stateIcon->setText(held ? QStringLiteral("\u23F8") : QStringLiteral("\u260E"));
    _stateIcon->setProperty("onHold", held);
}

// Dereferences the stored call without a test: its caller, updateUiForCallEvent, has already
// turned null away.
void ActiveCallItemWidget::updateContactDetails() {
    const bool conference = CallUtils::isConference(_callGroupId);
    _conferenceMark->setVisible(conference);
    const QString name = conference ? Rurezizer::translated("conference_call") : partyName(*_currentCallEvent);
    _name->setText(name);
    const QString initials = conference                               ? CallUtils::groupInitials(_callGroupId)
                             : ContactUtils::hasLetterInitials(name) ? ContactUtils::initials(name)
                                                                     : QString();
    // A party without letter initials (a number) gets the plain avatar.
    _initials->setText(initials.isEmpty() ? QStringLiteral("\u263A") : initials);
    // A conference has no single party to look up. The state is written in both cases, so a lamp
    // found for an earlier call is replaced when the group becomes a conference.
    const bool lamp = !conference && ContactUtils::isBlfEnabled();
    _blf->setBlfState(lamp ? BlfStatusHandler::getBlfStateForNumber(
                                 Rurezizer::EventHistory::getRemoteUser(*_currentCallEvent).transportUri.view())
                           : BlfStatusHandler::State());
}

void ActiveCallItemWidget::setSelected(bool selected) {
    // The validity test lets the very first setSelected(false) through: an unset property also
    // reads as false, but it has to exist for a style rule on its false value to match.
    if (property("selected").toBool() == selected && property("selected").isValid())
        return;
    setProperty("selected", selected);
    // A ringing row shows its buttons instead of the arrow; updateUiForCallEvent decides about the
    // arrow again once the ringing is over.
    if (!_pulsing)
        _returnToCall->setVisible(!selected && _currentCallEvent);
    // Setting a dynamic property does not make Qt match the style rules again; polishing anew
    // does.
    style()->unpolish(this);
    style()->polish(this);
}

// The value is stored even while the effect is disabled and shows only once it is enabled.
void ActiveCallItemWidget::setDetailsOpacity(double opacity) {
    _opacity->setOpacity(opacity);
}

void ActiveCallItemWidget::setDetailsOpacityEnabled(bool enabled) {
    _opacity->setEnabled(enabled);
}

// Gives the stored value, which says nothing about what is on screen unless detailsOpacityEnabled
// is true.
double ActiveCallItemWidget::detailsOpacity() const {
    return _opacity->opacity();
}

bool ActiveCallItemWidget::detailsOpacityEnabled() const {
    return _opacity->isEnabled();
}

QString ActiveCallItemWidget::nameText() const {
    return _name->text();
}

QString ActiveCallItemWidget::stateText() const {
    return _state->text();
}
