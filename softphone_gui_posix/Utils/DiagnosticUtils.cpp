#include "Utils/DiagnosticUtils.h"

#include "Rurezizer/SoftphoneDelegate.h"
#include "Utils/FileUtils.h"

#include "Desktop/Filesystem/PathService_Desktop.h"
#include "Qt/krel_qt_str_utils.h"
#include "krel_file.h"
#include "krel_folder.h"
#include "krel_incident.h"
#include "krel_tar_writer.h"
#include "krel_uuid.h"
#include "shared/Logs/LogService.h"
#include "shared/SdkServiceHolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStorageInfo>

#include <memory>
#include <system_error>
#include <thread>

namespace {

using krel::filesystem2::path;
namespace tar = krel::file_archive::tar;

QString tr(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key, std::strlen(key))));
}

QString q(const path& p) {
    return krel::qt::to_qstring(p.to_string().view());
}

krel::string k(const QString& text) {
    return krel::qt::to_string(text);
}

class BoxPrompts final : public DiagnosticUtils::Prompts {
public:
    void showMessageBox(int icon, const char* titleKey, const char* textKey) override {
        QMessageBox box(icon == DiagnosticUtils::Warning ? QMessageBox::Warning : QMessageBox::Information,
                        tr(titleKey), tr(textKey), QMessageBox::Ok, nullptr,
                        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        box.exec();
    }
    bool confirm(const char* questionKey) override {
        QMessageBox box(QMessageBox::Question, tr("confirmation"), tr(questionKey), QMessageBox::NoButton, nullptr,
                        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        QPushButton* yes = box.addButton(tr("yes"), QMessageBox::AcceptRole);
        box.addButton(tr("no"), QMessageBox::RejectRole);
        box.exec();
        return box.clickedButton() == yes;
    }
};

bool startDetached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::optional<DiagnosticUtils::Folders> s_folders;
DiagnosticUtils::Prompts* s_prompts = nullptr;
DiagnosticUtils::ThreadStarter s_starter;

DiagnosticUtils::Folders folders() {
    return s_folders ? *s_folders : DiagnosticUtils::Folders::fromSdk();
}

DiagnosticUtils::Prompts& prompts() {
    static BoxPrompts boxes;
    return s_prompts != nullptr ? *s_prompts : boxes;
}

void logWarning(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_warning(where))
        s.message(krel::string_ref(text));
}

void logError(const QString& text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_error(where))
        s.message(k(text).view());
}

void logInfo(const QString& text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_info(where))
        s.message(k(text).view());
}

// Writes the archive to the destination, replacing it only with a whole archive.
bool writeArchive(tar::writer& writer, const path& destination) {
    writer.write(destination, 1);
    return writer.state() == tar::writer::finished;
}

krel::string tarName(const krel::string& name) {
    krel::string out = name;
    out.append(krel::string_ref(".tar"));
    return out;
}

} // namespace

DiagnosticUtils::Folders DiagnosticUtils::Folders::fromSdk() {
    Folders found;
    const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService_Desktop>().lock();
    if (!paths)
        return found;
    found.logs = paths->logsPath();
    found.troubleshooting = paths->getTroubleshootingPath();
    found.diagnosticData = found.troubleshooting / "DiagnosticData";
    found.problemReports = found.troubleshooting / "ProblemReports";
    found.exportScratch = paths->troubleshootExportPath();
    return found;
}

bool DiagnosticUtils::exportAllSipLogs() {
    return exportFolderCopy(folders().logs, QStringLiteral("allSipLogs.tar"));
}

bool DiagnosticUtils::exportAllTroubleshootData() {
    return exportFolderCopy(folders().troubleshooting, QStringLiteral("allTroubleshootData.tar"));
}

bool DiagnosticUtils::exportDiagnosticData() {
    return exportFolder(folders().diagnosticData, QStringLiteral("diagnosticData.tar"));
}

bool DiagnosticUtils::exportProblemReports() {
    return exportFolder(folders().problemReports, QStringLiteral("problemReports.tar"));
}

bool DiagnosticUtils::exportProvisioningLoadingReports(const path& folder) {
    return exportFolder(folder, QStringLiteral("provisioningLoadingReports.tar"));
}

bool DiagnosticUtils::exportFolderCopy(const path& folder, const QString& suggestedName) {
    krel::string name;
    krel::uuid::to_string(name, krel::uuid::random());
    const path copy = folders().exportScratch / name.view();
    if (copy.segment_count() < 2 ||
        krel::filesystem2::create_directories(copy) != krel::filesystem2::create_directories_result::success) {
        showMessageBox(Warning, "warning", "failed_to_create_temporary_directory");
        logError(QStringLiteral("DiagnosticUtils: ERROR - failed to create temporary directory for exporting logs: %1")
                     .arg(q(copy)));
        const QStorageInfo storage(q(copy));
        logInfo(QStringLiteral("pathInfo=%1 root=%2 valid=%3 ready=%4 ro=%5")
                    .arg(q(copy), storage.rootPath())
                    .arg(int(storage.isValid()))
                    .arg(int(storage.isReady()))
                    .arg(int(storage.isReadOnly())));
        return false;
    }
    if (!FileUtils::copyFolder(folder, copy)) {
        showMessageBox(Warning, "warning", "failed_to_export_the_logs");
        logError(QStringLiteral("DiagnosticUtils: ERROR - failed to copy files to temporary directory for exporting logs"));
        (void)krel::filesystem2::folder::try_remove_recurse(copy);
        return false;
    }
    const bool exported = exportFolder(copy, suggestedName);
    (void)krel::filesystem2::folder::try_remove_recurse(copy);
    return exported;
}

