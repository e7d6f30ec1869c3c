/*
 * Keeps pixmaps in a map by id and serves them to QML; storing and requesting take the same lock,
 * so a request gets either the old or the new picture.
 */
#include "Gui/Qml/AssetImageProvider.h"

#include <QMutexLocker>

AssetImageProvider::AssetImageProvider() : QQuickImageProvider(QQmlImageProviderBase::Pixmap) {}

AssetImageProvider::~AssetImageProvider() = default;

QString AssetImageProvider::addPixmap(const QString& id, const QPixmap& pixmap) {
    QMutexLocker locker(&_lock);
    _cache.insert(id, pixmap);
    return QStringLiteral("image://") + QLatin1String(providerId) + QLatin1Char('/') + id;
}

QPixmap AssetImageProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    QMutexLocker locker(&_lock);
    QPixmap pixmap;
    const auto it = _cache.constFind(id);
    if (it != _cache.constEnd()) {
        pixmap = it.value();
        // A size with a side of zero or less, such as 50x0, leaves the picture unscaled; 50x50
        // turns 200x100 into 50x25.
        if (!requestedSize.isEmpty())
            pixmap = pixmap.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (size != nullptr)
        *size = pixmap.size();
    return pixmap;
}
