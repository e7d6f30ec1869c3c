// The dial pad page's keypad: a number field with the country of the typed number beside it, a
// backspace button, twelve dial keys and the action row (send message, voicemail, call).
//
// Number entry: a key inserts its character on release; the 0 key held for a second inserts "+"
// instead (its release then inserts nothing). Backspace deletes one dial character at once, one more
// after 750 ms and then one every 350 ms while held. The field is a NumberEdit in tone-only mode with
// number formatting: every key, clicked or typed, starts the local key tone, but only for a DTMF
// character (0-9, *, #); a pasted number loses its formatting characters.
//
// Calling: the call button (and Enter in the field) dials the number with the tap action, its right
// click with the long-press action. An empty field first brings back the last dialled number and
// dials it on the next press; the "options" action dials at once and keeps the number.
//
// Voicemail: the button shows while "vmcheck" is on and an account has a voicemail number and either
// a message summary has come for one of them or the button is to show always. Its badge sums the new
// messages of the accounts with a summary: "VM" for none, the number up to 99, "99+" beyond. With one
// voicemail account a click calls it; with more a menu lists them.
//
// The message button stays hidden while messaging is not offered on the keypad. The contact name
// under the number stays empty: no contact store answers for the keypad yet.
//
// Provisioned keypad buttons (the call button service's "voiceMail", "call" and "gsmCall" slots):
// while the "call" slot has one, a click of the call button presses it (a right click its long
// press) instead of dialling; while the "voiceMail" slot has one, the voicemail button shows and a
// click presses it. This keypad has no GSM button, so the "gsmCall" slot is followed but not shown.
//
// The keypad is a delegate of accounts, settings, calls and registrations while it lives, and
// refreshes its voicemail and call buttons from their notices and whenever it is shown. What it asks
// of the SDK goes through Environment, so that tests give their own.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/CounterButton/CounterButton.h"
#include "Gui/Common/NumberEdit/NumberEdit.h"
#include "Rurezizer/Delegates/AccountDelegate.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "Rurezizer/Delegates/DirizivDelegate.h"
#include "Rurezizer/Delegates/SettingsDelegate.h"
#include "krel_array.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>

// Only named here: the call button service's headers and the SDK's translation requests do not go
// into one source.
namespace Rurezizer::Functions::UI {
struct Button;
}

#include <cstdint>
#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

