/*
 * Does the file work the screens need and stands between them and the desktop. Opening and saving
 * go through opener() and dialog(), which answer with the replacement installed by ScopedDesktop
 * or else with a desktop object made on first use. A folder copy lists one level at a time and
 * recurses through copyEntries, stopping at the first file that fails. Text is written through
 * writeWholeFile, so the checks made there hold for it as well.
 */
#include "Utils/FileUtils.h"

#include "Utils/SupportedSchemes.h"

#include "Qt/krel_qt_str_utils.h"
#include "krel_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cstdlib>

namespace {

SystemOpener* s_opener = nullptr;
SaveFileDialog* s_dialog = nullptr;

SystemOpener& opener() {
    static DesktopServicesOpener desktop;
    return s_opener != nullptr ? *s_opener : desktop;
}

SaveFileDialog& dialog() {
    static QtSaveFileDialog desktop;
    return s_dialog != nullptr ? *s_dialog : desktop;
}

QString textOf(const krel::string& text) {
    return krel::qt::to_qstring(text);
}

bool openLocal(const QString& path) {
    // The path is made absolute first, so that the URL does not depend on the working folder of
    // whoever handles it.
    return opener().openUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

// One level of the copy: the entries already listed from `source`.
bool copyEntries(const krel::array<FileUtils::entry>& entries, const krel::filesystem2::path& source,
                 const krel::filesystem2::path& destination) {
    for (const FileUtils::entry& item : entries) {
        const krel::filesystem2::path from = source / item.name.view();
        const krel::filesystem2::path to = destination / item.name.view();
        if (item.kind == FileUtils::entry::folder) {
            // The sub-folder is listed before its copy is created, so a new copy that lies inside
            // `from` does not appear in its own listing.
            const krel::array<FileUtils::entry> inner = FileUtils::enumerateFilesAndFolders(from, true, true);
            (void)krel::filesystem2::create_directories(to);
            if (!copyEntries(inner, from, to))
                return false;
            continue;
        }
        // A link (to anything) or a device is not followed: the copy stays a copy of this tree.
        if (!item.regular)
            continue;
        const krel::string fromText = from.to_string();
        const krel::string toText = to.to_string();
        if (krel::filesystem2::copy_file(fromText.view(), toText.view(), true) !=
            krel::filesystem2::file_operation_result::success)
            return false;
    }
    return true;
}

QString downloadFolder() {
    const char* xdg = std::getenv("XDG_DOWNLOAD_DIR");
    // A variable that is set but empty counts as unset and falls through to Qt's download
    // location.
    if (xdg != nullptr && *xdg != '\0')
        return QString::fromLocal8Bit(xdg);
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

} // namespace

QString QtSaveFileDialog::run(const SaveFileRequest& request) {
    QFileDialog fileDialog(nullptr);
    fileDialog.setWindowTitle(request.title);
    fileDialog.setDirectory(request.folder);
    fileDialog.setNameFilter(request.filter);
    fileDialog.setAcceptMode(QFileDialog::AcceptSave);
    fileDialog.setFileMode(QFileDialog::AnyFile);
    fileDialog.selectFile(request.fileName);
    fileDialog.selectNameFilter(request.filter);
    fileDialog.setWindowModality(Qt::WindowModal);
    // exec() runs a nested event loop; rejecting the dialog when the application quits lets that
    // loop end and run() return an empty path. The connection goes away with the dialog at the end
    // of this function.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &fileDialog, &QDialog::reject);
    if (fileDialog.exec() != QDialog::Accepted)
        return {};
    return fileDialog.selectedFiles().value(0);
}

krel::array<FileUtils::entry> FileUtils::enumerateFilesAndFolders(krel::filesystem2::path folder, bool includeFolders,
                                                                  bool skipDotEntries) {
    const krel::filesystem2::folder::filter keep([includeFolders, skipDotEntries](const entry& item) {
        // The dot test comes before the kind test, so a folder such as ".cache" is left out even
        // when folders are wanted.
        if (skipDotEntries && !item.name.empty() && item.name.view()[0] == '.')
            return false;
        if (item.kind == entry::folder)
            return includeFolders;
        return item.kind == entry::file;
    });
    return krel::filesystem2::folder::list(folder, keep);
}

bool FileUtils::copyFolder(const krel::filesystem2::path& source, const krel::filesystem2::path& destination) {
    // The top level is listed here and not in copyEntries because only here does an empty listing
    // mean failure; an empty sub-folder further down is created and counts as copied.
    const krel::array<entry> entries = enumerateFilesAndFolders(source, true, true);
    if (entries.empty())
        return false;
    return copyEntries(entries, source, destination);
}

bool FileUtils::copyFile(const krel::string& source, const krel::string& destination, bool overwrite) {
    const krel::filesystem2::path from(source.view());
    const krel::filesystem2::path to(destination.view());
    const krel::string fromText = from.to_string();
    const krel::string toText = to.to_string();
    // Copying a file onto itself counts as success even when overwrite is not set. The comparison
    // is of the path texts, and the file itself is not looked at.
    if (fromText == toText.view())
        return true;
    return krel::filesystem2::copy_file(fromText.view(), toText.view(), overwrite) ==
           krel::filesystem2::file_operation_result::success;
}

bool FileUtils::openFileInDefaultApp(const QString& path) {
    return openLocal(path);
}

bool FileUtils::openDirectoryInDefaultExplorer(const krel::filesystem2::path& folder) {
    return openLocal(textOf(folder.to_string()));
}

bool FileUtils::isSafeSchemeForDesktop(const QString& scheme) {
    for (const char* safe : {"http", "https", "mailto", "tel", "sip", "sips"})
        if (scheme.compare(QLatin1String(safe), Qt::CaseInsensitive) == 0)
            return true;
    return !scheme.isEmpty() && SupportedSchemes::instance().getCallSchemes().contains(scheme, Qt::CaseInsensitive);
}

bool FileUtils::openUrlInDefaultApp(const QUrl& url) {
    // Local files must be handled before the scheme test, since "file" is not in the fixed list
    // there and would be refused.
    if (url.isLocalFile())
        return openFileInDefaultApp(url.toLocalFile());
    if (!url.isValid() || !isSafeSchemeForDesktop(url.scheme()))
        return false;
    return opener().openUrl(url);
}

QString FileUtils::readTextFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll());
}

