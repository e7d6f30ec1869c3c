// CleanupUtils: keeps the desktop's working folders from growing without bound. Each cleanup removes
// old entries from one folder by a fixed rule (older than a number of days, or all but the newest
// few); the folders are the path services' (temporary, IPC download, voicemail, diagnostic data,
// problem reports, logs). Nothing is logged or reported: what cannot be removed stays and the rest
// goes on (the file-system layer records its failed calls at Debug).
//
// Symbolic links are never followed: a link is an entry of its own, judged by its own time, and
// removing it removes the link alone; a walk never enters one, and a folder given as a link is left
// alone.
//
// Background runs (clearTempFiles, clearIPCTempFiles, clearVoicemailFiles, clearOldDiagnostics):
// each kind runs on a thread of its own, one run of a kind at a time; a request while a run of its
// kind is in progress, while the application terminates, or without the lifecycle service, is
// dropped. The folders are found on the requesting thread; the run reads the time once. A run's kind
// counts as running from the request until the run's thread ends, and no longer when the thread
// cannot be started. finishBackgroundRuns ends them: the program calls it before the services and
// the log that the runs use go down.
//
// Thread: the requests and finishBackgroundRuns on the main thread; clearDiagnosticData,
// clearProblemReports and clearTrafficLogs run on their caller's thread, from any thread, without a
// lock (the same folder may be cleaned by a background run meanwhile).
#pragma once

#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_thread.h"
#include "krel_time.h"

#include <atomic>
#include <cstdint>

class CleanupUtils {
public:
    enum class Kind : std::int32_t { TempFiles = 0, IpcTempFiles = 1, VoicemailFiles = 2, OldDiagnostics = 3 };

    // In the background: removes every file at any depth below the temporary folder modified more
    // than `days` days ago; the folders stay.
    static void clearTempFiles(int days);
    // In the background: removes the files directly in the IPC download folder and directly in each
    // of its folders modified more than `days` days ago, then every folder below it that is left
    // empty.
    static void clearIPCTempFiles(int days);
    // In the background: removes the files directly in the voicemail folder modified more than `days`
    // days ago.
    static void clearVoicemailFiles(int days);
    // In the background: clearDiagnosticData with 5 (with 0 when `days` is 0), clearProblemReports
    // with the cutoff `days` days ago, clearTrafficLogs with 10.
    static void clearOldDiagnostics(int days);

    // Keeps the `keep` most recently modified folders in the diagnostic-data folder and removes the
    // others (none modified in the current second or later) with everything in them.
    static void clearDiagnosticData(int keep);
    // Removes the files of the problem-reports folder whose names begin with "VUKZDAPR" and that were
    // modified before `cutoff` (seconds since 1970).
    static void clearProblemReports(krel::time::unix_timestamp64 cutoff);
    // Keeps the `keep` most recently modified log files (regular files whose names end with ".log")
    // of the log folder and removes the others (none modified in the current second or later).
    static void clearTrafficLogs(int keep);

    // Whether a run of the kind is in progress (requested and its thread not yet ended).
    static bool isRunning(Kind kind);

    // Asks the runs in progress to leave what they have not reached yet and waits until their
    // threads have ended. Requests made afterwards start runs again.
    static void finishBackgroundRuns();

    // Starts the thread of a background run; null when it did not start (the procedure is then
    // destroyed).
    using ThreadStarter = krel::callback<krel::thread::handle(krel::auto_ptr<krel::thread::procedure>)>;

    // Tests: while it lives, background runs are started by `starter` instead of
    // krel::thread::try_begin. Not nested; made and destroyed while no run is in progress.
    class ScopedThreadStarter {
    public:
        explicit ScopedThreadStarter(ThreadStarter starter);
        ~ScopedThreadStarter();
        ScopedThreadStarter(const ScopedThreadStarter&) = delete;
        ScopedThreadStarter& operator=(const ScopedThreadStarter&) = delete;
    };

    CleanupUtils() = delete;
};

// The rules by which the cleanups remove entries, on the folder given, with the time given (whole
// seconds since 1970); once `stop` (when given) reads true, whatever is not reached yet is left
// alone. CleanupUtils applies them to the path services' folders.
namespace CleanupRules {

// Every file at any depth below `folder` modified before `cutoff`; folders stay.
void deleteOldFilesBelow(const krel::filesystem2::path& folder, std::int64_t cutoff,
                         const std::atomic<bool>* stop = nullptr);
// The files directly in `folder` and directly in each folder in it modified before `cutoff`; then
// every folder below `folder` that holds no file any more.
void deleteOldFilesAndEmptyFolders(const krel::filesystem2::path& folder, std::int64_t cutoff,
                                   const std::atomic<bool>* stop = nullptr);
// The files directly in `folder` modified before `cutoff` whose names begin with `prefix` (all
// files for an empty prefix).
void deleteOldFilesIn(const krel::filesystem2::path& folder, std::int64_t cutoff, krel::string_ref prefix = {},
                      const std::atomic<bool>* stop = nullptr);
// All but the `keep` newest folders in `folder`, with everything in them, except those modified at
// or after `now`.
void keepNewestFolders(const krel::filesystem2::path& folder, std::int32_t keep, std::int64_t now,
                       const std::atomic<bool>* stop = nullptr);

} // namespace CleanupRules
