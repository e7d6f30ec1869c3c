// QmlUrlInterceptor: what the one QML engine loads in place of what a document names.
//
// - A QML document whose path begins with ":/" loads from the qrc URL of that resource (":/Gui/Qml/A.qml"
//   becomes "qrc:/Gui/Qml/A.qml"); a path naming "qt-project.org" and every other document stay as asked.
// - A script or a URL string of the "asset" scheme names a picture: the resource ":" + path when it
//   exists (as its qrc URL), else the theme's file for the path (Resources::getImageFile), taken only
//   when it lies inside the theme's or the prepared-images folder once links are resolved. A path with
//   a ".." segment, or one found in neither place, gives an empty URL and a Warning: a document's text
//   never reaches a file outside the program's own pictures.
// - A URL with an empty path, any other scheme and any other kind of request stay as asked.
//
// Thread: the GUI thread (the engine's).
#pragma once

#include <QQmlAbstractUrlInterceptor>
#include <QUrl>

class QmlUrlInterceptor final : public QQmlAbstractUrlInterceptor {
public:
    QmlUrlInterceptor() = default;
    ~QmlUrlInterceptor() override;

    QUrl intercept(const QUrl& url, QQmlAbstractUrlInterceptor::DataType type) override;

private:
    static QUrl resolveAsset(const QUrl& url, const QString& path);
};
