// The desktop process from its first instruction to its exit code.
//
// main sorts out the installation switches, the problem-report command and the test console, then
// installs the crash handler and runs the application. runApplication brings the application up in a
// fixed order (environment, single instance, modules and QML types, core message loop, application
// object, provisioning, SDK delegate, user interface), runs the Qt event loop and takes the process
// down again. Exit codes:
//
//     0    an installation switch was handled, "quit" in the test console, or "ForceQuit" with no
//          other instance running
//     1    an installation switch failed or the downgrade guard refused, another instance runs (the
//          command line went to it, or it took none: said on standard error), or the SDK delegate
//          did not start
//     2    the SDK refused to start (its profile is held by another process), said on standard error
//     -1   the provisioning-failure box was left through "exit"
//     the provisioning screen's event-loop result when it closed without provisioning
//     otherwise the result of the Qt event loop
//
// Milestones are logged at Info; "Creating message loop" and "Application is activated" are printed
// on standard output as well.
#include "DesktopApplication.h"
#include "Gui/Common/Gallery/WidgetGallery.h"
#include "Gui/Qml/QmlEngine.h"
#include "Gui/Console/TestConsole.h"
#include "Gui/DebugViewer.h"
#include "Gui/MainApplicationScreen.h"
#include "Gui/MainApplicationScreenActivator.h"
#include "Services/AppSequence/Launcher.h"
#include "Services/DeepLink/DeepLinkHandlerService.h"
#include "Services/Factory/QObjectFactory.h"
#include "Services/Lifecycle/Impl/TerminatorServiceImpl_Desktop.h"
#include "Gui/MainApplicationScreen_Reactions.h"
#include "Gui/MainApplicationScreenWidgets/CallShortcutsManager.h"
#include "Gui/MainApplicationScreenWidgets/CompanyAvatar.h"
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"
#include "Gui/MainWindowHostAdapter.h"
#include "Gui/MainWindowScreen.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Gui/StartAtLogin.h"
#include "Gui/Provisioning/ActivationOutcome.h"
#include "Gui/Provisioning/ProvisioningFailure.h"
#include "Gui/Provisioning/ProvisioningFiles.h"
#include "Gui/Provisioning/ProvisioningScreen.h"
#include "Posix/ApplicationRestart_Posix.h"
#include "Posix/CommandInterceptorServiceImpl_Posix.h"
#include "Posix/CrashHandler_Posix.h"
#include "Posix/InstallationSwitches_Posix.h"
#include "Posix/ScreenshotHook_Posix.h"
#include "Posix/SingleInstance_Posix.h"
#include "Posix/TerminationSignals_Posix.h"
#include "Posix/WebEngineSanitizer_Posix.h"
#include "Qt/krel_qt_message_loop.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Notifications/MessageNotifications.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "Utils/CommandLineArguments.h"
#include "Rurezizer/SoftphoneSDKAppInterface.h"
#include "ApplicationModules.h"
#include "Utils/ProblemReporter.h"
#include "Utils/UIWatchdog.h"
#include "krel_exception.h"
#include "krel_file.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_message_pump.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Logs/Sinks/LogFileNameRule.h"
#include "shared/SingletonHolder.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <strings.h>
#include <thread>

