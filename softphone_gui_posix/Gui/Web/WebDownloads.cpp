/*
 * Chooses where a web download is stored and follows it to its end. onDownloadRequested connects
 * its handlers first, then picks a target: a PDF gets a reserved name in the attachments folder
 * without a question, anything else goes to the save dialog. With a target the download is
 * accepted, without one it is cancelled. The state handler later removes an unused reservation or,
 * for a completed PDF, restricts the file to its owner and opens it.
 */
#include "Gui/Web/WebDownloads.h"

#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"
#include "krel_mime.h"
#include "shared/Filesystem/PathService.h"
#include "shared/SdkServiceHolder.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QWebEngineDownloadRequest>

#include <algorithm>
#include <memory>

namespace {

// Tried after the name itself before the download is given up: a folder with that many namesakes is
// no place to add another.
constexpr int maxVariants = 1000;
// The longest file name the file systems take, in bytes.
constexpr qsizetype maxNameBytes = 255;

// Mode 0600: the owner reads and writes, nobody else has access.
constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;

void logFile(const char* text, const QString& file, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_info(where)) {
        s.message(krel::string_ref(text));
        s.add_field("file ", krel::qt::to_string(file));
    }
}

// Builds the dialog's filter list, with "*" last so that other names stay possible: a PNG gives
// something like "PNG image (*.png);;*", an unknown type just "*".
QString filterFor(const QString& mimeType) {
    const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
    QStringList filters;
    if (type.isValid() && !type.filterString().isEmpty())
        filters.append(type.filterString());
    filters.append(QStringLiteral("*"));
    return filters.join(QStringLiteral(";;"));
}

// The name with " (n)" before its extension.
QString variant(const QString& name, int n) {
    // The first attempt, number 0, uses the name unchanged.
    if (n == 0)
        return name;
    const QFileInfo info(name);
    // The suffix starts at the first dot, so double extensions stay whole: "a.tar.gz" with n = 2
    // has the suffix "tar.gz" (6 characters), the base is the first 8 - 6 - 1 = 1 character, and
    // the result is "a (2).tar.gz".
    const QString suffix = info.completeSuffix();
    const QString base = suffix.isEmpty() ? name : name.left(name.size() - suffix.size() - 1);
    QString result = base + QStringLiteral(" (%1)").arg(n);
    if (!suffix.isEmpty())
        result += QLatin1Char('.') + suffix;
    return result;
}

} // namespace

WebDownloads::WebDownloads(std::shared_ptr<SystemOpener> opener, SaveFileDialog dialog, FolderLookup attachments,
                           QObject* parent)
    : QObject(parent), _opener(std::move(opener)), _dialog(std::move(dialog)), _attachments(std::move(attachments)) {}

WebDownloads::SaveFileDialog WebDownloads::desktopSaveFileDialog() {
    return [](const QString& title, const QString& proposed, const QString& filter) {
        return QFileDialog::getSaveFileName(nullptr, title, proposed, filter);
    };
}

WebDownloads::FolderLookup WebDownloads::sdkAttachmentsFolder() {
    // Asks for the service at each call. An empty result means there is no folder, and
    // onDownloadRequested then cancels the PDF.
    return [] {
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        if (!paths)
            return QString();
        const QString data = krel::qt::to_qstring(paths->getDataPath().to_string().view());
        return data.isEmpty() ? QString() : QDir(data).filePath(QStringLiteral("Attachments"));
    };
}

// Looks only at the subtype's ending, in any letter case, so "application/x-pdf" counts as well as
// "application/pdf". A type that does not parse is treated as no PDF and goes to the save dialog.
bool WebDownloads::isPdf(const QString& mimeType) {
    const QByteArray text = mimeType.toUtf8();
    krel::mime::content_type type;
    if (!type.parse(krel::array_const_ref<char>(text.constData(), static_cast<std::int32_t>(text.size()))))
        return false;
    const QString subtype = krel::qt::to_qstring(type.subtype.view());
    return subtype.size() >= 3 && subtype.endsWith(QLatin1String("pdf"), Qt::CaseInsensitive);
}

