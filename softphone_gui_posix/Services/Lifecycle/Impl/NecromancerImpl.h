// The desktop's restart service (Necromancer.h) and the handler of the smart links' quit action
// ("soft" quits, "force" kills at once without an intent, "restart" restarts).
//
// Where this build has no counterpart yet, the dependency is absent and the request fails the way a
// real failure would: without a cloud backup a log-out fails (Error "Backup failed", the log-out-failed
// alert), without the SDK's shared reset a reset fails (Error "Shared reset is not available", the
// reset-failed alert) and nothing is cleared, without an updater "Failed to install update" is logged.
// An intent is announced only when the terminator is about to act on it, so that the termination
// screen never stays up over a program that runs on.
//
// Registration (desktop module, ContextFree platform slot): under Necromancer.
//
// Thread: the main thread; no lock.
#pragma once

#include "Services/Lifecycle/Necromancer.h"
#include "Services/Lifecycle/TerminatorService_Desktop.h"

#include "krel_array.h"
#include "krel_handle.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/Reset/ResetService.h"
#include "shared/SmartLink/SmartLinkService.h"
#include "shared/WeakCallbackList.h"

#include <QString>

#include <functional>

namespace Rurezizer::Lifecycle {

class NecromancerImpl final : public Necromancer, public krel::enable_handle2_disposer {
public:
    using InstallerCallback = krel::callback<bool()>;
    using ReadinessCallback = krel::callback<void(bool ready, InstallerCallback installer)>;

    struct Dependencies {
        krel::weak_ptr<AppInterfaces::AppInterfaceService> alerts;
        krel::weak_ptr<TerminatorService_Desktop> terminator;
        krel::weak_ptr<SmartLink::SmartLinkService> smartLinks;
        // The text of the cloud shared key "resetModes"; empty function: its default, "reset".
        std::function<krel::string()> resetModes;
        // Stores a backup of the current user and calls back with its success; empty: no cloud backup.
        std::function<krel::handle2(krel::one_shot_callback<void(bool)>)> backupCurrentUser;
        // The SDK's shared reset of a mode; empty: not available.
        std::function<void(const Reset::ResetMode&)> sharedReset;
        // The updater: subscribes to its readiness and asks it to install; empty: no updater.
        std::function<krel::handle2(ReadinessCallback)> observeInstallReadiness;
        std::function<void()> requestInstall;
        // The local state a reset clears: the badge, the regular INI store, the theme's caches and folder,
        // the web engine's browsing data. Each may be empty.
        std::function<void()> clearBadge;
        std::function<void()> clearRegularSettings;
        std::function<void()> clearThemeCaches;
        std::function<QString()> themeFolder;
        std::function<void()> clearWebProfiles;
    };

    NecromancerImpl();
    explicit NecromancerImpl(Dependencies dependencies);
    ~NecromancerImpl() override;

    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // Necromancer
    void softQuit() override;
    void installUpdate() override;
    void restart() override;
    void logoutAndRestart(bool ask) override;
    void resetAndRestart(bool ask) override;
    void resetAndReprovision(const Provisioning::CloudAccount& account) override;
    krel::handle2 observeTerminationIntents(krel::callback<void(Termination::Intent)> observer) override;

    SmartLink::DidHandleAction onQuitAction(const SmartLink::QuitAction& action);

    // Removes the folder and what it holds without following a link out of it: a link is removed as
    // a link, its target stays. False when something could not be removed.
    static bool removeFolderTree(const QString& folder);

private:
    enum class Next { Restart, ResetAndReprovision };

    void notifyTerminationIntent(const Termination::Intent& intent);
    void clearLocalCaches();
    void resetApplicationData(const Reset::ResetMode& mode);
    void backupData(Next next, krel::optional<Provisioning::CloudAccount> account);
    void onBackupDone(bool success, Next next, const krel::optional<Provisioning::CloudAccount>& account);
    void resetAndRestartNow(krel::optional<Provisioning::CloudAccount> account);
    void onUpdateReadyToInstall(bool ready, InstallerCallback installer);
    void showAlert(const char* title, const char* message, const char* confirm, krel::callback<void()> action);
    void showFailure(const char* title, const char* message);

    krel::array<krel::handle2> _handles;
    Dependencies _dependencies;
    krel::handle2 _updateInstallation;
    krel::handle2 _alert;
    krel::handle2 _backupRequest;
    WeakCallbackList<void(const Termination::Intent&)> _observers;
    krel::shared_ptr<NecromancerImpl*> _self;
};

} // namespace Rurezizer::Lifecycle
