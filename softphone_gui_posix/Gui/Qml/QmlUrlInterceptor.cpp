/*
 * Rewrites URLs before the QML engine loads them. Resource paths of QML files gain the qrc scheme,
 * and "asset" URLs are resolved first against the built-in resources, then through the theme. A
 * file on disk is accepted only if its canonical path lies in the theme's or the prepared
 * directory; a refusal is logged and yields an empty URL.
 */
#include "Gui/Qml/QmlUrlInterceptor.h"

#include "Qt/krel_qt_str_utils.h"
#include "Themes/Resources.h"
#include "krel_incident.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QUrl qrcUrlOf(const QString& resourcePath) {
    QString text = resourcePath;
    return QUrl(text.replace(QLatin1String(":/"), QLatin1String("qrc:/")));
}

bool hasParentSegment(const QString& path) {
    // Whole segments are compared: "/a/../b" matches, "/a..b" does not.
    for (const QStringView segment : QStringView(path).split(u'/'))
        if (segment == u"..")
            return true;
    return false;
}

// Whether `file` (already canonical) lies inside `folder` once the folder's own links are resolved.
bool isInside(const QString& file, const QString& folder) {
    if (folder.isEmpty())
        return false;
    const QString root = QFileInfo(folder).canonicalFilePath();
    // The added slash keeps "/themes/darker/x.png" from matching the folder "/themes/dark".
    // Without the empty test, a folder that does not exist would leave "/" as the prefix and match
    // every absolute path.
    return !root.isEmpty() && file.startsWith(root + QLatin1Char('/'));
}

QUrl refused(const QUrl& url, const char* why) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Refusing an asset URL");
        s.add_field("Url", krel::qt::to_string(url.toString()));
        s.add_field("Reason", krel::string_ref(why));
    }
    return QUrl();
}

} // namespace

QmlUrlInterceptor::~QmlUrlInterceptor() = default;

QUrl QmlUrlInterceptor::intercept(const QUrl& url, QQmlAbstractUrlInterceptor::DataType type) {
    // Decoded first, so that the later segment check and file lookups see the real characters
    // instead of percent escapes.
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty())
        return url;
    switch (type) {
    case QQmlAbstractUrlInterceptor::QmlFile:
        if (path.contains(QLatin1String("qt-project.org")))
            return url;
        // Prefixing the scheme turns ":/Gui/Main.qml" into "qrc:/Gui/Main.qml".
        if (path.startsWith(QLatin1String(":/")))
            return QUrl(QLatin1String("qrc") + path);
        return url;
    case QQmlAbstractUrlInterceptor::JavaScriptFile:
    case QQmlAbstractUrlInterceptor::UrlString:
        if (url.scheme() == QLatin1String("asset"))
            return resolveAsset(url, path);
        return url;
    default:
        return url;
    }
}

QUrl QmlUrlInterceptor::resolveAsset(const QUrl& url, const QString& path) {
    if (hasParentSegment(path))
        return refused(url, "parent folder");
    // The path "/icons/a.svg" becomes ":/icons/a.svg"; a built-in resource thus wins over a themed
    // picture of the same path.
    const QString resource = QLatin1Char(':') + path;
    if (QFile::exists(resource))
        return qrcUrlOf(QFileInfo(resource).absoluteFilePath());
    Resources& theme = Resources::instance();
    const QString themed = theme.getImageFile(path, path);
    if (themed.startsWith(QLatin1String(":/")))
        return QFile::exists(themed) ? qrcUrlOf(themed) : refused(url, "no such picture");
    // Resolves links and ".." in the theme's answer, and is empty when the file does not exist.
    // The containment test needs this form, since a link inside the theme may point elsewhere.
    const QString file = QFileInfo(themed).canonicalFilePath();
    if (file.isEmpty())
        return refused(url, "no such picture");
    if (!isInside(file, theme.getThemeDirectory()) && !isInside(file, theme.getPreparedDirectory()))
        return refused(url, "outside the theme");
    return QUrl::fromLocalFile(file);
}