bool DiagnosticUtils::exportFolder(const path& folder, const QString& suggestedName) {
    const krel::array<FileUtils::entry> entries = FileUtils::enumerateFilesAndFolders(folder, true, true);
    if (entries.empty()) {
        showMessageBox(Information, "info", "no_files_to_export_at_the_moment");
        return false;
    }
    tar::writer writer;
    bool added = false;
    for (const FileUtils::entry& item : entries) {
        if (item.kind == FileUtils::entry::folder) {
            const path packed = packFolder(folder / item.name.view());
            // A sub-folder without files of its own has nothing to give.
            if (!packed.empty()) {
                writer.add(path(tarName(item.name).view()), tar::entry_source::from_file(packed));
                added = true;
            }
            continue;
        }
        if (item.regular) {
            writer.add(path(item.name.view()), tar::entry_source::from_file(folder / item.name.view()));
            added = true;
        }
    }
    // Only empty sub-folders (or links): an archive of nothing is not worth a place to save it.
    if (!added) {
        showMessageBox(Information, "info", "no_files_to_export_at_the_moment");
        return false;
    }
    krel::optional<krel::mime::content_type> type;
    type.emplace();
    (void)type->parse(krel::string_ref("application/tar"));
    const QString chosen = FileUtils::askSaveFilePath(suggestedName, tr("pick_save_location"), type);
    if (chosen.isEmpty())
        return false;
    const path destination(k(chosen).view());
    if (!writeArchive(writer, destination)) {
        krel::error_stack errors;
        writer.append_errors(errors);
        krel::string text;
        errors.to_string(text);
        logError(QStringLiteral("DiagnosticUtils: ERROR - failed to write the exported archive: %1")
                     .arg(krel::qt::to_qstring(text.view())));
        showMessageBox(Warning, "warning", "failed_to_export_the_logs");
        return false;
    }
    path containing = destination;
    containing.pop_segment();
    if (!FileUtils::openDirectoryInDefaultExplorer(containing))
        logWarning("DiagnosticUtils: WARNING - failed to open the directory containing the exported archive file.");
    return true;
}

path DiagnosticUtils::packFolder(const path& folder) {
    const krel::array<FileUtils::entry> files = FileUtils::enumerateFilesAndFolders(folder, false, true);
    tar::writer writer;
    bool any = false;
    for (const FileUtils::entry& item : files) {
        // Links and devices are not the folder's files; a link would lead the export out of it.
        if (!item.regular)
            continue;
        writer.add(path(item.name.view()), tar::entry_source::from_file(folder / item.name.view()));
        any = true;
    }
    if (!any || folder.segment_count() == 0)
        return {};
    const path target = folders().exportScratch / folder.segments().back().view();
    (void)krel::filesystem2::create_directories(folders().exportScratch);
    return writeArchive(writer, target) ? target : path();
}

void DiagnosticUtils::clearDiagnosticData() {
    if (prompts().confirm("do_you_want_to_remove_all_diagnostic_data"))
        (void)krel::filesystem2::folder::try_remove_recurse(folders().diagnosticData);
}

void DiagnosticUtils::clearProblemReports() {
    if (prompts().confirm("do_you_want_to_remove_all_problem_reports"))
        (void)krel::filesystem2::folder::try_remove_recurse(folders().problemReports);
}

bool DiagnosticUtils::clearSipLogs() {
    if (!prompts().confirm("do_you_want_to_clear_the_log"))
        return false;
    if (const auto log = Rurezizer::SdkServiceHolder::get<Rurezizer::Logs::LogService>().lock())
        (void)log->clearCollectedLog(0, true);
    return true;
}

QString DiagnosticUtils::pickLogSaveLocation(const QString& prefix) {
    const QString suggested = prefix + SoftphoneDelegate::logFileName();
    krel::optional<krel::mime::content_type> type;
    type.emplace();
    (void)type->parse(krel::string_ref("text/plain"));
    return FileUtils::askSaveFilePath(suggested, tr("pick_save_location"), type);
}

void DiagnosticUtils::saveSipLog(const QString& filePath, krel::callback<void(bool)> done) {
    krel::string text;
    if (const auto log = Rurezizer::SdkServiceHolder::get<Rurezizer::Logs::LogService>().lock())
        if (const krel::optional<krel::string> collected = log->collectedLog(0, true))
            text = *collected;
    exportLogFile(filePath, std::move(text), std::move(done));
}

void DiagnosticUtils::exportLogFile(const QString& filePath, krel::string text, krel::callback<void(bool)> done) {
    // The outcome is handed back to the GUI thread: the caller shows a box, which only that thread may.
    auto shared = std::make_shared<krel::callback<void(bool)>>(std::move(done));
    auto report = [shared](bool ok) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [shared, ok] { (*shared)(ok); }, Qt::QueuedConnection);
    };
    const ThreadStarter& starter = s_starter ? s_starter : ThreadStarter(startDetached);
    const bool started = starter([filePath, text = std::move(text), report]() {
        report(FileUtils::writeWholeFile(filePath, QByteArray(text.data(), text.size())));
    });
    if (!started)
        report(false);
}

void DiagnosticUtils::showMessageBox(int icon, const char* titleKey, const char* textKey) {
    prompts().showMessageBox(icon, titleKey, textKey);
}

DiagnosticUtils::ScopedHooks::ScopedHooks(std::optional<Folders> folders, Prompts* prompts, ThreadStarter starter)
    : _folders(s_folders), _prompts(s_prompts), _starter(s_starter) {
    if (folders)
        s_folders = std::move(folders);
    if (prompts != nullptr)
        s_prompts = prompts;
    if (starter)
        s_starter = std::move(starter);
}

DiagnosticUtils::ScopedHooks::~ScopedHooks() {
    s_folders = std::move(_folders);
    s_prompts = _prompts;
    s_starter = std::move(_starter);
}
