/*
 * Builds the dial keypad and turns its keys, buttons and number field into dialling, messaging and
 * voicemail actions. Keys sound their tone while held but insert their character on release, and
 * each change of the text passes through onNumberChanged, which brings backspace, country label
 * and field width into line with it. What the keypad needs from the program comes through the
 * functions of _environment, many of which are checked for being set before use. Provisioned slot
 * buttons can take over a press of the call button before its default action runs.
 */
#include "Gui/Dialpad/DialKeypad.h"
#include "Gui/Dialpad/DialKeypad_SlotButtons.h"

#include "Gui/Call/CallProgress/DtmfKeypad/DtmfKeypad.h"
#include "Gui/Common/CounterButton/CounterButton.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "krel_incident.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSizePolicy>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

// Widths in pixels: a fixed one for a field that holds a number, and the room added to the
// measured placeholder text when it is empty.
constexpr int filledNumberWidth = 228;
constexpr int numberWidthMargin = 10;
constexpr char optionsAction[] = "options";

struct KeyFace {
    QChar key;
    const char* name;
    const char* subText;
};

// The order is the grid order, three to a row: buildUi derives row and column from the index
// alone.
constexpr KeyFace keyFaces[] = {
    {QChar('1'), "button_1", ""},    {QChar('2'), "button_2", "ABC"},  {QChar('3'), "button_3", "DEF"},
    {QChar('4'), "button_4", "GHI"}, {QChar('5'), "button_5", "JKL"},  {QChar('6'), "button_6", "MNO"},
    {QChar('7'), "button_7", "PQRS"}, {QChar('8'), "button_8", "TUV"}, {QChar('9'), "button_9", "WXYZ"},
    {QChar('*'), "button_star", ""}, {QChar('0'), "button_0", "+"},   {QChar('#'), "button_hash", ""},
};

// The fallback applies when no function is set. A function that returns an empty string is taken
// at its word.
QString orDefault(const std::function<QString()>& read, const char* fallback) {
    return read ? read() : QString::fromLatin1(fallback);
}

} // namespace

DialKeypad::DialKeypad(Environment environment, QWidget* parent)
    : QWidget(parent), _environment(std::move(environment)), _slotButtons(std::make_unique<SlotButtons>()), _numberPlaceholder(Rurezizer::translated("phone_number")) {
    setObjectName(QStringLiteral("dialKeypad"));
    // Comes first because the connections and updates below use the widgets it creates.
    buildUi();

    _plusTimer.setSingleShot(true);
    connect(&_plusTimer, &QTimer::timeout, this, &DialKeypad::onPlusTimeout);
    connect(&_backspaceRepeatTimer, &QTimer::timeout, this, &DialKeypad::onBackspaceRepeat);
    connect(_backspace, &QPushButton::pressed, this, &DialKeypad::onBackspacePressed);
    connect(_backspace, &QPushButton::released, this, [this] { _backspaceRepeatTimer.stop(); });

    connect(_call, &QPushButton::clicked, this, [this] {
        _number->clearFocus();
        // A provisioned button in slot 1 replaces the default action entirely, even when it has no
        // callback for this kind of press.
        if (pressSlotButton(1, false))
            return;
        performDialAction(orDefault(_environment.dialActionOnTap, "autoCall"));
    });
    _call->setContextMenuPolicy(Qt::CustomContextMenu);
    // The context-menu request, typically a right click, stands for the long press, and falls back
    // to "options" where a plain click falls back to "autoCall".
    connect(_call, &QPushButton::customContextMenuRequested, this, [this] {
        _number->clearFocus();
        if (pressSlotButton(1, true))
            return;
        performDialAction(orDefault(_environment.dialActionOnLongPress, optionsAction));
    });
    connect(_message, &QPushButton::released, this, &DialKeypad::sendMessage);
    _voicemailMenu = new QMenu(this);
    _voicemailMenu->setObjectName(QStringLiteral("voicemailMenu"));
    connect(_voicemail, &QPushButton::clicked, this, &DialKeypad::onVoicemailClicked);

    connect(_number, &QLineEdit::returnPressed, this,
            [this] { performDialAction(orDefault(_environment.dialActionOnTap, "autoCall")); });
    connect(_number, &QLineEdit::textChanged, this, &DialKeypad::onNumberChanged);
    _number->setPlaceholderText(_numberPlaceholder);
    // Giving focus to the keypad as a whole puts the cursor into the number field.
    setFocusProxy(_number);

    updateMessageButton(_environment.messagingSupported && _environment.messagingSupported(),
                        _environment.callsAllowed && _environment.callsAllowed());
    refreshCallsAllowed();
    reloadVoicemailAccounts();
    onNumberChanged();
    if (_environment.observeSlotButtons)
        _slotSubscriptions = _environment.observeSlotButtons(
            [this](int slot, const krel::optional<Rurezizer::Functions::UI::Button>& button) {
                setSlotButton(slot, button);
            });
}

