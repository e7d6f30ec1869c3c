/*
 * Ends the desktop process in steps: a request method logs, then passes its own action and the
 * time limit to startDeathLoop, whose completion runs that action first and closes the user
 * interface after it. killProcess alone goes straight to closeUi. A non-empty _deathLoop marks a
 * loop in progress and turns later ones away, while restartFlag carries a restart's outcome past
 * the service's own life. The account for a restart is written to the key store before the loop
 * starts, and takeProvisioningCommand collects it in the following run.
 */
#include "Services/Lifecycle/Impl/TerminatorServiceImpl_Desktop.h"

#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"

#include "krel_exception.h"
#include "krel_incident.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <utility>
#include <vector>

namespace Rurezizer::Lifecycle {

namespace {

// Kept outside the service, so the request is still readable after the service has been destroyed.
std::atomic<bool> restartFlag{false};

void logInfo(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_info(where))
        s.message(krel::string_ref(text));
}

// A finished death loop's handle is never released: releasing it would return the terminated
// process to its earlier state while the user interface closes.
void keepForever(krel::handle2 handle) {
    // Allocated once and not deleted, so no static destructor releases the handles at process exit
    // either.
    static auto* const finished = new std::vector<krel::handle2>();
    finished->push_back(std::move(handle));
}

} // namespace

TerminatorServiceImpl_Desktop::TerminatorServiceImpl_Desktop() : TerminatorServiceImpl_Desktop(Dependencies()) {}

TerminatorServiceImpl_Desktop::TerminatorServiceImpl_Desktop(Dependencies dependencies)
    : _dependencies(std::move(dependencies)), _self(krel::make_shared<TerminatorServiceImpl_Desktop*>(this)) {}

// A completion that has already locked the cell keeps it alive, so expiry of the weak pointer
// alone would not tell it that the service is gone; the null does.
TerminatorServiceImpl_Desktop::~TerminatorServiceImpl_Desktop() {
    *_self = nullptr;
}

void TerminatorServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<TerminatorServiceImpl_Desktop, TerminatorService_Desktop, TerminatorService>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TerminatorServiceImpl_Desktop>()); }));
}

// Only weak references are kept and each is locked at its use, so a missing service is dealt with
// there. exitEventLoop is not set here, which leaves closeUi on its Qt path.
void TerminatorServiceImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    _dependencies.graveDigger = resolver->resolve<GraveDiggerService>();
    _dependencies.elevation = resolver->resolve<Elevation::ElevationService>();
    _dependencies.keyStore = resolver->resolve<Keychain::KeyStoreService<Keychain::NoBackup>>();
    _dependencies.settings = resolver->resolve<Storage::QSettingsStorageService>();
}

bool TerminatorServiceImpl_Desktop::restartRequested() noexcept {
    return restartFlag.load();
}

// Reading the flag does not reset it: restartRequested keeps answering true until this is called.
void TerminatorServiceImpl_Desktop::clearRestartRequest() noexcept {
    restartFlag.store(false);
}

// Does not look at _deathLoop, so it closes the interface even while a loop is still waiting for
// the agents.
void TerminatorServiceImpl_Desktop::killProcess() {
    logInfo("Killing process");
    closeUi();
}

void TerminatorServiceImpl_Desktop::exitProcess() {
    logInfo("Exiting process");
    startDeathLoop({}, krel::time::duration::from_microseconds(deathLoopLimitUs));
}

void TerminatorServiceImpl_Desktop::exitAndInstallUpdate(krel::callback<bool()> installer) {
    logInfo("Exiting process and installing update");
    // The completion reads the newest installer, so a later request replaces it even while the
    // loop started by an earlier one runs.
    _installer = std::move(installer);
    const krel::weak_ptr<TerminatorServiceImpl_Desktop*> self = _self;
    startDeathLoop(
        [self] {
            // Covers both a released cell and a cleared pointer. The installer's result is
            // dropped: the interface closes afterwards whether it returned true or false.
            const auto alive = self.lock();
            if (alive && *alive != nullptr && (*alive)->_installer)
                (void)(*alive)->_installer();
        },
        krel::time::duration::from_microseconds(deathLoopLimitUs));
}

// The flag is set by the completion, not here, so a request that is turned away leaves no trace:
// exitProcess followed by restartProcess during its loop still ends as a plain quit.
void TerminatorServiceImpl_Desktop::restartProcess() {
    logInfo("Restarting process");
    startDeathLoop([] { restartFlag.store(true); }, krel::time::duration::from_microseconds(deathLoopLimitUs));
}

