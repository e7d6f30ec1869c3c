/*
 * Runs the start-up as a list of steps that hand control to one another: runNextStep takes the
 * next step and gives it a continuation that calls runNextStep again. services_started fills the
 * list, so it has to come before launch, and acquire_dependencies before both. Callbacks given to
 * other services reach the launcher through a weak pointer to the shared cell _self, which the
 * destructor sets to null, so a late wizard answer, translation notice or termination intent finds
 * nothing to act on. _phase tells onTerminationIntent which window its screen belongs over.
 */
#include "Services/AppSequence/Impl/LauncherImpl.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Gui/Translation.h"
#include "Gui/Updater/TerminateApplicationScreen.h"
#include "Qt/krel_qt_string.h"

#include "krel_incident.h"
#include "shared/Events/Events.h"
#include "shared/Events/GenericBus.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Translations/TranslationsService.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace Rurezizer::AppSequence {

namespace {

using AlertOption = AppInterfaces::AppInterfaceService::AlertOption;
using DesktopKeys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>;

krel::string text(const char* key) {
    return krel::qt::to_string(Rurezizer::translated(key));
}

// Clears the minimised flag and adds the active one, leaving the other flags alone: a window
// minimised while maximised comes back maximised. It is shown before it is raised and activated,
// because a hidden window cannot become the active one.
void bringToFront(QWidget& window) {
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace

LauncherImpl::LauncherImpl() : LauncherImpl(Dependencies()) {}

// The launcher alone owns the cell _self; callbacks keep weak pointers to it. That gives them a
// liveness test without the launcher having to know the shared pointer that owns it.
LauncherImpl::LauncherImpl(Dependencies dependencies)
    : _dependencies(std::move(dependencies)), _self(krel::make_shared<LauncherImpl*>(this)) {}

// The cell is cleared before the screen is deleted, so a callback that fires during the deletion
// does not enter a half-destroyed launcher.
LauncherImpl::~LauncherImpl() {
    *_self = nullptr;
    // A screen without a parent would outlive the sequence that showed it; after the application
    // object, no widget is left to delete.
    if (_terminateScreen && _terminateScreen->parent() == nullptr && QCoreApplication::instance() != nullptr)
        delete _terminateScreen.data();
}

void LauncherImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LauncherImpl, Launcher>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LauncherImpl>()); }));
}

// Services are kept as weak pointers and locked where they are used, so a service that has gone
// turns into a skipped action. wizardWindow and mainWindow are not filled here, which is why their
// users test for an empty function first.
void LauncherImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _dependencies.wizard = resolver->resolve<WelcomeWizardService_Desktop>();
    _dependencies.necromancer = resolver->resolve<Lifecycle::Necromancer>();
    _dependencies.alerts = resolver->resolve<AppInterfaces::AppInterfaceService>();
    // The program's windows are built with their texts: translations that arrive while they are up
    // show in full after a restart.
    const krel::weak_ptr<Translations::TranslationsService> translations =
        resolver->resolve<Translations::TranslationsService>();
    _dependencies.observeRestartNotice = [translations](krel::callback<void()> callback) -> krel::handle2 {
        const auto service = translations.lock();
        return service ? service->subscribeForTranslationsChanges(std::move(callback)) : krel::handle2();
    };
    const krel::weak_ptr<DesktopKeys> keys = resolver->resolve<DesktopKeys>();
    // The key is written when the preference service is alive, loaded and has its keys. The
    // settings event does not depend on that write, just on the bus being there.
    _dependencies.storeWizardVersion = [keys](const krel::string& version) {
        if (const auto service = keys.lock(); service && service->isLoaded() && service->keysPointer() != nullptr)
            service->keys().welcomeWizardVersion.setStringValue(version.view());
        if (const auto bus = SdkServiceHolder::get<Events::SdkBus>().lock())
            bus->post(Events::SdkEvent(Events::Event::SettingsChanged{}));
    };
}

void LauncherImpl::services_started() {
    if (const auto necromancer = _dependencies.necromancer.lock()) {
        const krel::weak_ptr<LauncherImpl*> self = _self;
        _handles.push_back(necromancer->observeTerminationIntents([self](Termination::Intent intent) {
            if (const auto alive = self.lock(); alive && *alive != nullptr)
                (*alive)->onTerminationIntent(intent);
        }));
    }
    prepareSteps();
}

void LauncherImpl::setMainWindowHost(MainWindowHost host) {
    _dependencies.mainWindow = std::move(host);
}

void LauncherImpl::launch() {
    runNextStep();
}

// The steps may capture this directly because runNextStep calls them synchronously on a live
// launcher. Whatever a step passes on to a service needs _self instead.
void LauncherImpl::prepareSteps() {
    _steps.clear();
    _nextStepIndex = 0;
    _steps.push_back([this](krel::callback<void()> next) { welcomeWizardStep(std::move(next)); });
    _steps.push_back([this](krel::callback<void()> next) { mainWindowStep(std::move(next)); });
    _steps.push_back([this](krel::callback<void()> next) { translationWatchStep(std::move(next)); });
}

void LauncherImpl::runNextStep() {
    // Covers both the end of the list and a list emptied by a termination intent: after the last
    // step the test is 3 >= 3, after an intent during the wizard it is 1 >= 0.
    if (_nextStepIndex >= _steps.size())
        return;
    // The index moves on before the step runs, since a step may call its continuation before it
    // returns. mainWindowStep, index 1, does so: the nested call has to find 2, or the window step
    // would run again without end.
    const std::int32_t index = _nextStepIndex++;
    // The step runs from a copy: a termination intent inside it empties the list.
    Step step = _steps[index];
    const krel::weak_ptr<LauncherImpl*> self = _self;
    step([self] {
        if (const auto alive = self.lock(); alive && *alive != nullptr)
            (*alive)->runNextStep();
    });
}