DialKeypad::~DialKeypad() {
    // The callback captures this, so the subscriptions end before any member it touches is
    // destroyed.
    _slotSubscriptions.clear();
}

// Valid slots are 0 to 2; any other, or an empty one, gives null. The pointer leads into the
// stored slot and must not be kept across a setSlotButton, which overwrites it.
const Rurezizer::Functions::UI::Button* DialKeypad::slotButton(int slot) const {
    if (slot < 0 || slot >= 3 || !_slotButtons->shown[slot])
        return nullptr;
    return &*_slotButtons->shown[slot];
}

// True means that the slot is provisioned, not that a callback ran; the callers skip their default
// action on true.
bool DialKeypad::pressSlotButton(int slot, bool longPress) {
    const Rurezizer::Functions::UI::Button* provisioned = slotButton(slot);
    if (!provisioned)
        return false;
    // A copy: the press may change what the slot shows.
    const krel::callback<void()> press = longPress ? provisioned->onLongPress : provisioned->onPress;
    if (press)
        press();
    return true;
}

void DialKeypad::setSlotButton(int slot, const krel::optional<Rurezizer::Functions::UI::Button>& button) {
    if (slot < 0 || slot >= 3)
        return;
    _slotButtons->shown[slot] = button;
    // Slot 0 is shown by the voicemail button and slot 1 by the call button. Slot 2 is stored and
    // can be read through slotButton, but has no widget here to update.
    QPushButton* target = slot == 0 ? _voicemail : slot == 1 ? _call : nullptr;
    if (!target)
        return;
    // Stays empty when the slot is cleared or its tooltip holds neither kind of request, which
    // removes the tip of the previous button.
    QString tip;
    if (button) {
        using namespace Rurezizer::Translations;
        if (const auto* raw = std::get_if<RawTranslationRequest>(&button->style.tooltip.request))
            tip = krel::qt::to_qstring(raw->raw.view());
        else if (const auto* keyed = std::get_if<KeyedTranslationRequest>(&button->style.tooltip.request))
            tip = Rurezizer::translated(std::string(keyed->key.view().begin(), keyed->key.view().end()).c_str());
    }
    target->setToolTip(tip);
    if (slot == 0)
        updateVoicemailButton();
}

