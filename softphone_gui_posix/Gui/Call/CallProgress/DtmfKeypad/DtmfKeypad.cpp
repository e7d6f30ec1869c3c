/*
 * Shows a twelve-key pad under a digits field and turns clicks and typed keys into DTMF tones.
 * On-screen buttons, keys caught by the field's event filter and keys passed to handleKeyPress and
 * handleKeyRelease all meet in onKeyPressed and onKeyReleased. These start and stop the tone
 * through the number field or, for the letters A to D, directly through the environment. A change
 * of the field's text runs updateBackspaceButton, which matches the backspace button, the
 * alignment and the field width to it. buildUi must come first in the constructor, since the other
 * steps use the widgets it creates.
 */
#include "Gui/Call/CallProgress/DtmfKeypad/DtmfKeypad.h"

#include "Gui/Translation.h"
#include "krel_incident.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// One key of the pad as buildUi draws it and setAccessibilityTexts names it.
struct KeyFace {
    QChar key;
    const char* name;
    // Null and empty differ: an empty text still sets the button's "subText" property, null leaves
    // the property unset. Neither adds a second line to the caption.
    const char* subText;
    // Translation key of the accessible name, not the name itself.
    const char* accessKey;
};

// The order is the layout: buildUi reads the table row by row, three faces to a row, so moving an
// entry moves its button.
constexpr KeyFace keyFaces[] = {
    {QChar('1'), "button_1", "", "access_1"},     {QChar('2'), "button_2", "ABC", "access_2"},
    {QChar('3'), "button_3", "DEF", "access_3"},  {QChar('4'), "button_4", "GHI", "access_4"},
    {QChar('5'), "button_5", "JKL", "access_5"},  {QChar('6'), "button_6", "MNO", "access_6"},
    {QChar('7'), "button_7", "PQRS", "access_7"}, {QChar('8'), "button_8", "TUV", "access_8"},
    {QChar('9'), "button_9", "WXYZ", "access_9"}, {QChar('*'), "button_star", nullptr, "access_star"},
    {QChar('0'), "button_0", "+", "access_0"},    {QChar('#'), "button_hash", nullptr, "access_hash"},
};

// One row of buttons is built per name. Four rows of three use up the twelve faces, so another
// name here needs three more entries in keyFaces, or buildUi reads past its end.
const char* const rowNames[] = {"widget_2", "widget_3", "widget_4", "widget_5"};

} // namespace

// Maps a Qt key code to the one character it dials, or to an empty string for a key the pad does
// not know. Callers take front() of the result, so it must stay at one character when not empty.
QString keyToDialString(int key) {
    switch (key) {
    case Qt::Key_NumberSign:
        return QStringLiteral("#");
    case Qt::Key_Asterisk:
        return QStringLiteral("*");
    case Qt::Key_Plus:
        return QStringLiteral("+");
    case Qt::Key_Minus:
        return QStringLiteral("-");
    default:
        break;
    }
    // Qt numbers the digit and letter keys consecutively, so the offset gives the character: Key_7
    // is Key_0 + 7 and yields '0' + 7, which is "7".
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString(QChar('0' + (key - Qt::Key_0)));
    // The result is upper case whether or not Shift is held, because Qt's key code is the same for
    // both. Key_E and later letters fall through to the empty string.
    if (key >= Qt::Key_A && key <= Qt::Key_D)
        return QString(QChar('A' + (key - Qt::Key_A)));
    return {};
}

// Ctrl, Alt and Meta combinations yield nothing, so that shortcuts dial no digit. Shift and the
// numeric pad's modifier are let through, since '#' and '*' often need Shift.
QString keyToDialString(const QKeyEvent& event) {
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return {};
    return keyToDialString(event.key());
}

// Accepts upper-case A to D only. The '+' and '-' that keyToDialString can return are not DTMF
// digits here.
bool isDtmfDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || u == u'*' || u == u'#' || (u >= u'A' && u <= u'D');
}

// Clears the pressed, checked and hovered look of a hidden button. A visible button is left alone,
// so callers must hide it before this call, or make this call before showing it.
void resetButtonState(QAbstractButton* button) {
    if (button == nullptr || button->isVisible())
        return;
    button->setDown(false);
    button->setChecked(false);
    button->setProperty("selected", false);
    // A button hidden under the pointer never hears the pointer leave; without this it would come
    // back drawn as hovered.
    button->setAttribute(Qt::WA_UnderMouse, false);
    // A style sheet rule that depends on a dynamic property such as "selected" is evaluated again
    // only when the widget is polished anew.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
}

