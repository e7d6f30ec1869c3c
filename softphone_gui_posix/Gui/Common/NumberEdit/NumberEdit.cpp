/*
 * A line edit for dialling: it takes typed and pasted text through a validator that may format it,
 * and turns dial keys into DTMF through the callbacks of its environment. A typed key sounds on
 * press and stops on release, while characters recovered from a rejected input are pressed and
 * released in one go by onInputRejected. Since formatting can add or remove separators, edits
 * remember the cursor as a count of non-formatting characters and restore it from that count.
 * _lastText, updated on each text change, is what a rejected input is compared with.
 */
#include "Gui/Common/NumberEdit/NumberEdit.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QKeyEvent>

#include <algorithm>

namespace {

// The characters a far end knows as DTMF events of the twelve-key pad (RFC 4733 section 3.2).
bool reachesAudio(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('*') || c == QLatin1Char('#');
}

bool hasControlCharacter(const QString& text) {
    // In UTF-8 every byte of a non-ASCII character is 0x80 or above, so only ASCII control
    // characters match.
    const QByteArray bytes = text.toUtf8();
    return std::any_of(bytes.begin(), bytes.end(), [](char b) {
        const auto u = static_cast<unsigned char>(b);
        return u < 0x20 || u == 0x7f;
    });
}

void logKey(const char* what, QChar key) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION))
        s.message(krel::string::format("%{} %{}", krel::string_ref(what), krel::qt::to_string(QString(key))));
}

} // namespace

NumberEdit::NumberEdit(QWidget* parent)
    : AccessibilityLineEdit(parent), _validator(new NumberEditCustomValidator(this)), _environment(sdkEnvironment()) {
    _validator->setFormatter(_environment.formatNumber);
    setValidator(_validator);
    setMaxLength(maximumLength);
    connect(this, &QLineEdit::inputRejected, this, &NumberEdit::onInputRejected);
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) { _lastText = text; });
}

NumberEdit::~NumberEdit() = default;

void NumberEdit::setEnvironment(Environment environment) {
    _environment = std::move(environment);
    // The validator was handed its formatter separately, so a new environment must pass its own
    // on.
    if (_validator)
        _validator->setFormatter(_environment.formatNumber);
}

void NumberEdit::setNumberFormatting(bool on) {
    if (_validator)
        _validator->setNumberFormatting(on);
}

bool NumberEdit::isDialKey(QChar c) {
    return reachesAudio(c) || c == QLatin1Char('+') || c == QLatin1Char('-');
}

// Works from the key code alone, for events without usable text: Key_5 gives '0' + 5 = '5'. A null
// QChar means the key is no dial key.
QChar NumberEdit::dialKeyOf(int key) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QChar(static_cast<char16_t>(u'0' + (key - Qt::Key_0)));
    switch (key) {
    case Qt::Key_NumberSign:
        return QLatin1Char('#');
    case Qt::Key_Asterisk:
        return QLatin1Char('*');
    case Qt::Key_Plus:
        return QLatin1Char('+');
    case Qt::Key_Minus:
        return QLatin1Char('-');
    default:
        return QChar();
    }
}

void NumberEdit::pressDtmfKey(QChar key) {
    // "+" and "-" are dial keys of the text only: handed on, they would reach the far end as
    // whatever the media layer makes of an unknown character.
    if (!reachesAudio(key))
        return;
    if (_environment.incomingCallRinging && _environment.incomingCallRinging())
        return;
    const char c = key.toLatin1();
    // In tone-only mode the key just starts a tone; otherwise it goes to sendDtmf. A callback that
    // is not set is skipped.
    if (_toneOnly) {
        if (_environment.startDtmfTone)
            _environment.startDtmfTone(c);
    } else if (_environment.sendDtmf) {
        _environment.sendDtmf(c);
    }
}

void NumberEdit::releaseDtmfKey(QChar key) {
    if (!reachesAudio(key))
        return;
    if (_environment.incomingCallRinging && _environment.incomingCallRinging())
        return;
    if (_environment.stopDtmfTone)
        _environment.stopDtmfTone();
}

void NumberEdit::pressLogged(QChar key) {
    logKey("Hardware DTMF key pressed", key);
    pressDtmfKey(key);
}

void NumberEdit::releaseLogged(QChar key) {
    logKey("Hardware DTMF key released", key);
    releaseDtmfKey(key);
}

// Pairs with placeCursorAfter. If the space in "12 34" is formatting, position 4 counts 3, and
// placeCursorAfter(3) returns to 4; position 3 counts 2 and comes back as 2, before the space.
int NumberEdit::nonFormattingBefore(int position) const {
    const QString t = text();
    const int end = std::min(position, static_cast<int>(t.size()));
    int n = 0;
    for (int i = 0; i < end; ++i)
        if (!NumberEditCustomValidator::isFormattingCharacter(t[i]))
            ++n;
    return n;
}

void NumberEdit::placeCursorAfter(int k) {
    const QString t = text();
    if (k <= 0) {
        setCursorPosition(0);
        return;
    }
    int counted = 0;
    for (int i = 0; i < t.size(); ++i) {
        if (!NumberEditCustomValidator::isFormattingCharacter(t[i]) && ++counted == k) {
            setCursorPosition(i + 1);
            return;
        }
    }
    // Fewer than k such characters: the cursor goes to the end.
    setCursorPosition(static_cast<int>(t.size()));
}