// Goes straight on when no wizard is due or its service has gone. Otherwise the step returns with
// next uncalled and the sequence rests until onFinished resumes it; onQuit asks for a soft quit
// and leaves next alone, so no main window appears.
void LauncherImpl::welcomeWizardStep(krel::callback<void()> next) {
    _phase = 0;
    const auto wizard = _dependencies.wizard.lock();
    if (!wizard || !wizard->isWelcomeWizardRequired()) {
        next();
        return;
    }
    const krel::weak_ptr<LauncherImpl*> self = _self;
    const auto onQuit = [self] {
        const auto alive = self.lock();
        if (!alive || *alive == nullptr)
            return;
        if (const auto necromancer = (*alive)->_dependencies.necromancer.lock())
            necromancer->softQuit();
    };
    const auto onFinished = [self, next] {
        const auto alive = self.lock();
        if (!alive || *alive == nullptr)
            return;
        LauncherImpl& launcher = **alive;
        // A wizard service that has gone by now costs the stored version, not the start: next
        // still runs.
        if (const auto service = launcher._dependencies.wizard.lock(); service && launcher._dependencies.storeWizardVersion)
            launcher._dependencies.storeWizardVersion(service->getWelcomeWizardVersion());
        next();
    };
    wizard->showWelcomeWizard(WelcomeWizard::Status::InitialRun, onQuit, onFinished);
    // Without a wizard window the service completes the wizard at once: the start goes on, and the
    // version stays unstored so that the wizard shows once it can.
    const bool windowShown = _dependencies.wizardWindow && _dependencies.wizardWindow() != nullptr;
    if (!windowShown && wizard->getStatus() == WelcomeWizard::Status::Completed)
        next();
}

void LauncherImpl::mainWindowStep(krel::callback<void()> next) {
    // Set before show, so that a termination intent arriving while the window is being made
    // already looks to the main window for its parent.
    _phase = 1;
    if (_dependencies.mainWindow.show)
        (void)_dependencies.mainWindow.show();
    next();
}

// Comes after the main window step because a notice needs that window: one that arrives while no
// window exists is dropped, not queued.
void LauncherImpl::translationWatchStep(krel::callback<void()> next) {
    if (_dependencies.observeRestartNotice) {
        const krel::weak_ptr<LauncherImpl*> self = _self;
        _handles.push_back(_dependencies.observeRestartNotice([self] {
            const auto alive = self.lock();
            if (!alive || *alive == nullptr)
                return;
            LauncherImpl& launcher = **alive;
            if (launcher._dependencies.mainWindow.window && launcher._dependencies.mainWindow.window() != nullptr)
                launcher.buildRestartAlert();
        }));
    }
    next();
}

void LauncherImpl::buildRestartAlert() {
    const auto alerts = _dependencies.alerts.lock();
    if (!alerts)
        return;
    // Taken before the alert exists, since the actions of both options need it to name their entry
    // in _restartOffers.
    const std::int32_t id = _nextOfferId++;
    const krel::weak_ptr<LauncherImpl*> self = _self;
    // Let go of the answered offer from the event loop: the alert is still running the option.
    const auto answered = [self, id] {
        // _self is looked up again when the event runs, as the launcher may go in between. Erasing
        // an id that was not stored does nothing.
        QTimer::singleShot(0, QCoreApplication::instance(), [self, id] {
            if (const auto alive = self.lock(); alive && *alive != nullptr)
                (*alive)->_restartOffers.erase(id);
        });
    };
    AlertOption restart;
    restart.label = text("restart");
    restart.action = [self, answered] {
        answered();
        const auto alive = self.lock();
        if (!alive || *alive == nullptr)
            return;
        if (const auto necromancer = (*alive)->_dependencies.necromancer.lock())
            necromancer->restart();
    };
    AlertOption cancel;
    cancel.label = text("cancel");
    cancel.action = answered;
    krel::handle2 offer = alerts->showAlert(text("requires_app_restart"), text("new_translations_available"),
                                            std::move(restart), std::move(cancel), {});
    if (offer)
        _restartOffers.emplace(id, std::move(offer));
}

// Null again once the screen has been deleted, for example together with its parent window,
// because _terminateScreen is a QPointer.
QWidget* LauncherImpl::terminateScreen() const {
    return _terminateScreen.data();
}

// The list is emptied even for an intent that is then ignored. A continuation still held by an
// open wizard therefore finds no step to run. The guard below lasts as long as the screen exists.
void LauncherImpl::onTerminationIntent(const Termination::Intent& intent) {
    _steps.clear();
    if (_terminateScreen) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("TerminateApplicationScreen already shown, ignoring new request");
            s.add_field("Intent", krel::string(Termination::intentName(intent)));
        }
        return;
    }
    // Stays null when the window function of the current phase is empty or returns null. The
    // screen is then a window of its own, and the destructor has to delete it.
    QWidget* parent = nullptr;
    if (_phase == 0 && _dependencies.wizardWindow)
        parent = _dependencies.wizardWindow();
    else if (_phase == 1 && _dependencies.mainWindow.window)
        parent = _dependencies.mainWindow.window();
    if (parent != nullptr && !(parent->isActiveWindow() && parent->hasFocus()))
        bringToFront(*parent);
    auto* screen = new Updater::TerminateApplicationScreen(intent, parent);
    _terminateScreen = screen;
    screen->show();
}

} // namespace Rurezizer::AppSequence