DtmfKeypad::DtmfKeypad(Environment environment, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), _environment(std::move(environment)),
      _placeholder(Rurezizer::translated("dtmf")), _keySize(QSize(100, 56), 1.0, 2.0 / 3.0),
      _rowSize(QSize(312, 56), 1.0, 2.0 / 3.0) {
    setObjectName(QStringLiteral("DtmfKeypad"));
    buildUi();

    // The hidden button keeps its place in the layout, so nothing shifts when the first digit
    // brings it up.
    QSizePolicy keep = _backspace->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _backspace->setSizePolicy(keep);
    _backspace->hide();

    for (const auto& [key, button] : _keys) {
        const QChar c = key;
        connect(button, &QPushButton::pressed, this, [this, c] { onKeyPressed(c); });
        connect(button, &QPushButton::released, this, [this, c] { onKeyReleased(c); });
    }
    // The press leads to clearDigits, so the whole sequence goes, just as with the Backspace key
    // in eventFilter.
    connect(_backspace, &QPushButton::pressed, this, [this] {
        _digits->backspace();
        clearDigits();
    });
    // Covers typing, insert, setText and clear alike, but QLineEdit emits this only when the text
    // really changes. Code that may leave the text as it was calls updateBackspaceButton itself.
    connect(_digits, &QLineEdit::textChanged, this, &DtmfKeypad::updateBackspaceButton);
    _digits->installEventFilter(this);

    QPalette palette = _digits->palette();
    palette.setColor(QPalette::PlaceholderText, QColor(QStringLiteral("#8a8a8a")));
    _digits->setPalette(palette);
    _digits->setPlaceholderText(_placeholder);
    // Focus given to the keypad lands in the field; focusDigitsField relies on this.
    setFocusProxy(_digits);

    // Has to follow setPlaceholderText, because the width of an empty field is measured from the
    // placeholder.
    updateDigitsFieldWidth();
    setAccessibilityTexts();
}

DtmfKeypad::DtmfKeypad(QWidget* parent, Qt::WindowFlags flags)
    : DtmfKeypad(sdkEnvironment(), parent, flags) {}

DtmfKeypad::~DtmfKeypad() = default;