void DialKeypad::buildUi() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 30, 0, 0);
    layout->setSpacing(8);

    auto* numberRow = new QHBoxLayout;
    _number = new NumberEdit(this);
    // Starts from the SDK's functions and replaces three of them by the keypad's own, so tones and
    // formatting follow _environment.
    NumberEdit::Environment tones = NumberEdit::sdkEnvironment();
    tones.startDtmfTone = _environment.keyTone;
    tones.stopDtmfTone = _environment.stopKeyTone;
    tones.formatNumber = _environment.formatNumber;
    _number->setEnvironment(std::move(tones));
    _number->setToneOnly(true);
    _number->setNumberFormatting(true);
    _number->setObjectName(QStringLiteral("dialpad_input"));
    _number->setMaxLength(maximumNumberLength);
    _number->setContextMenuPolicy(Qt::NoContextMenu);
    _number->setAccessibleName(Rurezizer::translated("access_dialpad_input_field"));
    _backspace = new QPushButton(QStringLiteral("\u232b"), this);
    _backspace->setObjectName(QStringLiteral("button_backspace"));
    _backspace->setToolTip(Rurezizer::translated("delete"));
    _backspace->setAccessibleName(Rurezizer::translated("access_backspace"));
    _backspace->setFlat(true);
    QSizePolicy keep = _backspace->sizePolicy();
    // The hidden backspace keeps its place in the row, so the number field does not jump sideways
    // when the first digit appears or the last one goes.
    keep.setRetainSizeWhenHidden(true);
    _backspace->setSizePolicy(keep);
    numberRow->addStretch(1);
    numberRow->addWidget(_number);
    numberRow->addWidget(_backspace);
    numberRow->addStretch(1);
    layout->addLayout(numberRow);

    auto* infoRow = new QHBoxLayout;
    _countryName = new QLabel(this);
    _countryName->setObjectName(QStringLiteral("countryName"));
    _contactName = new QLabel(this);
    _contactName->setObjectName(QStringLiteral("contact_name"));
    infoRow->addStretch(1);
    infoRow->addWidget(_countryName);
    infoRow->addWidget(_contactName);
    infoRow->addStretch(1);
    layout->addLayout(infoRow);

    auto* keys = new QGridLayout;
    keys->setSpacing(4);
    int index = 0;
    for (const KeyFace& face : keyFaces) {
        const QString sub = QString::fromLatin1(face.subText);
        auto* button = new QPushButton(sub.isEmpty() ? QString(face.key) : QString(face.key) + QLatin1Char('\n') + sub, this);
        button->setObjectName(QString::fromLatin1(face.name));
        button->setProperty("subText", sub);
        // The large class's keys, narrowed as far as the page beside the side panel needs in the
        // narrowest window.
        button->setMinimumSize(72, 56);
        button->setMaximumSize(100, 56);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // A click on a key leaves the focus where it is, in most cases in the number field.
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(false);
        // Copied so that the lambdas own their key; the loop's reference ends with each turn.
        const QChar key = face.key;
        connect(button, &QPushButton::pressed, this, [this, key] { onKeyPressed(key); });
        connect(button, &QPushButton::released, this, [this, key] { onKeyReleased(key); });
        // "0" has index 10 and so lands in row 3, column 1, between "*" and "#".
        keys->addWidget(button, index / 3, index % 3);
        _keys.emplace_back(key, button);
        ++index;
    }
    auto* keyRow = new QHBoxLayout;
    keyRow->addStretch(1);
    keyRow->addLayout(keys);
    keyRow->addStretch(1);
    layout->addLayout(keyRow);
    {
        const struct {
            const char* digit;
            const char* key;
        } names[] = {{"1", "access_1"}, {"2", "access_2"}, {"3", "access_3"}, {"4", "access_4"},
                     {"5", "access_5"}, {"6", "access_6"}, {"7", "access_7"}, {"8", "access_8"},
                     {"9", "access_9"}, {"*", "access_star"}, {"0", "access_0"}, {"#", "access_hash"}};
        // Runs after the grid is filled, because keyButton searches _keys. Its result is used
        // unchecked, so each digit listed here must also stand in keyFaces.
        for (const auto& name : names)
            keyButton(QLatin1Char(name.digit[0]))->setAccessibleName(Rurezizer::translated(name.key));
    }

    auto* actions = new QHBoxLayout;
    actions->setObjectName(QStringLiteral("callModeActionButtons"));
    _message = new QPushButton(Rurezizer::translated("send_message"), this);
    _message->setObjectName(QStringLiteral("button_message"));
    _message->setAccessibleName(Rurezizer::translated("access_send_message"));
    _voicemail = new CounterButton(this);
    _voicemail->setObjectName(QStringLiteral("button_voicemail"));
    _voicemail->setAccessibleName(Rurezizer::translated("access_voicemail"));
    // The counter badge is half the button's height.
    _voicemail->setCounterSize(QSize(24, 24));
    _voicemailBadge = _voicemail->counterLabel();
    _voicemailBadge->hide();
    _call = new QPushButton(Rurezizer::translated("call"), this);
    _call->setObjectName(QStringLiteral("button_call"));
    _call->setAccessibleName(Rurezizer::translated("access_make_call"));
    for (QPushButton* button : {_message, static_cast<QPushButton*>(_voicemail), _call}) {
        button->setMinimumSize(92, 48);
        button->setMaximumHeight(48);
        button->setFocusPolicy(Qt::NoFocus);
    }
    actions->addStretch(1);
    actions->addWidget(_message);
    actions->addWidget(_voicemail);
    actions->addWidget(_call);
    actions->addStretch(1);
    layout->addLayout(actions);
}

