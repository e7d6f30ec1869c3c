#include "Rurezizer/Utils/Cleanup/CleanupUtils.h"

#include "Desktop/Filesystem/PathService_Desktop.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "krel_folder.h"
#include "shared/Filesystem/FileRetention.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/SdkServiceHolder.h"

#include <mutex>
#include <string_view>
#include <utility>

namespace {

using krel::filesystem2::path;
using krel::filesystem2::folder::entry;
using krel::filesystem2::folder::remove_entry_action;

constexpr std::int64_t secondsPerDay = 86400;
constexpr std::int32_t kindCount = 4;
constexpr std::int32_t diagnosticFoldersKept = 5;
constexpr std::int32_t logFilesKept = 10;
constexpr std::string_view problemReportPrefix = "VUKZDAPR";

std::string_view text(krel::string_ref r) {
    return std::string_view(r.data(), static_cast<std::size_t>(r.size()));
}

bool stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

std::int64_t nowSeconds() {
    return krel::time::now_seconds64().value;
}

std::int64_t daysBefore(std::int64_t now, int days) {
    return now - static_cast<std::int64_t>(days) * secondsPerDay;
}

// The background runs of the process: one flag and one thread per kind. The lock serialises the
// requests with finishBackgroundRuns and the test starter; the flags are read without it.
struct BackgroundRuns {
    std::atomic<bool> running[kindCount] = {};
    std::atomic<bool> stopping{false};
    std::mutex lock;
    krel::thread::handle threads[kindCount];
    CleanupUtils::ThreadStarter starter;

    void finish() {
        const std::lock_guard<std::mutex> hold(lock);
        stopping.store(true);
        for (krel::thread::handle& thread : threads)
            thread.wait();
        stopping.store(false);
    }

    // A process that ends without finishBackgroundRuns still does not leave a run going through
    // the objects that static destruction takes down.
    ~BackgroundRuns() { finish(); }
};

BackgroundRuns& backgroundRuns() {
    static BackgroundRuns runs;
    return runs;
}

// Clears a kind's flag as the last step of its thread, also when the run ends by an exception.
class RunningFlagReset {
public:
    explicit RunningFlagReset(std::atomic<bool>& flag) : _flag(flag) {}
    ~RunningFlagReset() { _flag.store(false); }
    RunningFlagReset(const RunningFlagReset&) = delete;
    RunningFlagReset& operator=(const RunningFlagReset&) = delete;

private:
    std::atomic<bool>& _flag;
};

bool lifecycleAllowsRuns() {
    const auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock();
    return lifecycle && lifecycle->state().get() != Application::Lifecycle::State::id::Terminating;
}

using RunBody = krel::callback<void(const std::atomic<bool>& stop)>;

void startRun(CleanupUtils::Kind kind, RunBody body) {
    if (!lifecycleAllowsRuns())
        return;
    BackgroundRuns& runs = backgroundRuns();
    const auto index = static_cast<std::int32_t>(kind);
    const std::lock_guard<std::mutex> hold(runs.lock);
    bool idle = false;
    if (!runs.running[index].compare_exchange_strong(idle, true))
        return;
    // The previous run of this kind has cleared its flag as its last step: its thread is ending.
    runs.threads[index].wait();
    std::atomic<bool>& flag = runs.running[index];
    const std::atomic<bool>& stop = runs.stopping;
    krel::auto_ptr<krel::thread::procedure> procedure(new krel::thread::callback_procedure(krel::callback<void()>(
        [body = std::move(body), &flag, &stop] {
            const RunningFlagReset reset(flag);
            try {
                body(stop);
            } catch (...) {
                // A failure ends this run only: what it did not reach waits for the next start.
            }
        })));
    krel::thread::handle thread =
        runs.starter ? runs.starter(std::move(procedure)) : krel::thread::try_begin(std::move(procedure));
    if (!thread) {
        // Nothing runs: a later request must be able to start the kind again.
        flag.store(false);
        return;
    }
    runs.threads[index] = std::move(thread);
}

template <class Service> krel::shared_ptr<Service> service() {
    return Rurezizer::SdkServiceHolder::get<Service>().lock();
}

path diagnosticDataFolder() {
    return Rurezizer::Filesystem::platformDiagnosticsPath() / "DiagnosticData";
}

path logFolder() {
    const auto paths = service<Rurezizer::Filesystem::PathService_Desktop>();
    return paths ? paths->logsPath() : path();
}

// A folder that could not be found (an empty path) is left alone like a missing one.
bool known(const path& folder) {
    return folder.segment_count() > 0;
}

} // namespace

