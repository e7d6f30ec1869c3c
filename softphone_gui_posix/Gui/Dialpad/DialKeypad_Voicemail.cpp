// The keypad's action row: the message button and its diagnostic line, and the voicemail button
// with its badge and its menu of voicemail accounts.
#include "Gui/Dialpad/DialKeypad.h"

#include "Gui/Common/CounterButton/CounterButton.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"
#include "shared/Messaging/MessagingActivationService.h"
#include "shared/PreferenceKeys/PreferenceKeysData.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

namespace {

// The text goes out as the message and the value as a separate field, so entries about different
// values share one message.
void warn(const char* text, const QString& value) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message(krel::string_ref(text));
        s.add_field("Value", krel::qt::to_string(value));
    }
}

} // namespace

// The text is parsed to a policy and printed back from it, so the result is always one of the
// policy's own names. Text that does not parse is logged as it came and answered with the
// automatic policy's name.
QString DialKeypad::showSmsTabName(const QString& text) {
    using Policy = Rurezizer::PreferenceKeys::Data::ShowSmsTabPolicy;
    const krel::string raw = krel::qt::to_string(text);
    if (const krel::optional<Policy> policy = Policy::from_string(raw.view()))
        return krel::qt::to_qstring(policy->to_string());
    // Only a diagnostic line reads it: a stored text outside the policy's names must not end it.
    warn("showSmsTab names no policy; its default is logged", text);
    return krel::qt::to_qstring(Policy::automatic().to_string());
}

// Searches the state table for the number and returns the first match's text. A number without an
// entry is logged and gets the unknown state's text, so the caller has a name in either case.
QString DialKeypad::activationStateName(std::int32_t value) {
    using State = Rurezizer::Messaging::ActivationState;
    for (const auto& entry : State::table())
        if (entry.value == value)
            return krel::qt::to_qstring(entry.text);
    warn("Messaging activation state has no name; logged as unknown", QString::number(value));
    return krel::qt::to_qstring(State::unknown().to_string());
}

// Without support the button is hidden and disabled; with support but no communication it stays
// visible and disabled. The two names are worked out only when the debug entry is open, so their
// warnings appear only then too.
void DialKeypad::updateMessageButton(bool supported, bool communicationAvailable) {
    _message->setVisible(supported);
    _message->setEnabled(supported && communicationAvailable);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Update keypad message button");
        s.add_field("hidden", !supported);
        s.add_field("enabled", supported && communicationAvailable);
        s.add_field("supported", supported);
        s.add_field("communicationAvailable", communicationAvailable);
        s.add_field("showSmsTab",
                    krel::qt::to_string(showSmsTabName(_environment.showSmsTab ? _environment.showSmsTab() : QString())));
        s.add_field("activation", krel::qt::to_string(activationStateName(
                                      _environment.activationState ? _environment.activationState() : 4)));
    }
}

// Accounts without a voicemail number are dropped here, so an empty list means there is nothing to
// call. Entries are moved out of the returned list, and the button is updated last because it
// reads the new one.
void DialKeypad::reloadVoicemailAccounts() {
    _voicemailAccounts.clear();
    if (_environment.voicemailAccounts)
        for (VoicemailAccount& account : _environment.voicemailAccounts())
            if (!account.voicemailNumber.empty())
                _voicemailAccounts.push_back(std::move(account));
    updateVoicemailButton();
}

// A button in slot 0 wins over every other condition. Otherwise the check must pass and an account
// must exist; then either the always-visible setting or one account with a known state is enough.
bool DialKeypad::isVoicemailButtonShown() const {
    if (slotButton(0) != nullptr)
        return true;
    if (!_environment.voicemailCheck || !_environment.voicemailCheck() || _voicemailAccounts.empty())
        return false;
    if (_environment.voicemailAlwaysVisible && _environment.voicemailAlwaysVisible())
        return true;
    for (const VoicemailAccount& account : _voicemailAccounts)
        if (_environment.voicemailOf && _environment.voicemailOf(account.accountId).known)
            return true;
    return false;
}

