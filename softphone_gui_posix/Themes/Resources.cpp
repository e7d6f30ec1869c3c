/*
 * Turns the built-in style sheets, the installed theme's meta.json and the colour overrides into
 * the application's style sheet, and answers lookups of colours, fonts, images, tones and forms. A
 * refresh goes through build, install and apply: the build works on its own data and may run on a
 * pool thread, while install and apply change the shared tables and the application's look. Two
 * flags let one refresh run at a time and fold requests that come meanwhile into a single further
 * one. Image and tone lookups also read the theme folder on disk, so their answers depend on what
 * was last installed there.
 */
#include "Themes/Resources.h"

#include "Themes/ThemeIcons.h"
#include "Themes/ThemePackage.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/SdkServiceHolder.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QStyle>
#include <QSvgRenderer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Themes::ThemeBuild;
using Themes::ThemeTables;

// The sheets are joined in this order. In Qt style sheets the later of two equally specific rules
// wins, so moving a name can change the look.
const char* const applicationSheets[] = {
    "MainApplicationStyle.css", "WizardStyles.css",     "WebTabStyles.css",       "ApplicationActionBar.css",
    "ApplicationUpdateStyles.css", "CommonStyle.css",   "DialpadStyles.css",      "EventStreamsStyles.css",
    "StreamDetailsStyles.css",  "ContactsStyle.css",    "CallProgressStyle.css",  "ActiveCallsStyles.css",
    "SettingsStyles.css",       "GroupChatStyles.css",  "ContactPickerStyles.css", "TerminateApplicationStyle.css",
    "MenuStyle.css",
};
const QString stylesFolder = QStringLiteral(":/Resources/Styles/");
// Qt reads eight digits as alpha, red, green, blue; the leading 00 makes the colour fully
// transparent.
const QString transparent = QStringLiteral("#00000000");

