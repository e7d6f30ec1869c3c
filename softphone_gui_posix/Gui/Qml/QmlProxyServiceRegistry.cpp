/*
 * Makes the objects behind the QML singletons, keeps them in one process-wide list and finds them
 * there when QML asks. Each proxy becomes a child of the current engine and is appended to the
 * list; the callback registered for its name captures no object but searches the list when it
 * runs. The engine instance must therefore be set before creation, and the list must be emptied
 * before a second creation can take effect.
 */
#include "Gui/Qml/QmlProxyServiceRegistry.h"

#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlServices/AccountServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/BadgeManagerQmlProxy.h"
#include "Gui/Qml/QmlServices/DndServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/LocaleServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/PlaybackControlServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/ServerHistoryQmlProxy.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "krel_incident.h"

#include <QJSEngine>
#include <QtDebug>
#include <QtQml/qqml.h>

namespace {

template <class Proxy> void createProxy(const char* qmlName) {
    auto* proxy = new Proxy(QmlEngine::instance());
    qDebug() << "[QML] Creating QmlSingleton" << qmlName;
    // The name is registered once per process and answers with the live proxy of its class: an engine
    // made again (tests make several) finds the proxies made with it, never a deleted one.
    static const bool registered = [qmlName] {
        qmlRegisterSingletonType<Proxy>(Rurezizer::qmlModuleUri, Rurezizer::qmlModuleMajorVersion,
                                        Rurezizer::qmlModuleMinorVersion, qmlName,
                                        [](QQmlEngine*, QJSEngine*) -> QObject* {
                                            Proxy* live = QmlProxyServiceRegistry::getProxy<Proxy>().data();
                                            // A QML engine takes over an object returned by a
                                            // singleton callback unless its ownership was set
                                            // explicitly. The pointer is null when no live proxy
                                            // of the class is listed.
                                            if (live != nullptr)
                                                QJSEngine::setObjectOwnership(live, QJSEngine::CppOwnership);
                                            return live;
                                        });
        return true;
    }();
    static_cast<void>(registered);
    QJSEngine::setObjectOwnership(proxy, QJSEngine::CppOwnership);
    QmlProxyServiceRegistry::append(proxy);
}

} // namespace

QList<QPointer<QObject>>& QmlProxyServiceRegistry::proxies() {
    static QList<QPointer<QObject>> list;
    return list;
}

void QmlProxyServiceRegistry::createQmlServiceProxies() {
    // This counts entries, not live objects: entries that turned null along with their engine
    // still block creation until destroyQmlServiceProxies clears them.
    if (!proxies().isEmpty()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("QmlProxyServiceRegistry::createQmlServiceProxies called with existing proxies, ignoring");
        return;
    }
    createProxy<DndServiceQmlProxy>("DndService");
    createProxy<AccountServiceQmlProxy>("AccountService");
    createProxy<ServerHistoryQmlProxy>("ServerHistory");
    createProxy<LocaleServiceQmlProxy>("LocaleService");
    createProxy<PlaybackControlServiceQmlProxy>("PlaybackControlService");
    createProxy<BadgeManagerQmlProxy>("BadgeManager");
}

void QmlProxyServiceRegistry::destroyQmlServiceProxies() {
    for (const QPointer<QObject>& proxy : proxies())
        if (proxy)
            proxy->deleteLater();
    // Cleared at once although the deletions wait for the event loop, so getProxy finds nothing
    // from here on, even while the old objects still exist.
    proxies().clear();
}