void TerminatorServiceImpl_Desktop::restartProcessWithNewAccount(const Provisioning::CloudAccount& account) {
    logInfo("Restarting process with new account");
    const krel::string& url = account.toUrl();
    const auto store = _dependencies.keyStore.lock();
    // A missing key store counts as StorageFailure, so both kinds of failure reach the same log
    // entry. That entry carries the result code only, because the URL contains credentials.
    const Keychain::WriteResult written =
        store ? store->setEntry(provisioningCommandKey,
                                krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(url.data()),
                                                                     url.size()),
                                {})
              : Keychain::WriteResult::StorageFailure;
    if (written != Keychain::WriteResult::Ok) {
        // The restart still happens: the user asked for it, and the screen already says so.
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("The account to provision could not be kept for the next start");
            s.add_field("Result", static_cast<std::int32_t>(written));
        }
    }
    restartProcess();
}

// The key store takes precedence over the INI store, and both are cleaned in the same call.
krel::optional<krel::string> TerminatorServiceImpl_Desktop::takeProvisioningCommand() {
    krel::optional<krel::string> command;
    if (const auto store = _dependencies.keyStore.lock()) {
        const Keychain::FindResult found = store->findEntry(provisioningCommandKey);
        if (found.kind == Keychain::FindResult::Kind::Found) {
            command = krel::string(krel::string_ref(reinterpret_cast<const char*>(found.value.data()), found.value.size()));
            // A failed removal is only logged; the command is still returned and used for this
            // start.
            if (store->removeEntry(provisioningCommandKey) != Keychain::WriteResult::Ok) {
                if (auto s = krel::incident::log_error(KREL_LOCATION))
                    s.message("The account to provision could not be removed from the key store");
            }
        }
    }
    if (const auto settings = _dependencies.settings.lock()) {
        try {
            QSettingsStorage& persistent = settings->getPersistentStorage();
            if (persistent.contains(provisioningCommandKey)) {
                // The older value counts only if the key store had no entry, but it is removed in
                // either case so that no clear text stays behind.
                if (!command)
                    command = persistent.stringValue(provisioningCommandKey);
                persistent.remove(krel::string_ref(provisioningCommandKey));
            }
        } catch (const krel::exception&) {
            // No INI store: nothing an older build could have left there.
        }
    }
    // Callers need to test only the optional. An empty key store entry still outranks the INI
    // value, so that combination also gives no command.
    if (command && command->empty())
        command.reset();
    return command;
}

void TerminatorServiceImpl_Desktop::startDeathLoop(krel::one_shot_callback<void()> action, krel::time::duration limit) {
    // The new action is discarded without being run; the loop in progress keeps its own action and
    // limit.
    if (!_deathLoop.empty())
        return;
    logInfo("About to start death loop");
    const auto graveDigger = _dependencies.graveDigger.lock();
    if (!graveDigger) {
        // Without the SDK there are no agents to wait for.
        if (action)
            action();
        closeUi();
        return;
    }
    // The completion holds a copy of this lock, so the elevation lasts while the loop waits and is
    // given up only after closeUi has been called.
    krel::shared_ptr<krel::suspend_lock> keepAlive;
    if (const auto elevation = _dependencies.elevation.lock())
        keepAlive = elevation->acquireElevation("Death loop");
    const krel::weak_ptr<TerminatorServiceImpl_Desktop*> self = _self;
    // Shared with the completion to reveal whether it ran inside the startDeathLoop call, before
    // there was a handle to store in _deathLoop.
    const auto finished = krel::make_shared<bool>(false);
    krel::handle2 loop = graveDigger->startDeathLoop(
        [self, finished, action = std::move(action), keepAlive]() mutable {
            *finished = true;
            // Runs before the check for a living service, so a restart is recorded even if the
            // service was destroyed during the loop.
            if (action)
                action();
            const auto alive = self.lock();
            if (!alive || *alive == nullptr)
                return;
            TerminatorServiceImpl_Desktop& service = **alive;
            service.closeUi();
            keepAlive.reset();
            // In a completion that runs inside the call, _deathLoop is still empty here; the real
            // handle is then kept by the code after the call.
            keepForever(std::move(service._deathLoop));
        },
        limit);
    // A loop that finished inside the call leaves the service idle, its handle kept all the same. A
    // grave digger that already runs a loop of its own answers nothing: that loop ends the process.
    if (*finished)
        keepForever(std::move(loop));
    else
        _deathLoop = std::move(loop);
}

void TerminatorServiceImpl_Desktop::closeUi() {
    logInfo("About to close UI");
    if (_dependencies.exitEventLoop) {
        _dependencies.exitEventLoop();
        return;
    }
    // QCoreApplication::exit has no effect while no event loop runs. The timer delivers it from
    // within the loop, after the current handler has returned.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
}

} // namespace Rurezizer::Lifecycle