void DtmfKeypad::buildUi() {
    resize(320, 320);
    // The content fits this height: 16 top margin, 64 input row, 6 spacing, four rows of 56 and 3
    // bottom margin make 313 of the 320 pixels.
    setFixedSize(320, 320);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAutoFillBackground(true);

    auto* outer = new QHBoxLayout(this);
    outer->setObjectName(QStringLiteral("horizontalLayout_2"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 16, 0, 0);
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("widget"));
    outer->addWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(6);
    column->setContentsMargins(3, 0, 3, 3);

    auto* input = new QFrame(body);
    input->setObjectName(QStringLiteral("keypadInputFieldContainer"));
    input->setFrameShape(QFrame::NoFrame);
    input->setMinimumHeight(64);
    input->setMaximumHeight(64);
    auto* inputRow = new QHBoxLayout(input);
    inputRow->setSpacing(0);
    inputRow->setContentsMargins(0, 0, 0, 0);
    // Keeps the field where the dial keypad has its country flag, so that both keypads line up.
    auto* flagSpace = new QWidget(input);
    flagSpace->setObjectName(QStringLiteral("countryFlagContainerWidget"));
    flagSpace->setFixedWidth(32);
    inputRow->addWidget(flagSpace);
    inputRow->addStretch(1);
    _digits = new NumberEdit(input);
    // The field gets the same tone functions as the keypad. The keypad keeps its own in
    // _environment, because it sends A to D without the field.
    NumberEdit::Environment keys;
    keys.sendDtmf = _environment.startTone;
    keys.stopDtmfTone = _environment.stopTone;
    keys.incomingCallRinging = _environment.incomingCallRinging;
    _digits->setEnvironment(std::move(keys));
    _digits->setObjectName(QStringLiteral("dtmfDigitsNumberEdit"));
    _digits->setMaxLength(maximumDigits);
    _digits->setMinimumHeight(40);
    _digits->setMaximumSize(filledFieldWidth, 40);
    _digits->setContextMenuPolicy(Qt::NoContextMenu);
    _digits->setFrame(false);
    _digits->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // What a keypad can write; anything else (a letter past D, a paste of prose) is refused.
    inputRow->addWidget(_digits);
    inputRow->addStretch(1);
    auto* backspaceBox = new QWidget(input);
    backspaceBox->setObjectName(QStringLiteral("backspaceButtonContainer"));
    backspaceBox->setFixedWidth(21);
    auto* backspaceColumn = new QVBoxLayout(backspaceBox);
    backspaceColumn->setSpacing(0);
    backspaceColumn->setContentsMargins(0, 0, 0, 0);
    backspaceColumn->addStretch(1);
    _backspace = new QPushButton(QStringLiteral("\u232b"), backspaceBox);
    _backspace->setObjectName(QStringLiteral("button_backspace"));
    _backspace->setFixedSize(21, 21);
    _backspace->setFlat(true);
    _backspace->setMouseTracking(true);
    // The shortcut clicks the button and so runs the pressed handler above; it has no effect while
    // the button is hidden. It is set after the caption, since setting a button's text replaces
    // its shortcut.
    _backspace->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
    backspaceColumn->addWidget(_backspace);
    backspaceColumn->addStretch(1);
    inputRow->addWidget(backspaceBox);
    column->addWidget(input);

    auto* keypadContainer = new QWidget(body);
    keypadContainer->setObjectName(QStringLiteral("keypadContainer"));
    auto* centring = new QHBoxLayout(keypadContainer);
    centring->setSpacing(0);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->addStretch(1);
    auto* rowsBox = new QWidget(keypadContainer);
    rowsBox->setObjectName(QStringLiteral("widget_7"));
    auto* rows = new QVBoxLayout(rowsBox);
    rows->setSpacing(0);
    rows->setContentsMargins(0, 0, 0, 0);
    QFont keyFont = font();
    keyFont.setPointSize(16);
    keyFont.setBold(true);
    // Runs on across the rows and is not reset for each: the second button of the third row has
    // index 2 * 3 + 1 = 7, the face of '8'.
    int index = 0;
    for (const char* rowName : rowNames) {
        auto* row = new QWidget(rowsBox);
        row->setObjectName(QString::fromLatin1(rowName));
        row->setMinimumHeight(56);
        row->setMaximumHeight(56);
        auto* keys = new QHBoxLayout(row);
        keys->setSpacing(0);
        keys->setContentsMargins(9, 0, 9, 0);
        for (int column = 0; column < 3; ++column, ++index) {
            const KeyFace& face = keyFaces[index];
            // The theme draws no key faces in this build: the caption carries the digit and letters.
            const QString sub = face.subText ? QString::fromLatin1(face.subText) : QString();
            // With letters the caption has two lines, such as "2" above "ABC"; '1', '*' and '#'
            // show the key alone.
            auto* button = new QPushButton(
                sub.isEmpty() ? QString(face.key) : QString(face.key) + QLatin1Char('\n') + sub, row);
            button->setObjectName(QString::fromLatin1(face.name));
            if (face.subText)
                button->setProperty("subText", sub);
            button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            button->setFixedSize(100, 56);
            button->setIconSize(QSize(50, 50));
            button->setFont(keyFont);
            button->setMouseTracking(true);
            button->setFlat(true);
            // Holding the mouse on a key is one long press, with one pressed and one released
            // signal, so one tone.
            button->setAutoRepeat(false);
            keys->addWidget(button);
            _keys.emplace_back(face.key, button);
        }
        rows->addWidget(row);
        _rows.push_back(row);
    }
    centring->addWidget(rowsBox);
    centring->addStretch(1);
    column->addWidget(keypadContainer);
    column->addStretch(1);
}

void DtmfKeypad::setAccessibilityTexts() {
    _digits->setAccessibleName(Rurezizer::translated("access_dtmf_input_field"));
    _backspace->setAccessibleName(Rurezizer::translated("access_backspace"));
    _backspace->setToolTip(Rurezizer::translated("delete"));
    // The null result of keyButton needs no check here, because buildUi made a button for each
    // face of this same table.
    for (const KeyFace& face : keyFaces)
        keyButton(face.key)->setAccessibleName(Rurezizer::translated(face.accessKey));
}