void logError(const char* text) {
    if (auto s = krel::incident::log_error(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

// The mode is set on every call, so a folder that already existed with wider rights is narrowed to
// its owner too. The result tells only whether the folder is there, not whether the mode could be
// set.
bool makePrivateFolder(const QString& folder) {
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        return false;
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    return true;
}

// "meta.json" of the installed theme, when it is a plain file of bounded size that parses.
std::optional<QJsonObject> readMeta(const QString& themeFolder) {
    QFile file(themeFolder + QLatin1String("/meta.json"));
    if (!QFileInfo(file.fileName()).isFile() || file.size() > Themes::maxThemeDocumentSize ||
        !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The read has its own bound because the file can grow between the size check and this point.
    return Themes::parseThemeDocument(file.read(Themes::maxThemeDocumentSize + 1));
}

// Puts a fresh folder in place of `target` in one step (exchanging the names when the target exists)
// and removes what was there.
bool swapInFolder(const QString& fresh, const QString& target) {
    // Both names have to be on the same file system, as neither rename call moves data across one.
    // The exchange needs an existing target, while a plain rename cannot replace a folder that has
    // content; hence the two cases below.
    const QByteArray from = QFile::encodeName(fresh);
    const QByteArray to = QFile::encodeName(target);
    bool swapped;
    if (QFileInfo(target).isDir())
        swapped = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0;
    else
        swapped = ::rename(from.constData(), to.constData()) == 0;
    // After an exchange this name holds the old folder, after a plain rename it holds nothing, and
    // after a failure it still holds the new files. Removing it fits all three, so the caller must
    // not use the fresh folder again, whatever the result.
    QDir(fresh).removeRecursively();
    return swapped;
}

// Copies a file under a temporary name beside the target and renames it there, so that a player
// opening the target finds the old file or the whole new one.
bool copyInPlace(const QString& source, const QString& target) {
    const QString temporary = target + QLatin1String(".part");
    // QFile::copy refuses to overwrite, so a leftover from an interrupted copy would block every
    // later one.
    QFile::remove(temporary);
    if (!QFile::copy(source, temporary))
        return false;
    // Files copied out of the Qt resources arrive read-only; the owner gets write access back, and
    // nobody else gets any.
    QFile::setPermissions(temporary, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

// An empty optional means that the settings cannot be reached, which toneFile treats differently
// from a reachable but empty choice. Asking is not a pure read: a node that is missing is added to
// the section.
std::optional<QString> storedToneChoice(const QString& node) {
    // The locked pointer stays in scope to the end of the function, because the store and the tree
    // references below are reached through it.
    const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock();
    ::PreferenceKeys::Settings* store = service ? service->settings() : nullptr;
    if (store == nullptr)
        return std::nullopt;
    // 15 is the length of the section name without its terminating zero; the two have to change
    // together.
    krel::xml::tree& section = store->specificNode(krel::array_const_ref<char>("TarventoDesktop", 15));
    const krel::string name = krel::qt::to_string(node);
    const std::int32_t index = section.find_node_index(name.view());
    krel::xml::tree& child = index >= 0 ? section.nodes[index] : section.add_node(krel::stable_array<char>(name.view()));
    return krel::qt::to_qstring(child.data);
}

} // namespace

Resources::Resources() {
    // Connected once here, before any refresh can start, so each later setFuture on the same
    // watcher reports to onRefreshFinished.
    connect(&_refreshWatcher, &QFutureWatcherBase::finished, this, &Resources::onRefreshFinished);
    _toneChoice = storedToneChoice;
}

Resources& Resources::instance() {
    // Lives until the process ends: widgets and QML ask it up to the last moment.
    static Resources* const resources = new Resources();
    return *resources;
}

QString Resources::getColor(const QString& colName, const QString& fallback) const {
    return Themes::themeColor(_tables, colName, fallback);
}

QString Resources::getColor(const QString& colName) const {
    return Themes::themeColor(_tables, colName, transparent);
}

QColor Resources::getColor(const QString& colName, bool* ok) const {
    return Themes::themeQColor(_tables, colName, ok);
}

QString Resources::getFont(const QString& fontName) const {
    return Themes::themeFont(_tables, fontName);
}

QPair<QString, QString> Resources::getContactInitialsColors(const QByteArray& key) const {
    return Themes::contactInitialsColors(_tables, key);
}

// ---- folders

QString Resources::dataDirectory() const {
    // A folder set here replaces the platform's data path for everything below it: theme, prepared
    // icons and provisioned forms.
    if (!_dataDirectory.isEmpty())
        return _dataDirectory;
    const krel::string folder = Rurezizer::Filesystem::platformDataPath().to_string();
    return QFile::decodeName(QByteArray(folder.data(), static_cast<qsizetype>(folder.size())));
}

QString Resources::getThemeDirectory() const {
    // The getter has a side effect: it creates the folder and resets its mode. Callers rely on
    // this to write into the path without further preparation.
    const QString folder = dataDirectory() + QLatin1String("/theme");
    makePrivateFolder(folder);
    return folder;
}

QString Resources::getPreparedDirectory() const {
    const QString folder = getThemeDirectory() + QLatin1String("/prepared");
    makePrivateFolder(folder);
    return folder;
}

QString Resources::getThemeFilePath(const QString& fileName) const {
    return getThemeDirectory() + QLatin1Char('/') + fileName;
}

QString Resources::getPreparedFilePath(const QString& fileName) const {
    return getPreparedDirectory() + QLatin1Char('/') + fileName;
}

QString Resources::getProvisionedFormPath(const QString& fileName) const {
    return dataDirectory() + QLatin1String("/provisioned/forms/") + fileName;
}

// ---- images

bool Resources::isResourcePath(const QString& path) {
    static const char* const prefixes[] = {"://Resources",       ":/Images/Resources", ":/Provisioning/Resources",
                                           ":/Flags/Resources",  ":/Sounds/Resources", ":/Settings/Resources",
                                           ":/Schemes/Resources"};
    for (const char* prefix : prefixes)
        if (path.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

// Candidates are tried from the most specific to the most general: the theme's named file, a
// recoloured icon, then the path as asked. The last is returned without a check that it exists, so
// callers that need a real file test it themselves.
QString Resources::resolveImageFile(const QString& text) const {
    if (text.startsWith(QLatin1String("desktopth_"), Qt::CaseInsensitive)) {
        const QString name = _tables.files.value(text);
        // A theme's "files" name comes from a package: only a plain name is looked for in our folders.
        if (!name.isEmpty() && Themes::isPlainFileName(name)) {
            // The installed theme comes first, so its file hides a built-in one of the same name.
            const QString candidates[] = {getThemeFilePath(name), QStringLiteral(":/Resources/DefaultTheme/") + name,
                                          QStringLiteral(":/Resources/Brandable/Images/") + name,
                                          QStringLiteral(":/Resources/Brandable/Images/Icons/") + name};
            for (const QString& candidate : candidates)
                if (QFileInfo(candidate).isFile())
                    return candidate;
        }
    }
    // Only the base name counts, and the ending becomes .svg: "icons/phone.png" is looked for as
    // "phone.svg" in the prepared folder. Two icons with the same base name in different folders
    // therefore share one recoloured file.
    const QString prepared = getPreparedFilePath(QFileInfo(text).completeBaseName() + QLatin1String(".svg"));
    if (QFileInfo(prepared).isFile())
        return prepared;
    QString asked = text;
    return asked.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString Resources::getImageFile(const QString& currentPath) {
    // The cache is part of the theme tables, so install replaces it together with them and paths
    // resolved for the previous theme do not outlive it. Within one theme an answer is kept even
    // if files appear or vanish later.
    const auto it = _tables.imagePathCache.constFind(currentPath);
    if (it != _tables.imagePathCache.constEnd())
        return it.value();
    const QString resolved = resolveImageFile(currentPath);
    _tables.imagePathCache.insert(currentPath, resolved);
    return resolved;
}

QString Resources::getImageFile(const QString& currentPath, const QString& defaultPath) {
    const QString resolved = getImageFile(currentPath);
    return QFileInfo(resolved).isFile() ? resolved : defaultPath;
}

QString Resources::getImageFileAsUrl(const QString& currentPath, const QString& defaultPath) {
    // Text that is already a url(...) expression passes through untouched, so it is not wrapped
    // twice.
    if (currentPath.startsWith(QLatin1String("url")))
        return currentPath;
    const QString resolved = getImageFile(currentPath);
    // With an empty default the resolved path is wrapped even when no such file exists. A default
    // that is used goes back exactly as given, so the caller supplies it in the form the style
    // sheet needs.
    if (defaultPath.isEmpty() || QFileInfo(resolved).isFile())
        return QStringLiteral("url(\"%1\")").arg(resolved);
    return defaultPath;
}

QString Resources::getImageFileAsUrl(const QString& currentPath) {
    return getImageFileAsUrl(currentPath, QString());
}

QPixmap Resources::getVectorAsPixmap(const QString& svgPath, QSize size) {
    // Drawn at twice the asked size for sharp high-density output: 24x24 becomes 48x48 pixels, and
    // the ratio of 2 set at the end makes it count as 24x24 again in layouts.
    QPixmap pixmap(qRound(size.width() * 2.0), qRound(size.height() * 2.0));
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(svgPath);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, pixmap.width(), pixmap.height()));
    painter.end();
    // Set only after painting. With the ratio in force earlier, the painter would scale its
    // coordinates by 2 and the 48x48 rectangle would reach beyond the pixmap.
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

// ---- tones and forms

QString Resources::getForm(const QString& formName) {
    // A provisioned form takes the place of the built-in one with the same name; the built-in path
    // is returned without a check.
    const QString provisioned = getProvisionedFormPath(formName + QLatin1String(".json"));
    if (QFileInfo(provisioned).isFile())
        return provisioned;
    return QStringLiteral(":/Settings/Resources/Settings/") + formName + QLatin1String(".json");
}

krel::filesystem2::path Resources::getRingtoneFilePath() {
    return toneFile(QStringLiteral("callRingtone"), true);
}

krel::filesystem2::path Resources::getTextToneFilePath() {
    return toneFile(QStringLiteral("textTone"), false);
}

// Picks a tone name, then copies its sound into the prepared folder, because a player needs a real
// file and built-in sounds live in the Qt resources. The copy is made anew on each call, so a
// changed theme takes effect the next time a tone is asked for.
krel::filesystem2::path Resources::toneFile(const QString& node, bool ringTone) {
    const std::optional<QString> stored = _toneChoice ? _toneChoice(node) : std::nullopt;
    if (!stored)
        return {};
    QString name = *stored;
    const QString themeKey = ringTone ? QStringLiteral("desktopth_tone_ring") : QStringLiteral("desktopth_tone_text");
    // A theme may fill an empty choice or, for the ring tone, stand in for the default one.
    // "defaultRingtone.wav" gives way to the theme's tone, while a chosen "classic.wav" stays. 15
    // is the length of "defaultRingtone".
    const bool themeMayReplace =
        name.isEmpty() || (ringTone && name.size() >= 15 && name.startsWith(QLatin1String("defaultRingtone"), Qt::CaseInsensitive));
    if (themeMayReplace && _tables.files.contains(themeKey))
        name = _tables.files.value(themeKey);
    if (name.isEmpty())
        name = ringTone ? QStringLiteral("defaultRingtone.wav") : QStringLiteral("messageSend.wav");
    // Names from a package or the settings name a file of our folders only when plain.
    if (!Themes::isPlainFileName(name))
        name = ringTone ? QStringLiteral("defaultRingtone.wav") : QStringLiteral("messageSend.wav");

    const QString target = getPreparedFilePath(name);
    const QString base = name.section(QLatin1Char('.'), 0, 0);
    QString source = QStringLiteral(":/Sounds/Resources/Sounds/") + name;
    // A file in the theme folder wins over the built-in sound by base name, whatever its ending:
    // for "ring.wav" a theme's "ring.mp3" is taken, and its content is still stored under the name
    // "ring.wav".
    const QFileInfoList themeFiles = QDir(getThemeDirectory()).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo& file : themeFiles) {
        if (file.completeBaseName() == base) {
            source = file.absoluteFilePath();
            break;
        }
    }
    if (QFileInfo(source).isFile())
        copyInPlace(source, target);
    else
        QFile::remove(target);
    // The path is returned even when no source was found. The target has then been removed, so an
    // older tone of that name is not played by mistake.
    const krel::string path = krel::qt::to_string(target);
    return krel::filesystem2::path(path.view());
}

// ---- style sheets

QString Resources::readTextFile(const QString& path) {
    // A file that cannot be opened reads as empty text, so one missing sheet drops out of the
    // joined text without stopping the rest.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString Resources::applicationStyleSheetText() {
    QString joined;
    for (const char* sheet : applicationSheets)
        joined += readTextFile(stylesFolder + QLatin1String(sheet));
    return joined;
}

// Can run on a pool thread, so it works from its arguments and a ThemeBuild of its own and leaves
// the shared tables alone. Later steps overwrite earlier ones: defaults, then the theme's
// meta.json, then the overrides, which therefore win.
ThemeBuild Resources::buildThemedStylesheet(const QMap<QString, QString>& customColors, const QString& themeFolder) {
    ThemeBuild build;
    build.tables.customColors = customColors;
    const QString joined = applicationStyleSheetText();
    if (joined.isEmpty())
        return build;
    Themes::loadThemeDefaults(build.tables);
    if (const std::optional<QJsonObject> meta = readMeta(themeFolder)) {
        Themes::loadThemeColors(build.tables, *meta);
        Themes::loadThemeFiles(build.tables, *meta);
        Themes::loadContactInitialsColors(build.tables, *meta);
    }
    Themes::applyCustomColors(build.tables);
    // The icons go into a folder of this build's own, swapped in where the sheet is applied.
    if (makePrivateFolder(themeFolder)) {
        // mkdtemp replaces the X characters in place with a unique ending. The folder is made
        // inside the theme folder so that install can swap it with "prepared" by renaming on the
        // same file system.
        QByteArray pattern = QFile::encodeName(themeFolder + QLatin1String("/.prepared-XXXXXX"));
        if (::mkdtemp(pattern.data()) != nullptr)
            build.preparedFolder = QFile::decodeName(pattern);
    }
    // Without a folder the colours are still right; the icons keep their built-in looks.
    const QString folder = build.preparedFolder.isEmpty() ? QStringLiteral("/nonexistent") : build.preparedFolder;
    // Icons are drawn from the colour table, so this has to follow the last step that changes
    // colours.
    Themes::prepareKeypadIcons(build.tables, folder);
    Themes::prepareApplicationIcons(build.tables, folder);
    build.sheet = ThemedStylesheet(joined);
    // The sheet gets its own copies of colours and fonts, which lets install move the tables away
    // and still resolve the sheet afterwards.
    build.sheet.colors = build.tables.colors;
    build.sheet.fonts = build.tables.fonts;
    return build;
}

// Takes over a finished build and returns the resolved sheet text. A failed icon swap is only
// logged; the new colours, fonts and file names are installed all the same.
QString Resources::install(ThemeBuild build) {
    if (!build.preparedFolder.isEmpty()) {
        const QString prepared = dataDirectory() + QLatin1String("/theme/prepared");
        if (!swapInFolder(build.preparedFolder, prepared))
            if (auto s = krel::incident::log_warning(KREL_LOCATION))
                s.message("Resources::refresh - The recoloured icons could not be put in place");
    }
    // Overrides read while the build ran stay; the build's own are added.
    QMap<QString, QString> custom = _tables.customColors;
    // The merge goes into a separate map because the assignment below replaces the whole table,
    // overrides included. If "a" was known when the build began and "b" was added during it, both
    // are there afterwards.
    for (auto it = build.tables.customColors.cbegin(); it != build.tables.customColors.cend(); ++it)
        custom.insert(it.key(), it.value());
    _tables = std::move(build.tables);
    _tables.customColors = std::move(custom);
    return build.sheet.resolve();
}

// A request during a running refresh is only noted: five of them lead to one further run, which is
// asynchronous even if the request was not. The running flag stays set through build and install
// until applyStyleSheet clears it.
void Resources::refresh(bool asynchronous) {
    if (_refreshRunning) {
        _refreshPending = true;
        return;
    }
    _refreshRunning = true;
    // Overrides and folder are copied on the calling thread, so the worker has no need to touch
    // this object or its tables.
    const QMap<QString, QString> custom = _tables.customColors;
    const QString themeFolder = getThemeDirectory();
    if (!asynchronous) {
        applyStyleSheet(install(buildThemedStylesheet(custom, themeFolder)));
        return;
    }
    QThreadPool* pool = QThreadPool::globalInstance();
    if (pool == nullptr) {
        _refreshRunning = false;
        return;
    }
    _refreshFuture = QtConcurrent::run(pool, [custom, themeFolder] { return buildThemedStylesheet(custom, themeFolder); });
    // The watcher reports the end through the event loop of its own thread, so installing and
    // applying do not happen on the pool thread.
    _refreshWatcher.setFuture(_refreshFuture);
}

void Resources::onRefreshFinished() {
    if (!_refreshFuture.isValid() || _refreshFuture.resultCount() == 0) {
        // Nothing was built (no pool took the task): a request that came meanwhile still runs.
        _refreshRunning = false;
        if (_refreshPending) {
            _refreshPending = false;
            refresh(true);
        }
        return;
    }
    applyStyleSheet(install(_refreshFuture.result()));
}

void Resources::applyStyleSheet(const QString& stylesheet) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (application == nullptr) {
        logError("QApplication does not exist");
        _refreshRunning = false;
        return;
    }
    // The order matters to listeners: style sheet and QML properties are already new when
    // themeChanged is emitted, so a handler that asks for colours or images gets the new theme.
    application->setStyleSheet(stylesheet);
    QStyle* style = QApplication::style();
    if (style == nullptr) {
        logError("QApplication::style() does not exist");
        _refreshRunning = false;
        return;
    }
    style->polish(application);
    publishQmlProperties();
    Q_EMIT themeChanged();
    // Cleared only after the signal, so a refresh asked for by a themeChanged handler is noted and
    // started below instead of nesting inside this one. It must be cleared before that call, or
    // refresh would merely note the request again.
    _refreshRunning = false;
    if (_refreshPending) {
        _refreshPending = false;
        refresh(true);
    }
}

void Resources::applyProvisioningStyleSheet(QApplication& application,
                                            const std::function<QString(const QString&)>& provisionedColor) {
    // Works directly on the shared tables in the caller's thread, without the build and install
    // steps. Provisioned colours go over the defaults, and the overrides go over both.
    Themes::loadThemeDefaults(_tables);
    QFile provisioning(stylesFolder + QLatin1String("ProvisioningStyle.css"));
    if (provisioning.open(QIODevice::ReadOnly)) {
        QString text = QString::fromUtf8(provisioning.readAll());
        for (const char* sheet : {"ApplicationUpdateStyles.css", "TerminateApplicationStyle.css", "MenuStyle.css"})
            text += readTextFile(stylesFolder + QLatin1String(sheet));
        Themes::applyProvisionedColors(_tables, provisionedColor);
        Themes::applyCustomColors(_tables);
        ThemedStylesheet sheet(text);
        sheet.colors = _tables.colors;
        sheet.fonts = _tables.fonts;
        application.setStyleSheet(sheet.resolve());
    }
    Themes::prepareProvisioningIcons(_tables, getPreparedDirectory());
}

void Resources::resetForTests() {
    // A build still running is waited for and its notice delivered now: it must not reach the next test.
    _refreshWatcher.waitForFinished();
    // The finished notice is a posted event. Delivering it here runs onRefreshFinished, which
    // writes tables and flags, so the resets have to come after it.
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::sendPostedEvents(&_refreshWatcher);
    _tables = ThemeTables();
    _refreshPending = false;
    _refreshRunning = false;
    _dataDirectory.clear();
    _qmlPublisher = {};
    _retheme = {};
    _toneChoice = storedToneChoice;
}

void Resources::clearThemeTables() {
    _tables.clearTheme();
}

// ---- QML

QList<Resources::QmlProperty> Resources::qmlProperties() const {
    QList<QmlProperty> properties;
    // Colours are handed over as QColor values, fonts and files just as they stand in their
    // tables.
    for (auto it = _tables.colors.cbegin(); it != _tables.colors.cend(); ++it)
        properties.append({it.key(), QVariant::fromValue(QColor::fromString(it.value()))});
    for (auto it = _tables.fonts.cbegin(); it != _tables.fonts.cend(); ++it)
        properties.append({it.key(), it.value()});
    for (auto it = _tables.files.cbegin(); it != _tables.files.cend(); ++it)
        properties.append({it.key(), it.value()});
    return properties;
}

void Resources::publishQmlProperties() {
    // The program has no QML engine of its own yet; the engine's owner sets the publisher, which
    // hands the list to its root context in one setContextProperties call.
    if (_qmlPublisher)
        _qmlPublisher(qmlProperties());
}

// ---- re-theming on demand

void Resources::rethemeApplication() {
    if (_retheme.hideBanner)
        _retheme.hideBanner();
    // The callback keeps its own copy of the hooks, so it still works if the result arrives after
    // _retheme has been replaced or cleared, and it does not need this object.
    const RethemeEnvironment environment = _retheme;
    const bool started = environment.updateThemeNow && environment.updateThemeNow([environment](int result) {
        static const char* const names[] = {"Initial", "Pending",   "Failure", "NotModified",       "Success",
                                            "Applied", "AppliedWithErrors", "NotAvailable", "Busy", "NotYet"};
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Retheming");
            // The names are indexed by result code, 0 to 9; a code outside that range is logged as
            // "!!!" instead of reading past the array.
            s.add_field("Result", krel::string_ref(result >= 0 && result <= 9 ? names[result] : "!!!"));
        }
        QString message;
        // Codes 4 and 5 (Success, Applied) announce a new theme, 3 and 7 (NotModified,
        // NotAvailable) say that there is none. For any other, such as 2 (Failure), the message
        // stays empty and the banner hidden at the start is shown again.
        if (result == 4 || result == 5)
            message = krel::qt::to_qstring(krel::qt::translate("theme_successfully_downloaded_and"));
        else if (result == 3 || result == 7)
            message = krel::qt::to_qstring(krel::qt::translate("there_isn_t_any_new_theme_available"));
        if (message.isEmpty()) {
            if (environment.showBanner)
                environment.showBanner();
            return;
        }
        if (environment.showNotification)
            environment.showNotification(message);
    });
    // Reached with false when no update hook is set or the hook declines; the banner is then put
    // back here.
    if (!started) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Cannot Initiate Retheme: Rurezizer::context->updateThemeNow Failed");
        if (_retheme.showBanner)
            _retheme.showBanner();
    }
}
