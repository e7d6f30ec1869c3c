/*
 * Carries out quit, restart, update, log-out and reset requests: it asks the user where wanted,
 * announces an intent to observers, clears data where needed and hands over to the terminator. A
 * log-out first runs a backup and continues in onBackupDone; a reset goes directly to
 * resetAndRestartNow. Both then clear the local caches before the shared reset. Callbacks that may
 * outlive the service reach it through a weak pointer to _self, and the handles of the alert, the
 * backup and the update subscription are kept as members.
 */
#include "Services/Lifecycle/Impl/NecromancerImpl.h"

#include "DesktopApplication.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"
#include "Services/Web/WebEngineService.h"
#include "Themes/Resources.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_string_enum.h"

#include <QApplication>
#include <QFile>

#include <filesystem>
#include <system_error>
#include <utility>

namespace Rurezizer::Lifecycle {

namespace {

using AlertOption = AppInterfaces::AppInterfaceService::AlertOption;

// The location is a defaulted parameter, and logInfo passes its own on, so that the entry names
// the place that asked for the log and not a helper.
void log(krel::incident::level level, const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_at_level(level, where))
        s.message(krel::string_ref(text));
}

void logInfo(const char* text, krel::location where = krel::location::current()) {
    log(krel::incident::level::info, text, where);
}

krel::string text(const char* key) {
    return krel::qt::to_string(Rurezizer::translated(key));
}

AlertOption option(const char* key, krel::callback<void()> action = {}) {
    AlertOption result;
    result.label = text(key);
    result.action = std::move(action);
    result.style = AlertOption::Style::Default;
    return result;
}

} // namespace

NecromancerImpl::NecromancerImpl() : NecromancerImpl(Dependencies()) {}

// _self is a shared cell holding this object's address. Callbacks keep a weak pointer to the cell,
// so that they neither extend the service's life nor reach it after its end.
NecromancerImpl::NecromancerImpl(Dependencies dependencies)
    : _dependencies(std::move(dependencies)), _self(krel::make_shared<NecromancerImpl*>(this)) {}

// Emptying the cell covers a callback that holds it locked at this moment: the lock alone would
// have succeeded, so each callback also tests the stored address for null.
NecromancerImpl::~NecromancerImpl() {
    *_self = nullptr;
}

void NecromancerImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NecromancerImpl, Necromancer>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NecromancerImpl>()); }));
}

// Replaces the services and the settings, theme and web functions given to the constructor. The
// backup, shared reset, updater, reset modes and badge functions are not touched, so they stay
// empty unless the constructor received them.
void NecromancerImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _dependencies.alerts = resolver->resolve<AppInterfaces::AppInterfaceService>();
    _dependencies.terminator = resolver->resolve<TerminatorService_Desktop>();
    _dependencies.smartLinks = resolver->resolve<SmartLink::SmartLinkService>();
    const krel::weak_ptr<Storage::QSettingsStorageService> settings = resolver->resolve<Storage::QSettingsStorageService>();
    _dependencies.clearRegularSettings = [settings] {
        if (const auto service = settings.lock()) {
            // A store that cannot be cleared is logged and passed over, so that the remaining
            // steps of the reset still run.
            try {
                service->getRegularStorage().clear();
            } catch (const krel::exception&) {
                log(krel::incident::level::warning, "The settings store could not be cleared");
            }
        }
    };
    _dependencies.clearThemeCaches = [] { Resources::instance().clearThemeTables(); };
    _dependencies.themeFolder = [] { return Resources::instance().getThemeDirectory(); };
    _dependencies.clearWebProfiles = [] {
        // The cast gives null when there is no application object or it is of another class; the
        // browsing data is then left alone.
        if (auto* application = qobject_cast<DesktopApplication*>(QCoreApplication::instance()))
            if (WebEngineService* engine = application->webEngine())
                engine->clearBrowsingData();
    };
}

