// The troubleshooting actions: exporting the logs, all troubleshooting data, the diagnostic data, the
// problem reports and provisioning-failure reports as one archive at a place the user picks, saving the
// SIP log as a text file, and clearing such data after the user confirms.
//
// An export holds one entry per top-level file of its folder and one nested "<name>.tar" archive per
// sub-folder with that sub-folder's own files (deeper files are not exported; a sub-folder without
// files is left out); names beginning with "." are skipped. Every archive is a gzip tar stream, also
// when its name ends in ".tar". The logs and all troubleshooting data are exported from a scratch copy,
// so that files still being written are read undisturbed; the copy is removed afterwards, also when
// the user cancels.
//
// Failures are shown, never taken for success: a folder with nothing to export shows
// "no_files_to_export_at_the_moment"; a scratch folder that cannot be made
// "failed_to_create_temporary_directory"; a copy that fails, and an archive that could not be written
// whole, "failed_to_export_the_logs", and no partial archive is left at the user's place.
//
// The SIP log is the SDK's masked log. Its file is written on a thread of its own; `done` runs later
// on the GUI thread with the outcome, also when the thread could not be started (false).
//
// The message boxes and the confirmation are an interface (ScopedPrompts) and the save dialog and the
// file browser those of FileUtils, so tests never wait in a nested loop.
//
// Thread: the GUI thread.
#pragma once

#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_string.h"

#include <QString>

#include <functional>
#include <optional>

class DiagnosticUtils {
public:
    enum Icon : int { Information = 1, Warning = 2 };

    // The folders the actions work on.
    struct Folders {
        krel::filesystem2::path logs;
        krel::filesystem2::path troubleshooting;
        krel::filesystem2::path diagnosticData;
        krel::filesystem2::path problemReports;
        // Where scratch copies and nested archives are made.
        krel::filesystem2::path exportScratch;
        // The SDK's: its desktop path service's folders (empty paths without one).
        static Folders fromSdk();
    };

    class Prompts {
    public:
        virtual ~Prompts() = default;
        // A modal box with one OK button; the keys are translated.
        virtual void showMessageBox(int icon, const char* titleKey, const char* textKey) = 0;
        // The "confirmation" question with "yes" and "no"; true only for "yes".
        virtual bool confirm(const char* questionKey) = 0;
    };

    // Exports; each returns true when an archive was written whole at the chosen place.
    static bool exportAllSipLogs();
    static bool exportAllTroubleshootData();
    static bool exportDiagnosticData();
    static bool exportProblemReports();
    static bool exportProvisioningLoadingReports(const krel::filesystem2::path& folder);
    static bool exportFolderCopy(const krel::filesystem2::path& folder, const QString& suggestedName);
    static bool exportFolder(const krel::filesystem2::path& folder, const QString& suggestedName);
    // The archive of the folder's own files in the scratch folder, or an empty path (no files, or it
    // could not be written).
    static krel::filesystem2::path packFolder(const krel::filesystem2::path& folder);

    static void clearDiagnosticData();
    static void clearProblemReports();
    // True when the user agreed and the log was cleared.
    static bool clearSipLogs();

    // The path chosen for the SIP log, the suggested name the prefix and the run's log file name.
    static QString pickLogSaveLocation(const QString& prefix);
    static void saveSipLog(const QString& path, krel::callback<void(bool)> done);
    static void exportLogFile(const QString& path, krel::string text, krel::callback<void(bool)> done);

    static void showMessageBox(int icon, const char* titleKey, const char* textKey);

    // Puts folders, prompts and a thread starter in place for its lifetime (null or empty keeps the
    // current one), restoring the previous ones afterwards. The starter runs the work on a new thread
    // and answers whether the thread started.
    using ThreadStarter = std::function<bool(std::function<void()>)>;
    class ScopedHooks {
    public:
        ScopedHooks(std::optional<Folders> folders, Prompts* prompts, ThreadStarter starter = {});
        ~ScopedHooks();
        ScopedHooks(const ScopedHooks&) = delete;
        ScopedHooks& operator=(const ScopedHooks&) = delete;

    private:
        std::optional<Folders> _folders;
        Prompts* _prompts;
        ThreadStarter _starter;
    };
};