QPushButton* DialKeypad::keyButton(QChar key) const {
    for (const auto& [face, button] : _keys)
        if (face == key)
            return button;
    return nullptr;
}

// 0 and below give "VM", 1 to 99 the number itself, and 100 or more "99+", which keeps the text to
// three characters.
QString DialKeypad::badgeText(std::int32_t count) {
    if (count <= 0)
        return QStringLiteral("VM");
    if (count >= 100)
        return QStringLiteral("99+");
    return QString::number(count);
}

void DialKeypad::setNumber(const QString& number) {
    _number->setText(number);
    // The length is read back from the field and not taken from the argument, since the field can
    // hold less than it was given: its maximum length cuts longer text.
    _number->setCursorPosition(static_cast<int>(_number->text().size()));
}

QString DialKeypad::number() const {
    return _number->text();
}

// ---- number entry ----------------------------------------------------------------------------

void DialKeypad::onKeyPressed(QChar key) {
    // Sounds the key without adding text; the character follows in onKeyReleased, when it is known
    // whether "0" has become "+".
    _number->pressDtmfKey(key);
    if (key == QLatin1Char('0'))
        _plusTimer.start(plusDelayMs);
    // Cleared on each press, so that a "+" from an earlier long press does not swallow the
    // character of this one.
    _plusInserted = false;
}

void DialKeypad::onKeyReleased(QChar key) {
    _number->releaseDtmfKey(key);
    if (key == QLatin1Char('0'))
        _plusTimer.stop();
    // A "0" released before plusDelayMs has stopped the timer and inserts "0". Held longer,
    // onPlusTimeout has already inserted "+" and set the flag, so nothing more is added here.
    if (!_plusInserted)
        insertDialText(QString(key));
    resetButtonState(_backspace);
    _backspace->show();
    focusNumberField();
}

void DialKeypad::onPlusTimeout() {
    insertDialText(QStringLiteral("+"));
    _plusTimer.stop();
    _plusInserted = true;
}

void DialKeypad::onBackspacePressed() {
    // Started before the deletion: removing the last character runs onNumberChanged, which stops
    // this timer. In the other order the repeat would start again on an empty field.
    _backspaceRepeatTimer.start(backspaceFirstRepeatMs);
    _number->deleteBackward();
    focusNumberField();
}

void DialKeypad::onBackspaceRepeat() {
    // Restarts the running timer with the interval for continued repeats, in place of the first
    // delay set on the press. It goes on until the button is released or the field is empty.
    _backspaceRepeatTimer.start(backspaceRepeatMs);
    _number->deleteBackward();
}

// Inserts at the cursor and replaces a selection, so digits can be added in the middle of a
// number.
void DialKeypad::insertDialText(const QString& text) {
    _number->insert(text);
}

void DialKeypad::focusNumberField() {
    _number->setFocus(Qt::OtherFocusReason);
}

void DialKeypad::onNumberChanged() {
    const QString text = _number->text();
    if (text.isEmpty()) {
        _backspaceRepeatTimer.stop();
        _backspace->hide();
        resetButtonState(_backspace);
        // Left alignment is for the placeholder, whose width the field then takes; a number is
        // centred in the fixed width instead.
        _number->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    } else {
        resetButtonState(_backspace);
        _backspace->show();
        _number->setAlignment(Qt::AlignCenter);
    }
    // An empty field or a missing detector gives a default Country, whose values then overwrite
    // the label and tip of the previous number.
    const Country country = text.isEmpty() || !_environment.detectCountry ? Country{} : _environment.detectCountry(text);
    _countryName->setText(country.code3);
    _countryName->setToolTip(country.description);
    // Matching the number to a contact needs the contact store, which the keypad does not have yet.
    _contactName->clear();
    updateNumberFieldWidth();
}