void NecromancerImpl::services_started() {
    if (const auto smartLinks = _dependencies.smartLinks.lock()) {
        const krel::weak_ptr<NecromancerImpl*> self = _self;
        _handles.push_back(smartLinks->observeQuitAction([self](const SmartLink::QuitAction& action) {
            const auto alive = self.lock();
            return alive && *alive != nullptr ? (*alive)->onQuitAction(action) : SmartLink::DidHandleAction::NotHandled;
        }));
    }
}

void NecromancerImpl::notifyTerminationIntent(const Termination::Intent& intent) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Termination intent: %{}", krel::string_ref(Termination::intentName(intent)));
    _observers.invokeAll(intent);
}

krel::handle2 NecromancerImpl::observeTerminationIntents(krel::callback<void(Termination::Intent)> observer) {
    if (!observer)
        return {};
    // The list passes the intent by reference while the observer takes it by value; the lambda
    // adapts one to the other, so each observer gets its own copy.
    return krel::handle2(_observers.add(
        [observer = std::move(observer)](const Termination::Intent& intent) mutable { observer(intent); }));
}

void NecromancerImpl::softQuit() {
    logInfo("Exiting normally");
    // Observers hear of the intent before the terminator is called, since the process may end in
    // that call.
    notifyTerminationIntent(Termination::SoftQuit{});
    if (const auto terminator = _dependencies.terminator.lock())
        terminator->exitProcess();
}

void NecromancerImpl::installUpdate() {
    logInfo("Exiting and installing update");
    if (!_dependencies.observeInstallReadiness || !_dependencies.requestInstall) {
        log(krel::incident::level::error, "Failed to install update");
        return;
    }
    const krel::weak_ptr<NecromancerImpl*> self = _self;
    // Subscribing comes before the request, so that a readiness reported during the request is not
    // missed.
    _updateInstallation = _dependencies.observeInstallReadiness([self](bool ready, InstallerCallback installer) {
        if (const auto alive = self.lock(); alive && *alive != nullptr)
            (*alive)->onUpdateReadyToInstall(ready, std::move(installer));
    });
    _dependencies.requestInstall();
}

void NecromancerImpl::onUpdateReadyToInstall(bool ready, InstallerCallback installer) {
    // A ready report without an installer is treated as a failure, because the terminator would
    // have nothing to run; no intent is announced.
    if (!ready || !installer) {
        log(krel::incident::level::error, "Failed to install update");
        return;
    }
    // Announced only now: an intent puts up the termination screen, which nothing takes down again.
    notifyTerminationIntent(Termination::InstallUpdate{});
    if (const auto terminator = _dependencies.terminator.lock())
        terminator->exitAndInstallUpdate(std::move(installer));
}

void NecromancerImpl::restart() {
    logInfo("Restarting");
    notifyTerminationIntent(Termination::Restart{});
    if (const auto terminator = _dependencies.terminator.lock())
        terminator->restartProcess();
}

void NecromancerImpl::logoutAndRestart(bool ask) {
    logInfo("Logging out and restarting");
    const krel::weak_ptr<NecromancerImpl*> self = _self;
    // The same action serves both ways: handed to the alert as its confirm option, or called at
    // once. With the alert it may run long after this method has returned, hence the weak pointer.
    auto run = [self] {
        if (const auto alive = self.lock(); alive && *alive != nullptr)
            (*alive)->backupData(Next::Restart, {});
    };
    if (ask)
        showAlert("log_out_title", "log_out_message", "log_out", std::move(run));
    else
        run();
}

void NecromancerImpl::resetAndRestart(bool ask) {
    logInfo("Resetting and restarting");
    const krel::weak_ptr<NecromancerImpl*> self = _self;
    auto run = [self] {
        if (const auto alive = self.lock(); alive && *alive != nullptr)
            (*alive)->resetAndRestartNow({});
    };
    if (ask)
        showAlert("reset_app_title", "reset_app_message", "reset", std::move(run));
    else
        run();
}