// Returns null for a key without a button, such as 'A' or '+', which can be typed but not clicked.
QPushButton* DtmfKeypad::keyButton(QChar key) const {
    for (const auto& [face, button] : _keys)
        if (face == key)
            return button;
    return nullptr;
}

// Gives the field first, then backspace, then the keys in reading order. The backspace button is
// listed even while it is hidden.
QList<QWidget*> DtmfKeypad::focusWidgets() const {
    QList<QWidget*> out{_digits, _backspace};
    for (const char key : {'1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#'})
        out.append(keyButton(QLatin1Char(key)));
    return out;
}

// ---- keys ------------------------------------------------------------------------------------

namespace {

// The keyboard's A-D are events of the sixteen-key pad that far ends still know (RFC 4733 section
// 3.2); the number field sends only the twelve keys of its own pad, so the keypad sends these itself.
bool isSixteenKeyLetter(QChar key) {
    return key >= QLatin1Char('A') && key <= QLatin1Char('D');
}

} // namespace

// Common entry for a key going down, whether clicked or typed. Each call should be matched by
// onKeyReleased with the same key, which ends the tone.
void DtmfKeypad::onKeyPressed(QChar key) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        const char latin1 = key.toLatin1();
        s.message("On-Screen DTMF key pressed").add_field("Key", krel::string_ref(&latin1, 1));
    }
    // The field's length limit and validator decide what it shows; the digit goes out regardless,
    // so a long sequence still reaches the far end after the field is full.
    _digits->insert(QString(key));
    // Must come before show(), since resetButtonState skips a visible button.
    resetButtonState(_backspace);
    _backspace->show();
    if (!isSixteenKeyLetter(key)) {
        _digits->pressDtmfKey(key);
        return;
    }
    // The letters bypass the number field, so the keypad itself checks that no tone starts while
    // an incoming call rings.
    if (_environment.incomingCallRinging && _environment.incomingCallRinging())
        return;
    if (_environment.startTone)
        _environment.startTone(static_cast<char>(key.unicode()));
}

// Takes the same route as the press: the field ends the tones of its own keys, the environment
// those of A to D. Afterwards focus returns to the field, which a click on a button may have taken
// it from.
void DtmfKeypad::onKeyReleased(QChar key) {
    if (!isSixteenKeyLetter(key))
        _digits->releaseDtmfKey(key);
    else if (!(_environment.incomingCallRinging && _environment.incomingCallRinging()) && _environment.stopTone)
        _environment.stopTone();
    focusDigitsField();
}

// Auto-repeats are dropped, so holding '5' writes and sends one digit. The event is accepted even
// when the key maps to nothing, which keeps it from travelling on to the parent widget.
void DtmfKeypad::handleKeyPress(QKeyEvent* event) {
    const QString text = keyToDialString(*event);
    if (!text.isEmpty() && !event->isAutoRepeat())
        onKeyPressed(text.front());
    event->accept();
}

// Repeated releases are dropped too; the tone ends only with the real release of the key.
void DtmfKeypad::handleKeyRelease(QKeyEvent* event) {
    const QString text = keyToDialString(*event);
    if (!text.isEmpty() && !event->isAutoRepeat())
        onKeyReleased(text.front());
    event->accept();
}

// Sees the field's key events before the field does. Returning true keeps an event from the field;
// the base class call returns false and lets it through.
bool DtmfKeypad::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _digits || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Backspace without modifiers clears the whole sequence. Its release and auto-repeats are
    // swallowed as well, so the field never deletes a single character by itself.
    if (key->key() == Qt::Key_Backspace && key->modifiers() == Qt::NoModifier) {
        if (event->type() == QEvent::KeyPress && !key->isAutoRepeat())
            clearDigits();
        return true;
    }
    if (keyToDialString(*key).isEmpty()) {
        // The field reads back DTMF digits: other printable keys write nothing there, while
        // navigation, shortcuts and the like keep the field's behaviour.
        const QString text = key->text();
        const bool printable = !text.isEmpty() && text.front().isPrint() &&
                               (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
        // For example, 'e' is swallowed, while Ctrl+C and the arrow keys reach the field.
        return printable || QWidget::eventFilter(watched, event);
    }
    // Typed into the field, a key behaves as the on-screen one: one digit per press, sent as it
    // goes in; the field's own auto-repeat would send a burst.
    if (event->type() == QEvent::KeyPress)
        handleKeyPress(key);
    else
        handleKeyRelease(key);
    // The digit has already been inserted by onKeyPressed; passing the event on would let the
    // field write it a second time.
    return true;
}

