/*
 * Handles provisioning that could not be loaded at start-up: a dialog offers to reset, to export a
 * report or to exit. A reset removes the stored provisioning and goes on to the provisioning
 * screen. An export masks the stored document and the log in memory, writes both to a private
 * folder, packs that folder into a tar archive and brings the dialog back. The document has to be
 * masked before the log, because masking it also registers the values that must disappear from the
 * log.
 */
#include "Gui/Provisioning/ProvisioningFailure.h"

#include "DesktopApplication.h"
#include "Gui/Provisioning/ProvisioningFiles.h"
#include "Gui/Provisioning/ProvisioningScreen.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "krel_incident.h"
#include "krel_incident_text.h"
#include "krel_tar_writer.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Provisioning/Helpers.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"
#include "shared/SingletonHolder.h"
#include "shared/Filesystem/PlatformPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>

#include <sys/stat.h>

namespace Rurezizer::Provisioning {

namespace {

// The default argument is evaluated where the function is called, so the entry carries the
// caller's place and not this helper's.
void logInfo(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_info(where))
        s.message(krel::string_ref(text));
}

void logFailure(const char* what, const QString& path, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_error(where)) {
        s.message("exportProvisioningFailureLogs\n%{}", krel::string_ref(what));
        s.add_field("Path", krel::qt::to_string(path));
    }
}

QString qtext(const krel::filesystem2::path& path) {
    return krel::qt::to_qstring(path.to_string().view());
}

constexpr QFileDevice::Permissions ownerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// A folder of this user's own with mode 0700: made when missing, closed to others when it is open.
// A link or anything else in its place is refused, so the report never lands where the link points.
bool makePrivateFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    // Only the parent folders are made by mkpath, with the usual permissions. The last one is left
    // to mkdir, so that it has mode 0700 from the moment it exists.
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        return false;
    // EEXIST is no failure yet: something has that name already, and the check below decides
    // whether it will do.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat looks at the entry itself and does not follow a link, so a link to a folder fails
    // S_ISDIR. A folder of another user is refused as well.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // The mask keeps the permission bits with setuid, setgid and sticky. A folder with 0755
    // differs from 0700 and is changed; one with exactly 0700 needs no chmod.
    return (st.st_mode & 07777) == 0700 || ::chmod(path.constData(), 0700) == 0;
}

// Removes what an earlier export left, so the archive holds this export's files only.
bool emptyFolder(const QString& folder) {
    QDir dir(folder);
    bool emptied = true;
    // Hidden and System bring in dot files and entries such as broken links, which would otherwise
    // stay behind unnoticed.
    for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // isDir() is also true for a link to a folder. Such a link is removed as a file, so that
        // what it points to is not emptied.
        if (entry.isDir() && !entry.isSymLink())
            emptied = QDir(entry.absoluteFilePath()).removeRecursively() && emptied;
        else
            emptied = QFile::remove(entry.absoluteFilePath()) && emptied;
    }
    return emptied;
}

// Writes to a temporary file that takes the final name only at commit(). If a step of the chain
// fails, the later ones do not run and the temporary file is discarded, so no half-written file
// appears under the path. Permissions are narrowed before the first byte is written.
bool writePrivateFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // Without the fallback, open() fails when no temporary file can be made, instead of writing
    // straight into the target.
    file.setDirectWriteFallback(false);
    return file.open(QIODevice::WriteOnly) && file.setPermissions(ownerOnlyFile) &&
           file.write(bytes) == bytes.size() && file.commit();
}

QByteArray masked(const QByteArray& text) {
    const krel::string plain(krel::array_const_ref<char>(text.constData(), static_cast<std::int32_t>(text.size())));
    const krel::string hidden = ::Security::SensitiveFieldsServiceImpl::instance().masked(plain.view());
    return QByteArray(hidden.data(), hidden.size());
}