void NecromancerImpl::resetAndReprovision(const Provisioning::CloudAccount& account) {
    logInfo("Resetting and reprovisioning");
    const krel::string modesText = _dependencies.resetModes ? _dependencies.resetModes() : krel::string("reset");
    krel::array<Reset::ResetMode> modes;
    try {
        // A parse error ends the method before an alert is shown, so no mode is guessed from a
        // text that cannot be read.
        modes = Reset::parseResetModes(modesText.view());
    } catch (const krel::string_enum::invalid_string_enum_value_exception& e) {
        // A provisioning mistake the user cannot see otherwise.
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("The reset modes cannot be read, nothing is reset");
            krel::string reason;
            e.message(reason);
            s.add_field("Error", reason);
        }
        return;
    }
    const auto has = [&modes](const Reset::ResetMode& wanted) {
        // Counts down with a signed index, so an empty array starts at -1 and finds nothing; two
        // entries are tried at 1, then 0.
        for (std::int32_t i = modes.size() - 1; i >= 0; --i)
            if (modes[i] == wanted)
                return true;
        return false;
    };
    const krel::weak_ptr<NecromancerImpl*> self = _self;
    // Log-out is tested first and wins when both modes are listed, so the backup runs before
    // anything is cleared. The account is copied into the action because the caller's reference
    // may be gone when the user answers.
    if (has(Reset::ResetMode::logout())) {
        showAlert("log_out_title", "log_out_message", "log_out", [self, account] {
            if (const auto alive = self.lock(); alive && *alive != nullptr)
                (*alive)->backupData(Next::ResetAndReprovision, account);
        });
    } else if (has(Reset::ResetMode::reset())) {
        showAlert("reset_app_title", "reset_app_message", "reset", [self, account] {
            if (const auto alive = self.lock(); alive && *alive != nullptr)
                (*alive)->resetAndRestartNow(account);
        });
    } else {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("No reset mode setup");
    }
}

void NecromancerImpl::resetAndRestartNow(krel::optional<Provisioning::CloudAccount> account) {
    // Checked before the intent and the clearing, so that a reset that cannot be completed leaves
    // the data and the observers untouched.
    if (!_dependencies.sharedReset) {
        log(krel::incident::level::error, "Shared reset is not available");
        showFailure("reset_failed_title", "reset_failed_message");
        return;
    }
    notifyTerminationIntent(Termination::Reset{});
    resetApplicationData(Reset::ResetMode::reset());
    const auto terminator = _dependencies.terminator.lock();
    if (!terminator)
        return;
    if (account)
        terminator->restartProcessWithNewAccount(*account);
    else
        terminator->restartProcess();
}

void NecromancerImpl::backupData(Next next, krel::optional<Provisioning::CloudAccount> account) {
    // A missing backup function counts as a failed backup: onBackupDone then shows the failure and
    // clears nothing.
    if (!_dependencies.backupCurrentUser) {
        onBackupDone(false, next, account);
        return;
    }
    const krel::weak_ptr<NecromancerImpl*> self = _self;
    _backupRequest = _dependencies.backupCurrentUser([self, next, account](bool success) {
        if (const auto alive = self.lock(); alive && *alive != nullptr)
            (*alive)->onBackupDone(success, next, account);
    });
}

void NecromancerImpl::onBackupDone(bool success, Next next, const krel::optional<Provisioning::CloudAccount>& account) {
    // A failed backup stops here, before any clearing, as the log-out would otherwise remove data
    // of which no copy was stored.
    if (!success) {
        log(krel::incident::level::error, "Backup failed");
        showFailure("log_out_failed_title", "log_out_failed_message");
        return;
    }
    if (!_dependencies.sharedReset) {
        log(krel::incident::level::error, "Shared reset is not available");
        showFailure("log_out_failed_title", "log_out_failed_message");
        return;
    }
    notifyTerminationIntent(Termination::Logout{});
    resetApplicationData(Reset::ResetMode::logout());
    const auto terminator = _dependencies.terminator.lock();
    if (!terminator)
        return;
    // logoutAndRestart passes Next::Restart with an empty account and gets the plain restart; only
    // resetAndReprovision supplies both parts of this condition.
    if (next == Next::ResetAndReprovision && account)
        terminator->restartProcessWithNewAccount(*account);
    else
        terminator->restartProcess();
}

