// SoftphoneSDKAppInterface: the desktop's answers to the SDK's requests (Rurezizer::AppInterface).
// Alerts about web callbacks and location lookups become toasts; alerts that stop a call become
// information boxes over the main window; deleting all accounts asks first; a missing permission or a
// message that could not be sent is told in the window's message bar for 5 seconds; the dial-action
// sheet, a call's screen and the missing-location page are the main window's (MainScreenInterface).
//
// Boxes are modal but never run an event loop of their own: the SDK asks from inside its call handling,
// which must not find itself re-entered (or destroyed) by whatever that loop would deliver. A box is
// opened, the request returns, and what the user chose is acted on when the box closes. Boxes go
// through ModalDialogs, so that tests answer them without a nested loop.
//
// The program's instance is made by initialize and handed to the SDK facade, which owns it from then
// on; current() finds it until the facade deletes it. The desktop call-manager service sets the widget
// a call is placed from (setActionAnchor), which the dial-action sheet is anchored at.
//
// openUrl opens web addresses only (http and https, with a host): a URL comes from an account's
// provisioned template filled in with the callee's number, and the desktop's opener would hand any
// other scheme (file:, another program's) to whatever claims it.
//
// Thread: the GUI thread, which runs the SDK's core loop too.
#pragma once

#include "Rurezizer/MainScreenInterface.h"
#include "Services/Tone/TonePlayer.h"
#include "krel_array.h"
#include "krel_callback.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "shared/Interface/AppInterface.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

class SystemOpener;

namespace Rurezizer {

// Opens message boxes. The box is shown modally and the call returns at once; `chosen` later hears the
// index of the button the user took, or -1 when the box was closed another way. It never runs when
// the box is gone unanswered (its parent deleted).
class ModalDialogs {
public:
    struct Button {
        QString text;
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
    };
    struct MessageBox {
        QMessageBox::Icon icon = QMessageBox::Information;
        QString title;
        QString text;
        // None: the single standard Ok button (index 0).
        std::vector<Button> buttons;
        // A dialog whose size the user cannot change.
        bool fixedSize = false;
        // Kept above every other window.
        bool stayOnTop = false;
    };

    virtual ~ModalDialogs() = default;
    virtual void open(QWidget* parent, const MessageBox& box, krel::callback<void(int)> chosen) = 0;
};

// QMessageBox, deleted when it closes.
class QtModalDialogs final : public ModalDialogs {
public:
    void open(QWidget* parent, const MessageBox& box, krel::callback<void(int)> chosen) override;
};

class SoftphoneSDKAppInterface final : public AppInterface {
public:
    using PermissionKind = Permissions::PermissionKind;

    // What the requests read and do beyond the window; the SDK's and the desktop's unless a test
    // gives its own.
    struct Environment {
        // The stored accounts' ids, in stored order, and the removal of one.
        krel::callback<krel::array<krel::string>()> accountIds;
        krel::callback<void(krel::string_ref accountId)> removeAccount;
        // The desktop preference "applicationWindowAlwaysOnTop".
        krel::callback<bool()> alwaysOnTop;
        krel::callback<void(Tone::ToneType)> playTone;
        // Asks the user for the permissions; `granted` runs once with the answer.
        krel::callback<void(const krel::array<PermissionKind>&, krel::callback<void(bool)> granted)> requestPermissions;
        krel::callback<bool(PermissionKind)> hasPermission;
        // Opens the conversation with the address / of the message; whether there was one to open.
        krel::callback<bool(const krel::generic_peer_address&)> openConversationWith;
        krel::callback<bool(const MessageEventPointer&)> openConversationOf;
    };
    // On Linux nothing stands between a desktop program and the microphone or the position: every
    // permission is held and a request is granted at once. The conversation screens are not part of
    // this program yet: there is none to open.
    static Environment sdkEnvironment();

    // `window` may be null (no box has a parent then, no bar is shown); it is given up when its widget
    // goes.
    SoftphoneSDKAppInterface(MainScreenInterface* window, std::unique_ptr<ModalDialogs> dialogs,
                             std::unique_ptr<SystemOpener> opener, Environment environment);
    ~SoftphoneSDKAppInterface() override;

    // Makes the program's instance over the window and registers it with the SDK facade; false (and
    // nothing made) when there is no facade.
    static bool initialize(MainScreenInterface& window);
    // The instance registered by initialize, while the facade holds it; null otherwise.
    static SoftphoneSDKAppInterface* current();

    void setActionAnchor(QWidget* anchor);
    // The main window while its widget lives; null otherwise. The desktop screens show their
    // notification bars through it.
    MainScreenInterface* window() const;

    // AppInterface
    void showWebCallbackAlert(const CallEventPointer& event, const krel::string& accountId) override;
    void dismissWebCallbackAlert() override;
    void showLocationFetchingAlert() override;
    void updateLocationFetchingAlertForNoLocationFound(bool outgoing) override;
    void dismissLocationFetchingAlert() override;
    void showMaxCallAlert(std::int32_t maxCalls) override;
    void showNoNetworkAlert() override;
    void showMicrophoneAlert() override;
    void showPermissionMissingAlert(const krel::array<PermissionKind>& missing, krel::callback<bool()> onContinue) override;
    void showRegistrationAlert() override;
    void alertWebCallbackComplete(const krel::string& accountId, bool success, const krel::string& message) override;
    void presentDialActionSheet(const DialActionSheet& sheet) override;
    void showCallWithId(const CallEventPointer& event) override;
    void composeMessageTo(CallEventPointer event) override;
    bool composeMessage(MessageEventPointer event) override;
    bool copyNumber(const krel::string& number) override;
    void messageSendingComplete(Messaging::OutgoingTransport::Base* transport, MessageEventPointer event,
                                bool success) override;
    bool openUrl(const krel::string& url) override;
    void showDropAccountConfirmationAlert() override;
    bool hasPermission(PermissionKind kind) override;

private:
    QWidget* parentWidget() const;
    void showInformation(const QString& title, const QString& text);
    // The text in the window's message bar for 5 seconds.
    void showMessage(const QString& text);
    void dropAllAccounts();

    MainScreenInterface* _window;
    QPointer<QWidget> _windowWidget;
    QPointer<QWidget> _actionAnchor;
    std::unique_ptr<ModalDialogs> _dialogs;
    std::unique_ptr<SystemOpener> _opener;
    Environment _environment;
    // Held weakly by the answers of open boxes, which may come after the facade let this object go.
    std::shared_ptr<SoftphoneSDKAppInterface*> _self;
};

} // namespace Rurezizer