void NumberEdit::onInputRejected() {
    if (!_validator)
        return;
    const QString current = text();
    QString cleaned = current;
    _validator->fixup(cleaned);
    // QLineEdit also reports an edit cut at the maximum length; a text with nothing to clean went in
    // as a clean paste does, without keys.
    if (cleaned == current)
        return;

    const qsizetype lastSize = _lastText.size();
    const qsizetype cleanedSize = cleaned.size();
    qsizetype prefix = 0;
    while (prefix < lastSize && prefix < cleanedSize && _lastText[prefix] == cleaned[prefix])
        ++prefix;
    qsizetype suffix = 0;
    // Bounding prefix + suffix keeps the two from overlapping: from "11" to "111" the prefix is 2
    // and the suffix 0, so one "1" was inserted. From "123" to "12453" they are 2 and 1, leaving
    // "45".
    while (prefix + suffix < lastSize && prefix + suffix < cleanedSize &&
           _lastText[lastSize - 1 - suffix] == cleaned[cleanedSize - 1 - suffix])
        ++suffix;
    const QString inserted = cleaned.mid(prefix, cleanedSize - suffix - prefix);

    int position = cursorPosition();
    // validate() may rewrite both arguments, so it gets copies; only its verdict is used.
    QString check = cleaned;
    if (_validator->validate(check, position) != QValidator::Acceptable)
        return;

    // Counted before setText, which replaces the text and moves the cursor. setText also updates
    // _lastText, so the comparison above had to come first.
    const int n = nonFormattingBefore(cursorPosition());
    setText(cleaned);
    placeCursorAfter(n);

    // keyPressEvent sounds and reports its own key; going on would do both twice.
    if (_insertingKey)
        return;
    for (QChar c : inserted) {
        if (!isDialKey(c))
            continue;
        pressLogged(c);
        releaseLogged(c);
        Q_EMIT keyPressed();
    }
}

void NumberEdit::keyPressEvent(QKeyEvent* event) {
    // Compatibility normalisation turns variants such as full-width digits into plain ones, so
    // they dial too.
    QString t = event->text().normalized(QString::NormalizationForm_KC);
    const QChar dial = dialKeyOf(event->key());
    if (t.isEmpty() && !dial.isNull()) {
        t = QString(dial);
    } else if (event->key() == Qt::Key_Backspace) {
        deleteBackward();
        Q_EMIT backspacePressed();
        event->accept();
        return;
    } else if (event->key() == Qt::Key_Delete) {
        if (hasSelectedText()) {
            del();
        } else {
            const QString current = text();
            int position = cursorPosition();
            // Skips separators so that Delete removes a real character: in "12 34" at 2, with the
            // space as formatting, it removes the 3. What lies before the cursor is unchanged, so
            // the count n still holds.
            while (position < current.size() && NumberEditCustomValidator::isFormattingCharacter(current[position]))
                ++position;
            setCursorPosition(position);
            const int n = nonFormattingBefore(position);
            del();
            placeCursorAfter(n);
        }
        event->accept();
        return;
    }
    // A shortcut is never text, whatever text the platform puts in its event (X11 gives Ctrl+V as
    // "\x16", other platforms as "v").
    const bool shortcut = (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    // Shortcuts, keys without text and control characters such as Enter's go to QLineEdit, with no
    // tone and no keyPressed signal.
    if (t.isEmpty() || shortcut || hasControlCharacter(t)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    _insertingKey = true;
    if (hasSelectedText())
        insert(QString());
    insert(t);
    _insertingKey = false;
    // Only a single dial character sounds; its release comes from keyReleaseEvent.
    if (t.size() == 1 && isDialKey(t.front()))
        pressLogged(t.front());
    Q_EMIT keyPressed();
    event->accept();
}

void NumberEdit::keyReleaseEvent(QKeyEvent* event) {
    QChar dial = dialKeyOf(event->key());
    // The key code decides first; the text helps only where the code names no dial key.
    if (dial.isNull()) {
        const QString t = event->text().normalized(QString::NormalizationForm_KC);
        if (t.size() == 1 && isDialKey(t.front()))
            dial = t.front();
    }
    if (!dial.isNull())
        releaseLogged(dial);
    QLineEdit::keyReleaseEvent(event);
}

void NumberEdit::focusOutEvent(QFocusEvent* event) {
    // Read before the base class handles the event, as it may drop the selection, which is then
    // put back.
    const int start = selectionStart();
    const int length = selectionLength();
    QLineEdit::focusOutEvent(event);
    if (start >= 0 && length > 0)
        setSelection(start, length);
}

void NumberEdit::deleteBackward() {
    if (hasSelectedText()) {
        del();
        return;
    }
    const QString current = text();
    int position = cursorPosition();
    while (position > 0 && NumberEditCustomValidator::isFormattingCharacter(current[position - 1]))
        --position;
    setCursorPosition(position);
    const int n = nonFormattingBefore(position);
    backspace();
    // One counted character before the cursor is gone, hence n - 1. At the start of the text n is
    // 0, and placeCursorAfter takes -1 as position 0.
    placeCursorAfter(n - 1);
}