void NecromancerImpl::clearLocalCaches() {
    if (_dependencies.clearBadge)
        _dependencies.clearBadge();
    if (_dependencies.clearRegularSettings)
        _dependencies.clearRegularSettings();
    if (_dependencies.clearThemeCaches)
        _dependencies.clearThemeCaches();
    if (_dependencies.themeFolder) {
        const QString folder = _dependencies.themeFolder();
        // The empty check comes first so that no removal is tried on an empty path. A failed
        // removal is only logged, and the web data is still cleared.
        if (!folder.isEmpty() && !removeFolderTree(folder)) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("The theme folder could not be removed whole");
                s.add_field("Folder", krel::qt::to_string(folder));
            }
        }
    }
    if (_dependencies.clearWebProfiles)
        _dependencies.clearWebProfiles();
}

void NecromancerImpl::resetApplicationData(const Reset::ResetMode& mode) {
    // The local stores go first, then the shared reset; the mode matters only to the latter, so a
    // log-out and a reset clear the same local state.
    clearLocalCaches();
    if (_dependencies.sharedReset)
        _dependencies.sharedReset(mode);
}

bool NecromancerImpl::removeFolderTree(const QString& folder) {
    // std::filesystem::remove_all looks at each entry's own status: a link (to a folder or anything
    // else) is removed as the link, never entered.
    std::error_code error;
    // With the error_code form a failure in the file system is reported instead of thrown. A
    // folder that does not exist is no error, so the result is then true.
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(folder).toStdString()), error);
    return !error;
}

void NecromancerImpl::showAlert(const char* title, const char* message, const char* confirm, krel::callback<void()> action) {
    const auto alerts = _dependencies.alerts.lock();
    // Without the alert service the action is dropped, not run: a question that cannot be asked
    // never leads to a log-out or reset.
    if (!alerts)
        return;
    _alert = alerts->showAlert(text(title), text(message), option(confirm, std::move(action)), option("cancel"), {});
}

void NecromancerImpl::showFailure(const char* title, const char* message) {
    const auto alerts = _dependencies.alerts.lock();
    if (!alerts)
        return;
    // The failure alert uses the same member as the question, so its handle replaces the one kept
    // from the question before it.
    _alert = alerts->showAlert(text(title), text(message), option("ok"), {}, {});
}

SmartLink::DidHandleAction NecromancerImpl::onQuitAction(const SmartLink::QuitAction& action) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION))
        s.message("Processing quit action: %{}", action.mode.to_string());
    // There is no default branch: a value outside the three modes leaves the switch, is logged
    // with its number and gives NotHandled.
    switch (action.mode.get()) {
    case SmartLink::QuitAction::QuitMode::id::soft:
        softQuit();
        return SmartLink::DidHandleAction::Handled;
    case SmartLink::QuitAction::QuitMode::id::force:
        if (const auto terminator = _dependencies.terminator.lock())
            terminator->killProcess();
        return SmartLink::DidHandleAction::Handled;
    case SmartLink::QuitAction::QuitMode::id::restart:
        restart();
        return SmartLink::DidHandleAction::Handled;
    }
    if (auto s = krel::incident::log_error(KREL_LOCATION))
        s.message("Invalid quit mode: %{}", static_cast<std::int32_t>(action.mode.value()));
    return SmartLink::DidHandleAction::NotHandled;
}

} // namespace Rurezizer::Lifecycle
