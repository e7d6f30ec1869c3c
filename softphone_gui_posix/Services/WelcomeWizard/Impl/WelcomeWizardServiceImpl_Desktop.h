// The desktop's welcome wizard service (WelcomeWizardService_Desktop.h) over the SDK's agreement
// flag. The wizard's window is made by a window host; this build has none yet, so a wizard that has
// pages to show is taken as completed at once (status Completed, its callbacks dropped) and the
// start goes on without storing the wizard's version, so that the wizard still shows once it exists.
//
// Registration (desktop module, ContextFree platform slot): under WelcomeWizardService_Desktop and the
// SDK's WelcomeWizardService, ahead of the SDK's own.
//
// Thread: the main thread; no lock.
#pragma once

#include "Services/WelcomeWizard/WelcomeWizardService_Desktop.h"

#include "krel_handle.h"
#include "krel_shared_ptr.h"
#include "shared/WelcomeWizard/Impl/WelcomeWizardServiceImpl.h"

#include <functional>

namespace Rurezizer {

class WelcomeWizardServiceImpl_Desktop final : public WelcomeWizardService_Desktop,
                                               public WelcomeWizardServiceImpl,
                                               public krel::enable_handle2_disposer {
public:
    static constexpr const char* defaultWizardSteps =
        "AgeVerification,EULA,DefaultApplication,LocationPermission,MicrophonePermission,CameraPermission,"
        "ScreenSharingPermission,NotificationPermission,ContactsPermission,BluetoothPermission";

    // What a wizard window is asked to do; all empty: no window can be made.
    struct WindowHost {
        std::function<bool()> exists;
        std::function<void()> destroy;
        // Makes and shows the window for the pages.
        std::function<void(WelcomeWizard::Status, const krel::array<WW::PageType>&, krel::callback<void(bool)>,
                           krel::callback<void()>, krel::callback<void()>)>
            create;
        std::function<void()> activate;
    };

    struct Dependencies {
        // "welcomeWizardVersion" and "initialWizardSteps" of the desktop keys.
        std::function<krel::string()> storedVersion;
        std::function<krel::string()> wizardSteps;
        // The SDK's notice that its preference keys are ready.
        std::function<krel::handle2(krel::callback<void()>)> observePrefKeysReady;
        // A page's presence: 0 never shown, 1 only when asked for, 2 in every run; empty: 2.
        std::function<std::int32_t(const WW::PageType&)> presenceLevel;
        // The page's question is already settled (the licence accepted, ...); empty: never.
        std::function<bool(const WW::PageType&)> skipped;
        WindowHost windows;
        // Runs work on the next turn of the event loop; empty: a zero-delay timer.
        std::function<void(std::function<void()>)> post;
    };

    WelcomeWizardServiceImpl_Desktop();
    explicit WelcomeWizardServiceImpl_Desktop(Dependencies dependencies);
    ~WelcomeWizardServiceImpl_Desktop() override;

    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // WelcomeWizardService_Desktop
    bool isWelcomeWizardRequired() override;
    WelcomeWizard::Status getStatus() override;
    krel::belts::belt<WelcomeWizard::Status> getStatusOnBelt() override;
    krel::belts::belt<bool> initialProvisioningCompleteOnBelt() override;
    bool isWelcomeWizardUnfinished() override;
    bool isInitialWelcomeWizardShown() override;
    void closeWelcomeWizard() override;
    void activateWelcomeWizard() override;
    krel::string getWelcomeWizardVersion() override;
    void showWelcomeWizardPages(const krel::array<WW::PageType>& pages, krel::callback<void(bool)> onResult) override;
    void showWelcomeWizard(WelcomeWizard::Status status, krel::callback<void()> onQuit,
                           krel::callback<void()> onFinished) override;

    // The configured pages: each part of the text trimmed and read as a page name (exactly, then in
    // any letter case); a part that names none is logged at Warning and skipped; Ending last.
    static krel::array<WW::PageType> configuredPages(krel::string_ref steps);

private:
    void showPages(WelcomeWizard::Status status, const krel::array<WW::PageType>& pages,
                   krel::callback<void(bool)> onResult, std::int32_t threshold, krel::callback<void()> onQuit,
                   krel::callback<void()> onFinished);
    void closeStep(std::int32_t generation);

    Dependencies _dependencies;
    krel::belts::stateful_producer<WelcomeWizard::Status> _status;
    std::int32_t _generation = 0;
    krel::handle2 _prefKeysReady;
    krel::shared_ptr<WelcomeWizardServiceImpl_Desktop*> _self;
};

} // namespace Rurezizer
