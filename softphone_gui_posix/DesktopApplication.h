// DesktopApplication: the process's QApplication. Start-up runs preInitialize before the object
// exists, makes exactly one, asks isProvisioned whether the provisioning screen comes first, runs the
// event loop and destroys the object when the loop has ended.
//
// Beside Qt's application it is a GUI delegate for calls: an incoming call either is answered at
// once, when the process was started with "/autoanswer=" and the caller is one of the listed
// extensions, or is announced through hasIncomingCallEvent for the main window to present.
//
// Auto-answer: "/autoanswer=ITEM,ITEM,..." (the first such argument only, case-sensitive) lists
// prefixes of the callers' numbers. It applies to a call whose caller's display name begins with
// "Extension ", and an item matches when the caller's URI user part begins with it. The display name
// is whatever the caller chose to send, so it only tells that the call claims to come from an
// extension; which extension is read from the address. Empty items are skipped: an empty prefix
// would answer every such call unasked.
//
// At construction it starts the background clean-ups of the working folders (CleanupUtils); its
// destruction ends them and waits for their threads.
//
// Event delivery: notify() catches an exception that a slot or event handler lets out, logs it at
// Error with the receiver's class name and drops the event; the process goes on. Qt's event loop
// cannot carry an exception, and one escaping it would end the process.
//
// Toasts: a call that ends or is established takes its toast (tagged with the call event's UUID) off
// the screen; a missed call (on an account that asks for it) and a call answered on another device
// are announced by a toast, as is an established call while audio troubleshooting is on, and so is
// new voicemail (tagged "VOICEMAIL" and the account id). Their buttons call back, call the voicemail
// number or ask for the call to be shown.
//
// Web engine: the application object holds the embedded web engine's service (WebEngineService),
// loaded from its module beside the program by loadWebEngine once the start has shown its first
// window, and destroyed before the object itself. The program does not link the engine: linking it
// would have Qt make a shared OpenGL context while the object is made, long before any web view.
//
// Transfers and forwards: while a redirect flow has its source call, the main window's top banner
// asks for the target (one kind per flow type) with a button that cancels the flow one turn of the
// core loop later (the redirection manager refuses to cancel a flow already in progress). The flow's
// progress, success and failure are told in the window's notification bar for 1.5 s; the banner
// goes with the flow's end, its cancellation or a source notice without a source. Without a main
// window nothing is shown.
//
// The object is registered as a CallsDelegate, an AccountDelegate and a NetworkDelegate from its
// construction to its destruction (in that order, and left in the reverse order), so the SDK
// delegate's notices reach it; the notices it does not act on keep the interfaces' defaults.
//
// Thread: the GUI thread, which also runs the core message loop.
#pragma once

#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "Gui/Common/TopBanner.h"
#include "Rurezizer/Delegates/AccountDelegate.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "Rurezizer/Delegates/NetworkDelegate.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"

#include <QApplication>
#include <QMetaType>
#include <cstdint>
#include <functional>
#include <memory>
#include <QStringList>
#include <QStringView>

// The delegate interfaces by their class names, so that a cast by name (qobject_cast, qt_metacast)
// reaches each base of the application object.
Q_DECLARE_INTERFACE(CallsDelegate, "CallsDelegate")
Q_DECLARE_INTERFACE(AccountDelegate, "AccountDelegate")
Q_DECLARE_INTERFACE(NetworkDelegate, "NetworkDelegate")
Q_DECLARE_INTERFACE(krel::enable_handle2_disposer, "krel::enable_handle2_disposer")

class MainApplicationScreen;
class WebEngineService;

namespace Rurezizer {
class MessageNotifications;
}