namespace {

using Rurezizer::Provisioning::ActivationOutcome;

// How long a restarted copy waits for the one it replaces, whose agents have already unregistered:
// what is left is the teardown of its services. Past it the new copy goes on all the same.
constexpr std::chrono::milliseconds restartHandOverLimit{20'000};

void logInfo(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_info(where))
        s.message(krel::string_ref(text));
}

void printLine(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

bool hasForceQuitArgument(int argc, char** argv) {
    return CommandLineArguments(argc, argv).hasForceQuit();
}

bool isSubmitProblemReportCommand(int argc, char** argv) {
    return CommandLineArguments(argc, argv).isSubmitProblemReport();
}

// The report goes to the troubleshooting folder's "ProblemReports", found through the program's
// modules (no SDK context is started).
int submitProblemReport(int argc, char** argv) {
    Rurezizer::registerApplicationModules(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
    QStringList arguments;
    for (int i = 2; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return runSubmitProblemReportCommand(arguments, SoftphoneDelegate::problemReportsPath());
}

// The last argument of at least 8 characters that begins with "/console" in any case.
bool hasConsoleArgument(int argc, char** argv) {
    for (int i = argc - 1; i >= 1; --i)
        if (argv[i] != nullptr && std::strlen(argv[i]) >= 8 && ::strncasecmp(argv[i], "/console", 8) == 0)
            return true;
    return false;
}

// The log entries committed so far reach the log file before the process goes on to exit: they are
// delivered on the core loop, which nothing pumps once the Qt event loop has ended.
void flushLog() {
    if (!Rurezizer::SingletonHolder::existsForTests())
        return;
    krel::message_pump pump;
    bool flushed = false;
    Rurezizer::SingletonHolder::get().logManager().flush(krel::make_message([&flushed] { flushed = true; }));
    pump.run_until([&flushed] { return flushed; }, 5000);
}

// The instance lock of a run that has ended. It is never let go by hand: the SDK's singletons and the
// key store's profile lock go only as the process ends, and a later start that took the instance lock
// before that would find the profile still held. The kernel lets it go with the process. A second run
// in this process (the test console's "GUI") takes it back.
Rurezizer::posix::SingleInstanceGuard*& endedRunLock() {
    static Rurezizer::posix::SingleInstanceGuard* kept = nullptr;
    return kept;
}

void keepLockUntilExit(Rurezizer::posix::SingleInstanceGuard& guard) {
    if (endedRunLock() == nullptr)
        endedRunLock() = new Rurezizer::posix::SingleInstanceGuard(std::move(guard));
    else
        *endedRunLock() = std::move(guard);
}

// For the tests that time a start into the teardown: SOFTPHONE_TEST_TEARDOWN_PAUSE_MS lengthens the
// end of the run by that many milliseconds, announced on standard output.
void pauseTeardownForTests() {
    const char* value = std::getenv("SOFTPHONE_TEST_TEARDOWN_PAUSE_MS");
    if (value == nullptr || *value == '\0')
        return;
    const long pause = std::strtol(value, nullptr, 10);
    if (pause <= 0)
        return;
    printLine("Teardown paused\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

// Whatever way runApplication leaves once the SDK's singletons exist, the log is flushed.
struct LogFlushAtExit {
    ~LogFlushAtExit() { flushLog(); }
};

void deleteLeftOverDownload() {
    const krel::string path = Rurezizer::Provisioning::downloadedProvisioningPath().to_string();
    const krel::filesystem2::delete_result result = krel::filesystem2::delete_file(path.view());
    if (result != krel::filesystem2::delete_result::success && result != krel::filesystem2::delete_result::not_found) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Could not delete %{}, reason %{}.", path, static_cast<std::int32_t>(result));
    }
}

// The web engine's module is loaded and the embedded web views' profiles, with their scheme
// handlers, are made with the start, once the first window has painted: loading and starting the
// engine (its shared OpenGL context, its libraries) takes longer than showing the window.
class WebProfilesAfterFirstPaint : public QObject {
public:
    WebProfilesAfterFirstPaint(DesktopApplication& application, QWidget& window)
        : _application(application), _window(&window) {
        window.installEventFilter(this);
    }
    ~WebProfilesAfterFirstPaint() override {
        if (_window)
            _window->removeEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched == _window) {
            _window->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                logInfo("Loading the web engine after the first paint");
                // Without a module the loader has said so; with one, a profile may still wait for the SDK.
                if (!_application.loadWebEngine() && _application.webEngine() != nullptr)
                    logInfo("Web engine profiles are not available yet");
            });
        }
        return false;
    }

private:
    DesktopApplication& _application;
    QPointer<QWidget> _window;
};

// Ends the run as the user's "quit" would: an open modal dialog first (its own loop does not end with
// the application's), then the event loop.
void quitApplication() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible())
            dialog->done(0);
    QCoreApplication::quit();
}

// The window that stands for the application now (the main window, or a provisioning screen before
// it), brought in front of the others.
void bringToFront() {
    if (MainApplicationScreenActivator::activate())
        return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() && !window->isMinimized())
            continue;
        if (window->isMinimized())
            window->showNormal();
        window->raise();
        window->activateWindow();
        return;
    }
}

