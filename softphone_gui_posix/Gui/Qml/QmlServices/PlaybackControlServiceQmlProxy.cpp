/*
 * Supplies only construction and a logged destruction, since the proxy's signals are emitted from
 * outside it.
 */
#include "Gui/Qml/QmlServices/PlaybackControlServiceQmlProxy.h"

#include <QtDebug>

PlaybackControlServiceQmlProxy::PlaybackControlServiceQmlProxy(QObject* parent) : QObject(parent) {}

PlaybackControlServiceQmlProxy::~PlaybackControlServiceQmlProxy() {
    qDebug() << "[QML] " << "PlaybackControlService" << " destructor";
}