class DialKeypad : public QWidget,
                   public AccountDelegate,
                   public SettingsDelegate,
                   public CallsDelegate,
                   public DirizivDelegate {
    Q_OBJECT

public:
    static constexpr int plusDelayMs = 1000;
    static constexpr int backspaceFirstRepeatMs = 750;
    static constexpr int backspaceRepeatMs = 350;
    static constexpr int maximumNumberLength = 50;

    // An account the voicemail button can call, in the account list's order.
    struct VoicemailAccount {
        krel::string accountId;
        QString title;
        krel::string voicemailNumber;
    };
    // What the SDK knows of an account's waiting messages.
    struct VoicemailState {
        std::int32_t newMessages = 0;
        // A summary came from the server.
        bool known = false;
        bool waiting = false;
    };
    struct Country {
        QString code3;
        QString description;
    };

    struct Environment {
        // Places the call to the number as the keypad's; the dial action decides how.
        std::function<void(const QString& number, const QString& dialAction)> placeCall;
        // Calls the voicemail number from that account.
        std::function<void(const krel::string& number, const krel::string& accountId)> callVoicemail;
        // The local tone of a key; only ever given 0-9, *, # and A-D.
        std::function<void(char key)> keyTone;
        std::function<void()> stopKeyTone;
        // An enabled account and the network are there to call with.
        std::function<bool()> callsAllowed;
        std::function<std::vector<VoicemailAccount>()> voicemailAccounts;
        std::function<VoicemailState(const krel::string& accountId)> voicemailOf;
        // The shared preference "vmcheck".
        std::function<bool()> voicemailCheck;
        // The voicemail button shows without any summary.
        std::function<bool()> voicemailAlwaysVisible;
        // The shared preferences "lastDialedUri", "dialActionOnTap" and "dialActionOnLongPress".
        std::function<QString()> lastDialedUri;
        std::function<QString()> dialActionOnTap;
        std::function<QString()> dialActionOnLongPress;
        std::function<Country(const QString& number)> detectCountry;
        // The country-code detector's form of the typed number; none leaves it as typed.
        std::function<QString(const QString& number)> formatNumber;
        // Messaging is offered on the keypad.
        std::function<bool()> messagingSupported;
        // The raw texts the message button's diagnostic line names: the shared preference
        // "showSmsTab" and the messaging activation state.
        std::function<QString()> showSmsTab;
        std::function<std::int32_t()> activationState;
        // Follows the provisioned button of each keypad slot (0 "voiceMail", 1 "call", 2 "gsmCall";
        // none: the slot has none) until the returned handles go.
        std::function<krel::array<krel::handle2>(
            std::function<void(int slot, const krel::optional<Rurezizer::Functions::UI::Button>&)>)>
            observeSlotButtons;
    };
    static Environment sdkEnvironment();
    // The call button service's keypad slots (sdkEnvironment's observeSlotButtons).
    static krel::array<krel::handle2> observeKeypadSlotButtons(
        std::function<void(int slot, const krel::optional<Rurezizer::Functions::UI::Button>&)> show);

    explicit DialKeypad(Environment environment = sdkEnvironment(), QWidget* parent = nullptr);
    ~DialKeypad() override;

    // Puts the number in the field, the cursor behind it.
    void setNumber(const QString& number);
    QString number() const;

    // Dials the field's number with the dial action (see above).
    void performDialAction(const QString& dialAction);
    void updateVoicemailButton();
    // Calls the voicemail of the account when it is one of the voicemail accounts.
    void callVoicemail(const krel::string& accountId);
    // The message button's state, with its diagnostic line.
    void updateMessageButton(bool supported, bool communicationAvailable);

    // The names the message button's diagnostic line gives the raw values; a value that names
    // nothing gets the default ("auto", "unknown") with a warning.
    static QString showSmsTabName(const QString& text);
    static QString activationStateName(std::int32_t value);
    // The badge text for a sum of new messages.
    static QString badgeText(std::int32_t count);

    NumberEdit* numberField() const { return _number; }
    QPushButton* keyButton(QChar key) const;
    QPushButton* backspaceButton() const { return _backspace; }
    QPushButton* callButton() const { return _call; }
    QPushButton* messageButton() const { return _message; }
    // The provisioned button of a slot (0 to 2); null without one.
    const Rurezizer::Functions::UI::Button* slotButton(int slot) const;
    CounterButton* voicemailButton() const { return _voicemail; }
    QLabel* voicemailBadge() const { return _voicemailBadge; }
    QLabel* countryLabel() const { return _countryName; }
    QLabel* contactNameLabel() const { return _contactName; }
    QMenu* voicemailMenu() const { return _voicemailMenu; }
    const std::vector<VoicemailAccount>& voicemailAccounts() const { return _voicemailAccounts; }
    QTimer& plusTimer() { return _plusTimer; }
    QTimer& backspaceRepeatTimer() { return _backspaceRepeatTimer; }

    // AccountDelegate, SettingsDelegate, CallsDelegate, DirizivDelegate
    void onVoiceMail(const krel::string& accountId, const Voicemail::Record& voicemail) override;
    void onSettingsChanged() override;
    void onCallStateChanged(Call::State::Type state, const Rurezizer::EventHistory::CallEvent::Pointer& call) override;
    void dirizivStateChanged(const krel::string& accountId, Registrator::State::Type state) override;

Q_SIGNALS:
    void onSendMessage(const QString& number);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildUi();
    void onKeyPressed(QChar key);
    void onKeyReleased(QChar key);
    void onPlusTimeout();
    void onBackspacePressed();
    void onBackspaceRepeat();
    void onNumberChanged();
    void insertDialText(const QString& text);
    void sendMessage();
    void focusNumberField();
    void updateNumberFieldWidth();
    void refreshCallsAllowed();
    void reloadVoicemailAccounts();
    bool isVoicemailButtonShown() const;
    void rebuildVoicemailMenu();
    void onVoicemailClicked();
    void setSlotButton(int slot, const krel::optional<Rurezizer::Functions::UI::Button>& button);
    // Runs the slot's provisioned press (or long press); false when the slot has no button.
    bool pressSlotButton(int slot, bool longPress);

    Environment _environment;
    struct SlotButtons;
    std::unique_ptr<SlotButtons> _slotButtons;
    krel::array<krel::handle2> _slotSubscriptions;
    NumberEdit* _number = nullptr;
    QLabel* _countryName = nullptr;
    QLabel* _contactName = nullptr;
    QPushButton* _backspace = nullptr;
    std::vector<std::pair<QChar, QPushButton*>> _keys;
    QPushButton* _message = nullptr;
    CounterButton* _voicemail = nullptr;
    QLabel* _voicemailBadge = nullptr;
    QPushButton* _call = nullptr;
    QMenu* _voicemailMenu = nullptr;
    std::vector<VoicemailAccount> _voicemailAccounts;
    bool _callsAllowed = false;
    bool _plusInserted = false;
    QTimer _plusTimer;
    QTimer _backspaceRepeatTimer;
    QString _numberPlaceholder;
};
