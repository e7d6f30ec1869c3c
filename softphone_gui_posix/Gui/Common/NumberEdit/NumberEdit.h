// The text field of a phone number or address: the dial pad's number, the digit field of a call's
// DTMF keypad and the like.
//
// Text: kept free of formatting characters (see NumberEditCustomValidator); a paste or any other
// edit that brings them in is cleaned, the cursor staying between the same two dial characters.
// At most 50 characters. The selection survives a loss of focus, so that an on-screen keypad can
// replace the selected digits.
//
// DTMF: every dial key typed ("0"-"9", "*", "#", "+", "-", by key code) is pressed on key down and
// released on key up; the dial characters a cleaned paste adds are pressed and released at once, one
// after the other. Only "0"-"9", "*" and "#" reach the audio: "+" and "-" are dial keys of the field
// (a hyphen typed is taken and dropped by the cleaning) but no DTMF event a far end knows. Nothing
// sounds or goes out while a call rings in; the keys still edit the text. With tone-only set a key
// plays the local tone; otherwise it is sent to the calls of the active group (which also plays it).
// A typed key sounds once even where the field reformats the text around it, and a key whose code
// names no dial key (a full-width digit from an input method) is released by its text.
// What the field asks of the SDK goes through Environment, so that tests record it.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Accessibility/AccessibilityLineEdit.h"
#include "Gui/Common/NumberEdit/NumberEditCustomValidator.h"

#include <QPointer>

#include <functional>

class NumberEdit : public Rurezizer::Accessibility::AccessibilityLineEdit {
    Q_OBJECT
public:
    static constexpr int maximumLength = 50;

    struct Environment {
        // The local tone of a DTMF character.
        std::function<void(char key)> startDtmfTone;
        // The character to the calls of the active group.
        std::function<void(char key)> sendDtmf;
        std::function<void()> stopDtmfTone;
        // Some call is ringing in and not yet answered.
        std::function<bool()> incomingCallRinging;
        // The country-code detector's form of a number (number formatting only).
        NumberEditCustomValidator::Formatter formatNumber;
    };
    static Environment sdkEnvironment();

    explicit NumberEdit(QWidget* parent = nullptr);
    ~NumberEdit() override;

    void setEnvironment(Environment environment);
    void setToneOnly(bool toneOnly) { _toneOnly = toneOnly; }
    bool isToneOnly() const { return _toneOnly; }
    void setNumberFormatting(bool on);

    // The DTMF of an on-screen key (the first character of the text counts).
    void pressDtmfKey(QChar key);
    void releaseDtmfKey(QChar key);
    // The backspace of an on-screen keypad: a selection goes; otherwise the dial character before
    // the cursor, stepping over the formatting characters between.
    void deleteBackward();

    // "0"-"9", "*", "#" and "+", "-".
    static bool isDialKey(QChar c);
    // The key code's dial character; null when the key is none.
    static QChar dialKeyOf(int key);

Q_SIGNALS:
    void backspacePressed();
    void keyPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void onInputRejected();
    void pressLogged(QChar key);
    void releaseLogged(QChar key);
    // Puts the cursor after the k-th non-formatting character.
    void placeCursorAfter(int k);
    int nonFormattingBefore(int position) const;

    QString _lastText;
    // A typed key is being inserted: its own press stands for it, so a cleaning of that edit
    // presses nothing more.
    bool _insertingKey = false;
    QPointer<NumberEditCustomValidator> _validator;
    bool _toneOnly = false;
    Environment _environment;
};
