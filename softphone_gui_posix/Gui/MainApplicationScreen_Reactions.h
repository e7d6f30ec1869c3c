// How the main window reacts to the system around it: registration results, the do-not-disturb
// button, changed settings, sleep and wake, a network coming back, and the commands that reach it
// from outside (call links and provisioning commands).
//
// Registration: the first Registered report of an account, and each one after another state, shows
// "registration_succeeded" with the account's title for 5 s; Unauthorized shows
// "account_unauthorized" once until the account leaves that state; NotRegistered while the shared
// preference "regLocationPolicy" is exactly "required" shows the location bar, which stays until
// closed. A Registered report also lets the call side place a call command that waits for the
// default account (MainWindowCalls::placePendingCallCommand). Every bar is shown during calls too.
//
// Do-not-disturb: the button turns it the other way, plays the do-not-disturb tone when it was
// turned off, and says so for 3 s; its look ("selected"), tooltip and accessible name follow the
// state, and it is shown while "showImmediateDnd" is on.
//
// Settings: a change of "applicationWindowAlwaysOnTop" applies it; of "showImmediateDnd" updates
// the button; "audioDebug" switched off asks whether to remove the diagnostic data (yes keeps the
// five newest folders). Starting at login follows "rebootStart" through StartAtLoginFollower.
//
// Sleep and wake come from logind's PrepareForSleep on the system bus: the web pages are unloaded
// before sleep and the one in front is reloaded on waking; a network coming back reloads it too
// (posted, after the notice has been delivered).
//
// Provisioning commands: a command for the installation's own cloud id (compared without regard to
// letter case, up to the stored code's "?") and its user, or no user, asks whether to download and
// apply the provisioning again; "forced" skips only the user comparison. A command for another cloud
// id or another user would reset every setting and account of the installation, so it is never
// carried out unasked either: the user confirms the reset first. Questions go through
// Confirmation, which answers by callback so that no nested event loop runs. Nothing hands the
// controller such commands yet (provisioning from a portal comes later), and the SDK environment
// only logs the two outcomes.
//
// The welcome wizard's location pages, the message fetcher and the server call-log tab belong to
// screens that do not exist yet: a location request is logged and goes no further.
//
// The controller is a DirizivDelegate, SettingsDelegate and NetworkDelegate from construction to
// destruction. What it asks of the SDK goes through Environment.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Delegates/DirizivDelegate.h"
#include "Rurezizer/Delegates/NetworkDelegate.h"
#include "Rurezizer/Delegates/SettingsDelegate.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <functional>
#include <map>

class MainWindowCalls;
class MainWindowHost;

// A question to the user with the answers "yes" and "no". `answer` runs once, later, with true for
// "yes" (false for "no" or a closed box); it does not run when the asker is gone.
class Confirmation {
public:
    virtual ~Confirmation() = default;
    virtual void ask(const QString& title, const QString& question, std::function<void(bool yes)> answer) = 0;
};

// The question as a window-modal message box over `parent`, opened without a loop of its own.
class MessageBoxConfirmation final : public Confirmation {
public:
    explicit MessageBoxConfirmation(QWidget* parent) : _parent(parent) {}
    void ask(const QString& title, const QString& question, std::function<void(bool yes)> answer) override;

private:
    QPointer<QWidget> _parent;
};

// An account that a provisioning link or command offers: its cloud id, optionally its user, and
// whether the command asks to skip the same-user check.
struct ProvisioningCommand {
    QString cloudId;
    krel::optional<QString> userName;
    bool forced = false;
};

class MainWindowReactions : public QObject, public DirizivDelegate, public SettingsDelegate, public NetworkDelegate {
    Q_OBJECT

public:
    enum class SystemState { None, Sleep, Awake };

    struct Environment {
        // The name the user knows the account by; "---" for an unknown account.
        std::function<QString(const krel::string& accountId)> accountTitle;
        std::function<QString()> regLocationPolicy;
        std::function<bool()> isDndActive;
        std::function<void(bool active)> setDndActive;
        std::function<void()> playDndOffTone;
        std::function<bool()> showImmediateDnd;
        std::function<bool()> alwaysOnTop;
        std::function<bool()> audioDebug;
        // Removes all but the five newest diagnostic-data folders.
        std::function<void()> clearDiagnosticData;
        // The stored provisioning code ("provCode") and the stored cloud user name.
        std::function<QString()> provisioningCode;
        std::function<QString()> storedCloudUserName;
        // Downloads and applies the current account's provisioning again.
        std::function<void()> reprovision;
        // Resets the installation and provisions the command's account.
        std::function<void(const ProvisioningCommand&)> resetAndReprovision;
    };
    static Environment sdkEnvironment();

    // The host, the call side and the confirmation outlive the controller.
    MainWindowReactions(MainWindowHost& host, MainWindowCalls& calls, Confirmation& confirmation,
                        Environment environment = sdkEnvironment(), QObject* parent = nullptr);
    ~MainWindowReactions() override;

    // DirizivDelegate
    void dirizivStateChanged(const krel::string& accountId, Registrator::State::Type state) override;
    // SettingsDelegate
    void onSettingsChanged() override;
    // NetworkDelegate
    void onNetworkChangeDetected(Rurezizer::Network::Type type) override;

    void onLocationPermissionRequired();
    void onSystemStateChanged(SystemState state);
    void processProvisioningCommand(const ProvisioningCommand& command);
    // A call link as the deep-link handler hands it on: its scheme, the number with its leading '/'
    // ("/+2468") and the dial action. It becomes a call command that dials at once (a link names a
    // call to place, not a number to edit first): a "sip" or "sips" address whole, with its scheme,
    // any other number as it is; without a dial action as a voice call.
    void processCallLink(const QString& scheme, const QString& number, const QString& dialAction);

    // Follows logind's PrepareForSleep on the bus (the system bus in the program); false when the
    // bus is not connected.
    bool watchSleep(QDBusConnection bus);

    QPushButton* dndButton() const { return _dndButton; }
    void updateDndButton();

public Q_SLOTS:
    void dndClicked();

private Q_SLOTS:
    void onPrepareForSleep(bool start);

private:
    void showShortNotification(const QString& message, std::int32_t displayTimeMs);

    MainWindowHost& _host;
    MainWindowCalls& _calls;
    Confirmation& _confirmation;
    Environment _environment;
    // The last state each account reported, by account id.
    std::map<QString, std::int32_t> _registrationStates;
    bool _alwaysOnTop = false;
    bool _audioDebug = false;
    bool _showImmediateDnd = true;
    QPointer<QPushButton> _dndButton;
};