void DialKeypad::updateVoicemailButton() {
    if (slotButton(0) != nullptr) {
        _voicemail->setVisible(true);
        _voicemail->setEnabled(true);
        // The account badge does not apply while slot 0 has its own button.
        _voicemailBadge->hide();
        return;
    }
    const bool shown = isVoicemailButtonShown();
    _voicemail->setVisible(shown);
    _voicemail->setEnabled(_callsAllowed);
    // Hidden before the early returns below, so none of them leaves an old count on screen.
    _voicemailBadge->hide();
    if (!shown || !_callsAllowed)
        return;
    rebuildVoicemailMenu();
    std::int64_t sum = 0;
    bool anyKnown = false;
    for (const VoicemailAccount& account : _voicemailAccounts) {
        const VoicemailState state = _environment.voicemailOf(account.accountId);
        if (!state.known)
            continue;
        anyKnown = true;
        // A negative count adds nothing, and the 64-bit sum leaves room for many 32-bit counts.
        sum += std::max(0, state.newMessages);
    }
    if (!anyKnown)
        return;
    // The sum is capped before it is narrowed: counts of 70 and 45 make 115, and badgeText gets
    // 100.
    _voicemailBadge->setText(badgeText(static_cast<std::int32_t>(std::min<std::int64_t>(sum, 100))));
    _voicemailBadge->adjustSize();
    _voicemailBadge->show();
}

void DialKeypad::rebuildVoicemailMenu() {
    // Clearing deletes the actions the menu owns together with their connections, so repeated
    // rebuilds do not pile up entries.
    _voicemailMenu->clear();
    for (const VoicemailAccount& account : _voicemailAccounts) {
        const QString number = krel::qt::to_qstring(account.voicemailNumber.view());
        // Title "Work" with number 100 gives "Work (100)". Both values are filled in by one call,
        // so a "%2" inside a title is left as it is.
        const QString text = account.title.isEmpty() ? number : QStringLiteral("%1 (%2)").arg(account.title, number);
        const VoicemailState state = _environment.voicemailOf ? _environment.voicemailOf(account.accountId) : VoicemailState{};
        const QString badge = state.waiting && state.newMessages > 0 ? badgeText(state.newMessages) : QString();
        // The badge goes in the entry's second column, right-aligned where shortcuts would stand.
        QAction* action = _voicemailMenu->addAction(badge.isEmpty() ? text : text + QLatin1Char('\t') + badge);
        action->setProperty("badge", badge);
        action->setProperty("entryText", text);
        // The handler keeps its own copy of the id, since the account list can be reloaded while
        // the menu entry still exists.
        const krel::string accountId = account.accountId;
        connect(action, &QAction::triggered, this, [this, accountId] {
            callVoicemail(accountId);
            _voicemailMenu->close();
        });
    }
}

void DialKeypad::onVoicemailClicked() {
    _number->clearFocus();
    // Slot 0 gets the click first; the accounts are used only when it does not take it.
    if (pressSlotButton(0, false))
        return;
    if (_voicemailAccounts.empty())
        return;
    if (_voicemailAccounts.size() == 1) {
        callVoicemail(_voicemailAccounts.front().accountId);
        return;
    }
    // With several accounts the user picks one: the menu opens 5 pixels below the button, and the
    // call follows from the chosen entry.
    _voicemailMenu->popup(_voicemail->mapToGlobal(QPoint(0, _voicemail->height() + 5)));
}

// Looks the id up in the current list, so an entry for an account that has since gone does
// nothing.
void DialKeypad::callVoicemail(const krel::string& accountId) {
    for (const VoicemailAccount& account : _voicemailAccounts) {
        if (account.accountId.view() != accountId.view())
            continue;
        if (!account.voicemailNumber.empty() && _environment.callVoicemail)
            _environment.callVoicemail(account.voicemailNumber, account.accountId);
        return;
    }
}