// Clears the digits kept outside the keypad along with the field, because configureForCallGroup
// fills the field from digits the environment supplies.
void DtmfKeypad::clearDigits() {
    if (_environment.clearActiveGroupDigits)
        _environment.clearActiveGroupDigits();
    _digits->clear();
    // Clearing an already empty field emits no textChanged, so the update is made explicitly.
    updateBackspaceButton();
    focusDigitsField();
}

void DtmfKeypad::updateBackspaceButton() {
    if (_digits->text().isEmpty()) {
        // Hidden first, because resetButtonState acts only on a button that is not visible. The
        // other branch resets before showing for the same reason.
        _backspace->hide();
        resetButtonState(_backspace);
        _digits->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    } else {
        resetButtonState(_backspace);
        _backspace->show();
        _digits->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    }
    updateDigitsFieldWidth();
}

void DtmfKeypad::updateDigitsFieldWidth() {
    if (_digits->text().isEmpty()) {
        // The empty field is only as wide as its placeholder, so the equal stretches on both sides
        // centre the hint.
        _digits->setFixedWidth(QFontMetrics(_digits->font()).horizontalAdvance(_digits->placeholderText()) +
                               emptyFieldMargin);
        _digits->setToolTip(QString());
        return;
    }
    _digits->setFixedWidth(filledFieldWidth);
    // The tooltip gives the full sequence, which may be longer than the fixed width can show.
    _digits->setToolTip(_digits->text());
}

// When restoreFocus returns true, focus is left as that call set it; otherwise it goes to the
// field through the focus proxy.
void DtmfKeypad::focusDigitsField() {
    if (_environment.restoreFocus && _environment.restoreFocus())
        return;
    // The reason matters: on Tab or shortcut focus a QLineEdit selects its text, and the next
    // inserted digit would replace the selection.
    setFocus(Qt::OtherFocusReason);
}

// ---- the call screen's side ------------------------------------------------------------------

void DtmfKeypad::configureForCallGroup(const krel::string& callGroupId) {
    _digits->setPlaceholderText(_placeholder);
    // Without a groupDigits function the field starts empty and shows the placeholder.
    const krel::string recorded =
        _environment.groupDigits ? _environment.groupDigits(callGroupId) : krel::string();
    // Restoring digits bypasses onKeyPressed, so it sends no tones. QLineEdit cuts text longer
    // than maximumDigits.
    _digits->setText(QString::fromUtf8(recorded.data(), static_cast<qsizetype>(recorded.size())));
    // Needed when the new group's digits equal the text already shown, since textChanged then
    // stays silent.
    updateBackspaceButton();
}

// Sets equal minimum and maximum sizes, which fixes rows and keys at the size chosen for the
// screen. The keypad's own 320 by 320 does not change here.
void DtmfKeypad::adaptToScreenHeight(int screenHeight) {
    const QSize row = _rowSize.forScreenHeight(screenHeight);
    const QSize key = _keySize.forScreenHeight(screenHeight);
    for (QWidget* each : _rows) {
        each->setMinimumSize(row);
        each->setMaximumSize(row);
    }
    for (const auto& [face, button] : _keys) {
        button->setIconSize(key);
        button->setMinimumSize(key);
        button->setMaximumSize(key);
    }
}

// close() hides a visible keypad, so hideEvent then reports the change and stops the tone.
void DtmfKeypad::onCallStateChanged(Call::State::Type state, const CallEventPointer&) {
    // Any call's end closes the keypad, not only one of its group: the call screen reconfigures for
    // whatever group is left, and a keypad left open would send to it unasked.
    if (Call::isTerminalState(state))
        close();
}

void DtmfKeypad::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (auto s = krel::incident::log_debug(KREL_LOCATION))
        s.message("Showing DTMF keypad");
    Q_EMIT visibilityChanged(true);
    focusDigitsField();
}

// Runs for every way of hiding, including a hidden parent. stopTone is called whether or not a key
// is down, so it has to accept a call with no tone playing.
void DtmfKeypad::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (auto s = krel::incident::log_debug(KREL_LOCATION))
        s.message("Hiding DTMF keypad");
    Q_EMIT visibilityChanged(false);
    // A key held while the keypad goes away never sees its release.
    if (_environment.stopTone)
        _environment.stopTone();
}
