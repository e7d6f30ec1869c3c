// The small keypad the call screen pops up above its DTMF button while a call is up: twelve keys, a
// read-back field with the digits already sent in the call group, and a backspace button that shows
// while there are digits.
//
// A key press (on screen, typed into the field, or a keyboard key the call screen forwards) writes
// its character into the field and starts the digit on the calls of the SDK's active call group,
// which records it among the group's digits; the release stops the tone, so holding a key only
// lengthens it. The field is a NumberEdit that sends (not tone-only): only the twelve keys' characters
// (0-9, *, #) are ever sent; "+" is written into the field and stays silent, "-" is dropped by the
// field's cleaning and stays silent too. While a call rings in, keys still write but send nothing.
//
// The backspace button empties the whole field together with the active group's record, since the
// digits already sent cannot be taken back one by one. configureForCallGroup reloads the field from
// the group's record; the keypad keeps no digits of its own.
//
// The keypad reports every change of its visibility (visibilityChanged), stops any tone when it is
// hidden, and closes itself as soon as any call ends. What it asks of the SDK goes through
// Environment, so that tests record it.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Call/CallProgress/DtmfKeypad/ScaledSize.h"
#include "Gui/Common/NumberEdit/NumberEdit.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "krel_string.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QAbstractButton;
class QKeyEvent;
class QLineEdit;
class QPushButton;

// The dial text of a keyboard key: "0" to "9", "*", "#", "+", "-" and "A" to "D"; empty for any
// other key.
QString keyToDialString(int key);
// The same for a key event; empty too while Ctrl, Alt or Meta is held, so that shortcuts never
// become digits.
QString keyToDialString(const QKeyEvent& event);
// A character that can go out as a DTMF event.
bool isDtmfDigit(QChar c);
// Clears what a hidden button may still show of an earlier press (down, checked, "selected",
// under-mouse) and re-polishes it, so that it shows plain when it appears again; a visible button is
// left alone.
void resetButtonState(QAbstractButton* button);

class DtmfKeypad : public QWidget, public CallsDelegate {
    Q_OBJECT

public:
    static constexpr int maximumDigits = 50;
    static constexpr int filledFieldWidth = 228;
    static constexpr int emptyFieldMargin = 16;

    struct Environment {
        // Starts the digit on the calls of the active group (the local tone alone without one) and
        // records it among the group's digits.
        std::function<void(char digit)> startTone;
        std::function<void()> stopTone;
        // Some call rings in.
        std::function<bool()> incomingCallRinging;
        // The digits recorded in the group; empty for a group without calls.
        std::function<krel::string(const krel::string& callGroupId)> groupDigits;
        // Forgets the digits recorded in the active group; nothing without one.
        std::function<void()> clearActiveGroupDigits;
        // The accessibility navigation put the focus where it belongs; false leaves it to the keypad.
        std::function<bool()> restoreFocus;
    };
    static Environment sdkEnvironment();

    explicit DtmfKeypad(Environment environment = sdkEnvironment(), QWidget* parent = nullptr,
                        Qt::WindowFlags flags = {});
    // The call screen's way: the SDK's environment.
    explicit DtmfKeypad(QWidget* parent, Qt::WindowFlags flags = {});
    ~DtmfKeypad() override;

    // Shows the digits recorded in the group, under the "dtmf" placeholder.
    void configureForCallGroup(const krel::string& callGroupId);
    void adaptToScreenHeight(int screenHeight);
    // A keyboard key the call screen forwards; the event is accepted whatever the key.
    void handleKeyPress(QKeyEvent* event);
    void handleKeyRelease(QKeyEvent* event);
    // The field, backspace and the keys in focus order.
    QList<QWidget*> focusWidgets() const;

    NumberEdit* digitsField() const { return _digits; }
    QPushButton* backspaceButton() const { return _backspace; }
    QPushButton* keyButton(QChar key) const;

    // CallsDelegate
    void onCallStateChanged(Call::State::Type state, const CallEventPointer& call) override;

Q_SIGNALS:
    void visibilityChanged(bool isVisible);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildUi();
    void onKeyPressed(QChar key);
    void onKeyReleased(QChar key);
    void clearDigits();
    void updateBackspaceButton();
    void updateDigitsFieldWidth();
    void focusDigitsField();
    void setAccessibilityTexts();

    Environment _environment;
    QString _placeholder;
    ScaledSize _keySize;
    ScaledSize _rowSize;
    NumberEdit* _digits = nullptr;
    QPushButton* _backspace = nullptr;
    std::vector<QWidget*> _rows;
    std::vector<std::pair<QChar, QPushButton*>> _keys;
};