// A name counts as secret when it contains one of the words in any case, or when the provisioning
// code lists it. "SipPassword" and "authToken" match by their words alone.
bool isSecretName(QStringView name) {
    static const QRegularExpression secretWord(QStringLiteral("pass(word)?|secret|token|pwd|credential"),
                                               QRegularExpression::CaseInsensitiveOption);
    const QByteArray utf8 = name.toUtf8();
    return secretWord.match(name).hasMatch() ||
           isSecretSettingName(krel::array_const_ref<char>(utf8.constData(), static_cast<std::int32_t>(utf8.size())));
}

// A document that does not parse: the values of elements, attributes and settings whose names say
// they hold a secret are masked where the text still shows them.
QByteArray maskUnreadableDocument(const QByteArray& document) {
    // Three passes follow, each over the result of the one before: element texts, the tags of
    // named settings, then single attributes. In each, last marks the end of what has been copied
    // to out, and positions refer to text, which does not change during the pass.
    QString text = QString::fromUtf8(document);
    // The closing tag must repeat the opening name, and the content may hold no further tag, so
    // only innermost elements match.
    static const QRegularExpression element(QStringLiteral("<([A-Za-z_][\\w.:-]*)(\\s[^<>]*)?>([^<]*)</\\1\\s*>"));
    static const QRegularExpression attribute(QStringLiteral("([A-Za-z_][\\w.:-]*)(\\s*=\\s*)(\"[^\"]*\"|'[^']*')"));
    static const QRegularExpression namedSetting(
        QStringLiteral("<[^<>]*\\bname\\s*=\\s*(\"[^\"]*\"|'[^']*')[^<>]*>"));
    QString out;
    qsizetype last = 0;
    for (auto it = element.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // For <password>abc</password>, group 1 is the name and group 3 is "abc". Everything up to
        // "abc" is copied, the stars are added, and last moves to just before the closing tag.
        // Empty content is left as it is.
        if (!isSecretName(m.capturedView(1)) || m.capturedLength(3) == 0)
            continue;
        out += QStringView(text).mid(last, m.capturedStart(3) - last);
        out += QStringLiteral("*****");
        last = m.capturedEnd(3);
    }
    out += QStringView(text).mid(last);
    text = out;

    // In a setting such as <prop name="password" default="..."/>, every value of the tag but its name.
    out.clear();
    last = 0;
    for (auto it = namedSetting.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Group 1 still has its quotes. For "password" it is 10 characters long, so mid(1, 8)
        // gives the bare name.
        const QStringView name = m.capturedView(1).mid(1, m.capturedLength(1) - 2);
        if (!isSecretName(name))
            continue;
        QString tag = m.captured(0);
        QString rewritten;
        qsizetype at = 0;
        for (auto values = attribute.globalMatch(tag); values.hasNext();) {
            const QRegularExpressionMatch v = values.next();
            // The name stays readable, so the report still shows which setting was masked.
            if (v.capturedView(1) == u"name")
                continue;
            // Offsets here count from the start of the tag, not of the text, hence the separate
            // position at.
            rewritten += QStringView(tag).mid(at, v.capturedStart(3) - at);
            // The replacement brings its own double quotes because group 3 includes the original
            // ones, single or double.
            rewritten += QStringLiteral("\"*****\"");
            at = v.capturedEnd(3);
        }
        rewritten += QStringView(tag).mid(at);
        out += QStringView(text).mid(last, m.capturedStart(0) - last);
        out += rewritten;
        last = m.capturedEnd(0);
    }
    out += QStringView(text).mid(last);
    text = out;

    // Attributes named as secrets anywhere.
    out.clear();
    last = 0;
    // Runs on the text the second pass left. An attribute masked there may match again and is
    // simply given the same stars.
    for (auto it = attribute.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!isSecretName(m.capturedView(1)))
            continue;
        out += QStringView(text).mid(last, m.capturedStart(3) - last);
        out += QStringLiteral("\"*****\"");
        last = m.capturedEnd(3);
    }
    out += QStringView(text).mid(last);
    return out.toUtf8();
}

} // namespace

