// The start-up launcher (Launcher.h). Steps receive the continuation that starts the next step and
// call it once when done, or never when the sequence has to stop (the user quit the wizard). The
// first termination intent wins: it empties the steps and shows the termination screen over the
// window in front; a later one is logged at Warning and ignored.
//
// A restart offer (one per translations notice while the main window exists) is kept until the
// user answers it, then let go.
//
// Registration (desktop module, ContextFree platform slot): under Launcher.
//
// Thread: the main thread; no lock.
#pragma once

#include "Services/AppSequence/Launcher.h"
#include "Services/Lifecycle/Necromancer.h"
#include "Services/WelcomeWizard/WelcomeWizardService_Desktop.h"

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "shared/AppInterfaces/AppInterfaceService.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>

namespace Rurezizer::Updater {
class TerminateApplicationScreen;
}

namespace Rurezizer::AppSequence {

class LauncherImpl final : public Launcher, public krel::enable_handle2_disposer {
public:
    struct Dependencies {
        krel::weak_ptr<WelcomeWizardService_Desktop> wizard;
        krel::weak_ptr<Lifecycle::Necromancer> necromancer;
        krel::weak_ptr<AppInterfaces::AppInterfaceService> alerts;
        // The notice of new translations that take effect after a restart.
        std::function<krel::handle2(krel::callback<void()>)> observeRestartNotice;
        // Stores the finished wizard's version ("welcomeWizardVersion") and announces the settings change.
        std::function<void(const krel::string&)> storeWizardVersion;
        // The wizard's window when it exists, else null.
        std::function<QWidget*()> wizardWindow;
        MainWindowHost mainWindow;
    };

    LauncherImpl();
    explicit LauncherImpl(Dependencies dependencies);
    ~LauncherImpl() override;

    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // Launcher
    void setMainWindowHost(MainWindowHost host) override;
    void launch() override;

    void onTerminationIntent(const Termination::Intent& intent);
    // The termination screen shown, null when none.
    QWidget* terminateScreen() const;
    std::int32_t openRestartOffers() const noexcept { return static_cast<std::int32_t>(_restartOffers.size()); }

private:
    using Step = krel::callback<void(krel::callback<void()>)>;

    void prepareSteps();
    void runNextStep();
    void welcomeWizardStep(krel::callback<void()> next);
    void mainWindowStep(krel::callback<void()> next);
    void translationWatchStep(krel::callback<void()> next);
    void buildRestartAlert();

    krel::array<krel::handle2> _handles;
    Dependencies _dependencies;
    krel::array<Step> _steps;
    std::int32_t _nextStepIndex = 0;
    std::int32_t _phase = 0; // 0 the welcome wizard in front, 1 the main window
    QPointer<QWidget> _terminateScreen;
    std::map<std::int32_t, krel::handle2> _restartOffers;
    std::int32_t _nextOfferId = 0;
    krel::shared_ptr<LauncherImpl*> _self;
};

} // namespace Rurezizer::AppSequence
