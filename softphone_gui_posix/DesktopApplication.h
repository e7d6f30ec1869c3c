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
// Event delivery: notify() catches an exception that a slot or event handler lets out, logs it at
// Error with the receiver's class name and drops the event; the process goes on. Qt's event loop
// cannot carry an exception, and one escaping it would end the process.
//
// Web engine: the application object holds the embedded web engine's service (WebEngineService),
// loaded from its module beside the program by loadWebEngine once the start has shown its first
// window, and destroyed before the object itself. The program does not link the engine: linking it
// would have Qt make a shared OpenGL context while the object is made, long before any web view.
//
// The object is registered as a CallsDelegate, an AccountDelegate and a NetworkDelegate from its
// construction to its destruction (in that order, and left in the reverse order), so the SDK
// delegate's notices reach it; the notices it does not act on keep the interfaces' defaults.
//
// Thread: the GUI thread, which also runs the core message loop.
#pragma once

#include "Rurezizer/Delegates/AccountDelegate.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "Rurezizer/Delegates/NetworkDelegate.h"
#include "krel_handle.h"
#include "shared/EventHistory/Event.h"

#include <QApplication>
#include <QMetaType>
#include <memory>
#include <QStringList>
#include <QStringView>

// The delegate interfaces by their class names, so that a cast by name (qobject_cast, qt_metacast)
// reaches each base of the application object.
Q_DECLARE_INTERFACE(CallsDelegate, "CallsDelegate")
Q_DECLARE_INTERFACE(AccountDelegate, "AccountDelegate")
Q_DECLARE_INTERFACE(NetworkDelegate, "NetworkDelegate")
Q_DECLARE_INTERFACE(krel::enable_handle2_disposer, "krel::enable_handle2_disposer")

class WebEngineService;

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

    // The argument that holds the auto-answer list: the first of `arguments` after the program name
    // that begins with "/autoanswer=", or an empty view.
    static QStringView autoAnswerArgument(const QStringList& arguments);
    // Whether a call from `displayName` at an address whose user part is `callerUser` is to be
    // answered at once under the auto-answer argument (see above).
    static bool autoAnswerMatches(const QStringList& arguments, QStringView displayName, QStringView callerUser);

    // CallsDelegate
    // A new history event from the SDK: while immediate do-not-disturb applies (the account's or
    // the server's) it is dropped; otherwise incoming calls go to handleIncomingCallEvent, everything
    // else is left to the screens that show it.
    void onNewEvent(Rurezizer::EventHistory::Event::Pointer event) override;
    // Auto-answers the call or emits hasIncomingCallEvent.
    void handleIncomingCallEvent(Rurezizer::EventHistory::CallEvent::Pointer callEvent);

    bool notify(QObject* receiver, QEvent* event) override;

    // Loads the web engine's module (once; later calls return what the first found) and makes its
    // profiles; false when the build has no module or a profile could not be made yet.
    bool loadWebEngine();
    // The web engine's service; null before loadWebEngine and without a module.
    WebEngineService* webEngine() const { return _webEngine.get(); }

Q_SIGNALS:
    void hasIncomingCallEvent(Rurezizer::EventHistory::CallEvent::Pointer callEvent);

private:
    // Answers through the SDK's call handler; false when there is none or it refused.
    bool answerIncomingCall(const Rurezizer::EventHistory::CallEvent::Pointer& callEvent);

    std::unique_ptr<WebEngineService> _webEngine;
    bool _webEngineLoadTried = false;
};

Q_DECLARE_METATYPE(Rurezizer::EventHistory::CallEvent::Pointer)