// Measures the placeholder that is set at the moment, so a change of the placeholder needs another
// call, as in onCallStateChanged.
void DialKeypad::updateNumberFieldWidth() {
    if (_number->text().isEmpty()) {
        _number->setFixedWidth(QFontMetrics(_number->font()).horizontalAdvance(_number->placeholderText()) +
                               numberWidthMargin);
        return;
    }
    _number->setFixedWidth(filledNumberWidth);
    // Shows the number in full when it is wider than the fixed field.
    _number->setToolTip(_number->text());
}

// ---- calling ---------------------------------------------------------------------------------

void DialKeypad::performDialAction(const QString& dialAction) {
    // A copy, since the field is cleared further down.
    QString number = _number->text();
    const bool options = dialAction == QLatin1String(optionsAction);
    if (number.isEmpty()) {
        number = _environment.lastDialedUri ? _environment.lastDialedUri() : QString();
        focusNumberField();
        setNumber(number);
        if (!options || number.isEmpty())
            return;
    }
    if (_environment.placeCall)
        _environment.placeCall(number, dialAction);
    onNumberChanged();
    _number->setPlaceholderText(_numberPlaceholder);
    if (!options) {
        // Happens after placeCall has received the number; the "options" action leaves it in the
        // field.
        _number->clear();
        _backspace->hide();
    }
}

void DialKeypad::sendMessage() {
    _number->clearFocus();
    const QString text = _number->text();
    if (!text.isEmpty()) {
        // Emitted before clearing, with the copy taken above, so receivers get the text as it
        // stood at the press.
        Q_EMIT onSendMessage(text);
        _number->clear();
        _backspace->hide();
    }
    onNumberChanged();
}

// ---- notices ---------------------------------------------------------------------------------

void DialKeypad::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Put off until control is back in the event loop, so the focus check sees the window after
    // the show has been handled. With this as context the call is dropped if the keypad is
    // destroyed before then.
    QTimer::singleShot(0, this, [this] {
        // Typing goes to the number field unless something else on the window has the focus.
        if (QWidget* top = window(); top != nullptr && top->focusWidget() == nullptr)
            focusNumberField();
        onNumberChanged();
        refreshCallsAllowed();
        updateVoicemailButton();
    });
}

void DialKeypad::onVoiceMail(const krel::string&, const Voicemail::Record&) {
    // The record itself is not used; the notice just triggers a new look at the voicemail state.
    updateVoicemailButton();
}

void DialKeypad::onSettingsChanged() {
    // An account's voicemail number is an account setting.
    reloadVoicemailAccounts();
}

void DialKeypad::onCallStateChanged(Call::State::Type state, const Rurezizer::EventHistory::CallEvent::Pointer&) {
    // The end of one call is not enough: while another is live the placeholder stays as it is.
    if (Call::isTerminalState(state) && !CallUtils::hasLiveCall()) {
        _number->setPlaceholderText(_numberPlaceholder);
        // The empty field is as wide as its placeholder, so it has to be measured again after the
        // change.
        updateNumberFieldWidth();
    }
}

void DialKeypad::dirizivStateChanged(const krel::string&, Registrator::State::Type) {
    refreshCallsAllowed();
}

void DialKeypad::refreshCallsAllowed() {
    // Without a callsAllowed function calls count as not allowed, and the call button stays
    // disabled.
    _callsAllowed = _environment.callsAllowed && _environment.callsAllowed();
    _call->setEnabled(_callsAllowed);
    updateMessageButton(_environment.messagingSupported && _environment.messagingSupported(), _callsAllowed);
    updateVoicemailButton();
}
