// Files and folders for the screens and services: listing a folder through a filter, copying a file
// or a folder tree, handing a file, a folder or an address to the desktop, reading and writing whole
// text and JSON files, and asking where to save a file.
//
// Links: a folder copy never follows a symbolic link. A link (to a file or a folder, inside the tree or
// out of it) is neither copied nor entered, nor is any other entry that is not a regular file or a
// folder; names beginning with "." are skipped at every depth.
//
// Writes: whole files go through a temporary file beside the target that is renamed into place only
// when every byte was written and flushed, so a failed write (a full disk, a size limit) reports false
// and leaves the old file, or none, never a part.
//
// The desktop: files go to the desktop's handler as local-file URLs; other addresses only when their
// scheme is one it may safely be handed (http, https, mailto, tel, sip, sips and the program's call
// schemes). The handler and the save dialog are interfaces that tests replace (ScopedDesktop), so that
// no test waits in a nested loop.
//
// Thread: the GUI thread; every operation blocks while the file system works, and askSaveFilePath runs
// the dialog modally.
#pragma once

#include "Utils/SystemOpener.h"

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_folder.h"
#include "krel_mime.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QUrl>

// What the save dialog is opened with.
struct SaveFileRequest {
    QString title;
    // The folder it starts in: the user's download folder.
    QString folder;
    // The one translated name filter, also the selected one.
    QString filter;
    // The pre-selected file name (the suggested path's name alone).
    QString fileName;
};

class SaveFileDialog {
public:
    virtual ~SaveFileDialog() = default;
    // The chosen path, or empty when the user cancels (or the application quits meanwhile).
    virtual QString run(const SaveFileRequest& request) = 0;
};

// The program's: a window-modal QFileDialog in save mode, rejected when the application starts to quit.
class QtSaveFileDialog final : public SaveFileDialog {
public:
    QString run(const SaveFileRequest& request) override;
};

class FileUtils {
public:
    using entry = krel::filesystem2::folder::entry;

    // The folder's entries in the system's order: files, folders when includeFolders is set, names
    // beginning with "." left out when skipDotEntries is set (the folder's "." and ".." among them).
    // Errors end the listing: what was found before is returned.
    static krel::array<entry> enumerateFilesAndFolders(krel::filesystem2::path folder, bool includeFolders,
                                                       bool skipDotEntries);
    // Copies the tree's files and folders into the destination folder (which the caller provides),
    // replacing files there. False for an empty or missing source and at the first file that cannot be
    // copied (what was copied stays).
    static bool copyFolder(const krel::filesystem2::path& source, const krel::filesystem2::path& destination);
    // True when the destination holds the file: identical path texts need no copy; otherwise the copy
    // succeeded (an existing destination is replaced only when overwrite is set).
    static bool copyFile(const krel::string& source, const krel::string& destination, bool overwrite);

    // Each gives the desktop a local-file URL of the absolute path; the desktop's answer.
    static bool openFileInDefaultApp(const QString& path);
    static bool openDirectoryInDefaultExplorer(const krel::filesystem2::path& folder);
    // A file URL opens its file; an address of a safe scheme goes as it is; anything else is refused.
    static bool openUrlInDefaultApp(const QUrl& url);
    // The scheme may be handed to the desktop (see above); files are not addresses here.
    static bool isSafeSchemeForDesktop(const QString& scheme);

    // The whole file as UTF-8 text (CR LF read as LF), empty when it cannot be opened.
    static QString readTextFile(const QString& path);
    // The parsed file; an empty document for an empty or unreadable file, a null one for invalid JSON.
    static QJsonDocument readJsonFile(const QString& path);
    // The text in UTF-8, written whole (see Writes); false when any of it was not written.
    static bool writeTextFile(const QString& path, const krel::string& text);
    // The bytes written whole (see Writes).
    [[nodiscard]] static bool writeWholeFile(const QString& path, const QByteArray& bytes);

    // Asks for a path to save to, the filter chosen by the content type.
    static QString askSaveFilePath(const QString& suggestedPath, const QString& title,
                                   const krel::optional<krel::mime::content_type>& contentType);
    // The filter's translation key for a content type ("all_file_types" without one).
    static const char* saveFilterKey(const krel::optional<krel::mime::content_type>& contentType);

    // Puts a handler and a dialog in place of the desktop's for its lifetime (null keeps the current
    // one), restoring the previous ones afterwards.
    class ScopedDesktop {
    public:
        ScopedDesktop(SystemOpener* opener, SaveFileDialog* dialog);
        ~ScopedDesktop();
        ScopedDesktop(const ScopedDesktop&) = delete;
        ScopedDesktop& operator=(const ScopedDesktop&) = delete;

    private:
        SystemOpener* _opener;
        SaveFileDialog* _dialog;
    };
};