QString WebDownloads::attachmentName(const QString& suggested) {
    QString name = suggested;
    // Cuts at the last separator of either kind, so that a suggested name cannot lead into another
    // folder: "a\b/c.pdf" becomes "c.pdf".
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0)
        name = name.mid(cut + 1);
    // Format characters include the invisible direction marks that can make a name display with a
    // different ending than it has.
    name.removeIf([](QChar c) { return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format; });
    name = name.trimmed();
    // A name made only of dots ends up empty and takes the fallback below.
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    // Removing dots can bring a space to the front: ". a.pdf" is " a.pdf" at this point and
    // "a.pdf" afterwards.
    name = name.trimmed();
    if (name.isEmpty())
        return QStringLiteral("download.pdf");
    // Shortened from the front of the base, so that the extension stays.
    while (name.toUtf8().size() > maxNameBytes) {
        // Each pass drops the character before the last dot, or the last character if there is no
        // dot past the start. The limit counts UTF-8 bytes: 130 letters "é" and ".pdf" make 264
        // bytes, so five letters go and 254 bytes remain.
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        name.remove(dot > 0 ? dot - 1 : name.size() - 1, 1);
    }
    return name;
}

// Finds a free name and claims it by creating an empty file there; returns its full path, or an
// empty string if none could be claimed.
QString WebDownloads::reserveIn(const QString& folder, const QString& name) {
    const QDir dir(folder);
    for (int n = 0; n < maxVariants; ++n) {
        const QString candidate = attachmentName(variant(name, n));
        QFile file(dir.filePath(candidate));
        // NewOnly creates the file or fails if it exists, in one step, so two downloads cannot
        // claim the same name. The file closes on return but stays on disk.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly))
            return file.fileName();
        // A taken name leads to the next variant. If nothing exists there, the folder itself
        // refuses new files and further names would not help.
        if (file.exists())
            continue;
        return {};
    }
    return {};
}

void WebDownloads::onDownloadRequested(QWebEngineDownloadRequest* download) {
    if (download == nullptr)
        return;
    const QString suggested = download->suggestedFileName();
    logFile("DesktopApplication download requested for file ", suggested);
    const bool pdf = isPdf(download->mimeType());

    // Connected before the download is accepted or cancelled below, so that no state change is
    // missed.
    connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this, [download, suggested] {
        if (download->isFinished())
            logFile("DesktopApplication download finished for file ", suggested);
    });
    // The empty file that holds a PDF's name until the download has written it.
    auto reserved = std::make_shared<QString>();
    // The reserved path is shared because it is chosen only after this connection is made; the
    // handler reads whatever it holds by then. It stays empty for files that are not PDFs.
    connect(download, &QWebEngineDownloadRequest::stateChanged, this,
            [this, download, suggested, pdf, reserved](QWebEngineDownloadRequest::DownloadState state) {
                // Only a reservation that is still empty is removed; a file that already has bytes
                // in it stays.
                if ((state == QWebEngineDownloadRequest::DownloadInterrupted ||
                     state == QWebEngineDownloadRequest::DownloadCancelled) &&
                    !reserved->isEmpty() && QFileInfo(*reserved).size() == 0)
                    QFile::remove(*reserved);
                if (state == QWebEngineDownloadRequest::DownloadInterrupted) {
                    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
                        s.message("DesktopApplication download interrupted for file");
                        s.add_field("file ", krel::qt::to_string(suggested));
                        s.add_field("reason ", krel::qt::to_string(download->interruptReasonString()));
                    }
                } else if (state == QWebEngineDownloadRequest::DownloadCompleted) {
                    logFile("DesktopApplication download completed for file ", suggested);
                    if (!pdf)
                        return;
                    const QString file = QDir(download->downloadDirectory()).filePath(download->downloadFileName());
                    // Set again although the reservation had these permissions, since the download
                    // may have put a new file in its place.
                    QFile::setPermissions(file, ownerOnly);
                    if (_opener)
                        _opener->openUrl(QUrl::fromLocalFile(file));
                }
            });

    // Stays empty when there is no folder, no free name or no dialog, or when the user dismisses
    // the dialog; each of these ends in the cancel below.
    QString target;
    if (pdf) {
        const QString folder = _attachments ? _attachments() : QString();
        if (!folder.isEmpty() && QDir().mkpath(folder)) {
            // Mode 0700: a folder also needs the execute bit, or its owner could not reach the
            // files in it.
            QFile::setPermissions(folder, ownerOnly | QFile::ExeOwner);
            target = reserveIn(folder, attachmentName(suggested));
            *reserved = target;
        }
    } else if (_dialog) {
        const QString proposed = QDir(download->downloadDirectory()).filePath(suggested);
        target = _dialog(Rurezizer::translated("save_as"), proposed, filterFor(download->mimeType()));
    }
    if (target.isEmpty()) {
        download->cancel();
        return;
    }
    const QFileInfo info(target);
    // Directory and name can be changed only until accept() is called, so both are set first.
    download->setDownloadDirectory(info.absolutePath());
    download->setDownloadFileName(info.fileName());
    download->accept();
}