QJsonDocument FileUtils::readJsonFile(const QString& path) {
    const QString text = readTextFile(path);
    if (text.isEmpty())
        return {};
    return QJsonDocument::fromJson(text.toUtf8());
}

bool FileUtils::writeTextFile(const QString& path, const krel::string& text) {
    // The length is passed explicitly, so a zero byte inside the text is written too and does not
    // end it.
    return writeWholeFile(path, QByteArray(text.data(), text.size()));
}

bool FileUtils::writeWholeFile(const QString& path, const QByteArray& bytes) {
    // Unbuffered, so that a short write shows in write()'s count: a buffered QSaveFile can flush part
    // of its buffer at commit time and still commit.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    qint64 done = 0;
    // A write may take only part of what is offered: of 10 bytes the first call may take 6, and
    // the next then offers the 4 from offset 6. A count of zero is treated as failure, or the loop
    // would not end. Empty input skips the loop and commits an empty file.
    while (done < bytes.size()) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            // After cancelWriting() the commit discards the temporary file and leaves the target
            // as it was.
            file.cancelWriting();
            (void)file.commit();
            return false;
        }
        done += written;
    }
    if (!file.commit())
        return false;
    return QFileInfo(path).size() == bytes.size();
}

const char* FileUtils::saveFilterKey(const krel::optional<krel::mime::content_type>& contentType) {
    if (!contentType)
        return "all_file_types";
    if (contentType->is_audio())
        return "audio_file_types";
    if (contentType->is_video())
        return "video_file_types";
    if (contentType->is_text())
        return "text_file_types";
    if (contentType->is_image())
        return "image_file_types";
    // For application types the subtype decides as well: application/zip has a filter of its own,
    // while application/pdf falls through to "all_file_types".
    if (contentType->is_application() && contentType->has_subtype(krel::string_ref("tar")))
        return "tar_file_types";
    if (contentType->is_application() && contentType->has_subtype(krel::string_ref("zip")))
        return "zip_file_types";
    return "all_file_types";
}

QString FileUtils::askSaveFilePath(const QString& suggestedPath, const QString& title,
                                   const krel::optional<krel::mime::content_type>& contentType) {
    const char* key = saveFilterKey(contentType);
    SaveFileRequest request;
    request.title = title;
    request.folder = downloadFolder();
    request.filter = krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key, std::strlen(key))));
    // The folder part of the suggestion is dropped: "/tmp/x/report.tar" proposes "report.tar" in
    // the download folder.
    request.fileName = QFileInfo(suggestedPath).fileName();
    return dialog().run(request);
}

// The previous pointers are saved before they are replaced, so scopes may be nested but must end
// in reverse order. Neither object is owned; both must outlive the scope.
FileUtils::ScopedDesktop::ScopedDesktop(SystemOpener* opener, SaveFileDialog* dialog)
    : _opener(s_opener), _dialog(s_dialog) {
    if (opener != nullptr)
        s_opener = opener;
    if (dialog != nullptr)
        s_dialog = dialog;
}

FileUtils::ScopedDesktop::~ScopedDesktop() {
    s_opener = _opener;
    s_dialog = _dialog;
}
