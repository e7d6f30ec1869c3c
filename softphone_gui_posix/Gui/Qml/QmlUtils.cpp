#include "Gui/Qml/QmlUtils.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QUrl>

QmlUtils* QmlUtils::instance() {
    static QmlUtils* utils = new QmlUtils();
    return utils;
}

QString QmlUtils::localPathOf(const QString& text) {
    if (text.isEmpty())
        return QString();
    const QUrl url(text);
    if (url.isLocalFile())
        return url.toLocalFile();
    // A plain path: no scheme, or a scheme that is really a path's first segment (never one of two or
    // more letters followed by "://").
    if (url.scheme().isEmpty() || text.startsWith(QLatin1Char('/')))
        return text;
    return QString();
}

bool QmlUtils::copyFile(const QString& sourcePath, const QString& destinationPath) const {
    const QString source = localPathOf(sourcePath);
    const QString destination = localPathOf(destinationPath);
    if (source.isEmpty() || destination.isEmpty() || !QFileInfo(source).isFile() || QFileInfo::exists(destination))
        return false;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QTemporaryFile out(destination + QLatin1String(".XXXXXX.part"));
    if (!out.open())
        return false;
    char buffer[65536];
    for (;;) {
        const qint64 got = in.read(buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (out.write(buffer, got) != got)
            return false;
    }
    if (!out.flush())
        return false;
    // QFile::rename refuses an existing target, so a destination made meanwhile is not replaced.
    if (!out.rename(destination))
        return false;
    out.setAutoRemove(false);
    return true;
}