QString provisioningFailureFolder() {
    return qtext(Filesystem::platformTempPath() / "loadingProvFailedLogs");
}

QString provisioningFailureArchive() {
    return qtext(Filesystem::platformTroubleshootingPath() / "provisioningLoadingReports.tar");
}

QByteArray maskedProvisioningCopy(const QByteArray& document) {
    krel::xml::tree parsed;
    // A parse that succeeds but yields a root without a name is treated as unreadable too, and
    // goes through the text patterns instead.
    if (parsed.parse(krel::array_const_ref<char>(document.constData(), static_cast<std::int32_t>(document.size()))) &&
        !parsed.name.empty()) {
        // Also lists the masked values as sensitive texts, so the log text below loses them too.
        const krel::string text = documentTextForLog(parsed);
        return masked(QByteArray(text.data(), text.size()));
    }
    // The result of the patterns also passes the general masking, which can hide values already
    // known as sensitive wherever they stand.
    return masked(maskUnreadableDocument(document));
}

krel::string collectedLogText() {
    krel::string text;
    // Without the singletons there is no log manager to ask, and the report gets an empty log.
    if (!SingletonHolder::existsForTests())
        return text;
    const krel::array<Rurezizer::Logs::entry_ptr> entries = SingletonHolder::get().logManager().getMemoryEntries();
    const krel::incident::entry* previous = nullptr;
    for (const Rurezizer::Logs::entry_ptr& e : entries) {
        krel::incident::append_text(*e, text, previous, krel::incident::text_options::all());
        // A plain pointer is enough, as the entries array keeps its elements until the loop is
        // over.
        previous = e.get();
    }
    return text;
}

// Gives the archive's path, or an empty optional after logging the first step that failed. The
// folder is prepared and emptied before anything is written, because everything in it at the end
// is packed.
krel::optional<QString> writeProvisioningFailureReport(const QString& folder, const QString& archive,
                                                       const krel::string& logText, const QString& logFileName) {
    if (!makePrivateFolder(folder)) {
        logFailure("The export folder could not be made private", folder);
        return {};
    }
    if (!emptyFolder(folder)) {
        logFailure("The export folder could not be emptied", folder);
        return {};
    }
    const QString stored = storedProvisioningFile();
    // Having no stored provisioning is not an error: the report then holds only the log.
    if (hasStoredProvisioning()) {
        QFile source(stored);
        if (!source.open(QIODevice::ReadOnly)) {
            logFailure("The stored provisioning could not be read", stored);
            return {};
        }
        const QString copy = QDir(folder).filePath(QFileInfo(stored).fileName());
        if (!writePrivateFile(copy, maskedProvisioningCopy(source.readAll()))) {
            logFailure("The provisioning copy could not be written", copy);
            return {};
        }
    }
    // Only a name: a separator in it must not carry the file out of the folder.
    QString name = QFileInfo(logFileName).fileName();
    // "../../x.log" has become "x.log" by now. A name ending in a slash leaves nothing, and ".."
    // stays "..", which names a folder; both get the default name.
    if (name.isEmpty() || name == u"." || name == u"..")
        name = QStringLiteral("softphone.log");
    const QString log = QDir(folder).filePath(name);
    // Masked only now, after the provisioning copy, so that the values registered while masking
    // the document are also hidden here. Moving this step up would leave them in the log.
    if (!writePrivateFile(log, masked(QByteArray(logText.data(), logText.size())))) {
        logFailure("The log could not be written", log);
        return {};
    }

    // The archive lies in another folder, which gets the same checks, so other users cannot enter
    // it while the archive is being written.
    if (!makePrivateFolder(QFileInfo(archive).absolutePath())) {
        logFailure("The archive's folder could not be made private", archive);
        return {};
    }
    krel::file_archive::tar::writer writer;
    // Entries are sorted by name and stored under their bare file names, so the archive unpacks
    // flat and does not reveal the path of the export folder.
    for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
        writer.add(krel::filesystem2::path(krel::qt::to_string(entry.fileName()).view()),
                   krel::file_archive::tar::entry_source::from_file(
                       krel::filesystem2::path(krel::qt::to_string(entry.absoluteFilePath()).view())));
    writer.write(krel::filesystem2::path(krel::qt::to_string(archive).view()), 1);
    // The writer reports by its state, not by a return value. The permissions are set afterwards
    // because the file has to exist first; if that fails, the export counts as failed too.
    if (writer.state() != krel::file_archive::tar::writer::finished ||
        !QFile::setPermissions(archive, ownerOnlyFile)) {
        logFailure("The archive could not be written", archive);
        return {};
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Provisioning failure report exported");
        s.add_field("Path", krel::qt::to_string(archive));
    }
    return archive;
}

