// The desktop's terminator (TerminatorService_Desktop.h) over the SDK's grave digger. A restart is
// asked for through the process-wide flag restartRequested(), which the start-up code reads once the
// Qt event loop has returned; closing the user interface ends that loop on its next turn.
//
// The account of a restart into a new account goes to the SDK's local key store (the entry
// "ProvisioningCommand", never backed up), not to an INI file: its URL holds the user's password or
// token. The next start takes it out again (takeProvisioningCommand).
//
// Registration (desktop module, ContextFree platform slot): under TerminatorService_Desktop and the
// SDK's TerminatorService, ahead of the SDK's own terminator.
//
// Thread: the main thread; no lock.
#pragma once

#include "Services/Lifecycle/TerminatorService_Desktop.h"

#include "krel_duration.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "shared/Elevation/ElevationService.h"
#include "shared/Keychain/KeyStoreService.h"
#include "shared/Lifecycle/GraveDiggerService.h"

#include <functional>

namespace Rurezizer::Storage {
class QSettingsStorageService;
}

namespace Rurezizer::Lifecycle {

class TerminatorServiceImpl_Desktop final : public TerminatorService_Desktop {
public:
    static constexpr std::int64_t deathLoopLimitUs = 10'000'000;
    static constexpr const char* provisioningCommandKey = "ProvisioningCommand";

    // What the service works with; the program's come from the registry, tests give fakes.
    struct Dependencies {
        krel::weak_ptr<GraveDiggerService> graveDigger;
        krel::weak_ptr<Elevation::ElevationService> elevation;
        krel::weak_ptr<Keychain::KeyStoreService<Keychain::NoBackup>> keyStore;
        krel::weak_ptr<Storage::QSettingsStorageService> settings;
        // Ends the Qt event loop on its next turn; empty: QCoreApplication::exit(0) from a zero-delay timer.
        std::function<void()> exitEventLoop;
    };

    TerminatorServiceImpl_Desktop();
    explicit TerminatorServiceImpl_Desktop(Dependencies dependencies);
    ~TerminatorServiceImpl_Desktop() override;

    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // TerminatorService
    void killProcess() override;
    // TerminatorService_Desktop
    void exitProcess() override;
    void exitAndInstallUpdate(krel::callback<bool()> installer) override;
    void restartProcess() override;
    void restartProcessWithNewAccount(const Provisioning::CloudAccount& account) override;

    // The account URL a restart left for this start, removed from the store as it is read; also
    // removes the clear-text entry an older build wrote into the persistent INI store.
    krel::optional<krel::string> takeProvisioningCommand();

    bool isDying() const noexcept { return !_deathLoop.empty(); }

    // Set by a finished restartProcess; read by the start-up code after the event loop.
    static bool restartRequested() noexcept;
    static void clearRestartRequest() noexcept;

private:
    void startDeathLoop(krel::one_shot_callback<void()> action, krel::time::duration limit);
    void closeUi();

    krel::handle2 _deathLoop;
    Dependencies _dependencies;
    krel::callback<bool()> _installer;
    // Lets a completion that outlives the service find out.
    krel::shared_ptr<TerminatorServiceImpl_Desktop*> _self;
};

} // namespace Rurezizer::Lifecycle