// What the running copy does with the command lines handed to it (its own included): the "ForceQuit"
// switch ends it, a start without arguments brings it to the front, and a link goes to the deep-link
// handler as a link from outside (once the main window's controllers exist, `links` is set; before,
// and again while the program shuts down, links are refused).
void setCommandHandlers(bool links = false) {
    auto interceptor = Rurezizer::SdkServiceHolder::get<Rurezizer::Commands::CommandInterceptorService_Posix>().lock();
    if (!interceptor)
        return;
    Rurezizer::Commands::CommandHandlers handlers;
    if (links)
        handlers.processUrl = [](const krel::string& link) {
            const auto handler = Rurezizer::SdkServiceHolder::get<Rurezizer::DeepLink::DeepLinkHandlerService>().lock();
            return handler && handler->processOutsideUrl(link);
        };
    handlers.forceQuit = [] {
        logInfo("ForceQuit received");
        // Killed at once, as a force-quit link does: no death loop, no termination intent.
        const auto terminator = Rurezizer::SdkServiceHolder::get<Rurezizer::Lifecycle::TerminatorService_Desktop>().lock();
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible())
                dialog->done(0);
        if (terminator)
            terminator->killProcess();
        else
            quitApplication();
        return true;
    };
    handlers.bringToFront = [] { bringToFront(); };
    interceptor->setCommandHandlers(std::move(handlers));
}

