// Downloads started in any embedded web view (the profiles' downloadRequested signal).
//
// A PDF document (a MIME subtype of at least three characters ending in "pdf", any letter case) is
// saved without a question into the attachments folder and handed to the desktop's opener once it
// is complete. The name it gets there comes from the server, so only its last path component is
// kept (directory parts, leading dots and control characters dropped; "download.pdf" when nothing is
// left), made unique in the folder ("name (1).pdf", ...) by reserving it as a new empty file, so that
// no existing attachment is overwritten. The folder is the user's alone (0700) and the finished file
// too (0600). Everything else is offered in the save-file dialog; an empty answer cancels it.
//
// Each step is logged at Info: requested, finished, interrupted (with the reason), completed.
//
// Thread: the GUI thread.
#pragma once

#include "Utils/SystemOpener.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QWebEngineDownloadRequest;

class WebDownloads : public QObject {
    Q_OBJECT

public:
    // The save-file dialog: its title, the proposed path and a file-type filter; the chosen path or
    // empty when the user cancelled.
    using SaveFileDialog = std::function<QString(const QString& title, const QString& proposed, const QString& filter)>;
    // The folder PDF documents go to; empty while there is none.
    using FolderLookup = std::function<QString()>;

    WebDownloads(std::shared_ptr<SystemOpener> opener, SaveFileDialog dialog, FolderLookup attachments,
                 QObject* parent = nullptr);

    // The program's own: QFileDialog, and the SDK's attachments folder (its data folder's
    // "Attachments").
    static SaveFileDialog desktopSaveFileDialog();
    static FolderLookup sdkAttachmentsFolder();

    // The rules above, for the tests' tables.
    static bool isPdf(const QString& mimeType);
    static QString attachmentName(const QString& suggested);

    void onDownloadRequested(QWebEngineDownloadRequest* download);

private:
    // A new empty file of the name (or the first free variant of it) in the folder; empty on failure.
    static QString reserveIn(const QString& folder, const QString& name);

    std::shared_ptr<SystemOpener> _opener;
    SaveFileDialog _dialog;
    FolderLookup _attachments;
};
