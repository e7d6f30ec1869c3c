// AssetImageProvider: pictures that exist only in memory, handed by native code to QML. addPixmap
// stores a picture under an id and gives back "image://assetimage/<id>"; a QML item showing that URL
// gets the picture, scaled to the size it asks for (aspect ratio kept, smooth scaling).
//
// Ids are compared case-sensitively and appended to the URL as they stand (no percent-encoding).
// Entries are never removed: an id keeps its latest picture until the provider goes with the engine.
// An unknown id gives a null pixmap.
//
// Threads: the producer stores from the GUI thread; the engine may request from its own; both run
// under the one lock.
#pragma once

#include <QMap>
#include <QMutex>
#include <QPixmap>
#include <QQuickImageProvider>
#include <QString>

class AssetImageProvider final : public QQuickImageProvider {
public:
    static constexpr char providerId[] = "assetimage";

    AssetImageProvider();
    ~AssetImageProvider() override;

    QString addPixmap(const QString& id, const QPixmap& pixmap);

    // QQuickImageProvider
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    QMutex _lock;
    QMap<QString, QPixmap> _cache;
};