// Blocks in the dialog's own event loop until a choice is made. The outcome tells the start-up
// whether to go on: exit gives code -1 and not activated, reset hands back what the provisioning
// screen returns, and export leads to a new dialog.
ActivationOutcome showProvisioningLoadFailure(int argc, char** argv, DesktopApplication& application,
                                              const ForwardCommandLine& forward) {
    logInfo("Provisioning could not be loaded. Showing options to user");
    QMessageBox box;
    box.setWindowTitle(krel::qt::to_qstring(BuildConfiguration::applicationName()));
    box.setIcon(QMessageBox::Warning);
    box.setText(translated("loading_provisioning_failed"));
    box.setInformativeText(translated("reset_app_and_show_login"));
    // The window's close button is taken away, so that the user decides by one of the three
    // buttons.
    box.setWindowFlags((box.windowFlags() | Qt::CustomizeWindowHint) & ~Qt::WindowCloseButtonHint);

    QPushButton* reset = box.addButton(translated("reset"), QMessageBox::ResetRole);
    reset->setToolTip(translated("start_fresh_and_login"));
    QPushButton* exportLogs = box.addButton(translated("export_logs"), QMessageBox::ActionRole);
    exportLogs->setToolTip(translated("export_diagnostic_data"));
    QPushButton* exit = box.addButton(translated("exit"), QMessageBox::RejectRole);
    exit->setToolTip(translated("close_app_proceed_later"));
    // Enter picks the reset.
    box.setDefaultButton(reset);
    // Escape would otherwise pick the reject button without the user choosing it.
    box.setEscapeButton(static_cast<QAbstractButton*>(nullptr));

    box.exec();
    // The buttons belong to the box, which lives until the function returns, so comparing the
    // pointers after exec() is valid.
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == exit) {
        logInfo("Exit action.");
        return {-1, false};
    }
    if (clicked == exportLogs)
        return exportProvisioningFailureLogs(argc, argv, application, forward);
    if (clicked == reset) {
        logInfo("Reset action. Will remove provisioning and show provisioning screen.");
        // A failed removal is only logged; the provisioning screen is shown all the same.
        if (!removeStoredProvisioning())
            logInfo("Provisioning could not be removed.");
        return showProvisioningScreen(argc, argv, application, forward);
    }
    // When the dialog ended without one of the three buttons, it counts as an exit.
    return {-1, false};
}

// Calls the dialog again after the report, whether or not the report could be written, and passes
// on its outcome. After two exports and an exit, the {-1, false} of the third dialog travels back
// through all the calls to the first caller.
ActivationOutcome exportProvisioningFailureLogs(int argc, char** argv, DesktopApplication& application,
                                                const ForwardCommandLine& forward) {
    logInfo("Export logs action.");
    writeProvisioningFailureReport(provisioningFailureFolder(), provisioningFailureArchive(), collectedLogText(),
                                   SoftphoneDelegate::logFileName());
    return showProvisioningLoadFailure(argc, argv, application, forward);
}

} // namespace Rurezizer::Provisioning