namespace CleanupRules {

void deleteOldFilesBelow(const path& folder, std::int64_t cutoff, const std::atomic<bool>* stop) {
    if (!known(folder))
        return;
    krel::filesystem2::folder::remove_contents(
        folder, krel::filesystem2::folder::remove_callback([&](const path&, const entry& e) {
            if (stopped(stop))
                return remove_entry_action::skip;
            if (e.kind == entry::folder)
                return remove_entry_action::recurse;
            return e.modified_seconds < cutoff ? remove_entry_action::remove : remove_entry_action::skip;
        }));
}

void deleteOldFilesAndEmptyFolders(const path& folder, std::int64_t cutoff, const std::atomic<bool>* stop) {
    if (!known(folder))
        return;
    // Files are judged in the folder itself and one level down; below that they are only kept. A
    // folder is entered before it is removed, so it goes once its old files have gone.
    const std::int32_t judged = folder.segment_count() + 2;
    krel::filesystem2::folder::remove_contents(
        folder, krel::filesystem2::folder::remove_callback([&](const path& p, const entry& e) {
            if (stopped(stop))
                return remove_entry_action::skip;
            if (e.kind == entry::folder)
                return remove_entry_action::recurse_and_remove_if_empty;
            return p.segment_count() <= judged && e.modified_seconds < cutoff ? remove_entry_action::remove
                                                                              : remove_entry_action::skip;
        }));
}

void deleteOldFilesIn(const path& folder, std::int64_t cutoff, krel::string_ref prefix, const std::atomic<bool>* stop) {
    if (!known(folder))
        return;
    krel::filesystem2::folder::remove_contents(
        folder, krel::filesystem2::folder::remove_callback([&](const path&, const entry& e) {
            if (stopped(stop) || e.kind == entry::folder || e.modified_seconds >= cutoff ||
                !text(e.name.view()).starts_with(text(prefix)))
                return remove_entry_action::skip;
            return remove_entry_action::remove;
        }));
}

void keepNewestFolders(const path& folder, std::int32_t keep, std::int64_t now, const std::atomic<bool>* stop) {
    if (!known(folder))
        return;
    Rurezizer::Filesystem::keepNewestEntries(
        folder, keep, now, Rurezizer::Filesystem::RetentionCandidate([](const entry& e) { return e.kind == entry::folder; }),
        {}, stop);
}

} // namespace CleanupRules

void CleanupUtils::clearTempFiles(int days) {
    const auto paths = service<Rurezizer::Filesystem::PathService>();
    if (!paths)
        return;
    startRun(Kind::TempFiles, RunBody([folder = paths->getTempPath(), days](const std::atomic<bool>& stop) {
        CleanupRules::deleteOldFilesBelow(folder, daysBefore(nowSeconds(), days), &stop);
    }));
}

void CleanupUtils::clearIPCTempFiles(int days) {
    const auto paths = service<Rurezizer::Filesystem::PathService_Desktop>();
    if (!paths)
        return;
    startRun(Kind::IpcTempFiles, RunBody([folder = paths->ipcDownloadPath(), days](const std::atomic<bool>& stop) {
        CleanupRules::deleteOldFilesAndEmptyFolders(folder, daysBefore(nowSeconds(), days), &stop);
    }));
}

void CleanupUtils::clearVoicemailFiles(int days) {
    const auto paths = service<Rurezizer::Filesystem::PathService_Desktop>();
    if (!paths)
        return;
    startRun(Kind::VoicemailFiles, RunBody([folder = paths->voicemailPath(), days](const std::atomic<bool>& stop) {
        CleanupRules::deleteOldFilesIn(folder, daysBefore(nowSeconds(), days), {}, &stop);
    }));
}

void CleanupUtils::clearOldDiagnostics(int days) {
    const path diagnostics = diagnosticDataFolder();
    const path reports = SoftphoneDelegate::problemReportsPath();
    const path logs = logFolder();
    startRun(Kind::OldDiagnostics, RunBody([diagnostics, reports, logs, days](const std::atomic<bool>& stop) {
        const std::int64_t now = nowSeconds();
        CleanupRules::keepNewestFolders(diagnostics, days != 0 ? diagnosticFoldersKept : 0, now, &stop);
        const krel::string_ref prefix(problemReportPrefix.data(), static_cast<std::int32_t>(problemReportPrefix.size()));
        CleanupRules::deleteOldFilesIn(reports, daysBefore(now, days), prefix, &stop);
        if (known(logs))
            Rurezizer::Filesystem::keepNewestLogFiles(logs, logFilesKept, now, {}, &stop);
    }));
}

void CleanupUtils::clearDiagnosticData(int keep) {
    CleanupRules::keepNewestFolders(diagnosticDataFolder(), keep, nowSeconds());
}

void CleanupUtils::clearProblemReports(krel::time::unix_timestamp64 cutoff) {
    const krel::string_ref prefix(problemReportPrefix.data(), static_cast<std::int32_t>(problemReportPrefix.size()));
    CleanupRules::deleteOldFilesIn(SoftphoneDelegate::problemReportsPath(), cutoff.value, prefix);
}

void CleanupUtils::clearTrafficLogs(int keep) {
    const path logs = logFolder();
    if (known(logs))
        Rurezizer::Filesystem::keepNewestLogFiles(logs, keep, nowSeconds());
}

bool CleanupUtils::isRunning(Kind kind) {
    return backgroundRuns().running[static_cast<std::int32_t>(kind)].load();
}

void CleanupUtils::finishBackgroundRuns() {
    backgroundRuns().finish();
}

CleanupUtils::ScopedThreadStarter::ScopedThreadStarter(ThreadStarter starter) {
    BackgroundRuns& runs = backgroundRuns();
    const std::lock_guard<std::mutex> hold(runs.lock);
    runs.starter = std::move(starter);
}

CleanupUtils::ScopedThreadStarter::~ScopedThreadStarter() {
    BackgroundRuns& runs = backgroundRuns();
    const std::lock_guard<std::mutex> hold(runs.lock);
    runs.starter.reset();
}