int runApplication(int argc, char** argv) {
    // Widgets stay on Qt's raster path: forcing them onto the GPU interface needs an OpenGL context,
    // which the offscreen platform and many remote or virtual displays do not have, and without one
    // the first flush of a window crashes. A user who wants it sets QT_WIDGETS_RHI himself.

    // A copy started by a restart goes on only once the copy it replaces is gone: that one holds the
    // instance lock and the profile until its process ends, and the kernel's notice of that end comes
    // sooner than a look at the lock. The registrations before the wait touch nothing outside this
    // process, so they overlap the old copy's teardown.
    const bool restarted = std::getenv(Rurezizer::posix::restartPredecessorVariable) != nullptr;
    const auto registerTypes = [] {
        Rurezizer::registerApplicationModules(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        // The native types of the QML documents are known before the application object, and with it
        // any QML engine, exists.
        Rurezizer::registerQmlTypes();
    };
    bool predecessorEnded = false;
    if (restarted) {
        registerTypes();
        predecessorEnded = Rurezizer::posix::awaitRestartPredecessor(restartHandOverLimit);
    }

    Rurezizer::posix::SingleInstanceGuard guard;
    if (endedRunLock() != nullptr && endedRunLock()->holdsLock()) {
        guard = std::move(*endedRunLock());
    } else {
        // A copy that is still starting or already ending holds the lock with nobody listening: this
        // start waits for its listener or for its end, whichever comes first.
        Rurezizer::posix::InstanceClaim claim =
            Rurezizer::posix::claimInstance(Rurezizer::posix::packCommandLine(argc, argv));
        if (!claim.guard.isFirstInstance()) {
            if (claim.forwarded != Rurezizer::posix::ForwardResult::Delivered)
                std::fputs("Another copy of the program is running but did not take this command line.\n", stderr);
            return 1;
        }
        guard = std::move(claim.guard);
    }

    if (hasForceQuitArgument(argc, argv))
        return 0;

    if (!restarted)
        registerTypes();

    // The log files take the names the problem reporter and the start-up log share; the sink is made
    // with the SDK's singletons, so the rule goes in first.
    Rurezizer::Logs::Sinks::setLogFileNameRule(
        [](std::int32_t index) { return krel::qt::to_string(SoftphoneDelegate::logFileName(index, QString())); });

    printLine("Creating message loop\n");
    Rurezizer::SingletonHolder::get();
    LogFlushAtExit flushAtExit;
    // Nothing decides yet to hold the log back, so it goes to its file from the start.
    Rurezizer::SingletonHolder::get().logManager().setPassThrough(true);
    logInfo("Message loop created");

    if (predecessorEnded)
        logInfo("The copy this restart replaces has ended");

    deleteLeftOverDownload();

    logInfo("Preparing for QApplication");
    DesktopApplication::preInitialize();
    logInfo("Creating QApplication");
    // The SDK starts with the application object. A start it refuses (its profile held by a process
    // that is not a copy of this program, or by a copy past the instance lock's reach) is told, not a
    // crash.
    std::unique_ptr<DesktopApplication> application;
    try {
        application = std::make_unique<DesktopApplication>(argc, argv);
    } catch (const krel::runtime_exception& refused) {
        krel::string reason;
        refused.message(reason);
        const std::string text(reason.data(), static_cast<std::size_t>(reason.size()));
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("The program could not start");
            s.add_field("Reason", krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
        }
        std::fprintf(stderr, "The program could not start: %s\n", text.c_str());
        return 2;
    }
    // The one QML engine, before the provisioning check: every QML view of the run is built on it. A
    // start that fails by an exception takes it down as it unwinds, before the application object.
    QmlEngine::createInstance();
    struct EngineScope {
        ~EngineScope() {
            if (QmlEngine::instance() == nullptr || QCoreApplication::instance() == nullptr)
                return;
            QmlEngine::destroyInstance();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    } engineScope;
    auto loop = std::make_unique<krel::qt::message_loop_notifier>();
    auto signals = std::make_unique<Rurezizer::posix::TerminationSignals>();
    Rurezizer::posix::ScreenshotHook::installFromEnvironment();
    setCommandHandlers();
    // A toast's "show" button: the main window has no call log to open yet, so it comes to the front.
    QObject::connect(application.get(), &DesktopApplication::showCallEventRequested, application.get(),
                     [](const Rurezizer::EventHistory::CallEvent::Pointer&) { bringToFront(); });
    // Nor conversations: a message toast's "show" brings the program to the front.
    QObject::connect(&application->messageNotifications(), &Rurezizer::MessageNotifications::conversationRequested,
                     application.get(), [](const QString&) { bringToFront(); });
    QObject::connect(&application->messageNotifications(), &Rurezizer::MessageNotifications::frontRequested,
                     application.get(), [] { bringToFront(); });
    // Nor settings pages to open by address: the program comes to the front for the user to go there.
    QObject::connect(application.get(), &DesktopApplication::navigationRequested, application.get(),
                     [](const QString&) { bringToFront(); });
    const Rurezizer::Provisioning::ForwardCommandLine forward = [argc, argv] {
        Rurezizer::posix::forwardCommandLine(argc, argv);
    };

    const auto leave = [&](int code) {
        // The engine and its proxies go before the application object; no event loop runs any more,
        // so their deletions are carried out here.
        QmlEngine::destroyInstance();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        signals.reset();
        loop.reset();
        application.reset();
        return code;
    };

    if (!DesktopApplication::isProvisioned()) {
        logInfo("Application is not activated");
        DesktopApplication::themeProvisioningScreens(*application);
        const ActivationOutcome outcome = Rurezizer::Provisioning::showProvisioningScreen(argc, argv, *application, forward);
        if (!outcome.activated) {
            logInfo("Application is still not activated, exiting");
            return leave(outcome.exitCode);
        }
    }

    if (!Rurezizer::Provisioning::loadStoredProvisioning()) {
        if (!Rurezizer::Provisioning::hasStoredProvisioning())
            logInfo("Provisioning file not found");
        DesktopApplication::themeProvisioningScreens(*application);
        const ActivationOutcome outcome =
            Rurezizer::Provisioning::showProvisioningLoadFailure(argc, argv, *application, forward);
        if (!outcome.activated) {
            logInfo("Application is still not activated, exiting");
            return leave(outcome.exitCode);
        }
    }

    printLine("Application is activated\n");
    logInfo("Application is activated");

    // Qt Multimedia picks its backend at its first use, and the tone player loads its tones while the
    // SDK starts: the choice has to be made before that. Qt 6 reads QT_MEDIA_BACKEND; the older name
    // stays for what reads the program's environment.
    ::setenv("QT_MULTIMEDIA_PREFERRED_PLUGINS", "ffmpeg", 1);
    ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);

    logInfo("Initializing SoftphoneDelegate");
    if (!SoftphoneDelegate::instance().initialize(argc, argv)) {
        logInfo("SoftphoneDelegate initialization failed");
        return leave(1);
    }

    // A restart into a new account left it for this start; it is taken out of the key store at once.
    if (const auto terminator = krel::dynamic_pointer_cast<Rurezizer::Lifecycle::TerminatorServiceImpl_Desktop>(
            Rurezizer::SdkServiceHolder::get<Rurezizer::Lifecycle::TerminatorService_Desktop>().lock())) {
        if (terminator->takeProvisioningCommand())
            logInfo("A provisioning command was left by the last run; provisioning from a portal is not available");
    }

    // The window is the window factory's, which the services that act on it ask too.
    const auto windows = Rurezizer::SdkServiceHolder::get<Rurezizer::Factory::QObjectFactory>().lock();
    if (!windows) {
        logInfo("No window factory");
        return leave(1);
    }
    // The main window and what lives with it, made by the launcher once the welcome wizard is done.
    MainApplicationScreen* mainWindow = nullptr;
    std::unique_ptr<WebProfilesAfterFirstPaint> webProfiles;
    std::unique_ptr<Rurezizer::Call::CallShortcutsManager> callShortcuts;
    std::unique_ptr<Rurezizer::MainWindowControllers> controllers;
    std::unique_ptr<Rurezizer::StartAtLoginFollower> startAtLogin;
    const auto showMainWindow = [&]() -> QWidget* {
        if (mainWindow)
            return mainWindow;
        // The window is made under the application's style sheet.
        DesktopApplication::applyApplicationTheme();
        mainWindow = windows->getMainApplicationScreen();
        mainWindow->setCompanyAvatarFactory([](QWidget* parent) { return new CompanyAvatar(parent); });
        mainWindow->setLoggedUserInfoFactory([](QWidget* parent) {
            auto* panel = new LoggedUserInfoWidget(parent);
            panel->refresh();
            return panel;
        });
        // The SDK's alerts and requests reach the window through it; it goes with the window.
        Rurezizer::SoftphoneSDKAppInterface::initialize(*new Rurezizer::MainWindowScreen(*mainWindow));
        webProfiles = std::make_unique<WebProfilesAfterFirstPaint>(*application, *mainWindow);
        mainWindow->initialize();
        DesktopApplication::setRethemeWindow(*mainWindow);
        // The transfer and forward banners go to the window's top banner and notification bar.
        application->setRedirectEnvironment(DesktopApplication::windowRedirectEnvironment(*mainWindow));
        // The call shortcuts live on the window: they work whichever window of the program is active.
        callShortcuts = std::make_unique<Rurezizer::Call::CallShortcutsManager>(mainWindow);
        controllers = std::make_unique<Rurezizer::MainWindowControllers>(*mainWindow, *application);
        setCommandHandlers(true);
        startAtLogin = std::make_unique<Rurezizer::StartAtLoginFollower>();
        return mainWindow;
    };
    if (const auto launcher = Rurezizer::SdkServiceHolder::get<Rurezizer::AppSequence::Launcher>().lock()) {
        launcher->setMainWindowHost({showMainWindow, [&]() -> QWidget* { return mainWindow; }});
        launcher->launch();
    } else {
        (void)showMainWindow();
    }
    // "/gallery": the shared widgets beside the main window, in the application's theme.
    std::unique_ptr<WidgetGallery> gallery;
    const CommandLineArguments arguments(argc, argv);
    for (int i = 1; i < argc && !gallery; ++i)
        if (arguments.hasSwitchAt(i, "gallery")) {
            gallery = std::make_unique<WidgetGallery>();
            gallery->show();
        }

    Rurezizer::posix::forwardCommandLine(argc, argv);

    QApplication::setQuitOnLastWindowClosed(false);

    auto watchdog = std::make_unique<UiWatchdog>();
    if (auto s = krel::incident::log_debug(KREL_LOCATION))
        s.message("UiWatchdog created");
    watchdog->start(100);

    const int exitCode = QApplication::exec();
    // The main thread no longer turns from here on; what shutting down takes is no stall.
    watchdog->stop();

    // Nothing would run a command line from here on: a later start finds nobody listening and waits
    // for this copy's end instead of handing its command line to a socket nobody reads.
    if (const auto interceptor =
            Rurezizer::SdkServiceHolder::get<Rurezizer::Commands::CommandInterceptorService_Posix>().lock())
        interceptor->stop();

    gallery.reset();
    startAtLogin.reset();
    setCommandHandlers();
    controllers.reset();
    if (mainWindow)
        mainWindow->saveWindowGeometry();
    webProfiles.reset();
    callShortcuts.reset();
    Rurezizer::DebugViewer::closeViewer();
    application->setRedirectEnvironment(DesktopApplication::sdkRedirectEnvironment());
    windows->destroyAll();
    SoftphoneDelegate::instance().shutdown();
    // The new copy waits for this one's lock, which goes with this process.
    if (Rurezizer::Lifecycle::TerminatorServiceImpl_Desktop::restartRequested())
        (void)Rurezizer::posix::restartApplication();
    logInfo("Application is about to quit");
    watchdog.reset();
    keepLockUntilExit(guard);
    const int code = leave(exitCode);
    pauseTeardownForTests();
    return code;
}

int startApplication(int argc, char** argv) {
    Rurezizer::posix::installCrashHandler();
    return runApplication(argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    const Rurezizer::posix::SwitchOutcome switches = Rurezizer::posix::processCommandLineSwitches(argc, argv);
    if (!switches.goOn)
        return switches.exitCode;

    if (isSubmitProblemReportCommand(argc, argv))
        return submitProblemReport(argc, argv);

    if (hasConsoleArgument(argc, argv)) {
        Rurezizer::Console::ConsoleActions actions;
        actions.runApplication = [argc, argv] { return runApplication(argc, argv); };
        if (Rurezizer::Console::runTestConsole(stdin, stdout, actions) != 0)
            return 0;
    }

    return startApplication(argc, argv);
}