class DesktopApplication : public QApplication,
                           public CallsDelegate,
                           public AccountDelegate,
                           public NetworkDelegate,
                           public krel::enable_handle2_disposer {
    Q_OBJECT
    Q_INTERFACES(CallsDelegate AccountDelegate NetworkDelegate krel::enable_handle2_disposer)

public:
    // The arguments as QApplication takes them: `argc` must outlive the object.
    DesktopApplication(int& argc, char** argv);
    ~DesktopApplication() override;

    // Process-wide settings that Qt reads when the application object is made; call once before it.
    static void preInitialize();

    // Whether the installation has a provisioning document in force (a regular file at the stored
    // provisioning path).
    static bool isProvisioned();

    // The theme (Themes/Resources.h). The provisioning screens get their own sheet from the built-in
    // defaults; once the program is activated the first refresh applies the application's sheet, and
    // every later sheet applied is told to the ThemeDelegates.
    static void themeProvisioningScreens(QApplication& application);
    static void applyApplicationTheme();
    // The user's re-theming reports to the window's top banner and notification bar, and asks the
    // SDK context for the theme update.
    static void setRethemeWindow(MainApplicationScreen& window);

    // The argument that holds the auto-answer list: the first of `arguments` after the program name
    // that begins with "/autoanswer=", or an empty view.
    static QStringView autoAnswerArgument(const QStringList& arguments);
    // Whether a call from `displayName` at an address whose user part is `callerUser` is to be
    // answered at once under the auto-answer argument (see above).
    static bool autoAnswerMatches(const QStringList& arguments, QStringView displayName, QStringView callerUser);

    // CallsDelegate
    // A new history event from the SDK: while immediate do-not-disturb applies (the account's or
    // the server's) it is dropped; otherwise incoming calls go to handleIncomingCallEvent, messages to
    // the new-message notifications, everything else is left to the screens that show it.
    void onNewEvent(Rurezizer::EventHistory::Event::Pointer event) override;
    // Auto-answers the call or emits hasIncomingCallEvent.
    void handleIncomingCallEvent(Rurezizer::EventHistory::CallEvent::Pointer callEvent);

    // Removes the toast of a call that ended or was established, then shows the toast of its state.
    // An ended call also has the calls that are over closed, once the notice has gone round.
    void onCallStateChanged(Call::State::Type state, const CallEventPointer& call) override;
    // The voicemail toast, when the account has a voicemail number and there is something waiting.
    void onVoiceMail(const krel::string& accountId, const Voicemail::Record& voicemail) override;
    void showMissedCallToast(const CallEventPointer& callEvent);
    void showAnsweredElsewhereToast(const CallEventPointer& callEvent);
    // Once per call, while the desktop preference "audioDebug" is on: the call's audio is being
    // recorded for troubleshooting.
    void showTroubleshootToast(const CallEventPointer& callEvent);

    // What the call and voicemail toasts read and do; the SDK's unless a test gives its own.
    struct ToastAccount {
        // The name the user knows the account by.
        krel::string title;
        krel::string voiceMailNumber;
        // The account setting "saveAndNotifyCallsAnsweredElseWhere" (false when it has none).
        bool notifyMissedCalls = false;
    };
    struct ToastEnvironment {
        // The account with this id; nothing when there is none.
        krel::callback<krel::optional<ToastAccount>(krel::string_ref accountId)> account;
        // The shared preference "maxAccounts".
        krel::callback<int()> maxAccounts;
        // Places a call from a toast to the address, from the account: with the user's tap choice of
        // dial action, or with none.
        krel::callback<bool(krel::string_ref address, krel::string_ref accountId, bool tapChoice)> call;
        // The desktop preference "audioDebug" is on ("1", or "on" in any case).
        krel::callback<bool()> troubleshooting;
    };
    static ToastEnvironment sdkToastEnvironment();
    void setToastEnvironment(ToastEnvironment environment);

    // Shows the redirect's banner while the flow has a source call, withdraws every redirect banner
    // otherwise.
    void onRedirectSourceChanged(Call::Redirection::Callbacks::SourceChangeData data) override;
    // Tells the flow's progress and outcome; its end or cancellation withdraws its banner.
    void onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data) override;

    // Where the redirect banners and texts go; each part may be unset (it is then skipped).
    struct RedirectEnvironment {
        // The main window's top-banner requests: one shown under its kind, one kind withdrawn.
        std::function<void(Rurezizer::TopBanner::Request)> showBanner;
        std::function<void(Rurezizer::TopBanner::Type)> dismissBanner;
        // The main window's notification bar: a bar in place of the one shown; the visible bar closed
        // when it is of the kind.
        std::function<void(NotificationBarRequest)> showNotificationBar;
        std::function<void(std::int32_t kind)> closeNotificationBar;
        // Asks the redirection manager to cancel its flow.
        std::function<void()> cancelRedirect;
        // Asks whatever plays media (a voicemail, a recording) to pause: a call rings or is placed.
        std::function<void(bool incoming)> interruptPlayback;
    };
    // The redirection manager's cancel, the SDK's playback interruptions, and no window.
    static RedirectEnvironment sdkRedirectEnvironment();
    // The same with the window's top banner and notification bar, while the window lives.
    static RedirectEnvironment windowRedirectEnvironment(MainApplicationScreen& window);
    void setRedirectEnvironment(RedirectEnvironment environment);

    // The banner kind of a flow type: Forward and any type that is no transfer ask for a forward's
    // target.
    static Rurezizer::TopBanner::Type redirectBannerType(Call::Redirection::RedirectType type);
    // The translation key of the text told for the state of a flow of the type; null for a state
    // that tells nothing.
    static const char* redirectStateTextKey(Call::Redirection::RedirectType type, Call::Redirection::RedirectState state);
    // The notification-bar kind of the redirect texts.
    static constexpr std::int32_t redirectNotificationKind = 1;
    static constexpr std::int32_t redirectNotificationMs = 1500;

    bool notify(QObject* receiver, QEvent* event) override;

    // Loads the web engine's module (once; later calls return what the first found) and makes its
    // profiles; false when the build has no module or a profile could not be made yet.
    bool loadWebEngine();
    // The new-message notifications; a child of the application object.
    Rurezizer::MessageNotifications& messageNotifications() const { return *_messageNotifications; }

    // The web engine's service; null before loadWebEngine and without a module.
    WebEngineService* webEngine() const { return _webEngine.get(); }

Q_SIGNALS:
    void hasIncomingCallEvent(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    // A toast's "show" button: the application is to come to the front and show the call.
    void showCallEventRequested(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    // A toast's "settings" button: the settings page with this address ("@troubleshooting") is to
    // be shown.
    void navigationRequested(const QString& address);

private:
    // Answers through the SDK's call handler; false when there is none or it refused.
    bool answerIncomingCall(const Rurezizer::EventHistory::CallEvent::Pointer& callEvent);

    void withdrawRedirectBanner(Call::Redirection::RedirectType type);
    // The banner's cancel button: the manager is asked on the next turn of the core loop.
    void requestRedirectCancel();

    ToastEnvironment _toastEnvironment = sdkToastEnvironment();
    RedirectEnvironment _redirectEnvironment = sdkRedirectEnvironment();
    Rurezizer::MessageNotifications* _messageNotifications;
    std::unique_ptr<WebEngineService> _webEngine;
    bool _webEngineLoadTried = false;
};

Q_DECLARE_METATYPE(Rurezizer::EventHistory::CallEvent::Pointer)
